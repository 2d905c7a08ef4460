/*
 * Table-driven GoogleTest cases pin down the Gemini codec. encode_gemini_request builds a request
 * body with contents, systemInstruction, tools and generationConfig from a generic chat request.
 * decode_gemini_response reads the first candidate of a reply, and the handler from
 * make_gemini_stream_handler turns data lines into typed events. Each table feeds a
 * value-parameterized fixture, and the support helpers run the codec and compare results. A last
 * plain test drives a DecoderFrame directly to check partial and final usage events, and how a
 * transport error ends a stream.
 */
#include "providers/gemini_typed.hpp"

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
using velmar_providers::gemini_typed::decode_gemini_response;
using velmar_providers::gemini_typed::encode_gemini_request;
using velmar_test::EncodeCase;
using velmar_test::parsed;

// Requests carry only what a row is about; "m" is the model everywhere.
std::vector<EncodeCase> encode_cases() {
  // No row's body contains the model. System and developer messages, wherever they sit, are
  // gathered in order into one systemInstruction. An empty string still adds an empty text part,
  // an empty part list adds none, and with no parts at all systemInstruction is left out.
  // Assistant messages become role model with parts in this order: text, refusal, then
  // functionCall. Each functionCall's args are the arguments parsed as JSON, so [1] becomes an
  // array and empty arguments fail with the call id and the parser message. A tool result takes
  // its name from the call with its id anywhere in the conversation, even a later one, and the
  // last such call wins.
  return {
      {"no_messages", R"({"model":"m","messages":[]})", R"({"contents":[]})"},
      {"system_after_user_and_developer_in_order",
       R"({"model":"m","messages":[{"role":"user","content":"q"},{"role":"system","content":"a"},
          {"role":"developer","content":[{"type":"text","text":"b"}]}]})",
       R"({"contents":[{"role":"user","parts":[{"text":"q"}]}],
          "systemInstruction":{"parts":[{"text":"a"},{"text":"b"}]}})"},
      {"system_empty_string_and_empty_parts",
       R"({"model":"m","messages":[{"role":"system","content":""},{"role":"system","content":[]}]})",
       R"({"contents":[],"systemInstruction":{"parts":[{"text":""}]}})"},
      {"system_empty_parts_only", R"({"model":"m","messages":[{"role":"system","content":[]}]})",
       R"({"contents":[]})"},
      {"assistant_bare", R"({"model":"m","messages":[{"role":"assistant"}]})",
       R"({"contents":[{"role":"model","parts":[]}]})"},
      {"assistant_content_refusal_call_in_order",
       R"({"model":"m","messages":[{"role":"assistant","content":"Hi","refusal":"No",
          "tool_calls":[{"id":"c1","name":"f","arguments":"{\"b\":1,\"a\":[2]}"}]}]})",
       R"({"contents":[{"role":"model","parts":[{"text":"Hi"},{"text":"No"},
          {"functionCall":{"name":"f","args":{"a":[2],"b":1},"id":"c1"}}]}]})"},
      {"arguments_array",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","name":"f","arguments":"[1]"}]}]})",
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f","args":[1],"id":"c"}}]}]})"},
      {"arguments_empty",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c7","name":"f","arguments":""}]}]})",
       "",
       "tool call c7 arguments are not valid JSON: EOF while parsing a value at line 1 column 0"},
      {"tool_result_before_its_call",
       R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c1","content":"42"},
          {"role":"assistant","tool_calls":[{"id":"c1","name":"lookup","arguments":"{}"}]}]})",
       R"({"contents":[{"role":"user","parts":[{"functionResponse":{"id":"c1","name":"lookup",
            "response":{"output":"42"}}}]},
          {"role":"model","parts":[{"functionCall":{"args":{},"id":"c1","name":"lookup"}}]}]})"},
      {"duplicate_id_takes_later_name",
       R"({"model":"m","messages":[
          {"role":"assistant","tool_calls":[{"id":"c","name":"first","arguments":"1"}]},
          {"role":"assistant","tool_calls":[{"id":"c","name":"second","arguments":"2"}]},
          {"role":"tool","tool_call_id":"c","content":"r"}]})",
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"args":1,"id":"c","name":"first"}}]},
          {"role":"model","parts":[{"functionCall":{"args":2,"id":"c","name":"second"}}]},
          {"role":"user","parts":[{"functionResponse":{"id":"c","name":"second",
            "response":{"output":"r"}}}]}]})"},
      {"unknown_tool_call_id",
       R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"a","name":"f","arguments":"{}"}]},
          {"role":"tool","tool_call_id":"b","content":"r"}]})",
       "", "Gemini tool result references unknown tool call id b"},
      {"two_tool_results_stay_apart",
       R"({"model":"m","messages":[
          {"role":"assistant","tool_calls":[{"id":"a","name":"f","arguments":"{}"},
                                            {"id":"b","name":"g","arguments":"{}"}]},
          {"role":"tool","tool_call_id":"a","content":"1"},
          {"role":"tool","tool_call_id":"b","content":[{"type":"text","text":"42"},
                                                       {"type":"file","filename":"x.txt"}]}]})",
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"args":{},"id":"a","name":"f"}},
                                               {"functionCall":{"args":{},"id":"b","name":"g"}}]},
          {"role":"user","parts":[{"functionResponse":{"id":"a","name":"f","response":{"output":"1"}}}]},
          {"role":"user","parts":[{"functionResponse":{"id":"b","name":"g","response":{"output":
            [{"text":"42","type":"text"},{"filename":"x.txt","type":"file"}]}}}]}]})"},
      {"image_and_file_parts",
       R"({"model":"m","messages":[{"role":"user","content":[
          {"type":"image_url","image_url":"data:image/png;base64,iVBOR","detail":"high"},
          {"type":"image_url","image_url":"data:;base64,AAAA"},
          {"type":"image_url","image_url":"DATA:image/png;base64,AAAA"},
          {"type":"image_url","image_url":"https://x/y.png"},
          {"type":"input_audio","data":"UklG","format":"wav"},
          {"type":"file","file_id":"files/abc","filename":"a.pdf"}]}]})",
       R"({"contents":[{"role":"user","parts":[
          {"inlineData":{"data":"iVBOR","mimeType":"image/png"}},
          {"inlineData":{"data":"AAAA","mimeType":""}},
          {"fileData":{"fileUri":"DATA:image/png;base64,AAAA"}},
          {"fileData":{"fileUri":"https://x/y.png"}},
          {"inlineData":{"data":"UklG","mimeType":"audio/wav"}},
          {"fileData":{"fileUri":"files/abc"}}]}]})"},
      {"data_url_without_base64",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":"data:image/png,AAAA"}]}]})",
       "", "invalid base64 image data URL"},
      {"file_without_id",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"file","file_data":"AAAA"}]}]})",
       "", "Gemini file content requires file_id/file URI"},
      {"function_role",
       R"({"model":"m","messages":[{"role":"user","content":"q"},{"role":"function","name":"f","content":"r"}]})",
       "", "Gemini does not support legacy function-role messages; use tool"},
      {"first_failing_message_decides",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"file"}]},{"role":"function","name":"f","content":"r"}]})",
       "", "Gemini file content requires file_id/file URI"},
      {"validation_first",
       R"({"model":" ","messages":[{"role":"function","name":"f","content":"r"}]})", "",
       "model must not be empty"},
      {"thinking_disabled_with_budget",
       R"({"model":"m","messages":[],"thinking":{"enabled":false,"budget_tokens":1024}})",
       R"({"contents":[],"generationConfig":{"thinkingConfig":{"thinkingBudget":0}}})"},
      {"thinking_enabled", R"({"model":"m","messages":[],"thinking":{"enabled":true}})",
       R"({"contents":[],"generationConfig":{"thinkingConfig":{}}})"},
      {"thinking_budget_and_sampling",
       R"({"model":"m","messages":[],"thinking":{"enabled":true,"budget_tokens":512},
          "temperature":0.5,"max_output_tokens":100,"stop":[]})",
       R"({"contents":[],"generationConfig":{"maxOutputTokens":100,"stopSequences":[],
          "temperature":0.5,"thinkingConfig":{"thinkingBudget":512}}})"},
      {"tools_and_function_choice",
       R"({"model":"m","messages":[],"tools":[{"name":"f","parameters":{"type":"object"}},
          {"name":"g","description":"d","parameters":null,"strict":true}],"tool_choice":{"name":"g"}})",
       R"({"contents":[],"tools":[{"functionDeclarations":[{"name":"f","parameters":{"type":"object"}},
          {"description":"d","name":"g","parameters":null,"strict":true}]}],
          "toolConfig":{"functionCallingConfig":{"allowedFunctionNames":["g"],"mode":"ANY"}}})"},
      {"required_without_tools", R"({"model":"m","messages":[],"tool_choice":"required"})",
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
      {"choice_none_and_auto", R"({"model":"m","messages":[],"tool_choice":"none"})",
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"NONE"}}})"},
      {"extension_members_pass_and_merge",
       R"({"model":"m","messages":[],"temperature":0.7,"extensions":{"gemini":{
          "safetySettings":[{"category":"x"}],"contents":["old"],"systemInstruction":{"parts":[]},
          "tools":["t"],"toolConfig":{"x":1},"generationConfig":{"temperature":0.1,"topK":3}}}})",
       R"({"contents":[],"safetySettings":[{"category":"x"}],"systemInstruction":{"parts":[]},
          "tools":["t"],"toolConfig":{"x":1},"generationConfig":{"temperature":0.7,"topK":3}})"},
      {"extension_generation_config_as_sent",
       R"({"model":"m","messages":[],"extensions":{"gemini":{"generationConfig":{"temperature":0.1}}}})",
       R"({"contents":[],"generationConfig":{"temperature":0.1}})"},
      {"empty_generation_config_and_foreign_extension",
       R"({"model":"m","messages":[],"extensions":{"gemini":{"generationConfig":{}},"other":{"generationConfig":"x"}}})",
       R"({"contents":[]})"},
      {"extension_generation_config_string",
       R"({"model":"m","messages":[],"max_output_tokens":5,"extensions":{"gemini":{"generationConfig":"x"}}})",
       R"({"contents":[],"generationConfig":{"maxOutputTokens":5}})"},
      {"extension_not_object", R"({"model":"m","messages":[],"extensions":{"gemini":[1]}})",
       R"({"contents":[]})"},
      {"unsent_fields",
       R"({"model":"m","messages":[{"role":"user","name":"u","content":"q"}],"seed":3,
          "response_format":{"type":"json_object"},"reasoning_effort":"high",
          "metadata":{"session_id":"s"},"include_native_response":false})",
       R"({"contents":[{"role":"user","parts":[{"text":"q"}]}]})"},
  };
}

// Fixture for the encode table. A base64 data URL becomes inlineData with its media type, which
// may be empty. A prefix that is not lower-case data:, an http URL, or a file_id becomes fileData,
// and audio becomes inlineData with audio/ plus the format. A data URL without ;base64 fails, and
// so does a file part without file_id. The first failing message decides the error. An all-blank
// model fails before any message is looked at. Each tool result stays its own user content.
class GeminiEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(GeminiEncode, Body) {
  // Disabled thinking sends budget 0 whatever budget was given, and enabled thinking without a
  // budget sends an empty thinkingConfig. Tools share one functionDeclarations entry, with
  // description left out when absent. A named choice becomes ANY limited to that name, required
  // becomes ANY, and none becomes NONE. Gemini extension members pass through except contents. An
  // object generationConfig is merged under the typed fields, so temperature 0.7 beats 0.1 while
  // topK 3 stays; an empty, non-object or foreign one adds nothing. Names, seed, response_format,
  // reasoning_effort, metadata and include_native_response are not sent.
  velmar_test::check_encode(GetParam(), encode_gemini_request);
}

// case_name gives each instantiated test its name from the row, so row names must be unique within
// the table.
INSTANTIATE_TEST_SUITE_P(Gemini, GeminiEncode, testing::ValuesIn(encode_cases()),
                         velmar_test::case_name<EncodeCase>);

// Decode rows give a Gemini reply, then either the expected generic response or an empty string
// plus the error. A reply that is not an object, has no candidates, or has promptFeedback without
// blockReason fails. A candidate whose content lacks a parts array fails too. A blocked prompt
// succeeds with content_filter, taking id and model from responseId and modelVersion. A SAFETY
// finish needs no content at all, and empty parts give an empty output with no finish.
std::vector<velmar_test::DecodeCase> decode_cases() {
  // Only the first candidate is read, and its texts are joined. A part whose thought is the
  // boolean true goes to reasoning, while thought "true" counts as answer text. A call without an
  // id gets gemini_call_ plus the part's position in parts, counting non-object parts, so
  // positions 1 and 4 give 1 and 4; an empty id stays empty. Missing args print as null, and args
  // are printed with sorted keys. A non-object functionCall still yields a call with an empty
  // name, and its part's text is kept. MALFORMED_FUNCTION_CALL gives unknown, and a numeric finish
  // gives none.
  return {
      {"no_candidate", R"({"candidates":[]})", "", "Gemini response has no candidate"},
      {"not_an_object", R"([1])", "", "Gemini response has no candidate"},
      {"feedback_without_block_reason", R"({"promptFeedback":{"safetyRatings":[]}})", "",
       "Gemini response has no candidate"},
      {"no_parts", R"({"candidates":[{"content":{}}]})", "", "Gemini candidate has no parts"},
      {"parts_not_array", R"({"candidates":[{"content":{"parts":{}},"finishReason":7}]})", "",
       "Gemini candidate has no parts"},
      // A refused answer is an answer: filtering is not worth a retry.
      {"blocked_prompt",
       R"({"promptFeedback":{"blockReason":"SAFETY"},"responseId":"r1","modelVersion":"gemini-2.5"})",
       R"({"id":"r1","model":"gemini-2.5","output":{},"finish_reason":"content_filter"})"},
      {"safety_without_parts", R"({"candidates":[{"finishReason":"SAFETY","index":0}]})",
       R"({"model":"request-model","output":{},"finish_reason":"content_filter"})"},
      {"empty_parts", R"({"candidates":[{"content":{"parts":[]}}]})",
       R"({"model":"request-model","output":{}})"},
      {"texts_joined_and_first_candidate_only",
       R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"text":"lo"}],"role":"model"},
          "finishReason":"STOP"},{"content":{"parts":[{"text":"other"}]}}],
          "responseId":"abc","modelVersion":"gemini-2.5-flash"})",
       R"({"id":"abc","model":"gemini-2.5-flash","output":{"content":"Hello"},"finish_reason":"stop"})"},
      {"thoughts",
       R"({"candidates":[{"content":{"parts":[{"text":"plan","thought":true},{"text":"Hi"},
          {"text":"!","thought":"true"},{"text":" more","thought":true}]}}]})",
       R"({"model":"request-model","output":{"content":"Hi!"},"reasoning":"plan more"})"},
      {"only_thoughts",
       R"({"candidates":[{"content":{"parts":[{"text":"plan","thought":true}]}}]})",
       R"({"model":"request-model","output":{},"reasoning":"plan"})"},
      {"calls",
       R"({"candidates":[{"content":{"parts":[{"text":"x"},{"functionCall":{"name":"f"}},
          {"functionCall":{"id":"","name":"g","args":{"z":1,"a":{"y":2,"b":3}}}},
          7,{"functionCall":5,"text":"y"}]},"finishReason":"STOP"}],"modelVersion":""})",
       R"({"model":"","output":{"content":"xy","tool_calls":[
          {"id":"gemini_call_1","name":"f","arguments":"null"},
          {"id":"","name":"g","arguments":"{\"a\":{\"b\":3,\"y\":2},\"z\":1}"},
          {"id":"gemini_call_4","name":"","arguments":"null"}]},"finish_reason":"stop"})"},
      {"unknown_and_numeric_finish",
       R"({"candidates":[{"content":{"parts":[]},"finishReason":"MALFORMED_FUNCTION_CALL"}]})",
       R"({"model":"request-model","output":{},"finish_reason":"unknown"})"},
      {"numeric_finish", R"({"candidates":[{"content":{"parts":[]},"finishReason":1}]})",
       R"({"model":"request-model","output":{}})"},
      {"max_tokens",
       R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"MAX_TOKENS"}]})",
       R"({"model":"request-model","output":{"content":"a"},"finish_reason":"length"})"},
  };
}

// Fixture for the decode table, stateless like the others.
class GeminiDecode : public testing::TestWithParam<velmar_test::DecodeCase> {};

TEST_P(GeminiDecode, Response) {
  // check_decode runs decode_gemini_response on the row's reply and compares it with the expected
  // response or error text.
  velmar_test::check_decode(GetParam(), decode_gemini_response, "gemini");
}

INSTANTIATE_TEST_SUITE_P(Gemini, GeminiDecode, testing::ValuesIn(decode_cases()),
                         velmar_test::case_name<velmar_test::DecodeCase>);

// ---------------------------------------------------------------------------
// Streams.

namespace framing = velmar_test::framing;
namespace typed = velmar_providers::typed;
using namespace velmar_test::event_text;
using velmar_core::usage::ParsedUsage;
using velmar_providers::gemini_typed::make_gemini_stream_handler;
using R = chat::FinishReasonV1;

// Rows pair raw data lines, ended by \r\n or \n, with the rendered events expected. The finish is
// held and emitted after closing_usage, and the last string finish wins: STOP then MAX_TOKENS ends
// with Length, while the numeric 7 changes nothing. The start event is emitted once, with id and
// model from the first value, so a responseId first seen later is ignored. Empty text parts still
// yield text(""), and thought parts yield reasoning. Comment lines, [DONE], bad JSON, a non-array
// parts, non-string text and non-object parts yield nothing.
std::vector<StreamCase> stream_cases() {
  // Within the first value that has calls, calls are numbered by part position; later values
  // continue after the highest index used. Each call is emitted at once as call_start, args and
  // call_end. A missing id is built from that number, and a sent id, even an empty one, is kept. A
  // SAFETY finish without content or a blocked prompt gives ContentFilter, and OTHER gives
  // Unknown. An error member emits a failure carrying its message, the error string itself, or
  // fixed text when neither exists. Later values are then ignored, and a null error is skipped.
  return {
      {"typical",
       R"(data: {"candidates":[{"content":{"parts":[{"text":"plan","thought":true}],"role":"model"}}],)"
       R"("usageMetadata":{"promptTokenCount":8},"modelVersion":"gemini-2.5-flash","responseId":"r-1"})"
       "\r\n\r\n"
       R"(data: {"candidates":[{"content":{"parts":[{"text":"Hel"},{"text":""}],"role":"model"}}]})"
       "\r\n\r\n"
       R"(data: {"candidates":[{"content":{"parts":[{"text":"lo"}],"role":"model"},"finishReason":"STOP"}],)"
       R"("usageMetadata":{"promptTokenCount":8,"candidatesTokenCount":2,"totalTokenCount":10}})"
       "\r\n\r\n",
       {start("r-1", "gemini-2.5-flash"), reasoning("plan"), text("Hel"), text(""), text("lo"),
        closing_usage(), finish(R::Stop)}},
      {"first_value_only_usage",
       R"(data: {"usageMetadata":{"promptTokenCount":3}})"
       "\n"
       R"(data: {"responseId":"late","candidates":[{"content":{"parts":[{"text":"x"}]}}]})"
       "\n",
       {start(std::nullopt, "req-model"), text("x"), closing_usage()}},
      {"lines_that_are_not_values",
       "event: message\n: keep-alive\n\ndata: [DONE]\ndata: {oops\n"
       R"(data: {"candidates":[{"content":{"parts":{"text":"no"}},"finishReason":5}]})"
       "\n"
       R"(data: {"candidates":[{"content":{"parts":[{"text":7},3,{"text":"ok","thought":"true"}]}}]})"
       "\n",
       {start(std::nullopt, "req-model"), text("ok"), closing_usage()}},
      // Calls of later values are numbered on, so that a consumer never merges
      // two different calls; the first value with calls keeps its positions.
      {"calls_in_two_values",
       R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"a","args":{"y":1,"x":2}}}]}}]})"
       "\n"
       R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"b"}}]}}]})"
       "\n",
       {start(std::nullopt, "req-model"), call_start(0, "gemini_call_0", "a"),
        args(0, R"({"x":2,"y":1})"), call_end(0), call_start(1, "gemini_call_1", "b"),
        args(1, "null"), call_end(1), closing_usage()}},
      {"one_call_in_the_fourth_value",
       R"(data: {"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"
       "\n"
       R"(data: {"candidates":[{"content":{"parts":[{"text":"b"}]}}]})"
       "\n"
       R"(data: {"candidates":[{"content":{"parts":[]}}]})"
       "\n"
       R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","args":{}}}]}}]})"
       "\n",
       {start(std::nullopt, "req-model"), text("a"), text("b"), call_start(0, "gemini_call_0", "f"),
        args(0, "{}"), call_end(0), closing_usage()}},
      {"calls_after_text_and_sent_ids",
       R"(data: {"candidates":[{"content":{"parts":[{"text":"t"},{"functionCall":{"id":"x","name":"f"},"text":"u"}]}}]})"
       "\n"
       R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"id":"","name":"g"}},{"functionCall":{"name":"h"}}]}}]})"
       "\n",
       {start(std::nullopt, "req-model"), text("t"), text("u"), call_start(1, "x", "f"),
        args(1, "null"), call_end(1), call_start(2, "", "g"), args(2, "null"), call_end(2),
        call_start(3, "gemini_call_3", "h"), args(3, "null"), call_end(3), closing_usage()}},
      {"last_finish_wins_at_the_end",
       R"(data: {"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}]})"
       "\n"
       R"(data: {"candidates":[{"content":{"parts":[{"text":"b"}]},"finishReason":"MAX_TOKENS"}]})"
       "\n"
       R"(data: {"candidates":[{"content":{"parts":[]},"finishReason":7}]})"
       "\n",
       {start(std::nullopt, "req-model"), text("a"), text("b"), closing_usage(),
        finish(R::Length)}},
      {"safety_without_content",
       R"(data: {"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"
       "\n"
       R"(data: {"candidates":[{"finishReason":"SAFETY","index":0}]})"
       "\n",
       {start(std::nullopt, "req-model"), text("a"), closing_usage(), finish(R::ContentFilter)}},
      {"blocked_prompt",
       R"(data: {"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},"usageMetadata":{"promptTokenCount":4}})"
       "\n",
       {start(std::nullopt, "req-model"), closing_usage(), finish(R::ContentFilter)}},
      {"unknown_finish",
       R"(data: {"candidates":[{"finishReason":"OTHER"}]})"
       "\n",
       {start(std::nullopt, "req-model"), closing_usage(), finish(R::Unknown)}},
      // A failure after the stream began ends it: no usage, no held finish.
      {"error_after_text",
       R"(data: {"candidates":[{"content":{"parts":[{"text":"Hi"}]},"finishReason":"STOP"}]})"
       "\r\n\r\n"
       R"(data: {"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})"
       "\r\n\r\n",
       {start(std::nullopt, "req-model"), text("Hi"), failure("The model is overloaded.")}},
      {"error_first",
       R"(data: {"error":{"code":500,"status":"INTERNAL"}})"
       "\n"
       R"(data: {"candidates":[{"content":{"parts":[{"text":"late"}]}}]})"
       "\n",
       {failure("upstream reported an error in the stream")}},
      {"error_as_text",
       R"(data: {"error":"quota"})"
       "\n",
       {failure("quota")}},
      {"null_error_beside_a_candidate",
       R"(data: {"error":null,"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"
       "\n",
       {start(std::nullopt, "req-model"), text("x"), closing_usage()}},
  };
}

// Fixture for the stream table, stateless like the others.
class GeminiStream : public testing::TestWithParam<StreamCase> {};

TEST_P(GeminiStream, EventsUnderEveryFraming) {
  // The factory is passed so the helper builds its own handlers. Every start without a responseId
  // above names req-model, the request model it supplies.
  check_stream(GetParam(), make_gemini_stream_handler);
}

// Each row becomes one test named after it.
INSTANTIATE_TEST_SUITE_P(Gemini, GeminiStream, testing::ValuesIn(stream_cases()),
                         velmar_test::case_name<StreamCase>);

// Usage so far gives one "partial" event per change, never on a chunk with
// the final facts; a transport error ends the stream with no held finish.
TEST(GeminiStreamFacts, PartialUsageAndErrors) {
  // Usage a has 8 tokens in; b copies a and adds 2 out, so moving from a to b is a change that
  // must produce a second partial event.
  ParsedUsage a;
  a.tokens_in = 8;
  ParsedUsage b = a;
  b.tokens_out = 2;
  using C = chat::UsageCompleteness;
  // One value with text x and a STOP finish, replayed so that each chunk shows up as a text event
  // in the output.
  const std::string line =
      R"(data: {"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"STOP"}]})"
      "\n";
  {
    typed::DecoderFrame frame("m", make_gemini_stream_handler("m"));
    std::vector<typed::EventItem> out;
    // The first chunk yields start, then text, then the partial event for a, so usage follows the
    // chunk's own text.
    frame.on_chunk(chunk(line, a, std::nullopt, 1), out);
    // Repeating usage a yields only the text events, since unchanged usage gives no new partial
    // event.
    frame.on_chunk(chunk(line, a, std::nullopt, 1), out);
    frame.on_chunk(chunk(line, a, std::nullopt, 1), out);
    // An empty chunk with changed usage b yields the second partial event.
    frame.on_chunk(chunk("", b, std::nullopt, 2), out);
    // Final facts equal to b still yield a Final event, and the held Stop finish follows it last.
    frame.on_chunk(chunk("", b, b, 2), out);
    frame.on_end(out);
    const std::vector<std::string> expected = {start(std::nullopt, "m"),
                                               text("x"),
                                               usage(a, C::Partial, 1),
                                               text("x"),
                                               text("x"),
                                               usage(b, C::Partial, 2),
                                               usage(b, C::Final, 2),
                                               finish(R::Stop)};
    EXPECT_EQ(framing::render(out), expected);
  }
  {
    // A fresh frame and handler so the error case starts with no usage or finish state from the
    // block above.
    typed::DecoderFrame frame("m", make_gemini_stream_handler("m"));
    std::vector<typed::EventItem> out;
    frame.on_chunk(chunk(line, std::nullopt, std::nullopt, 1), out);
    // The transport failure becomes a failure event carrying its text. The Stop already seen is
    // never emitted, and on_end adds no closing usage after it.
    frame.on_error(velmar_providers::ProviderError::transport_failure("reset"), out);
    frame.on_end(out);
    const std::vector<std::string> expected = {start(std::nullopt, "m"), text("x"),
                                               failure("reset")};
    EXPECT_EQ(framing::render(out), expected);
  }
}

}  // namespace
