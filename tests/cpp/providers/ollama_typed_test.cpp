/*
 * Tests the Ollama codec at four levels. Request encoding and buffered response decoding run as
 * parameterised tables through the shared check_encode and check_decode helpers. Stream handling,
 * with one JSON document per line, runs through check_stream. One complete call goes through a
 * ProviderRuntime handle and the real transport against a loopback ScriptedServer. Each encode or
 * decode row is a name, an input document, and either the expected output or, with an empty
 * output, the expected error text.
 */
#include "providers/ollama_typed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "providers/runtime.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/codec_cases.hpp"
#include "tests/cpp/support/framing.hpp"
#include "tests/cpp/support/http_server.hpp"
#include "tests/cpp/support/json_text.hpp"
#include "tests/cpp/support/stream_events.hpp"
#include "tests/cpp/support/typed_calls.hpp"

namespace {

namespace json = velmar_platform::json;
namespace chat = velmar_core::chat;
using velmar_providers::ollama_typed::decode_ollama_response;
using velmar_providers::ollama_typed::encode_ollama_request;
using velmar_test::EncodeCase;
using velmar_test::parsed;

// Role mapping seen in the rows: developer becomes system, and user text parts are joined ("a" and
// "b" give "ab"). Image parts go to images, with a base64 data URL cut down to its payload, and
// name, detail and tool_call_id are not sent. An assistant refusal is appended to content, so
// content "Hi" with refusal "No" becomes "HiNo".
std::vector<EncodeCase> encode_cases() {
  // Tool call arguments are parsed from their string into JSON and call ids are dropped; empty
  // arguments fail with the parser's message. Audio or file parts fail even inside an assistant
  // message with calls. A function-role message fails even after a valid one, so one bad message
  // makes the whole encode fail.
  return {
      {"no_messages", R"({"model":"llama3","messages":[]})", R"({"messages":[],"model":"llama3"})"},
      {"roles_and_content",
       R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"system","content":"s"},
          {"role":"user","name":"u","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},
            {"type":"image_url","image_url":"data:image/png;base64,iVBOR","detail":"high"},
            {"type":"image_url","image_url":"https://x/y.png"}]},
          {"role":"tool","tool_call_id":"c1","content":"42"}]})",
       R"({"model":"m","messages":[{"role":"system","content":"d"},{"role":"system","content":"s"},
          {"role":"user","content":"ab","images":["iVBOR","https://x/y.png"]},
          {"role":"tool","content":"42"}]})"},
      {"assistant_refusal",
       R"({"model":"m","messages":[{"role":"assistant","refusal":"No"},{"role":"assistant","content":"Hi","refusal":"No"}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":"No"},{"role":"assistant","content":"HiNo"}]})"},
      {"assistant_calls",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[
          {"id":"c1","name":"f","arguments":"{\"b\":1,\"a\":2}"},{"id":"c2","name":"g","arguments":"[1]"}]}]})",
       R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[
          {"function":{"name":"f","arguments":{"a":2,"b":1}}},{"function":{"name":"g","arguments":[1]}}]}]})"},
      {"arguments_empty",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c9","name":"f","arguments":""}]}]})",
       "",
       "tool call c9 arguments are not valid JSON: EOF while parsing a value at line 1 column 0"},
      {"audio_part",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_audio","data":"x","format":"wav"}]}]})",
       "", "Ollama codec does not support audio/file content parts"},
      {"file_part_in_assistant",
       R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"file","file_id":"f"}],
          "tool_calls":[{"id":"c","name":"f","arguments":""}]}]})",
       "", "Ollama codec does not support audio/file content parts"},
      {"function_role_after_valid",
       R"({"model":"m","messages":[{"role":"user","content":"q"},{"role":"function","name":"f","content":"r"}]})",
       "", "Ollama does not support legacy function-role messages; use tool"},
      {"validation",
       R"({"model":"m","messages":[{"role":"tool","tool_call_id":"","content":"x"}]})", "",
       "tool message requires a non-empty tool_call_id"},
      {"tools", R"({"model":"m","messages":[],"tools":[{"name":"f","parameters":{},"strict":true},
          {"name":"g","description":"d","parameters":null}],"tool_choice":"auto"})",
       R"({"model":"m","messages":[],"tools":[
          {"type":"function","function":{"name":"f","description":null,"parameters":{}}},
          {"type":"function","function":{"name":"g","description":"d","parameters":null}}]})"},
      // Ollama has no tool choice: "none" is honoured by offering no tools.
      {"choice_none_offers_no_tools",
       R"({"model":"m","messages":[],"tools":[{"name":"f","parameters":{}}],"tool_choice":"none",
          "extensions":{"ollama":{"tools":[{"type":"function"}],"keep_alive":"5m"}}})",
       R"({"model":"m","messages":[],"keep_alive":"5m"})"},
      {"extension_tools_kept_without_choice",
       R"({"model":"m","messages":[],"extensions":{"ollama":{"tools":["t"]}}})",
       R"({"model":"m","messages":[],"tools":["t"]})"},
      {"options_rebuilt",
       R"({"model":"m","messages":[],"temperature":0.7,"max_output_tokens":10,
          "extensions":{"ollama":{"options":{"num_ctx":4096,"temperature":0.1}}}})",
       R"({"model":"m","messages":[],"options":{"num_ctx":4096,"num_predict":10,"temperature":0.7}})"},
      {"options_empty_or_string",
       R"({"model":"m","messages":[],"extensions":{"ollama":{"options":{}}}})",
       R"({"model":"m","messages":[]})"},
      {"options_string_dropped",
       R"({"model":"m","messages":[],"stop":[],"extensions":{"ollama":{"options":"x"}}})",
       R"({"model":"m","messages":[],"options":{"stop":[]}})"},
      {"format_json_object",
       R"({"model":"m","messages":[],"response_format":{"type":"json_object"}})",
       R"({"model":"m","messages":[],"format":"json"})"},
      {"format_schema",
       R"({"model":"m","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":{"type":"object"}}}})",
       R"({"model":"m","messages":[],"format":{"type":"object"}})"},
      {"format_schema_missing",
       R"({"model":"m","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"n"}}})",
       R"({"model":"m","messages":[],"format":{"type":"json_schema","json_schema":{"name":"n"}}})"},
      {"format_other", R"({"model":"m","messages":[],"response_format":"json"})",
       R"({"model":"m","messages":[],"format":"json"})"},
      {"unsent_fields",
       R"({"model":"m","messages":[],"seed":1,"reasoning_effort":"high","thinking":{"enabled":true},
          "tool_choice":{"name":"f"},"extensions":{"ollama":{"seed":5}}})",
       R"({"model":"m","messages":[],"seed":5})"},
  };
}

// In the encode rows, tools are wrapped as function entries, with description null when absent and
// strict dropped, and tool_choice is not sent in any row. A "none" choice removes both the typed
// tools and the extension's tools, while other extension keys such as keep_alive pass through.
// With no choice given, extension tools are passed as they stand.
class OllamaEncode : public testing::TestWithParam<EncodeCase> {};

// Options are rebuilt. Typed fields win over the extension's (temperature 0.7 over 0.1),
// max_output_tokens becomes num_predict, and other extension keys like num_ctx stay. An empty
// result is omitted and a non-object extension value is ignored, yet an empty stop list still
// produces options. response_format json_object becomes "json", and json_schema becomes its inner
// schema or, lacking one, the whole format object. Any other value is passed as is.
TEST_P(OllamaEncode, Body) {
  // In the unsent_fields row the typed seed, reasoning_effort and thinking are not sent, and the
  // only seed in the body is the extension's 5.
  velmar_test::check_encode(GetParam(), encode_ollama_request);
}

// ValuesIn makes one test per row, and case_name turns each row's name into the test name.
INSTANTIATE_TEST_SUITE_P(Ollama, OllamaEncode, testing::ValuesIn(encode_cases()),
                         velmar_test::case_name<EncodeCase>);

// Decoding needs an object message, so a missing or string message is an error. created_at becomes
// the id, and a string model is kept, while any other (absent, or the number 5) gives
// "request-model". done_reason "stop" and "length" map directly, any other reason becomes unknown,
// and done with no reason gives no finish_reason. Empty content is left out.
std::vector<velmar_test::DecodeCase> decode_cases() {
  // Generated call ids come from the position in the array. The entry without a name is dropped,
  // so the third entry, lacking an id, gets ollama_call_2. Object arguments are serialised with
  // sorted keys, and missing ones become "null". String arguments are kept as a JSON string rather
  // than parsed, and a given id is kept.
  return {
      {"no_message", R"({"model":"llama3","done":true})", "", "Ollama response has no message"},
      {"string_message", R"({"message":"hi"})", "", "Ollama response has no message"},
      {"empty_message", R"({"message":{}})", R"({"model":"request-model","output":{}})"},
      {"documented_answer",
       R"({"model":"llama3.2","created_at":"2023-08-04T19:22:45.499127Z",
          "message":{"role":"assistant","content":"The sky is blue."},"done":true,"done_reason":"stop",
          "total_duration":4883583458,"prompt_eval_count":26,"eval_count":282})",
       R"({"id":"2023-08-04T19:22:45.499127Z","model":"llama3.2","output":{"content":"The sky is blue."},
          "finish_reason":"stop"})"},
      {"done_without_reason", R"({"message":{"content":""},"done":true,"model":5})",
       R"({"model":"request-model","output":{}})"},
      {"other_reason", R"({"message":{"content":"x"},"done_reason":"load"})",
       R"({"model":"request-model","output":{"content":"x"},"finish_reason":"unknown"})"},
      {"length", R"({"message":{"content":"x"},"done_reason":"length"})",
       R"({"model":"request-model","output":{"content":"x"},"finish_reason":"length"})"},
      {"tool_calls",
       R"({"message":{"role":"assistant","content":"","tool_calls":[
          {"function":{"name":"get_weather","arguments":{"unit":"c","city":"Paris"}}},
          {"function":{"arguments":{}}},
          {"function":{"name":"f"}},
          {"id":"call_9","function":{"name":"g","arguments":"{\"a\":1}"}}]}})",
       R"({"model":"request-model","output":{"tool_calls":[
          {"id":"ollama_call_0","name":"get_weather","arguments":"{\"city\":\"Paris\",\"unit\":\"c\"}"},
          {"id":"ollama_call_2","name":"f","arguments":"null"},
          {"id":"call_9","name":"g","arguments":"\"{\\\"a\\\":1}\""}]}})"},
  };
}

class OllamaDecode : public testing::TestWithParam<velmar_test::DecodeCase> {};

TEST_P(OllamaDecode, Response) {
  velmar_test::check_decode(GetParam(), decode_ollama_response, "ollama");
}

INSTANTIATE_TEST_SUITE_P(Ollama, OllamaDecode, testing::ValuesIn(decode_cases()),
                         velmar_test::case_name<velmar_test::DecodeCase>);

// ---------------------------------------------------------------------------
// Streams (one JSON document per line).

namespace framing = velmar_test::framing;
using namespace velmar_test::event_text;
using velmar_providers::ollama_typed::make_ollama_stream_handler;
using R = chat::FinishReasonV1;

// Each row is one raw byte feed and the events it must give. A start event comes first, carrying
// the first line's created_at and model or, when these are absent, no id and the request model.
// Every row that does not fail ends with a closing usage event. Blank, CRLF-ended, padded and
// non-JSON lines are tolerated, and non-string content gives no text. Only a boolean done true
// finishes, with stop when no reason is given.
std::vector<StreamCase> stream_cases() {
  // Lines after done are still read, so text and a second finish can follow the first. Each call
  // gets its start, arguments and end at once. Indices count only emitted calls, while generated
  // ids count every entry across lines. The nameless entry is skipped and "mine" keeps its id, so
  // the next line's call is index 2 with id ollama_call_3. A stream with calls and done true still
  // finishes as stop.
  return {
      {"typical",
       R"({"model":"llama3.2","created_at":"2023-08-04T08:52:19.385406455-07:00","message":{"role":"assistant","content":"The"},"done":false})"
       "\n"
       R"({"model":"llama3.2","created_at":"2023-08-04T08:52:19.4Z","message":{"role":"assistant","content":" sky"},"done":false})"
       "\n"
       R"({"model":"llama3.2","created_at":"2023-08-04T19:22:45.499127Z","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","total_duration":4883583458,"prompt_eval_count":26,"eval_count":282})"
       "\n",
       {start("2023-08-04T08:52:19.385406455-07:00", "llama3.2"), text("The"), text(" sky"),
        finish(R::Stop), closing_usage()}},
      {"crlf_blank_and_broken_lines",
       "\r\n"
       R"({"message":{"content":"a"}})"
       "\r\n"
       "not json\n\n"
       R"({"message":{"content":5},"done":"true"})"
       "\n"
       R"(  {"message":{"content":"b"},"done":true}  )"
       "\r\n",
       {start(std::nullopt, "req-model"), text("a"), text("b"), finish(R::Stop), closing_usage()}},
      {"reasons_and_lines_after_done",
       R"({"done":true,"done_reason":"length"})"
       "\n"
       R"({"message":{"content":"more"},"done":true,"done_reason":"load"})"
       "\n",
       {start(std::nullopt, "req-model"), finish(R::Length), text("more"), finish(R::Unknown),
        closing_usage()}},
      // Indices and generated ids go on across lines, so that a consumer
      // never merges two different calls.
      {"calls_across_lines",
       R"({"message":{"tool_calls":[{"function":{"name":"a","arguments":{"y":1,"x":2}}},)"
       R"({"function":{"arguments":{}}},{"id":"mine","function":{"name":"b"}}]}})"
       "\n"
       R"({"message":{"tool_calls":[{"function":{"name":"c","arguments":"s"}}]},"done":true})"
       "\n",
       {start(std::nullopt, "req-model"), call_start(0, "ollama_call_0", "a"),
        args(0, R"({"x":2,"y":1})"), call_end(0), call_start(1, "mine", "b"), args(1, "null"),
        call_end(1), call_start(2, "ollama_call_3", "c"), args(2, R"("s")"), call_end(2),
        finish(R::Stop), closing_usage()}},
      {"one_call_on_a_later_line",
       R"({"message":{"content":"x"}})"
       "\n"
       R"({"message":{"tool_calls":[{"function":{"name":"f"}}]}})"
       "\n",
       {start(std::nullopt, "req-model"), text("x"), call_start(0, "ollama_call_0", "f"),
        args(0, "null"), call_end(0), closing_usage()}},
      // A failure reported in-band ends the stream as a failure, not as a
      // complete answer.
      {"error_line",
       R"({"message":{"content":"par"}})"
       "\n"
       R"({"error":"model runner has unexpectedly stopped"})"
       "\n"
       R"({"message":{"content":"tial"},"done":true})"
       "\n",
       {start(std::nullopt, "req-model"), text("par"),
        failure("model runner has unexpectedly stopped")}},
      {"error_first",
       R"({"error":"model 'x' not found"})"
       "\n",
       {failure("model 'x' not found")}},
      {"error_not_a_string",
       R"({"error":{"message":"m"},"message":{"content":"ok"}})"
       "\n",
       {start(std::nullopt, "req-model"), text("ok"), closing_usage()}},
  };
}

// A string error line becomes a failure event, and nothing after it is emitted: neither text from
// later lines nor the closing usage. As the first line it leaves no start at all. An error that is
// not a string is ignored, and that line's content still counts.
class OllamaStream : public testing::TestWithParam<StreamCase> {};

TEST_P(OllamaStream, EventsUnderEveryFraming) {
  check_stream(GetParam(), make_ollama_stream_handler);
}

INSTANTIATE_TEST_SUITE_P(Ollama, OllamaStream, testing::ValuesIn(stream_cases()),
                         velmar_test::case_name<StreamCase>);

// ---------------------------------------------------------------------------
// Through a handle and the real transport, against a loopback server.

// Ollama sends a key only when one was given; an empty one sends nothing.
TEST(GeminiCohereOllamaEndToEnd, OllamaKeyOnlyWhenGiven) {
  // Runs the same exchange with an empty key and with a non-empty one, using a fresh server each
  // pass so recorded requests stay separate.
  for (const std::string key : {"", "ok"}) {
    SCOPED_TRACE(key);
    velmar_test::ScriptedServer server;
    server.on_request([](const velmar_test::RecordedRequest&) {
      velmar_test::Reply reply;
      reply.headers = {{"content-type", "application/json"}};
      reply.frames = {{R"({"message":{"content":"Hi"},"done":true})"}};
      return reply;
    });
    // The handle gets the server root, the key and a default third argument; has_value shows that
    // construction succeeded.
    auto handle = velmar_providers::typed::ProviderRuntime::ollama(server.url("/"), key, {});
    ASSERT_TRUE(handle.has_value());
    // block_on runs the asynchronous complete_with to its result.
    auto response = velmar_test::block_on(
        handle->complete_with(velmar_test::request_of(R"({"model":"m","messages":[]})"), {}));
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->output.content, chat::MessageContent{"Hi"});
    ASSERT_EQ(server.requests().size(), 1U);
    // The root "/" gets the chat path appended, and each pass makes exactly one request.
    EXPECT_EQ(server.requests()[0].target, "/api/chat");
    EXPECT_EQ(server.requests()[0].header("authorization"),
              key.empty() ? std::nullopt : std::optional<std::string>("Bearer " + key));
  }
}

}  // namespace
