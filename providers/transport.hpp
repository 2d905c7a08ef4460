// The send skeleton that every family transport follows: one HTTP client per
// transport, the family's synchronous request step (checks, headers,
// credential, body rewrite, URL), a POST, the 200-299 check, and then either
// the whole body read as JSON with its usage (`complete`) or the body handed
// to the metered passthrough (`stream`). Any other status is classified by
// its status, its first 1 MiB of body and its request id.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/usage.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/rt.hpp"
#include "providers/attempt.hpp"
#include "providers/passthrough.hpp"
#include "providers/provider.hpp"

namespace velmar_providers::transport {

enum class Operation : std::uint8_t { complete, stream };

// `base_url` with every trailing "/" removed, then `path`.
[[nodiscard]] std::string join_url(std::string_view base_url, std::string_view path);

// `value` as one segment of a URL path: every byte but letters, digits and
// "-._~" percent-encoded, so that no value reaches another path, the query
// or the fragment. Empty, "." and ".." name no segment of their own and are
// refused with InvalidRequest, `what` naming the value in its message.
[[nodiscard]] std::expected<std::string, ProviderError> path_segment(std::string_view value,
                                                                     std::string_view what);

// Sets the member "stream" of an object body to whether `operation` streams,
// adding it or replacing what it held. Any other body stays as it is.
void set_stream_flag(velmar_platform::json::Value& body, Operation operation);

// Sets `name` (lower case) to `value`, replacing every value it had.
void put_header(velmar_platform::http::Headers& headers, std::string_view name, std::string value);

// Sets "authorization" to "Bearer " and `key`.
void put_bearer(velmar_platform::http::Headers& headers, std::string_view key);

// The credential of a family that sends its key in a header of its own
// (`key_header`), or with bearer authentication as "Bearer " and the key in
// "authorization". Either is sent even for an empty key.
void put_credential(velmar_platform::http::Headers& headers, bool bearer,
                    std::string_view key_header, const std::string& key);

// The request of one call: a POST of `body` as JSON to `url` with `headers`.
[[nodiscard]] velmar_platform::http::Request post_json(std::string url,
                                                       velmar_platform::http::Headers headers,
                                                       const velmar_platform::json::Value& body);

[[nodiscard]] constexpr bool is_success(std::uint16_t status) noexcept {
  return status >= 200 && status <= 299;
}

// What a family fixes for the skeleton.
struct Family {
  velmar_core::usage::UsageFamily usage_family = velmar_core::usage::UsageFamily::OpenAiChat;
  Sniffer sniffer = nullptr;
  bool track_done_marker = false;  // only the OpenAI-compatible chat stream
  // The family's own response header with the upstream request id, tried
  // after the generic ones.
  std::optional<std::string_view> request_id_header{};
};

// The options of a transport's client: `given`, else the process's proxy and
// certificate environment (read now, on the calling thread); a 10 s connect
// timeout and no other timeout; error bodies read to 1 MiB at most.
[[nodiscard]] velmar_platform::http::ClientOptions client_options(
    std::optional<velmar_platform::http::ClientOptions> given);

// The family-independent part of every transport: it owns the HTTP client
// (made here, on the constructing thread; it opens nothing until the first
// call) and the default headers, and runs the skeleton over the family's
// `prepare`. Configured by its owner right after construction, then only
// read, so calls need no lock. The caller keeps the transport alive while a
// call or a stream of it is in use.
class HttpTransport : public Provider {
 public:
  [[nodiscard]] velmar_platform::rt::Task<CompleteResult> complete(
      ProviderRequest request) const final;
  [[nodiscard]] velmar_platform::rt::Task<StreamResult> stream(ProviderRequest request) const final;

  // The family's request steps for one call, synchronous and without I/O:
  // the request to send, or InvalidRequest when the family refuses the call
  // (nothing is then sent). The skeleton then binds the default and per-call
  // headers to the URL's origin (`Request::origin_headers`).
  [[nodiscard]] virtual std::expected<velmar_platform::http::Request, ProviderError> prepare(
      ProviderRequest request, Operation operation) const = 0;

  // Headers sent with every call, under the call's own and the transport's.
  // The owner installs them once, before the first call, without the
  // transport-owned names (strip_transport_owned).
  void set_default_headers(velmar_platform::http::Headers headers) {
    default_headers_ = std::move(headers);
  }
  [[nodiscard]] const velmar_platform::http::Headers& default_headers() const noexcept {
    return default_headers_;
  }

 protected:
  HttpTransport(Family family, std::optional<velmar_platform::http::ClientOptions> options);

 private:
  // The request step, then the exchange, observed when the request carries
  // an attempt context. Result is CompleteResult or StreamResult.
  template <typename Result>
  velmar_platform::rt::Task<Result> send(ProviderRequest request) const;
  // The exchange after the request step; `facts` (may be null) receives the
  // status and request id of the head.
  velmar_platform::rt::Task<CompleteResult> exchange_complete(
      velmar_platform::http::Request request,
      std::shared_ptr<attempt::AttemptResponseFacts> facts) const;
  velmar_platform::rt::Task<StreamResult> exchange_stream(
      velmar_platform::http::Request request,
      std::shared_ptr<attempt::AttemptResponseFacts> facts) const;

  Family family_;
  velmar_platform::http::Headers default_headers_;
  velmar_platform::http::Client client_;
};

// A transport to one base URL with one key, sent in the family's own header
// or, with bearer authentication, in "authorization" as "Bearer " and the key;
// either header is sent even for an empty key.
class KeyedTransport : public HttpTransport {
 public:
  // Set once by the owner, before the first call.
  void set_use_bearer(bool bearer) noexcept { use_bearer_ = bearer; }
  [[nodiscard]] bool use_bearer() const noexcept { return use_bearer_; }

 protected:
  KeyedTransport(Family family, std::string base_url, std::string api_key,
                 std::optional<velmar_platform::http::ClientOptions> options);

  // `path` under the base URL.
  [[nodiscard]] std::string url(std::string_view path) const { return join_url(base_url_, path); }
  // The key under `key_header`, or as the bearer credential.
  void put_key(velmar_platform::http::Headers& headers, std::string_view key_header) const {
    put_credential(headers, use_bearer_, key_header, api_key_);
  }

 private:
  std::string base_url_;
  std::string api_key_;
  bool use_bearer_ = false;
};

}  // namespace velmar_providers::transport
