/*
 * Implements the OpenAI-compatible chat transport and the usage sniffer for its streams. The
 * constructor looks the slug up in the catalog twice. The first lookup builds the wire settings
 * with the row's request-id header, and the second keeps the row's session header. `prepare` does
 * its work in a fixed order: it validates the message roles, builds the call headers through
 * `request_headers`, sets the stream flag, forces usage reporting on streams, adds the bearer
 * credential and posts JSON to the base URL plus "/chat/completions".
 */
#include "providers/openai.hpp"

#include "core/chat_request.hpp"
#include "platform/text.hpp"
#include "providers/catalog.hpp"
#include "providers/family.hpp"
#include "providers/openai_roles.hpp"
#include "providers/passthrough.hpp"
#include "providers/sse.hpp"
#include "providers/upstream.hpp"

namespace velmar_providers::openai {

namespace usage = velmar_core::usage;

// Every line that parses as data JSON goes to `observe_stream_value` before the usage check, so
// lines without usage still feed the running facts. A line that is not data JSON returns false and
// leaves `running` untouched.
bool sniff_usage_line(std::string_view line, usage::ParsedUsage& running) {
  const auto value = sse_data_json(line);
  if (!value) return false;
  observe_stream_value(usage::UsageFamily::OpenAiChat, *value, running);
  const auto* reported = value->find("usage");
  // Only a present, non-null "usage" reaches the chat-completions parser; whether its result
  // replaces the running usage is decided by `adopt_usage`.
  if (reported == nullptr || reported->is_null()) return false;
  return adopt_usage(running, usage::parse_openai_usage(*value));
}

namespace {

namespace http = velmar_platform::http;
namespace json = velmar_platform::json;

// The family's settings with the catalog row's request-id header, if any.
transport::Family family_of(const catalog::OpenAiCompatProviderSpec* row) {
  // Declared as a value, so the row's header is set on a copy and not on the family's own
  // settings.
  transport::Family wire = family::of(family::TransportKind::OpenAiCompat).wire;
  // Without a catalog row the request-id header is cleared, even if the family's settings carried
  // one.
  wire.request_id_header = row ? row->request_id_header : std::nullopt;
  return wire;
}

// A stream asks for the usage to be reported, whatever else its options say.
void request_stream_usage(json::Value& body) {
  // A body that is not an object is left as it is.
  if (!body.is_object()) return;
  const json::Value* options = body.find("stream_options");
  if (options != nullptr && options->is_object()) {
    // Other members of an existing "stream_options" object are kept and only "include_usage" is
    // forced. For example, {"foo":1,"include_usage":false} becomes {"foo":1,"include_usage":true}.
    json::Value kept = *options;
    kept.set("include_usage", json::Value(true));
    body.set("stream_options", std::move(kept));
  } else {
    // A missing "stream_options", or one that is not an object, is replaced by {"include_usage":
    // true}.
    body.set("stream_options", json::Value(json::Object{{"include_usage", json::Value(true)}}));
  }
}

}  // namespace

OpenAiCompat::OpenAiCompat(std::string slug, std::string base_url, std::string api_key,
                           std::optional<http::ClientOptions> options)
    : HttpTransport(family_of(catalog::resolve_openai_compat_provider(slug)), std::move(options)),
      slug_(std::move(slug)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)) {
  // The stored slug is looked up again; without a row `session_header_` stays empty and no session
  // header is ever sent.
  if (const auto* row = catalog::resolve_openai_compat_provider(slug_))
    session_header_ = row->session_header;
}

http::Headers OpenAiCompat::request_headers(const ProviderRequest& request) const {
  http::Headers headers = merge_call_headers(default_headers(), request.headers);
  // Two things must both hold: the row names a session header and the request carries a session
  // id. An id made only of white space trims to empty and is skipped.
  if (session_header_ && request.session_id) {
    std::string_view session = velmar_platform::text::trim(*request.session_id);
    if (!session.empty())
      transport::put_header(headers, *session_header_,
                            velmar_core::chat::sanitize_affinity_value(session));
  }
  return headers;
}

std::expected<http::Request, ProviderError> OpenAiCompat::prepare(
    ProviderRequest request, transport::Operation operation) const {
  // Validation runs before anything is built, so a rejected request returns the validator's error
  // without any headers or body changes.
  if (auto checked = openai_roles::validate_openai_chat_messages(request.body); !checked)
    return std::unexpected(std::move(checked.error()));
  http::Headers headers = request_headers(request);
  // The stream flag is set for both operations; `stream_options` is touched only for streams, so a
  // completion's body keeps whatever options it already had.
  transport::set_stream_flag(request.body, operation);
  if (operation == transport::Operation::stream) request_stream_usage(request.body);
  // With an empty key no bearer credential is added.
  if (!api_key_.empty()) transport::put_bearer(headers, api_key_);
  return transport::post_json(transport::join_url(base_url_, "/chat/completions"),
                              std::move(headers), request.body);
}

}  // namespace velmar_providers::openai
