/*
 * Tests the typed OpenAI Responses helpers. It covers decoding a buffered body into a
 * ChatResponseV1, building UsageV2 from parsed usage facts plus the body, and mapping status to a
 * finish reason. It also covers reconciling streamed tool-call argument text with the final text,
 * and folding stream events into one response with StreamAggregate. Responses are compared as
 * canonical JSON with usage taken out, and usage is compared as a value on its own, so key order
 * and spacing do not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/openai_responses_typed.hpp"
#include "tests/cpp/support/json_text.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
using velmar_core::cache_read::CacheReadObservation;
using velmar_core::cache_read::CacheReadSource;
using velmar_core::cache_read::CacheReadStatus;
using velmar_core::usage::ParsedUsage;
using velmar_providers::ProviderError;
using velmar_providers::openai_responses_typed::decode_responses_response;
using velmar_providers::openai_responses_typed::response_finish_reason;
using velmar_providers::openai_responses_typed::StreamAggregate;
using velmar_providers::openai_responses_typed::StreamedToolArguments;
using velmar_providers::openai_responses_typed::usage_v2;
using velmar_test::parsed;
using Event = chat::ChatStreamEventV1;

// Parses and re-serialises text, so expected documents written with any key order or spacing
// compare equal to serialised responses.
std::string canonical(const std::string& text) {
  return json::to_string(parsed(text));
}

// The response as a canonical document without its usage, for whole-value comparison.
std::string without_usage(const chat::ChatResponseV1& response) {
  // take removes usage from the document, and its returned value is discarded.
  json::Value doc = parsed(chat::to_json(response));
  (void)doc.take("usage");
  return json::to_string(doc);
}

struct BufferedCase {
  std::string name;
  std::string body;
  // The expected response without "usage" and without extensions["openai_responses"]
  // (always the whole body); empty when `error` is expected.
  std::string response;
  // Expected usage.outcome. The rows tie it to status: completed gives success, incomplete gives
  // incomplete, failed gives error, and anything else gives unknown.
  std::string outcome;
  std::string error;
};

// The rows show that output_text parts are joined ("Hel" and "lo"), a missing model falls back
// while an empty string model is kept, and a function_call without call_id is dropped. Each kept
// call carries its raw item under extensions, object arguments give an empty arguments string, and
// a kept call makes the reason tool_calls. Reasoning items, non-string types, input_text parts and
// string message content are skipped. A body without an output array fails.
std::vector<BufferedCase> buffered_cases() {
  return {
      {"message_parts_joined",
       R"({"id":"r","model":"m","status":"completed","output":[{"type":"message","content":[
            {"type":"output_text","text":"Hel"},{"type":"output_text","text":"lo"}]}]})",
       R"({"schema_version":"1","id":"r","model":"m","output":{"content":"Hello"},"finish_reason":"stop"})",
       "success", ""},
      {"incomplete_keeps_outcome",
       R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[]})",
       R"({"schema_version":"1","model":"fallback","output":{},"finish_reason":"length"})",
       "incomplete", ""},
      {"function_calls",
       R"({"status":"completed","model":"","output":[
            {"type":"function_call","name":"f","arguments":"{}"},
            {"type":"function_call","call_id":"c1","name":"f","arguments":{"a":1}},
            {"type":"function_call","call_id":"c2","name":"g","arguments":"{\"x\":1}"},
            {"type":"reasoning","summary":[]},{"type":5}]})",
       R"({"schema_version":"1","model":"","finish_reason":"tool_calls","output":{"tool_calls":[
            {"id":"c1","name":"f","arguments":"","extensions":{"openai_responses":
              {"type":"function_call","call_id":"c1","name":"f","arguments":{"a":1}}}},
            {"id":"c2","name":"g","arguments":"{\"x\":1}","extensions":{"openai_responses":
              {"type":"function_call","call_id":"c2","name":"g","arguments":"{\"x\":1}"}}}]}})",
       "success", ""},
      {"refusal_only",
       R"({"status":"failed","output":[{"type":"message","role":"assistant","content":[
            {"type":"refusal","refusal":"no"},{"type":"input_text","text":"x"}]},
            {"type":"message","content":"not parts"}]})",
       R"({"schema_version":"1","model":"fallback","output":{"refusal":"no"},"finish_reason":"unknown"})",
       "error", ""},
      {"odd_status", R"({"status":7,"output":[]})",
       R"({"schema_version":"1","model":"fallback","output":{},"finish_reason":"unknown"})",
       "unknown", ""},
      {"output_object", R"({"output":{}})", "", "",
       "OpenAI Responses response has no output array"},
      {"array_body", R"([])", "", "", "OpenAI Responses response has no output array"},
  };
}

class ResponsesBuffered : public testing::TestWithParam<BufferedCase> {};

TEST_P(ResponsesBuffered, ResponseOrError) {
  const BufferedCase& c = GetParam();
  const json::Value body = parsed(c.body);
  // Uses empty usage facts, with "fallback" as the model for bodies that have no string model.
  auto response = decode_responses_response(body, ParsedUsage{}, "fallback");
  if (c.response.empty()) {
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), ProviderError::transport_failure(c.error));
    return;
  }
  ASSERT_TRUE(response.has_value()) << response.error().display();
  // The whole body is kept under the openai_responses extension, and it is erased before comparing
  // so the expected text need not repeat it.
  EXPECT_EQ(response->extensions.at("openai_responses"), body);
  EXPECT_EQ(response->usage.outcome, c.outcome);
  response->extensions.erase("openai_responses");
  EXPECT_EQ(without_usage(*response), canonical(c.response));
}

INSTANTIATE_TEST_SUITE_P(Typed, ResponsesBuffered, testing::ValuesIn(buffered_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ResponsesUsage, CountsFromFactsDetailsFromTheResponse) {
  const ParsedUsage facts{
      .duration_ms = 12,
      .tokens_in = 7,
      .tokens_out = 9,
      .cache_read_tokens = 3,
      .reasoning_tokens = 50,
      .cache_read_observation =
          CacheReadObservation{CacheReadStatus::Unsupported, CacheReadSource::OriginUsage},
      .reasoning_included = true};
  struct Row {
    std::string response;
    std::optional<std::uint64_t> reasoning;
  };
  const Row rows[] = {
      {R"({"usage":{"output_tokens_details":{"reasoning_tokens":0}}})", 0},
      {R"({"usage":{"output_tokens_details":{"reasoning_tokens":4}}})", 4},
      {R"({"usage":{"output_tokens_details":{"reasoning_tokens":-1}}})", std::nullopt},
      {R"({"usage":{"output_tokens_details":{"reasoning_tokens":2.0}}})", std::nullopt},
      {R"({"usage":{}})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.response);
    // Counts, duration and reasoning_included come from the facts, but reasoning_tokens comes only
    // from the body. 0 and 4 are kept, while -1, 2.0 or a missing field give none, and the facts'
    // 50 is not used. The facts' cache observation is not carried over, and the result is Final
    // with 0 attempts and outcome unknown.
    const chat::UsageV2 u = usage_v2(parsed(row.response), facts);
    chat::UsageV2 expected{.tokens_in = 7,
                           .tokens_out = 9,
                           .cache_read_tokens = 3,
                           .reasoning_tokens = row.reasoning,
                           .reasoning_included = true,
                           .completeness = chat::UsageCompleteness::Final,
                           .attempts = 0,
                           .outcome = "unknown",
                           .duration_ms = 12,
                           .duration_source = chat::LatencySource::Origin};
    EXPECT_EQ(u, expected);
  }
}

TEST(ResponsesFinishReason, StatusAndToolCalls) {
  struct Row {
    std::string response;
    bool has_tool_calls;
    chat::FinishReasonV1 reason;
  };
  const Row rows[] = {
      {R"({"status":"completed"})", false, chat::FinishReasonV1::Stop},
      {R"({"status":"failed"})", true, chat::FinishReasonV1::ToolCalls},
      {R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})", false,
       chat::FinishReasonV1::Length},
      {R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})", false,
       chat::FinishReasonV1::ContentFilter},
      {R"({"status":"incomplete","incomplete_details":{"reason":"other"}})", false,
       chat::FinishReasonV1::Unknown},
      {R"({"status":"incomplete"})", false, chat::FinishReasonV1::Unknown},
      {R"({"status":"Completed"})", false, chat::FinishReasonV1::Unknown},
      {R"(null)", false, chat::FinishReasonV1::Unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.response);
    // A tool call gives ToolCalls whatever the status, even failed. Otherwise completed gives
    // Stop, and incomplete gives Length or ContentFilter by its reason, or Unknown for other or
    // missing reasons. Status is matched case-sensitively, so "Completed" is Unknown, and a null
    // body is Unknown too.
    EXPECT_EQ(response_finish_reason(parsed(row.response), row.has_tool_calls), row.reason);
  }
}

// A StreamedToolArguments holds the text received so far and a completed flag. complete returns
// what the final text adds beyond a received prefix, or "" when the call is already completed and
// equal, and then marks the call completed. Any mismatch, including received text longer than the
// final, returns the conflict error and leaves the call unchanged. For example, received {"a":
// with final {"a":1} gives 1}.
TEST(StreamedToolArguments, CompleteTakesTheRestOrRefuses) {
  struct Row {
    std::string name;
    StreamedToolArguments call;
    std::string final_text;
    std::optional<std::string> rest;  // nothing: the conflict error
  };
  const Row rows[] = {
      {"prefix_gives_rest", {"{\"a\":", false}, "{\"a\":1}", "1}"},
      {"nothing_streamed", {"", false}, "{}", "{}"},
      {"all_streamed", {"{}", false}, "{}", ""},
      {"not_a_prefix", {"{\"b\"", false}, "{\"a\":1}", std::nullopt},
      {"longer_than_final", {"{}x", false}, "{}", std::nullopt},
      {"completed_equal", {"{}", true}, "{}", ""},
      {"completed_longer", {"{}", true}, "{}x", std::nullopt},
      {"completed_different", {"{}", true}, "[]", std::nullopt},
      // Received text holds the join candidate that the stream's frame still
      // holds (a kept high surrogate ED A0 BD, or an incomplete sequence);
      // the rest starts with what completes it there.
      {"held_high_completed",
       {"a\xED\xA0\xBD", false},
       "a\xF0\x9F\x98\x80"
       "b",
       "\xED\xB8\x80"
       "b"},
      {"held_high_held_in_final", {"a\xED\xA0\xBD", false}, "a\xED\xA0\xBD", ""},
      {"held_high_replaced_in_final",
       {"a\xED\xA0\xBD", false},
       "a\xEF\xBF\xBD"
       "b",
       "b"},
      {"held_high_of_another_pair", {"a\xED\xA0\xBD", false}, "a\xF0\x9F\xA4\x96", std::nullopt},
      {"held_high_before_other_text", {"a\xED\xA0\xBD", false}, "ab", std::nullopt},
      {"held_prefix_completed",
       {"a\xF0\x9F", false},
       "a\xF0\x9F\x98\x80"
       "b",
       "\x98\x80"
       "b"},
      {"held_prefix_replaced_in_final",
       {"a\xF0\x9F", false},
       "a\xEF\xBF\xBD"
       "b",
       "b"},
      {"held_prefix_of_another_character", {"a\xF0\x9F", false}, "a\xF0\x90\x80\x80", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row works on a copy, so the unchanged-on-error check compares against the row's
    // original.
    StreamedToolArguments call = row.call;
    // When received text ends in held bytes, what the final text has at that spot decides. In
    // held_prefix_completed two bytes are held and the final has the full four-byte sequence, so
    // the rest is its last two bytes then b. A different character or plain text there is a
    // conflict, and a final keeping the same held bytes gives an empty rest.
    auto rest = call.complete(row.final_text);
    if (row.rest) {
      ASSERT_TRUE(rest.has_value());
      EXPECT_EQ(*rest, *row.rest);
      std::string final_joined;
      // Afterwards the call must hold the final text as join_kept appends it to an empty string,
      // with the completed flag set.
      velmar_platform::json::join_kept(final_joined, row.final_text);
      EXPECT_EQ(call, (StreamedToolArguments{final_joined, true}));
    } else {
      ASSERT_FALSE(rest.has_value());
      EXPECT_EQ(rest.error(),
                ProviderError::transport_failure("conflicting completed tool arguments"));
      EXPECT_EQ(call, row.call);
    }
  }
}

// ---------------------------------------------------------------------------
// Aggregation of a Codex stream.

chat::UsageV2 usage_of(std::uint64_t in, chat::UsageCompleteness completeness,
                       std::uint32_t attempts,
                       std::optional<CacheReadObservation> observation = std::nullopt) {
  // Sets only tokens_in, observation, completeness and attempts; outcome is success for Final and
  // absent otherwise, which is what the fold's results are compared against.
  return chat::UsageV2{.tokens_in = in,
                       .cache_read_observation = observation,
                       .completeness = completeness,
                       .attempts = attempts,
                       .outcome = completeness == chat::UsageCompleteness::Final
                                      ? std::optional<std::string>("success")
                                      : std::nullopt};
}

Event usage_event(chat::UsageV2 usage) {
  return Event{Event::Usage{std::move(usage)}};
}

// Observations with only their status set.
constexpr CacheReadObservation reported{CacheReadStatus::Reported};
constexpr CacheReadObservation absent{CacheReadStatus::Absent};

TEST(StreamAggregate, FoldsTheEventsOfOneStream) {
  StreamAggregate fold("req-model");
  // ResponseStart replaces the request model and sets the id, text deltas join to "ab", and
  // reasoning deltas do not reach the output. Calls are ordered by index (1 before 3) rather than
  // by arrival, an arguments delta for the never-started index 7 is lost, and a call with no
  // arguments keeps an empty string. The last Finish wins, and the response is tagged with its
  // transport under extensions.
  const Event events[] = {
      Event{Event::ResponseStart{.id = "r", .model = "m"}},
      Event{Event::TextDelta{.delta = "a"}},
      Event{Event::ReasoningDelta{.delta = "thinking"}},
      Event{Event::ToolCallStart{.index = 3, .id = "c3", .name = "g"}},
      Event{Event::ToolCallStart{.index = 1, .id = "c1", .name = "f"}},
      Event{Event::ToolCallArgumentsDelta{.index = 1, .delta = "{"}},
      Event{Event::TextDelta{.delta = "b"}},
      Event{Event::ToolCallArgumentsDelta{.index = 7, .delta = "lost"}},
      Event{Event::ToolCallArgumentsDelta{.index = 1, .delta = "}"}},
      Event{Event::ToolCallEnd{.index = 1}},
      Event{Event::RefusalDelta{.delta = "no"}},
      usage_event(usage_of(5, chat::UsageCompleteness::Final, 2)),
      Event{Event::Finish{.reason = chat::FinishReasonV1::Stop}},
      Event{Event::Finish{.reason = chat::FinishReasonV1::ToolCalls}},
  };
  for (const Event& e : events) fold.add(e);
  const chat::ChatResponseV1 response = std::move(fold).finish();
  EXPECT_EQ(without_usage(response),
            canonical(R"({"schema_version":"1","id":"r","model":"m","finish_reason":"tool_calls",
               "output":{"content":"ab","refusal":"no","tool_calls":[
                 {"id":"c1","name":"f","arguments":"{}"},{"id":"c3","name":"g","arguments":""}]},
               "extensions":{"openai_responses":{"transport":"chatgpt_codex_stream_aggregate"}}})"));
  EXPECT_EQ(response.usage, usage_of(5, chat::UsageCompleteness::Final, 2));
}

TEST(StreamAggregate, UsageMergeRule) {
  struct Row {
    std::string name;
    std::vector<chat::UsageV2> items;
    chat::UsageV2 expected;
  };
  using C = chat::UsageCompleteness;
  // Status Unsupported paired with source OriginUsage; the merge ignores this observation.
  const CacheReadObservation incoherent{CacheReadStatus::Unsupported, CacheReadSource::OriginUsage};
  // A Final item replaces the counts (Partial 1 then Final 4 gives 4). An Unavailable item after
  // Final keeps the counts and attempts and can only supply the observation. Absent does not
  // replace Reported, but Reported replaces Absent. With only Unavailable items the counts are 0,
  // and the first item's attempts (2, not 3) and observation are kept.
  const std::vector<Row> rows = {
      {"unavailable_after_final_takes_only_the_observation",
       {usage_of(5, C::Final, 2), usage_of(0, C::Unavailable, 3, reported)},
       usage_of(5, C::Final, 2, reported)},
      {"absent_does_not_hide_reported",
       {usage_of(5, C::Final, 1, reported), usage_of(6, C::Final, 1, absent)},
       usage_of(6, C::Final, 1, reported)},
      {"reported_replaces_absent",
       {usage_of(5, C::Final, 1, absent), usage_of(0, C::Unavailable, 1, reported)},
       usage_of(5, C::Final, 1, reported)},
      {"incoherent_changes_nothing",
       {usage_of(5, C::Final, 1, reported), usage_of(0, C::Unavailable, 1, incoherent)},
       usage_of(5, C::Final, 1, reported)},
      {"partial_then_final",
       {usage_of(1, C::Partial, 1), usage_of(4, C::Final, 1)},
       usage_of(4, C::Final, 1)},
      // Only "unavailable" items: the counts stay 0, but the attempt count of
      // the stream is kept rather than reported as 0.
      {"unavailable_only_sets_attempts",
       {usage_of(9, C::Unavailable, 2, reported), usage_of(9, C::Unavailable, 3)},
       usage_of(0, C::Unavailable, 2, reported)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamAggregate fold("m");
    for (const chat::UsageV2& u : row.items) fold.add(usage_event(u));
    EXPECT_EQ(std::move(fold).finish().usage, row.expected);
  }
}

TEST(StreamAggregate, AnEmptyStreamKeepsTheRequestModelAndOneAttempt) {
  // Finishing with no events keeps the constructor's model, leaves id and finish reason empty, and
  // reports Unavailable usage with one attempt and no outcome.
  const chat::ChatResponseV1 response = StreamAggregate("req-model").finish();
  EXPECT_EQ(response.model, "req-model");
  EXPECT_EQ(response.id, std::nullopt);
  EXPECT_EQ(response.finish_reason, std::nullopt);
  EXPECT_EQ(response.usage, usage_of(0, chat::UsageCompleteness::Unavailable, 1));
}

}  // namespace
