#include "providers/codec_common.hpp"

#include <utility>

namespace velmar_providers::codec_common {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;

json::Value family_base(const chat::ChatRequestV1& request, std::string_view family) {
  const auto it = request.extensions.find(family);
  if (it != request.extensions.end() && it->second.is_object()) return it->second;
  return json::Value::empty_object();
}

std::expected<json::Value, ProviderError> parse_tool_arguments(const chat::ToolCallV1& call) {
  auto value = json::parse(call.arguments);
  if (value) return std::move(*value);
  std::string message = "tool call ";
  message += call.id;
  message += " arguments are not valid JSON: ";
  message += value.error().text();
  return std::unexpected(ProviderError::invalid_request(std::move(message)));
}

std::expected<std::optional<DataUrl>, ProviderError> split_data_url(std::string_view url) {
  constexpr std::string_view scheme = "data:";
  constexpr std::string_view marker = ";base64,";
  if (!url.starts_with(scheme)) return std::nullopt;
  const std::string_view rest = url.substr(scheme.size());
  const std::size_t at = rest.find(marker);
  if (at == std::string_view::npos) {
    return std::unexpected(ProviderError::invalid_request("invalid base64 image data URL"));
  }
  return DataUrl{rest.substr(0, at), rest.substr(at + marker.size())};
}

json::Value contract_parts(std::span<const chat::ContentPart> parts) {
  json::Array out;
  out.reserve(parts.size());
  for (const chat::ContentPart& part : parts) out.push_back(chat::serialize(part));
  return json::Value(std::move(out));
}

}  // namespace velmar_providers::codec_common
