// The Cohere v2 chat codec: request encoder, buffered and stream decoders,
// and the typed provider that runs them over a transport.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/provider.hpp"
#include "providers/typed.hpp"
#include "providers/typed_stream.hpp"

namespace velmar_providers::cohere_typed {

// The body of a v2 chat request (the transport sets "stream"). Fails with
// InvalidRequest: validation's message, a function-role message, an audio or
// file part.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode_cohere_request(
    const velmar_core::chat::ChatRequestV1& request);
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode_message(
    const velmar_core::chat::ChatMessageV1& message);
// The content as an array of Cohere content objects.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> cohere_content(
    const velmar_core::chat::MessageContent& content);

// The calls of a Cohere message whose id, name and arguments are all strings;
// the arguments stay the text Cohere sent.
[[nodiscard]] std::vector<velmar_core::chat::ToolCallV1> decode_tool_calls(
    const velmar_platform::json::Value& message);

// The response; the model is always `fallback_model` and the usage comes from
// the transport's facts. TransportFailure "Cohere response has no message"
// when the body has no "message".
[[nodiscard]] typed::CompletionResult decode_cohere_response(
    velmar_platform::json::Value body, const velmar_core::usage::ParsedUsage& facts,
    std::string_view fallback_model);

// The handler of one v2 chat stream (server-sent events typed by "type"). It
// reads no usage: the stream's one usage event is the frame's, from the
// transport's final facts.
[[nodiscard]] std::unique_ptr<typed::StreamHandler> make_cohere_stream_handler(
    std::string_view model);
// The handler over the decoder frame, driven from a chunk stream.
[[nodiscard]] typed::EventStreamPtr decode_cohere_stream_inner(ChunkStreamPtr chunks,
                                                               std::string model);

// The Cohere provider; its slug and native-response key are both "cohere".
class TypedCohere final : public typed::FunctionCodecProvider {
 public:
  explicit TypedCohere(std::shared_ptr<const Provider> transport);
};

}  // namespace velmar_providers::cohere_typed
