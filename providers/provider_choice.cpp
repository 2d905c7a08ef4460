/*
 * Decides which transport constructor, base URL, reported name, key scheme and extra headers a
 * provider's settings call for, then hands that Choice to typed::ProviderRuntime. choose_provider
 * reads the protocol and refuses an auth_scheme the family cannot use. It then takes one of three
 * routes: a Responses protocol, a native family found by slug, or the OpenAI-compatible routes by
 * explicit base_url or catalog row. parse_headers_json reads the extra headers as a JSON string
 * map, and every failure comes back as its error text.
 */
#include "providers/provider_choice.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "providers/catalog.hpp"

namespace velmar_providers::provider_choice {
namespace {

namespace http = velmar_platform::http;
namespace json = velmar_platform::json;
namespace text = velmar_platform::text;

constexpr std::string_view not_a_map = "headers_json must be a string map: ";
constexpr std::string_view bad_name = "invalid header name: invalid HTTP header name";
constexpr std::string_view bad_value = "invalid header value: failed to parse header value";
// Names longer than this are refused before the HTTP name check.
constexpr std::size_t max_name_bytes = 65'535;

bool valid_name(std::string_view name) {
  return name.size() <= max_name_bytes && http::valid_header_name(name);
}

[[gnu::cold]] std::string map_error(const json::ReadError& error) {
  return std::string(not_a_map) + error.text();
}

// Members come back in source order, duplicates included. A top-level value that is not an object,
// or any member value that is not a string, fails with the not_a_map prefix.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_members(
    std::string_view source) {
  json::Reader reader(source);
  if (reader.peek() != json::Reader::Next::object) {
    return std::unexpected(map_error(reader.wrong_kind(json::expect::map).error()));
  }
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(map_error(begun.error()));
  std::vector<std::pair<std::string, std::string>> members;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(map_error(key.error()));
    // An empty key result marks the end of the object.
    if (!*key) break;
    auto value = reader.read_value();
    if (!value) return std::unexpected(map_error(value.error()));
    auto string = json::take_string(std::move(*value));
    if (!string) return std::unexpected(map_error(reader.fail(std::move(string.error()))));
    members.emplace_back(std::move(**key), std::move(*string));
  }
  if (auto end = reader.finish(); !end) return std::unexpected(map_error(end.error()));
  return members;
}

enum class Protocol : std::uint8_t { chat_completions, responses, chatgpt_responses };

struct ProtocolName {
  std::string_view name;
  Protocol protocol;
};
// Each protocol has two spellings; input is matched after trimming and ASCII lowering.
constexpr std::array<ProtocolName, 6> protocol_names{{
    {"chat_completions", Protocol::chat_completions},
    {"openai_chat_completions", Protocol::chat_completions},
    {"responses", Protocol::responses},
    {"openai_responses", Protocol::responses},
    {"chatgpt_responses", Protocol::chatgpt_responses},
    {"codex_responses", Protocol::chatgpt_responses},
}};

// A given value that is blank after trimming counts as not given.
std::optional<std::string_view> given(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// An absent or blank value means chat_completions. " Responses " reads as responses, and an
// unknown name is an error quoting the lowered text.
std::expected<Protocol, std::string> read_protocol(std::optional<std::string_view> value) {
  auto trimmed = given(value);
  if (!trimmed) return Protocol::chat_completions;
  const std::string lowered = text::ascii_lower(*trimmed);
  for (const auto& p : protocol_names) {
    if (p.name == lowered) return p.protocol;
  }
  return std::unexpected("unsupported protocol " + text::debug_quote(lowered) +
                         "; expected 'chat_completions', 'responses', or 'chatgpt_responses'");
}

// Whether the host may choose how the family's key travels.
bool takes_scheme(const family::Row* row) {
  // False both for a slug with no native family and for a family without a bearer flag.
  return row != nullptr && row->bearer_flag != nullptr;
}

// A family whose key has a header of its own: that header unless the scheme
// asks for a bearer token.
std::expected<bool, std::string> read_bearer(std::optional<std::string_view> scheme,
                                             std::string_view family_label) {
  // Absent, blank or "api_key" in any case keeps the family's own key header; "bearer" in any case
  // switches to a bearer token.
  auto trimmed = given(scheme);
  if (!trimmed) return false;
  const std::string lowered = text::ascii_lower(*trimmed);
  if (lowered == "api_key") return false;
  if (lowered == "bearer") return true;
  return std::unexpected("unsupported " + std::string(family_label) + " auth_scheme " +
                         text::debug_quote(lowered) + "; expected 'api_key' or 'bearer'");
}

}  // namespace

std::expected<HeaderMap, std::string> parse_headers_json(
    std::optional<std::string_view> headers_json) {
  if (!headers_json) return HeaderMap{};
  auto members = read_members(*headers_json);
  if (!members) return std::unexpected(std::move(members.error()));
  // Names and values are checked as written. Names are lowered only after passing, so "X-Api-Key"
  // and "x-api-key" then collide.
  for (auto& [name, value] : *members) {
    if (!valid_name(name)) return std::unexpected(std::string(bad_name));
    if (!http::valid_header_value(value)) return std::unexpected(std::string(bad_value));
    text::ascii_lower_in_place(name);
  }
  // The later of two equal names wins: a stable sort keeps text order within
  // a name, and the last of each run is kept.
  std::ranges::stable_sort(*members, {}, &std::pair<std::string, std::string>::first);
  HeaderMap out;
  for (std::size_t i = 0; i < members->size(); ++i) {
    auto& [name, value] = (*members)[i];
    // For example, with {"X-A":"1","x-a":"2"} both names become "x-a"; the first is skipped
    // because its successor shares the name, and "2" is kept.
    if (i + 1 < members->size() && (*members)[i + 1].first == name) continue;
    out.push_back({std::move(name), std::move(value)});
  }
  // The limit counts distinct names, after duplicates have been merged.
  if (out.size() > max_header_names) {
    return std::unexpected(std::string(not_a_map) + "more than " +
                           std::to_string(max_header_names) + " header names");
  }
  return out;
}

std::expected<Choice, std::string> choose_provider(const ProviderArgs& args) {
  // A family of a slug of its own, else the OpenAI-compatible routes.
  const family::Row* native = family::named(text::ascii_lower(text::trim(args.provider)));
  auto protocol = read_protocol(args.protocol);
  if (!protocol) return std::unexpected(std::move(protocol.error()));

  // The scheme is trimmed but not lowered here, so for a family without a scheme choice only the
  // exact text "bearer" passes. Protocol errors are reported before this one.
  if (auto scheme = given(args.auth_scheme);
      scheme && !takes_scheme(native) && *scheme != "bearer") {
    return std::unexpected(
        "auth_scheme " + text::debug_quote(*scheme) +
        " is only valid for the Anthropic or Gemini protocol; other families always "
        "authenticate with 'Authorization: Bearer' (auth_scheme=\"bearer\" is accepted there "
        "as a no-op)");
  }

  Choice choice;
  // Headers are read inside each route. On the Responses and native routes their errors come after
  // the endpoint or scheme errors; on the compatible route they come before the catalog lookup.
  auto read_headers = [&]() -> std::expected<void, std::string> {
    auto headers = parse_headers_json(args.headers_json);
    if (!headers) return std::unexpected(std::move(headers.error()));
    choice.headers = std::move(*headers);
    return {};
  };
  auto endpoint_or = [&](std::string_view fallback) {
    return std::string(args.base_url ? *args.base_url : fallback);
  };

  // Either Responses protocol takes this route even for a native family's slug, and reports the
  // provider name as given.
  if (*protocol != Protocol::chat_completions) {
    choice.constructor = *protocol == Protocol::responses ? Constructor::openai_responses
                                                          : Constructor::chatgpt_responses;
    if (args.base_url) {
      choice.base_url = std::string(*args.base_url);
    } else {
      // Without a base_url, the provider must resolve in the OpenAI-compatible catalog, whose base
      // URL is chosen with the model.
      const auto* row = catalog::resolve_openai_compat_provider(args.provider);
      if (row == nullptr) {
        return std::unexpected(
            std::string("Responses protocol requires base_url for an unknown provider"));
      }
      choice.base_url = std::string(catalog::base_url_for_model(*row, args.model));
    }
    if (auto h = read_headers(); !h) return std::unexpected(std::move(h.error()));
    choice.reported_name = std::string(args.provider);
    return choice;
  }

  if (native != nullptr) {
    // Only families with a bearer flag read the scheme; for the rest, choice.bearer keeps its
    // default.
    if (takes_scheme(native)) {
      auto bearer = read_bearer(args.auth_scheme, native->label);
      if (!bearer) return std::unexpected(std::move(bearer.error()));
      choice.bearer = *bearer;
    }
    if (auto h = read_headers(); !h) return std::unexpected(std::move(h.error()));
    choice.constructor = family_constructor(native->kind);
    // base_url overrides the family's own endpoint. The reported name is the family slug, not the
    // text given.
    choice.base_url = endpoint_or(native->base_url);
    choice.reported_name = std::string(native->slug);
    return choice;
  }

  if (auto h = read_headers(); !h) return std::unexpected(std::move(h.error()));
  // An explicit base_url makes any unknown name a generic OpenAI-compatible provider reported
  // under that name. Otherwise the catalog must know the name, and its slug is reported.
  if (args.base_url) {
    choice.constructor = Constructor::openai_compat;
    choice.base_url = std::string(*args.base_url);
    choice.reported_name = std::string(args.provider);
    return choice;
  }
  const auto* row = catalog::resolve_openai_compat_provider(args.provider);
  if (row == nullptr) {
    return std::unexpected("invalid request: unknown catalog provider: " +
                           std::string(args.provider));
  }
  choice.constructor = Constructor::known_openai_compat;
  choice.base_url = std::string(catalog::base_url_for_model(*row, args.model));
  choice.reported_name = std::string(row->slug);
  return choice;
}

typed::HandleResult build(Choice choice, const ProviderArgs& args, std::string api_key,
                          typed::HandleSettings settings) {
  // The parsed headers move into the settings before any constructor sees them.
  settings.headers = std::move(choice.headers);
  if (choice.constructor == Constructor::known_openai_compat) {
    return typed::ProviderRuntime::known_openai_compat(args.provider, args.model, std::move(api_key),
                                                std::move(settings));
  }
  if (choice.constructor == Constructor::chatgpt_responses) {
    return typed::ProviderRuntime::chatgpt_responses(std::string(args.provider),
                                              std::move(choice.base_url), std::move(api_key),
                                              std::move(settings));
  }
  // Every other constructor is a family's own.
  const auto kind = static_cast<family::TransportKind>(std::to_underlying(choice.constructor));
  return typed::ProviderRuntime::of_family(kind, std::string(args.provider), std::move(choice.base_url),
                                    std::move(api_key), choice.bearer, std::move(settings));
}

}  // namespace velmar_providers::provider_choice
