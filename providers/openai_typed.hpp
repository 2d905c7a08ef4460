// The OpenAI Chat Completions codec, used for OpenAI itself and for every
// OpenAI-compatible endpoint: the provider's constraints, the request
// encoder, the buffered decoder and the stream handler.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/chat_message.hpp"
#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/provider.hpp"
#include "providers/typed.hpp"
#include "providers/typed_stream.hpp"

namespace velmar_providers::typed {

// The OpenAI-compatible chat provider; `slug` is kept exactly as given.
class TypedOpenAiCompat final : public CodecProvider {
 public:
  TypedOpenAiCompat(std::string slug, std::shared_ptr<const Provider> transport);

  // The one provider-specific rule: slug "moonshot" (exactly) with a model
  // beginning "kimi-k3" forces temperature 1.0 and accepts only "low",
  // "high" or "max" as the "openai" extension's string "reasoning_effort".
  [[nodiscard]] std::expected<void, ProviderError> apply_constraints(
      ChatRequestV1& request) const override;
  [[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode(
      const ChatRequestV1& request) const override;
  [[nodiscard]] CompletionResult decode(velmar_platform::json::Value body, const ParsedUsage& usage,
                                        std::string_view model) const override;
  [[nodiscard]] std::unique_ptr<StreamHandler> stream_handler(
      std::string_view model) const override;
  // The completion with the strict usage check of the raw body.
  [[nodiscard]] velmar_platform::rt::Task<QualifiedResult> complete_qualified(
      ChatRequestV1 request, Headers headers) const override;
};

// The constraint rule on its own, for a provider held under `slug`.
[[nodiscard]] std::expected<void, ProviderError> apply_openai_constraints(std::string_view slug,
                                                                          ChatRequestV1& request);

// The Chat Completions body of a request (without "stream", which the
// transport sets). Validates first: InvalidRequest with validation's message.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode_openai_request(
    const ChatRequestV1& request);
[[nodiscard]] velmar_platform::json::Value encode_message(
    const velmar_core::chat::ChatMessageV1& message);
[[nodiscard]] velmar_platform::json::Value message_with_content(
    std::string_view role, const velmar_core::chat::MessageContent& content,
    const std::optional<std::string>& name);
[[nodiscard]] velmar_platform::json::Value encode_tool_call(
    const velmar_core::chat::ToolCallV1& call);
[[nodiscard]] velmar_platform::json::Value encode_content_part(
    const velmar_core::chat::ContentPart& part);

// The buffered answer. The only failure: a body without an object at
// "/choices/0/message" (TransportFailure "OpenAI response has no
// choices[0].message"). The body is moved into extensions["openai"].
[[nodiscard]] CompletionResult decode_openai_response(velmar_platform::json::Value body,
                                                      const ParsedUsage& usage,
                                                      std::string_view model);
// One element of a message's "tool_calls"; nothing without a string "id" and
// a string "/function/name".
[[nodiscard]] std::optional<velmar_core::chat::ToolCallV1> decode_tool_call(
    const velmar_platform::json::Value& element);
// The usage record of a body or a stream value: counts from the facts, the
// detail counts from the value's "usage" object, attempts 0, no outcome.
[[nodiscard]] UsageV2 usage_v2_from_openai(const velmar_platform::json::Value& value,
                                           const ParsedUsage& facts,
                                           velmar_core::chat::UsageCompleteness completeness);

// The stream handler of one Chat Completions stream (server-sent events).
[[nodiscard]] std::unique_ptr<StreamHandler> make_openai_stream_handler(std::string_view model);
// The handler over the decoder frame, driven from a chunk stream.
[[nodiscard]] EventStreamPtr decode_openai_stream_inner(ChunkStreamPtr chunks, std::string model);

}  // namespace velmar_providers::typed
