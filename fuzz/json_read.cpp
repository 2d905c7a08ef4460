// Any input: the reader either fails with a positioned message or yields a
// value; the skipper agrees with it on well-formedness.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json.hpp"

namespace json = velmar_platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  // Reading only some members accepts exactly the same texts, with the same message.
  constexpr std::string_view keep[] = {"usage", "a"};
  auto some = json::parse_members(text, keep);
  if (value.has_value() != some.has_value()) __builtin_trap();
  if (!value && value.error().text() != some.error().text()) __builtin_trap();
  json::Reader reader(text);
  auto skipped = reader.skip_value();
  const bool skip_ok = skipped && reader.finish().has_value();
  if (value) {
    // Whatever reads also skips.
    if (!skip_ok) __builtin_trap();
  } else {
    const auto& error = value.error();
    if (error.message.empty() || error.line == 0) __builtin_trap();
    // The skipper has no depth limit and does not judge number ranges; every
    // other failure it must share.
    const bool depth_or_range = error.message == "recursion limit exceeded" ||
                                error.message == "number out of range";
    if (skip_ok && !depth_or_range) __builtin_trap();
  }
  return 0;
}
