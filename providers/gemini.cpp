#include "providers/gemini.hpp"

#include "providers/passthrough.hpp"
#include "providers/sse.hpp"

namespace velmar_providers::gemini {

namespace usage = velmar_core::usage;

bool sniff_usage_line(std::string_view line, usage::ParsedUsage& running) {
  const auto value = sse_data_json(line);
  if (!value) return false;
  observe_stream_value(usage::UsageFamily::Gemini, *value, running);
  return adopt_usage(running, usage::parse_gemini_usage(*value));
}

}  // namespace velmar_providers::gemini
