// Text that a provider's stream sends as it is, whatever the family: a
// surrogate pair or a UTF-8 sequence split across two deltas of one kind
// (even with empty deltas between) reaches the host as the one character,
// and a lone surrogate escape or bytes that are not UTF-8 read as U+FFFD, as
// Python's decoder reads the kind's deltas in a row, instead of costing the
// whole delta.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/chat_response.hpp"
#include "platform/text.hpp"
#include "providers/anthropic_typed.hpp"
#include "providers/cohere_typed.hpp"
#include "providers/gemini_typed.hpp"
#include "providers/ollama_typed.hpp"
#include "providers/openai_responses_typed.hpp"
#include "providers/openai_typed.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/codec_text.hpp"
#include "tests/cpp/support/framing.hpp"

namespace {

namespace typed = velmar_providers::typed;
namespace text = velmar_platform::text;
using Event = velmar_core::chat::ChatStreamEventV1;

constexpr std::string_view wave = "\xF0\x9F\x91\x8B";  // U+1F44B, "\ud83d\udc4b"
constexpr std::string_view grin = "\xF0\x9F\x98\x80";  // U+1F600, "\ud83d\ude00"
// The UTF-8 bytes of U+FFFD; expected wherever a held half or bytes that cannot be finished have
// to be given up.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

// Builds a new string from the views in order. The same helper spells wire JSON and expected text,
// including strings of raw bytes that are not valid UTF-8.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

// What a host that joins the deltas sees.
struct Joined {
  std::string text;
  std::string reasoning;
  std::string arguments;
  std::string refusal;
};

// The four expected strings are what the host gets by joining every delta of that kind. A field
// left empty means that joining that kind gives no text, so a stray replacement character in the
// wrong kind fails the case.
struct Case {
  std::string name;
  typed::HandlerFactory family;
  std::string bytes;
  std::string text;
  std::string reasoning = {};
  std::string arguments = {};
  std::string refusal = {};
  // When given, the text deltas one by one: an empty delta keeps its event.
  std::vector<std::string> text_deltas = {};
};

// Wraps a raw delta object in one SSE data event of a choices chunk, ending with the blank line.
// The delta is pasted in unescaped, so callers pass JSON text, and raw bytes such as "\xFF" reach
// the decoder exactly as written.
std::string openai(std::string_view delta) {
  return cat({"data: {\"choices\":[{\"delta\":", delta, "}]}\n\n"});
}

// One delta of each family; `text` is the JSON string's body as sent.
std::string openai_text(std::string_view text) {
  return openai(cat({"{\"content\":\"", text, "\"}"}));
}
// type picks the delta kind (text_delta, thinking_delta, input_json_delta) and member names the
// field that carries the string, e.g. ("thinking_delta", "thinking", …) for reasoning.
std::string anthropic(std::string_view type, std::string_view member, std::string_view text) {
  return cat({"data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"", type,
              "\",\"", member, "\":\"", text, "\"}}\n\n"});
}
std::string anthropic_text(std::string_view text) {
  return anthropic("text_delta", "text", text);
}
// type is appended to "response.", so "output_text.delta" yields the event type
// response.output_text.delta and "refusal.delta" yields response.refusal.delta.
std::string responses(std::string_view type, std::string_view text) {
  return cat(
      {"data: {\"type\":\"response.", type, "\",\"output_index\":0,\"delta\":\"", text, "\"}\n\n"});
}
std::string responses_text(std::string_view text) {
  return responses("output_text.delta", text);
}
// part is one raw element of the parts array; gemini_text puts the string under "text", and the
// thought cases add "thought":true to the same part.
std::string gemini_part(std::string_view part) {
  return cat({"data: {\"candidates\":[{\"content\":{\"parts\":[", part, "]}}]}\n\n"});
}
std::string gemini_text(std::string_view text) {
  return gemini_part(cat({"{\"text\":\"", text, "\"}"}));
}
std::string cohere_text(std::string_view text) {
  return cat(
      {"data: {\"type\":\"content-delta\",\"index\":0,"
       "\"delta\":{\"message\":{\"content\":{\"text\":\"",
       text, "\"}}}}\n\n"});
}
// Ollama sends newline-delimited JSON, one object per line with no "data:" prefix and no blank
// line.
std::string ollama_text(std::string_view text) {
  return cat({"{\"message\":{\"content\":\"", text, "\"}}\n"});
}

// The handler factories as values, shared by the fixed rows and by text_families.
const typed::HandlerFactory openai_family = &typed::make_openai_stream_handler;
const typed::HandlerFactory anthropic_family =
    &velmar_providers::anthropic_typed::make_anthropic_stream_handler;
const typed::HandlerFactory responses_family =
    &velmar_providers::openai_responses_typed::make_responses_stream_handler;
const typed::HandlerFactory gemini_family =
    &velmar_providers::gemini_typed::make_gemini_stream_handler;
const typed::HandlerFactory cohere_family =
    &velmar_providers::cohere_typed::make_cohere_stream_handler;
const typed::HandlerFactory ollama_family =
    &velmar_providers::ollama_typed::make_ollama_stream_handler;

// Opens tool call index 0 with empty arguments, so the argument deltas that follow at index 0
// belong to a known call.
const std::string openai_call_start =
    openai(R"({"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":""}}]})");
// index selects which open call the arguments extend. sequence_then_another_call sends the two
// parts of one UTF-8 sequence to calls 0 and 1, and expects three replacements instead of one
// joined character.
std::string openai_arguments(int index, std::string_view text) {
  return openai(cat({"{\"tool_calls\":[{\"index\":", std::to_string(index),
                     ",\"function\":{\"arguments\":\"", text, "\"}}]}"}));
}
// Announces a function_call item at output_index 0 before any function_call_arguments.delta event
// for that index.
const std::string responses_call_start =
    "data: {\"type\":\"response.output_item.added\",\"output_index\":0,"
    "\"item\":{\"type\":\"function_call\",\"call_id\":\"c\",\"name\":\"f\"}}\n\n";
// Starts a tool_use block at index 0, so that the input_json_delta events at index 0 count as tool
// call arguments.
const std::string anthropic_call_start =
    "data: {\"type\":\"content_block_start\",\"index\":0,"
    "\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"f\",\"input\":{}}}\n\n";
// No start event goes before these deltas in the cases that use them; the expected arguments come
// from the deltas alone.
std::string cohere_arguments(std::string_view text) {
  return cat(
      {"data: {\"type\":\"tool-call-delta\",\"index\":0,"
       "\"delta\":{\"message\":{\"tool_calls\":{\"function\":{\"arguments\":\"",
       text, "\"}}}}}\n\n"});
}

const Case cases[] = {
    {"openai_split_pair", &typed::make_openai_stream_handler,
     openai(R"({"content":"Hi \ud83d"})") + openai(R"({"content":"\udc4b there"})") +
         "data: [DONE]\n\n",
     cat({"Hi ", wave, " there"})},
    {"anthropic_split_pair", &velmar_providers::anthropic_typed::make_anthropic_stream_handler,
     "data: {\"type\":\"content_block_delta\",\"index\":0,"
     "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi \\ud83d\"}}\n\n"
     "data: {\"type\":\"content_block_delta\",\"index\":0,"
     "\"delta\":{\"type\":\"text_delta\",\"text\":\"\\udc4b there\"}}\n\n"
     "data: {\"type\":\"message_stop\"}\n\n",
     cat({"Hi ", wave, " there"})},
    {"responses_split_pair",
     &velmar_providers::openai_responses_typed::make_responses_stream_handler,
     "data: {\"type\":\"response.output_text.delta\",\"delta\":\"Hi \\ud83d\"}\n\n"
     "data: {\"type\":\"response.output_text.delta\",\"delta\":\"\\udc4b there\"}\n\n",
     cat({"Hi ", wave, " there"})},
    {"gemini_split_pair", &velmar_providers::gemini_typed::make_gemini_stream_handler,
     "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hi \\ud83d\"}]}}]}\n\n"
     "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"\\udc4b there\"}]},"
     "\"finishReason\":\"STOP\"}]}\n\n",
     cat({"Hi ", wave, " there"})},
    {"cohere_split_pair", &velmar_providers::cohere_typed::make_cohere_stream_handler,
     "data: {\"type\":\"content-delta\",\"index\":0,"
     "\"delta\":{\"message\":{\"content\":{\"text\":\"Hi \\ud83d\"}}}}\n\n"
     "data: {\"type\":\"content-delta\",\"index\":0,"
     "\"delta\":{\"message\":{\"content\":{\"text\":\"\\udc4b there\"}}}}\n\n",
     cat({"Hi ", wave, " there"})},
    {"ollama_split_pair", &velmar_providers::ollama_typed::make_ollama_stream_handler,
     "{\"message\":{\"content\":\"Hi \\ud83d\"}}\n"
     "{\"message\":{\"content\":\"\\udc4b there\"},\"done\":true}\n",
     cat({"Hi ", wave, " there"})},
    {"each_delta_only_half_the_pair", &typed::make_openai_stream_handler,
     openai(R"({"content":"\ud83d"})") + openai(R"({"content":"\udc4b"})"), std::string(wave)},
    {"pair_split_with_usage_between", &typed::make_openai_stream_handler,
     openai(R"({"content":"a\ud83d"})") +
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\n\n" +
         openai(R"({"content":"\udc4b"})"),
     cat({"a", wave})},
    {"tool_arguments_split_pair", &typed::make_openai_stream_handler,
     openai(
         R"({"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"{\"a\":\"\ud83d"}}]})") +
         openai(R"({"tool_calls":[{"index":0,"function":{"arguments":"\udc4b\"}"}}]})"),
     "", "", cat({R"({"a":")", wave, R"("})"})},
    {"high_then_other_text", &typed::make_openai_stream_handler,
     openai(R"({"content":"a\ud83d"})") + openai(R"({"content":"b"})"), cat({"a", fffd, "b"})},
    {"high_at_the_end_of_the_stream", &typed::make_openai_stream_handler,
     openai(R"({"content":"a\ud83d"})"), cat({"a", fffd})},
    {"tool_arguments_high_at_the_end", &typed::make_openai_stream_handler,
     openai(
         R"({"tool_calls":[{"index":0,"id":"t","function":{"name":"f","arguments":"\ud83d"}}]})"),
     "", "", std::string(fffd)},
    {"high_before_the_finish", &typed::make_openai_stream_handler,
     openai(R"({"content":"a\ud83d"})") +
         "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
     cat({"a", fffd})},
    {"high_then_low_of_another_kind", &typed::make_openai_stream_handler,
     openai(R"({"content":"a\ud83d"})") + openai(R"({"reasoning_content":"\udc4bb"})"),
     cat({"a", fffd}), cat({fffd, "b"})},
    {"lone_surrogates_inside_a_delta", &typed::make_openai_stream_handler,
     openai(R"({"content":"\udc4ba\ud83db\udc4b"})"), cat({fffd, "a", fffd, "b", fffd})},
    {"bytes_that_are_not_utf8", &typed::make_openai_stream_handler,
     openai("{\"content\":\"a\xFF\"}") + openai("{\"content\":\"\xC3\"}") +
         openai("{\"content\":\"b\xE2\x82\"}") + openai("{\"content\":\"\xED\xA0\xBD\"}"),
     cat({"a", fffd, fffd, "b", fffd, fffd, fffd, fffd})},
    {"only_a_half_then_empty_deltas",
     openai_family,
     openai_text(R"(\ud83d)") + openai_text("") + openai_text("") + openai_text(R"(\ude00)"),
     std::string(grin),
     "",
     "",
     "",
     {"", "", std::string(grin)}},
    {"anthropic_arguments_empty_delta_between_halves", anthropic_family,
     anthropic_call_start + anthropic("input_json_delta", "partial_json", R"(\"\ud83d)") +
         anthropic("input_json_delta", "partial_json", "") +
         anthropic("input_json_delta", "partial_json", R"(\ude00\")"),
     "", "", cat({"\"", grin, "\""})},
    {"empty_delta_of_another_kind_releases", openai_family,
     openai_text(R"(a\ud83d)") + openai(R"({"reasoning_content":""})") + openai_text(R"(\ude00b)"),
     cat({"a", fffd, fffd, "b"})},
    {"openai_reasoning_split_sequence", openai_family,
     openai("{\"reasoning_content\":\"a\xE2\x82\"}") + openai("{\"reasoning_content\":\"\xAC\"}"),
     "", "a\xE2\x82\xAC"},
    {"anthropic_reasoning_split_sequence", anthropic_family,
     anthropic("thinking_delta", "thinking", "\xC3") +
         anthropic("thinking_delta", "thinking", "\xA9"),
     "", "\xC3\xA9"},
    {"responses_reasoning_split_sequence", responses_family,
     responses("reasoning_summary_text.delta", "\xF0\x9F\x98") +
         responses("reasoning_summary_text.delta", "\x80"),
     "", std::string(grin)},
    {"gemini_thought_split_sequence", gemini_family,
     gemini_part("{\"text\":\"\xF0\",\"thought\":true}") +
         gemini_part("{\"text\":\"\x9F\x98\x80\",\"thought\":true}"),
     "", std::string(grin)},
    {"openai_refusal_split_sequence", openai_family,
     openai("{\"refusal\":\"no\xF0\x9F\"}") + openai("{\"refusal\":\"\x98\x80\"}"), "", "", "",
     cat({"no", grin})},
    {"responses_refusal_split_sequence", responses_family,
     responses("refusal.delta", "no\xF0\x9F") + responses("refusal.delta", "\x98\x80"), "", "", "",
     cat({"no", grin})},
    {"openai_arguments_split_sequence", openai_family,
     openai_call_start + openai_arguments(0, "\\\"\xF0\x9F") + openai_arguments(0, "\x98\x80\\\""),
     "", "", cat({"\"", grin, "\""})},
    {"anthropic_arguments_split_sequence", anthropic_family,
     anthropic_call_start + anthropic("input_json_delta", "partial_json", "\\\"\xF0\x9F") +
         anthropic("input_json_delta", "partial_json", "\x98\x80\\\""),
     "", "", cat({"\"", grin, "\""})},
    {"responses_arguments_split_sequence", responses_family,
     responses_call_start + responses("function_call_arguments.delta", "\\\"\xF0\x9F") +
         responses("function_call_arguments.delta", "\x98\x80\\\""),
     "", "", cat({"\"", grin, "\""})},
    {"cohere_arguments_split_sequence", cohere_family,
     cohere_arguments("\\\"\xF0\x9F") + cohere_arguments("\x98\x80\\\""), "", "",
     cat({"\"", grin, "\""})},
    {"sequence_byte_by_byte", openai_family,
     openai_text("\xF0") + openai_text("\x9F") + openai_text("\x98") + openai_text("\x80"),
     std::string(grin)},
    {"sequence_past_an_empty_delta",
     openai_family,
     openai_text("\xE2\x82") + openai_text("") + openai_text("\xAC"),
     "\xE2\x82\xAC",
     "",
     "",
     "",
     {"", "\xE2\x82\xAC"}},
    {"cesu_halves_stay_six_replacements", openai_family,
     openai_text("\xED\xA0\xBD") + openai_text("\xED\xB8\x80"),
     cat({fffd, fffd, fffd, fffd, fffd, fffd})},
    {"sequence_cut_after_an_ed_lead", openai_family,
     openai_text("\xED") + openai_text("\xA0\xBD") + openai_text(R"(\udc4b)"),
     cat({fffd, fffd, fffd, fffd})},
    {"sequence_unfinished_before_another_character", openai_family,
     openai_text("a\xF0\x9F") + openai_text("b"), cat({"a", fffd, "b"})},
    {"sequence_short_of_a_byte", openai_family, openai_text("\xF0\x9F") + openai_text("\x98z"),
     cat({fffd, "z"})},
    {"sequence_unfinished_before_the_finish", openai_family,
     openai_text("a\xF0\x9F") +
         "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
     cat({"a", fffd})},
    {"sequence_unfinished_at_the_end_of_the_stream", openai_family, openai_text("a\xF0\x9F"),
     cat({"a", fffd})},
    {"gemini_sequence_unfinished_at_the_end", gemini_family,
     gemini_text("a\xF0\x9F") +
         "data: {\"candidates\":[{\"content\":{\"parts\":[]},\"finishReason\":\"STOP\"}]}\n\n",
     cat({"a", fffd})},
    {"sequence_then_another_kind", openai_family,
     openai_text("a\xF0\x9F") + openai("{\"reasoning_content\":\"\x98\x80z\"}"), cat({"a", fffd}),
     cat({fffd, fffd, "z"})},
    {"sequence_then_another_call", openai_family,
     openai_call_start +
         openai(R"({"tool_calls":[{"index":1,"id":"u","function":{"name":"g","arguments":""}}]})") +
         openai_arguments(0, "\xF0\x9F") + openai_arguments(1, "\x98\x80"),
     "", "", cat({fffd, fffd, fffd})},
    {"stray_continuation_bytes", openai_family, openai_text("a") + openai_text("\x80\x80z"),
     cat({"a", fffd, fffd, "z"})},
    {"gemini_whole_call_arguments", gemini_family,
     gemini_part("{\"functionCall\":{\"name\":\"f\",\"args\":{\"a\":\"\\udc4b\xF0\"}}}"), "", "",
     cat({"{\"a\":\"", fffd, fffd, "\"}"})},
};

// How each family sends its text deltas, for the rows that every family runs.
struct TextFamily {
  // text builds one text delta of the family from a JSON string body. sends_empty_deltas decides
  // whether all_cases adds the row with an empty delta between two halves; it is false only for
  // ollama.
  std::string_view name;
  typed::HandlerFactory family;
  std::string (*text)(std::string_view);
  bool sends_empty_deltas;
};
const TextFamily text_families[] = {
    {"openai", openai_family, &openai_text, true},
    {"responses", responses_family, &responses_text, true},
    {"anthropic", anthropic_family, &anthropic_text, true},
    {"gemini", gemini_family, &gemini_text, true},
    {"cohere", cohere_family, &cohere_text, true},
    {"ollama", ollama_family, &ollama_text, false},
};

// Copies the fixed rows, then adds one split-sequence row for each family and, when
// sends_empty_deltas is true, one empty-delta row. Names are the family name plus a suffix and
// must not clash with fixed rows, since gtest rejects duplicate parameter names. Example: for
// openai, "a\xF0\x9F" and then "\x98\x80z" must join to "a", grin, "z". The empty-delta row
// expects the text deltas {"a", "", grin+"b"}: the held half is not in the first delta, the empty
// delta keeps its own empty event, and the third delta carries the whole character.
std::vector<Case> all_cases() {
  std::vector<Case> out(std::begin(cases), std::end(cases));
  for (const TextFamily& f : text_families) {
    const std::string name(f.name);
    if (f.sends_empty_deltas) {
      // An empty delta between the halves of a pair leaves the pair whole.
      out.push_back({name + "_empty_delta_between_halves",
                     f.family,
                     f.text(R"(a\ud83d)") + f.text("") + f.text(R"(\ude00b)"),
                     cat({"a", grin, "b"}),
                     "",
                     "",
                     "",
                     {"a", "", cat({grin, "b"})}});
    }
    // A UTF-8 sequence cut across two deltas by a server that cuts by bytes.
    out.push_back({name + "_split_sequence", f.family, f.text("a\xF0\x9F") + f.text("\x98\x80z"),
                   cat({"a", grin, "z"})});
  }
  return out;
}

class StreamText : public ::testing::TestWithParam<Case> {};

// Decodes the bytes under every framing that decode_every_framing tries. Every item must be a
// success, and the JSON of every event must be valid UTF-8. The deltas of each kind are joined and
// compared with the case, and text_deltas are compared only when the case lists them.
TEST_P(StreamText, ReachesTheHostAsTheSdksShowIt) {
  const Case& c = GetParam();
  const auto items = velmar_test::framing::decode_every_framing(c.family, "m", c.bytes);
  Joined joined;
  std::vector<std::string> text_deltas;
  bool finished = false;
  for (const auto& item : items) {
    // Inside the loop the ASSERT ends the whole test at the first failed item, so the later checks
    // never see an error item.
    ASSERT_TRUE(item.has_value()) << item.error().display();
    const std::string json = velmar_core::chat::to_json(*item);
    // Checks the serialised event rather than only the delta, so bad bytes in any field of any
    // event kind are caught.
    EXPECT_TRUE(text::is_valid_utf8(json)) << json;
    if (const auto* d = std::get_if<Event::TextDelta>(&item->value)) {
      // A held half released at the finish has to come out before the Finish event. In
      // high_before_the_finish, "a" and U+FFFD both come before it.
      EXPECT_FALSE(finished) << "text after the finish";
      joined.text += d->delta;
      text_deltas.push_back(d->delta);
    } else if (const auto* r = std::get_if<Event::ReasoningDelta>(&item->value)) {
      joined.reasoning += r->delta;
    } else if (const auto* a = std::get_if<Event::ToolCallArgumentsDelta>(&item->value)) {
      joined.arguments += a->delta;
    } else if (const auto* f = std::get_if<Event::RefusalDelta>(&item->value)) {
      joined.refusal += f->delta;
    } else if (std::holds_alternative<Event::Finish>(item->value)) {
      finished = true;
    }
  }
  EXPECT_EQ(joined.text, c.text);
  EXPECT_EQ(joined.reasoning, c.reasoning);
  EXPECT_EQ(joined.arguments, c.arguments);
  EXPECT_EQ(joined.refusal, c.refusal);
  // Most rows do not pin how the text is split into events, only what it joins to.
  if (!c.text_deltas.empty()) {
    EXPECT_EQ(text_deltas, c.text_deltas);
  }
}

// Ended by the connection's close, the same bytes give the same events, or,
// where the family's end of message is missing, those events up to the end of
// the input and then the cut body's error: a held half of a pair goes out in
// the same place either way.
TEST_P(StreamText, EndedByTheCloseKeepsTheSameOrder) {
  const Case& c = GetParam();
  namespace framing = velmar_test::framing;
  const std::vector<std::size_t> none;
  const auto facts = framing::closing_facts();
  // The framed read is the reference; a close-ended read can differ from it only where the
  // family's end of message is missing from the bytes.
  const auto framed = framing::render(framing::decode_cut(c.family, "m", c.bytes, none, facts));
  auto closed = framing::render(framing::decode_cut(c.family, "m", c.bytes, none, facts, true));
  // Rows whose bytes include the end of message must produce identical events, and the test stops
  // here for them.
  if (closed == framed) return;
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed.back(), velmar_test::event_text::failure("error decoding response body"));
  closed.pop_back();
  // Size is checked before std::equal so that it never reads past the end of framed; the printed
  // vectors show both sequences when a row fails.
  ASSERT_LE(closed.size(), framed.size());
  EXPECT_TRUE(std::equal(closed.begin(), closed.end(), framed.begin()))
      << "closed: " << testing::PrintToString(closed)
      << "\nframed: " << testing::PrintToString(framed);
}

// Each test is named straight from Case::name, so names may use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Families, StreamText, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
