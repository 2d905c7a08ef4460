/*
 * Builds ProviderError values and turns them into user text, a retry decision and the typed error
 * document; it also attaches an attempt context to a ProviderRequest. A constexpr table indexed by
 * Kind gives each kind its typed code, the fixed start of its text and its HTTP status. display
 * appends the kind's variable part, and as_typed combines display, retryable and the table.
 */
#include "providers/provider.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "platform/text.hpp"

namespace velmar_providers {

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
namespace text = velmar_platform::text;

using Kind = ProviderError::Kind;

struct KindFacts {
  std::string_view code;     // ProviderErrorV1 code
  std::string_view display;  // the whole text, or its fixed first part
  std::optional<std::uint16_t> http_status;
};

// Indexed by Kind. Upstream takes its status from the error itself.
constexpr std::array<KindFacts, 7> kind_facts{{
    {"invalid_request", "invalid request: ", 400},
    {"authentication_error", "auth failed (401/403)", 401},
    {"rate_limited", "rate limited (429)", 429},
    {"upstream_error", "upstream status ", std::nullopt},
    {"transport_error", "transport error: ", std::nullopt},
    {"circuit_open", "circuit open (upstream failing)", 503},
    {"timeout", "timed out after ", 504},
}};
// The count check covers every kind only while the rows follow enumerator order and Timeout stays
// the last enumerator.
static_assert(kind_facts.size() == static_cast<std::size_t>(Kind::Timeout) + 1);

constexpr std::size_t upstream_display_chars = 200;

const KindFacts& facts(Kind kind) {
  return kind_facts[static_cast<std::size_t>(kind)];
}

// For status 502, body "bad\ngateway" and request id "r1", this appends "502: bad gateway
// [request-id: r1]". Only the body's line feeds become blanks, counted from the offset where the
// body starts.
void append_upstream(const ProviderError& e, std::string& out) {
  out += std::to_string(e.status);
  if (e.body) {
    out += ": ";
    const std::size_t start = out.size();
    out += text::truncate_chars(*e.body, upstream_display_chars);
    for (std::size_t i = start; i < out.size(); ++i) {
      if (out[i] == '\n') out[i] = ' ';
    }
  }
  if (e.request_id) {
    out += " [request-id: ";
    out += *e.request_id;
    out += ']';
  }
}

}  // namespace

// The rvalue overload moves the request through, and the const& overload copies it first; both
// replace the context outright, even with null.
ProviderRequest ProviderRequest::with_attempt_context(
    std::shared_ptr<const attempt::AttemptContext> context) && {
  attempt = std::move(context);
  return std::move(*this);
}

ProviderRequest ProviderRequest::with_attempt_context(
    std::shared_ptr<const attempt::AttemptContext> context) const& {
  ProviderRequest copy = *this;
  copy.attempt = std::move(context);
  return copy;
}

ProviderError ProviderError::invalid_request(std::string message) {
  return ProviderError{.kind = InvalidRequest, .message = std::move(message)};
}
ProviderError ProviderError::auth() {
  return ProviderError{.kind = Auth};
}
ProviderError ProviderError::rate_limited() {
  return ProviderError{.kind = RateLimited};
}
ProviderError ProviderError::upstream(std::uint16_t status, std::optional<std::string> body,
                                      std::optional<std::string> request_id) {
  return ProviderError{.kind = Upstream,
                       .status = status,
                       .body = std::move(body),
                       .request_id = std::move(request_id)};
}
ProviderError ProviderError::transport_failure(std::string message) {
  return ProviderError{.kind = TransportFailure, .message = std::move(message)};
}
ProviderError ProviderError::circuit_open() {
  return ProviderError{.kind = CircuitOpen};
}
ProviderError ProviderError::timeout(std::chrono::nanoseconds duration) {
  return ProviderError{.kind = Timeout, .duration = duration};
}

bool ProviderError::retryable() const noexcept {
  switch (kind) {
    case InvalidRequest:
    case Auth:
      return false;
    case Upstream:
      // A status of 500 or more is retried: 502 is, 404 is not.
      return status >= 500;
    case RateLimited:
    case TransportFailure:
    case CircuitOpen:
    case Timeout:
      return true;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

std::string timeout_seconds_text(std::chrono::nanoseconds duration) {
  // Whole seconds and the nanosecond remainder are added in double before narrowing. For example,
  // 1'500'000'000 ns gives 1 + 0.5 = 1.5f, shown as "1.5"; a formatting failure yields "0".
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = duration - secs;
  const auto seconds = static_cast<float>(static_cast<double>(secs.count()) +
                                          static_cast<double>(nanos.count()) / 1e9);
  // Fixed notation without a precision is the shortest form that reads back
  // to the same float; a float's fixed form of its largest value fits here.
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buf.data(), end);
}

std::string ProviderError::display() const {
  // Fixed kinds use the table text alone. The others append their message, the upstream detail, or
  // the seconds plus "s", as in "timed out after 30s".
  std::string out(facts(kind).display);
  switch (kind) {
    case InvalidRequest:
    case TransportFailure:
      out += message;
      break;
    case Upstream:
      append_upstream(*this, out);
      break;
    case Timeout:
      out += timeout_seconds_text(duration);
      out += 's';
      break;
    case Auth:
    case RateLimited:
    case CircuitOpen:
      break;
  }
  // A message from the upstream or the caller may hold a NUL; the text shown never does.
  text::replace_nul_in_place(out);
  return out;
}

chat::ProviderErrorV1 ProviderError::as_typed(std::optional<std::string_view> provider) const {
  chat::ProviderErrorV1 typed;
  typed.code = std::string(facts(kind).code);
  typed.message = display();
  typed.retryable = retryable();
  // An Upstream error reports its own status; other kinds take the table's, which is empty for
  // TransportFailure and Upstream.
  typed.http_status =
      kind == Upstream ? std::optional<std::uint16_t>(status) : facts(kind).http_status;
  if (provider) typed.provider = std::string(*provider);
  if (kind == Upstream) {
    typed.request_id = request_id;
    // details keeps the whole upstream body, while the message holds at most its first 200
    // characters.
    if (body) typed.details.emplace("upstream_body", json::Value(*body));
  }
  return typed;
}

}  // namespace velmar_providers
