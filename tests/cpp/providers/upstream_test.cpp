/*
 * Tests the upstream helpers: merging per-call headers over configured ones while dropping names
 * the transport owns, picking a printable provider request id from response headers, and turning a
 * failed HTTP response into a ProviderError. Classification reads the body only up to a cap, cuts
 * it, cleans invalid bytes and trims it before matching status rules. Most checks are tables; the
 * last two feed an endless scripted body and a real local server, showing that reading stops near
 * the cap and the reply is abandoned.
 */
#include "providers/upstream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/cpp/providers/scripted_body.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/http_server.hpp"

namespace {

namespace http = velmar_platform::http;
using velmar_providers::error_for_response;
using velmar_providers::error_for_status_with_body;
using velmar_providers::merge_call_headers;
using velmar_providers::provider_request_id;
using velmar_providers::ProviderError;
using velmar_providers::strip_transport_owned;

// Owned names are dropped from the call in any letter case, except that a configured account id is
// kept over a per-call one. Merged names come out lower-case. A per-call value replaces every
// default with that name, is placed after the remaining defaults, and the last of repeated
// per-call values wins.
TEST(MergeCallHeaders, OwnedNamesNeverComeFromTheCall) {
  struct Case {
    std::string name;
    http::Headers defaults;
    http::Headers call;
    http::Headers merged;
  };
  const std::vector<Case> cases = {
      {"owned_per_call_names_in_any_case",
       {},
       {{"Authorization", "Bearer stolen"},
        {"X-Goog-Api-Key", "k"},
        {"ChatGPT-Account-Id", "acct"},
        {"HOST", "evil"},
        {"Content-Type", "text/plain"},
        {"Accept-Encoding", "gzip"},
        {"x-API-key", "k"},
        {"Anthropic-Version", "1999"},
        {"x-velmar-step-id", "7"}},
       {{"x-velmar-step-id", "7"}}},
      {"per_call_replaces_default_of_other_case",
       {{"x-custom", "default"}, {"x-keep", "1"}},
       {{"X-Custom", "call"}},
       {{"x-keep", "1"}, {"x-custom", "call"}}},
      {"last_of_two_per_call_values_survives",
       {{"x-a", "default"}},
       {{"x-a", "one"}, {"X-A", "two"}},
       {{"x-a", "two"}}},
      {"several_default_values_all_replaced",
       {{"x-a", "1"}, {"x-b", "b"}, {"x-a", "2"}},
       {{"x-a", "3"}},
       {{"x-b", "b"}, {"x-a", "3"}}},
      {"account_id_default_kept",
       {{"chatgpt-account-id", "configured"}},
       {{"chatgpt-account-id", "per-call"}},
       {{"chatgpt-account-id", "configured"}}},
      {"defaults_untouched_without_call", {{"X-Title", "app"}}, {}, {{"x-title", "app"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_call_headers(c.defaults, c.call), c.merged);
  }
}

// Unlike call headers, a configured account id survives, and the remaining entries keep their
// order and duplicates.
TEST(StripTransportOwned, KeepsTheAccountIdAndEverythingElseInPlace) {
  const http::Headers configured = {
      {"Host", "h"},           {"x-first", "1"},           {"AUTHORIZATION", "a"},
      {"content-type", "c"},   {"accept-encoding", "e"},   {"X-Api-Key", "k"},
      {"x-goog-api-key", "g"}, {"anthropic-version", "v"}, {"chatgpt-account-id", "acct"},
      {"x-first", "2"},
  };
  const http::Headers expected = {
      {"x-first", "1"}, {"chatgpt-account-id", "acct"}, {"x-first", "2"}};
  EXPECT_EQ(strip_transport_owned(configured), expected);
}

// Candidates are tried as x-request-id, then request-id, then the optional extra name, taking a
// name's first value. A high byte ends the search without falling back, control bytes and DEL
// reject the value, while tab, blank and empty values are accepted.
TEST(ProviderRequestId, CandidatesInOrderAndOnlyPrintableValues) {
  struct Case {
    std::string name;
    http::Headers headers;
    std::optional<std::string_view> extra;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"x_request_id_first",
       {{"request-id", "b"}, {"x-request-id", "a"}},
       "anthropic-request-id",
       "a"},
      {"request_id_before_extra",
       {{"anthropic-request-id", "c"}, {"request-id", "b"}},
       "anthropic-request-id",
       "b"},
      {"extra_alone", {{"anthropic-request-id", "c"}}, "anthropic-request-id", "c"},
      {"extra_not_asked", {{"anthropic-request-id", "c"}}, std::nullopt, std::nullopt},
      {"first_value_of_a_name",
       {{"x-request-id", "a1"}, {"x-request-id", "a2"}},
       std::nullopt,
       "a1"},
      {"high_byte_stops_the_search",
       {{"x-request-id", "r\x80"}, {"request-id", "fine"}},
       std::nullopt,
       std::nullopt},
      {"control_byte", {{"x-request-id", "r\x01"}}, std::nullopt, std::nullopt},
      {"delete_byte", {{"x-request-id", "r\x7f"}}, std::nullopt, std::nullopt},
      {"tab_and_blank_kept", {{"x-request-id", "req\t 1"}}, std::nullopt, "req\t 1"},
      {"empty_value", {{"x-request-id", ""}}, std::nullopt, ""},
      {"none", {{"x-other", "1"}}, "msh-request-id", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(provider_request_id(c.headers, c.extra), c.id);
  }
}

// Builds a streaming response whose body yields the given frames, or errors, in order.
http::StreamingResponse response(std::uint16_t status, http::Headers headers,
                                 std::vector<http::BodyItem> body) {
  return {{status, std::move(headers)}, velmar_test::body_of(std::move(body))};
}

// By default the response carries x-request-id "rid", and no extra id header is asked for.
ProviderError classify(std::uint16_t status, std::vector<http::BodyItem> body,
                       http::Headers headers = {{"x-request-id", "rid"}}) {
  return velmar_test::block_on(
      error_for_response(response(status, std::move(headers), std::move(body)), std::nullopt));
}

// 401 and 429 map to auth and rate_limited. A 403 stays upstream only when the trimmed JSON has an
// error object whose code is one of the three lower-case policy codes, and otherwise becomes auth.
// The 2100-character message pushes the body past the 2048 cut, so the JSON no longer parses and
// it also becomes auth. Bodies are trimmed, including non-breaking and ideographic spaces, invalid
// UTF-8 and NULs become U+FFFD, and long text keeps 2048 characters.
TEST(ErrorForResponse, StatusTableOnTheCutBody) {
  const std::string policy = R"({"error":{"code":"policy_blocked","message":"no"}})";
  const std::string long_text = std::string(3000, 'a');
  const std::string long_policy =
      R"({"error":{"code":"policy_blocked","message":")" + std::string(2100, 'm') + "\"}}";
  struct Case {
    std::string name;
    std::uint16_t status;
    std::vector<http::BodyItem> body;
    ProviderError expected;
  };
  const std::vector<Case> cases = {
      {"401", 401, {"{\"error\":\"bad key\"}"}, ProviderError::auth()},
      {"429", 429, {"slow down"}, ProviderError::rate_limited()},
      {"403_policy_blocked_in_two_frames",
       403,
       {policy.substr(0, 10), policy.substr(10)},
       ProviderError::upstream(403, policy, "rid")},
      {"403_policy_quarantined",
       403,
       {R"({"error":{"code":"policy_quarantined"}})"},
       ProviderError::upstream(403, R"({"error":{"code":"policy_quarantined"}})", "rid")},
      {"403_policy_unavailable_padded",
       403,
       {"\n  {\"error\":{\"code\":\"policy_unavailable\"}} \r\n"},
       ProviderError::upstream(403, "{\"error\":{\"code\":\"policy_unavailable\"}}", "rid")},
      {"403_error_is_text", 403, {R"({"error":"policy_blocked"})"}, ProviderError::auth()},
      {"403_code_at_top", 403, {R"({"code":"policy_blocked"})"}, ProviderError::auth()},
      {"403_code_upper_case",
       403,
       {R"({"error":{"code":"POLICY_BLOCKED"}})"},
       ProviderError::auth()},
      {"403_not_json", 403, {"forbidden"}, ProviderError::auth()},
      {"403_without_body", 403, {}, ProviderError::auth()},
      {"403_policy_cut_before_check", 403, {long_policy}, ProviderError::auth()},
      {"500_white_space_only", 500, {" \n\t\u00a0\u3000"}, ProviderError::upstream(500, {}, "rid")},
      {"500_cut_to_2048",
       500,
       {long_text},
       ProviderError::upstream(500, long_text.substr(0, 2048), "rid")},
      {"502_invalid_utf8",
       502,
       {"bad \xff byte"},
       ProviderError::upstream(502, "bad \uFFFD byte", "rid")},
      {"502_nul_bytes",
       502,
       {std::string("\0\0 no\0HTTP ", 11)},
       ProviderError::upstream(502, "\uFFFD\uFFFD no\uFFFDHTTP", "rid")},
      {"400", 400, {"{}"}, ProviderError::upstream(400, "{}", "rid")},
      {"404", 404, {}, ProviderError::upstream(404, {}, "rid")},
      {"408", 408, {"t"}, ProviderError::upstream(408, "t", "rid")},
      {"503", 503, {"down"}, ProviderError::upstream(503, "down", "rid")},
  };
  // Non-const so each body can be moved into the response.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.status, std::move(c.body)), c.expected);
  }
}

// When the transport names its own id header, the id is read from there.
TEST(ErrorForResponse, UsesTheTransportsOwnRequestIdHeader) {
  auto error = velmar_test::block_on(error_for_response(
      response(503, {{"anthropic-request-id", "req_01"}}, {"overloaded"}), "anthropic-request-id"));
  EXPECT_EQ(error, ProviderError::upstream(503, "overloaded", "req_01"));
}

// A body error after the first frame discards what was read but keeps the status and request id.
TEST(ErrorForResponse, BodyFailingAfterAFrameGivesNoBody) {
  auto error = classify(500, {"partial", std::unexpected(http::decode_error())});
  EXPECT_EQ(error, ProviderError::upstream(500, {}, "rid"));
}

// The endless body hands out frames until reading stops after at least max_error_body_bytes and at
// most one frame more, then must be dropped; the error keeps 2048 bytes and has no id.
TEST(ErrorForResponse, EndlessBodyIsCutAfterOneMebibyte) {
  constexpr std::size_t frame = 16384;
  auto probe = std::make_shared<velmar_test::BodyProbe>();
  http::StreamingResponse endless{{500, {}},
                                  std::make_unique<velmar_test::EndlessBody>(frame, probe)};
  auto error = velmar_test::block_on(error_for_response(std::move(endless), std::nullopt));
  EXPECT_EQ(error, ProviderError::upstream(500, std::string(2048, 'x'), std::nullopt));
  EXPECT_LE(probe->bytes_handed.load(), velmar_providers::max_error_body_bytes + frame);
  EXPECT_GE(probe->bytes_handed.load(), velmar_providers::max_error_body_bytes);
  EXPECT_TRUE(probe->dropped.load());
}

// A failed post becomes a transport failure carrying the client's error text, so the test's
// comparison fails visibly.
velmar_platform::rt::Task<ProviderError> post_and_classify(std::shared_ptr<http::Client> client,
                                                           std::string url) {
  http::Request request{std::move(url), {}, "{}"};
  auto response = co_await client->post_streaming(std::move(request));
  if (!response) co_return ProviderError::transport_failure(response.error().text());
  ProviderError error = co_await error_for_response(std::move(*response), std::nullopt);
  co_return error;
}

// Over a real connection the cut also ends the transfer: the server sees its
// reply abandoned long before the body is through.
TEST(ErrorForResponse, OverLongBodyClosesItsConnection) {
  using namespace std::chrono_literals;
  // 64 MiB (64 << 20) of patterned chunked body, far beyond what classification reads.
  constexpr std::size_t total = std::size_t{64} << 20;
  velmar_test::ScriptedServer server;
  server.on_request([](const velmar_test::RecordedRequest&) {
    velmar_test::Reply reply;
    reply.status = 500;
    reply.framing = velmar_test::Framing::chunked;
    reply.pattern_bytes = total;
    return reply;
  });
  auto error = velmar_test::block_on(
      post_and_classify(std::make_shared<http::Client>(), server.url("/v1/chat/completions")));
  std::string expected_body;
  // The expected body is the first 2048 bytes of the server's pattern.
  for (std::size_t i = 0; i < 2048; ++i) expected_body += velmar_test::pattern_byte(i);
  EXPECT_EQ(error, ProviderError::upstream(500, expected_body, std::nullopt));
  // Within 30 seconds the server must see one abandoned reply, having sent less than the whole
  // body.
  EXPECT_TRUE(server.wait_for_abandoned(1, 30s));
  EXPECT_LT(server.pattern_bytes_sent(), total);
}

}  // namespace
