#include "providers/openai.hpp"

#include "providers/passthrough.hpp"
#include "providers/sse.hpp"

namespace velmar_providers::openai {

namespace usage = velmar_core::usage;

bool sniff_usage_line(std::string_view line, usage::ParsedUsage& running) {
  const auto value = sse_data_json(line);
  if (!value) return false;
  observe_stream_value(usage::UsageFamily::OpenAiChat, *value, running);
  const auto* reported = value->find("usage");
  if (reported == nullptr || reported->is_null()) return false;
  return adopt_usage(running, usage::parse_openai_usage(*value));
}

}  // namespace velmar_providers::openai
