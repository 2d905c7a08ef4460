#include "providers/runtime.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "providers/catalog.hpp"
#include "providers/openai_typed.hpp"

namespace velmar_providers::typed {

namespace rt = velmar_platform::rt;
using velmar_platform::rt::Task;

namespace {

// Refuses a credential that expires within this many seconds.
constexpr std::uint64_t credential_margin_secs = 30;

std::expected<void, ProviderError> check_expiry(std::optional<std::uint64_t> expiry) {
  if (!expiry) return {};
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (since_epoch < 0) return std::unexpected(ProviderError::auth());
  const auto now = static_cast<std::uint64_t>(since_epoch);
  const std::uint64_t limit = now > std::numeric_limits<std::uint64_t>::max() - credential_margin_secs
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : now + credential_margin_secs;  // saturating
  if (limit >= *expiry) return std::unexpected(ProviderError::auth());
  return {};
}

Task<CompletionResult> complete_through(std::shared_ptr<const ChatProvider> chat,
                                        std::optional<std::uint64_t> expiry,
                                        ChatRequestV1 request, Headers headers) {
  if (auto valid = check_expiry(expiry); !valid) co_return std::unexpected(valid.error());
  const rt::Clock::time_point start = rt::Clock::now();
  auto response = co_await chat->complete(std::move(request), std::move(headers));
  if (!response) co_return response;
  reconcile_duration(response->usage, elapsed_ms(start));
  co_return response;
}

Task<EventStreamResult> stream_through(std::shared_ptr<const ChatProvider> chat,
                                       std::optional<std::uint64_t> expiry,
                                       ChatRequestV1 request, Headers headers) {
  if (auto valid = check_expiry(expiry); !valid) co_return std::unexpected(valid.error());
  const rt::Clock::time_point start = rt::Clock::now();
  auto opened = co_await chat->stream(std::move(request), std::move(headers));
  if (!opened) co_return opened;
  co_return stamp_stream_latency(std::move(*opened), start);
}

ProviderTransportConfig make_config(TransportKind kind, std::string slug, std::string base_url,
                                    std::string api_key, HandleSettings settings) {
  return ProviderTransportConfig{.kind = kind,
                                 .slug = std::move(slug),
                                 .base_url = std::move(base_url),
                                 .api_key = std::move(api_key),
                                 .headers = std::move(settings.headers),
                                 .timeout_secs = settings.timeout_secs,
                                 .stream_idle_timeout_secs = settings.stream_idle_timeout_secs,
                                 .max_retries = settings.max_retries};
}

HandleResult not_built_yet(std::string_view family) {
  return std::unexpected(ProviderError::invalid_request(
      "typed provider for " + std::string(family) + " is not built yet"));
}

}  // namespace

std::chrono::nanoseconds host_seconds(std::optional<double> seconds,
                                      std::chrono::nanoseconds absent) {
  if (!seconds) return absent;
  double value = *seconds;
  // NaN fails every comparison, so it is caught by name, not by the floor.
  if (std::isnan(value) || value < 0.001) value = 0.001;
  constexpr double ceiling = std::chrono::duration<double>(max_host_wait).count();
  if (value >= ceiling) return max_host_wait;
  return std::chrono::nanoseconds(std::llround(value * 1e9));
}

std::shared_ptr<const Provider> transport(const ProviderTransportConfig& config) {
  static_cast<void>(config);
  return nullptr;
}

std::shared_ptr<const Provider> decorate_transport(std::shared_ptr<const Provider> provider,
                                                   const ProviderTransportConfig& config) {
  static_cast<void>(config);
  return provider;
}

// ---------------------------------------------------------------------------
// The OpenAI-compatible constructors.

HandleResult ProviderRuntime::openai_compat(std::string slug, std::string base_url,
                                            std::string api_key, HandleSettings settings) {
  ProviderTransportConfig config = make_config(TransportKind::OpenAiCompat, std::move(slug),
                                               std::move(base_url), std::move(api_key),
                                               std::move(settings));
  static_cast<void>(config);
  return not_built_yet("openai_compat");
}

HandleResult ProviderRuntime::known_openai_compat(std::string_view provider,
                                                  std::string_view model, std::string api_key,
                                                  HandleSettings settings) {
  const catalog::OpenAiCompatProviderSpec* row = catalog::resolve_openai_compat_provider(provider);
  if (row == nullptr) {
    return std::unexpected(
        ProviderError::invalid_request("unknown catalog provider: " + std::string(provider)));
  }
  return openai_compat(std::string(row->slug), std::string(catalog::base_url_for_model(*row, model)),
                       std::move(api_key), std::move(settings));
}

// ---------------------------------------------------------------------------
// The Responses and Anthropic constructors.

HandleResult ProviderRuntime::openai_responses(std::string slug, std::string base_url,
                                               std::string bearer_token, HandleSettings settings) {
  static_cast<void>(slug);
  static_cast<void>(base_url);
  static_cast<void>(bearer_token);
  static_cast<void>(settings);
  return not_built_yet("openai_responses");
}

HandleResult ProviderRuntime::chatgpt_responses(std::string slug, std::string base_url,
                                                std::string bearer_token,
                                                HandleSettings settings) {
  static_cast<void>(slug);
  static_cast<void>(base_url);
  static_cast<void>(bearer_token);
  static_cast<void>(settings);
  return not_built_yet("chatgpt_responses");
}

HandleResult ProviderRuntime::anthropic(std::string base_url, std::string api_key, bool bearer,
                                        HandleSettings settings) {
  static_cast<void>(base_url);
  static_cast<void>(api_key);
  static_cast<void>(bearer);
  static_cast<void>(settings);
  return not_built_yet("anthropic");
}

// ---------------------------------------------------------------------------
// The handle.

ProviderHandle::ProviderHandle(std::shared_ptr<const ChatProvider> chat,
                               std::optional<std::uint64_t> credential_expiry)
    : credential_expiry_(credential_expiry), chat_(std::move(chat)) {}

Task<CompletionResult> ProviderHandle::complete_with(ChatRequestV1 request,
                                                     Headers headers) const {
  // The task owns a reference to the stack, so it may outlive this handle.
  return complete_through(chat_, credential_expiry_, std::move(request), std::move(headers));
}

Task<EventStreamResult> ProviderHandle::stream_with(ChatRequestV1 request, Headers headers) const {
  return stream_through(chat_, credential_expiry_, std::move(request), std::move(headers));
}

std::expected<void, ProviderError> ProviderHandle::check_credential() const {
  return check_expiry(credential_expiry_);
}

// ---------------------------------------------------------------------------
// The Gemini, Cohere and Ollama constructors.

HandleResult ProviderRuntime::gemini(std::string base_url, std::string api_key, bool bearer,
                                     HandleSettings settings) {
  static_cast<void>(base_url);
  static_cast<void>(api_key);
  static_cast<void>(bearer);
  static_cast<void>(settings);
  return not_built_yet("gemini");
}

HandleResult ProviderRuntime::cohere(std::string base_url, std::string api_key,
                                     HandleSettings settings) {
  static_cast<void>(base_url);
  static_cast<void>(api_key);
  static_cast<void>(settings);
  return not_built_yet("cohere");
}

HandleResult ProviderRuntime::ollama(std::string base_url, std::string api_key,
                                     HandleSettings settings) {
  static_cast<void>(base_url);
  static_cast<void>(api_key);
  static_cast<void>(settings);
  return not_built_yet("ollama");
}

}  // namespace velmar_providers::typed
