// The Ollama chat transport (newline-delimited JSON streams).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/usage.hpp"
#include "platform/http.hpp"
#include "providers/transport.hpp"

namespace velmar_providers::local {

// The usage sniffer of this family's streams (see providers/passthrough.hpp):
// a whole JSON line (no "data:" prefix) that the Ollama parser reads
// replaces the running usage.
[[nodiscard]] bool sniff_usage_line(std::string_view line,
                                    velmar_core::usage::ParsedUsage& running);

// The Ollama chat transport: POST "/api/chat" under the base URL; streams
// are JSON lines. "stream" is set on an object body. Authorization is sent
// only when a key was set, as "Bearer " and the key, even an empty one. Its
// slug is "ollama".
class Ollama final : public transport::HttpTransport {
 public:
  explicit Ollama(std::string base_url,
                  std::optional<velmar_platform::http::ClientOptions> options = std::nullopt);

  // Set once by the owner, before the first call; none sends no authorization.
  void set_api_key(std::optional<std::string> key) { api_key_ = std::move(key); }
  [[nodiscard]] const std::optional<std::string>& api_key() const noexcept { return api_key_; }

  [[nodiscard]] std::string_view slug() const override { return "ollama"; }
  [[nodiscard]] std::expected<velmar_platform::http::Request, ProviderError> prepare(
      ProviderRequest request, transport::Operation operation) const override;

 private:
  std::string base_url_;
  std::optional<std::string> api_key_;
};

}  // namespace velmar_providers::local
