/*
 * Checks that every kind of ProviderError yields the expected display text, retry flag and typed
 * document, including how upstream bodies are flattened, cut and kept, and that a provider name
 * given to as_typed is carried into the document.
 */
#include "providers/provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
using velmar_providers::ProviderError;
using namespace std::chrono_literals;

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The typed document keeps the whole upstream body under "upstream_body" even when the display
// text cuts it, so expected details are built from the uncut body.
chat::JsonMap body_details(std::string body) {
  chat::JsonMap details;
  details.emplace("upstream_body", json::Value(std::move(body)));
  return details;
}

struct TypedCase {
  std::string name;
  ProviderError error;
  chat::ProviderErrorV1 typed;  // provider left absent
};

TEST(ProviderError, DisplayAndTypedDocumentPerKind) {
  // Ten characters repeated 30 times gives 300 bytes, so the display must stop after the first
  // 200.
  const std::string long_body = repeat("abcdefghij", 30);
  // 250 two-byte characters make 500 bytes; the expected text keeps 200 characters (400 bytes),
  // which shows the cut counts characters rather than bytes.
  const std::string multibyte = repeat("\u00e9", 250);
  // The table's expectations also pin these rules: each "\n" in a body becomes a space while "\r"
  // stays, a request id is appended as " [request-id: …]", NUL bytes show as U+FFFD, timeouts
  // print in seconds with a fraction when needed (1500ms as 1.5s), and 5xx, 429, timeouts,
  // transport failures and an open circuit are retryable while 4xx statuses such as 400, 403, 404
  // and 499 are not.
  const std::vector<TypedCase> cases = {
      {"invalid_request",
       ProviderError::invalid_request("messages must be an array"),
       {"invalid_request", "invalid request: messages must be an array", false, 400}},
      {"auth",
       ProviderError::auth(),
       {"authentication_error", "auth failed (401/403)", false, 401}},
      {"rate_limited",
       ProviderError::rate_limited(),
       {"rate_limited", "rate limited (429)", true, 429}},
      {"upstream_bare",
       ProviderError::upstream(500, {}, {}),
       {"upstream_error", "upstream status 500", true, 500}},
      {"upstream_two_lines_and_id",
       ProviderError::upstream(502, "bad\ngateway\r\n", "req-7"),
       {"upstream_error",
        "upstream status 502: bad gateway\r  [request-id: req-7]",
        true,
        502,
        {},
        "req-7",
        body_details("bad\ngateway\r\n")}},
      {"upstream_body_cut_to_200",
       ProviderError::upstream(503, long_body, {}),
       {"upstream_error",
        "upstream status 503: " + long_body.substr(0, 200),
        true,
        503,
        {},
        {},
        body_details(long_body)}},
      {"upstream_multibyte_cut_by_characters",
       ProviderError::upstream(400, multibyte, {}),
       {"upstream_error",
        "upstream status 400: " + repeat("\u00e9", 200),
        false,
        400,
        {},
        {},
        body_details(multibyte)}},
      {"upstream_request_id_without_body",
       ProviderError::upstream(404, {}, "r-1"),
       {"upstream_error", "upstream status 404 [request-id: r-1]", false, 404, {}, "r-1"}},
      {"upstream_499_not_retryable",
       ProviderError::upstream(499, {}, {}),
       {"upstream_error", "upstream status 499", false, 499}},
      {"upstream_policy_403",
       ProviderError::upstream(403, "{}", {}),
       {"upstream_error", "upstream status 403: {}", false, 403, {}, {}, body_details("{}")}},
      {"transport_failure",
       ProviderError::transport_failure("error sending request for url (http://x/)"),
       {"transport_error", "transport error: error sending request for url (http://x/)", true,
        std::nullopt}},
      {"transport_failure_holding_a_nul",
       ProviderError::transport_failure(std::string("stream error\0here", 17)),
       {"transport_error", "transport error: stream error\uFFFDhere", true, std::nullopt}},
      {"invalid_request_holding_a_nul",
       ProviderError::invalid_request(std::string("tool call \0 is bad", 18)),
       {"invalid_request", "invalid request: tool call \uFFFD is bad", false, 400}},
      {"circuit_open",
       ProviderError::circuit_open(),
       {"circuit_open", "circuit open (upstream failing)", true, 503}},
      {"timeout_30s", ProviderError::timeout(30s), {"timeout", "timed out after 30s", true, 504}},
      {"timeout_120s",
       ProviderError::timeout(120s),
       {"timeout", "timed out after 120s", true, 504}},
      {"timeout_1500ms",
       ProviderError::timeout(1500ms),
       {"timeout", "timed out after 1.5s", true, 504}},
      {"timeout_1ms",
       ProviderError::timeout(1ms),
       {"timeout", "timed out after 0.001s", true, 504}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.typed.message);
    EXPECT_EQ(c.error.retryable(), c.typed.retryable);
    // Passing no provider name must leave the document's provider field empty, matching the
    // expected values whose provider is left at its default.
    EXPECT_EQ(c.error.as_typed(std::nullopt), c.typed);
  }
}

TEST(ProviderError, TypedDocumentNamesTheProviderWhenGiven) {
  // Any error kind would serve here; only the provider field is checked.
  const auto typed = ProviderError::rate_limited().as_typed("gemini");
  EXPECT_EQ(typed.provider, "gemini");
}

}  // namespace
