// Text that a provider's stream sends as it is, whatever the family: a
// surrogate pair split across two deltas reaches the host as the one
// character, and a lone surrogate escape or bytes that are not UTF-8 read as
// U+FFFD instead of costing the whole delta.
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
constexpr std::string_view fffd = "\xEF\xBF\xBD";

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
};

struct Case {
  std::string name;
  typed::HandlerFactory family;
  std::string bytes;
  std::string text;
  std::string reasoning = {};
  std::string arguments = {};
};

std::string openai(std::string_view delta) {
  return cat({"data: {\"choices\":[{\"delta\":", delta, "}]}\n\n"});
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
};

class StreamText : public ::testing::TestWithParam<Case> {};

TEST_P(StreamText, ReachesTheHostAsTheSdksShowIt) {
  const Case& c = GetParam();
  const auto items = velmar_test::framing::decode_every_framing(c.family, "m", c.bytes);
  Joined joined;
  bool finished = false;
  for (const auto& item : items) {
    ASSERT_TRUE(item.has_value()) << item.error().display();
    const std::string json = velmar_core::chat::to_json(*item);
    EXPECT_TRUE(text::is_valid_utf8(json)) << json;
    if (const auto* d = std::get_if<Event::TextDelta>(&item->value)) {
      EXPECT_FALSE(finished) << "text after the finish";
      joined.text += d->delta;
    } else if (const auto* r = std::get_if<Event::ReasoningDelta>(&item->value)) {
      joined.reasoning += r->delta;
    } else if (const auto* a = std::get_if<Event::ToolCallArgumentsDelta>(&item->value)) {
      joined.arguments += a->delta;
    } else if (std::holds_alternative<Event::Finish>(item->value)) {
      finished = true;
    }
  }
  EXPECT_EQ(joined.text, c.text);
  EXPECT_EQ(joined.reasoning, c.reasoning);
  EXPECT_EQ(joined.arguments, c.arguments);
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
  const auto framed = framing::render(framing::decode_cut(c.family, "m", c.bytes, none, facts));
  auto closed = framing::render(framing::decode_cut(c.family, "m", c.bytes, none, facts, true));
  if (closed == framed) return;
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed.back(), velmar_test::event_text::failure("error decoding response body"));
  closed.pop_back();
  ASSERT_LE(closed.size(), framed.size());
  EXPECT_TRUE(std::equal(closed.begin(), closed.end(), framed.begin()))
      << "closed: " << testing::PrintToString(closed)
      << "\nframed: " << testing::PrintToString(framed);
}

INSTANTIATE_TEST_SUITE_P(Families, StreamText, ::testing::ValuesIn(cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
