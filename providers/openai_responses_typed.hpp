// The OpenAI Responses codec, for the plain API and for the ChatGPT Codex
// service: the request encoder, the stream and buffered decoders, the
// aggregation of a Codex stream into one response, and the typed provider.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat_message.hpp"
#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "platform/rt.hpp"
#include "providers/provider.hpp"
#include "providers/typed.hpp"
#include "providers/typed_stream.hpp"

namespace velmar_providers::openai_responses_typed {

// Fixed when a handle is built.
enum class ResponsesProfile : std::uint8_t {
  Standard = 0,
  // Developer and system text becomes "instructions"; "store" false and
  // "stream" true; no "temperature" or "max_output_tokens"; encrypted
  // reasoning requested through "include". Served by streams only.
  ChatGptCodex = 1,
};

// The Responses body of a request: the extension entry "openai_responses"
// (when an object, its "input_items" appended to "input") with the request's
// fields written over it. Every failure is InvalidRequest, checked in this
// order: validation; "stop" (even empty); "seed"; message by message; with
// ChatGptCodex the instruction parts, then missing instructions.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError>
encode_responses_request_for_profile(const velmar_core::chat::ChatRequestV1& request,
                                     ResponsesProfile profile);

// Appends the input items of one message to `items`.
[[nodiscard]] std::expected<void, ProviderError> encode_input_message(
    const velmar_core::chat::ChatMessageV1& message, ResponsesProfile profile,
    velmar_platform::json::Array& items);

// One message item; `assistant_side` asks for output content items.
[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> response_message(
    std::string_view role, const velmar_core::chat::MessageContent& content, bool assistant_side);

[[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError>
encode_response_content_part(const velmar_core::chat::ContentPart& part, bool assistant_side);

// The developer and system texts joined with a blank line ("\n\n"), empty
// contributions keeping their place; nothing when the result is blank. A part
// that is not text fails.
[[nodiscard]] std::expected<std::optional<std::string>, ProviderError> codex_instructions(
    const std::vector<velmar_core::chat::ChatMessageV1>& messages);

[[nodiscard]] velmar_platform::json::Value encode_tool_choice(
    const velmar_core::chat::ToolChoiceV1& choice);

// ---------------------------------------------------------------------------
// Decoding.

// The arguments of one function call open in a stream.
struct StreamedToolArguments {
  // What the host has been handed of the streamed argument deltas, joined as
  // the stream's frame joins them (json::join_kept): a character split
  // across two deltas stands whole, and only a join candidate at the end is
  // still kept. After completion, the final text read the same way.
  std::string received_text{};
  bool is_completed = false;

  // Takes one argument delta as read (json::Unicode::keep_edges).
  void receive(std::string_view delta);
  // The stream's frame let go of the half it held: it went out as U+FFFD.
  // Nothing changes after completion.
  void let_go();
  // Accepts the call's final argument text, as read, and returns the part of
  // it not streamed yet. The final text is joined as the deltas were. Before
  // completion what was received must be a prefix of it, byte for byte,
  // except that a join candidate ending what was received may be completed
  // by the final text: the rest then starts with the kept low surrogate or
  // the continuation bytes that the stream's frame joins with the half it
  // holds. After completion the final text must equal what was received (the
  // rest is then empty). Otherwise TransportFailure "conflicting completed
  // tool arguments", and the call is left unchanged.
  [[nodiscard]] std::expected<std::string, ProviderError> complete(std::string_view final_text);
  bool operator==(const StreamedToolArguments&) const = default;
};

// "tool_calls" whenever `has_tool_calls`; otherwise by the response's
// "status": "completed" is "stop"; "incomplete" is "length" or
// "content_filter" by "/incomplete_details/reason"; anything else "unknown".
[[nodiscard]] velmar_core::chat::FinishReasonV1 response_finish_reason(
    const velmar_platform::json::Value& response, bool has_tool_calls);

// The usage record of a response: counts from the facts, reasoning tokens
// from the response's "/usage/output_tokens_details/reasoning_tokens",
// "final", attempts 0 (every caller sets it) and the outcome from "status"
// ("success", "incomplete", "error", else "unknown").
[[nodiscard]] velmar_core::chat::UsageV2 usage_v2(const velmar_platform::json::Value& response,
                                                  const velmar_core::usage::ParsedUsage& facts);

// The buffered answer: output_text and refusal parts of message items joined,
// function_call items (with a string "call_id" and "name") as tool calls that
// keep their item under extensions["openai_responses"], the whole body moved
// into extensions["openai_responses"]. The only failure: a body without an
// "output" array (TransportFailure "OpenAI Responses response has no output
// array").
[[nodiscard]] typed::CompletionResult decode_responses_response(
    velmar_platform::json::Value body, const velmar_core::usage::ParsedUsage& facts,
    std::string_view fallback_model);

// The handler of one Responses stream (server-sent events). It ends the
// stream with a TransportFailure on an "error" event and on function-call
// events that contradict the calls it holds open.
[[nodiscard]] std::unique_ptr<typed::StreamHandler> make_responses_stream_handler(
    std::string_view model);
// The handler over the decoder frame, driven from a chunk stream.
[[nodiscard]] typed::EventStreamPtr decode_responses_stream_inner(ChunkStreamPtr chunks,
                                                                  std::string model);

// Folds the events of one stream into one response, for the streaming-only
// Codex service. Synchronous, so that it is tested without a runtime.
class StreamAggregate {
 public:
  // `model` stands until a response_start names one.
  explicit StreamAggregate(std::string model);
  void add(const velmar_core::chat::ChatStreamEventV1& event);
  // The response, extensions {"openai_responses": {"transport":
  // "chatgpt_codex_stream_aggregate"}}; an attempt count never set is 1.
  [[nodiscard]] velmar_core::chat::ChatResponseV1 finish() &&;

 private:
  void add_usage(const velmar_core::chat::UsageV2& usage);

  std::optional<std::string> id_{};
  std::string model_;
  std::string text_{};
  std::string refusal_{};
  std::map<std::uint32_t, velmar_core::chat::ToolCallV1> calls_{};
  std::optional<velmar_core::chat::FinishReasonV1> finish_{};
  velmar_core::chat::UsageV2 usage_{};
};

// Takes every item of `stream` into a StreamAggregate; the first error item
// drops the stream and is returned.
[[nodiscard]] velmar_platform::rt::Task<typed::CompletionResult> aggregate_stream(
    typed::EventStreamPtr stream, std::string model);

// The OpenAI Responses provider. The request is validated by the encoder
// alone, and the outcome derived from the response's status is kept. With
// ChatGptCodex a completion is a stream folded by `aggregate_stream`.
class TypedOpenAiResponses final : public typed::CodecProvider {
 public:
  TypedOpenAiResponses(std::string slug, std::shared_ptr<const Provider> transport,
                       ResponsesProfile profile);

  [[nodiscard]] ResponsesProfile profile() const noexcept { return profile_; }

  [[nodiscard]] velmar_platform::rt::Task<typed::CompletionResult> complete(
      typed::ChatRequestV1 request, typed::Headers headers) const override;
  [[nodiscard]] velmar_platform::rt::Task<typed::CompletionResult> complete_observed(
      typed::ChatRequestV1 request, typed::Headers headers,
      typed::AttemptPtr attempt) const override;

  [[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode(
      const typed::ChatRequestV1& request) const override;
  [[nodiscard]] typed::CompletionResult decode(velmar_platform::json::Value body,
                                               const velmar_core::usage::ParsedUsage& usage,
                                               std::string_view model) const override;
  [[nodiscard]] std::unique_ptr<typed::StreamHandler> stream_handler(
      std::string_view model) const override;

 private:
  [[nodiscard]] velmar_platform::rt::Task<typed::CompletionResult> complete_codex(
      typed::ChatRequestV1 request, typed::Headers headers, typed::AttemptPtr attempt) const;

  ResponsesProfile profile_;
};

}  // namespace velmar_providers::openai_responses_typed
