// The metered passthrough against the line splitter alone, on the same
// streams cut into the same 16 KiB frames: the passthrough's bytes per second
// as a share of the splitter's. An Anthropic-shaped stream carries usage on
// two lines only; on an OpenAI-shaped one every line names "usage", so every
// line is parsed. Prints one line per shape.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "providers/anthropic.hpp"
#include "providers/linesplit.hpp"
#include "providers/openai.hpp"
#include "providers/passthrough.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velmar_providers::Passthrough;
using velmar_providers::Sniffer;
using velmar_providers::linesplit::LineSplitter;

// Both paths get the same 16,384-byte cuts, so the ratio compares work per byte rather than frame
// counts.
constexpr std::size_t frame_bytes = 16 * 1024;
// 4 << 20 = 4,194,304 bytes; the generators stop at the first event that reaches it, so each
// stream ends slightly longer.
constexpr std::size_t stream_bytes = 4u << 20;
// An odd count gives `median` one middle sample: index 7 of the 15 sorted times.
constexpr int rounds = 15;

// The last word ends in a backslash and n, a JSON escape inside the text, not a real newline that
// would end the data line early.
const char* const words[] = {"The ",   "quick ",  "brown ", "fox ",     "jumps ", "over ",
                             "the ",   "lazy ",   "dog, ",  "while ",   "a ",     "metering ",
                             "layer ", "counts ", "every ", "token.\\n"};

std::string anthropic_stream() {
  // The preamble holds the first of the two usage lines, in message_start; the other comes after
  // the loop.
  std::string s =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":"
      "\"msg_01XFDUDYJgAACzvnptvVoYEL\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[],"
      "\"model\":\"claude-sonnet-4-5\",\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{"
      "\"input_tokens\":2510,\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":2048,"
      "\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  for (std::size_t i = 0; s.size() < stream_bytes; ++i) {
    s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
         "\"delta\":{\"type\":\"text_delta\",\"text\":\"";
    // With 16 words, i = 2 picks words 2 and (2·7+3) mod 16 = 1. Since 7 shares no factor with 16,
    // the second index also visits all 16 words.
    s += words[i % std::size(words)];
    s += words[(i * 7 + 3) % std::size(words)];
    s += "\"}}\n\n";
  }
  // Appended after the loop, so the closing usage line lands in the final frame.
  s += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
       "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
       "\"end_turn\",\"stop_sequence\":null},\"usage\":{\"output_tokens\":31337}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return s;
}

std::string openai_stream() {
  std::string s;
  for (std::size_t i = 0; s.size() < stream_bytes; ++i) {
    // Each delta carries "usage":null, so the word is present on every line.
    s += "data: {\"id\":\"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG\",\"object\":\"chat.completion."
         "chunk\",\"created\":1741570283,\"model\":\"gpt-4o-mini\",\"system_fingerprint\":"
         "\"fp_06737a9306\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
    s += words[i % std::size(words)];
    s += "\"},\"logprobs\":null,\"finish_reason\":null}],\"usage\":null}\n\n";
  }
  // The closing chunk has empty choices and the only non-null usage.
  s += "data: {\"id\":\"chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG\",\"object\":\"chat.completion."
       "chunk\",\"created\":1741570283,\"model\":\"gpt-4o-mini\",\"choices\":[],\"usage\":{"
       "\"prompt_tokens\":2510,\"completion_tokens\":31337,\"total_tokens\":33847,"
       "\"prompt_tokens_details\":{\"cached_tokens\":2048}}}\n\n"
       "data: [DONE]\n\n";
  return s;
}

std::vector<std::string> frames_of(const std::string& stream) {
  std::vector<std::string> frames;
  // `substr` clamps the last frame: 256 full frames cover the first 4 MiB and the tail goes into
  // one short frame.
  for (std::size_t at = 0; at < stream.size(); at += frame_bytes) {
    frames.push_back(stream.substr(at, frame_bytes));
  }
  return frames;
}

// Volatile, so the compiler cannot discard the timed loops whose results are otherwise unused.
volatile std::size_t sink = 0;

// The frames are copied before the clock starts: the passthrough takes each
// frame by value, as it takes the body's buffer.
double splitter_seconds(const std::vector<std::string>& frames) {
  // The clock starts before the splitter is built, as it does before `Passthrough` is built, so
  // both timings include setup.
  const auto start = Clock::now();
  LineSplitter splitter;
  std::size_t lines = 0;
  for (const std::string& frame : frames) {
    splitter.push(frame);
    while (auto line = splitter.next_line()) lines += line->size();
    // Drops the pending tail once it grows past `max_line`, so an overlong line cannot grow the
    // buffer without bound.
    if (splitter.pending_len() > splitter.max_line) splitter.clear();
  }
  sink = sink + lines;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double passthrough_seconds(std::vector<std::string> frames, Sniffer sniffer, bool track_done) {
  const auto start = Clock::now();
  Passthrough core(sniffer, track_done);
  std::size_t bytes = 0;
  // Each frame is moved in, and the size of the returned bytes is summed, so the output cannot be
  // optimised away.
  for (std::string& frame : frames) bytes += core.frame(std::move(frame)).bytes.size();
  // The final flush is timed too; its usage only adds 1 to feed `sink`.
  if (auto closing = core.close()) bytes += closing->final_usage ? 1 : 0;
  sink = sink + bytes;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy so the caller's order is kept; for an even count it returns the upper middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compare(const char* shape, const std::string& stream, Sniffer sniffer, bool track_done) {
  const auto frames = frames_of(stream);
  std::vector<double> split;
  std::vector<double> pass;
  // Splitter and passthrough alternate each round, so a change in machine load falls on both.
  for (int i = 0; i < rounds; ++i) {
    split.push_back(splitter_seconds(frames));
    pass.push_back(passthrough_seconds(frames, sniffer, track_done));
  }
  const double mib = static_cast<double>(stream.size()) / (1 << 20);
  const double split_rate = mib / median(split);
  const double pass_rate = mib / median(pass);
  // `track_done` also picks the label: true marks the every-line-parsed shape, false states the
  // 0.70x goal.
  std::printf("passthrough %s: %.0f MiB/s, splitter alone %.0f MiB/s, ratio %.2fx%s\n", shape,
              pass_rate, split_rate, pass_rate / split_rate,
              track_done ? " (every line parsed)" : " (goal >= 0.70x)");
}

}  // namespace

// With an argument, only the shape it names (for profiling one of them).
int main(int argc, char** argv) {
  // Any other argument matches neither shape, so nothing is printed.
  const std::string_view only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "anthropic") {
    compare("anthropic", anthropic_stream(), velmar_providers::anthropic::sniff_usage_line, false);
  }
  if (only.empty() || only == "openai") {
    compare("openai", openai_stream(), velmar_providers::openai::sniff_usage_line, true);
  }
  return 0;
}
