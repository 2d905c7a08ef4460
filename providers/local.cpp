#include "providers/local.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "providers/passthrough.hpp"

namespace velmar_providers::local {

namespace json = velmar_platform::json;
namespace text = velmar_platform::text;
namespace usage = velmar_core::usage;

bool sniff_usage_line(std::string_view line, usage::ParsedUsage& running) {
  if (!text::is_valid_utf8(line)) return false;
  const auto value = json::parse(text::trim(line));
  if (!value) return false;
  observe_stream_value(usage::UsageFamily::Ollama, *value, running);
  return adopt_usage(running, usage::parse_ollama_usage(*value));
}

}  // namespace velmar_providers::local
