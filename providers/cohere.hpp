// The Cohere v2 chat transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/usage.hpp"
#include "platform/http.hpp"
#include "providers/transport.hpp"

namespace velmar_providers::cohere {

// The usage sniffer of this family's streams (see providers/passthrough.hpp):
// a data line with "usage", or else "delta.usage", that the Cohere parser
// reads replaces the running usage.
[[nodiscard]] bool sniff_usage_line(std::string_view line,
                                    velmar_core::usage::ParsedUsage& running);

// The Cohere v2 chat transport: POST "/v2/chat" under the base URL with
// "Bearer " and the key, always (an empty key included). "stream" is set on
// an object body. Its slug is "cohere".
class Cohere final : public transport::HttpTransport {
 public:
  Cohere(std::string base_url, std::string api_key,
         std::optional<velmar_platform::http::ClientOptions> options = std::nullopt);

  [[nodiscard]] std::string_view slug() const override { return "cohere"; }
  [[nodiscard]] std::expected<velmar_platform::http::Request, ProviderError> prepare(
      ProviderRequest request, transport::Operation operation) const override;

 private:
  std::string base_url_;
  std::string api_key_;
};

}  // namespace velmar_providers::cohere
