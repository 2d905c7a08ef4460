// The OpenAI Responses transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/usage.hpp"
#include "platform/http.hpp"
#include "providers/transport.hpp"

namespace velmar_providers::openai_responses {

// The usage sniffer of this family's streams (see providers/passthrough.hpp):
// a data line whose "response" member (or, without one, the value itself)
// has a non-null "usage" that the Responses parser reads replaces the
// running usage.
[[nodiscard]] bool sniff_responses_usage_line(std::string_view line,
                                              velmar_core::usage::ParsedUsage& running);

// The OpenAI Responses transport: POST "/responses" under the base URL,
// "Bearer " and the key unless the key is empty. The body must be an object
// whose "input" is a string or an array; "stream" is set to false or true.
// With the ChatGPT Codex profile, whose upstream answers only with streams,
// `complete` is refused before anything is sent.
class OpenAiResponses final : public transport::HttpTransport {
 public:
  OpenAiResponses(std::string slug, std::string base_url, std::string api_key,
                  std::optional<velmar_platform::http::ClientOptions> options = std::nullopt);

  // Set once by the owner, before the first call.
  void set_chatgpt_codex(bool codex) noexcept { chatgpt_codex_ = codex; }
  [[nodiscard]] bool chatgpt_codex() const noexcept { return chatgpt_codex_; }

  [[nodiscard]] std::string_view slug() const override { return slug_; }
  [[nodiscard]] std::expected<velmar_platform::http::Request, ProviderError> prepare(
      ProviderRequest request, transport::Operation operation) const override;

  // InvalidRequest "Responses request must be a JSON object" or "Responses
  // request requires string or array input"; nothing else is looked at.
  [[nodiscard]] static std::expected<void, ProviderError> validate(
      const velmar_platform::json::Value& body);

 private:
  std::string slug_;
  std::string base_url_;
  std::string api_key_;
  bool chatgpt_codex_ = false;
};

}  // namespace velmar_providers::openai_responses
