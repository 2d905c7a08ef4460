// A body that only the connection's close ended cannot be told from one cut
// short, except by the family's own end of message. Each stream here is cut
// at every byte and closed that way: before the end of message it must end
// as a cut chunked body does (what was decoded, then the transport error),
// from there on exactly as the same bytes with a framed end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "providers/anthropic_typed.hpp"
#include "providers/cohere_typed.hpp"
#include "providers/gemini_typed.hpp"
#include "providers/ollama_typed.hpp"
#include "providers/openai_responses_typed.hpp"
#include "providers/openai_typed.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/codec_cases.hpp"
#include "tests/cpp/support/codec_text.hpp"
#include "tests/cpp/support/framing.hpp"

namespace {

namespace framing = velmar_test::framing;
namespace typed = velmar_providers::typed;

// One stream to cut: the factory that builds the family's handler, the full body as the server
// would send it, and the line after which a close-ended read must match a framed one. The name
// also becomes the test's name through case_name.
struct CutCase {
  std::string name;
  typed::HandlerFactory make;
  std::string bytes;
  // The line (without its line ending) whose value ends the message.
  std::string end_line;
};

// Each end_line is located with find(), so it must appear verbatim in the bytes, and its first
// occurrence must be the one that ends the message. In openai_finish_reason that line is the
// finish_reason "stop" chunk, not the later usage chunk or [DONE], so a cut anywhere after "stop"
// already counts as ended. The Gemini bodies use "\r\n\r\n" separators, and their end lines stop
// before the "\r".
std::vector<CutCase> cut_cases() {
  return {
      {"openai_finish_reason", &typed::make_openai_stream_handler,
       R"(data: {"id":"c1","model":"gpt","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})"
       "\n\n"
       R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
       "\n\n"
       R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"
       "\n\n"
       "data: [DONE]\n\n",
       R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"},
      {"openai_done_marker", &typed::make_openai_stream_handler,
       R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":"Hi"}}]})"
       "\n\n"
       "data: [DONE]\n\n",
       "data: [DONE]"},
      {"anthropic", &velmar_providers::anthropic_typed::make_anthropic_stream_handler,
       "event: message_start\n"
       R"(data: {"type":"message_start","message":{"id":"msg_1","model":"claude"}})"
       "\n\n"
       "event: content_block_delta\n"
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"
       "\n\n"
       "event: message_delta\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})"
       "\n\n"
       "event: message_stop\n"
       R"(data: {"type":"message_stop"})"
       "\n\n",
       R"(data: {"type":"message_stop"})"},
      {"responses_completed",
       &velmar_providers::openai_responses_typed::make_responses_stream_handler,
       R"(data: {"type":"response.created","response":{"id":"resp_1","model":"gpt-r"}})"
       "\n\n"
       R"(data: {"type":"response.output_text.delta","delta":"Hi"})"
       "\n\n"
       R"(data: {"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}}})"
       "\n\n",
       R"(data: {"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}}})"},
      {"responses_incomplete",
       &velmar_providers::openai_responses_typed::make_responses_stream_handler,
       R"(data: {"type":"response.output_text.delta","delta":"Hi"})"
       "\n\n"
       R"(data: {"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"
       "\n\n",
       R"(data: {"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"},
      {"responses_failed", &velmar_providers::openai_responses_typed::make_responses_stream_handler,
       R"(data: {"type":"response.output_text.delta","delta":"Hi"})"
       "\n\n"
       R"(data: {"type":"response.failed","response":{"status":"failed"}})"
       "\n\n",
       R"(data: {"type":"response.failed","response":{"status":"failed"}})"},
      {"gemini", &velmar_providers::gemini_typed::make_gemini_stream_handler,
       R"(data: {"candidates":[{"content":{"parts":[{"text":"Hi"}]}}],"responseId":"r1"})"
       "\r\n\r\n"
       R"(data: {"candidates":[{"content":{"parts":[{"text":"!"}]},"finishReason":"STOP"}]})"
       "\r\n\r\n",
       R"(data: {"candidates":[{"content":{"parts":[{"text":"!"}]},"finishReason":"STOP"}]})"},
      {"gemini_blocked_prompt", &velmar_providers::gemini_typed::make_gemini_stream_handler,
       R"(data: {"promptFeedback":{"blockReason":"SAFETY"}})"
       "\r\n\r\n",
       R"(data: {"promptFeedback":{"blockReason":"SAFETY"}})"},
      {"cohere", &velmar_providers::cohere_typed::make_cohere_stream_handler,
       "event: message-start\n"
       R"(data: {"id":"c1","type":"message-start"})"
       "\n\n"
       "event: content-delta\n"
       R"(data: {"type":"content-delta","index":0,"delta":{"message":{"content":{"text":"Hi"}}}})"
       "\n\n"
       "event: message-end\n"
       R"(data: {"type":"message-end","delta":{"finish_reason":"COMPLETE"}})"
       "\n\n",
       R"(data: {"type":"message-end","delta":{"finish_reason":"COMPLETE"}})"},
      {"ollama", &velmar_providers::ollama_typed::make_ollama_stream_handler,
       R"({"model":"llama","created_at":"t0","message":{"role":"assistant","content":"Hi"},"done":false})"
       "\n"
       R"({"model":"llama","created_at":"t1","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})"
       "\n",
       R"({"model":"llama","created_at":"t1","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})"},
  };
}

// Holds no state of its own; every case comes through GetParam from the instantiation at the end
// of the file.
class StreamCut : public testing::TestWithParam<CutCase> {};

// For every prefix length n, from 0 to the full size, decodes the prefix as closed by the
// connection (the trailing true) and compares the result with a framed decode, choosing the
// expected shape by whether the end line is already whole in the prefix.
TEST_P(StreamCut, BeforeTheEndOfMessageIsATransportError) {
  const CutCase& c = GetParam();
  // Only the first match counts, and the ASSERT stops this case if the bytes do not contain the
  // line at all.
  const std::size_t line = c.bytes.find(c.end_line);
  ASSERT_NE(line, std::string::npos);
  // From here on the last value reads whole, with or without its line ending.
  const std::size_t ended_at = line + c.end_line.size();
  // Every decode gets the same empty list and the same closing facts, so the only differences
  // between the compared reads are the prefix length and the close flag.
  const std::vector<std::size_t> none;
  const auto facts = framing::closing_facts();
  // The events of the whole stream read with a framed end; any cut before the end of message must
  // yield a leading part of these, then the error.
  const std::vector<std::string> whole =
      framing::render(framing::decode_cut(c.make, "m", c.bytes, none, facts));
  const std::string cut_error = velmar_test::event_text::failure("error decoding response body");
  // n reaches bytes.size() inclusive, so the complete stream ended by a close is checked too, and
  // for every case this lands on the framed branch.
  for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
    SCOPED_TRACE("cut after " + std::to_string(n) + " bytes");
    const std::string_view prefix = std::string_view(c.bytes).substr(0, n);
    std::vector<std::string> closed =
        framing::render(framing::decode_cut(c.make, "m", prefix, none, facts, true));
    // Example: with "data: [DONE]" as the end line of "…\n\ndata: [DONE]\n\n", a prefix that stops
    // right after "]" (without the blank line) already has to decode exactly as the framed read of
    // that same prefix.
    if (n >= ended_at) {
      EXPECT_EQ(closed, framing::render(framing::decode_cut(c.make, "m", prefix, none, facts)));
      continue;
    }
    // A cut before the end must report something, and the last thing must be the chunked body's
    // decoding error.
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.back(), cut_error);
    closed.pop_back();
    // The size check comes before std::equal, which reads as many elements of whole as closed
    // holds and would otherwise run past its end.
    ASSERT_LE(closed.size(), whole.size());
    EXPECT_TRUE(std::equal(closed.begin(), closed.end(), whole.begin()));
  }
}

// case_name<CutCase> turns each case's name into the test name, so the names must stay unique and
// usable as gtest names.
INSTANTIATE_TEST_SUITE_P(Families, StreamCut, testing::ValuesIn(cut_cases()),
                         velmar_test::case_name<CutCase>);

}  // namespace
