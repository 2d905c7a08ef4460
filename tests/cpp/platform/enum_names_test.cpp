#include "platform/enum_names.hpp"

#include <gtest/gtest.h>

namespace {

enum class Colour { red, green, blue };
constexpr auto colour_names = velmar_platform::enum_names<Colour>("red", "green", "blue");

TEST(EnumNames, NamesAndExactLookup) {
  static_assert(colour_names.name(Colour::blue) == "blue");
  EXPECT_EQ(colour_names.find("green"), Colour::green);
  EXPECT_EQ(colour_names.find("Green"), std::nullopt);
  EXPECT_EQ(colour_names.find(""), std::nullopt);
}

}  // namespace
