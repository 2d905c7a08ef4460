/*
 * Tests the json library's strict reader, its lenient Unicode modes, the joining of kept edges
 * across streamed string values, the value model, the writers and a typed-reading toolkit. Most
 * tests are table-driven: each row names its case and is fed through json::parse, the pull
 * json::Reader, or both, and either the compact written form from json::to_string or the error
 * text, a message with line and column, is compared. A small Sample record shows how ObjectCursor,
 * positional array reading and the conversion helpers report typed errors with positions.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace json = velmar_platform::json;

namespace {

// A success is prefixed with "ok: " so a failure row can never pass by matching a value's written
// form; a failure yields only the error text.
std::string error_text(std::string_view input) {
  auto result = json::parse(input);
  if (result) return "ok: " + json::to_string(*result);
  return result.error().text();
}

// Returns the compact written form of a parsed text, or its error after an "error: " prefix.
std::string roundtrip(std::string_view input) {
  auto result = json::parse(input);
  if (!result) return "error: " + result.error().text();
  return json::to_string(*result);
}

// ---------------------------------------------------------------------------
// Whole-document reading: values, number classes, strings, errors.

struct RoundTrip {
  const char* name;
  std::string_view input;
  std::string_view written;
};

class ReadWrite : public testing::TestWithParam<RoundTrip> {};

TEST_P(ReadWrite, WritesWhatWasRead) {
  EXPECT_EQ(roundtrip(GetParam().input), GetParam().written);
}

// Each row pairs an input with its compact written form: -0, fractions and exponents become
// doubles (1e2 gives 100.0, 1e21 stays 1e21), underflow reads as a signed zero, integers outside
// the u64 and i64 ranges keep their digits, keys are sorted by byte with the last repeat winning,
// and an escaped slash is written as a plain /.
const RoundTrip round_trips[] = {
    {"null", "null", "null"},
    {"booleans", " [true,false] ", "[true,false]"},
    {"surrounding_white_space", "\t\r\n 1 \n", "1"},
    {"u64_max", "18446744073709551615", "18446744073709551615"},
    {"i64_min", "-9223372036854775808", "-9223372036854775808"},
    {"minus_zero_is_double", "-0", "-0.0"},
    {"one_point_zero", "1.0", "1.0"},
    {"exponent_is_double", "1e2", "100.0"},
    {"big_exponent_no_plus", "1e21", "1e21"},
    {"small", "1.5e-7", "1.5e-7"},
    {"shortest_digits", "0.1", "0.1"},
    {"underflow_reads_as_zero", "1e-400", "0.0"},
    {"negative_underflow", "-1e-400", "-0.0"},
    {"beyond_u64_keeps_digits", "18446744073709551616", "18446744073709551616"},
    {"below_i64_keeps_digits", "-9223372036854775809", "-9223372036854775809"},
    {"huge_integer_keeps_digits", "123456789012345678901234567890", "123456789012345678901234567890"},
    {"keys_sorted_bytewise", R"({"b":1,"a":2,"B":3,"é":4})", R"({"B":3,"a":2,"b":1,"é":4})"},
    {"repeated_key_keeps_last", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
    {"escapes_decoded_and_rewritten", R"("a\"b\\c\/d\b\f\n\r\t\u0001\u001f")",
     R"("a\"b\\c/d\b\f\n\r\t\u0001\u001f")"},
    {"surrogate_pair_joined", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
    {"raw_utf8_kept", "\"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\""},
    {"del_not_escaped", "\"\x7F\"", "\"\x7F\""},
    {"nested_empty", R"({"a":[],"b":{}})", R"({"a":[],"b":{}})"},
};

// The pull reader never takes the fast path: the same table checks the reader alone.
TEST_P(ReadWrite, ReaderAloneWritesTheSame) {
  // Runs the same table through the pull Reader: read_value, then finish, which must find no
  // trailing text.
  json::Reader reader(GetParam().input);
  auto value = reader.read_value();
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(json::to_string(*value), GetParam().written);
}

// Each row's name becomes the test name, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Json, ReadWrite, testing::ValuesIn(round_trips),
                         [](const auto& info) { return std::string(info.param.name); });

struct Failure {
  const char* name;
  std::string_view input;
  std::string_view message;
};

class ReadFailure : public testing::TestWithParam<Failure> {};

TEST_P(ReadFailure, ReportsMessageAndPosition) {
  EXPECT_EQ(error_text(GetParam().input), GetParam().message);
}

const Failure failures[] = {
    {"empty", "", "EOF while parsing a value at line 1 column 0"},
    {"only_space", "  \n ", "EOF while parsing a value at line 2 column 1"},
    {"trailing_characters", "{} x", "trailing characters at line 1 column 4"},
    {"two_values", "1 2", "trailing characters at line 1 column 3"},
    {"trailing_comma_array", "[1,]", "trailing comma at line 1 column 4"},
    {"trailing_comma_object", "{\"a\":1,\n}", "trailing comma at line 2 column 1"},
    {"missing_colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
    {"key_not_string", "{1:2}", "key must be a string at line 1 column 2"},
    {"missing_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"unterminated_array", "[1", "EOF while parsing a list at line 1 column 2"},
    {"unterminated_object", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
    {"unterminated_string", "\"abc", "EOF while parsing a string at line 1 column 4"},
    {"bad_literal", "nul", "EOF while parsing a value at line 1 column 3"},
    {"wrong_literal", "trye", "expected ident at line 1 column 3"},
    {"leading_zero", "01", "invalid number at line 1 column 2"},
    {"plus_sign", "+1", "expected value at line 1 column 1"},
    {"bare_fraction", "1.", "EOF while parsing a value at line 1 column 2"},
    {"fraction_without_digits", "1.e5", "invalid number at line 1 column 3"},
    {"overflow", "1e400", "number out of range at line 1 column 5"},
    {"negative_overflow", "-1.8e308", "number out of range at line 1 column 8"},
    {"raw_control_character", "\"a\tb\"",
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"bad_escape", R"("\x")", "invalid escape at line 1 column 3"},
    {"bad_hex", R"("\u12g4")", "invalid escape at line 1 column 6"},
    {"lone_high_surrogate", R"("\ud800")", "lone surrogate in hex escape at line 1 column 7"},
    {"lone_low_surrogate", R"("\udc00")", "lone surrogate in hex escape at line 1 column 7"},
    {"high_then_non_low", R"("\ud800\u0041")", "lone surrogate in hex escape at line 1 column 13"},
    {"invalid_utf8_continuation", "\"\x80\"", "invalid unicode code point at line 1 column 2"},
    {"overlong_utf8", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
    {"utf8_surrogate", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
    {"beyond_unicode", "\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
    {"truncated_utf8", "\"\xE2\x80\"", "invalid unicode code point at line 1 column 2"},
    {"line_counting", "[\n1,\n  x]", "expected value at line 3 column 3"},
};

INSTANTIATE_TEST_SUITE_P(Json, ReadFailure, testing::ValuesIn(failures),
                         [](const auto& info) { return std::string(info.param.name); });

// A provider's text that is not well-formed Unicode: each ill-formed UTF-8
// sequence and each unpaired surrogate escape reads as U+FFFD and the rest of
// the document stays; keeping edges keeps only what a neighbouring value
// could complete: in a string value, a high surrogate or a valid incomplete
// UTF-8 sequence ending it and a low surrogate or continuation bytes starting
// it. `replaced` and `kept` are the values as written (raw bytes, kept pieces
// included).
struct Lenient {
  const char* name;
  std::string_view input;
  std::string_view replaced;
  std::string_view kept;
};

class ReadLenient : public testing::TestWithParam<Lenient> {};

// Strict reading must refuse each row while replace and keep_edges both read it. settle_kept
// applied to the kept value must give the replaced value, so every kept piece settles to what
// replacing would have produced when nothing joins it.
TEST_P(ReadLenient, ReadsAsTheSdksDoAndKeepsTheRest) {
  const Lenient& c = GetParam();
  ASSERT_FALSE(json::parse(c.input)) << "strict reading refuses it";
  auto replaced = json::parse(c.input, json::Unicode::replace);
  ASSERT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(json::to_string(*replaced), c.replaced);
  auto kept = json::parse(c.input, json::Unicode::keep_edges);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(json::to_string(*kept), c.kept);
  json::settle_kept(*kept);
  EXPECT_EQ(*kept, *replaced);
  // A pulled read and a members-only read agree with the whole read.
  json::Reader reader(c.input, json::Unicode::replace);
  auto pulled = reader.read_value();
  ASSERT_TRUE(pulled);
  EXPECT_EQ(*pulled, *replaced);
  constexpr std::string_view keep[] = {"usage"};
  auto some = json::parse_members(c.input, keep, json::Unicode::replace);
  ASSERT_TRUE(some);
  // Only presence is compared: the members-only read must hold usage exactly when the whole read
  // does.
  EXPECT_EQ(some->find("usage") == nullptr, replaced->find("usage") == nullptr);
}

// A macro so it concatenates with neighbouring string literals at compile time; it is undefined
// right after the table.
#define VELMAR_FFFD "\xEF\xBF\xBD"
// The two written columns differ only where a piece sits at a string value's start or end:
// high_inside, low_at_end and every key show the replacement in both, while in_keys_never_kept
// keeps the value's leading piece but not the key's. Written objects list usage first because keys
// sort by byte.
const Lenient lenient_cases[] = {
    {"high_at_end", R"(["a\ud83d"])", "[\"a" VELMAR_FFFD "\"]", "[\"a\xED\xA0\xBD\"]"},
    {"low_at_start", R"(["\udc4bz"])", "[\"" VELMAR_FFFD "z\"]", "[\"\xED\xB1\x8Bz\"]"},
    {"only_a_high", R"("\ud83d")", "\"" VELMAR_FFFD "\"", "\"\xED\xA0\xBD\""},
    {"high_inside", R"("a\ud83db")", "\"a" VELMAR_FFFD "b\"", "\"a" VELMAR_FFFD "b\""},
    {"low_at_end", R"("a\udc4b")", "\"a" VELMAR_FFFD "\"", "\"a" VELMAR_FFFD "\""},
    {"high_then_non_low", R"("\ud800\u0041")", "\"" VELMAR_FFFD "A\"", "\"" VELMAR_FFFD "A\""},
    {"high_then_pair", R"("\ud83d\ud83d\udc4b")", "\"" VELMAR_FFFD "\xF0\x9F\x91\x8B\"",
     "\"" VELMAR_FFFD "\xF0\x9F\x91\x8B\""},
    {"in_keys_never_kept", R"({"\ud83d":"\udc4b","usage":1})",
     "{\"usage\":1,\"" VELMAR_FFFD "\":\"" VELMAR_FFFD "\"}",
     "{\"usage\":1,\"" VELMAR_FFFD "\":\"\xED\xB1\x8B\"}"},
    {"in_a_member_read_whole", R"({"x":["\udc00"],"usage":{"t":"\ud800"}})",
     "{\"usage\":{\"t\":\"" VELMAR_FFFD "\"},\"x\":[\"" VELMAR_FFFD "\"]}",
     "{\"usage\":{\"t\":\"\xED\xA0\x80\"},\"x\":[\"\xED\xB0\x80\"]}"},
    {"stray_byte", "\"a\xFFz\"", "\"a" VELMAR_FFFD "z\"", "\"a" VELMAR_FFFD "z\""},
    {"truncated_sequence", "\"\xE2\x82\"", "\"" VELMAR_FFFD "\"", "\"\xE2\x82\""},
    {"sequence_cut_at_the_end", "[\"a\xF0\x9F\"]", "[\"a" VELMAR_FFFD "\"]", "[\"a\xF0\x9F\"]"},
    {"continuation_at_the_start", "[\"\x98\x80z\"]", "[\"" VELMAR_FFFD VELMAR_FFFD "z\"]",
     "[\"\x98\x80z\"]"},
    {"at_most_three_continuation_bytes_kept", "\"\x80\x80\x80\x80\"",
     "\"" VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD "\"", "\"\x80\x80\x80" VELMAR_FFFD "\""},
    {"both_edges", "\"\xBF\xC3\xA9\xF4\x8F\xBF\"", "\"" VELMAR_FFFD "\xC3\xA9" VELMAR_FFFD "\"",
     "\"\xBF\xC3\xA9\xF4\x8F\xBF\""},
    {"each_narrowed_second_byte", "[\"\xE0\xA0\",\"\xED\x9F\",\"\xF0\x90\",\"\xC2\"]",
     "[\"" VELMAR_FFFD "\",\"" VELMAR_FFFD "\",\"" VELMAR_FFFD "\",\"" VELMAR_FFFD "\"]",
     "[\"\xE0\xA0\",\"\xED\x9F\",\"\xF0\x90\",\"\xC2\"]"},
    {"invalid_prefixes_never_kept", "[\"\xE0\x80\",\"\xF4\x90\",\"\xC1\",\"\xF5\"]",
     "[\"" VELMAR_FFFD VELMAR_FFFD "\",\"" VELMAR_FFFD VELMAR_FFFD "\",\"" VELMAR_FFFD
     "\",\"" VELMAR_FFFD "\"]",
     "[\"" VELMAR_FFFD VELMAR_FFFD "\",\"" VELMAR_FFFD VELMAR_FFFD "\",\"" VELMAR_FFFD
     "\",\"" VELMAR_FFFD "\"]"},
    {"cut_sequence_inside", "\"\xF0\x9F\\u0041\x98\x80\"",
     "\"" VELMAR_FFFD "A" VELMAR_FFFD VELMAR_FFFD "\"",
     "\"" VELMAR_FFFD "A" VELMAR_FFFD VELMAR_FFFD "\""},
    {"cut_sequence_in_a_key", "{\"\x80x\xF0\":\"\xF0\"}",
     "{\"" VELMAR_FFFD "x" VELMAR_FFFD "\":\"" VELMAR_FFFD "\"}",
     "{\"" VELMAR_FFFD "x" VELMAR_FFFD "\":\"\xF0\"}"},
    {"encoded_surrogate_bytes_never_kept", "\"\xED\xA0\xBD\"",
     "\"" VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD "\"", "\"" VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD "\""},
    {"overlong", "\"\xC0\xAFz\"", "\"" VELMAR_FFFD VELMAR_FFFD "z\"",
     "\"" VELMAR_FFFD VELMAR_FFFD "z\""},
    {"bad_bytes_in_a_key", "{\"\xFF\":1}", "{\"" VELMAR_FFFD "\":1}", "{\"" VELMAR_FFFD "\":1}"},
    {"skipped_member_with_both", "{\"x\":\"\xFF\\ud800\",\"usage\":2}",
     "{\"usage\":2,\"x\":\"" VELMAR_FFFD VELMAR_FFFD "\"}",
     "{\"usage\":2,\"x\":\"" VELMAR_FFFD "\xED\xA0\x80\"}"},
};
#undef VELMAR_FFFD

INSTANTIATE_TEST_SUITE_P(Json, ReadLenient, testing::ValuesIn(lenient_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Lenient modes relax only Unicode faults: each text also holds a syntax or range fault, so every
// mode fails. Where the strict message names neither a surrogate nor a unicode fault, that other
// fault comes first, so both modes must report its message and position unchanged.
TEST(JsonLenient, OtherFaultsKeepTheirStrictMessages) {
  const std::string_view cases[] = {
      R"(["\ud800",])", R"({"a":"\ud800" 1})", "[\"\xFF\"", R"("\ud800\u12g4")", "[1e400]",
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    const auto strict = json::parse(text);
    ASSERT_FALSE(strict);
    for (const auto mode : {json::Unicode::replace, json::Unicode::keep_edges}) {
      const auto lenient = json::parse(text, mode);
      ASSERT_FALSE(lenient);
      if (strict.error().message.find("surrogate") == std::string::npos &&
          strict.error().message.find("unicode") == std::string::npos) {
        EXPECT_EQ(lenient.error().text(), strict.error().text());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Joining the string values of a stream read with kept edges.

std::string kept_value(std::string_view document) {
  // Reads one string value with edges kept; on any other outcome it records a failure and returns
  // an empty string, so the joining run still completes.
  auto value = json::parse(document, json::Unicode::keep_edges);
  EXPECT_TRUE(value && value->is_string()) << document;
  return value && value->is_string() ? value->as_string() : std::string();
}

// `values` are the documents of a stream's string values in a row; `joined`
// is what joining leaves (the piece at the end still kept), `settled` the
// text after settling it.
struct Join {
  const char* name;
  std::vector<std::string_view> values;
  std::string_view joined;
  std::string_view settled;
};

class JoinKept : public testing::TestWithParam<Join> {};

TEST_P(JoinKept, JoinsWhatTheSeamsSplit) {
  const Join& c = GetParam();
  // joined starts empty and accumulates across the row's values; join_kept resolves a piece held
  // at the end against the start of the next value, and settle_kept then turns whatever is still
  // held into replacements.
  std::string joined;
  for (const std::string_view value : c.values) json::join_kept(joined, kept_value(value));
  EXPECT_EQ(joined, c.joined);
  json::settle_kept(joined);
  EXPECT_EQ(joined, c.settled);
}

#define VELMAR_FFFD "\xEF\xBF\xBD"
#define VELMAR_GRIN "\xF0\x9F\x98\x80"
// A held piece waits past empty values and joins only with a piece that completes it; any other
// following text turns it into a replacement, and stray continuation bytes with nothing held
// become one replacement each, as in stray_continuation.
const Join joins[] = {
    {"pair", {R"("a\ud83d")", R"("\ude00b")"}, "a" VELMAR_GRIN "b", "a" VELMAR_GRIN "b"},
    {"pair_past_an_empty_value",
     {R"("a\ud83d")", R"("")", R"("\ude00b")"},
     "a" VELMAR_GRIN "b",
     "a" VELMAR_GRIN "b"},
    {"high_still_waiting", {R"("a\ud83d")", R"("")"}, "a\xED\xA0\xBD", "a" VELMAR_FFFD},
    {"high_then_other_text", {R"("a\ud83d")", R"("b")"}, "a" VELMAR_FFFD "b", "a" VELMAR_FFFD "b"},
    {"high_then_continuation",
     {R"("\ud83d")", "\"\x80\""},
     VELMAR_FFFD VELMAR_FFFD,
     VELMAR_FFFD VELMAR_FFFD},
    {"low_with_nothing_held", {R"("a")", R"("\udc4bz")"}, "a" VELMAR_FFFD "z", "a" VELMAR_FFFD "z"},
    {"sequence", {"\"a\xF0\x9F\"", "\"\x98\x80z\""}, "a" VELMAR_GRIN "z", "a" VELMAR_GRIN "z"},
    {"sequence_past_an_empty_value",
     {"\"\xE2\x82\"", R"("")", "\"\xAC\""},
     "\xE2\x82\xAC",
     "\xE2\x82\xAC"},
    {"sequence_byte_by_byte",
     {"\"\xF0\"", "\"\x9F\"", "\"\x98\"", "\"\x80\""},
     VELMAR_GRIN,
     VELMAR_GRIN},
    {"sequence_still_waiting", {"\"\xF0\"", "\"\x9F\""}, "\xF0\x9F", VELMAR_FFFD},
    {"sequence_then_other_text",
     {"\"a\xF0\x9F\"", R"("b")"},
     "a" VELMAR_FFFD "b",
     "a" VELMAR_FFFD "b"},
    {"sequence_short_of_a_byte", {"\"\xF0\x9F\"", "\"\x98z\""}, VELMAR_FFFD "z", VELMAR_FFFD "z"},
    {"sequence_then_low",
     {"\"\xF0\x9F\"", R"("\udc4b")"},
     VELMAR_FFFD VELMAR_FFFD,
     VELMAR_FFFD VELMAR_FFFD},
    {"continuation_the_lead_refuses",
     {"\"\xE0\"", "\"\x80\""},
     VELMAR_FFFD VELMAR_FFFD,
     VELMAR_FFFD VELMAR_FFFD},
    {"one_continuation_too_many",
     {"\"\xC3\"", "\"\xA9\x80\""},
     "\xC3\xA9" VELMAR_FFFD,
     "\xC3\xA9" VELMAR_FFFD},
    {"stray_continuation",
     {R"("a")", "\"\x80\x80z\""},
     "a" VELMAR_FFFD VELMAR_FFFD "z",
     "a" VELMAR_FFFD VELMAR_FFFD "z"},
    {"cesu_halves",
     {"\"\xED\xA0\xBD\"", "\"\xED\xB8\x80\""},
     VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD,
     VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD},
    // The seam tells this from a kept high surrogate, which has the same bytes.
    {"cesu_cut_after_its_lead",
     {"\"\xED\"", "\"\xA0\xBD\""},
     VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD,
     VELMAR_FFFD VELMAR_FFFD VELMAR_FFFD},
};
#undef VELMAR_GRIN
#undef VELMAR_FFFD

INSTANTIATE_TEST_SUITE_P(Json, JoinKept, testing::ValuesIn(joins),
                         [](const auto& info) { return std::string(info.param.name); });

// Cut anywhere into string values, bytes join up to what Python's decoder
// reads from them in a row.
TEST(JoinKept, EqualsDecodingTheBytesInARow) {
  const std::string_view texts[] = {
      "a\xF0\x9F\x98\x80z\xC3\xA9\xE2\x82\xAC",   "\xED\xA0\xBD\xED\xB8\x80",
      "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x9F\x98z\xE0\x80\xF4\x90\x80\x80",
      "\x80\xC3\xF0\x9F\x98\x80\x80\xBF",
  };
  // Wraps raw bytes in quotes as a one-string document with no escaping, so each piece reaches the
  // reader exactly as cut.
  const auto document = [](std::string_view bytes) { return "\"" + std::string(bytes) + "\""; };
  for (const std::string_view text : texts) {
    // decode_utf8_lossy of the uncut bytes is the reference that every split must reproduce after
    // settling.
    const std::string expected = velmar_platform::text::decode_utf8_lossy(text);
    // Every pair of cuts i <= j, empty pieces included, splits the text into three consecutive
    // values; the six-byte second text gives 7 times 8 over 2, or 28, splits.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      for (std::size_t j = i; j <= text.size(); ++j) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(text)) << " cut at "
                                        << i << " and " << j);
        std::string joined;
        json::join_kept(joined, kept_value(document(text.substr(0, i))));
        json::join_kept(joined, kept_value(document(text.substr(i, j - i))));
        json::join_kept(joined, kept_value(document(text.substr(j))));
        json::settle_kept(joined);
        EXPECT_EQ(joined, expected);
      }
    }
  }
}

// prefix, candidate and continuation are the results of kept_prefix_at_end, join_candidate_at_end
// and kept_continuation_at_start. The rows show that candidate may exceed prefix, that a complete
// sequence at the end counts as nothing held, and that continuation counts at most three leading
// bytes even when four are present.
TEST(JoinKept, TellsWhatTheEdgesHold) {
  struct Case {
    std::string_view text;
    std::size_t prefix;
    std::size_t candidate;
    std::size_t continuation;
  };
  const Case cases[] = {
      {"", 0, 0, 0},
      {"a", 0, 0, 0},
      {"a\xC2", 1, 1, 0},
      {"\xE0\xA0", 2, 2, 0},
      {"\xE0\x80", 0, 0, 0},
      {"\xF0\x9F\x98", 3, 3, 0},
      {"\xF0\x9F\x98\x80", 0, 0, 0},
      {"\xED\xA0\xBD", 0, 3, 0},
      {"\xED\xB1\x8B", 0, 0, 0},
      {"\x80\x80\x80\x80", 0, 0, 3},
      {"\x98\x80\xF0", 1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(json::kept_prefix_at_end(c.text), c.prefix);
    EXPECT_EQ(json::join_candidate_at_end(c.text), c.candidate);
    EXPECT_EQ(json::kept_continuation_at_start(c.text), c.continuation);
  }
}

// Unsigned whole numbers read as unsigned_ up to the u64 maximum and negative ones as signed_ down
// to the i64 minimum; one step beyond either, -0, and any fraction or exponent, even 0e0, read as
// floating.
TEST(JsonNumbers, ClassesFollowTheWholeNumberRanges) {
  struct Case {
    std::string_view input;
    json::Kind kind;
  };
  const Case cases[] = {
      {"0", json::Kind::unsigned_},
      {"18446744073709551615", json::Kind::unsigned_},
      {"18446744073709551616", json::Kind::floating},
      {"-1", json::Kind::signed_},
      {"-9223372036854775808", json::Kind::signed_},
      {"-9223372036854775809", json::Kind::floating},
      {"-0", json::Kind::floating},
      {"1.0", json::Kind::floating},
      {"1e2", json::Kind::floating},
      {"0e0", json::Kind::floating},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = json::parse(c.input);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind(), c.kind);
  }
  // -0 keeps its sign bit as a double, and a number one past the u64 maximum still reads as that
  // exact double.
  EXPECT_TRUE(std::signbit(json::parse("-0")->as_double()));
  EXPECT_EQ(json::parse("18446744073709551616")->as_double(), 18446744073709551616.0);
  // Correct rounding at the halfway point between two doubles.
  EXPECT_EQ(json::parse("9007199254740993.0")->as_double(), 9007199254740992.0);
}

// 127 open arrays read, and the 128th bracket fails at column 128, the byte that opens it. The
// object text is cut short after 128 openings yet fails on depth rather than on end of input, so
// the limit is checked as each container opens.
TEST(JsonDepth, LimitIsOneHundredTwentyEightOpenContainers) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(error_text(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(json::parse(objects).error().message, "recursion limit exceeded");
}

// A million unclosed brackets fail with the depth error instead of reading to the end of input.
// skip_value walks balanced nesting of that depth and finish then succeeds; on the unbalanced text
// the skip reaches the end and reports end of input, not depth.
TEST(JsonDepth, HostileDepthNeverOverflowsTheStack) {
  const std::string deep(1'000'000, '[');
  EXPECT_EQ(json::parse(deep).error().message, "recursion limit exceeded");
  // The skipper has no depth limit and no recursion.
  const std::string nested = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  json::Reader reader(nested);
  EXPECT_TRUE(reader.skip_value());
  EXPECT_TRUE(reader.finish());
  json::Reader unbalanced(deep);
  EXPECT_EQ(unbalanced.skip_value().error().message, "EOF while parsing a value");
}

// Skipping still checks syntax, escapes, UTF-8, numbers and literals, with the same messages and
// positions as a full read.
TEST(JsonSkip, ValidatesWhatItSkips) {
  struct Case {
    std::string_view input;
    std::string_view error;  // empty when the skip succeeds
  };
  const Case cases[] = {
      {R"({"a":[1,2,{"b":null}],"c":"\u00e9"})", ""},
      {R"([1,2,])", "trailing comma at line 1 column 6"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1]})", "expected `,` or `}` at line 1 column 7"},
      {R"(["\ud800"])", "lone surrogate in hex escape at line 1 column 8"},
      {"[\"\xFF\"]", "invalid unicode code point at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[tru]", "expected ident at line 1 column 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    json::Reader reader(c.input);
    auto skipped = reader.skip_value();
    if (c.error.empty()) {
      EXPECT_TRUE(skipped);
    } else {
      ASSERT_FALSE(skipped);
      EXPECT_EQ(skipped.error().text(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// Value model.

TEST(JsonValue, PointerLookups) {
  // Paths start with /; within a segment ~1 stands for / and ~0 for ~, while ~2, leading zeros, -1
  // and indices past the end miss. The empty path gives the whole document and / names the empty
  // key.
  auto doc = json::parse(R"({"a":{"b":[10,{"c/d":1,"e~f":2}]},"":3})");
  ASSERT_TRUE(doc);
  struct Case {
    std::string_view path;
    std::string_view found;  // "-" when missing
  };
  const Case cases[] = {
      {"", R"({"":3,"a":{"b":[10,{"c/d":1,"e~f":2}]}})"},
      {"/a/b/0", "10"},
      {"/a/b/1/c~1d", "1"},
      {"/a/b/1/e~0f", "2"},
      {"/", "3"},
      {"/a/b/2", "-"},
      {"/a/b/01", "-"},
      {"/a/b/-1", "-"},
      {"/a/x", "-"},
      {"a", "-"},
      {"/a/b/1/e~2f", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const json::Value* v = doc->pointer(c.path);
    EXPECT_EQ(v == nullptr ? std::string("-") : json::to_string(*v), c.found);
  }
}

TEST(JsonValue, BuiltObjectsStaySortedAndUnique) {
  // Building an object with a repeated key keeps the last (z as -2), set adds or replaces in
  // sorted place, and equality ignores both number class, from_i64(5) equal to from_u64(5), and
  // the source order of keys.
  json::Value v(json::Object{{"z", json::Value::from_u64(1)},
                             {"a", json::Value(true)},
                             {"z", json::Value::from_i64(-2)}});
  v.set("m", json::Value("x"));
  v.set("a", json::Value());
  EXPECT_EQ(json::to_string(v), R"({"a":null,"m":"x","z":-2})");
  EXPECT_EQ(json::Value::from_i64(5), json::Value::from_u64(5));
  EXPECT_EQ(*json::parse(R"({"b":1,"a":2})"), *json::parse(R"({"a":2,"b":1})"));
}

TEST(JsonValue, TakeRemovesOneMemberAndHandsItOver) {
  json::Value v = *json::parse(R"({"a":[1],"b":{"c":2},"d":null})");
  // take returns the removed member's value, null included, and nullopt once it is gone, for an
  // absent key, or on a non-object, which stays unchanged.
  EXPECT_EQ(v.take("b"), *json::parse(R"({"c":2})"));
  EXPECT_EQ(v.take("d"), json::Value());
  EXPECT_EQ(v.take("b"), std::nullopt);
  EXPECT_EQ(v.take("zz"), std::nullopt);
  EXPECT_EQ(json::to_string(v), R"({"a":[1]})");
  json::Value text("s");
  EXPECT_EQ(text.take("a"), std::nullopt);
  EXPECT_EQ(text, json::Value("s"));
}

// ---------------------------------------------------------------------------
// Writers.

TEST(JsonWrite, DoublesInShortestForm) {
  struct Case {
    double value;
    std::string_view written;
  };
  // Finite doubles are written in a shortest form that reads back to the same value, with .0 on
  // whole values such as 100.0 and exponent form for 1e21; infinity and NaN are written as null
  // and so skip the read-back.
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    json::write_double(c.value, out);
    EXPECT_EQ(out, c.written);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(json::parse(out)->as_double(), c.value);
    }
  }
}

TEST(JsonWrite, PrettyForm) {
  auto v = json::parse(R"({"b":[1,{"c":null}],"a":{},"d":[]})");
  ASSERT_TRUE(v);
  std::string out;
  // Pretty form indents two spaces per level, sorts keys, writes empty containers as {} and [] on
  // one line and ends with a newline.
  json::write_pretty(*v, out);
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": null\n"
            "    }\n"
            "  ],\n"
            "  \"d\": []\n"
            "}\n");
}

TEST(JsonWrite, RecordsKeepTheirOrder) {
  std::string out;
  // RecordWriter writes members in call order rather than sorted, escapes strings, and finish
  // closes the object.
  json::RecordWriter w(out);
  w.string("z", "a\nb");
  w.u64("a", 18446744073709551615ULL);
  w.i64("m", -3);
  w.f64("f", 2.0);
  w.boolean("t", true);
  w.null("n");
  w.finish();
  EXPECT_EQ(out, R"({"z":"a\nb","a":18446744073709551615,"m":-3,"f":2.0,"t":true,"n":null})");
}

// ---------------------------------------------------------------------------
// The typed-reading toolkit, proved on a small record:
//   Sample { name: text (required), count: u64 (optional), tags: list of
//   text (default empty), offset: i64 (optional), ratio: f64 (optional) }
// read from an object or, by position, from an array.

struct Sample {
  std::string name;
  std::optional<std::uint64_t> count;
  std::vector<std::string> tags;
  std::optional<std::int64_t> offset;
  std::optional<double> ratio;
};

// A field's position here is its index: the cursor reports it for a named member, arrays assign it
// by position, and read_member switches on it.
constexpr std::string_view sample_fields[] = {"name", "count", "tags", "offset", "ratio"};
constexpr std::string_view sample_expectation = "struct Sample";

// Turns a conversion's message into a ReadError through r.unexpected, which attaches the reader's
// position; since the value was read first, that is its last byte, column 23 for 1.5 in
// {"name":"a","count":1.5}.
template <typename T>
std::expected<T, json::ReadError> convert(json::Reader& r, std::expected<T, std::string> v) {
  if (!v) return r.unexpected(std::move(v.error()));
  return std::move(*v);
}

std::expected<void, json::ReadError> read_member(json::Reader& r, Sample& s, std::size_t index) {
  // The value is read whole before any conversion, so type errors point past the value and deep
  // nesting inside it fails on depth first, as DepthCountsFromTheDocument shows.
  auto value = r.read_value();
  if (!value) return std::unexpected(value.error());
  switch (index) {
    case 0: {
      auto text = convert(r, json::take_string(std::move(*value)));
      if (!text) return std::unexpected(text.error());
      s.name = std::move(*text);
      return {};
    }
    case 1: {
      // null leaves an optional field unset, yet the cursor has already counted the member, so a
      // later count is still a duplicate.
      if (value->is_null()) return {};
      auto n = convert(r, json::to_u64(*value));
      if (!n) return std::unexpected(n.error());
      s.count = *n;
      return {};
    }
    case 2: {
      if (!value->is_array()) {
        // A list requires an array; anything else, null included, reports invalid type expecting a
        // sequence.
        return r.unexpected(json::frame::invalid_type(json::describe(*value), json::expect::sequence));
      }
      for (json::Value& item : value->as_array()) {
        auto text = convert(r, json::take_string(std::move(item)));
        if (!text) return std::unexpected(text.error());
        s.tags.push_back(std::move(*text));
      }
      return {};
    }
    case 3: {
      if (value->is_null()) return {};
      auto n = convert(r, json::to_i64(*value));
      if (!n) return std::unexpected(n.error());
      s.offset = *n;
      return {};
    }
    // Index 4, ratio; whole numbers convert as well, as whole_number_for_float shows.
    default: {
      if (value->is_null()) return {};
      auto n = convert(r, json::to_f64(*value));
      if (!n) return std::unexpected(n.error());
      s.ratio = *n;
      return {};
    }
  }
}

std::expected<Sample, json::ReadError> read_sample(std::string_view text) {
  json::Reader r(text);
  Sample s;
  // peek decides the shape: an object is read by name, an array by position, and anything else
  // fails through wrong_kind naming struct Sample.
  const auto next = r.peek();
  if (next == json::Reader::Next::object) {
    json::ObjectCursor cursor(r, sample_fields);
    while (true) {
      auto field = cursor.next();
      if (!field) return std::unexpected(field.error());
      // next yields an error, an empty optional at the end of the object, or a known field's
      // index; unknown members never reach read_member, so the cursor skips them, repeats
      // included.
      if (!*field) break;
      if (auto ok = read_member(r, s, **field); !ok) return std::unexpected(ok.error());
    }
    // Bit 0 marks index 0, name, as required; a missing one is reported at the closing brace,
    // column 11 for {"count":1}.
    if (auto ok = cursor.check_required(0b1); !ok) return std::unexpected(ok.error());
  } else if (next == json::Reader::Next::array) {
    if (auto ok = r.begin_array(); !ok) return std::unexpected(ok.error());
    std::size_t index = 0;
    for (; index < std::size(sample_fields); ++index) {
      // next_element reports false once the array closes, so a short array ends the loop with its
      // bracket already consumed and finish can succeed.
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (auto ok = read_member(r, s, index); !ok) return std::unexpected(ok.error());
    }
    // Only an empty array is refused for length; one to four elements leave the remaining fields
    // unset.
    if (index == 0) {
      return r.unexpected(json::frame::invalid_length(0, "struct Sample with 5 elements"));
    }
    // After all five elements the array must close at once; positional_surplus fails with trailing
    // characters at column 15, the byte after the fifth element's comma.
    if (index == std::size(sample_fields)) {
      if (auto ok = r.end_array_exact(); !ok) return std::unexpected(ok.error());
    }
  } else {
    return r.wrong_kind(sample_expectation);
  }
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return s;
}

struct RecordCase {
  const char* name;
  std::string_view input;
  std::string_view error;  // empty: reads
};

class TypedReading : public testing::TestWithParam<RecordCase> {};

TEST_P(TypedReading, MessagesAndPositions) {
  auto result = read_sample(GetParam().input);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(result) << result.error().text();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), GetParam().error);
  }
}

const RecordCase record_cases[] = {
    {"minimal", R"({"name":"a"})", ""},
    {"member_order_irrelevant", R"({"count":1,"name":"a"})", ""},
    {"unknown_members_skipped_and_may_repeat", R"({"x":[[[1]]],"name":"a","x":{"y":2}})", ""},
    {"missing_required", R"({"count":1})", "missing field `name` at line 1 column 11"},
    {"duplicate", R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 19"},
    {"duplicate_after_null", R"({"count":null,"name":"a","count":1})",
     "duplicate field `count` at line 1 column 33"},
    {"null_for_required_text", R"({"name":null})",
     "invalid type: null, expected a string at line 1 column 12"},
    {"null_for_list", R"({"name":"a","tags":null})",
     "invalid type: null, expected a sequence at line 1 column 23"},
    {"negative_unsigned", R"({"name":"a","count":-1})",
     "invalid value: integer `-1`, expected u64 at line 1 column 22"},
    {"fraction_unsigned", R"({"name":"a","count":1.5})",
     "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
    {"exponent_unsigned", R"({"name":"a","count":1e3})",
     "invalid type: floating point `1000.0`, expected u64 at line 1 column 23"},
    {"minus_zero_unsigned", R"({"name":"a","count":-0})",
     "invalid type: floating point `-0.0`, expected u64 at line 1 column 22"},
    {"beyond_u64", R"({"name":"a","count":18446744073709551616})",
     "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 40"},
    {"u64_max", R"({"name":"a","count":18446744073709551615})", ""},
    {"i64_max", R"({"name":"a","offset":9223372036854775807})", ""},
    {"i64_min", R"({"name":"a","offset":-9223372036854775808})", ""},
    {"above_i64", R"({"name":"a","offset":9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40"},
    {"string_for_number", R"({"name":"a","ratio":"x"})",
     "invalid type: string \"x\", expected f64 at line 1 column 23"},
    {"whole_number_for_float", R"({"name":"a","ratio":7})", ""},
    {"not_a_record", "true", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
    {"empty_text", " ", "EOF while parsing a value at line 1 column 1"},
    {"trailing_text", R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
    {"positional", R"(["a",1,["t"],-1,0.5])", ""},
    {"positional_short", R"(["a"])", ""},
    {"positional_empty", "[]", "invalid length 0, expected struct Sample with 5 elements at line 1 column 2"},
    {"positional_surplus", R"(["a",1,[],1,1,2])", "trailing characters at line 1 column 15"},
    {"positional_trailing_comma", R"(["a",1,[],1,1,])", "trailing comma at line 1 column 15"},
    {"multi_line_position", "{\n  \"name\": \"a\",\n  \"count\": true\n}",
     "invalid type: boolean `true`, expected u64 at line 3 column 15"},
};

INSTANTIATE_TEST_SUITE_P(Json, TypedReading, testing::ValuesIn(record_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Three accepted names are listed with commas; two are joined with or.
TEST(JsonFrames, UnknownVariantListsAccepted) {
  constexpr std::string_view three[] = {"a", "b", "c"};
  constexpr std::string_view two[] = {"x", "y"};
  EXPECT_EQ(json::frame::unknown_variant("Q", three), "unknown variant `Q`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(json::frame::unknown_variant("Q", two), "unknown variant `Q`, expected `x` or `y`");
  EXPECT_EQ(json::frame::no_untagged_match("MessageContent"),
            "data did not match any variant of untagged enum MessageContent");
}

TEST(JsonTyped, DepthCountsFromTheDocument) {
  // The record is the first open container; a member value nesting 126 more
  // reaches 127 open, and one more fails.
  auto nest = [](int n) {
    return R"({"name":"a","tags":)" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  EXPECT_EQ(read_sample(nest(126)).error().message,
            "invalid type: sequence, expected a string");  // read whole, then typed
  EXPECT_EQ(read_sample(nest(127)).error().message, "recursion limit exceeded");
  // Unknown members are skipped at any depth.
  const std::string skipped =
      R"({"name":"a","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // The unknown member x nests 10,000 arrays and is skipped with no depth limit.
  EXPECT_TRUE(read_sample(skipped));
}

}  // namespace

namespace {

// Texts for the readings that build only some members: well-formed bodies,
// faults inside skipped and kept members, repeats, and the edges of depth and
// of the number range.
std::vector<std::string> member_texts() {
  // Under the top object, 127 arrays make 128 open containers, one past the limit, so the full
  // read refuses it and so must a members-only read that drops x.
  const std::string deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string deep_usage =
      R"({"usage":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // Whole numbers too large for a double, skipped because not kept: the full
  // read refuses them, so must the members-only read, before any later fault.
  const std::string huge = "1" + std::string(309, '0');
  const std::string huge_member = R"({"x":)" + huge + R"(,"usage":{}})";
  const std::string huge_negative_nested = R"({"x":[{"y":-)" + huge + R"(}],"usage":{}})";
  const std::string huge_unterminated = R"({"x":)" + huge;
  // 308 nines stay below the largest double, so this text reads and the member is simply dropped.
  const std::string huge_but_fits = R"({"x":)" + std::string(308, '9') + R"(,"usage":{}})";
  return {
      R"({"id":"a","usage":{"prompt_tokens":3},"choices":[{"t":"\u00e9"}],"n":1.5})",
      R"({"usage":1,"usage":2})",
      R"({"x":1e400,"usage":{}})",
      R"({"x":[1,2,],"usage":{}})",
      R"({"x":"\ud800","usage":{}})",
      R"({"x":{"a" 1}})",
      R"({"x":1} trailing)",
      R"({"x":1,})",
      R"({"usage":{})",
      R"({"id":[)",
      R"({"id":{)",
      R"({"id":[1,)",
      R"({})",
      R"([{"usage":1}])",
      R"(  "usage"  )",
      "",
      "{\"x\":\"\xFF\"}",
      deep,
      deep_usage,
      huge_member,
      huge_negative_nested,
      huge_unterminated,
      huge_but_fits,
  };
}

// Reading only some members accepts and refuses exactly what a full read
// does, with the same message, and keeps exactly the named members.
TEST(JsonParseMembers, AgreesWithTheFullRead) {
  constexpr std::string_view keep[] = {"usage", "n"};
  for (const std::string_view text : member_texts()) {
    SCOPED_TRACE(text.substr(0, 60));
    auto full = json::parse(text);
    auto some = json::parse_members(text, keep);
    ASSERT_EQ(full.has_value(), some.has_value());
    if (!full) {
      EXPECT_EQ(some.error().text(), full.error().text());
      continue;
    }
    // A non-object is returned whole; an object keeps only usage and n, each with the value the
    // full read settled on.
    if (!full->is_object()) {
      EXPECT_EQ(*some, *full);
      continue;
    }
    json::Value expected = json::Value::empty_object();
    for (const auto& [key, value] : full->as_object()) {
      if (key == "usage" || key == "n") expected.set(key, value);
    }
    EXPECT_EQ(*some, expected);
  }
}

// A walk accepts exactly what a full read in the stream decoders' mode
// accepts, and the members it reads, at the top or inside a member's object,
// are those of the full read (of a repeated member, the last).
TEST(JsonWalkMembers, AgreesWithTheFullRead) {
  std::vector<std::string> texts = member_texts();
  // The added texts split surrogates and UTF-8 sequences across members and repeat prompt_tokens,
  // so strict reading would refuse them; the full read therefore uses keep_edges as well.
  texts.emplace_back(R"({"usage":{"prompt_tokens":"a\ud83d"},"n":"\ude00b"})");
  texts.emplace_back(
      "{\"usage\":{\"prompt_tokens\":\"a\xF0\x9F\"},\"n\":\"\x98\x80z\",\"x\":\"\xF0\"}");
  texts.emplace_back("{\"usage\":[\"\x80\x80\x80\x80\",\"\xE0\x80\"],\"\xF0\":\"\xED\"}");
  texts.emplace_back(R"({"usage":{"prompt_tokens":1,"prompt_tokens":2,"x":[]}})");
  // Copies the value at a pointer, or nullopt when absent, for comparison with what the walk read.
  const auto member = [](const json::Value& value, std::string_view pointer) {
    const json::Value* found = value.pointer(pointer);
    return found != nullptr ? std::optional<json::Value>(*found) : std::nullopt;
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    auto full = json::parse(text, json::Unicode::keep_edges);
    std::optional<json::Value> usage;
    std::optional<json::Value> n;
    // walk_members calls the callback with each top-level key and the reader at its value, and the
    // callback consumes the value through read_into or skip; read_into replaces the stored value,
    // so a repeated member leaves the last one.
    const bool walked = json::walk_members(text, [&](std::string_view key, json::Reader& r) {
      if (key == "usage") return json::read_into(r, usage);
      if (key == "n") return json::read_into(r, n);
      return json::skip(r);
    });
    std::optional<json::Value> prompt;
    const bool walked_inside = json::walk_members(text, [&](std::string_view key, json::Reader& r) {
      if (key != "usage") return json::skip(r);
      // Reset on each usage member so a repeated usage leaves only the last one's prompt_tokens,
      // as in the full read; without it an earlier usage's value would survive a later usage that
      // lacks it.
      prompt.reset();
      return json::walk_object(r, [&](std::string_view name, json::Reader& inner) {
        return name == "prompt_tokens" ? json::read_into(inner, prompt) : json::skip(inner);
      });
    });
    // Each walk's result must match whether the full read succeeds; member values are compared
    // only after success.
    ASSERT_EQ(walked, full.has_value());
    ASSERT_EQ(walked_inside, full.has_value());
    if (!full) continue;
    EXPECT_EQ(usage, member(*full, "/usage"));
    EXPECT_EQ(n, member(*full, "/n"));
    EXPECT_EQ(prompt, member(*full, "/usage/prompt_tokens"));
  }
}

}  // namespace
