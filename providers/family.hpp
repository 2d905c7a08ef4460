// The wire families: what a provider stack is built from, and the one table
// that says, row by row, everything that differs between families. Every
// place that would otherwise branch on the family looks its row up instead:
// the runtime builds transport and codec through the row's makers, routing
// finds a family by its names, the catalog publishes its descriptor, each
// transport takes its skeleton settings from it and the raw forwarder its
// request-id header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/chat_descriptor.hpp"
#include "platform/http.hpp"
#include "providers/transport.hpp"

namespace velmar_providers::typed {
class ChatProvider;  // providers/typed.hpp
}

namespace velmar_providers::family {

// The wire family of a stack's transport. The codes are fixed: the raw
// forwarder settings carry them as its `kind`.
enum class TransportKind : std::uint8_t {
  OpenAiCompat = 0,
  OpenAiResponses = 1,
  Anthropic = 2,
  Cohere = 3,
  Gemini = 4,
  Ollama = 5,
};

// What one stack is built from; made by a constructor, read once.
struct ProviderTransportConfig {
  TransportKind kind = TransportKind::OpenAiCompat;
  std::string slug{};
  std::string base_url{};
  std::string api_key{};                     // may be empty
  velmar_platform::http::Headers headers{};  // the caller's default headers, as given
  std::optional<double> timeout_secs{};
  std::optional<double> stream_idle_timeout_secs{};
  std::optional<std::uint32_t> max_retries{};
  bool anthropic_bearer = false;
  bool gemini_bearer = false;
  bool codex_profile = false;
};

// The family transport of a config, undecorated, before its default headers
// are installed: made from copies of the config's texts, with the family's
// flags set.
using TransportMaker =
    std::shared_ptr<transport::HttpTransport> (*)(const ProviderTransportConfig& config);
// The family's codec over `transport` (the decorated transport).
using CodecMaker = std::shared_ptr<const typed::ChatProvider> (*)(
    const ProviderTransportConfig& config, std::shared_ptr<const Provider> transport);

// One wire family. Every member views constant data or names a function, so
// a row owns nothing and lives for the whole process.
struct Row {
  TransportKind kind;
  // The handle's slug whatever the host called the provider, and the name
  // under which `provider(...)` and the catalog find the family. Empty for
  // the two OpenAI kinds, whose caller names the provider.
  std::string_view slug{};
  // Further names of a family with a slug, matched like the slug and
  // published as the descriptor's aliases.
  std::span<const std::string_view> aliases{};
  // The family as messages name it ("unsupported Anthropic auth_scheme").
  std::string_view label{};
  // The API root used when the host gives none; empty for the two OpenAI
  // kinds, whose endpoint the host or the catalog gives.
  std::string_view base_url{};
  velmar_core::chat::EndpointFamilyV1 endpoint_family{};
  // What the catalog publishes for a family with a slug, at provider level.
  velmar_core::chat::ProviderCapabilitiesV1 capabilities{};
  // The send skeleton's settings: usage family, stream sniffer, request-id
  // header. The OpenAI-compatible transport adds its catalog row's header.
  transport::Family wire{};
  // The key rule. Null: the family always sends the key its own way. Else
  // the key goes in the family's own header unless this flag of the config
  // asks for a bearer token, and the host may choose with `auth_scheme`.
  bool ProviderTransportConfig::*bearer_flag = nullptr;
  TransportMaker make_transport = nullptr;
  CodecMaker make_codec = nullptr;
};

// The row of `kind`.
[[nodiscard]] const Row& of(TransportKind kind) noexcept;

// Every row, in the order of TransportKind.
[[nodiscard]] std::span<const Row> all() noexcept;

// The family with a slug whose slug or alias equals `name` exactly (the
// caller trims and folds it); nullptr for any other name, the two OpenAI
// kinds included.
[[nodiscard]] const Row* named(std::string_view name) noexcept;

}  // namespace velmar_providers::family
