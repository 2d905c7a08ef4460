// The Gemini transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/usage.hpp"
#include "platform/http.hpp"
#include "providers/transport.hpp"

namespace velmar_providers::gemini {

// The usage sniffer of this family's streams (see providers/passthrough.hpp):
// a data line whose "usageMetadata" the Gemini parser reads replaces the
// running usage.
[[nodiscard]] bool sniff_usage_line(std::string_view line,
                                    velmar_core::usage::ParsedUsage& running);

// The Gemini transport: POST the body unchanged to "/models/" + model +
// ":generateContent" under the base URL, or ":streamGenerateContent?alt=sse"
// for a stream (the model as the request holds it, not encoded). The key goes
// in "x-goog-api-key", or, with bearer authentication, in "authorization" as
// "Bearer " and the key; either header is sent even for an empty key, and the
// key never goes into the URL. Its slug is "gemini".
class Gemini final : public transport::KeyedTransport {
 public:
  Gemini(std::string base_url, std::string api_key,
         std::optional<velmar_platform::http::ClientOptions> options = std::nullopt);

  [[nodiscard]] std::string_view slug() const override { return "gemini"; }
  [[nodiscard]] std::expected<velmar_platform::http::Request, ProviderError> prepare(
      ProviderRequest request, transport::Operation operation) const override;
};

}  // namespace velmar_providers::gemini
