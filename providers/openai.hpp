// The OpenAI-compatible chat transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/usage.hpp"
#include "platform/http.hpp"
#include "providers/transport.hpp"

namespace velmar_providers::openai {

// The usage sniffer of this family's streams (see providers/passthrough.hpp):
// a data line whose value has a non-null "usage" that the chat parser reads
// replaces the running usage.
[[nodiscard]] bool sniff_usage_line(std::string_view line,
                                    velmar_core::usage::ParsedUsage& running);

// The transport of OpenAI itself and every OpenAI-compatible service: POST
// "/chat/completions" under the base URL, "Bearer " and the key unless the
// key is empty, the catalog row's session-affinity and request-id headers
// when the slug names a row. Before sending, the messages pass
// `validate_openai_chat_messages`; `complete` sends "stream": false, `stream`
// sends "stream": true with "stream_options.include_usage" set.
class OpenAiCompat final : public transport::HttpTransport {
 public:
  // The slug and base URL are kept as given (trailing slashes are dropped
  // per call); the slug is looked up in the catalog here. `options` replaces
  // the HTTP client's settings taken from the process environment.
  OpenAiCompat(std::string slug, std::string base_url, std::string api_key,
               std::optional<velmar_platform::http::ClientOptions> options = std::nullopt);

  [[nodiscard]] std::string_view slug() const override { return slug_; }
  [[nodiscard]] std::expected<velmar_platform::http::Request, ProviderError> prepare(
      ProviderRequest request, transport::Operation operation) const override;

  // The call's headers before the credential: the default and per-call
  // headers merged, then the session header set from the request's session
  // id when the row has one and the id is not blank.
  [[nodiscard]] velmar_platform::http::Headers request_headers(
      const ProviderRequest& request) const;

 private:
  std::string slug_;
  std::string base_url_;
  std::string api_key_;
  std::optional<std::string_view> session_header_;
};

}  // namespace velmar_providers::openai
