// Any input: the reader either fails with a positioned message or yields a
// value; the skipper agrees with it on well-formedness. The lenient readings
// a provider's documents get accept whatever strict reading accepts, with the
// same value, and yield valid UTF-8 only once kept pieces are settled. Split
// at its line feeds into the bodies of JSON strings, the input's pieces read
// with kept edges join up to what reading all the bodies as one string gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace json = velmar_platform::json;

namespace {

// Equality alone takes minus zero for zero; the written form tells them apart.
bool same(const json::Value& a, const json::Value& b) {
  return a == b && json::to_string(a) == json::to_string(b);
}

void check_lenient(std::string_view text,
                   const std::expected<json::Value, json::ReadError>& strict) {
  constexpr std::string_view keep[] = {"usage", "a"};
  auto replaced = json::parse(text, json::Unicode::replace);
  auto kept = json::parse(text, json::Unicode::keep_edges);
  if (strict && !(replaced && kept && same(*replaced, *strict) && same(*kept, *strict))) {
    __builtin_trap();
  }
  if (replaced.has_value() != kept.has_value()) __builtin_trap();
  auto some = json::parse_members(text, keep, json::Unicode::replace);
  if (some.has_value() != replaced.has_value()) __builtin_trap();
  json::Reader reader(text, json::Unicode::replace);
  auto skipped = reader.skip_value();
  const bool skip_ok = skipped && reader.finish().has_value();
  if (!replaced) {
    if (some.error().text() != replaced.error().text()) __builtin_trap();
    if (kept.error().text() != replaced.error().text()) __builtin_trap();
    return;
  }
  if (!skip_ok) __builtin_trap();
  if (!velmar_platform::text::is_valid_utf8(json::to_string(*replaced))) __builtin_trap();
  json::settle_kept(*kept);
  if (!same(*kept, *replaced)) __builtin_trap();
}

void check_join(std::string_view text) {
  std::string joined;
  std::string bodies = "\"";
  std::size_t from = 0;
  while (true) {
    const std::size_t end = std::min(text.find('\n', from), text.size());
    const std::string_view piece = text.substr(from, end - from);
    auto value = json::parse("\"" + std::string(piece) + "\"", json::Unicode::keep_edges);
    if (!value) return;
    json::join_kept(joined, value->as_string());
    // Only what a later piece could still complete is left kept at the end.
    const std::size_t candidate = json::join_candidate_at_end(joined);
    if (!velmar_platform::text::is_valid_utf8(
            std::string_view(joined).substr(0, joined.size() - candidate))) {
      __builtin_trap();
    }
    bodies += piece;
    if (end == text.size()) break;
    from = end + 1;
  }
  bodies += '"';
  auto whole = json::parse(bodies, json::Unicode::replace);
  if (!whole) __builtin_trap();
  json::settle_kept(joined);
  if (joined != whole->as_string()) __builtin_trap();
}

}  // namespace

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
  check_lenient(text, value);
  check_join(text);
  return 0;
}
