/*
 * Tests the UTF-8 text helpers: white-space classification and trimming, ASCII lowercasing, lossy
 * decoding with U+FFFD replacement, encoding of one code point, truncation by characters and by
 * bytes, and debug quoting. Most groups are tables run through gtest value-parameterized suites.
 * In those suites each case struct carries a name, which both its PrintTo overload and the
 * instantiation's name generator use as the test label. The helper utf8 goes through append_utf8
 * itself, so the encoder cases also check the inputs that the other tests build with it. The
 * white-space test scans every scalar value, so its expected table must match the trimmer exactly.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace text = velmar_platform::text;
using namespace std::string_literals;
using namespace std::string_view_literals;

// Encodes one code point by appending to an empty string. It therefore inherits append_utf8's
// replacement of surrogates and out-of-range values, as the encoder cases show.
std::string utf8(char32_t c) {
  std::string out;
  text::append_utf8(out, c);
  return out;
}

// Concatenates piece `times` times, and zero gives an empty string. The truncation tables use it
// to build long inputs, such as 300 euro signs.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// Expected result of the exhaustive scan below, in ascending order. The scan pushes code points in
// increasing order, and EXPECT_EQ compares the vectors element by element, so order matters.
constexpr char32_t white_space[] = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

TEST(TextWhiteSpace, ExactlyTheWhiteSpacePropertyTrims) {
  std::vector<char32_t> found;
  // The bound is inclusive. After U+10FFFF the counter becomes 0x110000, which fails the check;
  // char32_t is wide enough that it does not wrap first.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values. utf8 would turn each one into U+FFFD, so the scan would
    // only re-test that one character.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // One copy before the x checks the start, and two copies after it show that trim removes a
    // whole run from the end, not a single character.
    const std::string padded = utf8(c) + "x" + utf8(c) + utf8(c);
    // A character is either trimmed completely or left alone. Any partial trim fails the ASSERT
    // below, which stops the scan at the first such code point and prints it in hex.
    if (text::trim(padded) == "x") {
      found.push_back(c);
    } else {
      ASSERT_EQ(text::trim(padded), padded) << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  // Checks both directions at once: nothing is missing from the table and nothing extra was
  // trimmed.
  EXPECT_EQ(found, std::vector<char32_t>(std::begin(white_space), std::end(white_space)));
  // is_white_space must agree with trim for every trimmed code point. The following test checks
  // the other direction on chosen near misses.
  for (char32_t c : found) EXPECT_TRUE(text::is_white_space(c));
}

TEST(TextWhiteSpace, NearMissesAreNotWhiteSpace) {
  // Format characters and controls that other trimmers treat as blank.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x7F, 0x84, 0x86, 0x180E, 0x200B, 0x200C, 0x2060,
                     0xFEFF, 0x3001}) {
    // Tags each failure with the code point in decimal.
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(text::is_white_space(c));
    const std::string s = utf8(c);
    // A lone character that is not white space must come back unchanged.
    EXPECT_EQ(text::trim(s), s);
  }
}

// One row of the trim table: the input and the expected results of trim_start and trim_end. name
// labels the generated test.
struct TrimCase {
  const char* name;
  std::string input;
  std::string start;
  std::string end;
};

// gtest finds this overload by argument-dependent lookup to print a failing parameter. Printing
// only the name keeps raw ill-formed bytes out of the log.
void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << c.name;
}

// The ill-formed rows show that trimming works on whole decoded sequences: a byte is trimmed only
// as part of a complete, well-formed white-space character. In ill_formed_byte_before_space, the
// final C2 A0 is complete, so trim_end removes it and leaves the stray E2. trim_start keeps the
// whole input, because x comes first.
const TrimCase trim_cases[] = {
    {"empty", "", "", ""},
    {"only_white_space", " \t\u3000\u00a0\n", "", ""},
    {"ideographic_space", "\u3000model\u3000", "model\u3000", "\u3000model"},
    {"inner_space_kept", " a b ", "a b ", " a b"},
    {"zero_width_space_kept", "\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},
    // C2 A0 is a no-break space, but a lone A0 or C2 is ill-formed and stays.
    {"stray_continuation_byte", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
    {"lone_lead_byte", "\xc2 x \xc2", "\xc2 x \xc2", "\xc2 x \xc2"},
    {"truncated_ideographic_space", "\xe3\x80 x \xe3\x80", "\xe3\x80 x \xe3\x80",
     "\xe3\x80 x \xe3\x80"},
    {"ill_formed_byte_before_space", "x\xe2\xc2\xa0", "x\xe2\xc2\xa0", "x\xe2"},
    {"space_after_ill_formed_lead", "\xe2 x", "\xe2 x", "\xe2 x"},
};

class TrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, TrimsEachEnd) {
  const TrimCase& c = GetParam();
  EXPECT_EQ(text::trim_start(c.input), c.start);
  EXPECT_EQ(text::trim_end(c.input), c.end);
  // trim must equal trim_start followed by trim_end, so the table needs no separate column for it.
  EXPECT_EQ(text::trim(c.input), text::trim_end(text::trim_start(c.input)));
}

// Each instance is named after its row, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Text, TrimTest, testing::ValuesIn(trim_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextAsciiLower, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // Only bytes 'A' to 'Z' change. The rows include the neighbours '@', '[', '`' and '{', non-ASCII
  // letters and ill-formed bytes, all of which must pass through untouched. The last row shows the
  // lowering works byte by byte without validating the input.
  const Case cases[] = {
      {"", ""},
      {"OpenAI_Chat-4", "openai_chat-4"},
      {"@AZ[`az{", "@az[`az{"},
      {"\u00c0\u00c9\u0130\u0391", "\u00c0\u00c9\u0130\u0391"},  // À É İ Α keep their case
      {"\xffZ\xc3", "\xffz\xc3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The comparison is between string and string_view, so embedded non-ASCII bytes are compared
    // exactly.
    EXPECT_EQ(text::ascii_lower(c.input), c.expected);
  }
}

struct DecodeCase {
  const char* name;
  std::string input;
  std::string expected;  // with U+FFFD written as "\uFFFD"
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

// U+FFFD encoded as UTF-8. Expected outputs are built by concatenating it.
const std::string r = "\uFFFD";

// Each r stands for one replaced maximal subpart. A valid but truncated start of a sequence
// becomes a single r, while a byte that cannot continue what came before becomes its own r.
// Example "mixed": a, then F1 80 80 (truncated four-byte) gives r, E1 80 gives r, the lone C2
// gives r, then b, 80 gives r, c, 80 BF gives r r, then d. Likewise ED A0 80 gives three r,
// because after ED a second byte of A0 is not allowed.
const DecodeCase decode_cases[] = {
    {"empty", "", ""},
    {"ascii", "plain text", "plain text"},
    {"every_length", "a\u00e9\u20ac\U0001F600", "a\u00e9\u20ac\U0001F600"},
    {"edges_of_ranges", "\u007f\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF",
     "\u007f\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF"},
    {"literal_replacement_character", "x\uFFFDy", "x\uFFFDy"},
    {"stray_continuations", "\x80\xbf", r + r},
    {"lone_lead_at_end", "ab\xc3", "ab" + r},
    {"truncated_three_byte", "\xe2\x82", r},
    {"truncated_four_byte_then_ascii", "\xf0\x9f\x98x", r + "x"},
    {"truncated_then_valid", "\xe2\x82\xc3\xa9", r + "\u00e9"},
    {"overlong_two_byte", "\xc0\xaf", r + r},
    {"overlong_c1", "\xc1\xbf", r + r},
    {"overlong_three_byte", "\xe0\x80\xaf", r + r + r},
    {"overlong_four_byte", "\xf0\x80\x80\xaf", r + r + r + r},
    {"surrogate_high", "\xed\xa0\x80", r + r + r},
    {"surrogate_low", "\xed\xbf\xbf", r + r + r},
    {"above_max", "\xf4\x90\x80\x80", r + r + r + r},
    {"lead_f5", "\xf5\x80\x80\x80", r + r + r + r},
    {"ff_and_fe", "\xff\xfe", r + r},
    {"error_after_long_ascii_run", "abcdefghijklmnopq\xffrstuvwxyz",
     "abcdefghijklmnopq" + r + "rstuvwxyz"},
    // The worked example of the maximal-subpart rule.
    {"mixed", "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
     "a" + r + r + r + "b" + r + "c" + r + r + "d"},
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReplacesEachMaximalSubpart) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(text::decode_utf8_lossy(c.input), c.expected);
  // The input is valid exactly when decoding leaves it unchanged. The
  // literal_replacement_character row shows that a real U+FFFD in the input is not taken for an
  // error.
  EXPECT_EQ(text::is_valid_utf8(c.input), c.input == c.expected);
  // char_count counts each ill-formed subpart as one character, so it equals the count of the
  // decoded text.
  EXPECT_EQ(text::char_count(c.input), text::char_count(c.expected));

  std::string stepped;
  // decode_one reads one character at pos and advances pos. The ASSERT stops the test if pos ever
  // fails to move, which would otherwise loop forever. The stepped result must match the bulk
  // decoder.
  for (std::size_t pos = 0; pos < c.input.size();) {
    const std::size_t before = pos;
    text::append_utf8(stepped, text::decode_one(c.input, pos));
    ASSERT_GT(pos, before);
  }
  EXPECT_EQ(stepped, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Text, DecodeTest, testing::ValuesIn(decode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextDecode, AppendsAfterExistingText) {
  std::string out = "body: ";
  // The lossy decode appends after the existing prefix rather than replacing it.
  text::append_utf8_lossy(out, "a\xffz");
  EXPECT_EQ(out, "body: a\uFFFDz");
}

TEST(TextEncode, WritesScalarValuesAndReplacesTheRest) {
  struct Case {
    char32_t c;
    std::string_view expected;
  };
  // 0x00 needs the sv literal; a plain "\0" string_view would stop at the NUL and be empty.
  // Surrogates and values above U+10FFFF all encode as EF BF BD, the UTF-8 form of U+FFFD.
  const Case cases[] = {
      {0x00, "\0"sv},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(utf8(c.c), c.expected);
    // utf8_size must predict the encoded length, including 3 for every replaced value.
    EXPECT_EQ(text::utf8_size(c.c), c.expected.size());
  }
}

// Shared by both truncation tables. limit counts characters for truncate_chars and bytes for
// truncate_bytes.
struct CutCase {
  const char* name;
  std::string input;
  std::size_t limit;
  std::string expected;
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

// multibyte_body keeps 200 three-byte characters, which is 600 bytes, so the limit clearly counts
// characters. An ill-formed unit counts the same way char_count does, so a truncated sequence is
// never split.
const CutCase truncate_chars_cases[] = {
    {"empty", "", 3, ""},
    {"zero", "abc", 0, ""},
    {"shorter", "abc", 5, "abc"},
    {"exact", "abc", 3, "abc"},
    {"two_byte", "h\u00e9llo", 2, "h\u00e9"},
    {"three_byte", "\u65e5\u672c\u8a9e", 2, "\u65e5\u672c"},
    {"four_byte", "\U0001F600\U0001F601", 1, "\U0001F600"},
    {"fewer_chars_than_bytes", "\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
    {"multibyte_body", repeat("\u20ac", 300), 200, repeat("\u20ac", 200)},
    // An ill-formed sequence is one character: the one U+FFFD it will become.
    {"truncated_sequence_kept_whole", "\xe2\x82x", 1, "\xe2\x82"},
    {"stray_bytes_each_count", "\x80\x80\x80", 2, "\x80\x80"},
};

class TruncateCharsTest : public testing::TestWithParam<CutCase> {};

TEST_P(TruncateCharsTest, CutsAtCharacters) {
  const CutCase& c = GetParam();
  EXPECT_EQ(text::truncate_chars(c.input, c.limit), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Text, TruncateCharsTest, testing::ValuesIn(truncate_chars_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// truncate_bytes keeps the longest prefix within limit that ends on a boundary. In
// inside_four_byte, "ab" is followed by a four-byte character, so a limit of 5 cuts inside it and
// only "ab" is kept. A stray continuation byte is a unit of its own. A truncated sequence such as
// E2 82 is one unit, kept or dropped whole: limit 2 gives "a", limit 3 gives "a" with both bytes.
const CutCase truncate_bytes_cases[] = {
    {"fits", "abc", 3, "abc"},
    {"zero", "abc", 0, ""},
    {"before_two_byte", "a\u00e9", 2, "a"},
    {"after_two_byte", "a\u00e9b", 3, "a\u00e9"},
    {"inside_four_byte", "ab\U0001F600", 5, "ab"},
    {"inside_first_char", "\U0001F600", 3, ""},
    {"ascii_label", repeat("p", 100), 96, repeat("p", 96)},
    {"stray_continuations", "a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},
    {"truncated_sequence_not_split", "a\xe2\x82x", 2, "a"},
    {"truncated_sequence_whole", "a\xe2\x82x", 3, "a\xe2\x82"},
};

class TruncateBytesTest : public testing::TestWithParam<CutCase> {};

TEST_P(TruncateBytesTest, CutsAtCharacterBoundaries) {
  const CutCase& c = GetParam();
  EXPECT_EQ(text::truncate_bytes(c.input, c.limit), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Text, TruncateBytesTest, testing::ValuesIn(truncate_bytes_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct QuoteCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const QuoteCase& c, std::ostream* os) {
  *os << c.name;
}

const QuoteCase quote_cases[] = {
    {"plain", "chat", R"("chat")"},
    {"empty", "", R"("")"},
    {"quote_and_backslash", R"(a"b\c)", R"("a\"b\\c")"},
    {"single_quote_kept", "it's", R"("it's")"},
    {"named_escapes", "\t\r\n"s + '\0', R"("\t\r\n\0")"},
    {"nul_then_digit",
     "\0"s
     "1",
     R"("\01")"},
    {"other_controls", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
    {"c1_control", "\u0085", R"("\u{85}")"},
    {"separators", "\u00a0\u2028\u3000", R"("\u{a0}\u{2028}\u{3000}")"},
    {"format_characters", "a\u200bb\ufeff", R"("a\u{200b}b\u{feff}")"},
    {"private_use", "\ue000", R"("\u{e000}")"},
    {"unassigned", "\u0378", R"("\u{378}")"},
    {"noncharacter", "\U0010FFFF", R"("\u{10ffff}")"},
    {"printable_non_ascii", "\u00e9\u65e5\U0001F600", "\"\u00e9\u65e5\U0001F600\""},
    {"combining_mark_kept", "e\u0301", "\"e\u0301\""},
    {"ill_formed_bytes", "a\xff", "\"a\uFFFD\""},
};

class DebugQuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuoteTest, Quotes) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(text::debug_quote(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Text, DebugQuoteTest, testing::ValuesIn(quote_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TextDebugQuote, ProtocolMessageShape) {
  std::string message = "unsupported protocol ";
  // The typical pattern: trim, lowercase, then quote into an error message. The trailing
  // ideographic space is trimmed and the capital C lowered.
  text::append_debug_quoted(message, text::ascii_lower(text::trim(" Chat\u3000")));
  EXPECT_EQ(message, R"(unsupported protocol "chat")");
}

}  // namespace
