#include "providers/runtime.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "providers/anthropic.hpp"
#include "providers/anthropic_typed.hpp"
#include "providers/catalog.hpp"
#include "providers/cohere.hpp"
#include "providers/cohere_typed.hpp"
#include "providers/gemini.hpp"
#include "providers/gemini_typed.hpp"
#include "providers/local.hpp"
#include "providers/ollama_typed.hpp"
#include "providers/openai.hpp"
#include "providers/openai_responses.hpp"
#include "providers/openai_responses_typed.hpp"
#include "providers/openai_typed.hpp"
#include "providers/upstream.hpp"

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
  if (auto valid = check_expiry(expiry); !valid) co_return std::unexpected(valid.error());
  const rt::Clock::time_point start = rt::Clock::now();
  auto response = co_await chat->complete(std::move(request), std::move(headers));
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

std::shared_ptr<transport::HttpTransport> family_transport(const ProviderTransportConfig& config) {
  std::shared_ptr<transport::HttpTransport> made;
  switch (config.kind) {
    case TransportKind::OpenAiCompat:
      made = std::make_shared<openai::OpenAiCompat>(config.slug, config.base_url, config.api_key);
      break;
    case TransportKind::OpenAiResponses: {
      auto responses = std::make_shared<openai_responses::OpenAiResponses>(
          config.slug, config.base_url, config.api_key);
      responses->set_chatgpt_codex(config.codex_profile);
      made = std::move(responses);
      break;
    }
    case TransportKind::Anthropic: {
      auto anthropic = std::make_shared<anthropic::Anthropic>(config.base_url, config.api_key);
      anthropic->set_use_bearer(config.anthropic_bearer);
      made = std::move(anthropic);
      break;
    }
    case TransportKind::Cohere:
      made = std::make_shared<cohere::Cohere>(config.base_url, config.api_key);
      break;
    case TransportKind::Gemini: {
      auto gemini = std::make_shared<gemini::Gemini>(config.base_url, config.api_key);
      gemini->set_use_bearer(config.gemini_bearer);
      made = std::move(gemini);
      break;
    }
    case TransportKind::Ollama: {
      auto ollama = std::make_shared<local::Ollama>(config.base_url);
      if (!config.api_key.empty()) ollama->set_api_key(config.api_key);
      made = std::move(ollama);
      break;
    }
  }
  made->set_default_headers(strip_transport_owned(config.headers));
  return made;
}

std::shared_ptr<const Provider> transport(const ProviderTransportConfig& config) {
  return decorate_transport(family_transport(config), config);
}

resilience::ResilienceSettings resilience_settings(const ProviderTransportConfig& config) {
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
  return std::make_shared<const resilience::ResilientProvider>(
      std::move(provider), std::make_shared<resilience::CircuitBreaker>(),
      resilience_settings(config));
}

// ---------------------------------------------------------------------------
// The OpenAI-compatible constructors.

HandleResult ProviderRuntime::openai_compat(std::string slug, std::string base_url,
                                            std::string api_key, HandleSettings settings) {
  const ProviderTransportConfig config =
      make_config(TransportKind::OpenAiCompat, std::move(slug), std::move(base_url),
                  std::move(api_key), std::move(settings));
  return ProviderHandle(std::make_shared<const TypedOpenAiCompat>(config.slug, transport(config)));
}

HandleResult ProviderRuntime::known_openai_compat(std::string_view provider, std::string_view model,
                                                  std::string api_key, HandleSettings settings) {
  const catalog::OpenAiCompatProviderSpec* row = catalog::resolve_openai_compat_provider(provider);
  if (row == nullptr) {
    return std::unexpected(
        ProviderError::invalid_request("unknown catalog provider: " + std::string(provider)));
  }
  return openai_compat(std::string(row->slug),
                       std::string(catalog::base_url_for_model(*row, model)), std::move(api_key),
                       std::move(settings));
}

// ---------------------------------------------------------------------------
// The Responses and Anthropic constructors.

HandleResult ProviderRuntime::openai_responses(std::string slug, std::string base_url,
                                               std::string bearer_token, HandleSettings settings) {
  const ProviderTransportConfig config =
      make_config(TransportKind::OpenAiResponses, std::move(slug), std::move(base_url),
                  std::move(bearer_token), std::move(settings));
  return ProviderHandle(std::make_shared<const openai_responses_typed::TypedOpenAiResponses>(
      config.slug, transport(config), openai_responses_typed::ResponsesProfile::Standard));
}

HandleResult ProviderRuntime::chatgpt_responses(std::string slug, std::string base_url,
                                                std::string bearer_token,
                                                HandleSettings settings) {
  ProviderTransportConfig config =
      make_config(TransportKind::OpenAiResponses, std::move(slug), std::move(base_url),
                  std::move(bearer_token), std::move(settings));
  config.codex_profile = true;
  return ProviderHandle(std::make_shared<const openai_responses_typed::TypedOpenAiResponses>(
      config.slug, transport(config), openai_responses_typed::ResponsesProfile::ChatGptCodex));
}

HandleResult ProviderRuntime::anthropic(std::string base_url, std::string api_key, bool bearer,
                                        HandleSettings settings) {
  ProviderTransportConfig config = make_config(TransportKind::Anthropic, "anthropic",
                                               std::move(base_url), std::move(api_key),
                                               std::move(settings));
  config.anthropic_bearer = bearer;
  return ProviderHandle(
      std::make_shared<const anthropic_typed::TypedAnthropic>(transport(config)));
}

// ---------------------------------------------------------------------------
// The handle.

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
  return check_expiry(credential_expiry_);
}

// ---------------------------------------------------------------------------
// The Gemini, Cohere and Ollama constructors.

HandleResult ProviderRuntime::gemini(std::string base_url, std::string api_key, bool bearer,
                                     HandleSettings settings) {
  ProviderTransportConfig config = make_config(TransportKind::Gemini, "gemini", std::move(base_url),
                                               std::move(api_key), std::move(settings));
  config.gemini_bearer = bearer;
  return ProviderHandle(std::make_shared<const gemini_typed::TypedGemini>(transport(config)));
}

HandleResult ProviderRuntime::cohere(std::string base_url, std::string api_key,
                                     HandleSettings settings) {
  const ProviderTransportConfig config = make_config(
      TransportKind::Cohere, "cohere", std::move(base_url), std::move(api_key), std::move(settings));
  return ProviderHandle(std::make_shared<const cohere_typed::TypedCohere>(transport(config)));
}

HandleResult ProviderRuntime::ollama(std::string base_url, std::string api_key,
                                     HandleSettings settings) {
  const ProviderTransportConfig config = make_config(
      TransportKind::Ollama, "ollama", std::move(base_url), std::move(api_key), std::move(settings));
  return ProviderHandle(std::make_shared<const ollama_typed::TypedOllama>(transport(config)));
}

}  // namespace velmar_providers::typed
