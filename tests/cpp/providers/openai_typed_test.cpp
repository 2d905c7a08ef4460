/*
 * Checks the typed OpenAI chat-completions provider on four paths. The encoder turns a
 * ChatRequestV1 parsed from JSON into a request body, which is compared after both sides go
 * through json::to_string; apply_openai_constraints edits a request in place for one slug and
 * model before encoding. The buffered decoder turns a response body plus transport facts into a
 * ChatResponseV1, compared through to_json, and usage_v2_from_openai is checked on its detail
 * counts. The stream handler runs through decode_every_framing or a DecoderFrame driven by hand,
 * with the event helpers building the expected items.
 */
#include "providers/openai_typed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache_read.hpp"
#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "tests/cpp/support/framing.hpp"
#include "tests/cpp/support/json_text.hpp"
#include "tests/cpp/support/scripted_provider.hpp"
#include "tests/cpp/support/typed_calls.hpp"

namespace {

using velmar_test::request_of;
namespace chat = velmar_core::chat;
namespace cache_read = velmar_core::cache_read;
namespace json = velmar_platform::json;
namespace typed = velmar_providers::typed;
using velmar_core::usage::ParsedUsage;
using velmar_providers::ProviderError;
using velmar_providers::StreamChunk;
using velmar_test::data_chunk;
using velmar_test::parsed;
using velmar_test::framing::decode_every_framing;
using velmar_test::framing::render;
using Event = chat::ChatStreamEventV1;
using typed::EventItem;

// Both sides pass through the same writer, so line breaks and spacing in the expected raw strings
// below do not affect the comparison.
std::string written(const json::Value& value) {
  return json::to_string(value);
}

// ---------------------------------------------------------------------------
// The encoder.

TEST(OpenAiEncoder, RequestsBecomeChatCompletionsBodies) {
  // request is ChatRequestV1 JSON fed to request_of; body is the expected request body.
  struct Case {
    std::string name;
    std::string request;
    // Thinking is sent with type "enabled" or "disabled", and budget_tokens is kept even when
    // thinking is disabled.
    std::string body;
  };
  // Mappings the rows fix: max_output_tokens is sent as max_tokens. Each tool call and tool goes
  // under a "function" object with "type":"function", and absent optional members are written as
  // null. A named tool_choice becomes the function form. An empty tools array is dropped while
  // "none" stays. Members of the extensions.openai object are copied unless the encoder writes
  // them itself, so temperature 0.2 beats 0.9 and model and messages keep their own values, yet
  // seed 1 and an extension temperature fill gaps. A non-object openai extension and other
  // providers' extensions add nothing.
  const std::vector<Case> cases{
      {"no messages", R"({"model":"m","messages":[]})", R"({"messages":[],"model":"m"})"},
      {"bare assistant", R"({"model":"m","messages":[{"role":"assistant"}]})",
       R"({"messages":[{"role":"assistant"}],"model":"m"})"},
      {"assistant with tool calls and no content",
       R"({"model":"m","messages":[{"role":"assistant","refusal":"no",
           "tool_calls":[{"id":"c1","name":"f","arguments":"{\"a\":"}]}]})",
       R"({"messages":[{"refusal":"no","role":"assistant","tool_calls":[{"function":
           {"arguments":"{\"a\":","name":"f"},"id":"c1","type":"function"}]}],"model":"m"})"},
      {"names and ids of every role",
       R"({"model":"m","messages":[{"role":"developer","content":"d","name":"n1"},
           {"role":"system","content":"s","name":"n2"},{"role":"user","content":"u","name":"n3"},
           {"role":"assistant","content":"a","name":"n4"},
           {"role":"tool","content":"t","tool_call_id":"c1"},
           {"role":"function","content":"f","name":"fn"}]})",
       R"({"messages":[{"content":"d","name":"n1","role":"developer"},
           {"content":"s","name":"n2","role":"system"},{"content":"u","name":"n3","role":"user"},
           {"content":"a","name":"n4","role":"assistant"},
           {"content":"t","role":"tool","tool_call_id":"c1"},
           {"content":"f","name":"fn","role":"function"}],"model":"m"})"},
      {"parts of every type, in a tool message too",
       R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c","content":[
           {"type":"text","text":"x"},{"type":"image_url","image_url":"data:a"},
           {"type":"image_url","image_url":"u","detail":"low"},
           {"type":"input_audio","data":"b64","format":"wav"},{"type":"file","file_id":"f1"}]}]})",
       R"({"messages":[{"content":[{"text":"x","type":"text"},
           {"image_url":{"detail":null,"url":"data:a"},"type":"image_url"},
           {"image_url":{"detail":"low","url":"u"},"type":"image_url"},
           {"input_audio":{"data":"b64","format":"wav"},"type":"input_audio"},
           {"file":{"file_data":null,"file_id":"f1","filename":null},"type":"file"}],
           "role":"tool","tool_call_id":"c"}],"model":"m"})"},
      {"tools, choice and options",
       R"({"model":"m","messages":[],"tools":[{"name":"f","parameters":{"type":"object"}},
           {"name":"g","description":"d","parameters":null,"strict":true}],
           "tool_choice":{"name":"f"},"temperature":0.5,"max_output_tokens":64,"seed":-3,
           "stop":[],"response_format":{"type":"json_object"},"reasoning_effort":"low"})",
       R"({"max_tokens":64,"messages":[],"model":"m","reasoning_effort":"low",
           "response_format":{"type":"json_object"},"seed":-3,"stop":[],"temperature":0.5,
           "tool_choice":{"function":{"name":"f"},"type":"function"},
           "tools":[{"function":{"description":null,"name":"f","parameters":{"type":"object"},
           "strict":null},"type":"function"},{"function":{"description":"d","name":"g",
           "parameters":null,"strict":true},"type":"function"}]})"},
      {"choice none without tools",
       R"({"model":"m","messages":[],"tool_choice":"none","tools":[]})",
       R"({"messages":[],"model":"m","tool_choice":"none"})"},
      {"thinking disabled with a budget",
       R"({"model":"m","messages":[],"thinking":{"enabled":false,"budget_tokens":9}})",
       R"({"messages":[],"model":"m","thinking":{"budget_tokens":9,"type":"disabled"}})"},
      {"thinking enabled", R"({"model":"m","messages":[],"thinking":{"enabled":true}})",
       R"({"messages":[],"model":"m","thinking":{"type":"enabled"}})"},
      {"extension members pass, written ones are replaced",
       R"({"model":"m","messages":[],"temperature":0.2,"extensions":{"openai":
           {"temperature":0.9,"top_p":0.5,"model":"x","messages":"x","seed":1},"other":{"a":1}}})",
       R"({"messages":[],"model":"m","seed":1,"temperature":0.2,"top_p":0.5})"},
      {"extension temperature survives a request without one",
       R"({"model":"m","messages":[],"extensions":{"openai":{"temperature":0.9}}})",
       R"({"messages":[],"model":"m","temperature":0.9})"},
      {"extension string ignored", R"({"model":"m","messages":[],"extensions":{"openai":"x"}})",
       R"({"messages":[],"model":"m"})"},
      {"extension array ignored", R"({"model":"m","messages":[],"extensions":{"openai":[1]}})",
       R"({"messages":[],"model":"m"})"},
      {"extension number ignored", R"({"model":"m","messages":[],"extensions":{"openai":5}})",
       R"({"messages":[],"model":"m"})"},
      {"extension null ignored", R"({"model":"m","messages":[],"extensions":{"openai":null}})",
       R"({"messages":[],"model":"m"})"},
  };
  for (const Case& c : cases) {
    // Labels any failure inside this iteration with the case name.
    SCOPED_TRACE(c.name);
    auto body = typed::encode_openai_request(request_of(c.request));
    // ASSERT_TRUE returns from the whole test function, so cases after a refused one are not
    // checked. The message shows the error's display text.
    ASSERT_TRUE(body) << body.error().display();
    // Parsed and then written, the expected text goes through the same writer as the encoder's
    // output.
    EXPECT_EQ(written(*body), written(parsed(c.body)));
  }
}

TEST(OpenAiEncoder, AnInvalidRequestIsRefusedWithValidationsMessage) {
  // A model of only a space is refused as empty, and the refusal is an invalid_request error
  // carrying the validation message.
  const auto body = typed::encode_openai_request(request_of(R"({"model":" ","messages":[]})"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), ProviderError::invalid_request("model must not be empty"));
}

TEST(OpenAiConstraints, KimiK3UnderMoonshot) {
  struct Case {
    std::string name;
    std::string slug;
    std::string request;
    std::optional<double> temperature;
    std::string error;  // empty: accepted
  };
  // The rows show the temperature forced to 1.0 only for the lowercase slug with the plain model
  // name or the same name with a -preview suffix. A capital in either the slug or the model leaves
  // 0.2, and another model leaves no temperature. The effort check reads only a string
  // reasoning_effort in the openai extension and accepts the values its error lists. It ignores
  // numbers and the request's own reasoning_effort, and applies under no other slug.
  const std::vector<Case> cases{
      {"forced with a temperature", "moonshot",
       R"({"model":"kimi-k3","messages":[],"temperature":0.2})", 1.0, ""},
      {"forced without one", "moonshot", R"({"model":"kimi-k3-preview","messages":[]})", 1.0, ""},
      {"slug with a capital", "Moonshot", R"({"model":"kimi-k3","messages":[],"temperature":0.2})",
       0.2, ""},
      {"model with capitals", "moonshot", R"({"model":"Kimi-K3","messages":[],"temperature":0.2})",
       0.2, ""},
      {"other model", "moonshot", R"({"model":"kimi-k2","messages":[]})", std::nullopt, ""},
      {"effort medium refused", "moonshot",
       R"({"model":"kimi-k3","messages":[],"extensions":{"openai":{"reasoning_effort":"medium"}}})",
       1.0, "Kimi K3 reasoning_effort must be low, high, or max; got medium"},
      {"effort max accepted", "moonshot",
       R"({"model":"kimi-k3","messages":[],"extensions":{"openai":{"reasoning_effort":"max"}}})",
       1.0, ""},
      {"effort as a number passes", "moonshot",
       R"({"model":"kimi-k3","messages":[],"extensions":{"openai":{"reasoning_effort":5}}})", 1.0,
       ""},
      {"the request's own effort is not examined", "moonshot",
       R"({"model":"kimi-k3","messages":[],"reasoning_effort":"medium"})", 1.0, ""},
      {"other slug keeps a medium effort", "openai",
       R"({"model":"kimi-k3","messages":[],"extensions":{"openai":{"reasoning_effort":"medium"}}})",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chat::ChatRequestV1 request = request_of(c.request);
    // Edits request in place and reports a refusal through its result, so the caller keeps the
    // edited request either way.
    const auto result = typed::apply_openai_constraints(c.slug, request);
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), ProviderError::invalid_request(c.error));
    }
    // Checked in both branches: the refused row still expects 1.0, so a refused request comes back
    // with the forced temperature.
    EXPECT_EQ(request.temperature, c.temperature);
  }
}

TEST(OpenAiConstraints, TheForcedTemperatureIsSent) {
  // The lambda builds and constrains the request as the encoder's argument. EXPECT_TRUE records a
  // failed constraint but still lets the request be encoded.
  auto body = typed::encode_openai_request([] {
    chat::ChatRequestV1 request = request_of(R"({"model":"kimi-k3","messages":[]})");
    EXPECT_TRUE(typed::apply_openai_constraints("moonshot", request));
    return request;
  }());
  ASSERT_TRUE(body);
  // A request with no temperature gets 1.0 from the constraint, and the encoder writes it as 1.0.
  EXPECT_EQ(written(*body), R"({"messages":[],"model":"kimi-k3","temperature":1.0})");
}

// ---------------------------------------------------------------------------
// The buffered decoder.

ParsedUsage counts(std::uint64_t in, std::uint64_t out) {
  // Transport facts with both counts and a reported cache-read observation. final_usage below
  // builds the UsageV2 these facts should turn into.
  ParsedUsage facts;
  facts.tokens_in = in;
  facts.tokens_out = out;
  facts.reasoning_included = true;
  facts.cache_read_observation = cache_read::origin(cache_read::CacheReadStatus::Reported);
  return facts;
}

// The fields mirror counts() plus Final completeness and an attempt count, so final_usage(3, 4, 0)
// is what counts(3, 4) yields for a body without usage.
chat::UsageV2 final_usage(std::uint64_t in, std::uint64_t out, std::uint32_t attempts) {
  chat::UsageV2 usage;
  usage.tokens_in = in;
  usage.tokens_out = out;
  usage.reasoning_included = true;
  usage.cache_read_observation = cache_read::origin(cache_read::CacheReadStatus::Reported);
  usage.completeness = chat::UsageCompleteness::Final;
  usage.attempts = attempts;
  return usage;
}

TEST(OpenAiDecoder, BodiesBecomeResponses) {
  struct Case {
    std::string name;
    std::string body;
    chat::AssistantOutputV1 output;
    std::optional<std::string> id;
    std::string model;
    std::optional<chat::FinishReasonV1> finish;
  };
  // The rows show the following. A tool call missing an id or a function name is dropped, while
  // one without arguments keeps an empty string, so only t1 and t3 remain. Content given as parts
  // is not content. A non-string model falls back to the request model. An unknown finish reason
  // such as "eos" becomes Unknown, and a null one becomes none.
  const std::vector<Case> cases{
      {"empty message",
       R"({"choices":[{"message":{}}]})",
       {},
       std::nullopt,
       "req-model",
       std::nullopt},
      {"whole answer",
       R"({"id":"c1","model":"gpt","choices":[{"finish_reason":"tool_calls","message":{
           "content":"hi","refusal":"r","tool_calls":[
           {"id":"t1","function":{"name":"f","arguments":"{}"}},
           {"function":{"name":"no id"}},{"id":"t2","function":{}},
           {"id":"t3","function":{"name":"g"}}]}}]})",
       {chat::MessageContent{"hi"}, {{"t1", "f", "{}", {}}, {"t3", "g", "", {}}}, "r"},
       "c1",
       "gpt",
       chat::FinishReasonV1::ToolCalls},
      {"content parts are no content, a numeric model is none",
       R"({"model":7,"choices":[{"message":{"content":[{"type":"text","text":"x"}]},
           "finish_reason":"eos"}]})",
       {},
       std::nullopt,
       "req-model",
       chat::FinishReasonV1::Unknown},
      {"a null finish reason is none",
       R"({"choices":[{"message":{"content":null},"finish_reason":null}]})",
       {},
       std::nullopt,
       "req-model",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedUsage facts = counts(3, 4);
    // These bodies carry no usage, so the usage record must come wholly from facts.
    auto response = typed::decode_openai_response(parsed(c.body), facts, "req-model");
    ASSERT_TRUE(response) << response.error().display();
    chat::ChatResponseV1 expected;
    expected.id = c.id;
    expected.model = c.model;
    expected.output = c.output;
    expected.finish_reason = c.finish;
    // The attempt count is 0 because decode_openai_response is given none.
    expected.usage = final_usage(3, 4, 0);
    // The whole body is kept unchanged under the "openai" extension.
    expected.extensions.emplace("openai", parsed(c.body));
    // Comparing to_json output covers every field of the response and shows any difference as
    // JSON.
    EXPECT_EQ(chat::to_json(*response), chat::to_json(expected));
  }
}

TEST(OpenAiDecoder, ABodyWithoutAMessageFails) {
  // Each listed shape lacks an object at choices[0].message: an empty array, a string message, no
  // choices at all, or an array at the root. Each gets the same transport_failure, even with empty
  // facts.
  for (const std::string_view body :
       {R"({"choices":[]})", R"({"choices":[{"message":"x"}]})", R"({})", R"([])"}) {
    SCOPED_TRACE(body);
    const auto response = typed::decode_openai_response(parsed(body), {}, "m");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(),
              ProviderError::transport_failure("OpenAI response has no choices[0].message"));
  }
}

TEST(OpenAiDecoder, DetailCountsOnlyFromUnsignedIntegers) {
  struct Case {
    std::string name;
    std::string details;
    std::optional<std::uint64_t> reasoning;
  };
  // Only a plain non-negative integer that fits in 64 bits counts. 12 is kept; 12.0, the string
  // "12" and -1 are dropped; 18446744073709551616, one past the largest unsigned 64-bit value, is
  // dropped, while 18446744073709551615 is kept.
  const std::vector<Case> cases{
      {"integer", R"({"reasoning_tokens":12})", 12},
      {"fraction form", R"({"reasoning_tokens":12.0})", std::nullopt},
      {"negative", R"({"reasoning_tokens":-1})", std::nullopt},
      {"beyond 64 bits", R"({"reasoning_tokens":18446744073709551616})", std::nullopt},
      {"largest", R"({"reasoning_tokens":18446744073709551615})", 18446744073709551615u},
      {"string", R"({"reasoning_tokens":"12"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value body = parsed(R"({"usage":{"completion_tokens_details":)" + c.details + "}}");
    // With empty facts, the body's detail member alone decides reasoning_tokens.
    const chat::UsageV2 usage =
        typed::usage_v2_from_openai(body, {}, chat::UsageCompleteness::Final);
    EXPECT_EQ(usage.reasoning_tokens, c.reasoning);
  }
  // One body filling every detail member, to check where each lands. Prompt audio goes to
  // audio_input_tokens, completion audio to audio_output_tokens, and the prediction counts to
  // their own fields.
  const json::Value all = parsed(R"({"usage":{
      "prompt_tokens_details":{"audio_tokens":1},
      "completion_tokens_details":{"audio_tokens":2,"reasoning_tokens":3,
        "accepted_prediction_tokens":4,"rejected_prediction_tokens":5}}})");
  ParsedUsage facts = counts(7, 8);
  facts.reasoning_tokens = 99;  // the record's own count comes from the body
  // The duration comes only from facts and is marked in the record with source Origin.
  facts.duration_ms = 300;
  // The in and out counts 7 and 8 come from facts, since this body has no prompt_tokens or
  // completion_tokens.
  chat::UsageV2 expected = final_usage(7, 8, 0);
  expected.audio_input_tokens = 1;
  expected.audio_output_tokens = 2;
  expected.reasoning_tokens = 3;
  expected.accepted_prediction_tokens = 4;
  expected.rejected_prediction_tokens = 5;
  expected.duration_ms = 300;
  expected.duration_source = chat::LatencySource::Origin;
  EXPECT_EQ(typed::usage_v2_from_openai(all, facts, chat::UsageCompleteness::Final), expected);
}

// ---------------------------------------------------------------------------
// The stream decoder.

EventItem start(std::optional<std::string> id, std::string model) {
  // Each helper wraps one ChatStreamEventV1 alternative in an EventItem, the type the stream
  // decoder yields, so expected lists compare with its output through render.
  return Event{Event::ResponseStart{std::move(id), std::move(model)}};
}
EventItem text(std::string delta) {
  return Event{Event::TextDelta{std::move(delta)}};
}
EventItem reasoning(std::string delta) {
  return Event{Event::ReasoningDelta{std::move(delta)}};
}
EventItem refusal(std::string delta) {
  return Event{Event::RefusalDelta{std::move(delta)}};
}
EventItem call_start(std::uint32_t index, std::string id, std::string name) {
  return Event{Event::ToolCallStart{index, std::move(id), std::move(name)}};
}
EventItem arguments(std::uint32_t index, std::string delta) {
  return Event{Event::ToolCallArgumentsDelta{index, std::move(delta)}};
}
EventItem call_end(std::uint32_t index) {
  return Event{Event::ToolCallEnd{index}};
}
EventItem finish(chat::FinishReasonV1 reason) {
  return Event{Event::Finish{reason}};
}
EventItem usage(chat::UsageV2 record) {
  return Event{Event::Usage{std::move(record)}};
}
// The usage event made from the harness's closing facts.
EventItem closing_usage() {
  return usage(typed::usage_from_facts(velmar_test::framing::closing_facts(),
                                       chat::UsageCompleteness::Final,
                                       velmar_test::framing::attempts));
}
// The usage event of a stream line with prompt 9 (4 of them cached) and completion 2.
EventItem line_usage() {
  // tokens_in is the 9 prompt tokens less the 4 cached ones (9 - 4 = 5). The 4 go to
  // cache_read_tokens as a reported value.
  chat::UsageV2 record;
  record.tokens_in = 5;
  record.tokens_out = 2;
  record.cache_read_tokens = 4;
  record.cache_read_observation = cache_read::origin(cache_read::CacheReadStatus::Reported);
  record.reasoning_included = true;
  record.completeness = chat::UsageCompleteness::Final;
  record.attempts = velmar_test::framing::attempts;
  // The outcome is "success" even in rows where no finish comes before the usage line.
  record.outcome = "success";
  return usage(record);
}
// A chunk with empty choices that carries only usage. total_tokens 11 equals 9 + 2, and line_usage
// sets no total of its own.
constexpr std::string_view usage_line =
    R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2,)"
    R"("total_tokens":11,"prompt_tokens_details":{"cached_tokens":4}}})"
    "\n\n";

// One server-sent event carrying `json`.
std::string sse(std::string_view json) {
  return "data: " + std::string(json) + "\n\n";
}

TEST(OpenAiStream, EventsFromDataLines) {
  using chat::FinishReasonV1;
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<EventItem> events;
  };
  // The rows fix these rules. Keep-alive comments, lines that are not data, and broken JSON are
  // skipped. The first chunk's id and model name the start; without them the start has a null id
  // and the request model. reasoning is read only when reasoning_content is absent, and only a
  // string reasoning_content emits. Content comes before refusal. A call with no index is index 0,
  // a later entry for an open index emits only its arguments, and open calls end in ascending
  // index order before the finish. A usage member replaces the closing facts, and each one emits
  // an event.
  const std::vector<Case> cases{
      {"text, usage line, done",
       sse(R"({"id":"c1","model":"gpt","choices":[{"delta":{"role":"assistant","content":""}}]})") +
           ": keep-alive\n\n" + sse(R"({"choices":[{"delta":{"content":"Hi"}}]})") +
           sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + std::string(usage_line) +
           "data: [DONE]\n\n",
       {start("c1", "gpt"), text(""), text("Hi"), finish(FinishReasonV1::Stop), line_usage()}},
      {"no id: null id and the request's model",
       sse(R"({"choices":[{"delta":{"content":"a"}}]})") + "not a data line\n" +
           "data: {broken\n\n" + sse(R"({"choices":[{"delta":{"content":"b"}}]})"),
       {start(std::nullopt, "req-model"), text("a"), text("b"), closing_usage()}},
      {"reasoning members",
       sse(R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"no"}}]})") +
           sse(R"({"choices":[{"delta":{"reasoning":"yes"}}]})") +
           sse(R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"no"}}]})") +
           sse(R"({"choices":[{"delta":{"reasoning_content":7,"reasoning":"no"}}]})") +
           sse(R"({"choices":[{"delta":{"refusal":"r","content":"c"}}]})"),
       {start(std::nullopt, "req-model"), reasoning("yes"), reasoning(""), text("c"), refusal("r"),
        closing_usage()}},
      {"a tool call in pieces",
       sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t1","function":{"name":"f","arguments":""}}]}}]})") +
           sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\""}}]}}]})") +
           sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})") +
           sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
       {start(std::nullopt, "req-model"), call_start(0, "t1", "f"), arguments(0, "{\"a\""),
        arguments(0, ":1}"), call_end(0), finish(FinishReasonV1::ToolCalls), closing_usage()}},
      {"arguments without a start, ends in index order",
       sse(R"({"choices":[{"delta":{"tool_calls":[{"index":5,"function":{"arguments":"x"}},{"index":2,"id":"b","function":{"name":"g"}},{"id":"a","function":{"name":"f"}}]}}]})") +
           sse(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"again","function":{"name":"h","arguments":"y"}}]},"finish_reason":"length"}]})"),
       {start(std::nullopt, "req-model"), arguments(5, "x"), call_start(2, "b", "g"),
        call_start(0, "a", "f"), arguments(2, "y"), call_end(0), call_end(2),
        finish(FinishReasonV1::Length), closing_usage()}},
      {"an index beyond 32 bits keeps its low bits; odd indexes are 0",
       sse(R"({"choices":[{"delta":{"tool_calls":[{"index":4294967298,"id":"a","function":{"name":"f"}},{"index":-1,"id":"b","function":{"name":"g"}},{"index":1.0,"function":{"arguments":"z"}}]}}]})"),
       {start(std::nullopt, "req-model"), call_start(2, "a", "f"), call_start(0, "b", "g"),
        arguments(0, "z"), closing_usage()}},
      {"usage before the finish of the same value",
       sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f"}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}}})"),
       {start(std::nullopt, "req-model"), call_start(0, "t", "f"), line_usage(), call_end(0),
        finish(FinishReasonV1::Stop)}},
      {"every usage member yields an event",
       std::string(usage_line) + std::string(usage_line),
       {start("c1", "req-model"), line_usage(), line_usage()}},
      {"nothing made up at the end",
       sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t","function":{"name":"f"}}]}}]})"),
       {start(std::nullopt, "req-model"), call_start(0, "t", "f"), closing_usage()}},
      {"documents the reader refuses are skipped wherever the fault is",
       sse(R"({"object":1e400,"choices":[{"delta":{"content":"x"}}]})") +
           sse(R"({"x":)" + std::string(130, '[') + std::string(130, ']') +
               R"(,"choices":[{"delta":{"content":"x"}}]})") +
           sse(R"({"choices":[{"delta":{"content":"x"}}]} x)") +
           sse(R"({"choices":[{"delta":{"content":"x"}}],"choices":[{"delta":{"content":)") +
           sse(R"({"choices":[{"delta":{"content":"ok"}}],"logprobs":[1,2,3]})"),
       {start(std::nullopt, "req-model"), text("ok"), closing_usage()}},
      {"a repeated member keeps its last value",
       sse(R"({"id":"a","choices":[{"delta":{"content":"first"}}],"id":"b",)"
           R"("choices":[{"delta":{"content":"last"},"delta":{"refusal":"r"}}]})") +
           sse(R"({"choices":[{"delta":{"content":"gone"}}],"choices":5})") +
           sse(R"({"choices":[{"finish_reason":"stop","finish_reason":null}]})"),
       {start("b", "req-model"), refusal("r"), closing_usage()}},
      {"a first value that is no object still starts the response",
       sse(R"([1,2])") + sse(R"({"id":"later","choices":[{"delta":{"content":"a"}}]})"),
       {start(std::nullopt, "req-model"), text("a"), closing_usage()}},
      {"finish table",
       sse(R"({"choices":[{"finish_reason":"content_filter"}]})") +
           sse(R"({"choices":[{"finish_reason":"function_call"}]})") +
           sse(R"({"choices":[{"finish_reason":"Stop"}]})"),
       {start(std::nullopt, "req-model"), finish(FinishReasonV1::ContentFilter),
        finish(FinishReasonV1::FunctionCall), finish(FinishReasonV1::Unknown), closing_usage()}},
  };
  // Later rows show the following. A document the reader refuses (a number out of range, nesting
  // 130 deep, trailing text, a cut-off value) is skipped whole. A repeated member keeps its last
  // value. An index of 4294967298 keeps its low 32 bits, giving 2, while -1 and 1.0 become 0.
  // Finish reasons match exactly, so "Stop" is Unknown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the model and bytes are given, so the harness's closing facts apply; they show up as
    // closing_usage wherever no usage member arrived.
    const auto items =
        decode_every_framing(&typed::make_openai_stream_handler, "req-model", c.bytes);
    EXPECT_EQ(render(items), render(c.events));
  }
}

TEST(OpenAiStream, AnUnterminatedUsageLineGivesOneUsageEvent) {
  // A server that sends no end marker, whose last line carries the usage and
  // no line feed: the usage comes from that line once, with the attempt
  // count of the retried call, and the closing facts add nothing.
  const std::string bytes = sse(R"({"id":"c1","choices":[{"delta":{"content":"Hi"}}]})") +
                            std::string(usage_line.substr(0, usage_line.size() - 2));
  // A DecoderFrame driven by hand fixes the order of calls: data, then the closing chunk, then
  // on_end.
  typed::DecoderFrame frame("m", typed::make_openai_stream_handler("m"));
  std::vector<EventItem> out;
  frame.on_chunk(data_chunk(bytes, 2), out);
  // The closing facts counts(9, 2) differ from the line's usage. The expected list holds only
  // line_usage, so they add nothing once the line's usage has been read.
  frame.on_chunk(velmar_test::closing_chunk(counts(9, 2), 2), out);
  frame.on_end(out);
  // The start has model "m" because the chunk has no model member; its id c1 comes from the first
  // chunk.
  EXPECT_EQ(render(out), render({start("c1", "m"), text("Hi"), line_usage()}));
}

TEST(OpenAiStream, AnInBandErrorEndsTheStreamAsAFailure) {
  struct Case {
    std::string name;
    std::string error_line;
    std::string message;
  };
  // The message comes from error.message when error is an object, from error itself when it is a
  // string, and otherwise from a fixed text.
  const std::vector<Case> cases{
      {"error object", R"({"error":{"message":"model overloaded","type":"server_error"}})",
       "model overloaded"},
      {"error text", R"({"error":"boom"})", "boom"},
      {"error without a message", R"({"error":{"code":500}})",
       "upstream reported an error in the stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A content line follows the error to show that nothing is emitted after the failure, and no
    // closing usage follows either.
    const std::string bytes = sse(R"({"id":"c1","choices":[{"delta":{"content":"Hi"}}]})") +
                              sse(c.error_line) +
                              sse(R"({"choices":[{"delta":{"content":"late"}}]})");
    const auto items = decode_every_framing(&typed::make_openai_stream_handler, "m", bytes);
    // std::unexpected builds the failure item that EventItem holds in its error slot.
    EXPECT_EQ(render(items),
              render({start("c1", "m"), text("Hi"),
                      std::unexpected(ProviderError::transport_failure(c.message))}));
  }
  // An error member beside choices, or a null one, is an ordinary chunk.
  const std::string ordinary = sse(R"({"error":null,"choices":[{"delta":{"content":"a"}}]})") +
                               sse(R"({"error":{"message":"x"},"choices":[]})");
  EXPECT_EQ(render(decode_every_framing(&typed::make_openai_stream_handler, "m", ordinary)),
            render({start(std::nullopt, "m"), text("a"), closing_usage()}));
}

}  // namespace
