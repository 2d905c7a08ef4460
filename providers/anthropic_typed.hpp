// The Anthropic Messages codec: the request encoder, the buffered and stream
// decoders, and the typed provider that joins them over the transport.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat_message.hpp"
#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "platform/json.hpp"
#include "providers/provider.hpp"
#include "providers/typed.hpp"
#include "providers/typed_stream.hpp"

namespace velmar_providers::anthropic_typed {

// The Messages body of a request: the extension entry "anthropic" (when an
// object) with the request's fields written over it, developer and system
// messages moved to "system", tool results as user messages, and the base's
// "cache_control" markers copied to system blocks by position and to tools by
// name. The transport adds "stream". Every failure is InvalidRequest, checked
// in this order: validation, then message by message (a function-role
// message, a non-text system part, an audio or file part, a data URL without
// ";base64,", tool-call arguments that are not JSON), then a missing
// max_output_tokens.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode_anthropic_request(
    const velmar_core::chat::ChatRequestV1& request);

// The content blocks of one message's content; the first failing part decides.
[[nodiscard]] std::expected<velmar_platform::json::Array, ProviderError> anthropic_content(
    const velmar_core::chat::MessageContent& content);

// The texts of a developer or system message's parts, pointing into `parts`;
// the first part that is not text fails.
[[nodiscard]] std::expected<std::vector<std::string_view>, ProviderError> text_only(
    const std::vector<velmar_core::chat::ContentPart>& parts);

// Anthropic's stop reasons: "end_turn", "stop_sequence" and "pause_turn" stop,
// "max_tokens" and "model_context_window_exceeded" are "length", "tool_use"
// is "tool_calls", any other text "unknown" (exact, case-sensitive).
[[nodiscard]] velmar_core::chat::FinishReasonV1 decode_stop_reason(std::string_view reason);

// The buffered answer: text blocks joined as the content, tool_use blocks as
// tool calls, thinking blocks joined under extensions["reasoning"] (when not
// empty), the whole body moved into extensions["anthropic"], and the usage
// from the transport's facts. The only failure: a body without a "content"
// array (TransportFailure "Anthropic response has no content array").
[[nodiscard]] typed::CompletionResult decode_anthropic_response(
    velmar_platform::json::Value body, const velmar_core::usage::ParsedUsage& usage,
    std::string_view model);

// The handler of one Messages stream (server-sent events). Besides the
// content events it passes on "partial" usage whenever the transport's usage
// so far changes, and ends the stream with a TransportFailure on an in-band
// "error" event (its "/error/message" when a string, else "Anthropic stream
// error").
[[nodiscard]] std::unique_ptr<typed::StreamHandler> make_anthropic_stream_handler(
    std::string_view model);
// The handler over the decoder frame, driven from a chunk stream.
[[nodiscard]] typed::EventStreamPtr decode_anthropic_stream_inner(ChunkStreamPtr chunks,
                                                                  std::string model);

// The Anthropic Messages provider; its slug and native-response key are both
// "anthropic".
class TypedAnthropic final : public typed::CodecProvider {
 public:
  explicit TypedAnthropic(std::shared_ptr<const Provider> transport);

  [[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode(
      const typed::ChatRequestV1& request) const override;
  [[nodiscard]] typed::CompletionResult decode(velmar_platform::json::Value body,
                                               const velmar_core::usage::ParsedUsage& usage,
                                               std::string_view model) const override;
  [[nodiscard]] std::unique_ptr<typed::StreamHandler> stream_handler(
      std::string_view model) const override;
};

}  // namespace velmar_providers::anthropic_typed
