/*
 * Checks how observe_usage turns a response body into token counts, a cache-read observation and
 * warning events, for each UsageFamily. A table of Case rows drives two parameterized tests. The
 * first compares the parsed counts, the observation and the captured events. The second checks
 * that a body parsed down to the body_members of its family gives the same answer as the full
 * body. Separate table tests cover the duration_ms rule of parse_openai_usage, the strict reader
 * read_anthropic_message_usage with its error texts, and the verdicts of
 * validate_openai_buffered_usage.
 */
#include "core/usage.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diag.hpp"
#include "platform/json.hpp"
#include "tests/cpp/support/json_text.hpp"

namespace {

namespace json = velmar_platform::json;
namespace diag = velmar_platform::diag;
using velmar_core::cache_read::CacheReadObservation;
using velmar_core::cache_read::CacheReadStatus;
using velmar_core::cache_read::origin;
using velmar_core::usage::AnthropicMessageUsage;
using velmar_core::usage::observe_usage;
using velmar_core::usage::OpenAiUsageCheck;
using velmar_core::usage::ParsedUsage;
using velmar_core::usage::UsageFamily;

using velmar_test::parsed;

// Shorthands for the three cache-read verdicts. Each row uses one inside its ParsedUsage and one
// as the whole-body observation, and in the rows below the two agree.
constexpr CacheReadObservation reported{CacheReadStatus::Reported};
constexpr CacheReadObservation absent{CacheReadStatus::Absent};
constexpr CacheReadObservation malformed{CacheReadStatus::Malformed};

// Expected event when a count passes the ceiling of 50000000000. A count of exactly 50000000000 is
// still accepted, and past it the field is dropped: one_past_ceiling_warns keeps only tokens_in 3
// and turns the cache observation Malformed. Only values that fit in 64 bits warn, so
// 18446744073709551615 does and 18446744073709551616 is dropped silently. Forms such as -0, 1e2,
// 1.0, -5, "3" and true are no counts at all and never warn.
diag::CapturedEvent absurd(std::string key, std::string count) {
  return {"velmar.usage.absurd_count",
          diag::Level::warn,
          "usage field exceeds the plausible per-call ceiling; clamping to 0",
          {{"key", std::move(key)}, {"count", std::move(count)}, {"max", "50000000000"}}};
}

// Expected event when cached tokens exceed the prompt count. The message differs per family, and
// prompt and cached carry the raw counts as text. For example, "100" and "130" for the OpenAiChat
// row, whose fresh input becomes 0.
diag::CapturedEvent inconsistent(std::string message, std::string prompt, std::string cached) {
  return {"velmar.usage.inconsistent_cache",
          diag::Level::warn,
          std::move(message),
          {{"prompt", std::move(prompt)}, {"cached", std::move(cached)}}};
}

// One row of the family table: a body, the family whose rules read it, and everything
// observe_usage should return and emit for it.
struct Case {
  // Also used as the gtest parameter name, so it must stay unique and use only letters, digits and
  // underscores.
  std::string name;
  // Picks which members are read and whether reasoning sits inside tokens_out. Only the Gemini
  // rows expect reasoning_included false, with thoughtsTokenCount 1092 kept apart from tokens_out
  // 118.
  UsageFamily family;
  // Raw JSON text. The first test parses it whole, and the second also parses it down to the
  // family's members.
  std::string body;
  // std::nullopt when the family finds no usage to report at all, as distinct from a ParsedUsage
  // whose counts are all missing, such as openai_null_usage.
  std::optional<ParsedUsage> usage;
  // What observe_usage judges of the whole body.
  CacheReadObservation observation;
  // Compared as a whole vector, so both the events and their order must match.
  std::vector<diag::CapturedEvent> warnings;
};

// Response bodies shaped as each provider documents them, then the edges of
// their counting rules.
std::vector<Case> family_cases() {
  // These must match the emitted message text exactly. Each names the members of its own family.
  const std::string openai_clamp =
      "OpenAI usage reports cached_tokens > prompt_tokens; clamping fresh input to 0";
  const std::string responses_clamp =
      "Responses usage reports cached_tokens > input_tokens; clamping fresh input to 0";
  const std::string gemini_clamp =
      "Gemini usageMetadata reports cachedContentTokenCount > promptTokenCount; clamping fresh "
      "input to 0";
  // Throughout, tokens_in is fresh input: the prompt or input count minus cache reads, floored at
  // 0. So 1117 prompt tokens with 1024 cached give 93, 328 input with 128 cached give 200, and
  // 2152 with 2048 cached give 104. When both prompt_cache_hit_tokens and a miss count appear, the
  // miss count wins (36). A hit above the prompt floors silently, while cached_tokens or
  // cachedContentTokenCount above it warns through inconsistent. For Bedrock text models,
  // tokenCount values of results are summed, 3 + 4 = 7, and results without one are skipped.
  return {
      // OpenAI Chat Completions.
      {"openai_cached_prompt",
       UsageFamily::OpenAiChat,
       R"({"id":"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG","object":"chat.completion",
         "created":1741570283,"model":"gpt-4o-2024-08-06",
         "choices":[{"index":0,"message":{"role":"assistant","content":"A boardwalk.",
           "refusal":null,"annotations":[]},"logprobs":null,"finish_reason":"stop"}],
         "usage":{"prompt_tokens":1117,"completion_tokens":46,"total_tokens":1163,
           "prompt_tokens_details":{"cached_tokens":1024,"audio_tokens":0},
           "completion_tokens_details":{"reasoning_tokens":0,"audio_tokens":0,
             "accepted_prediction_tokens":0,"rejected_prediction_tokens":0}},
         "service_tier":"default","system_fingerprint":"fp_fc9f1d7035"})",
       ParsedUsage{.tokens_in = 93,
                   .tokens_out = 46,
                   .cache_read_tokens = 1024,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       reported,
       {}},
      {"openai_reasoning_model",
       UsageFamily::OpenAiChat,
       R"({"id":"chatcmpl-AbC","object":"chat.completion","model":"o3-mini-2025-01-31",
         "choices":[{"index":0,"message":{"role":"assistant","content":"42"},"finish_reason":"stop"}],
         "usage":{"prompt_tokens":75,"completion_tokens":1186,"total_tokens":1261,
           "prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},
           "completion_tokens_details":{"reasoning_tokens":1024,"audio_tokens":0,
             "accepted_prediction_tokens":0,"rejected_prediction_tokens":0}}})",
       ParsedUsage{.tokens_in = 75,
                   .tokens_out = 1186,
                   .reasoning_tokens = 1024,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       reported,
       {}},
      {"openai_hit_and_miss",
       UsageFamily::OpenAiChat,
       R"({"id":"930c60df-bf64-41c9-a88e-3ec75f81e00e","object":"chat.completion",
         "model":"deepseek-reasoner","choices":[{"index":0,"message":{"role":"assistant",
           "content":"Hello!","reasoning_content":"..."},"finish_reason":"stop"}],
         "usage":{"prompt_tokens":100,"completion_tokens":200,"total_tokens":300,
           "prompt_tokens_details":{"cached_tokens":64},
           "completion_tokens_details":{"reasoning_tokens":150},
           "prompt_cache_hit_tokens":64,"prompt_cache_miss_tokens":36},
         "system_fingerprint":"fp_a1b2c3"})",
       ParsedUsage{.tokens_in = 36,
                   .tokens_out = 200,
                   .cache_read_tokens = 64,
                   .reasoning_tokens = 150,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       reported,
       {}},
      {"openai_hit_without_miss",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":40}})",
       ParsedUsage{.tokens_in = 60,
                   .cache_read_tokens = 40,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       reported,
       {}},
      {"openai_hit_above_prompt_floors_silently",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":140}})",
       ParsedUsage{.tokens_in = 0,
                   .cache_read_tokens = 140,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       reported,
       {}},
      {"openai_null_hit_is_judged_not_details",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":10,"prompt_cache_hit_tokens":null,
         "prompt_tokens_details":{"cached_tokens":5}}})",
       ParsedUsage{
           .tokens_in = 10, .cache_read_observation = malformed, .reasoning_included = true},
       malformed,
       {}},
      {"openai_cached_above_prompt",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":100,"completion_tokens":20,
         "prompt_tokens_details":{"cached_tokens":130}}})",
       ParsedUsage{.tokens_in = 0,
                   .tokens_out = 20,
                   .cache_read_tokens = 130,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       reported,
       {inconsistent(openai_clamp, "100", "130")}},
      {"openai_without_details",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})",
       ParsedUsage{.tokens_in = 10,
                   .tokens_out = 2,
                   .cache_read_observation = absent,
                   .reasoning_included = true},
       absent,
       {}},
      {"openai_null_details",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":10,"prompt_tokens_details":null}})",
       ParsedUsage{
           .tokens_in = 10, .cache_read_observation = malformed, .reasoning_included = true},
       malformed,
       {}},
      {"openai_null_usage",
       UsageFamily::OpenAiChat,
       R"({"usage":null})",
       ParsedUsage{.cache_read_observation = malformed, .reasoning_included = true},
       malformed,
       {}},
      {"openai_no_usage", UsageFamily::OpenAiChat, R"({"choices":[]})", std::nullopt, absent, {}},
      {"openai_stream_final_chunk",
       UsageFamily::OpenAiChat,
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o-mini",
         "choices":[],"usage":{"prompt_tokens":9,"completion_tokens":12,"total_tokens":21,
         "prompt_tokens_details":{"cached_tokens":0},
         "completion_tokens_details":{"reasoning_tokens":0}}})",
       ParsedUsage{.tokens_in = 9,
                   .tokens_out = 12,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       reported,
       {}},
      {"openai_latencies_in_usage",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,"duration_ms":1234.5,
         "time_to_first_token_ms":0}})",
       ParsedUsage{.duration_ms = 1235,
                   .time_to_first_token_ms = 0,
                   .tokens_in = 1,
                   .tokens_out = 1,
                   .cache_read_observation = absent,
                   .reasoning_included = true},
       absent,
       {}},

      // Counts at the plausibility ceiling and beyond 64 bits.
      {"ceiling_is_accepted",
       UsageFamily::OpenAiChat,
       R"({"usage":{"completion_tokens":50000000000,
         "prompt_tokens_details":{"cached_tokens":50000000000},"prompt_tokens":50000000000}})",
       ParsedUsage{.tokens_in = 0,
                   .tokens_out = 50000000000,
                   .cache_read_tokens = 50000000000,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       reported,
       {}},
      {"one_past_ceiling_warns",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":3,"completion_tokens":50000000001,
         "prompt_tokens_details":{"cached_tokens":50000000001}}})",
       ParsedUsage{.tokens_in = 3, .cache_read_observation = malformed, .reasoning_included = true},
       malformed,
       {absurd("completion_tokens", "50000000001"), absurd("cached_tokens", "50000000001")}},
      {"max_u64_warns",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":18446744073709551615}})",
       ParsedUsage{.cache_read_observation = absent, .reasoning_included = true},
       absent,
       {absurd("prompt_tokens", "18446744073709551615")}},
      {"beyond_u64_is_silent",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":18446744073709551616,
         "prompt_tokens_details":{"cached_tokens":18446744073709551616}}})",
       ParsedUsage{.cache_read_observation = malformed, .reasoning_included = true},
       malformed,
       {}},
      {"minus_zero_is_no_count",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":-0,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":-0}}})",
       ParsedUsage{
           .tokens_out = 7, .cache_read_observation = malformed, .reasoning_included = true},
       malformed,
       {}},
      {"exponent_is_no_count",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":1e2,"prompt_tokens_details":{"cached_tokens":1e2}}})",
       ParsedUsage{.cache_read_observation = malformed, .reasoning_included = true},
       malformed,
       {}},
      {"fraction_is_no_count",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":1.0,"completion_tokens":"3","prompt_tokens_details":{"cached_tokens":3.0}}})",
       ParsedUsage{.cache_read_observation = malformed, .reasoning_included = true},
       malformed,
       {}},
      {"negative_is_no_count",
       UsageFamily::OpenAiChat,
       R"({"usage":{"prompt_tokens":-5,"completion_tokens":true,"prompt_tokens_details":{"cached_tokens":-1}}})",
       ParsedUsage{.cache_read_observation = malformed, .reasoning_included = true},
       malformed,
       {}},

      // OpenAI Responses.
      {"responses_with_details",
       UsageFamily::OpenAiResponses,
       R"({"id":"resp_67ccd3a9da748190baa7f1570fe91ac6","object":"response","created_at":1741476777,
         "status":"completed","model":"o4-mini-2025-04-16",
         "output":[{"type":"reasoning","id":"rs_1","summary":[]},
           {"type":"message","id":"msg_1","status":"completed","role":"assistant",
            "content":[{"type":"output_text","text":"Hi","annotations":[]}]}],
         "usage":{"input_tokens":328,"input_tokens_details":{"cached_tokens":128},
           "output_tokens":52,"output_tokens_details":{"reasoning_tokens":32},"total_tokens":380}})",
       ParsedUsage{.tokens_in = 200,
                   .tokens_out = 52,
                   .cache_read_tokens = 128,
                   .reasoning_tokens = 32,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       reported,
       {}},
      {"responses_cached_above_input",
       UsageFamily::OpenAiResponses,
       R"({"usage":{"input_tokens":10,"input_tokens_details":{"cached_tokens":12},"output_tokens":1}})",
       ParsedUsage{.tokens_in = 0,
                   .tokens_out = 1,
                   .cache_read_tokens = 12,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       reported,
       {inconsistent(responses_clamp, "10", "12")}},
      {"responses_null_usage",
       UsageFamily::OpenAiResponses,
       R"({"usage":null})",
       ParsedUsage{.cache_read_observation = malformed, .reasoning_included = true},
       malformed,
       {}},
      {"responses_not_an_object",
       UsageFamily::OpenAiResponses,
       R"([1,2])",
       std::nullopt,
       malformed,
       {}},

      // Anthropic Messages.
      {"anthropic_cache_write_and_read",
       UsageFamily::Anthropic,
       R"({"id":"msg_013Zva2CMHLNnXjNJJKqJ2EF","type":"message","role":"assistant",
         "model":"claude-sonnet-4-20250514","content":[{"type":"text","text":"Hi!"}],
         "stop_reason":"end_turn","stop_sequence":null,
         "usage":{"input_tokens":21,"cache_creation_input_tokens":188086,
           "cache_read_input_tokens":1500,"output_tokens":393,"service_tier":"standard",
           "cache_creation":{"ephemeral_5m_input_tokens":188086,"ephemeral_1h_input_tokens":0},
           "server_tool_use":{"web_search_requests":0}}})",
       ParsedUsage{.tokens_in = 21,
                   .tokens_out = 393,
                   .cache_creation_tokens = 188086,
                   .cache_read_tokens = 1500,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       reported,
       {}},
      {"anthropic_without_cache_members",
       UsageFamily::Anthropic,
       R"({"type":"message","usage":{"input_tokens":12,"output_tokens":6}})",
       ParsedUsage{.tokens_in = 12,
                   .tokens_out = 6,
                   .cache_read_observation = absent,
                   .reasoning_included = true},
       absent,
       {}},
      {"anthropic_negative_floors_silently",
       UsageFamily::Anthropic,
       R"({"usage":{"input_tokens":-5,"output_tokens":7}})",
       ParsedUsage{.tokens_out = 7, .cache_read_observation = absent, .reasoning_included = true},
       absent,
       {}},
      {"anthropic_has_no_ceiling",
       UsageFamily::Anthropic,
       R"({"usage":{"input_tokens":60000000000,"cache_read_input_tokens":60000000000}})",
       ParsedUsage{.tokens_in = 60000000000,
                   .cache_read_tokens = 60000000000,
                   .cache_read_observation = malformed,
                   .reasoning_included = true},
       malformed,
       {}},
      {"anthropic_fraction_drops_usage",
       UsageFamily::Anthropic,
       R"({"usage":{"input_tokens":1.5,"output_tokens":3}})",
       std::nullopt,
       absent,
       {}},
      {"anthropic_null_usage",
       UsageFamily::Anthropic,
       R"({"usage":null})",
       std::nullopt,
       malformed,
       {}},
      {"anthropic_array_usage",
       UsageFamily::Anthropic,
       R"({"usage":[1,2,3,4]})",
       ParsedUsage{.tokens_in = 3,
                   .tokens_out = 4,
                   .cache_creation_tokens = 1,
                   .cache_read_tokens = 2,
                   .cache_read_observation = malformed,
                   .reasoning_included = true},
       malformed,
       {}},

      // Gemini.
      {"gemini_thoughts_and_cache",
       UsageFamily::Gemini,
       R"({"candidates":[{"content":{"parts":[{"text":"Hi"}],"role":"model"},
           "finishReason":"STOP","index":0}],
         "usageMetadata":{"promptTokenCount":2152,"candidatesTokenCount":118,
           "totalTokenCount":3362,"cachedContentTokenCount":2048,
           "promptTokensDetails":[{"modality":"TEXT","tokenCount":2152}],
           "cacheTokensDetails":[{"modality":"TEXT","tokenCount":2048}],
           "thoughtsTokenCount":1092},
         "modelVersion":"gemini-2.5-flash","responseId":"mAitaLmkHPPlz7IPvtfUqQc"})",
       ParsedUsage{.tokens_in = 104,
                   .tokens_out = 118,
                   .cache_read_tokens = 2048,
                   .reasoning_tokens = 1092,
                   .cache_read_observation = reported,
                   .reasoning_included = false},
       reported,
       {}},
      {"gemini_without_thoughts_still_separate",
       UsageFamily::Gemini,
       R"({"usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":3,"totalTokenCount":11}})",
       ParsedUsage{.tokens_in = 8,
                   .tokens_out = 3,
                   .cache_read_observation = absent,
                   .reasoning_included = false},
       absent,
       {}},
      {"gemini_cached_above_prompt",
       UsageFamily::Gemini,
       R"({"usageMetadata":{"promptTokenCount":5,"cachedContentTokenCount":9}})",
       ParsedUsage{
           .cache_read_tokens = 9, .cache_read_observation = reported, .reasoning_included = false},
       reported,
       {inconsistent(gemini_clamp, "5", "9")}},

      // Cohere v2 chat.
      {"cohere_billed_units_win",
       UsageFamily::Cohere,
       R"({"id":"c14c80c3-18eb-4519-9460-6c92edd8cfb4","finish_reason":"COMPLETE",
         "message":{"role":"assistant","content":[{"type":"text","text":"Hi"}]},
         "usage":{"billed_units":{"input_tokens":5,"output_tokens":418},
           "tokens":{"input_tokens":71,"output_tokens":418}}})",
       ParsedUsage{.tokens_in = 5,
                   .tokens_out = 418,
                   .cache_read_observation = absent,
                   .reasoning_included = true},
       absent,
       {}},
      {"cohere_tokens_when_nothing_billed",
       UsageFamily::Cohere,
       R"({"usage":{"tokens":{"input_tokens":5}}})",
       ParsedUsage{.tokens_in = 5, .cache_read_observation = absent, .reasoning_included = true},
       absent,
       {}},
      {"cohere_empty_billed_units_hide_tokens",
       UsageFamily::Cohere,
       R"({"usage":{"billed_units":{},"tokens":{"input_tokens":5}}})",
       std::nullopt,
       absent,
       {}},
      {"cohere_flat_usage",
       UsageFamily::Cohere,
       R"({"usage":{"input_tokens":2,"output_tokens":3}})",
       ParsedUsage{.tokens_in = 2,
                   .tokens_out = 3,
                   .cache_read_observation = absent,
                   .reasoning_included = true},
       absent,
       {}},
      {"cohere_usage_not_an_object",
       UsageFamily::Cohere,
       R"({"usage":7})",
       std::nullopt,
       malformed,
       {}},

      // Ollama.
      {"ollama_counts",
       UsageFamily::Ollama,
       R"({"model":"llama3.2","created_at":"2023-08-04T19:22:45.499127Z",
         "message":{"role":"assistant","content":"Hi"},"done":true,"done_reason":"stop",
         "total_duration":4883583458,"load_duration":1334875,"prompt_eval_count":26,
         "prompt_eval_duration":342546000,"eval_count":282,"eval_duration":4535599000})",
       ParsedUsage{.tokens_in = 26,
                   .tokens_out = 282,
                   .cache_read_observation = absent,
                   .reasoning_included = true},
       absent,
       {}},
      {"ollama_null_count",
       UsageFamily::Ollama,
       R"({"eval_count":null})",
       ParsedUsage{.cache_read_observation = absent, .reasoning_included = true},
       absent,
       {}},
      {"ollama_no_counts", UsageFamily::Ollama, R"({"done":false})", std::nullopt, absent, {}},

      // Bedrock: the Anthropic body of InvokeModel, and the older text models.
      {"bedrock_invoke_model",
       UsageFamily::Bedrock,
       R"({"id":"msg_bdrk_01","type":"message","role":"assistant",
         "model":"claude-3-5-sonnet-20241022","content":[{"type":"text","text":"Hi"}],
         "stop_reason":"end_turn",
         "usage":{"input_tokens":14,"cache_creation_input_tokens":0,
           "cache_read_input_tokens":2048,"output_tokens":9}})",
       ParsedUsage{.tokens_in = 14,
                   .tokens_out = 9,
                   .cache_read_tokens = 2048,
                   .cache_read_observation = reported,
                   .reasoning_included = true},
       reported,
       {}},
      {"bedrock_text_token_counts",
       UsageFamily::Bedrock,
       R"({"inputTextTokenCount":12,"results":[{"tokenCount":3,"outputText":"a",
         "completionReason":"FINISH"},{"tokenCount":4},{"outputText":"no count"}]})",
       ParsedUsage{.tokens_in = 12,
                   .tokens_out = 7,
                   .cache_read_observation = absent,
                   .reasoning_included = true},
       absent,
       {}},
      {"bedrock_neither_shape",
       UsageFamily::Bedrock,
       R"({"outputs":[]})",
       std::nullopt,
       absent,
       {}},
  };
}

// Empty fixture. TestWithParam supplies GetParam to the two TEST_P bodies, which run once per row
// of family_cases.
class UsageParsing : public testing::TestWithParam<Case> {};

// Rows with std::nullopt usage still check their observation. For instance,
// responses_not_an_object is Malformed while openai_no_usage is Absent, and
// cohere_empty_billed_units_hide_tokens yields nothing even though tokens holds a count.
TEST_P(UsageParsing, CountsObservationAndWarnings) {
  const Case& c = GetParam();
  const json::Value body = parsed(c.body);
  // Created after the body is parsed, so the events compared are the ones raised while
  // observe_usage runs.
  const diag::ScopedCapture capture;
  const auto observed = observe_usage(c.family, body);
  // Optional equality compares every field, including reasoning_included and the embedded
  // cache_read_observation.
  EXPECT_EQ(observed.usage, c.usage);
  EXPECT_EQ(observed.observation, c.observation);
  EXPECT_EQ(capture.events(), c.warnings);
}

// Metering reads only the members a family looks at; the answer must not change.
TEST_P(UsageParsing, BodyReducedToItsMembersGivesTheSameAnswer) {
  const Case& c = GetParam();
  // Parses only the members that body_members lists for this family. The unqualified call is found
  // by argument-dependent lookup on UsageFamily.
  auto reduced = json::parse_members(c.body, body_members(c.family));
  // Stops the test before reduced is dereferenced, and shows the parse error text if parsing
  // failed.
  ASSERT_TRUE(reduced) << reduced.error().text();
  // Held across both calls so their warnings go to it. This test checks only that the two results
  // are equal, not the events.
  const diag::ScopedCapture capture;
  // Compares the whole results, so counts and observation must agree, including on rows with no
  // usage.
  EXPECT_EQ(observe_usage(c.family, *reduced), observe_usage(c.family, parsed(c.body)));
}

// Each instantiation is named by its row's name field, which is why those names avoid spaces.
INSTANTIATE_TEST_SUITE_P(Families, UsageParsing, testing::ValuesIn(family_cases()),
                         [](const auto& info) { return info.param.name; });

// The raw JSON text placed as duration_ms, and the duration parse_openai_usage should keep, or
// std::nullopt when none is kept.
struct LatencyCase {
  std::string name;
  std::string value;
  std::optional<std::uint64_t> expected;
};

// A non-negative number is rounded to the nearest integer with halves going away from zero, so
// 1234.5 gives 1235 and 2.49 gives 2, and -0.0 counts as 0. Negatives, strings, null and any value
// from 2^63 up give no duration. 9223372036854775807 is the largest value kept.
TEST(UsageParsing, LatencyRule) {
  const std::vector<LatencyCase> latency_cases = {
      {"half rounds away from zero", "1234.5", 1235},
      {"zero", "0", 0},
      {"minus zero", "-0.0", 0},
      {"below half", "2.49", 2},
      {"negative", "-1", std::nullopt},
      {"string", "\"12\"", std::nullopt},
      {"huge", "1e300", std::nullopt},
      {"null", "null", std::nullopt},
      {"largest below 2^63", "9223372036854775807", 9223372036854775807ULL},
      {"2^63", "9223372036854775808", std::nullopt},
  };
  for (const LatencyCase& c : latency_cases) {
    SCOPED_TRACE(c.name);
    // The raw text is spliced in unquoted, so "\"12\"" arrives as a JSON string and null as a JSON
    // null.
    const json::Value body = parsed(R"({"usage":{"duration_ms":)" + c.value + "}}");
    // Every body here has a usage object, so the result is dereferenced without a check.
    EXPECT_EQ(velmar_core::usage::parse_openai_usage(body)->duration_ms, c.expected);
  }
  // An empty usage object gives no duration rather than 0.
  EXPECT_EQ(velmar_core::usage::parse_openai_usage(parsed(R"({"usage":{}})"))->duration_ms,
            std::nullopt);
}

// A raw usage value, what read_anthropic_message_usage should return, and the exact error text
// when the read should fail (empty when it succeeds).
struct AnthropicReadCase {
  std::string name;
  std::string value;
  std::optional<AnthropicMessageUsage> expected;  // nothing: the read fails
  std::string error;
};

// This reader keeps negative counts as read, where observe_usage drops them, and fails with an
// error where the family rows just drop usage. Null and unknown members are ignored. An array maps
// by position to cache_creation_input_tokens, cache_read_input_tokens, input_tokens and
// output_tokens, so [1,2] fills only the first two. A fifth element, an integer past i64, an
// exponent number read as 100.0, a string, or a non-record each fail.
TEST(AnthropicMessageUsageReader, Shapes) {
  const std::vector<AnthropicReadCase> read_cases = {
      {"object with nulls", R"({"input_tokens":3,"output_tokens":null,"other":"x"})",
       AnthropicMessageUsage{.input_tokens = 3}, ""},
      {"negative kept", R"({"cache_read_input_tokens":-2})",
       AnthropicMessageUsage{.cache_read_input_tokens = -2}, ""},
      {"short array", "[1,2]",
       AnthropicMessageUsage{.cache_creation_input_tokens = 1, .cache_read_input_tokens = 2}, ""},
      {"array too long", "[1,2,3,4,5]", std::nullopt,
       "invalid length 5, expected struct AnthropicMessageUsage with 4 elements"},
      {"above i64", R"({"input_tokens":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"exponent", R"({"output_tokens":1e2})", std::nullopt,
       "invalid type: floating point `100.0`, expected i64"},
      {"string", R"({"output_tokens":"5"})", std::nullopt,
       "invalid type: string \"5\", expected i64"},
      {"not a record", "true", std::nullopt,
       "invalid type: boolean `true`, expected struct AnthropicMessageUsage"},
  };
  for (const AnthropicReadCase& c : read_cases) {
    SCOPED_TRACE(c.name);
    velmar_test::expect_read(velmar_core::usage::read_anthropic_message_usage(parsed(c.value)), c.expected, c.error);
  }
}

// One body and its verdict: a Kind, plus for BadField the dotted path of the member at fault, such
// as prompt_tokens_details.cached_tokens.
struct CheckCase {
  std::string name;
  std::string body;
  OpenAiUsageCheck expected;
};

// Stricter than observe_usage: prompt_tokens is required, and a missing one is BadField.
// Inconsistent covers cached or hit above prompt, reasoning above completion, a miss without a
// hit, and hit plus miss differing from prompt (2 + 7 against 10). It also covers a hit differing
// from cached (4 against 3) and total_tokens differing from prompt plus completion (16 against 10
// + 5). Null details objects pass here.
TEST(OpenAiBufferedUsageCheck, Verdicts) {
  using K = OpenAiUsageCheck::Kind;
  // The ceiling applies to completion_tokens, where 50000000001 is BadField, but not to
  // total_tokens: 100000000000 equals 50000000000 twice and is Consistent.
  const std::vector<CheckCase> check_cases = {
      {"consistent full body",
       R"({"usage":{"prompt_tokens":1117,"completion_tokens":46,"total_tokens":1163,
           "prompt_tokens_details":{"cached_tokens":1024},
           "completion_tokens_details":{"reasoning_tokens":0}}})",
       {K::Consistent, {}}},
      {"hit and miss agree",
       R"({"usage":{"prompt_tokens":100,"completion_tokens":1,
           "prompt_tokens_details":{"cached_tokens":64},"prompt_cache_hit_tokens":64,
           "prompt_cache_miss_tokens":36}})",
       {K::Consistent, {}}},
      {"null details accepted",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,
           "prompt_tokens_details":null,"completion_tokens_details":null}})",
       {K::Consistent, {}}},
      {"not an object", "[]", {K::NotObject, {}}},
      {"no usage", R"({"id":"x"})", {K::MissingUsage, {}}},
      {"usage not an object", R"({"usage":[]})", {K::BadField, "usage"}},
      {"prompt missing", R"({"usage":{"completion_tokens":1}})", {K::BadField, "prompt_tokens"}},
      {"completion above ceiling",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":50000000001}})",
       {K::BadField, "completion_tokens"}},
      {"details not an object",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,"prompt_tokens_details":3}})",
       {K::BadField, "prompt_tokens_details"}},
      {"cached not a count",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,
           "prompt_tokens_details":{"cached_tokens":-1}}})",
       {K::BadField, "prompt_tokens_details.cached_tokens"}},
      {"reasoning not a count",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,
           "completion_tokens_details":{"reasoning_tokens":null}}})",
       {K::BadField, "completion_tokens_details.reasoning_tokens"}},
      {"completion details not an object",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,"completion_tokens_details":"x"}})",
       {K::BadField, "completion_tokens_details"}},
      {"hit not a count",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,"prompt_cache_hit_tokens":1.0}})",
       {K::BadField, "prompt_cache_hit_tokens"}},
      {"miss not a count",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,
           "prompt_cache_hit_tokens":1,"prompt_cache_miss_tokens":"0"}})",
       {K::BadField, "prompt_cache_miss_tokens"}},
      {"cached above prompt",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,
           "prompt_tokens_details":{"cached_tokens":2}}})",
       {K::Inconsistent, {}}},
      {"reasoning above completion",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,
           "completion_tokens_details":{"reasoning_tokens":2}}})",
       {K::Inconsistent, {}}},
      {"hit above prompt",
       R"({"usage":{"prompt_tokens":1,"completion_tokens":1,"prompt_cache_hit_tokens":2}})",
       {K::Inconsistent, {}}},
      {"hit plus miss differs",
       R"({"usage":{"prompt_tokens":10,"completion_tokens":1,
           "prompt_cache_hit_tokens":2,"prompt_cache_miss_tokens":7}})",
       {K::Inconsistent, {}}},
      {"miss without hit",
       R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_cache_miss_tokens":10}})",
       {K::Inconsistent, {}}},
      {"hit differs from cached",
       R"({"usage":{"prompt_tokens":10,"completion_tokens":5,
           "prompt_tokens_details":{"cached_tokens":3},"prompt_cache_hit_tokens":4}})",
       {K::Inconsistent, {}}},
      {"total differs",
       R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":16}})",
       {K::Inconsistent, {}}},
      {"total as string",
       R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":"15"}})",
       {K::BadField, "total_tokens"}},
      {"total has no ceiling",
       R"({"usage":{"prompt_tokens":50000000000,
           "completion_tokens":50000000000,"total_tokens":100000000000}})",
       {K::Consistent, {}}},
  };
  for (const CheckCase& c : check_cases) {
    SCOPED_TRACE(c.name);
    // The verdict is compared whole, so for BadField the field path must match exactly.
    EXPECT_EQ(velmar_core::usage::validate_openai_buffered_usage(parsed(c.body)), c.expected);
  }
}

}  // namespace
