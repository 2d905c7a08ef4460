/*
 * Implements the send skeleton that every family transport shares, plus its URL, header and body
 * helpers. `send` records the names of the merged default and per-call headers and runs the
 * family's `prepare`. It then runs the buffered or streaming exchange, wrapped in an attempt
 * observation only when the request carries an attempt context. The buffered exchange reads the
 * whole body as JSON and takes its usage. The streaming exchange hands the open body to the
 * metered passthrough. A non-2xx status becomes a classified error.
 */
#include "providers/transport.hpp"

#include <type_traits>
#include <utility>
#include <vector>

#include "platform/text.hpp"
#include "providers/upstream.hpp"

namespace velmar_providers::transport {

namespace {

namespace http = velmar_platform::http;
namespace json = velmar_platform::json;
namespace rt = velmar_platform::rt;
namespace usage = velmar_core::usage;

// Applied only when the caller passes no client options of its own; see `client_options`.
constexpr std::chrono::milliseconds connect_timeout{10'000};

// Every failure of the HTTP client reaches callers as a transport failure carrying the client's
// error text.
ProviderError send_failure(const http::Error& error) {
  return ProviderError::transport_failure(error.text());
}

}  // namespace

std::string join_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url;
  url.reserve(base_url.size() + path.size());
  url.append(base_url);
  url.append(path);
  return url;
}

std::expected<std::string, ProviderError> path_segment(std::string_view value,
                                                       std::string_view what) {
  if (value.empty() || value == "." || value == "..") {
    // The message is `what`, a space, the debug-quoted value, then the fixed reason.
    std::string message(what);
    message += ' ';
    velmar_platform::text::append_debug_quoted(message, value);
    message += R"( cannot stand in a URL path: it must not be empty, "." or "..")";
    return std::unexpected(ProviderError::invalid_request(std::move(message)));
  }
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Each byte is encoded on its own, so a multibyte UTF-8 character becomes one %XX per byte;
  // "a/b" gives "a%2Fb", since '/' is 0x2F, giving hex[2] and hex[15].
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

void set_stream_flag(json::Value& body, Operation operation) {
  // Arrays, strings and other non-object bodies are left as they are, with no "stream" member
  // added.
  if (body.is_object()) body.set("stream", json::Value(operation == Operation::stream));
}

void put_header(http::Headers& headers, std::string_view name, std::string value) {
  // Names are compared exactly, so a stored "Authorization" survives a put of "authorization";
  // callers pass lower-case names.
  std::erase_if(headers, [&](const http::Header& h) { return h.name == name; });
  headers.push_back(http::Header{std::string(name), std::move(value)});
}

void put_bearer(http::Headers& headers, std::string_view key) {
  std::string value = "Bearer ";
  value += key;
  put_header(headers, "authorization", std::move(value));
}

void put_credential(http::Headers& headers, bool bearer, std::string_view key_header,
                    const std::string& key) {
  if (bearer)
    put_bearer(headers, key);
  else
    put_header(headers, key_header, key);
}

http::Request post_json(std::string url, http::Headers headers, const json::Value& body) {
  http::Request request{std::move(url), std::move(headers), {}};
  // Most request bodies fit; growing from empty would reallocate several times.
  request.body.reserve(512);
  json::write(body, request.body);
  return request;
}

http::ClientOptions client_options(std::optional<http::ClientOptions> given) {
  // Given options are kept as they are, except that the error-body cap below always overrides
  // theirs.
  http::ClientOptions options = given ? std::move(*given) : http::ClientOptions{};
  if (!given) options.connect_timeout = connect_timeout;
  options.max_error_body_bytes = max_error_body_bytes;
  return options;
}

HttpTransport::HttpTransport(Family family, std::optional<http::ClientOptions> options)
    : family_(family), client_(client_options(std::move(options))) {}

KeyedTransport::KeyedTransport(Family family, std::string base_url, std::string api_key,
                               std::optional<http::ClientOptions> options)
    : HttpTransport(family, std::move(options)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)) {}

rt::Task<CompleteResult> HttpTransport::complete(ProviderRequest request) const {
  return send<CompleteResult>(std::move(request));
}

rt::Task<StreamResult> HttpTransport::stream(ProviderRequest request) const {
  return send<StreamResult>(std::move(request));
}

// The request step runs outside an observed attempt: a call refused before
// sending begins none.
template <typename Result>
rt::Task<Result> HttpTransport::send(ProviderRequest request) const {
  constexpr bool buffered = std::is_same_v<Result, CompleteResult>;
  std::shared_ptr<const attempt::AttemptContext> context = request.attempt;
  // The model is copied now, because `prepare` consumes the request; without an attempt context
  // nothing needs it.
  std::string model = context ? request.model : std::string();
  // What the host configured or passed with the call may be a credential of
  // its own (an "api-key" header, say): it goes to the configured origin only.
  std::vector<std::string> origin_headers;
  // Only the names are kept, and they are taken before `prepare` moves the request's headers away.
  for (auto& header : merge_call_headers(default_headers_, request.headers))
    origin_headers.push_back(std::move(header.name));
  auto prepared = prepare(std::move(request), buffered ? Operation::complete : Operation::stream);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  prepared->origin_headers = std::move(origin_headers);
  std::shared_ptr<attempt::AttemptResponseFacts> facts;
  // Facts are allocated only when an observer will read them; the exchanges accept a null pointer.
  if (context) facts = std::make_shared<attempt::AttemptResponseFacts>();
  rt::Task<Result> step;
  if constexpr (buffered) {
    step = exchange_complete(std::move(*prepared), facts);
  } else {
    step = exchange_stream(std::move(*prepared), facts);
  }
  // Without an attempt context the exchange is awaited directly and nothing is observed.
  if (!context) {
    Result result = co_await std::move(step);
    co_return result;
  }
  std::string label(slug());
  rt::Task<Result> observed;
  if constexpr (buffered) {
    observed = attempt::observe_complete(std::move(context), std::move(label), std::move(model),
                                         std::move(facts), std::move(step));
  } else {
    observed = attempt::observe_stream(std::move(context), std::move(label), std::move(model),
                                       std::move(facts), std::move(step));
  }
  Result result = co_await std::move(observed);
  co_return result;
}

rt::Task<CompleteResult> HttpTransport::exchange_complete(
    http::Request request, std::shared_ptr<attempt::AttemptResponseFacts> facts) const {
  // The head and the body come back as separate results, so the body can fail after a good head.
  auto exchange = co_await client_.post_with_head(std::move(request));
  if (!exchange) co_return std::unexpected(send_failure(exchange.error()));
  const std::uint16_t status = exchange->head.status;
  // The status and request id are recorded before the status check, so failed attempts report them
  // too.
  if (facts) facts->record_headers(status, exchange->head.headers, family_.request_id_header);
  if (!is_success(status)) {
    // A body cut off after the head is no body: the status still decides.
    std::optional<std::string> body;
    if (exchange->body) body = error_body_text(*exchange->body);
    co_return std::unexpected(error_for_status_with_body(
        status, std::move(body),
        provider_request_id(exchange->head.headers, family_.request_id_header)));
  }
  // A success status whose body could not be read counts as a transport failure, not a provider
  // error.
  if (!exchange->body) co_return std::unexpected(send_failure(exchange->body.error()));
  auto parsed = json::parse(*exchange->body, json::Unicode::replace);
  // JSON that does not parse is reported as a transport failure with the client's decode error.
  if (!parsed) co_return std::unexpected(send_failure(http::decode_error()));
  usage::ObservedUsage observed = usage::observe_usage(family_.usage_family, *parsed);
  ProviderResponse response;
  // Usage stays at its default when none was observed, but the cache-read observation is stored
  // either way.
  if (observed.usage) response.usage = std::move(*observed.usage);
  response.usage.cache_read_observation = observed.observation;
  response.body = std::move(*parsed);
  // Each exchange here is one attempt; any retrying happens above this layer.
  response.attempts = 1;
  response.status = status;
  co_return response;
}

rt::Task<StreamResult> HttpTransport::exchange_stream(
    http::Request request, std::shared_ptr<attempt::AttemptResponseFacts> facts) const {
  auto opened = co_await client_.post_streaming(std::move(request));
  if (!opened) co_return std::unexpected(send_failure(opened.error()));
  const std::uint16_t status = opened->head.status;
  if (facts) facts->record_headers(status, opened->head.headers, family_.request_id_header);
  if (!is_success(status)) {
    std::optional<std::string> extra;
    // Only the header's name is passed, so that `error_for_response` can read the family's request
    // id along with the error body.
    if (family_.request_id_header) extra.emplace(*family_.request_id_header);
    ProviderError error = co_await error_for_response(std::move(*opened), std::move(extra));
    co_return std::unexpected(std::move(error));
  }
  // The passthrough is given the family's usage sniffer, done-marker tracking, and whether the
  // body ends at connection close.
  co_return metered_passthrough_inner(std::move(opened->body), family_.sniffer,
                                      family_.track_done_marker, opened->head.ends_at_close);
}

}  // namespace velmar_providers::transport
