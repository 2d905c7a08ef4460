// Reading JSON fixtures in tests: a fixture that does not read fails the test
// where it is used.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "platform/json.hpp"

namespace velmar_test {

inline velmar_platform::json::Value parsed(std::string_view text) {
  auto value = velmar_platform::json::parse(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().text()) << "\n" << text;
  return value ? std::move(*value) : velmar_platform::json::Value();
}

}  // namespace velmar_test
