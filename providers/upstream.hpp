// Header merging with transport-owned names, the upstream request id, and the
// classification of a non-success response into a ProviderError. Every family
// transport builds its headers and reads its failures through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/rt.hpp"
#include "providers/provider.hpp"

namespace velmar_providers {

// The headers of one request: a copy of `defaults`, then every per-call pair
// in order, each replacing whatever the result holds under its name, except
// the transport-owned names ("host", "authorization", "content-type",
// "accept-encoding", "x-api-key", "x-goog-api-key", "anthropic-version",
// "chatgpt-account-id"), which are skipped. Names compare without regard to
// case and come out in lower case. The transport then sets its own
// credential and version headers over the result.
[[nodiscard]] velmar_platform::http::Headers merge_call_headers(
    const velmar_platform::http::Headers& defaults, const velmar_platform::http::Headers& call);

// `headers` without the transport-owned names (any case, every value),
// except "chatgpt-account-id", which a configured default may set. Every
// other entry stays as it was, in place.
[[nodiscard]] velmar_platform::http::Headers strip_transport_owned(
    velmar_platform::http::Headers headers);

// The upstream request id: the first value of the first of "x-request-id",
// "request-id" and `extra_header` that is present. A value with a byte
// outside tab and 0x20-0x7E gives no id, and later names are not tried.
[[nodiscard]] std::optional<std::string> provider_request_id(
    const velmar_platform::http::Headers& headers, std::optional<std::string_view> extra_header);

// Classifies a non-success status: 401 and 429 drop body and id; a 403 is
// Upstream only when the body is JSON whose "error" object has a "code" of
// "policy_blocked", "policy_quarantined" or "policy_unavailable", else Auth;
// any other status is Upstream with body and id. `body` is the already cut
// text (see error_body_text).
[[nodiscard]] ProviderError error_for_status_with_body(std::uint16_t status,
                                                       std::optional<std::string> body,
                                                       std::optional<std::string> request_id);

// The most bytes of a non-success body that are read. A hostile or broken
// upstream could otherwise send an endless error body into memory; the text
// kept is cut to 2048 characters anyway.
inline constexpr std::size_t max_error_body_bytes = std::size_t{1} << 20;

// The body text an error carries: `bytes` decoded as UTF-8 (each invalid
// sequence and each NUL as U+FFFD), trimmed of Unicode white space and cut to
// its first 2048 characters; nothing when nothing is left.
[[nodiscard]] std::optional<std::string> error_body_text(std::string_view bytes);

// Reads the body of a response whose status is not 2xx and classifies it.
// The request id comes from the head (with the transport's `extra_header`).
// At most max_error_body_bytes plus one frame are read; then the body is
// dropped, which closes its connection, and what was read is classified. A
// body that fails while being read counts as no body. Never fails; throws
// operation_aborted when the task is cancelled.
[[nodiscard]] velmar_platform::rt::Task<ProviderError> error_for_response(
    velmar_platform::http::StreamingResponse response, std::optional<std::string> extra_header);

}  // namespace velmar_providers
