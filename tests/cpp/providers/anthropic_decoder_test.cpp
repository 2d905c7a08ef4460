/*
 * Tests decode_anthropic_response, which turns a parsed Anthropic Messages body,
 * transport-measured usage and the request model into a chat response. Table rows compare the
 * response as canonical JSON after removing what every row would repeat: the raw body kept under
 * extensions["anthropic"], and the usage. A separate test shows that usage comes from the
 * ParsedUsage argument and not from the body's own usage member.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/anthropic_typed.hpp"
#include "tests/cpp/support/json_text.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
using velmar_core::cache_read::CacheReadObservation;
using velmar_core::cache_read::CacheReadStatus;
using velmar_core::usage::ParsedUsage;
using velmar_providers::ProviderError;
using velmar_providers::anthropic_typed::decode_anthropic_response;
using velmar_test::parsed;

// A document in one canonical form (members sorted), for whole-value comparison.
std::string canonical(const std::string& text) {
  // Parsing and printing again normalises member order and spacing, so expected text can be
  // written in any order.
  return json::to_string(parsed(text));
}

struct BufferedCase {
  std::string name;
  std::string body;
  // The expected response without "usage" and without extensions["anthropic"]
  // (always the whole body); empty when `error` is expected instead.
  std::string response;
  // Expected error text passed to ProviderError::transport_failure. It is used only when response
  // is empty.
  std::string error;
};

// Text blocks are joined in order; non-string text, image and untyped blocks are skipped. Thinking
// strings are joined into extensions.reasoning. A missing or non-string id is omitted and the
// model falls back to the request model. tool_use ids and names default to "", and input is
// serialized with sorted members, or as "null" when absent. end_turn and pause_turn map to stop,
// tool_use maps to tool_calls, any other value (case matters) maps to unknown, and null omits
// finish_reason. Anything but an object with a content array fails with one message.
std::vector<BufferedCase> buffered_cases() {
  return {
      {"empty_content", R"({"id":"m1","model":"claude-x","content":[],"stop_reason":"end_turn"})",
       R"({"schema_version":"1","id":"m1","model":"claude-x","output":{},"finish_reason":"stop"})",
       ""},
      {"texts_joined_thinking_kept",
       R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Hel"},
                      {"type":"text","text":7},{"type":"thinking"},{"type":"text","text":"lo"},
                      {"type":"thinking","thinking":"m"},{"type":"image"},{"text":"x"}]})",
       R"({"schema_version":"1","model":"req-model","output":{"content":"Hello"},
           "extensions":{"reasoning":"hmm"}})",
       ""},
      {"tool_use_blocks",
       R"({"content":[{"type":"tool_use","id":"t1","name":"f"},
                      {"type":"tool_use","id":"t2","name":"g","input":{}},
                      {"type":"tool_use","id":3,"input":{"b":[1],"a":"x"}}],"stop_reason":"tool_use"})",
       R"({"schema_version":"1","model":"req-model","finish_reason":"tool_calls","output":{"tool_calls":[
            {"id":"t1","name":"f","arguments":"null"},{"id":"t2","name":"g","arguments":"{}"},
            {"id":"","name":"","arguments":"{\"a\":\"x\",\"b\":[1]}"}]}})",
       ""},
      {"null_stop_reason", R"({"content":[],"stop_reason":null,"model":5,"id":null})",
       R"({"schema_version":"1","model":"req-model","output":{}})", ""},
      {"refusal_stop_reason", R"({"content":[],"stop_reason":"refusal"})",
       R"({"schema_version":"1","model":"req-model","output":{},"finish_reason":"unknown"})", ""},
      {"stop_reasons_are_case_sensitive", R"({"content":[],"stop_reason":"End_Turn"})",
       R"({"schema_version":"1","model":"req-model","output":{},"finish_reason":"unknown"})", ""},
      {"pause_turn_stops", R"({"content":[],"stop_reason":"pause_turn"})",
       R"({"schema_version":"1","model":"req-model","output":{},"finish_reason":"stop"})", ""},
      {"array_body", R"([{"content":[]}])", "", "Anthropic response has no content array"},
      {"no_content", R"({"id":"m"})", "", "Anthropic response has no content array"},
      {"content_object", R"({"content":{"type":"text"}})", "",
       "Anthropic response has no content array"},
  };
}

class AnthropicBuffered : public testing::TestWithParam<BufferedCase> {};

TEST_P(AnthropicBuffered, ResponseOrError) {
  const BufferedCase& c = GetParam();
  const json::Value body = parsed(c.body);
  // Empty ParsedUsage, so the rows depend only on the body.
  auto response = decode_anthropic_response(body, ParsedUsage{}, "req-model");
  if (c.response.empty()) {
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), ProviderError::transport_failure(c.error));
    return;
  }
  ASSERT_TRUE(response.has_value()) << response.error().display();
  // The whole body is kept under extensions["anthropic"]. It is checked here and then erased, so
  // the row text need not repeat it.
  EXPECT_EQ(response->extensions.at("anthropic"), body);
  response->extensions.erase("anthropic");
  // Usage is reset here and its member removed after serializing, so rows never list it.
  response->usage = chat::UsageV2{};
  std::string out = chat::to_json(*response);
  json::Value got = parsed(out);
  (void)got.take("usage");
  EXPECT_EQ(json::to_string(got), canonical(c.response));
}

INSTANTIATE_TEST_SUITE_P(Typed, AnthropicBuffered, testing::ValuesIn(buffered_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(AnthropicBuffered, UsageComesFromTheTransportFacts) {
  const ParsedUsage facts{.duration_ms = 40,
                          .tokens_in = 10,
                          .tokens_out = 5,
                          .cache_creation_tokens = 3,
                          .cache_read_tokens = 2,
                          .reasoning_tokens = 0,
                          .cache_read_observation = CacheReadObservation{CacheReadStatus::Reported},
                          .reasoning_included = true};
  // The body claims 99 input tokens, but the result must carry the 10 from facts.
  auto response = decode_anthropic_response(parsed(R"({"content":[],"usage":{"input_tokens":99}})"),
                                            facts, "m");
  ASSERT_TRUE(response.has_value());
  const chat::UsageV2& u = response->usage;
  EXPECT_EQ(u.tokens_in, 10U);
  EXPECT_EQ(u.tokens_out, 5U);
  EXPECT_EQ(u.cache_creation_tokens, 3U);
  EXPECT_EQ(u.cache_read_tokens, 2U);
  // A reasoning_tokens of 0 in the facts comes out as no value.
  EXPECT_EQ(u.reasoning_tokens, std::nullopt);
  EXPECT_EQ(u.reasoning_included, true);
  EXPECT_EQ(u.cache_read_observation, facts.cache_read_observation);
  EXPECT_EQ(u.duration_ms, 40U);
  // Duration from buffered transport facts is marked Origin, and a buffered response is always
  // Final.
  EXPECT_EQ(u.duration_source, chat::LatencySource::Origin);
  EXPECT_EQ(u.completeness, chat::UsageCompleteness::Final);
}

}  // namespace
