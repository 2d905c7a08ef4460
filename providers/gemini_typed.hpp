// The Gemini generateContent codec: request encoder, buffered and stream
// decoders, and the typed provider that runs them over a transport.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/chat.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/provider.hpp"
#include "providers/typed.hpp"
#include "providers/typed_stream.hpp"

namespace velmar_providers::gemini_typed {

// The body of a generateContent request (the model travels in the path).
// Fails with InvalidRequest: validation's message, a function-role message, a
// tool result whose call id no assistant message holds, tool-call arguments
// that are not JSON, a data URL without ";base64,", a file part without an id.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode_gemini_request(
    const velmar_core::chat::ChatRequestV1& request);

// One message content as an array of Gemini parts; fails on the two part errors above.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> gemini_parts(
    const velmar_core::chat::MessageContent& content);

// The first candidate as a response; usage from the transport's facts, the
// model from "modelVersion" or `fallback_model`. A blocked prompt, and a
// candidate that ended without parts, give an empty output with the finish
// reason. TransportFailure "Gemini response has no candidate" or "Gemini
// candidate has no parts" when the body says neither.
[[nodiscard]] typed::CompletionResult decode_gemini_response(
    velmar_platform::json::Value body, const velmar_core::usage::ParsedUsage& facts,
    std::string_view fallback_model);

// The handler of one generateContent stream (server-sent events). Each value's
// function calls come out whole, numbered on from the calls of earlier values;
// usage so far is passed on as "partial" whenever it changes; the last finish
// reason seen (or "content_filter" for a blocked prompt) is held back and
// emitted once the stream has ended normally.
[[nodiscard]] std::unique_ptr<typed::StreamHandler> make_gemini_stream_handler(
    std::string_view model);
// The handler over the decoder frame, driven from a chunk stream.
[[nodiscard]] typed::EventStreamPtr decode_gemini_stream_inner(ChunkStreamPtr chunks,
                                                               std::string model);

// The Gemini provider; its slug and native-response key are both "gemini".
class TypedGemini final : public typed::FunctionCodecProvider {
 public:
  explicit TypedGemini(std::shared_ptr<const Provider> transport);
};

}  // namespace velmar_providers::gemini_typed
