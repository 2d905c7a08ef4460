/*
 * Sniffs token usage from Anthropic stream lines and sends Messages requests over a keyed
 * transport. sniff_usage_line reads one server-sent-event data line as JSON, passes every parsed
 * value to the shared stream observer, then copies counts into the running usage only for
 * "message_start" and "message_delta" events, returning true only when such an event carried a
 * usage object. prepare sets the body's stream flag for the operation, builds headers from
 * defaults and the call's own, adds the version and key headers, and posts the JSON body to the
 * messages path.
 */
#include "providers/anthropic.hpp"

#include "platform/json.hpp"
#include "providers/family.hpp"
#include "providers/passthrough.hpp"
#include "providers/sse.hpp"
#include "providers/upstream.hpp"

namespace velmar_providers::anthropic {

namespace json = velmar_platform::json;
namespace usage = velmar_core::usage;

bool sniff_usage_line(std::string_view line, usage::ParsedUsage& running) {
  // No "[DONE]" test: this family never sends the marker, and its text does
  // not read as JSON anyway.
  const auto data = sse_data_text(line);
  if (!data) return false;
  const auto value = json::parse(*data, json::Unicode::replace);
  if (!value) return false;
  // Runs before the type checks, so every JSON data line reaches the shared observer, even one
  // that carries no usage.
  observe_stream_value(usage::UsageFamily::Anthropic, *value, running);
  const auto* type = value->find("type");
  if (type == nullptr || !type->is_string()) return false;
  if (type->as_string() == "message_start") {
    const auto* message = value->find("message");
    const auto* u = message == nullptr ? nullptr : message->find("usage");
    if (u == nullptr) return false;
    // Assigned, not added: a second "message_start" would replace the counts of the first.
    running.tokens_in = usage::u64_at(*u, "input_tokens");
    running.cache_creation_tokens = usage::u64_at(*u, "cache_creation_input_tokens");
    running.cache_read_tokens = usage::u64_at(*u, "cache_read_input_tokens");
    running.reasoning_included = true;
    return true;
  }
  if (type->as_string() == "message_delta") {
    const auto* u = value->find("usage");
    if (u == nullptr) return false;
    // Each "message_delta" overwrites the output count, so deltas reporting 12 and then 40 leave
    // 40.
    running.tokens_out = usage::u64_at(*u, "output_tokens");
    running.reasoning_included = true;
    return true;
  }
  return false;
}

namespace {

namespace http = velmar_platform::http;

constexpr std::string_view api_version = "2023-06-01";

}  // namespace

// The wire identifier comes from the family table for the Anthropic kind, not from the caller.
Anthropic::Anthropic(std::string base_url, std::string api_key,
                     std::optional<http::ClientOptions> options)
    : KeyedTransport(family::of(family::TransportKind::Anthropic).wire, std::move(base_url),
                     std::move(api_key), std::move(options)) {}

std::expected<http::Request, ProviderError> Anthropic::prepare(
    ProviderRequest request, transport::Operation operation) const {
  transport::set_stream_flag(request.body, operation);
  http::Headers headers = merge_call_headers(default_headers(), request.headers);
  // Added after the call's headers are merged over the defaults.
  transport::put_header(headers, "anthropic-version", std::string(api_version));
  put_key(headers, "x-api-key");
  return transport::post_json(url("/v1/messages"), std::move(headers), request.body);
}

}  // namespace velmar_providers::anthropic
