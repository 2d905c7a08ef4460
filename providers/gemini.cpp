#include "providers/gemini.hpp"

#include "providers/family.hpp"
#include "providers/passthrough.hpp"
#include "providers/sse.hpp"
#include "providers/upstream.hpp"

namespace velmar_providers::gemini {

namespace usage = velmar_core::usage;

bool sniff_usage_line(std::string_view line, usage::ParsedUsage& running) {
  const auto value = sse_data_json(line);
  if (!value) return false;
  observe_stream_value(usage::UsageFamily::Gemini, *value, running);
  return adopt_usage(running, usage::parse_gemini_usage(*value));
}

namespace {

namespace http = velmar_platform::http;

}  // namespace

Gemini::Gemini(std::string base_url, std::string api_key,
               std::optional<http::ClientOptions> options)
    : KeyedTransport(family::of(family::TransportKind::Gemini).wire, std::move(base_url),
                     std::move(api_key), std::move(options)) {}

std::expected<http::Request, ProviderError> Gemini::prepare(ProviderRequest request,
                                                            transport::Operation operation) const {
  // The model is the host's user's text: as one encoded segment it cannot
  // move the call, key and all, to another path of the service.
  auto model = transport::path_segment(request.model, "Gemini model");
  if (!model) return std::unexpected(std::move(model.error()));
  // The method in the URL selects streaming; the body goes as it is.
  std::string path = "/models/" + *model;
  path += operation == transport::Operation::stream ? ":streamGenerateContent?alt=sse"
                                                    : ":generateContent";
  http::Headers headers = merge_call_headers(default_headers(), request.headers);
  put_key(headers, "x-goog-api-key");
  return transport::post_json(url(path), std::move(headers), request.body);
}

}  // namespace velmar_providers::gemini
