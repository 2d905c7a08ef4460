// Any input: the fast path and the reader alone agree. When the fast path
// answers, the reader accepts the same text with an equal value, written the
// same way; when the reader refuses, the fast path defers, so that the message
// is always the reader's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json.hpp"
#include "platform/json_fast.hpp"

namespace json = velmar_platform::json;

namespace {

bool same(const json::Value& a, const json::Value& b) {
  // Equality alone takes minus zero for zero; the written form tells them apart.
  return a == b && json::to_string(a) == json::to_string(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Reader reader(text);
  auto read = reader.read_value();
  if (read) {
    if (auto end = reader.finish(); !end) read = std::unexpected(std::move(end.error()));
  }

  if (auto fast = velmar_platform::json_fast::parse(text)) {
    if (!read || !same(*fast, *read)) __builtin_trap();
  }

  constexpr std::string_view keep[] = {"usage", "a"};
  if (auto some = velmar_platform::json_fast::parse_members(text, keep)) {
    if (!read) __builtin_trap();
    json::Value expected = *read;
    if (read->is_object()) {
      expected = json::Value::empty_object();
      for (const auto& [key, value] : read->as_object()) {
        if (key == keep[0] || key == keep[1]) expected.set(key, value);
      }
    }
    if (!same(*some, expected)) __builtin_trap();
  }

  // The public entry points give the reader's answer, whichever path took the
  // text, in every mode.
  auto parsed = json::parse(text);
  if (parsed.has_value() != read.has_value()) __builtin_trap();
  if (parsed ? !same(*parsed, *read) : parsed.error() != read.error()) __builtin_trap();
  for (const auto mode : {json::Unicode::replace, json::Unicode::keep_edges}) {
    json::Reader lenient_reader(text, mode);
    auto lenient = lenient_reader.read_value();
    if (lenient) {
      if (auto end = lenient_reader.finish(); !end)
        lenient = std::unexpected(std::move(end.error()));
    }
    auto public_read = json::parse(text, mode);
    if (public_read.has_value() != lenient.has_value()) __builtin_trap();
    if (public_read ? !same(*public_read, *lenient) : public_read.error() != lenient.error()) {
      __builtin_trap();
    }
  }
  return 0;
}
