#include "providers/sse.hpp"

#include <cstring>

namespace velmar_providers {

namespace json = velmar_platform::json;
namespace text = velmar_platform::text;

std::optional<std::string_view> sse_data_text(std::string_view line) {
  constexpr std::string_view prefix = "data:";
  const std::string_view trimmed = text::trim(line);
  if (!trimmed.starts_with(prefix)) return std::nullopt;
  return text::trim(trimmed.substr(prefix.size()));
}

std::optional<json::Value> sse_data_json(std::string_view line) {
  const auto data = sse_data_text(line);
  if (!data || *data == "[DONE]") return std::nullopt;
  auto value = json::parse(*data, json::Unicode::replace);
  if (!value) return std::nullopt;
  return std::move(*value);
}

namespace {

// True when `needle` occurs in `line`. Searches for the needle's byte at
// `anchor`, chosen to be rare in provider JSON, so that the common line is
// passed over by one memchr with few or no candidates.
bool contains_anchored(std::string_view line, std::string_view needle,
                       std::size_t anchor) noexcept {
  if (line.size() < needle.size()) return false;
  const char* const begin = line.data();
  // Candidate anchors lie where the whole needle fits around them.
  const char* from = begin + anchor;
  const char* const last = begin + (line.size() - needle.size()) + anchor;
  while (from <= last) {
    const void* hit = std::memchr(from, needle[anchor], static_cast<std::size_t>(last - from) + 1);
    if (hit == nullptr) return false;
    const char* start = static_cast<const char*>(hit) - anchor;
    if (std::memcmp(start, needle.data(), needle.size()) == 0) return true;
    from = static_cast<const char*>(hit) + 1;
  }
  return false;
}

}  // namespace

bool line_contains_usage(std::string_view line) noexcept {
  return contains_anchored(line, "usage", 3) || contains_anchored(line, "eval_count", 1);
}

}  // namespace velmar_providers
