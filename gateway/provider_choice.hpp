// What the provider factory decides before any stack is built: reading a
// host's header map, and choosing family, protocol, endpoint and credential
// form for `ProviderRuntime.provider(...)`. No Python here, so both are tested
// as plain tables; the binding only turns a refusal into ValueError.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace velmar_gateway::provider_choice {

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

// Which constructor of the typed runtime builds the handle.
enum class Constructor : std::uint8_t {
  openai_compat,
  known_openai_compat,
  openai_responses,
  chatgpt_responses,
  anthropic,
  gemini,
  cohere,
  ollama,
};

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
  // Anthropic and Gemini: the key travels as a bearer token.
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

}  // namespace velmar_gateway::provider_choice
