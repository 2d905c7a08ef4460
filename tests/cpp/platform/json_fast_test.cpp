/*
 * Checks that the fast parser either declines a text or returns exactly the value the pull Reader
 * builds, compared through json::to_string, for whole documents and for members-only reads. Each
 * case runs through fast::parse or fast::parse_members, then through the Reader alone
 * (reader_alone, reader_members) as the reference, then through the public json::parse or
 * json::parse_members, whose value or error text must equal the reference. A last test runs
 * json::parse from six threads at once over three texts and counts mismatches per thread.
 */
#include "platform/json_fast.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/json.hpp"

namespace {

namespace json = velmar_platform::json;
namespace fast = velmar_platform::json_fast;

// The reader alone: the value written out, or the error.
std::string reader_alone(std::string_view text) {
  // Serves as the reference for the fast path: read_value builds one value, then finish must
  // succeed, so text after the value turns the result into finish's error. Errors carry an "error:
  // " prefix so they compare with a public parse failure written the same way.
  json::Reader reader(text);
  auto value = reader.read_value();
  if (!value) return "error: " + value.error().text();
  if (auto end = reader.finish(); !end) return "error: " + end.error().text();
  return json::to_string(*value);
}

// The reader alone, keeping only the named top-level members of an object.
std::string reader_members(std::string_view text, std::span<const std::string_view> keep) {
  json::Reader reader(text);
  auto value = reader.read_value();
  if (!value) return "error: " + value.error().text();
  if (auto end = reader.finish(); !end) return "error: " + end.error().text();
  if (!value->is_object()) return json::to_string(*value);
  json::Value kept = json::Value::empty_object();
  // The parsed object already holds each key once, with the last of any repeated key, so each kept
  // key is set at most once; the inner loop only tests membership in keep.
  for (const auto& [key, member] : value->as_object()) {
    for (const std::string_view k : keep) {
      if (key == k) kept.set(key, member);
    }
  }
  return json::to_string(kept);
}

std::string nested(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// For depth 2 the loop gives {"a":{"a": and cutting the last four characters leaves {"a":{, which
// the closers complete as {"a":{}}, so depth objects are open at the innermost point. Depth must
// be at least one.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  text.resize(text.size() - 4);  // the innermost holds no member
  return text + std::string(depth, '}');
}

constexpr std::string_view provider_body = R"({
  "id": "chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG",
  "created": 1741570283,
  "model": "gpt-4o-2024-08-06",
  "choices": [{"index": 0, "message": {"role": "assistant", "content": "Caf\u00e9 \ud83d\ude00\n", "refusal": null},
               "logprobs": {"content": [{"token": "x", "logprob": -0.0015}]}, "finish_reason": "stop"}],
  "usage": {"prompt_tokens": 1117, "completion_tokens": 46, "total_tokens": 1163,
            "prompt_tokens_details": {"cached_tokens": 1024, "audio_tokens": 0}}
})";

// yes requires the fast path to answer and no requires it to decline; either allows both, yet any
// answer must still match the reader's output.
enum class Answer { yes, no, either };

struct Case {
  const char* name;
  std::string text;
  Answer answer;
};

// Whatever the fast path answers is what the reader builds, written the same
// way; where the rules differ it defers, so the reader alone decides.
TEST(JsonFastPath, AnswersOnlyWhatTheReaderBuilds) {
  // Rows marked no are those where the reader gives a different value or an error: -0 reads as a
  // double, integers past the whole-number ranges keep their digits, 128 open containers exceed
  // the depth limit, and malformed text fails. Depth 127 and the long document sit at limits where
  // the fast path may answer or defer.
  const Case cases[] = {
      {"provider_body", std::string(provider_body), Answer::yes},
      {"unsorted_and_repeated_keys", R"({"b":1,"a":{"y":2,"x":3},"b":[4],"B":5})", Answer::yes},
      {"number_classes",
       "[0,1,-1,18446744073709551615,-9223372036854775808,9223372036854775808,1.0,1e2,-0.0,"
       "0.1,1e-400,-1e-400,9007199254740993.0,1.7976931348623157e308]",
       Answer::yes},
      {"dates_are_not_minus_zero", R"({"day":"2024-01-05","n":0})", Answer::yes},
      {"strings", "[\"\\u00e9\\t\\\"\\/\",\"\xC3\xA9\xF0\x9F\x98\x80\",\"\",\"\\u0000\"]", Answer::yes},
      {"scalar_document", " \"x\" ", Answer::yes},
      {"minus_zero", "[1,-0]", Answer::no},
      {"minus_zero_as_document", "-0", Answer::no},
      {"minus_zero_in_a_string_beside_a_zero", R"({"tag":"x-0","n":0})", Answer::either},
      {"beyond_u64", "[18446744073709551616]", Answer::no},
      {"below_i64", "-9223372036854775809", Answer::no},
      {"overflow", "[1e400]", Answer::no},
      {"depth_127_empty", nested(127, ""), Answer::either},
      {"depth_127_with_value", nested(127, "1"), Answer::either},
      {"depth_128", nested(128, ""), Answer::no},
      {"depth_128_objects", nested_objects(128), Answer::no},
      {"depth_127_objects", nested_objects(127), Answer::either},
      {"trailing_comma", "[1,]", Answer::no},
      {"lone_surrogate", R"(["\udc00"])", Answer::no},
      {"bad_utf8", "[\"\xED\xA0\x80\"]", Answer::no},
      {"control_character", "[\"a\x01\"]", Answer::no},
      {"trailing_characters", "{} x", Answer::no},
      {"empty", "", Answer::no},
      {"large_document", "[" + std::string(100'000, ' ') + "0]", Answer::either},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fast::parse(c.text);
    if (c.answer == Answer::yes) {
      ASSERT_TRUE(got.has_value());
    } else if (c.answer == Answer::no) {
      EXPECT_FALSE(got.has_value());
    }
    const std::string expected = reader_alone(c.text);
    if (got) {
      EXPECT_EQ(json::to_string(*got), expected);
    }
    // The public reader gives the same answer, whichever path took the text.
    auto parsed = json::parse(c.text);
    // A failure is written with the same "error: " prefix as reader_alone, so success and failure
    // compare as one string.
    EXPECT_EQ(parsed ? json::to_string(*parsed) : "error: " + parsed.error().text(), expected);
  }
}

TEST(JsonFastPath, MembersOnlyKeepsTheNamedMembers) {
  // Only usage and n are kept. A -0 inside a kept member must make the fast path decline, while
  // one inside a dropped member may still be answered, as the two minus_zero rows show.
  constexpr std::string_view keep[] = {"usage", "n"};
  const Case cases[] = {
      {"provider_body", std::string(provider_body), Answer::yes},
      {"repeated_kept_member", R"({"usage":{"a":1},"x":2,"usage":{"b":0}})", Answer::yes},
      {"nothing_kept", R"({"x":{"y":[1,2]}})", Answer::yes},
      {"not_an_object", R"([{"usage":1}])", Answer::yes},
      {"minus_zero_kept", R"({"usage":{"a":-0},"n":0})", Answer::no},
      {"minus_zero_dropped", R"({"usage":{"a":1},"x":-0})", Answer::either},
      {"big_integer_dropped", R"({"x":123456789012345678901234567890,"usage":{},"n":-0})", Answer::no},
      {"deep_member_dropped", R"({"x":)" + nested(127, "") + "}", Answer::no},
      {"bad_member_dropped", R"({"x":[1,],"usage":{}})", Answer::no},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fast::parse_members(c.text, keep);
    if (c.answer == Answer::yes) {
      ASSERT_TRUE(got.has_value());
    } else if (c.answer == Answer::no) {
      EXPECT_FALSE(got.has_value());
    }
    const std::string expected = reader_members(c.text, keep);
    if (got) {
      EXPECT_EQ(json::to_string(*got), expected);
    }
    auto parsed = json::parse_members(c.text, keep);
    EXPECT_EQ(parsed ? json::to_string(*parsed) : "error: " + parsed.error().text(), expected);
  }
}

TEST(JsonFastPath, ThreadsReadAtTheSameTime) {
  const std::array<std::string, 3> texts = {std::string(provider_body), R"({"b":[1,2.5,"x"],"a":null})",
                                            "[" + std::string(40'000, ' ') + "true]"};
  std::array<std::string, 3> expected;
  for (std::size_t i = 0; i < texts.size(); ++i) expected[i] = reader_alone(texts[i]);
  // One counter per thread, each incremented only by its own thread, so the counters need no
  // locking; the vector's size also fixes the thread count at six.
  std::vector<int> mismatches(6, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 300; ++round) {
        // Offsetting by the thread index staggers the texts: in round 0 thread 0 reads text 0,
        // thread 1 text 1 and thread 2 text 2, so different texts are parsed at the same moment.
        const std::size_t i = (t + static_cast<std::size_t>(round)) % texts.size();
        auto value = json::parse(texts[i]);
        if (!value || json::to_string(*value) != expected[i]) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

}  // namespace
