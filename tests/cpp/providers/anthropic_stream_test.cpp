/*
 * Checks how the Anthropic stream handler turns SSE bytes into typed chat events. Each table case
 * is decoded under every framing the harness offers, rendered to strings and compared with one
 * expected list, so the output must not depend on where the chunks are cut. Unless an error event
 * ends the stream first, the harness's closing facts add one final usage event at the end. A
 * separate test feeds a `DecoderFrame` chunk by chunk to show when partial and final usage events
 * are emitted.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "providers/anthropic_typed.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/codec_text.hpp"
#include "tests/cpp/support/framing.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace framing = velmar_test::framing;
namespace typed = velmar_providers::typed;
using velmar_core::usage::ParsedUsage;
using velmar_providers::StreamChunk;
using velmar_providers::anthropic_typed::make_anthropic_stream_handler;
using namespace velmar_test::event_text;

// Builds the expected usage text through the same `usage_from_facts` conversion the decoder uses,
// so the expectation and the decoder agree on field mapping.
std::string usage(const ParsedUsage& facts, chat::UsageCompleteness completeness,
                  std::uint32_t attempts) {
  return velmar_test::event_text::usage(typed::usage_from_facts(facts, completeness, attempts));
}
// The final usage event that the harness's closing facts give.
std::string closing_usage() {
  return usage(framing::closing_facts(), chat::UsageCompleteness::Final, framing::attempts);
}

// `name` also becomes the parameterized test's name. `bytes` is the whole stream before it is cut
// into frames, and `expected` is the rendered event list.
struct Case {
  std::string name;
  std::string bytes;
  std::vector<std::string> expected;
};

// In whole_message, the thinking block gives reasoning("hm") and the signature delta adds nothing.
// The ping is ignored. A non-string text value 7 yields text(""). The tool block opens with index
// 2 and emits one args event per delta, including the empty one, then call_end. Text and thinking
// blocks get no end event. The tool_use stop reason becomes ToolCalls.
std::vector<Case> cases() {
  using R = chat::FinishReasonV1;
  // Index 4294967298 is 2^32 + 2 and keeps 2. Index -1 and 1.0 both map to block 0. A
  // message_delta with no stop_reason, or a null one, adds no finish. Both max_tokens and
  // model_context_window_exceeded give Length. Non-event lines are skipped, and "data:" with no
  // space and a CRLF ending is still read. An error event emits a failure, using the nested error
  // message or a fixed text when that is not a string. Nothing follows it, not even the closing
  // usage.
  return {
      {"whole_message",
       "event: message_start\n"
       R"(data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
       R"("model":"claude-x","content":[],"stop_reason":null,"usage":{"input_tokens":10,"output_tokens":1}}})"
       "\n\n"
       "event: content_block_start\n"
       R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"
       "\n\n"
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"
       "\n\n"
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})"
       "\n\n"
       R"(data: {"type":"content_block_stop","index":0})"
       "\n\n"
       "event: ping\n"
       R"(data: {"type": "ping"})"
       "\n\n"
       R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"
       "\n\n"
       R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hé"}})"
       "\n\n"
       R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":7}})"
       "\n\n"
       R"(data: {"type":"content_block_stop","index":1})"
       "\n\n"
       R"(data: {"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1",)"
       R"("name":"get_weather","input":{}}})"
       "\n\n"
       R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})"
       "\n\n"
       R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"city\":"}})"
       "\n\n"
       R"(data: {"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"Oslo\"}"}})"
       "\n\n"
       R"(data: {"type":"content_block_stop","index":2})"
       "\n\n"
       "event: message_delta\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":15}})"
       "\n\n"
       "event: message_stop\n"
       R"(data: {"type":"message_stop"})"
       "\n\n",
       {start("msg_1", "claude-x"), reasoning("hm"), text("Hé"), text(""),
        call_start(2, "toolu_1", "get_weather"), args(2, ""), args(2, R"({"city":)"),
        args(2, R"("Oslo"})"), call_end(2), finish(R::ToolCalls), closing_usage()}},
      {"start_without_id_or_model_and_a_second_start",
       R"(data: {"type":"message_start","message":{"id":5}})"
       "\n"
       R"(data: {"type":"message_start","message":{"id":"again","model":"other"}})"
       "\n",
       {start(std::nullopt, "req-model"), closing_usage()}},
      {"deltas_and_stops_without_an_open_block",
       R"(data: {"type":"content_block_delta","index":4,"delta":{"type":"input_json_delta","partial_json":"{}"}})"
       "\n"
       R"(data: {"type":"content_block_stop","index":4})"
       "\n"
       R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":5}})"
       "\n",
       {args(4, "{}"), args(0, ""), closing_usage()}},
      {"index_keeps_its_low_32_bits",
       R"(data: {"type":"content_block_start","index":4294967298,"content_block":{"type":"tool_use","name":"f"}})"
       "\n"
       R"(data: {"type":"content_block_stop","index":2})"
       "\n"
       R"(data: {"type":"content_block_start","index":-1,"content_block":{"type":"tool_use","id":"b"}})"
       "\n"
       R"(data: {"type":"content_block_stop","index":1.0})"
       "\n",
       {call_start(2, "", "f"), call_end(2), call_start(0, "b", ""), call_end(0), closing_usage()}},
      {"open_block_at_the_end_gets_no_end",
       R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f"}})"
       "\n",
       {call_start(0, "t", "f"), closing_usage()}},
      {"message_delta_with_and_without_a_reason",
       R"(data: {"type":"message_delta","delta":{},"usage":{"output_tokens":3}})"
       "\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":null}})"
       "\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"
       "\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"model_context_window_exceeded"}})"
       "\n",
       {finish(R::Length), finish(R::Length), closing_usage()}},
      {"lines_that_are_not_events",
       "event: content_block_delta\n"
       ": comment\n"
       "data: not json\n"
       "data: [DONE]\n"
       R"(data: {"delta":{"type":"text_delta","text":"untyped"}})"
       "\n"
       R"(data: {"type":7})"
       "\n"
       R"(data: ["type"])"
       "\n"
       R"(data:{"type":"content_block_delta","delta":{"type":"text_delta","text":"tight"}})"
       "\r\n",
       {text("tight"), closing_usage()}},
      // An upstream failure in mid-stream ends the stream with an error
      // rather than as if the answer were complete; nothing follows it.
      {"error_event_ends_the_stream",
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})"
       "\n"
       "event: error\n"
       R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"
       "\n"
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})"
       "\n",
       {text("a"), failure("Overloaded")}},
      {"error_event_without_a_message",
       R"(data: {"type":"error","error":{"message":{"text":"x"}},"message":"top"})"
       "\n",
       {failure("Anthropic stream error")}},
      {"bare_error_event",
       R"(data: {"type":"error"})"
       "\n",
       {failure("Anthropic stream error")}},
  };
}

class AnthropicStream : public testing::TestWithParam<Case> {};

// "req-model" is the requested model given to the handler factory; decoded starts without a model
// fall back to it.
TEST_P(AnthropicStream, EventsUnderEveryFraming) {
  const Case& c = GetParam();
  EXPECT_EQ(framing::render(
                framing::decode_every_framing(make_anthropic_stream_handler, "req-model", c.bytes)),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(Typed, AnthropicStream, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Partial usage follows the transport's usage so far, one event per change;
// the final facts give one final event however often they are repeated.
TEST(AnthropicStreamUsage, PartialOnChangeFinalOnce) {
  // Three usage snapshots: a has 10 tokens in; b adds 4 out; f raises out to 9 and is also sent as
  // the final usage.
  ParsedUsage a;
  a.tokens_in = 10;
  ParsedUsage b = a;
  b.tokens_out = 4;
  ParsedUsage f = b;
  f.tokens_out = 9;
  auto chunk = [](std::string bytes, std::optional<ParsedUsage> so_far,
                  std::optional<ParsedUsage> final_usage, std::uint32_t attempts) {
    StreamChunk c;
    c.bytes = std::move(bytes);
    c.usage_so_far = std::move(so_far);
    c.final_usage = std::move(final_usage);
    c.attempts = attempts;
    return c;
  };
  typed::DecoderFrame frame("m", make_anthropic_stream_handler("m"));
  std::vector<typed::EventItem> out;
  frame.on_chunk(chunk(R"(data: {"type":"message_start","message":{"id":"i","model":"m"}})"
                       "\n",
                       a, std::nullopt, 1),
                 out);
  // An empty chunk repeating the same usage so far emits nothing, so the expected list holds a
  // single Partial a.
  frame.on_chunk(chunk("", a, std::nullopt, 1), out);
  // The usage event follows the chunk's decoded events, so the partial b comes after the finish
  // and carries this chunk's attempts (2).
  frame.on_chunk(chunk(R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})"
                       "\n",
                       b, std::nullopt, 2),
                 out);
  // Once final usage is present, only a Final event is sent, not a Partial for f as well.
  // Repeating it and then ending add nothing more.
  frame.on_chunk(chunk("", f, f, 3), out);
  frame.on_chunk(chunk("", f, f, 3), out);
  frame.on_end(out);
  using C = chat::UsageCompleteness;
  const std::vector<std::string> expected = {start("i", "m"), usage(a, C::Partial, 1),
                                             finish(chat::FinishReasonV1::Stop),
                                             usage(b, C::Partial, 2), usage(f, C::Final, 3)};
  EXPECT_EQ(framing::render(out), expected);
}

}  // namespace
