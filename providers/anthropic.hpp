// The Anthropic Messages transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/usage.hpp"
#include "platform/http.hpp"
#include "providers/transport.hpp"

namespace velmar_providers::anthropic {

// The usage sniffer of this family's streams (see providers/passthrough.hpp):
// "message_start" sets the input and cache counts from its message's usage,
// "message_delta" sets the output count; both mark reasoning as included.
// Other members stay, so a stream adds its last output count to its input.
[[nodiscard]] bool sniff_usage_line(std::string_view line,
                                    velmar_core::usage::ParsedUsage& running);

// The Anthropic Messages transport: POST "/v1/messages" under the base URL
// with "anthropic-version: 2023-06-01" and the key in "x-api-key", or, with
// bearer authentication, in "authorization" as "Bearer " and the key; either
// header is sent even for an empty key. "stream" is set on an object body.
// Its slug is "anthropic" whatever the host called the provider.
class Anthropic final : public transport::KeyedTransport {
 public:
  Anthropic(std::string base_url, std::string api_key,
            std::optional<velmar_platform::http::ClientOptions> options = std::nullopt);

  [[nodiscard]] std::string_view slug() const override { return "anthropic"; }
  [[nodiscard]] std::expected<velmar_platform::http::Request, ProviderError> prepare(
      ProviderRequest request, transport::Operation operation) const override;
};

}  // namespace velmar_providers::anthropic
