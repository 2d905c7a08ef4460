#include "providers/sse.hpp"

namespace velmar_providers {

namespace json = velmar_platform::json;
namespace text = velmar_platform::text;

std::optional<std::string_view> sse_data_text(std::string_view line) {
  if (!text::is_valid_utf8(line)) return std::nullopt;
  constexpr std::string_view prefix = "data:";
  const std::string_view trimmed = text::trim(line);
  if (!trimmed.starts_with(prefix)) return std::nullopt;
  return text::trim(trimmed.substr(prefix.size()));
}

std::optional<json::Value> sse_data_json(std::string_view line) {
  const auto data = sse_data_text(line);
  if (!data || *data == "[DONE]") return std::nullopt;
  auto value = json::parse(*data);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool line_contains_usage(std::string_view line) noexcept {
  if (line.size() < 5) return false;
  return line.find("usage") != std::string_view::npos ||
         line.find("eval_count") != std::string_view::npos;
}

}  // namespace velmar_providers
