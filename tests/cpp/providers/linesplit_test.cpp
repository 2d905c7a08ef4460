/*
 * Exercises an incremental line splitter. Bytes go in through push, complete lines (line ending
 * included) come out through next_line or next_line_view, and anything not yet ended stays
 * readable as pending. The table test covers partial, CRLF and empty lines and the cr_mode
 * endings, another test checks when consumed bytes are compacted out of the buffer, and a third
 * compares byte-by-byte and framed feeds with one whole push. The tests read the internals buf,
 * consumed, scanned and skip_lf directly.
 */
#include "providers/linesplit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velmar_providers::linesplit::LineSplitter;

// Pulls lines until next_line yields an empty optional, so whatever is still unterminated stays in
// the splitter.
std::vector<std::string> drain(LineSplitter& s) {
  std::vector<std::string> lines;
  while (auto line = s.next_line()) lines.push_back(std::move(*line));
  return lines;
}

TEST(LineSplitter, Edges) {
  struct Case {
    std::string name;
    bool cr_mode;
    std::vector<std::string> pushes;  // drained after each push
    std::vector<std::string> lines;   // every line handed out, in order
    std::string pending;              // what is left unterminated
  };
  // Outside cr_mode only a line feed ends a line, so a lone CR stays pending. In cr_mode a CR ends
  // the line at once, and the LF right after it is dropped even when it arrives in a later push.
  // Only one LF is dropped, so "\n\n" after "a\r" still yields one empty line.
  const std::vector<Case> cases = {
      {"unterminated_waits", false, {"data: {\"a\""}, {}, "data: {\"a\""},
      {"completed_by_later_push", false, {"data: {\"a\"", ":1}\n"}, {"data: {\"a\":1}\n"}, ""},
      {"crlf_kept_whole", false, {"a\r\nb\r\n"}, {"a\r\n", "b\r\n"}, ""},
      {"lone_cr_is_no_end", false, {"a\rb"}, {}, "a\rb"},
      {"empty_line", false, {"\n\nx\n"}, {"\n", "\n", "x\n"}, ""},
      {"cr_mode_cr_at_end_then_lf", true, {"a\r", "\nb\n"}, {"a\r", "b\n"}, ""},
      {"cr_mode_crlf_in_one_push", true, {"a\r\nb\rc\n"}, {"a\r", "b\r", "c\n"}, ""},
      {"cr_mode_lf_only_skipped_once", true, {"a\r", "\n\n"}, {"a\r", "\n"}, ""},
      {"empty_push", false, {"", "x\n", ""}, {"x\n"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter s{.cr_mode = c.cr_mode};
    std::vector<std::string> lines;
    for (const auto& push : c.pushes) {
      s.push(push);
      for (auto& line : drain(s)) lines.push_back(std::move(line));
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(s.pending(), c.pending);
    EXPECT_EQ(s.pending_len(), c.pending.size());
  }
}

TEST(LineSplitter, CompactsOnlyWhenHalfAndFourKibibytesAreConsumed) {
  struct Case {
    std::string name;
    std::size_t first_line;  // bytes, line feed included
    std::size_t buffer;
    bool compacts;
  };
  // Each case consumes a first line of first_line bytes from a buffer of buffer bytes. Compaction
  // needs at least 4096 bytes consumed and at least half the buffer. 5000 of 6000 meets both, 3000
  // of 8000 meets neither, and 4096 of 9000 meets only the first, since half is 4500.
  const Case cases[] = {
      {"5000_of_6000", 5000, 6000, true},
      {"3000_of_8000", 3000, 8000, false},
      {"4096_of_9000", 4096, 9000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter s;
    std::string bytes(c.first_line - 1, 'x');
    bytes += '\n';
    bytes += std::string(c.buffer - c.first_line, 'y');
    s.push(bytes);
    auto line = s.next_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), c.first_line);
    const std::size_t rest = c.buffer - c.first_line;
    if (c.compacts) {
      // Compacting drops the consumed prefix and resets both offsets, leaving only the
      // unterminated tail.
      EXPECT_EQ(s.buf.size(), rest);
      EXPECT_EQ(s.consumed, 0U);
      EXPECT_EQ(s.scanned, 0U);
    } else {
      EXPECT_EQ(s.buf.size(), c.buffer);
      EXPECT_EQ(s.consumed, c.first_line);
    }
    EXPECT_EQ(s.pending(), std::string(rest, 'y'));
  }
}

TEST(LineSplitter, ByteAtATimeGivesTheLinesOfTheWholeFeed) {
  std::string fixture;
  for (int i = 0; i < 300; ++i) {
    fixture += "event: content_block_delta\r\ndata: {\"i\":" + std::to_string(i) + "}\n\n";
  }
  fixture += std::string(5000, 'z') + "\n" + "tail";

  LineSplitter whole;
  whole.push(fixture);
  const auto expected = drain(whole);

  LineSplitter bytewise;
  std::vector<std::string> lines;
  for (char c : fixture) {
    bytewise.push(std::string_view(&c, 1));
    auto got = drain(bytewise);
    // A line is handed out exactly when its line feed arrives.
    if (c == '\n') {
      // Without cr_mode the CR of each CRLF ends nothing, so only the LF releases a line, and
      // exactly one.
      ASSERT_EQ(got.size(), 1U);
    } else {
      ASSERT_TRUE(got.empty());
    }
    for (auto& line : got) lines.push_back(std::move(line));
  }
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(bytewise.pending(), "tail");
  EXPECT_EQ(whole.pending(), "tail");

  // Views of the lines, in frames of a few sizes, give the same lines.
  for (std::size_t frame : {1, 7, 4096, 70000}) {
    SCOPED_TRACE(frame);
    LineSplitter viewed;
    std::vector<std::string> seen;
    // A frame of 70000 is larger than the whole fixture, so substr clips it and everything arrives
    // in one push.
    for (std::size_t at = 0; at < fixture.size(); at += frame) {
      viewed.push(std::string_view(fixture).substr(at, frame));
      while (auto line = viewed.next_line_view()) seen.emplace_back(*line);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(viewed.pending(), "tail");
    // The bound shows that consumed bytes are compacted away rather than piling up across pushes.
    EXPECT_LE(viewed.buf.size(), 2 * (viewed.pending_len() + frame) + 4096);
  }
}

TEST(LineSplitter, ClearDropsEverything) {
  LineSplitter s{.cr_mode = true};
  s.push("a\r");
  ASSERT_EQ(s.next_line(), "a\r");
  s.push("partial");
  s.clear();
  EXPECT_EQ(s.pending_len(), 0U);
  // Clear leaves skip_lf false, so the LF that opens the next push is handed out as an empty line
  // instead of being dropped as the end of "a\r".
  EXPECT_FALSE(s.skip_lf);
  s.push("\nb\n");
  EXPECT_EQ(drain(s), (std::vector<std::string>{"\n", "b\n"}));
}

}  // namespace
