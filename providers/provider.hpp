// The interface every provider transport stands behind, and the records that
// cross it: what a call is given, what a buffered call yields, what a stream
// yields item by item, and the one error type of the transport layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cache_read.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/pull.hpp"
#include "platform/rt.hpp"

namespace velmar_providers::attempt {
class AttemptContext;  // providers/attempt.hpp
}

namespace velmar_providers {

// Attribution labels of a call, copied from the request metadata. Carried,
// never read by a transport.
struct Attribution {
  std::optional<std::string> virtual_key_id{};
  std::optional<std::string> subject_id{};
  std::optional<std::string> group_id{};
  std::optional<std::string> route{};
  bool operator==(const Attribution&) const = default;
};

struct ProviderRequest {
  std::string model{};                  // also used in the Gemini path and attempt labels
  velmar_platform::json::Value body{};  // the family's encoded body
  std::optional<std::string> session_id{};
  velmar_platform::http::Headers headers{};  // per-call headers, merged by merge_call_headers
  Attribution attribution{};
  // Absent unless the call is observed. Copies of a request share the context
  // (a reference-count increment), as every attempt of one call must.
  std::shared_ptr<const attempt::AttemptContext> attempt{};

  // The request with `context` in place of whatever context it held.
  [[nodiscard]] ProviderRequest with_attempt_context(
      std::shared_ptr<const attempt::AttemptContext> context) &&;
  [[nodiscard]] ProviderRequest with_attempt_context(
      std::shared_ptr<const attempt::AttemptContext> context) const&;
};

struct ProviderResponse {
  // What observe_usage read from the body (all counts 0 when it found none);
  // its cache_read_observation is the judgement of the body.
  velmar_core::usage::ParsedUsage usage{};
  velmar_platform::json::Value body{};
  std::uint32_t attempts = 1;  // restamped by the resilience decorator
  std::uint16_t status = 200;
  bool operator==(const ProviderResponse&) const = default;
};

// One item of a streamed body. `bytes` is one upstream frame exactly as it
// arrived (moved in, never copied); empty in the closing chunk.
struct StreamChunk {
  // Present only on the chunk that ends the stream, when usage was seen.
  std::optional<velmar_core::usage::ParsedUsage> final_usage{};
  // The running usage up to and including this chunk, once any was seen.
  std::optional<velmar_core::usage::ParsedUsage> usage_so_far{};
  std::string bytes{};
  std::uint32_t attempts = 1;  // restamped by the resilience decorator
  std::optional<velmar_core::cache_read::CacheReadObservation> cache_read{};
  bool is_final = false;
  // On the closing chunk only: the body had no framing of its own and ended
  // when the connection closed, so this end may as well be a cut. A decoder
  // that knows its family's end of message must see it before taking the
  // stream for whole.
  bool ended_by_close = false;
  bool operator==(const StreamChunk&) const = default;
};

// Every failure of the transport layer. Which members are meaningful depends
// on the kind; the factories below build each kind consistently. Whether a
// failure is worth retrying follows from the kind (and an upstream status),
// never from the call site.
struct ProviderError {
  enum class Kind : std::uint8_t {
    InvalidRequest,    // refused before anything was sent; `message`
    Auth,              // 401, or a 403 that is no policy refusal
    RateLimited,       // 429
    Upstream,          // any other non-success status; `status`, `body`, `request_id`
    TransportFailure,  // sending, reading or decoding failed; `message`
    CircuitOpen,
    Timeout,  // `duration`
  };
  using enum Kind;

  Kind kind = TransportFailure;
  std::string message{};
  std::uint16_t status = 0;
  std::optional<std::string> body{};
  std::optional<std::string> request_id{};
  std::chrono::nanoseconds duration{};

  [[nodiscard]] static ProviderError invalid_request(std::string message);
  [[nodiscard]] static ProviderError auth();
  [[nodiscard]] static ProviderError rate_limited();
  [[nodiscard]] static ProviderError upstream(std::uint16_t status, std::optional<std::string> body,
                                              std::optional<std::string> request_id);
  [[nodiscard]] static ProviderError transport_failure(std::string message);
  [[nodiscard]] static ProviderError circuit_open();
  [[nodiscard]] static ProviderError timeout(std::chrono::nanoseconds duration);

  // True for RateLimited, TransportFailure, CircuitOpen, Timeout, and an
  // Upstream status of 500 or more.
  [[nodiscard]] bool retryable() const noexcept;

  // The text users see: "invalid request: …", "auth failed (401/403)",
  // "upstream status 502: <first 200 characters of the body, line feeds as
  // blanks> [request-id: …]", "timed out after 1.5s" and so on. A NUL in a
  // message or body shows as U+FFFD.
  [[nodiscard]] std::string display() const;

  // The typed error document; `provider` (the slug) is copied when given.
  [[nodiscard]] velmar_core::chat::ProviderErrorV1 as_typed(
      std::optional<std::string_view> provider) const;

  bool operator==(const ProviderError&) const = default;
};

// The seconds of a timeout as shown in its text: the shortest decimal that
// reads back to the same 32-bit float, without exponent ("30", "1.5", "0.001").
[[nodiscard]] std::string timeout_seconds_text(std::chrono::nanoseconds duration);

// One item of a provider stream. After an error item the stream ends.
using ChunkItem = std::expected<StreamChunk, ProviderError>;
using ChunkStream = velmar_platform::pull::PullStream<ChunkItem>;
using ChunkStreamPtr = velmar_platform::pull::PullStreamPtr<ChunkItem>;

using CompleteResult = std::expected<ProviderResponse, ProviderError>;
using StreamResult = std::expected<ChunkStreamPtr, ProviderError>;

// A provider transport, or a decorator over one. Implementations are shared by
// std::shared_ptr and called from any runtime thread at once, so they must be
// safe for concurrent use; the caller keeps the provider alive until the
// returned task and stream are gone. `complete` and `stream` do nothing before
// the task is first resumed. Cancellation (operation_aborted) unwinds through
// them and is never turned into a ProviderError, so that a deadline racing the
// call sees a timeout rather than a value.
class Provider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  virtual ~Provider() = default;

  // The provider's slug; owned by the implementation, valid while it lives.
  [[nodiscard]] virtual std::string_view slug() const = 0;
  [[nodiscard]] virtual velmar_platform::rt::Task<CompleteResult> complete(
      ProviderRequest request) const = 0;
  [[nodiscard]] virtual velmar_platform::rt::Task<StreamResult> stream(
      ProviderRequest request) const = 0;
};

}  // namespace velmar_providers
