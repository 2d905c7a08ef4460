#include "providers/cohere.hpp"

#include "platform/json.hpp"
#include "providers/passthrough.hpp"
#include "providers/sse.hpp"

namespace velmar_providers::cohere {

namespace json = velmar_platform::json;
namespace usage = velmar_core::usage;

bool sniff_usage_line(std::string_view line, usage::ParsedUsage& running) {
  const auto value = sse_data_json(line);
  if (!value) return false;
  observe_stream_value(usage::UsageFamily::Cohere, *value, running);
  const auto* u = value->find("usage");
  if (u == nullptr) {
    const auto* delta = value->find("delta");
    u = delta == nullptr ? nullptr : delta->find("usage");
  }
  if (u == nullptr) return false;
  // The parser reads a body's "usage" member; a stream event carries the
  // same object at either place.
  json::Value wrapped = json::Value::empty_object();
  wrapped.set("usage", *u);
  return adopt_usage(running, usage::parse_cohere_usage(wrapped));
}

}  // namespace velmar_providers::cohere
