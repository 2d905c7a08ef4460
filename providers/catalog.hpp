// The module's fixed knowledge of known providers: thirteen OpenAI-compatible
// rows, the four native families, and short curated model lists. Everything
// here is constant data; lookups scan it on every call and build descriptors
// afresh, so nothing is cached and nothing needs destroying at exit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/chat_descriptor.hpp"

namespace velmar_providers::catalog {

// Default API roots of the native families, without a trailing slash; each
// transport appends its own path. The provider runtime uses them when the host
// gives no endpoint.
inline constexpr std::string_view anthropic_base_url = "https://api.anthropic.com";
inline constexpr std::string_view gemini_base_url =
    "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view cohere_base_url = "https://api.cohere.com";
inline constexpr std::string_view ollama_base_url = "http://localhost:11434";

// Provider-level capabilities of the native families, as their descriptors
// publish them; the curated Anthropic and Gemini models share their family's.
inline constexpr velmar_core::chat::ProviderCapabilitiesV1 anthropic_capabilities{
    .streaming = true,
    .tools = true,
    .parallel_tool_calls = true,
    .vision = true,
    .reasoning = true,
    .prompt_cache_usage = true};
inline constexpr velmar_core::chat::ProviderCapabilitiesV1 gemini_capabilities{
    .streaming = true,
    .tools = true,
    .parallel_tool_calls = true,
    .vision = true,
    .audio_input = true,
    .file_input = true,
    .structured_output = true,
    .reasoning = true,
    .prompt_cache_usage = true};
inline constexpr velmar_core::chat::ProviderCapabilitiesV1 cohere_capabilities{
    .streaming = true,
    .tools = true,
    .parallel_tool_calls = true,
    .vision = true,
    .prompt_cache_usage = true};
inline constexpr velmar_core::chat::ProviderCapabilitiesV1 ollama_capabilities{
    .streaming = true,
    .tools = true,
    .parallel_tool_calls = true,
    .vision = true,
    .structured_output = true};

struct ModelBaseUrl {
  std::string_view model_prefix{};
  std::string_view base_url{};
};

struct NamedOption {
  std::string_view name{};
  std::string_view value{};  // a header name or an API root
};

// One row of the OpenAI-compatible table. Every member views constant data, so a
// row owns nothing and lives for the whole process.
struct OpenAiCompatProviderSpec {
  std::string_view slug{};  // canonical, lower case
  std::span<const std::string_view> aliases{};
  std::string_view base_url{};                          // no trailing slash
  std::span<const ModelBaseUrl> model_base_urls{};      // tried in order
  std::span<const NamedOption> header_options{};        // published only
  std::span<const NamedOption> endpoint_options{};      // published only
  std::optional<std::string_view> request_id_header{};  // response header with the request id
  std::optional<std::string_view> session_header{};     // request header for session affinity
  std::optional<std::string_view> client_request_id_header{};
};

// The whole table, in lookup order.
[[nodiscard]] std::span<const OpenAiCompatProviderSpec> openai_compat_providers();

// The row whose slug or alias equals `name` after trimming Unicode white space
// and lower-casing ASCII letters, first match in table order; nullptr for an
// unknown name. The row is static.
[[nodiscard]] const OpenAiCompatProviderSpec* resolve_openai_compat_provider(std::string_view name);

// The first per-model URL whose prefix begins `model` (bytes, case-sensitive,
// untrimmed), else the row's default. The view is of static text.
[[nodiscard]] std::string_view base_url_for_model(const OpenAiCompatProviderSpec& row,
                                                  std::string_view model);

// The descriptor of a table row found by name, or nothing.
[[nodiscard]] std::optional<velmar_core::chat::ProviderDescriptorV1> openai_compat_descriptor(
    std::string_view name);

// A table row first (aliases included), then the native families (the wire
// families with a slug of their own) by trimmed, ASCII-lower-cased slug or
// alias: "anthropic"/"claude", "gemini"/"google", "cohere", "ollama". Nothing
// for any other name. The result does not depend on which name was asked for.
[[nodiscard]] std::optional<velmar_core::chat::ProviderDescriptorV1> provider_descriptor(
    std::string_view name);

// Curated models of a native family by canonical slug ("anthropic", "gemini");
// empty for any other slug.
[[nodiscard]] std::vector<velmar_core::chat::ModelDescriptorV1> native_models(
    std::string_view slug);
[[nodiscard]] std::vector<velmar_core::chat::ModelDescriptorV1> anthropic_models();
[[nodiscard]] std::vector<velmar_core::chat::ModelDescriptorV1> gemini_models();
[[nodiscard]] std::vector<velmar_core::chat::ModelDescriptorV1> openai_models();

// One curated model of a table row: no aliases, default temperature 1.0, no
// endpoint, extensions {"display_name": display_name}.
[[nodiscard]] velmar_core::chat::ModelDescriptorV1 compat_entry(
    std::string_view id, std::string_view display_name, std::uint64_t max_input_tokens,
    std::optional<std::uint64_t> max_output_tokens,
    velmar_core::chat::ProviderCapabilitiesV1 capabilities);

}  // namespace velmar_providers::catalog
