#include "providers/openai_responses.hpp"

#include "providers/passthrough.hpp"
#include "providers/sse.hpp"

namespace velmar_providers::openai_responses {

namespace usage = velmar_core::usage;

bool sniff_responses_usage_line(std::string_view line, usage::ParsedUsage& running) {
  const auto value = sse_data_json(line);
  if (!value) return false;
  observe_stream_value(usage::UsageFamily::OpenAiResponses, *value, running);
  const auto* response = value->find("response");
  const auto& carrier = response != nullptr ? *response : *value;
  const auto* reported = carrier.find("usage");
  if (reported == nullptr || reported->is_null()) return false;
  return adopt_usage(running, usage::parse_openai_responses_usage(carrier));
}

}  // namespace velmar_providers::openai_responses
