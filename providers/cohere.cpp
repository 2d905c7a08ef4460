/*
 * Implements the Cohere v2 transport and the usage sniffer its pass-through streams use. The
 * sniffer gives each data line's value to the generic stream observer, then adopts any usage the
 * Cohere parser finds in it. The transport builds one JSON POST to the chat path under its base
 * URL, with merged headers and a bearer key.
 */
#include "providers/cohere.hpp"

#include "platform/json.hpp"
#include "providers/family.hpp"
#include "providers/passthrough.hpp"
#include "providers/sse.hpp"
#include "providers/upstream.hpp"

namespace velmar_providers::cohere {

namespace json = velmar_platform::json;
namespace usage = velmar_core::usage;

bool sniff_usage_line(std::string_view line, usage::ParsedUsage& running) {
  const auto value = sse_data_json(line);
  if (!value) return false;
  // Every parsed data line is observed, even one that carries no usage.
  observe_stream_value(usage::UsageFamily::Cohere, *value, running);
  const auto* u = value->find("usage");
  if (u == nullptr) {
    const auto* delta = value->find("delta");
    // The top-level "usage" wins when both places are present.
    u = delta == nullptr ? nullptr : delta->find("usage");
  }
  if (u == nullptr) return false;
  // The parser reads a body's "usage" member; a stream event carries the
  // same object at either place.
  json::Value wrapped = json::Value::empty_object();
  wrapped.set("usage", *u);
  // The return value reports whether adopt_usage took the parsed usage.
  return adopt_usage(running, usage::parse_cohere_usage(wrapped));
}

namespace {

namespace http = velmar_platform::http;

}  // namespace

Cohere::Cohere(std::string base_url, std::string api_key,
               std::optional<http::ClientOptions> options)
    : HttpTransport(family::of(family::TransportKind::Cohere).wire, std::move(options)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)) {}

std::expected<http::Request, ProviderError> Cohere::prepare(ProviderRequest request,
                                                            transport::Operation operation) const {
  transport::set_stream_flag(request.body, operation);
  // Defaults come first and the request's own headers are merged over them. The bearer key is put
  // in after the merge.
  http::Headers headers = merge_call_headers(default_headers(), request.headers);
  transport::put_bearer(headers, api_key_);
  return transport::post_json(transport::join_url(base_url_, "/v2/chat"), std::move(headers),
                              request.body);
}

}  // namespace velmar_providers::cohere
