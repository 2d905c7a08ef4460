/*
 * Tests encode_anthropic_request, which turns a ChatRequestV1 into an Anthropic Messages body or
 * an error. Each row's request is built with req, which supplies model and max_output_tokens; the
 * test adds the matching model and max_tokens to the expected body. expect_encoded then compares
 * either the body or the error text. Rows also show extensions["anthropic"] acting as a base body:
 * its members pass through unless the encoder writes its own value for them. Its system and tool
 * entries can also supply cache_control markers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chat_request.hpp"
#include "platform/json.hpp"
#include "providers/anthropic_typed.hpp"
#include "tests/cpp/support/codec_text.hpp"
#include "tests/cpp/support/json_text.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
using velmar_providers::anthropic_typed::encode_anthropic_request;
using velmar_test::parsed;
using velmar_test::request_from;

// Members that nearly every row shares, spliced in front of the row's own.
std::string req(const std::string& members) {
  // Splices the members after a trailing comma, so the argument must not be empty. Its
  // max_output_tokens of 64 becomes max_tokens 64 in every expected body.
  return R"({"model":"claude","max_output_tokens":64,)" + members + "}";
}

struct Case {
  std::string name;
  std::string request;
  // The expected body, without "model" and "max_tokens" (added below); empty
  // when `error` is expected instead.
  std::string body;
  // The failing rows at the end are listed in checking order. Validation, such as a blank model,
  // comes first. Then each message is checked in turn: function role, non-text system parts, audio
  // or file parts (also inside tool results), the first failing part within a message, and content
  // before tool-call arguments. Only after that does a missing max_output_tokens fail, and a base
  // max_tokens does not satisfy it.
  std::string error;
};

// Builds the expected message from the JSON parser's own error for the same text, so rows do not
// hard-code the parser's wording.
std::string arguments_error(const std::string& id, const std::string& text) {
  return "tool call " + id + " arguments are not valid JSON: " + json::parse(text).error().text();
}

// System and developer messages move into a system array of text blocks, and a multi-part system
// message is joined with newlines. Each tool message becomes its own user message holding one
// tool_result. An assistant's content, refusal and tool calls become text, text and tool_use
// blocks in that order, with arguments parsed into input. Base64 data URLs become base64 image
// sources. An uppercase DATA: prefix or any other URL is sent as a url source, and detail is
// dropped.
std::vector<Case> cases() {
  // stop becomes stop_sequences. Tools get input_schema from parameters, with a null description
  // when absent, and strict is dropped. seed, reasoning_effort, response_format and metadata are
  // not sent. required maps to any; tool_choice none drops the base tools but keeps the base
  // tool_choice. A base system is kept only when the request has no system messages. Otherwise
  // base system entries give their cache_control, even null, to the new block at the same index.
  // Tools take cache_control from the first base tool of the same name that has one.
  return {
      {"system_only",
       req(R"("messages":[{"role":"system","content":"a"},{"role":"developer","content":"b"}])"),
       R"({"messages":[],"system":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", ""},
      {"tool_messages_stay_apart",
       req(R"("messages":[{"role":"tool","tool_call_id":"t1","content":"one"},
                          {"role":"tool","tool_call_id":"t2","content":[{"type":"text","text":"two"}]}])"),
       R"({"messages":[
            {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1",
               "content":[{"type":"text","text":"one"}]}]},
            {"role":"user","content":[{"type":"tool_result","tool_use_id":"t2",
               "content":[{"type":"text","text":"two"}]}]}]})",
       ""},
      {"empty_assistant", req(R"("messages":[{"role":"assistant"}])"),
       R"({"messages":[{"role":"assistant","content":[]}]})", ""},
      {"assistant_content_refusal_calls",
       req(R"("messages":[{"role":"assistant","content":"x","refusal":"no","tool_calls":[
            {"id":"c1","name":"f","arguments":"[1,2]"},{"id":"c2","name":"g","arguments":"\"s\""}]}])"),
       R"({"messages":[{"role":"assistant","content":[
            {"type":"text","text":"x"},{"type":"text","text":"no"},
            {"type":"tool_use","id":"c1","name":"f","input":[1,2]},
            {"type":"tool_use","id":"c2","name":"g","input":"s"}]}]})",
       ""},
      {"empty_string_content", req(R"("messages":[{"role":"user","content":""}])"),
       R"({"messages":[{"role":"user","content":[{"type":"text","text":""}]}]})", ""},
      {"system_parts_joined",
       req(R"("messages":[{"role":"system","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
                          {"role":"user","content":"hi"}])"),
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],
           "system":[{"type":"text","text":"a\nb"}]})",
       ""},
      {"images", req(R"("messages":[{"role":"user","content":[
            {"type":"image_url","image_url":"data:image/png;base64,QUJD","detail":"high"},
            {"type":"image_url","image_url":"data:;base64,"},
            {"type":"image_url","image_url":"DATA:image/png;base64,QUJD"},
            {"type":"image_url","image_url":"https://x/y.png"}]}])"),
       R"({"messages":[{"role":"user","content":[
            {"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},
            {"type":"image","source":{"type":"base64","media_type":"","data":""}},
            {"type":"image","source":{"type":"url","url":"DATA:image/png;base64,QUJD"}},
            {"type":"image","source":{"type":"url","url":"https://x/y.png"}}]}]})",
       ""},
      {"fields_and_tools", req(R"("messages":[],"temperature":0.5,"stop":[],
              "tools":[{"name":"f","parameters":{"type":"object"},"strict":true},
                       {"name":"g","description":"G","parameters":null}],
              "tool_choice":"required","seed":7,"reasoning_effort":"high",
              "response_format":{"type":"json_object"},"metadata":{"session_id":"s"})"),
       R"({"messages":[],"temperature":0.5,"stop_sequences":[],
           "tools":[{"name":"f","description":null,"input_schema":{"type":"object"}},
                    {"name":"g","description":"G","input_schema":null}],
           "tool_choice":{"type":"any"}})",
       ""},
      {"tool_choice_auto", req(R"("messages":[],"tool_choice":"auto")"),
       R"({"messages":[],"tool_choice":{"type":"auto"}})", ""},
      {"tool_choice_named", req(R"("messages":[],"tool_choice":{"name":"f"})"),
       R"({"messages":[],"tool_choice":{"type":"tool","name":"f"}})", ""},
      {"tool_choice_none_removes_base_tools", req(R"("messages":[],"tool_choice":"none",
              "extensions":{"anthropic":{"tools":[{"name":"b"}],"tool_choice":{"type":"auto"}}})"),
       R"({"messages":[],"tool_choice":{"type":"auto"}})", ""},
      {"thinking_disabled_removes_base", req(R"("messages":[],"thinking":{"enabled":false},
              "extensions":{"anthropic":{"thinking":{"type":"enabled","budget_tokens":9}}})"),
       R"({"messages":[]})", ""},
      {"thinking_without_budget", req(R"("messages":[],"thinking":{"enabled":true})"),
       R"({"messages":[],"thinking":{"type":"enabled"}})", ""},
      {"thinking_with_budget",
       req(R"("messages":[],"thinking":{"enabled":true,"budget_tokens":1024})"),
       R"({"messages":[],"thinking":{"type":"enabled","budget_tokens":1024}})", ""},
      {"base_system_string_kept", req(R"("messages":[],"extensions":{"anthropic":{"system":"S"}})"),
       R"({"messages":[],"system":"S"})", ""},
      {"base_system_string_replaced",
       req(R"("messages":[{"role":"system","content":"a"}],"extensions":{"anthropic":{"system":"S"}})"),
       R"({"messages":[],"system":[{"type":"text","text":"a"}]})", ""},
      {"system_marker_by_position",
       req(R"("messages":[{"role":"system","content":"a"},{"role":"system","content":"b"},
                          {"role":"developer","content":"c"}],
              "extensions":{"anthropic":{"system":[{"type":"text","text":"old",
                                                    "cache_control":{"type":"ephemeral"}}]}})"),
       R"({"messages":[],"system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},
                                   {"type":"text","text":"b"},{"type":"text","text":"c"}]})",
       ""},
      {"system_markers_any_type_and_gaps",
       req(R"("messages":[{"role":"system","content":"a"},{"role":"system","content":"b"}],
              "extensions":{"anthropic":{"system":["x",{"cache_control":null}]}})"),
       R"({"messages":[],"system":[{"type":"text","text":"a"},
                                   {"type":"text","text":"b","cache_control":null}]})",
       ""},
      {"tool_marker_by_name",
       req(R"("messages":[],"tools":[{"name":"f","parameters":{}},{"name":"g","parameters":{}}],
              "extensions":{"anthropic":{"tools":[{"name":"f"},{"name":"g","cache_control":1},
                                                  {"name":"f","cache_control":{"type":"ephemeral"}},
                                                  {"name":"f","cache_control":2}]}})"),
       R"({"messages":[],"tools":[
            {"name":"f","description":null,"input_schema":{},"cache_control":{"type":"ephemeral"}},
            {"name":"g","description":null,"input_schema":{},"cache_control":1}]})",
       ""},
      {"base_tools_kept_without_request_tools",
       req(R"("messages":[],"extensions":{"anthropic":{"tools":[{"name":"f"}]}})"),
       R"({"messages":[],"tools":[{"name":"f"}]})", ""},
      {"base_members_pass_model_and_messages_overwritten",
       req(R"("messages":[],"extensions":{"anthropic":{"model":"x","messages":[1],"metadata":{"user_id":"u"},
              "top_k":5},"openai":{"n":2}})"),
       R"({"messages":[],"metadata":{"user_id":"u"},"top_k":5})", ""},
      {"base_array_ignored", req(R"("messages":[],"extensions":{"anthropic":[1]})"),
       R"({"messages":[]})", ""},
      {"base_string_ignored", req(R"("messages":[],"extensions":{"anthropic":"x"})"),
       R"({"messages":[]})", ""},

      // Failures, in checking order.
      {"validation_first",
       R"({"model":" ","messages":[{"role":"function","name":"f","content":"x"}]})", "",
       "model must not be empty"},
      {"function_role", req(R"("messages":[{"role":"function","name":"f","content":"x"}])"), "",
       "Anthropic Messages does not support legacy function-role results; use tool"},
      {"system_non_text",
       req(R"("messages":[{"role":"developer","content":[{"type":"text","text":"a"},
                                                           {"type":"image_url","image_url":"u"}]}])"),
       "", "Anthropic system/developer messages support text parts only"},
      {"audio_part",
       req(R"("messages":[{"role":"user","content":[{"type":"input_audio","data":"d","format":"wav"}]}])"),
       "", "Anthropic codec does not support audio/file content parts yet"},
      {"file_part_in_tool_result",
       req(R"("messages":[{"role":"tool","tool_call_id":"t","content":[{"type":"file","file_id":"f"}]}])"),
       "", "Anthropic codec does not support audio/file content parts yet"},
      {"first_failing_part_decides",
       req(R"("messages":[{"role":"user","content":[{"type":"image_url","image_url":"data:image/png,QUJD"},
                                                     {"type":"file"}]}])"),
       "", "invalid base64 image data URL"},
      {"content_before_tool_calls",
       req(R"("messages":[{"role":"assistant","content":[{"type":"file"}],
                           "tool_calls":[{"id":"c","name":"f","arguments":""}]}])"),
       "", "Anthropic codec does not support audio/file content parts yet"},
      {"empty_arguments",
       req(R"("messages":[{"role":"assistant","tool_calls":[{"id":"c1","name":"f","arguments":""}]}])"),
       "", arguments_error("c1", "")},
      {"arguments_not_json",
       req(R"("messages":[{"role":"assistant","tool_calls":[{"id":"c9","name":"f","arguments":"{\"a\":"}]}])"),
       "", arguments_error("c9", R"({"a":)")},
      {"bad_message_beats_missing_max",
       R"({"model":"m","messages":[{"role":"function","name":"f","content":"x"}]})", "",
       "Anthropic Messages does not support legacy function-role results; use tool"},
      {"missing_max", R"({"model":"m","messages":[]})", "", "Anthropic requires max_output_tokens"},
      {"base_max_tokens_does_not_count",
       R"({"model":"m","messages":[],"extensions":{"anthropic":{"max_tokens":5}}})", "",
       "Anthropic requires max_output_tokens"},
  };
}

class AnthropicEncoder : public testing::TestWithParam<Case> {};

TEST_P(AnthropicEncoder, BodyOrError) {
  const Case& c = GetParam();
  // Builds the typed request from the row's JSON text.
  const chat::ChatRequestV1 request = request_from(c.request);
  // Stays nullopt for error rows, so only c.error is to be matched.
  std::optional<json::Value> expected;
  if (!c.body.empty()) {
    expected = parsed(c.body);
    // model and max_tokens are set here rather than written into every row. from_u64(64) matches
    // req's max_output_tokens.
    expected->set("model", json::Value(request.model));
    expected->set("max_tokens", json::Value::from_u64(64));
  }
  velmar_test::expect_encoded(encode_anthropic_request(request), expected, c.error);
}

INSTANTIATE_TEST_SUITE_P(Typed, AnthropicEncoder, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
