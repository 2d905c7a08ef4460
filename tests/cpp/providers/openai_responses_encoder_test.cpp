/*
 * Checks the typed Responses request encoder against a table of cases. Each Case pairs a profile
 * and a chat request, written as JSON, with either the body the encoder should produce or the
 * error it should return. cases() builds that table. The parameterized test parses each request,
 * adds the request's model to the expected body, and passes the encoder's result to
 * expect_encoded. The failure cases are ordered so that each request also breaks a check that runs
 * later, which pins down which check the encoder applies first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chat_request.hpp"
#include "platform/json.hpp"
#include "providers/openai_responses_typed.hpp"
#include "tests/cpp/support/codec_text.hpp"
#include "tests/cpp/support/json_text.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
using velmar_providers::openai_responses_typed::encode_responses_request_for_profile;
using velmar_providers::openai_responses_typed::ResponsesProfile;
using velmar_test::parsed;
using velmar_test::request_from;

// Short names for the two profiles so that table rows stay readable; every row starting with codex
// expects the Codex-only rules.
constexpr auto standard = ResponsesProfile::Standard;
constexpr auto codex = ResponsesProfile::ChatGptCodex;

// Wraps comma-separated members in an object that already holds "model":"gpt". For example,
// req(R"("messages":[])") yields {"model":"gpt","messages":[]}. The caller must not supply braces
// or a leading comma.
std::string req(const std::string& members) {
  return R"({"model":"gpt",)" + members + "}";
}

// The input item a plain user string "hi" is expected to become: a message item whose content is a
// single input_text part. Several rows splice it into their expected input array.
constexpr std::string_view user_hi =
    R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]})";

// One table row; exactly one of body and error is meant to be non-empty.
struct Case {
  // Becomes the gtest parameter name through the lambda on the instantiation, so it must be unique
  // and use only letters, digits and underscores.
  std::string name;
  ResponsesProfile profile;
  // The complete chat request JSON, parsed by request_from before encoding.
  std::string request;
  // The expected body without "model" (added below); empty when `error` is expected.
  std::string body;
  // The exact message the encoder's error must carry; empty for rows that expect a body.
  std::string error;
};

// Returns a fresh table on each call; ValuesIn takes its elements when the suite is instantiated.
std::vector<Case> cases() {
  // hi is copied to a std::string so that it can be joined with + into the expected bodies below.
  const std::string hi = std::string(user_hi);
  // The rows expect the following. Members of the openai_responses extension are copied into the
  // body, except that its model is never used. Its input_items are appended after the converted
  // messages. An extension that is a string, or input_items that are an object, is ignored. An
  // assistant message splits into output_text, refusal and function_call items. thinking and
  // metadata are not emitted. A json_schema response_format is flattened into text.format and
  // replaces the extension's text. reasoning_effort overrides the extension's effort, but is
  // dropped when the extension's reasoning is not an object. In Codex, system and developer
  // messages are joined by a blank line into instructions, even when a part is empty. Extension
  // instructions win over those messages. store is forced to false, stream to true, temperature
  // and max_output_tokens are dropped, and include defaults unless the extension sets it.
  return {
      {"user_string", standard, req(R"("messages":[{"role":"user","content":"hi"}])"),
       R"({"input":[)" + hi + "]}", ""},
      {"extension_copy_and_input_items", standard,
       req(R"("messages":[{"role":"user","content":"hi"}],
              "extensions":{"openai_responses":{"store":true,"model":"x","parallel_tool_calls":false,
                "input_items":[{"type":"function_call_output","call_id":"c1","output":"ok"}]}})"),
       R"({"input":[)" + hi +
           R"(,{"type":"function_call_output","call_id":"c1","output":"ok"}],
           "store":true,"parallel_tool_calls":false})",
       ""},
      {"extension_string_ignored", standard,
       req(R"("messages":[],"extensions":{"openai_responses":"x"})"), R"({"input":[]})", ""},
      {"input_items_object_dropped", standard,
       req(R"("messages":[],"extensions":{"openai_responses":{"input_items":{"a":1}}})"),
       R"({"input":[]})", ""},
      {"assistant_three_items", standard,
       req(R"("messages":[{"role":"assistant","content":"a","refusal":"no",
                           "tool_calls":[{"id":"c1","name":"f","arguments":"{\"x\":"}]}])"),
       R"({"input":[
            {"type":"message","role":"assistant","content":[{"type":"output_text","text":"a"}]},
            {"type":"message","role":"assistant","content":[{"type":"refusal","refusal":"no"}]},
            {"type":"function_call","call_id":"c1","name":"f","arguments":"{\"x\":"}]})",
       ""},
      {"assistant_calls_only", standard,
       req(R"("messages":[{"role":"assistant","tool_calls":[{"id":"a","name":"f","arguments":"1"},
                                                            {"id":"b","name":"g","arguments":""}]}])"),
       R"({"input":[{"type":"function_call","call_id":"a","name":"f","arguments":"1"},
                    {"type":"function_call","call_id":"b","name":"g","arguments":""}]})",
       ""},
      {"tool_outputs", standard,
       req(R"("messages":[{"role":"tool","tool_call_id":"c1","content":"plain"},
                          {"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"ok"},
                            {"type":"input_audio","data":"d","format":"wav"}]}])"),
       R"({"input":[{"type":"function_call_output","call_id":"c1","output":"plain"},
                    {"type":"function_call_output","call_id":"c2","output":[{"type":"text","text":"ok"},
                      {"type":"input_audio","data":"d","format":"wav"}]}]})",
       ""},
      {"input_parts", standard,
       req(R"("messages":[{"role":"user","content":[{"type":"image_url","image_url":"u"},
                                                     {"type":"image_url","image_url":"v","detail":"low"},
                                                     {"type":"file","file_id":"f"}]},
                          {"role":"user","content":[]}])"),
       R"({"input":[{"type":"message","role":"user","content":[
              {"type":"input_image","image_url":"u","detail":null},
              {"type":"input_image","image_url":"v","detail":"low"},
              {"type":"input_file","file_id":"f","file_data":null,"filename":null}]},
            {"type":"message","role":"user","content":[]}]})",
       ""},
      {"developer_kept_in_standard", standard,
       req(R"("messages":[{"role":"developer","content":"d"}],
              "extensions":{"openai_responses":{"instructions":"I"}})"),
       R"({"input":[{"type":"message","role":"developer","content":[{"type":"input_text","text":"d"}]}],
           "instructions":"I"})",
       ""},
      {"tools_flat", standard,
       req(R"("messages":[],"tools":[{"name":"f","parameters":{"type":"object"}},
                                     {"name":"g","description":"G","parameters":{},"strict":false}],
              "tool_choice":"auto")"),
       R"({"input":[],"tool_choice":"auto","tools":[
            {"type":"function","name":"f","description":null,"parameters":{"type":"object"},"strict":null},
            {"type":"function","name":"g","description":"G","parameters":{},"strict":false}]})",
       ""},
      {"named_choice_without_tools_keeps_extension_tools", standard,
       req(R"("messages":[],"tool_choice":{"name":"f"},"extensions":{"openai_responses":{"tools":[1]}})"),
       R"({"input":[],"tool_choice":{"type":"function","name":"f"},"tools":[1]})", ""},
      {"scalars", standard,
       req(R"("messages":[],"temperature":0.25,"max_output_tokens":9,"tool_choice":"none",
              "thinking":{"enabled":true},"metadata":{"run_id":"r"})"),
       R"({"input":[],"temperature":0.25,"max_output_tokens":9,"tool_choice":"none"})", ""},
      {"json_schema_flattened", standard,
       req(R"("messages":[],"response_format":{"type":"json_schema",
              "json_schema":{"name":"s","schema":{"type":"object"},"description":"d"}},
              "extensions":{"openai_responses":{"text":{"verbosity":"low"}}})"),
       R"({"input":[],"text":{"format":{"type":"json_schema","name":"s","schema":{"type":"object"},
           "strict":false}}})",
       ""},
      {"json_schema_strict_null_and_missing", standard,
       req(R"("messages":[],"response_format":{"type":"json_schema","json_schema":{"strict":null}})"),
       R"({"input":[],"text":{"format":{"type":"json_schema","name":null,"schema":null,"strict":null}}})",
       ""},
      {"json_schema_missing_entirely", standard,
       req(R"("messages":[],"response_format":{"type":"json_schema"})"),
       R"({"input":[],"text":{"format":{"type":"json_schema","name":null,"schema":null,"strict":false}}})",
       ""},
      {"other_format_unchanged", standard,
       req(R"("messages":[],"response_format":{"type":"text"})"),
       R"({"input":[],"text":{"format":{"type":"text"}}})", ""},
      {"scalar_format_unchanged", standard, req(R"("messages":[],"response_format":"x")"),
       R"({"input":[],"text":{"format":"x"}})", ""},
      {"effort_merged", standard, req(R"("messages":[],"reasoning_effort":"high",
              "extensions":{"openai_responses":{"reasoning":{"summary":"auto","effort":"low"}}})"),
       R"({"input":[],"reasoning":{"effort":"high","summary":"auto"}})", ""},
      {"effort_inserted", standard, req(R"("messages":[],"reasoning_effort":"low")"),
       R"({"input":[],"reasoning":{"effort":"low"}})", ""},
      {"effort_dropped_on_non_object", standard,
       req(R"("messages":[],"reasoning_effort":"high","extensions":{"openai_responses":{"reasoning":"x"}})"),
       R"({"input":[],"reasoning":"x"})", ""},

      {"codex_instructions_joined", codex,
       req(R"("messages":[{"role":"system","content":"A"},{"role":"user","content":"hi"},
                          {"role":"developer","content":"B"}],"temperature":1.0,"max_output_tokens":5,
              "extensions":{"openai_responses":{"temperature":0.1}})"),
       R"({"input":[)" + hi + R"(],"instructions":"A\n\nB","store":false,"stream":true,
           "include":["reasoning.encrypted_content"]})",
       ""},
      {"codex_empty_contribution_keeps_place", codex,
       req(R"("messages":[{"role":"system","content":"A"},{"role":"developer","content":[]},
                          {"role":"system","content":" C "}])"),
       R"({"input":[],"instructions":"A\n\n\n\n C ","store":false,"stream":true,
           "include":["reasoning.encrypted_content"]})",
       ""},
      {"codex_parts_concatenated", codex,
       req(R"("messages":[{"role":"developer","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])"),
       R"({"input":[],"instructions":"ab","store":false,"stream":true,
           "include":["reasoning.encrypted_content"]})",
       ""},
      {"codex_base_instructions_untrimmed", codex,
       req(R"("messages":[{"role":"developer","content":"ignored"}],
              "extensions":{"openai_responses":{"instructions":"  X  ","include":[],"store":true}})"),
       R"({"input":[],"instructions":"  X  ","store":false,"stream":true,"include":[]})", ""},
      {"codex_include_null_stays", codex,
       req(R"("messages":[{"role":"system","content":"A"}],"extensions":{"openai_responses":{"include":null}})"),
       R"({"input":[],"instructions":"A","store":false,"stream":true,"include":null})", ""},

      // Failures, in checking order.
      {"validation_first", standard, R"({"model":"","messages":[],"stop":["x"]})", "",
       "model must not be empty"},
      {"stop_before_seed", standard, req(R"("messages":[],"stop":["x"],"seed":1)"), "",
       "OpenAI Responses does not support the Chat Completions stop field"},
      {"empty_stop", standard, req(R"("messages":[],"stop":[])"), "",
       "OpenAI Responses does not support the Chat Completions stop field"},
      {"seed", standard,
       req(R"("messages":[{"role":"function","name":"f","content":"x"}],"seed":1)"), "",
       "OpenAI Responses does not support the Chat Completions seed field"},
      {"function_role", standard,
       req(R"("messages":[{"role":"user","content":"hi"},{"role":"function","name":"f","content":"x"},
                          {"role":"user","content":[{"type":"input_audio","data":"d","format":"f"}]}])"),
       "",
       "legacy function-role messages cannot be linked losslessly in Responses; use role=tool with "
       "tool_call_id"},
      {"input_audio_user", standard,
       req(R"("messages":[{"role":"user","content":[{"type":"input_audio","data":"d","format":"f"}]}])"),
       "", "input_audio is not represented by the Responses HTTP content-item contract"},
      {"input_audio_assistant", standard,
       req(R"("messages":[{"role":"assistant","content":[{"type":"input_audio","data":"d","format":"f"}]}])"),
       "", "input_audio is not represented by the Responses HTTP content-item contract"},
      {"assistant_image", standard,
       req(R"("messages":[{"role":"assistant","content":[{"type":"text","text":"t"},
                                                          {"type":"image_url","image_url":"u"}]}])"),
       "", "assistant Responses history currently supports text output only"},
      {"assistant_file", standard,
       req(R"("messages":[{"role":"assistant","content":[{"type":"file"}]}])"), "",
       "assistant Responses history currently supports text output only"},
      {"codex_message_error_first", codex,
       req(R"("messages":[{"role":"developer","content":[{"type":"file"}]},
                          {"role":"user","content":[{"type":"input_audio","data":"d","format":"f"}]}])"),
       "", "input_audio is not represented by the Responses HTTP content-item contract"},
      {"codex_non_text_instruction_beats_base", codex,
       req(R"("messages":[{"role":"developer","content":[{"type":"image_url","image_url":"u"}]}],
              "extensions":{"openai_responses":{"instructions":"I"}})"),
       "", "ChatGPT Codex instructions support text content only"},
      {"codex_blank_base_and_no_messages", codex,
       req(R"("messages":[{"role":"user","content":"hi"}],
              "extensions":{"openai_responses":{"instructions":"   "}})"),
       "", "ChatGPT Codex Responses requires a non-empty developer or system instruction"},
      {"codex_blank_instructions", codex,
       req(R"("messages":[{"role":"system","content":" "},{"role":"developer","content":"\n"}])"),
       "", "ChatGPT Codex Responses requires a non-empty developer or system instruction"},
  };
}

// The fixture adds nothing; it exists only to bind Case as the parameter type for TEST_P.
class ResponsesEncoder : public testing::TestWithParam<Case> {};

// Runs once per table row: it encodes the request under the row's profile and compares the outcome
// with the expected body or error.
TEST_P(ResponsesEncoder, BodyOrError) {
  const Case& c = GetParam();
  const chat::ChatRequestV1 request = request_from(c.request);
  // Stays empty for error rows, so expect_encoded receives no body to compare.
  std::optional<json::Value> expected;
  if (!c.body.empty()) {
    expected = parsed(c.body);
    // Copies the model from the parsed request rather than hard-coding "gpt". This lets rows such
    // as validation_first use another model without repeating it in body.
    expected->set("model", json::Value(request.model));
  }
  // Receives both the optional body and the error string, and checks the encoder's result against
  // whichever the row supplies.
  velmar_test::expect_encoded(encode_responses_request_for_profile(request, c.profile), expected,
                              c.error);
}

// The lambda makes each row's name part of the test's name, so a failure reports the row that
// broke.
INSTANTIATE_TEST_SUITE_P(Typed, ResponsesEncoder, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
