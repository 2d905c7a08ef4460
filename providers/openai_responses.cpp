/*
 * Implements the OpenAI Responses transport and the usage sniffer for its streams. `prepare` first
 * refuses `complete` under the ChatGPT Codex profile. It then checks the body's shape with
 * `validate`, sets the stream flag, merges default and per-call headers, adds the bearer
 * credential when a key is set and posts JSON to the base URL plus "/responses". Unlike the chat
 * transport, it does no catalog lookup and sends no session header.
 */
#include "providers/openai_responses.hpp"

#include "providers/family.hpp"
#include "providers/passthrough.hpp"
#include "providers/sse.hpp"
#include "providers/upstream.hpp"

namespace velmar_providers::openai_responses {

namespace usage = velmar_core::usage;

bool sniff_responses_usage_line(std::string_view line, usage::ParsedUsage& running) {
  const auto value = sse_data_json(line);
  if (!value) return false;
  // Every parsed data line is observed, whether or not it carries usage.
  observe_stream_value(usage::UsageFamily::OpenAiResponses, *value, running);
  const auto* response = value->find("response");
  // Usage is looked for under "response" when that member exists, as on events such as
  // response.completed. If "response" exists but has no "usage", the top level is not consulted
  // and the line reports nothing.
  const auto& carrier = response != nullptr ? *response : *value;
  const auto* reported = carrier.find("usage");
  if (reported == nullptr || reported->is_null()) return false;
  return adopt_usage(running, usage::parse_openai_responses_usage(carrier));
}

namespace {

namespace http = velmar_platform::http;
namespace json = velmar_platform::json;

constexpr std::string_view codex_complete_refusal =
    "ChatGPT Codex Responses is streaming-only; use the typed runtime which aggregates its stream";

}  // namespace

OpenAiResponses::OpenAiResponses(std::string slug, std::string base_url, std::string api_key,
                                 std::optional<http::ClientOptions> options)
    : HttpTransport(family::of(family::TransportKind::OpenAiResponses).wire, std::move(options)),
      slug_(std::move(slug)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)) {}

// A static shape check only: the body must be an object whose "input" is a string or an array;
// nothing inside the input is examined.
std::expected<void, ProviderError> OpenAiResponses::validate(const json::Value& body) {
  if (!body.is_object())
    return std::unexpected(
        ProviderError::invalid_request("Responses request must be a JSON object"));
  const json::Value* input = body.find("input");
  if (input == nullptr || !(input->is_string() || input->is_array()))
    return std::unexpected(
        ProviderError::invalid_request("Responses request requires string or array input"));
  return {};
}

std::expected<http::Request, ProviderError> OpenAiResponses::prepare(
    ProviderRequest request, transport::Operation operation) const {
  // The Codex refusal comes before validation, so `complete` fails with it even for a malformed
  // body; streams pass through.
  if (chatgpt_codex_ && operation == transport::Operation::complete)
    return std::unexpected(ProviderError::invalid_request(std::string(codex_complete_refusal)));
  if (auto checked = validate(request.body); !checked)
    return std::unexpected(std::move(checked.error()));
  // The flag is set only after the body has passed `validate`, so it is always written into an
  // object.
  transport::set_stream_flag(request.body, operation);
  http::Headers headers = merge_call_headers(default_headers(), request.headers);
  if (!api_key_.empty()) transport::put_bearer(headers, api_key_);
  return transport::post_json(transport::join_url(base_url_, "/responses"), std::move(headers),
                              request.body);
}

}  // namespace velmar_providers::openai_responses
