// Building typed provider stacks and calling through them: the settings a
// stack is built from, the constructors of each family's stack, and the
// cloneable handle through which every typed call runs.
//
// A stack is the family's codec (a ChatProvider) over the resilient decorator
// over the family transport. It is built once, when the handle is made, and
// shared by every clone of the handle; nothing is shared between handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/rt.hpp"
#include "providers/family.hpp"
#include "providers/provider.hpp"
#include "providers/resilience.hpp"
#include "providers/transport.hpp"
#include "providers/typed.hpp"
#include "providers/typed_stream.hpp"

namespace velmar_providers::typed {

// The wire family of a stack's transport, and what one stack is built from
// (see providers/family.hpp, whose table says what each family builds).
using family::ProviderTransportConfig;
using family::TransportKind;

// The host's settings shared by every constructor.
struct HandleSettings {
  // Per-attempt deadline of a buffered call, in seconds (120 when absent).
  std::optional<double> timeout_secs{};
  // Idle deadline of an open stream, in seconds (90 when absent).
  std::optional<double> stream_idle_timeout_secs{};
  // Retries after a retryable failure (none when absent).
  std::optional<std::uint32_t> max_retries{};
  // Default headers; transport-owned names are dropped when the stack is built.
  Headers headers{};
};

inline constexpr std::chrono::nanoseconds default_call_timeout = std::chrono::seconds(120);
inline constexpr std::chrono::nanoseconds default_stream_idle_timeout = std::chrono::seconds(90);
inline constexpr std::chrono::nanoseconds stream_open_timeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds retry_base_backoff = std::chrono::milliseconds(200);
// The longest wait a host can ask for: a century, which the monotonic clock
// can add to any reading without overflow.
inline constexpr std::chrono::nanoseconds max_host_wait = std::chrono::hours(24 * 36525);

// Host seconds as a duration: absent gives `absent`; NaN, zero, negatives and
// anything under a millisecond give 1 ms; +inf and values beyond
// `max_host_wait` give `max_host_wait`; otherwise nanosecond precision.
[[nodiscard]] std::chrono::nanoseconds host_seconds(std::optional<double> seconds,
                                                    std::chrono::nanoseconds absent);

// The family transport of a config, undecorated: made by the family's row
// from copies of the config's texts, with its default headers
// (transport-owned names removed) and the family's flags. The Ollama
// transport gets the key only when it is not empty. A bad URL fails at the
// first call, not here.
[[nodiscard]] std::shared_ptr<transport::HttpTransport> family_transport(
    const ProviderTransportConfig& config);
// The family transport wrapped by `decorate_transport`.
[[nodiscard]] std::shared_ptr<const Provider> transport(const ProviderTransportConfig& config);
// Retries (none when absent), the call and idle deadlines from the host's
// seconds (`host_seconds`), the fixed open deadline and base backoff.
[[nodiscard]] resilience::ResilienceSettings resilience_settings(
    const ProviderTransportConfig& config);
// Wraps a transport in the resilient decorator with a new circuit breaker and
// the config's retries and deadlines.
[[nodiscard]] std::shared_ptr<const Provider> decorate_transport(
    std::shared_ptr<const Provider> provider, const ProviderTransportConfig& config);

// The cloneable handle to one stack. Copies share the stack; calls in flight
// hold their own copies, so the stack lives until the last one is gone. Safe
// to use from any thread at once.
class ProviderHandle {
 public:
  explicit ProviderHandle(std::shared_ptr<const ChatProvider> chat,
                          std::optional<std::uint64_t> credential_expiry = std::nullopt);

  // Checks the credential, then completes through the chat provider; the
  // response's duration is the call's own time unless the provider reported one.
  [[nodiscard]] velmar_platform::rt::Task<CompletionResult> complete_with(ChatRequestV1 request,
                                                                          Headers headers) const;
  // Checks the credential, opens the stream and stamps its latencies,
  // measured from before the request was encoded.
  [[nodiscard]] velmar_platform::rt::Task<EventStreamResult> stream_with(ChatRequestV1 request,
                                                                         Headers headers) const;
  // Auth when the credential expires within 30 s; success without an expiry.
  [[nodiscard]] std::expected<void, ProviderError> check_credential() const;
  [[nodiscard]] std::string_view slug() const { return chat_->slug(); }
  [[nodiscard]] const std::shared_ptr<const ChatProvider>& chat_provider() const noexcept {
    return chat_;
  }

 private:
  std::optional<std::uint64_t> credential_expiry_;
  std::shared_ptr<const ChatProvider> chat_;
};

using HandleResult = std::expected<ProviderHandle, ProviderError>;

// The constructors. Each builds the whole stack on the caller's thread before
// it returns (the HTTP client opens nothing until the first call): the
// family's transport, decorated, under the family's codec. A failure is
// InvalidRequest.
struct ProviderRuntime {
  // Any family's stack through its row. `slug` names the provider for the two
  // OpenAI kinds; a family with a slug of its own keeps that one. `bearer`
  // sets the row's bearer flag and is ignored by a family without one. The
  // Responses kind gets the standard profile. Never fails.
  [[nodiscard]] static HandleResult of_family(TransportKind kind, std::string slug,
                                              std::string base_url, std::string api_key,
                                              bool bearer, HandleSettings settings);

  // OpenAI-compatible chat at `base_url`; the slug is kept as given.
  [[nodiscard]] static HandleResult openai_compat(std::string slug, std::string base_url,
                                                  std::string api_key, HandleSettings settings);
  // A catalog provider by name or alias (trimmed, ASCII case folded): its
  // slug and the base URL for `model`. Fails with "unknown catalog provider: "
  // and the name as passed.
  [[nodiscard]] static HandleResult known_openai_compat(std::string_view provider,
                                                        std::string_view model, std::string api_key,
                                                        HandleSettings settings);
  [[nodiscard]] static HandleResult openai_responses(std::string slug, std::string base_url,
                                                     std::string bearer_token,
                                                     HandleSettings settings);
  [[nodiscard]] static HandleResult chatgpt_responses(std::string slug, std::string base_url,
                                                      std::string bearer_token,
                                                      HandleSettings settings);
  [[nodiscard]] static HandleResult anthropic(std::string base_url, std::string api_key,
                                              bool bearer, HandleSettings settings);
  [[nodiscard]] static HandleResult gemini(std::string base_url, std::string api_key, bool bearer,
                                           HandleSettings settings);
  [[nodiscard]] static HandleResult cohere(std::string base_url, std::string api_key,
                                           HandleSettings settings);
  [[nodiscard]] static HandleResult ollama(std::string base_url, std::string api_key,
                                           HandleSettings settings);
};

}  // namespace velmar_providers::typed
