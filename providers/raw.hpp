// The settings with which a provider handle's requests could be forwarded
// upstream unchanged. Nothing reads them: a forwarder's only behaviour is its
// construction.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/http.hpp"
#include "providers/attempt.hpp"
#include "providers/family.hpp"

namespace velmar_providers::raw {

// Wire family of a forwarder, by its fixed TransportKind code.
using RawKind = family::TransportKind;

// Never made in this system; kept so that a forwarder can be observed.
struct RawAttemptContext {
  std::string provider;
  std::optional<std::string> model;
  attempt::AttemptContext context;
};

// Move-only (it owns an HTTP client).
struct RawForwarder {
  velmar_platform::http::Headers default_headers{};  // stripped of transport-owned names
  std::string base_url{};
  std::string api_key{};
  std::optional<RawAttemptContext> attempt{};
  std::chrono::nanoseconds call_timeout = std::chrono::seconds(120);
  std::chrono::nanoseconds stream_open_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds stream_idle_timeout = std::chrono::seconds(90);
  velmar_platform::http::Client client;
  std::optional<std::string> session_header{};
  std::optional<std::string> client_request_id_header{};
  std::optional<std::string> request_id_header{};
  bool anthropic_bearer = false;
  bool gemini_bearer = false;
  RawKind kind = RawKind::OpenAiCompat;

  // A forwarder with the default timeouts (120 s, 30 s, 90 s), no headers,
  // and the family's own request-id header ("anthropic-request-id" for the
  // Anthropic kind; none for the others, the OpenAI-compatible one included,
  // whose header depends on the catalog row). Its client, with a 10 s
  // connect timeout, opens nothing until its first call, so making one is
  // cheap. Never fails. Read the proxy and certificate environment, so call
  // it on a host thread.
  [[nodiscard]] static RawForwarder new_(RawKind kind, std::string base_url, std::string api_key);
};

}  // namespace velmar_providers::raw
