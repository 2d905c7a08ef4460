/*
 * Checks the streaming decoder for the OpenAI Responses event format. Each Case holds raw
 * server-sent-event bytes. decode_every_framing feeds them to the handler from
 * make_responses_stream_handler under each chunking the framing harness produces, and render turns
 * the decoded items into text that is compared with the expected list. The small builders assemble
 * wire lines so the table reads as a sequence of events, and the usage helpers produce the text of
 * expected usage items. A Case may replace the closing facts the transport hands over at the end,
 * which decide whether a usage item follows the finish.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "providers/openai_responses_typed.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/codec_text.hpp"
#include "tests/cpp/support/framing.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace framing = velmar_test::framing;
namespace typed = velmar_providers::typed;
using velmar_core::usage::ParsedUsage;
using velmar_providers::openai_responses_typed::make_responses_stream_handler;
using namespace velmar_test::event_text;
using R = chat::FinishReasonV1;

// The usage item expected when the handler takes its usage from the transport's closing facts
// rather than from a terminal event. It applies the same conversion of closing_facts, with Final
// completeness and the harness attempt count, so it stays equal to whatever those facts hold.
std::string facts_usage() {
  return usage(typed::usage_from_facts(framing::closing_facts(), chat::UsageCompleteness::Final,
                                       framing::attempts));
}

// The usage item of a terminal event whose usage is {"input_tokens":12,
// "output_tokens":5,"input_tokens_details":{"cached_tokens":2},
// "output_tokens_details":{"reasoning_tokens":1}}.
std::string terminal_usage(std::string outcome) {
  // Built field by field to match what the handler derives from usage_json. tokens_in is 10
  // because the 12 input tokens include the 2 cached ones (12 - 2 = 10), while the cached count
  // goes to cache_read_tokens as a reported value.
  chat::UsageV2 u;
  u.tokens_in = 10;
  u.tokens_out = 5;
  u.cache_read_tokens = 2;
  u.cache_read_observation =
      velmar_core::cache_read::origin(velmar_core::cache_read::CacheReadStatus::Reported);
  // The single reasoning token is counted inside the 5 output tokens, hence reasoning_included.
  u.reasoning_tokens = 1;
  u.reasoning_included = true;
  u.completeness = chat::UsageCompleteness::Final;
  u.attempts = framing::attempts;
  // The outcome comes from the caller: "success" for response.completed, "incomplete" for
  // response.incomplete and "error" for response.failed in the table below.
  u.outcome = std::move(outcome);
  return usage(std::move(u));
}
// A "usage" member with no surrounding braces, so terminal() can splice it after other response
// members once the caller has written the comma.
constexpr std::string_view usage_json =
    R"("usage":{"input_tokens":12,"output_tokens":5,"input_tokens_details":{"cached_tokens":2},)"
    R"("output_tokens_details":{"reasoning_tokens":1}})";

// A bare data line, ended by the blank line that closes an event. With no event: line, the handler
// must tell the event kind from the JSON "type" member.
std::string sse_line(std::string_view json) {
  return "data: " + std::string(json) + "\n\n";
}
// Adds an event: name line before the data, so the cases exercise both the named and the unnamed
// form of the same event.
std::string event(std::string_view type, std::string_view json) {
  return "event: " + std::string(type) + "\n" + sse_line(json);
}
// Wraps response_members into the "response" object of a terminal event, and repeats the type both
// as the event name and in the JSON.
std::string terminal(std::string_view type, std::string_view response_members) {
  return event(type, R"({"type":")" + std::string(type) + R"(","response":{)" +
                         std::string(response_members) + "}}");
}
// call_id and arguments are pasted into JSON strings unescaped, so callers pass text already
// escaped for JSON, such as the backslash-quoted halves in cases(). The function name is always
// "f".
std::string added_call(int index, std::string_view call_id, std::string_view arguments = "") {
  return sse_line(R"({"type":"response.output_item.added","output_index":)" +
                  std::to_string(index) + R"(,"item":{"type":"function_call","call_id":")" +
                  std::string(call_id) + R"(","name":"f","arguments":")" + std::string(arguments) +
                  R"("}})");
}
std::string arg_delta(std::string_view index, std::string_view delta) {
  return sse_line(R"({"type":"response.function_call_arguments.delta","output_index":)" +
                  std::string(index) + R"(,"delta":")" + std::string(delta) + R"("})");
}
std::string arg_done(int index, std::string_view arguments) {
  return sse_line(R"({"type":"response.function_call_arguments.done","output_index":)" +
                  std::to_string(index) + R"(,"arguments":")" + std::string(arguments) + R"("})");
}
// item is spliced in as raw JSON, which lets cases send items with no type or with non-string
// arguments.
std::string item_done(int index, std::string_view item) {
  return sse_line(R"({"type":"response.output_item.done","output_index":)" + std::to_string(index) +
                  R"(,"item":)" + std::string(item) + "}");
}

// One table row: the bytes fed as a single stream, the expected rendered items, and optional
// closing facts.
struct Case {
  std::string name;
  std::string bytes;
  // Expected items as rendered text, in emission order, ending with the final usage and finish or
  // with the failure that ends the stream.
  std::vector<std::string> expected;
  // The closing chunk's final facts; nothing: none.
  std::optional<ParsedUsage> facts = framing::closing_facts();
};

std::vector<Case> cases() {
  // A text delta line reused ahead of other events. As the first content of a stream, it makes the
  // handler emit a start with no id.
  const std::string hi = sse_line(R"({"type":"response.output_text.delta","delta":"Hi"})");
  // The backslashes survive the raw string, so inside a JSON string half1 reads as {"city": and
  // half2 as "Oslo"}. The expected args items hold this unescaped text.
  const std::string half1 = R"({\"city\":)";
  const std::string half2 = R"(\"Oslo\"})";
  const std::string whole = half1 + half2;
  // A finished function_call item whose arguments equal whole, so item_done agrees with what the
  // deltas or the done event already delivered. conflicting_item_done sends it after different
  // arguments in order to get a failure.
  const std::string done_item =
      R"({"type":"function_call","call_id":"c1","name":"f","arguments":")" + whole + R"("})";
  // The table pins these rules. The first text or refusal delta brings a start with no id and the
  // request model, while a leading reasoning delta does not. output_item.added opens a call for
  // each output_index; a done event whose arguments differ from the streamed ones fails, and so
  // does a delta for no open call. A terminal event maps its status to a finish reason and puts
  // its usage before the finish, or the closing facts after it when usage is absent or null. An
  // error event fails with the nested message, else the top one, else a fixed text.
  return {
      {"created_names_the_response",
       event(
           "response.created",
           R"({"type":"response.created","response":{"id":"r1","model":"m","status":"in_progress"}})") +
           sse_line(R"({"type":"response.created","response":{"id":"r2"}})"),
       {start("r1", "m"), start("r2", "req-model"), facts_usage(), finish(R::Unknown)}},
      {"synthetic_start_then_a_real_one",
       hi + sse_line(R"({"type":"response.output_text.delta","delta":""})") +
           sse_line(R"({"type":"response.created","response":{"id":"r"}})"),
       {start(std::nullopt, "req-model"), text("Hi"), text(""), start("r", "req-model"),
        facts_usage(), finish(R::Unknown)}},
      {"reasoning_first_has_no_start",
       sse_line(R"({"type":"response.reasoning_summary_text.delta","delta":"think"})") +
           sse_line(R"({"type":"response.refusal.delta","delta":"no"})") +
           sse_line(R"({"type":"response.refusal.delta","delta":5})"),
       {reasoning("think"), start(std::nullopt, "req-model"), refusal("no"), facts_usage(),
        finish(R::Unknown)}},
      {"call_streamed_then_done",
       added_call(2, "c1") + arg_delta("2", half1) + arg_delta("2", half2) + arg_done(2, whole) +
           item_done(2, done_item),
       {start(std::nullopt, "req-model"), call_start(2, "c1", "f"), args(2, R"({"city":)"),
        args(2, R"("Oslo"})"), call_end(2), facts_usage(), finish(R::Unknown)}},
      {"call_done_without_deltas",
       added_call(2, "c1") + arg_done(2, whole) + item_done(2, done_item),
       {start(std::nullopt, "req-model"), call_start(2, "c1", "f"), args(2, R"({"city":"Oslo"})"),
        call_end(2), facts_usage(), finish(R::Unknown)}},
      {"call_completed_by_its_item",
       added_call(2, "c1") + arg_delta("2", half1) + item_done(2, done_item),
       {start(std::nullopt, "req-model"), call_start(2, "c1", "f"), args(2, R"({"city":)"),
        args(2, R"("Oslo"})"), call_end(2), facts_usage(), finish(R::Unknown)}},
      {"arguments_on_the_added_item",
       added_call(0, "c1", whole) + arg_done(0, whole) + item_done(0, done_item),
       {start(std::nullopt, "req-model"), call_start(0, "c1", "f"), args(0, R"({"city":"Oslo"})"),
        call_end(0), facts_usage(), finish(R::Unknown)}},
      {"added_item_replaces_an_open_call",
       added_call(1, "a", "{") + added_call(1, "b") + arg_done(1, "{}"),
       {start(std::nullopt, "req-model"), call_start(1, "a", "f"), args(1, "{"),
        call_start(1, "b", "f"), args(1, "{}"), facts_usage(), finish(R::Unknown)}},
      {"conflicting_done",
       added_call(2, "c1") + arg_delta("2", "{\\\"b\\\"") + arg_done(2, whole) + hi,
       {start(std::nullopt, "req-model"), call_start(2, "c1", "f"), args(2, R"({"b")"),
        failure("conflicting completed tool arguments")}},
      {"conflicting_item_done",
       added_call(2, "c1") + arg_done(2, "{}") + item_done(2, done_item),
       {start(std::nullopt, "req-model"), call_start(2, "c1", "f"), args(2, "{}"),
        failure("conflicting completed tool arguments")}},
      // Deltas read as the host gets them, after the frame joins a character
      // split between two of them, agree with the final text: a surrogate
      // pair split in two, or a UTF-8 sequence cut by bytes.
      {"split_pair_then_done",
       added_call(0, "c1") + arg_delta("0", R"({\"a\":\"x\ud83d)") +
           arg_delta("0", R"(\ude00y\"})") + arg_done(0, R"({\"a\":\"x\ud83d\ude00y\"})") +
           item_done(0, R"({"arguments":"{\"a\":\"x\ud83d\ude00y\"}"})"),
       {start(std::nullopt, "req-model"), call_start(0, "c1", "f"), args(0, R"({"a":"x)"),
        args(0, "\xF0\x9F\x98\x80y\"}"), call_end(0), facts_usage(), finish(R::Unknown)}},
      {"split_sequence_then_item_done",
       added_call(0, "c1") + arg_delta("0", "{\\\"a\\\":\\\"x\xF0\x9F") +
           arg_delta("0", "\x98\x80y\\\"}") +
           item_done(0, R"({"arguments":"{\"a\":\"x)"
                        "\xF0\x9F\x98\x80"
                        R"(y\"}"})"),
       {start(std::nullopt, "req-model"), call_start(0, "c1", "f"), args(0, R"({"a":"x)"),
        args(0, "\xF0\x9F\x98\x80y\"}"), call_end(0), facts_usage(), finish(R::Unknown)}},
      // The final text completes the half that the frame still holds.
      {"done_completes_a_held_high_surrogate",
       added_call(0, "c1") + arg_delta("0", R"({\"a\":\"x\ud83d)") +
           arg_done(0, R"({\"a\":\"x\ud83d\ude00y\"})"),
       {start(std::nullopt, "req-model"), call_start(0, "c1", "f"), args(0, R"({"a":"x)"),
        args(0, "\xF0\x9F\x98\x80y\"}"), facts_usage(), finish(R::Unknown)}},
      {"item_done_completes_a_held_sequence",
       added_call(0, "c1") + arg_delta("0", "x\xE2\x82") +
           item_done(0, R"({"arguments":"x)"
                        "\xE2\x82\xAC"
                        R"(y"})"),
       {start(std::nullopt, "req-model"), call_start(0, "c1", "f"), args(0, "x"),
        args(0, "\xE2\x82\xACy"), call_end(0), facts_usage(), finish(R::Unknown)}},
      // A half that nothing completes reads as U+FFFD in both.
      {"lone_half_reads_alike",
       added_call(0, "c1") + arg_delta("0", R"(x\ud83d)") + arg_delta("0", "y") +
           arg_done(0, R"(x\ud83dy)"),
       {start(std::nullopt, "req-model"), call_start(0, "c1", "f"), args(0, "x"),
        args(0, "\xEF\xBF\xBDy"), facts_usage(), finish(R::Unknown)}},
      {"held_prefix_unfinished_in_the_final_text",
       added_call(0, "c1") + arg_delta("0", "x\xF0\x9F") + arg_done(0, "x\xF0\x9Fy"),
       {start(std::nullopt, "req-model"), call_start(0, "c1", "f"), args(0, "x"),
        args(0, "\xEF\xBF\xBDy"), facts_usage(), finish(R::Unknown)}},
      // Another call's delta makes the frame let go of the held half: the
      // host got two U+FFFD, not the final text's character.
      {"half_let_go_at_another_call",
       added_call(0, "c0") + added_call(1, "c1") + arg_delta("0", R"(x\ud83d)") +
           arg_delta("1", "z") + arg_delta("0", R"(\ude00)") + arg_done(0, R"(x\ud83d\ude00)"),
       {start(std::nullopt, "req-model"), call_start(0, "c0", "f"), call_start(1, "c1", "f"),
        args(0, "x"), args(0, "\xEF\xBF\xBD"), args(1, "z"), args(0, "\xEF\xBF\xBD"),
        failure("conflicting completed tool arguments")}},
      // Another character than the held half belongs to is still a conflict.
      {"held_half_of_another_pair",
       added_call(0, "c1") + arg_delta("0", R"(x\ud83d)") + arg_done(0, R"(x\ud83e\udd16)"),
       {start(std::nullopt, "req-model"), call_start(0, "c1", "f"), args(0, "x"),
        args(0, "\xEF\xBF\xBD"), failure("conflicting completed tool arguments")}},
      {"delta_without_open_call",
       hi + arg_delta("5", "x"),
       {start(std::nullopt, "req-model"), text("Hi"),
        failure("tool arguments delta without an open call")}},
      {"delta_after_completion",
       added_call(0, "c1") + arg_done(0, "{}") + arg_delta("0", "") + arg_delta("0", "x"),
       {start(std::nullopt, "req-model"), call_start(0, "c1", "f"), args(0, "{}"), args(0, ""),
        failure("tool arguments delta after completion")}},
      {"done_without_open_call",
       arg_done(3, "{}"),
       {failure("completed tool arguments without an open call")}},
      {"non_string_members_ignore_the_event",
       added_call(0, "c1") +
           sse_line(
               R"({"type":"response.function_call_arguments.delta","output_index":9,"delta":1})") +
           sse_line(R"({"type":"response.function_call_arguments.done","output_index":9})") +
           sse_line(R"({"type":"response.output_text.delta"})") +
           item_done(0, R"({"arguments":7})"),
       {start(std::nullopt, "req-model"), call_start(0, "c1", "f"), call_end(0), facts_usage(),
        finish(R::Unknown)}},
      {"message_item_opens_no_call",
       sse_line(
           R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m"}})") +
           item_done(0, R"({"type":"message"})") +
           sse_line(
               R"({"type":"response.output_item.added","item":{"type":"function_call","name":"f"}})"),
       {start(std::nullopt, "req-model"), facts_usage(), finish(R::Unknown)}},
      {"output_index_keeps_its_low_32_bits",
       added_call(0, "c1") +
           sse_line(R"({"type":"response.output_item.added","output_index":4294967298,)"
                    R"("item":{"type":"function_call","call_id":"c2","name":"g"}})") +
           arg_delta("2", "w") + arg_delta("4294967298", "x") + arg_delta("-1", "y") +
           arg_delta("0.5", "z"),
       {start(std::nullopt, "req-model"), call_start(0, "c1", "f"), call_start(2, "c2", "g"),
        args(2, "w"), args(2, "x"), args(0, "y"), args(0, "z"), facts_usage(), finish(R::Unknown)}},
      {"completed_with_usage_and_an_open_call",
       added_call(4, "c4") + added_call(1, "c1") +
           terminal("response.completed", R"("status":"completed",)" + std::string(usage_json)),
       {start(std::nullopt, "req-model"), call_start(4, "c4", "f"), call_start(1, "c1", "f"),
        terminal_usage("success"), call_end(1), call_end(4), finish(R::ToolCalls)}},
      {"incomplete_for_length",
       hi + terminal(
                "response.incomplete",
                R"("status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)" +
                    std::string(usage_json)),
       {start(std::nullopt, "req-model"), text("Hi"), terminal_usage("incomplete"),
        finish(R::Length)}},
      {"failed_is_no_error_item",
       terminal("response.failed",
                R"("status":"failed","error":{"message":"boom"},)" + std::string(usage_json)) +
           terminal("response.failed", R"("status":"failed","output":[{"type":"function_call"}],)" +
                                           std::string(usage_json)),
       {terminal_usage("error"), finish(R::Unknown), terminal_usage("error"),
        finish(R::ToolCalls)}},
      // A terminal event without usage leaves the usage to the transport's
      // facts, which follow the finish.
      {"terminal_without_usage_takes_the_facts",
       terminal("response.completed", R"("status":"completed")"),
       {finish(R::Stop), facts_usage()}},
      // "usage": null is no usage: no zero "final" record, and the facts still count.
      {"terminal_with_null_usage_takes_the_facts",
       terminal("response.completed", R"("status":"completed","usage":null)"),
       {finish(R::Stop), facts_usage()}},
      {"terminal_with_null_usage_and_no_facts",
       terminal("response.completed", R"("status":"completed","usage":null)"),
       {finish(R::Stop)},
       std::nullopt},
      {"terminal_without_response",
       sse_line(R"({"type":"response.completed"})"),
       {finish(R::Unknown), facts_usage()}},
      // The terminal line may arrive without its line feed; its usage is
      // still the only usage item.
      {"unterminated_terminal_line",
       hi + "data: " + R"({"type":"response.completed","response":{"status":"completed",)" +
           std::string(usage_json) + "}}",
       {start(std::nullopt, "req-model"), text("Hi"), terminal_usage("success"), finish(R::Stop)}},
      {"end_without_terminal_leaves_calls_open",
       added_call(0, "c1"),
       {start(std::nullopt, "req-model"), call_start(0, "c1", "f"), facts_usage(),
        finish(R::Unknown)}},
      {"error_nested_message",
       hi +
           event("error",
                 R"({"type":"error","error":{"message":"bad","code":"x"},"message":"top"})") +
           hi,
       {start(std::nullopt, "req-model"), text("Hi"), failure("bad")}},
      {"error_top_message", sse_line(R"({"type":"error","message":"m"})"), {failure("m")}},
      {"error_without_message",
       sse_line(R"({"type":"error"})"),
       {failure("OpenAI Responses stream error")}},
      {"error_nested_message_not_a_string",
       sse_line(R"({"type":"error","error":{"message":5},"message":"m"})"),
       {failure("OpenAI Responses stream error")}},
      {"error_member_without_message",
       sse_line(R"({"type":"error","error":{},"message":"m"})"),
       {failure("m")}},
  };
}

// No fixture state; the class only binds the Case parameter type for TEST_P.
class ResponsesStream : public testing::TestWithParam<Case> {};

// Each case runs under every framing, so an expected list must hold however the harness splits the
// bytes into chunks.
TEST_P(ResponsesStream, EventsUnderEveryFraming) {
  const Case& c = GetParam();
  // "req-model" is the request's model. It appears in synthetic starts, and in starts whose
  // response object has no model, as r2 in the first case shows.
  EXPECT_EQ(framing::render(framing::decode_every_framing(make_responses_stream_handler,
                                                          "req-model", c.bytes, c.facts)),
            c.expected);
}

// The case name becomes the instance name, so names must be unique and made only of letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Typed, ResponsesStream, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
