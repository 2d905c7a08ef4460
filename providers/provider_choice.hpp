// Routing for the host's provider factory: reading a host's header map,
// choosing family, protocol, endpoint and credential form for
// `ProviderRuntime.provider(...)`, and building the chosen handle. No Python
// here, so the decisions are tested as plain tables; the binding only converts
// the arguments and turns a refusal into ValueError.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http.hpp"
#include "providers/family.hpp"
#include "providers/runtime.hpp"

namespace velmar_providers::provider_choice {

// A header map read from host JSON: lower-case names, one value per name.
using HeaderMap = velmar_platform::http::Headers;

// At most this many distinct names; a larger map is refused rather than
// handed to every call of a handle.
inline constexpr std::size_t max_header_names = 32'768;

// Reads an optional JSON object of string members. Nothing gives an empty
// map. Names must be HTTP tokens of 1 to 65535 bytes and are folded to ASCII
// lower case; values may hold any character but the C0 controls other than
// tab, and DEL. A repeated name keeps its later value. Failures are the exact
// ValueError texts: "headers_json must be a string map: <reader message>",
// "invalid header name: invalid HTTP header name", "invalid header value:
// failed to parse header value".
[[nodiscard]] std::expected<HeaderMap, std::string> parse_headers_json(
    std::optional<std::string_view> headers_json);

// Which constructor of the typed runtime builds the handle. A family's own
// constructor carries the family's TransportKind code, so a family that
// routing finds by name needs no enumerator here (see `family_constructor`);
// the other two are the catalog lookup and the ChatGPT Codex profile.
enum class Constructor : std::uint8_t {
  openai_compat = std::to_underlying(family::TransportKind::OpenAiCompat),
  openai_responses = std::to_underlying(family::TransportKind::OpenAiResponses),
  anthropic = std::to_underlying(family::TransportKind::Anthropic),
  cohere = std::to_underlying(family::TransportKind::Cohere),
  gemini = std::to_underlying(family::TransportKind::Gemini),
  ollama = std::to_underlying(family::TransportKind::Ollama),
  known_openai_compat = 0x80,
  chatgpt_responses,
};

// The constructor of a family: ProviderRuntime::of_family with its kind.
[[nodiscard]] constexpr Constructor family_constructor(family::TransportKind kind) noexcept {
  return static_cast<Constructor>(std::to_underlying(kind));
}

// The arguments of `provider(...)` that the decision reads; absent and None
// are the same. The views must outlive the call.
struct ProviderArgs {
  std::string_view provider;
  std::string_view model;
  std::optional<std::string_view> base_url{};
  std::optional<std::string_view> headers_json{};
  std::optional<std::string_view> auth_scheme{};
  std::optional<std::string_view> protocol{};
};

struct Choice {
  Constructor constructor = Constructor::openai_compat;
  // The endpoint root the constructor gets; for `known_openai_compat` the
  // catalog's URL for the model (the constructor looks it up again).
  std::string base_url;
  // A family whose key has a header of its own (Anthropic, Gemini): the key
  // travels as a bearer token instead.
  bool bearer = false;
  HeaderMap headers;
  // What the provider's handle reports as its name, and every error document
  // of its calls carries.
  std::string reported_name;
  bool operator==(const Choice&) const = default;
};

// The decision, in this order: family name, protocol, auth-scheme pre-check,
// then for Responses the endpoint and the headers, for chat completions the
// family's scheme, the headers and the catalog. The first refusal is returned
// as the exact ValueError text and nothing else is looked at.
[[nodiscard]] std::expected<Choice, std::string> choose_provider(const ProviderArgs& args);

// Builds the chosen handle with the choice's endpoint, bearer flag and
// headers: `args.provider` as the slug where the caller names the provider,
// `args.model` for the catalog's endpoint. Fails only as the catalog
// constructor does (InvalidRequest for an unknown name).
[[nodiscard]] typed::HandleResult build(Choice choice, const ProviderArgs& args,
                                        std::string api_key, typed::HandleSettings settings);

}  // namespace velmar_providers::provider_choice
