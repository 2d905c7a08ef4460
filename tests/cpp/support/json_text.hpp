// Reading JSON fixtures in tests: a fixture that does not read fails the test
// where it is used.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace velmar_test {

inline velmar_platform::json::Value parsed(std::string_view text) {
  auto value = velmar_platform::json::parse(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().text()) << "\n" << text;
  return value ? std::move(*value) : velmar_platform::json::Value();
}

}  // namespace velmar_test

namespace velmar_test {

// Checks a reader's result against a table row: the value when one is
// expected, else the exact message.
template <typename T, typename E>
void expect_read(const std::expected<T, E>& read, const std::optional<T>& expected,
                 std::string_view error) {
  if (expected) {
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, *expected);
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), error);
  }
}

}  // namespace velmar_test
