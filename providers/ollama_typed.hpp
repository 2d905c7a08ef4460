// The Ollama chat codec: request encoder, buffered and JSON-lines stream
// decoders, and the typed provider that runs them over a transport.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/provider.hpp"
#include "providers/typed.hpp"
#include "providers/typed_stream.hpp"

namespace velmar_providers::ollama_typed {

// The body of a chat request (the transport sets "stream"). With the tool
// choice "none" no tools are offered at all. Fails with InvalidRequest:
// validation's message, a function-role message, an audio or file part,
// tool-call arguments that are not JSON.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode_ollama_request(
    const velmar_core::chat::ChatRequestV1& request);
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode_message(
    const velmar_core::chat::ChatMessageV1& message);

struct ContentAndImages {
  std::string text{};
  std::vector<std::string> images{};
  bool operator==(const ContentAndImages&) const = default;
};
// Text parts joined without separator; each image as its base64 payload (or
// the whole URL when it has none).
[[nodiscard]] std::expected<ContentAndImages, ProviderError> content_and_images(
    const velmar_core::chat::MessageContent& content);
[[nodiscard]] velmar_platform::json::Value message_value(std::string_view role, std::string text,
                                                         std::vector<std::string> images);

// The element at `position` of a "tool_calls" array, or nothing when it has no
// string function name; a missing id is generated from `position`.
[[nodiscard]] std::optional<velmar_core::chat::ToolCallV1> decode_tool_call(
    std::uint64_t position, const velmar_platform::json::Value& element);

// The response; id from "created_at", usage from the transport's facts.
// TransportFailure "Ollama response has no message" without an object "message".
[[nodiscard]] typed::CompletionResult decode_ollama_response(
    velmar_platform::json::Value body, const velmar_core::usage::ParsedUsage& facts,
    std::string_view fallback_model);

// The handler of one chat stream (one JSON document per line). Each line's
// tool calls come out whole, numbered on from the calls of earlier lines; a
// line {"error": "…"} ends the stream with a TransportFailure of that text.
[[nodiscard]] std::unique_ptr<typed::StreamHandler> make_ollama_stream_handler(
    std::string_view model);
// The handler over the decoder frame, driven from a chunk stream.
[[nodiscard]] typed::EventStreamPtr decode_ollama_stream_inner(ChunkStreamPtr chunks,
                                                               std::string model);

// The Ollama provider; its slug and native-response key are both "ollama".
class TypedOllama final : public typed::FunctionCodecProvider {
 public:
  explicit TypedOllama(std::shared_ptr<const Provider> transport);
};

}  // namespace velmar_providers::ollama_typed
