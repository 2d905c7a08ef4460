/*
 * Implements the header merging, request-id lookup and non-success classification declared in
 * upstream.hpp. merge_call_headers lower-cases the default names, then appends each per-call
 * header that is not transport-owned after erasing every earlier entry under that name.
 * strip_transport_owned checks only the first seven owned names, so the last one passes.
 * error_for_response reads a capped amount of the body and drops the rest. It turns the bytes into
 * short text with error_body_text and hands status, text and request id to
 * error_for_status_with_body, which looks inside a 403 body for a policy code.
 */
#include "providers/upstream.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace velmar_providers {

namespace {

namespace http = velmar_platform::http;
namespace json = velmar_platform::json;
namespace text = velmar_platform::text;

// Owned by the transport or managed by the HTTP client. The last one may be
// configured as a default but never given per call.
constexpr std::array<std::string_view, 8> transport_owned_names{
    "host",      "authorization",  "content-type",      "accept-encoding",
    "x-api-key", "x-goog-api-key", "anthropic-version", "chatgpt-account-id",
};
// Only the first seven entries of transport_owned_names are stripped from defaults, so
// "chatgpt-account-id" stays settable there because it sits last; reordering the array changes
// which name is exempt.
constexpr std::size_t stripped_from_defaults = 7;

constexpr std::array<std::string_view, 3> policy_codes{"policy_blocked", "policy_quarantined",
                                                       "policy_unavailable"};

// A character count for text::truncate_chars; the byte cap on reading is max_error_body_bytes.
constexpr std::size_t error_body_chars = 2048;

bool same_name(std::string_view a, std::string_view b) {
  // ASCII-only folding: adding 32 maps 'A'..'Z' to 'a'..'z', and every other byte, UTF-8 included,
  // compares as it is; "X-Api-Key" equals "x-api-key", and a length mismatch fails before any byte
  // is compared.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// `count` bounds the prefix searched: the whole array for per-call headers, stripped_from_defaults
// for defaults.
bool is_owned(std::string_view name, std::size_t count) {
  return std::any_of(transport_owned_names.begin(), transport_owned_names.begin() + count,
                     [&](std::string_view owned) { return same_name(name, owned); });
}

bool is_request_id_byte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c <= 0x7E);
}

// False for no body, unparsable JSON, a missing or non-object "error", or a missing or non-string
// "code"; {"error":{"code":"policy_blocked"}} is true, {"error":"policy_blocked"} is false.
bool is_policy_refusal(const std::optional<std::string>& body) {
  if (!body) return false;
  const auto value = json::parse(*body, json::Unicode::replace);
  if (!value) return false;
  const json::Value* error = value->find("error");
  if (error == nullptr || !error->is_object()) return false;
  const json::Value* code = error->find("code");
  if (code == nullptr || !code->is_string()) return false;
  return std::find(policy_codes.begin(), policy_codes.end(), code->as_string()) !=
         policy_codes.end();
}

}  // namespace

http::Headers merge_call_headers(const http::Headers& defaults, const http::Headers& call) {
  http::Headers merged;
  merged.reserve(defaults.size() + call.size());
  // Defaults keep their order and any duplicates and are only lower-cased; an owned default such
  // as "authorization" stays, because only per-call names erase entries.
  for (const auto& h : defaults) merged.push_back({text::ascii_lower(h.name), h.value});
  for (const auto& h : call) {
    if (is_owned(h.name, transport_owned_names.size())) continue;
    std::string name = text::ascii_lower(h.name);
    // Erasing and then appending moves a replaced name to the end: defaults [a, b] and call [a]
    // give [b, a].
    std::erase_if(merged, [&](const http::Header& m) { return m.name == name; });
    merged.push_back({std::move(name), h.value});
  }
  return merged;
}

http::Headers strip_transport_owned(http::Headers headers) {
  std::erase_if(headers,
                [](const http::Header& h) { return is_owned(h.name, stripped_from_defaults); });
  return headers;
}

std::optional<std::string> provider_request_id(const http::Headers& headers,
                                               std::optional<std::string_view> extra_header) {
  // The array order sets precedence; an absent `extra_header` slot is skipped.
  const std::array<std::optional<std::string_view>, 3> candidates{"x-request-id", "request-id",
                                                                  extra_header};
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    const std::optional<std::string_view> value = http::find_header(headers, *candidate);
    if (!value) continue;
    // A bad value returns at once, so a malformed "x-request-id" hides a valid "request-id".
    if (!std::all_of(value->begin(), value->end(),
                     [](char c) { return is_request_id_byte(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    return std::string(*value);
  }
  return std::nullopt;
}

ProviderError error_for_status_with_body(std::uint16_t status, std::optional<std::string> body,
                                         std::optional<std::string> request_id) {
  switch (status) {
    // 401 and 429 return without the body or request id.
    case 401:
      return ProviderError::auth();
    case 429:
      return ProviderError::rate_limited();
    case 403:
      // A 403 without a policy code counts as an auth failure; with one it falls through to an
      // upstream error carrying body and id.
      if (!is_policy_refusal(body)) return ProviderError::auth();
      break;
    default:
      break;
  }
  return ProviderError::upstream(status, std::move(body), std::move(request_id));
}

std::optional<std::string> error_body_text(std::string_view bytes) {
  // Decoding first turns invalid bytes into U+FFFD before NULs are replaced and the text is
  // trimmed; an empty or all-space body then yields nothing.
  std::string decoded = text::decode_utf8_lossy(bytes);
  text::replace_nul_in_place(decoded);
  const std::string_view trimmed = text::trim(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(text::truncate_chars(trimmed, error_body_chars));
}

velmar_platform::rt::Task<ProviderError> error_for_response(
    http::StreamingResponse response, std::optional<std::string> extra_header) {
  const std::uint16_t status = response.head.status;
  std::optional<std::string> request_id = provider_request_id(response.head.headers, extra_header);
  std::string bytes;
  bool failed = false;
  // The cap is checked before each read, so the last frame may push `bytes` past
  // max_error_body_bytes; the resize below cuts it back.
  while (response.body && bytes.size() < max_error_body_bytes) {
    std::optional<http::BodyItem> item = co_await response.body->next();
    if (!item) break;
    if (!item->has_value()) {
      failed = true;  // the read failure itself is dropped: no body
      break;
    }
    bytes += **item;
  }
  // Dropping the body now closes the connection of an over-long body instead
  // of draining it.
  response.body.reset();
  std::optional<std::string> body;
  // After a read failure the body stays empty, even when some bytes arrived before it.
  if (!failed) {
    // If the last frame left 1 MiB plus 500 bytes, the 500 extra bytes go before decoding.
    if (bytes.size() > max_error_body_bytes) bytes.resize(max_error_body_bytes);
    body = error_body_text(bytes);
  }
  co_return error_for_status_with_body(status, std::move(body), std::move(request_id));
}

}  // namespace velmar_providers
