/*
 * Builds Ollama chat requests and reads usage from Ollama's newline-delimited JSON streams.
 * prepare sets the stream flag for the operation, merges the default and per-call headers, and
 * adds bearer authorization only when a key is held. It then posts the body as JSON to the base
 * URL joined with "/api/chat".
 */
#include "providers/local.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "providers/family.hpp"
#include "providers/passthrough.hpp"
#include "providers/upstream.hpp"

namespace velmar_providers::local {

namespace json = velmar_platform::json;
namespace text = velmar_platform::text;
namespace usage = velmar_core::usage;

bool sniff_usage_line(std::string_view line, usage::ParsedUsage& running) {
  // Trimming removes the line ending and padding, and invalid Unicode is replaced instead of
  // failing the parse. A line that is not JSON returns false and leaves running untouched.
  const auto value = json::parse(text::trim(line), json::Unicode::replace);
  if (!value) return false;
  // The value is observed for stream state first; the result is then whatever adopt_usage reports
  // for the usage the Ollama parser reads from it.
  observe_stream_value(usage::UsageFamily::Ollama, *value, running);
  return adopt_usage(running, usage::parse_ollama_usage(*value));
}

namespace {

namespace http = velmar_platform::http;

}  // namespace

Ollama::Ollama(std::string base_url, std::optional<http::ClientOptions> options)
    : HttpTransport(family::of(family::TransportKind::Ollama).wire, std::move(options)),
      base_url_(std::move(base_url)) {}

std::expected<http::Request, ProviderError> Ollama::prepare(ProviderRequest request,
                                                            transport::Operation operation) const {
  transport::set_stream_flag(request.body, operation);
  http::Headers headers = merge_call_headers(default_headers(), request.headers);
  if (api_key_) transport::put_bearer(headers, *api_key_);
  return transport::post_json(transport::join_url(base_url_, "/api/chat"), std::move(headers),
                              request.body);
}

}  // namespace velmar_providers::local
