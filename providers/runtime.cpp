/*
 * Builds typed provider handles and runs their calls. Each ProviderRuntime constructor fills a
 * ProviderTransportConfig through make_config. build then makes the family transport with its
 * default headers, wraps it in a ResilientProvider with a new CircuitBreaker, and puts the family
 * codec on top. A ProviderHandle checks its credential expiry before every call and gives the task
 * a shared reference to the chat provider, so a running task can outlive the handle. host_seconds
 * turns host-given seconds into bounded durations.
 */
#include "providers/runtime.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "providers/catalog.hpp"
#include "providers/upstream.hpp"

namespace velmar_providers::typed {

namespace rt = velmar_platform::rt;
using velmar_platform::rt::Task;

namespace {

// Refuses a credential that expires within this many seconds.
constexpr std::uint64_t credential_margin_secs = 30;

// Expiry is in whole seconds since the Unix epoch, and none always passes. The credential is
// refused once now + 30 s reaches the expiry: with expiry 1000 it fails at now 970 (limit 1000)
// and passes at 969.
std::expected<void, ProviderError> check_expiry(std::optional<std::uint64_t> expiry) {
  if (!expiry) return {};
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // A system clock before the epoch cannot be compared, so the credential is refused.
  if (since_epoch < 0) return std::unexpected(ProviderError::auth());
  const auto now = static_cast<std::uint64_t>(since_epoch);
  const std::uint64_t limit =
      now > std::numeric_limits<std::uint64_t>::max() - credential_margin_secs
          ? std::numeric_limits<std::uint64_t>::max()
          : now + credential_margin_secs;  // saturating
  if (limit >= *expiry) return std::unexpected(ProviderError::auth());
  return {};
}

Task<CompletionResult> complete_through(std::shared_ptr<const ChatProvider> chat,
                                        std::optional<std::uint64_t> expiry, ChatRequestV1 request,
                                        Headers headers) {
  // Checked on every call, so a handle that outlives its credential fails with Auth without
  // contacting upstream.
  if (auto valid = check_expiry(expiry); !valid) co_return std::unexpected(valid.error());
  // Timing starts after the expiry check, so only the upstream call is measured.
  const rt::Clock::time_point start = rt::Clock::now();
  auto response = co_await chat->complete(std::move(request), std::move(headers));
  // A failure is returned as is, with no duration reconciled.
  if (!response) co_return response;
  reconcile_duration(response->usage, elapsed_ms(start));
  co_return response;
}

Task<EventStreamResult> stream_through(std::shared_ptr<const ChatProvider> chat,
                                       std::optional<std::uint64_t> expiry, ChatRequestV1 request,
                                       Headers headers) {
  if (auto valid = check_expiry(expiry); !valid) co_return std::unexpected(valid.error());
  const rt::Clock::time_point start = rt::Clock::now();
  auto opened = co_await chat->stream(std::move(request), std::move(headers));
  if (!opened) co_return opened;
  // The opened stream is stamped relative to the start taken just before opening.
  co_return stamp_stream_latency(std::move(*opened), start);
}

ProviderTransportConfig make_config(TransportKind kind, std::string slug, std::string base_url,
                                    std::string api_key, bool bearer, HandleSettings settings) {
  const family::Row& row = family::of(kind);
  // The row's slug wins when it has one; the caller's slug is used only when the row's slug is
  // empty.
  ProviderTransportConfig config{.kind = kind,
                                 .slug = row.slug.empty() ? std::move(slug) : std::string(row.slug),
                                 .base_url = std::move(base_url),
                                 .api_key = std::move(api_key),
                                 .headers = std::move(settings.headers),
                                 .timeout_secs = settings.timeout_secs,
                                 .stream_idle_timeout_secs = settings.stream_idle_timeout_secs,
                                 .max_retries = settings.max_retries};
  // Pointer to member: only a family whose row names a bearer field receives the flag, and for the
  // rest bearer is dropped.
  if (row.bearer_flag != nullptr) config.*row.bearer_flag = bearer;
  return config;
}

// The family's codec over the decorated family transport.
ProviderHandle build(const ProviderTransportConfig& config) {
  // The codec sits over the decorated transport, so retries, deadlines and the breaker all apply
  // beneath the codec.
  return ProviderHandle(family::of(config.kind).make_codec(config, transport(config)));
}

}  // namespace

std::chrono::nanoseconds host_seconds(std::optional<double> seconds,
                                      std::chrono::nanoseconds absent) {
  if (!seconds) return absent;
  double value = *seconds;
  // NaN fails every comparison, so it is caught by name, not by the floor.
  if (std::isnan(value) || value < 0.001) value = 0.001;
  constexpr double ceiling = std::chrono::duration<double>(max_host_wait).count();
  // Values at or past the ceiling, +infinity included, return max_host_wait itself; below it, 2.5
  // becomes 2,500,000,000 ns by rounding.
  if (value >= ceiling) return max_host_wait;
  return std::chrono::nanoseconds(std::llround(value * 1e9));
}

std::shared_ptr<transport::HttpTransport> family_transport(const ProviderTransportConfig& config) {
  std::shared_ptr<transport::HttpTransport> made = family::of(config.kind).make_transport(config);
  // Transport-owned names are removed before the host headers become the defaults of every
  // request.
  made->set_default_headers(strip_transport_owned(config.headers));
  return made;
}

std::shared_ptr<const Provider> transport(const ProviderTransportConfig& config) {
  return decorate_transport(family_transport(config), config);
}

resilience::ResilienceSettings resilience_settings(const ProviderTransportConfig& config) {
  // An absent retry count means one attempt per call, and absent timeouts fall back to the
  // defaults.
  return resilience::ResilienceSettings{
      .base_backoff = retry_base_backoff,
      .max_retries = config.max_retries.value_or(0),
      .stream_idle_timeout =
          host_seconds(config.stream_idle_timeout_secs, default_stream_idle_timeout),
      .call_timeout = host_seconds(config.timeout_secs, default_call_timeout),
      .stream_open_timeout = stream_open_timeout};
}

std::shared_ptr<const Provider> decorate_transport(std::shared_ptr<const Provider> provider,
                                                   const ProviderTransportConfig& config) {
  // A new breaker per decoration: each handle built gets its own failure count, shared by all of
  // that handle's calls.
  return std::make_shared<const resilience::ResilientProvider>(
      std::move(provider), std::make_shared<resilience::CircuitBreaker>(),
      resilience_settings(config));
}

HandleResult ProviderRuntime::of_family(TransportKind kind, std::string slug, std::string base_url,
                                        std::string api_key, bool bearer, HandleSettings settings) {
  return build(make_config(kind, std::move(slug), std::move(base_url), std::move(api_key), bearer,
                           std::move(settings)));
}

HandleResult ProviderRuntime::openai_compat(std::string slug, std::string base_url,
                                            std::string api_key, HandleSettings settings) {
  return of_family(TransportKind::OpenAiCompat, std::move(slug), std::move(base_url),
                   std::move(api_key), false, std::move(settings));
}

HandleResult ProviderRuntime::known_openai_compat(std::string_view provider, std::string_view model,
                                                  std::string api_key, HandleSettings settings) {
  const catalog::OpenAiCompatProviderSpec* row = catalog::resolve_openai_compat_provider(provider);
  // An unknown catalog name is the only refusal here, and it is reported as InvalidRequest.
  if (row == nullptr) {
    return std::unexpected(
        ProviderError::invalid_request("unknown catalog provider: " + std::string(provider)));
  }
  // The row's slug replaces the caller's name, and the endpoint is the one the catalog gives for
  // this model.
  return openai_compat(std::string(row->slug),
                       std::string(catalog::base_url_for_model(*row, model)), std::move(api_key),
                       std::move(settings));
}

HandleResult ProviderRuntime::openai_responses(std::string slug, std::string base_url,
                                               std::string bearer_token, HandleSettings settings) {
  return of_family(TransportKind::OpenAiResponses, std::move(slug), std::move(base_url),
                   std::move(bearer_token), false, std::move(settings));
}

HandleResult ProviderRuntime::chatgpt_responses(std::string slug, std::string base_url,
                                                std::string bearer_token,
                                                HandleSettings settings) {
  ProviderTransportConfig config =
      make_config(TransportKind::OpenAiResponses, std::move(slug), std::move(base_url),
                  std::move(bearer_token), false, std::move(settings));
  // Set after make_config, so this handle differs from openai_responses only by the Codex profile
  // flag.
  config.codex_profile = true;
  return build(config);
}

HandleResult ProviderRuntime::anthropic(std::string base_url, std::string api_key, bool bearer,
                                        HandleSettings settings) {
  // An empty slug is passed, so any slug comes from the family row.
  return of_family(TransportKind::Anthropic, {}, std::move(base_url), std::move(api_key), bearer,
                   std::move(settings));
}

HandleResult ProviderRuntime::gemini(std::string base_url, std::string api_key, bool bearer,
                                     HandleSettings settings) {
  return of_family(TransportKind::Gemini, {}, std::move(base_url), std::move(api_key), bearer,
                   std::move(settings));
}

HandleResult ProviderRuntime::cohere(std::string base_url, std::string api_key,
                                     HandleSettings settings) {
  // Cohere and Ollama never use bearer mode; their constructors take no flag.
  return of_family(TransportKind::Cohere, {}, std::move(base_url), std::move(api_key), false,
                   std::move(settings));
}

HandleResult ProviderRuntime::ollama(std::string base_url, std::string api_key,
                                     HandleSettings settings) {
  return of_family(TransportKind::Ollama, {}, std::move(base_url), std::move(api_key), false,
                   std::move(settings));
}

ProviderHandle::ProviderHandle(std::shared_ptr<const ChatProvider> chat,
                               std::optional<std::uint64_t> credential_expiry)
    : credential_expiry_(credential_expiry), chat_(std::move(chat)) {}

Task<CompletionResult> ProviderHandle::complete_with(ChatRequestV1 request, Headers headers) const {
  // The task owns a reference to the stack, so it may outlive this handle.
  return complete_through(chat_, credential_expiry_, std::move(request), std::move(headers));
}

Task<EventStreamResult> ProviderHandle::stream_with(ChatRequestV1 request, Headers headers) const {
  return stream_through(chat_, credential_expiry_, std::move(request), std::move(headers));
}

std::expected<void, ProviderError> ProviderHandle::check_credential() const {
  // Applies the same 30 s rule as the calls, without sending anything.
  return check_expiry(credential_expiry_);
}

}  // namespace velmar_providers::typed
