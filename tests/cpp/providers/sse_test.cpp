/*
 * Tests two SSE line helpers. sse_data_json takes the JSON value out of a single data line, and
 * line_contains_usage searches a raw line for a usage marker. Both tests are table-driven, with
 * each case traced by its name or line.
 */
#include "providers/sse.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/json.hpp"

namespace {

namespace json = velmar_platform::json;
using velmar_providers::line_contains_usage;
using velmar_providers::sse_data_json;

// Only a lowercase "data:" prefix is read, optionally after leading white space, Unicode spaces
// included. A bare [DONE], padded or not, gives nothing, while a quoted "[DONE]" is ordinary JSON.
// Empty, non-JSON or two-document data gives nothing. Invalid UTF-8 inside strings and a lone
// surrogate escape both become U+FFFD, while invalid bytes outside strings fail. Nesting is
// accepted at 127 levels but not at 128.
TEST(SseDataJson, ReadsOneDataLine) {
  struct Case {
    std::string name;
    std::string line;
    std::optional<std::string> value;  // compact JSON, or nothing
  };
  const Case cases[] = {
      {"object", "data: {\"a\":1}\n", "{\"a\":1}"},
      {"no_blank", "data:[1,2]", "[1,2]"},
      {"white_space_before_and_cr", " \tdata: {\"a\":1}\r\n", "{\"a\":1}"},
      {"unicode_white_space", "\u00a0data:\u3000\"x\"\u2028", "\"x\""},
      {"done", "data: [DONE]\n", std::nullopt},
      {"done_padded", "data:   [DONE]  \r\n", std::nullopt},
      {"done_quoted_is_json", "data: \"[DONE]\"\n", "\"[DONE]\""},
      {"no_prefix", "{\"a\":1}\n", std::nullopt},
      {"event_line", "event: message_start\n", std::nullopt},
      {"comment", ": keep-alive\n", std::nullopt},
      {"upper_case_prefix", "DATA: {}\n", std::nullopt},
      {"empty_data", "data:\n", std::nullopt},
      {"not_json", "data: hello\n", std::nullopt},
      {"two_documents", "data: {} {}\n", std::nullopt},
      {"invalid_utf8", "data: {\"a\":\"\xff\"}\n", "{\"a\":\"\xEF\xBF\xBD\"}"},
      {"lone_surrogate_escape", "data: {\"a\":\"\\ud800\"}\n", "{\"a\":\"\xEF\xBF\xBD\"}"},
      {"invalid_utf8_outside_strings", "data: \xff{}\n", std::nullopt},
      {"too_deep", "data: " + std::string(128, '[') + std::string(128, ']'), std::nullopt},
      {"deep_enough", "data: " + std::string(127, '[') + std::string(127, ']'),
       std::string(127, '[') + std::string(127, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = sse_data_json(c.line);
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (value) {
      EXPECT_EQ(json::to_string(*value), *c.value);
    }
  }
}

// Finds the bytes "usage" or "eval_count" anywhere, case-sensitively, without parsing or decoding.
// In usagusage, the partial first try does not hide the full match that follows it.
TEST(LineContainsUsage, PlainCaseSensitiveByteSearch) {
  struct Case {
    std::string line;
    bool expected;
  };
  const Case cases[] = {
      {"data: {\"usage\":{}}\n", true},
      {"{\"eval_count\":3}\n", true},
      {"usage", true},
      {"data: {\"Usage\":{}}\n", false},
      {"usag", false},
      {"data: {\"usag\":1}\n", false},
      {"eval_coun", false},
      {"", false},
      {"\xffusage\xfe", true},  // no decoding takes place
      {"usagusage", true},
      {"data: {\"eval\":1,\"eval_count\":2}", true},
      {"eval_coununt", false},
      {"sage usag", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(line_contains_usage(c.line), c.expected);
  }
}

}  // namespace
