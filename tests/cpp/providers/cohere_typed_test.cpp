/*
 * Table-driven GoogleTest cases pin down the Cohere codec. encode_cohere_request turns a generic
 * chat request into a Cohere body, decode_cohere_response turns a Cohere reply into the generic
 * response, and the handler from make_cohere_stream_handler turns server-sent events into typed
 * events. Each table is a vector of rows fed to a value-parameterized fixture, and the helpers in
 * the support headers call the codec and compare results. A last plain test drives a DecoderFrame
 * by hand to check how usage facts attached to chunks become usage events.
 */
#include "providers/cohere_typed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/typed_stream.hpp"
#include "tests/cpp/support/codec_cases.hpp"
#include "tests/cpp/support/framing.hpp"
#include "tests/cpp/support/json_text.hpp"
#include "tests/cpp/support/stream_events.hpp"

namespace {

namespace json = velmar_platform::json;
namespace chat = velmar_core::chat;
using velmar_providers::cohere_typed::decode_cohere_response;
using velmar_providers::cohere_typed::encode_cohere_request;
using velmar_test::EncodeCase;
using velmar_test::parsed;

// Each row gives a case name and a generic request as JSON. It then gives either the expected
// Cohere body, or an empty body plus the exact error text. Developer messages become system, and
// message names are dropped. String content becomes a one-element text part list. An assistant
// refusal is appended as a further text part after the content. Tool-call arguments pass through
// as text without being parsed, so the unbalanced JSON in assistant_calls_without_content is still
// accepted.
std::vector<EncodeCase> encode_cases() {
  // A bare-string image URL is wrapped as an object whose detail is null when absent. Audio and
  // file parts fail in any role, tool results included, and a function-role message fails even
  // after a valid one. Tools get null description and strict when absent. max_output_tokens
  // becomes max_tokens and stop becomes stop_sequences, while reasoning_effort and thinking are
  // not sent. String tool choices are upper-cased even with no tools. Members of a Cohere
  // extension object are copied in, but typed fields win: max_tokens 1 yields to max_output_tokens
  // 9 and model x is ignored.
  return {
      {"no_messages", R"({"model":"command-a","messages":[]})",
       R"({"messages":[],"model":"command-a"})"},
      {"roles",
       R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"user","name":"u","content":"q"},
          {"role":"system","name":"s","content":"s"},
          {"role":"assistant","name":"a","content":"Hi","refusal":"No"},
          {"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"42"}]}]})",
       R"({"model":"m","messages":[
          {"role":"system","content":[{"type":"text","text":"d"}]},
          {"role":"user","content":[{"type":"text","text":"q"}]},
          {"role":"system","content":[{"type":"text","text":"s"}]},
          {"role":"assistant","content":[{"type":"text","text":"Hi"},{"type":"text","text":"No"}]},
          {"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"42"}]}]})"},
      {"assistant_bare", R"({"model":"m","messages":[{"role":"assistant"}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":[]}]})"},
      {"assistant_calls_without_content",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","name":"f","arguments":"{\"a\": 1"}]}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":[],"tool_calls":[
          {"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\": 1"}}]}]})"},
      {"image_parts_unchanged",
       R"({"model":"m","messages":[{"role":"user","content":[
          {"type":"image_url","image_url":"data:image/png,xyz"},
          {"type":"image_url","image_url":"https://x/y.png","detail":"low"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[
          {"type":"image_url","image_url":{"url":"data:image/png,xyz","detail":null}},
          {"type":"image_url","image_url":{"url":"https://x/y.png","detail":"low"}}]}]})"},
      {"audio_part",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","data":"x","format":"wav"}]}]})",
       "", "Cohere codec does not support audio/file parts"},
      {"file_part_in_tool",
       R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c","content":[{"type":"file","file_id":"f"}]}]})",
       "", "Cohere codec does not support audio/file parts"},
      {"function_role_after_valid",
       R"({"model":"m","messages":[{"role":"user","content":"q"},{"role":"function","name":"f","content":"r"}]})",
       "", "Cohere v2 does not support legacy function-role messages; use tool"},
      {"validation", R"({"model":"","messages":[]})", "", "model must not be empty"},
      {"tools_and_options",
       R"({"model":"m","messages":[],"tools":[{"name":"f","parameters":{}},
          {"name":"g","description":"d","parameters":{"type":"object"},"strict":false}],
          "tool_choice":{"name":"g"},"temperature":0.2,"max_output_tokens":64,"stop":[],"seed":-7,
          "response_format":{"type":"json_object"},"reasoning_effort":"low","thinking":{"enabled":true}})",
       R"({"model":"m","messages":[],"tools":[
          {"type":"function","function":{"name":"f","description":null,"parameters":{},"strict":null}},
          {"type":"function","function":{"name":"g","description":"d","parameters":{"type":"object"},"strict":false}}],
          "tool_choice":{"type":"function","function":{"name":"g"}},"temperature":0.2,"max_tokens":64,
          "stop_sequences":[],"seed":-7,"response_format":{"type":"json_object"}})"},
      {"choice_none_without_tools", R"({"model":"m","messages":[],"tool_choice":"none"})",
       R"({"model":"m","messages":[],"tool_choice":"NONE"})"},
      {"choice_required", R"({"model":"m","messages":[],"tool_choice":"required"})",
       R"({"model":"m","messages":[],"tool_choice":"REQUIRED"})"},
      {"extension_members",
       R"({"model":"m","messages":[],"max_output_tokens":9,"extensions":{"cohere":{
          "safety_mode":"OFF","temperature":0.3,"max_tokens":1,"model":"x"}}})",
       R"({"model":"m","messages":[],"safety_mode":"OFF","temperature":0.3,"max_tokens":9})"},
      {"extension_not_object",
       R"({"model":"m","messages":[],"extensions":{"cohere":"x","openai":{"a":1}}})",
       R"({"model":"m","messages":[]})"},
  };
}

// Fixture for the encode table; it holds no state and exists so TEST_P can read each row through
// GetParam.
class CohereEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(CohereEncode, Body) {
  // check_encode runs the row's request through encode_cohere_request and compares the outcome
  // with the row's expected body or error text.
  velmar_test::check_encode(GetParam(), encode_cohere_request);
}

// case_name gives each instantiated test its name from the row, so row names in the table must be
// unique and valid as GoogleTest parameter names.
INSTANTIATE_TEST_SUITE_P(Cohere, CohereEncode, testing::ValuesIn(encode_cases()),
                         velmar_test::case_name<EncodeCase>);

// Decode rows give a Cohere reply, then either the expected generic response or an empty string
// plus the error. In every row the response model is request-model, even when the reply names its
// own model as in documented_answer. No row's expected output contains usage, tool_plan or role.
std::vector<velmar_test::DecodeCase> decode_cases() {
  // A reply that is not an object, or has no message member, fails; a null message yields an empty
  // output with no finish reason. Text is joined from each content element with a string text,
  // whatever its type, so thinking text counts and the numeric 7 is skipped. COMPLETE and
  // STOP_SEQUENCE map to stop, MAX_TOKENS to length, TOOL_CALL to tool_calls and UNEXPECTED to
  // unknown. Of the four tool calls only the first is kept; the one with object arguments, the one
  // without an id and the bare string are dropped. The numeric reply id 7 gives no id.
  return {
      {"no_message", R"({"id":"x","finish_reason":"COMPLETE"})", "",
       "Cohere response has no message"},
      {"not_an_object", R"("message")", "", "Cohere response has no message"},
      {"null_message", R"({"message":null})", R"({"model":"request-model","output":{}})"},
      {"documented_answer",
       R"({"id":"c14c80c3-18eb-4519-9460-6c92edd8cfb4","finish_reason":"COMPLETE","model":"command-a-03-2025",
          "message":{"role":"assistant","content":[{"type":"text","text":"LLMs are "},{"type":"text","text":"models."}]},
          "usage":{"billed_units":{"input_tokens":5,"output_tokens":418},"tokens":{"input_tokens":71,"output_tokens":418}}})",
       R"({"id":"c14c80c3-18eb-4519-9460-6c92edd8cfb4","model":"request-model",
          "output":{"content":"LLMs are models."},"finish_reason":"stop"})"},
      {"content_without_text",
       R"({"message":{"content":[{"type":"text"},{"type":"thinking","text":7}]},"finish_reason":"UNEXPECTED"})",
       R"({"model":"request-model","output":{},"finish_reason":"unknown"})"},
      {"text_of_any_element_type",
       R"({"message":{"content":[{"type":"thinking","text":"a"},{"text":"b"}]},"finish_reason":"MAX_TOKENS"})",
       R"({"model":"request-model","output":{"content":"ab"},"finish_reason":"length"})"},
      {"tool_calls",
       R"({"id":7,"finish_reason":"TOOL_CALL","message":{"role":"assistant","tool_plan":"I will look.",
          "tool_calls":[{"id":"get_weather_1","type":"function","function":{"name":"get_weather","arguments":"{\"location\":\"Toronto\"}"}},
          {"id":"x","function":{"name":"f","arguments":{"a":1}}},{"function":{"name":"g","arguments":"{}"}},"junk"]}})",
       R"({"model":"request-model","output":{"tool_calls":[
          {"id":"get_weather_1","name":"get_weather","arguments":"{\"location\":\"Toronto\"}"}]},
          "finish_reason":"tool_calls"})"},
      {"stop_sequence", R"({"message":{"content":[]},"finish_reason":"STOP_SEQUENCE"})",
       R"({"model":"request-model","output":{},"finish_reason":"stop"})"},
  };
}

class CohereDecode : public testing::TestWithParam<velmar_test::DecodeCase> {};

TEST_P(CohereDecode, Response) {
  // check_decode runs decode_cohere_response on the row's reply and compares it with the expected
  // response or error text.
  velmar_test::check_decode(GetParam(), decode_cohere_response, "cohere");
}

INSTANTIATE_TEST_SUITE_P(Cohere, CohereDecode, testing::ValuesIn(decode_cases()),
                         velmar_test::case_name<velmar_test::DecodeCase>);

// ---------------------------------------------------------------------------
// Streams.

namespace framing = velmar_test::framing;
namespace typed = velmar_providers::typed;
using namespace velmar_test::event_text;
using velmar_core::usage::ParsedUsage;
using velmar_providers::cohere_typed::make_cohere_stream_handler;
using R = chat::FinishReasonV1;

// Each row pairs raw server-sent-event text with the rendered events expected, built by the
// event_text helpers. In this family the finish event comes before closing_usage. The typical row
// shows that the start event takes its id from message-start. An empty content-delta still yields
// text(""), while content-start, content-end and the event: lines add no events of their own.
std::vector<StreamCase> stream_cases() {
  // In tool_call, the first message-start has a numeric id and gives a start with no id; the
  // second gives nothing. tool-plan-delta yields no event, a repeated tool-call-end gives one
  // call_end, and one args event of {} is expected. In indexes_and_open_calls, indexes 2^32, -1
  // and 1.5 come out as 0, and a numeric call id becomes empty. An end for index 2 with no started
  // call gives nothing, and without message-start no start event appears. The last row skips
  // comments, [DONE], bad JSON, untyped lines, non-string fields and citation events, and maps
  // ERROR_TOXIC to Unknown.
  return {
      {"typical",
       "event: message-start\n"
       R"(data: {"id":"29f14a5a-11de-4cae-9800-25e4747408ea","type":"message-start","delta":{"message":{"role":"assistant","content":[],"tool_plan":"","tool_calls":[],"citations":[]}}})"
       "\n\nevent: content-start\n"
       R"(data: {"type":"content-start","index":0,"delta":{"message":{"content":{"type":"text","text":""}}}})"
       "\n\nevent: content-delta\n"
       R"(data: {"type":"content-delta","index":0,"delta":{"message":{"content":{"text":"Hel"}}}})"
       "\n\n"
       R"(data: {"type":"content-delta","index":0,"delta":{"message":{"content":{"text":""}}}})"
       "\n\n"
       R"(data: {"type":"content-delta","index":0,"delta":{"message":{"content":{"text":"lo"}}}})"
       "\n\nevent: content-end\n"
       R"(data: {"type":"content-end","index":0})"
       "\n\nevent: message-end\n"
       R"(data: {"type":"message-end","delta":{"finish_reason":"COMPLETE","usage":{"billed_units":{"input_tokens":3,"output_tokens":2}}}})"
       "\n\n",
       {start("29f14a5a-11de-4cae-9800-25e4747408ea", "req-model"), text("Hel"), text(""),
        text("lo"), finish(R::Stop), closing_usage()}},
      {"tool_call",
       R"(data: {"type":"message-start","id":7})"
       "\n"
       R"(data: {"type":"message-start","id":"second"})"
       "\n"
       R"(data: {"type":"tool-plan-delta","delta":{"message":{"tool_plan":"I will"}}})"
       "\n"
       R"(data: {"type":"tool-call-start","index":0,"delta":{"message":{"tool_calls":{"id":"get_weather_nsz5zm3w56q3","type":"function","function":{"name":"get_weather","arguments":"{}"}}}}})"
       "\n"
       R"(data: {"type":"tool-call-delta","index":0,"delta":{"message":{"tool_calls":{"function":{"arguments":""}}}}})"
       "\n"
       R"(data: {"type":"tool-call-delta","index":0,"delta":{"message":{"tool_calls":{"function":{"arguments":"{}"}}}}})"
       "\n"
       R"(data: {"type":"tool-call-end","index":0})"
       "\n"
       R"(data: {"type":"tool-call-end","index":0})"
       "\n"
       R"(data: {"type":"message-end","delta":{"finish_reason":"TOOL_CALL"}})"
       "\n",
       {start(std::nullopt, "req-model"), call_start(0, "get_weather_nsz5zm3w56q3", "get_weather"),
        args(0, "{}"), call_end(0), finish(R::ToolCalls), closing_usage()}},
      {"indexes_and_open_calls",
       R"(data: {"type":"tool-call-start","index":4294967296,"delta":{"message":{"tool_calls":{"id":5}}}})"
       "\n"
       R"(data: {"type":"tool-call-start","index":-1,"delta":{}})"
       "\n"
       R"(data: {"type":"tool-call-end","index":2})"
       "\n"
       R"(data: {"type":"tool-call-delta","index":1.5,"delta":{"message":{"tool_calls":{"function":{"arguments":"x"}}}}})"
       "\n"
       R"(data: {"type":"tool-call-start","index":3,"delta":{"message":{"tool_calls":{"function":{"name":"f"}}}}})"
       "\n"
       R"(data: {"type":"tool-call-end","index":0})"
       "\n",
       {call_start(0, "", ""), call_start(0, "", ""), args(0, "x"), call_start(3, "", "f"),
        call_end(0), closing_usage()}},
      {"lines_that_are_not_events",
       "event: message-end\n: ping\ndata: [DONE]\ndata: {nope\n"
       R"(data: {"delta":{"finish_reason":"COMPLETE"}})"
       "\n"
       R"(data: {"type":"message-end","delta":{"finish_reason":5}})"
       "\n"
       R"(data: {"type":"content-delta","delta":{"message":{"content":{"text":3}}}})"
       "\n"
       R"(data: {"type":"citation-start","index":0})"
       "\n"
       R"(data: {"type":"message-end","delta":{"finish_reason":"ERROR_TOXIC"}})"
       "\n",
       {finish(R::Unknown), closing_usage()}},
  };
}

// Fixture for the stream table, stateless like the others.
class CohereStream : public testing::TestWithParam<StreamCase> {};

TEST_P(CohereStream, EventsUnderEveryFraming) {
  // The factory is passed rather than one handler, so the helper builds handlers itself for a
  // request model; every start event expected above names req-model as that model.
  check_stream(GetParam(), make_cohere_stream_handler);
}

INSTANTIATE_TEST_SUITE_P(Cohere, CohereStream, testing::ValuesIn(stream_cases()),
                         velmar_test::case_name<StreamCase>);

// The final facts give one usage event after the finish, however often they
// come; usage so far gives nothing in this family.
TEST(CohereStreamFacts, OneUsageEvent) {
  // The same facts serve as both usage so far and final usage, so only the kind of attachment
  // differs between chunks: 5 tokens in and 9 out.
  ParsedUsage facts;
  facts.tokens_in = 5;
  facts.tokens_out = 9;
  // The frame and its handler are both built for request model m; on_chunk and on_end append
  // events to out in order.
  typed::DecoderFrame frame("m", make_cohere_stream_handler("m"));
  std::vector<typed::EventItem> out;
  // This chunk carries the message-end line with usage so far but no final usage. It must yield
  // finish(Length) and no usage event.
  frame.on_chunk(chunk(R"(data: {"type":"message-end","delta":{"finish_reason":"MAX_TOKENS"}})"
                       "\n",
                       facts, std::nullopt, 1),
                 out);
  // Two empty chunks both carry the final facts. Together with on_end they must still yield a
  // single Final usage event, whose trailing 2 matches the last argument given to chunk.
  frame.on_chunk(chunk("", facts, facts, 2), out);
  frame.on_chunk(chunk("", facts, facts, 2), out);
  frame.on_end(out);
  const std::vector<std::string> expected = {finish(R::Length),
                                             usage(facts, chat::UsageCompleteness::Final, 2)};
  // render turns the events into the same strings that finish and usage build, so the order finish
  // then usage is checked exactly.
  EXPECT_EQ(framing::render(out), expected);
}

}  // namespace
