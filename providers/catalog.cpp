/*
 * Builds provider and model descriptors from static tables. A name is trimmed and lowercased, then
 * matched against the OpenAI-compatible rows by slug or alias. A matching row yields a descriptor
 * with the shared provider-level capabilities, the curated models listed for its slug, and its
 * header and endpoint options as JSON objects. Names that match no row fall through to the native
 * family rows. Model descriptors come from CuratedModel entries through compat_entry, except for
 * the single hand-built kimi model. A per-model base URL is chosen by model-id prefix.
 */
#include "providers/catalog.hpp"

#include <string>
#include <utility>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "providers/family.hpp"

namespace velmar_providers::catalog {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
namespace text = velmar_platform::text;

namespace {

// ---------------------------------------------------------------------------
// The OpenAI-compatible table. Row order decides lookups.

constexpr std::string_view moonshot_aliases[] = {"kimi"};
// Aliases are compared with the normalised name, which is trimmed and lowercased, so an alias with
// uppercase letters or surrounding spaces could never match.
constexpr std::string_view groq_aliases[] = {"groqcloud"};
constexpr std::string_view xai_aliases[] = {"grok"};
constexpr std::string_view zai_aliases[] = {"zhipu", "zhipuai", "zai-coding-plan", "zai-coding",
                                            "glm-coding"};
constexpr std::string_view qwen_aliases[] = {"dashscope", "alibaba"};

constexpr std::string_view moonshot_base_url = "https://api.moonshot.cn/v1";
constexpr std::string_view moonshot_international_url = "https://api.moonshot.ai/v1";
// Looked up by base_url_for_model as a prefix of the model id; a model whose id does not start
// with the prefix keeps the row's base_url.
constexpr ModelBaseUrl moonshot_model_urls[] = {{"kimi-k3", moonshot_international_url}};

// Each name maps to a value string. The pairs are published as a JSON object under the
// "header_options" extension of the row's descriptor.
constexpr NamedOption openrouter_headers[] = {{"site_url", "HTTP-Referer"},
                                              {"site_name", "X-Title"}};

constexpr std::string_view zai_base_url = "https://api.z.ai/api/paas/v4";
// The first option reuses the row's base_url constant, so choosing it gives the same endpoint as
// the default.
constexpr NamedOption zai_endpoints[] = {
    {"standard", zai_base_url},
    {"coding", "https://api.z.ai/api/coding/paas/v4"},
    {"china", "https://open.bigmodel.cn/api/paas/v4"},
    {"china-coding", "https://open.bigmodel.cn/api/coding/paas/v4"},
};

constexpr std::string_view qwen_base_url = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";
// As above, the first option equals this row's base_url.
constexpr NamedOption qwen_endpoints[] = {
    {"standard", qwen_base_url},
    {"portal", "https://portal.qwen.ai/v1"},
    {"coding", "https://coding-intl.dashscope.aliyuncs.com/v1"},
};

// Lookup scans these rows in order and checks each row's slug and then its aliases before moving
// on, so an alias on an earlier row shadows a later row's slug. Rows whose slug compat_models does
// not list get an empty model list.
constexpr OpenAiCompatProviderSpec rows[] = {
    {.slug = "openai", .base_url = "https://api.openai.com/v1"},
    {.slug = "moonshot",
     .aliases = moonshot_aliases,
     .base_url = moonshot_base_url,
     .model_base_urls = moonshot_model_urls,
     .request_id_header = "msh-request-id"},
    {.slug = "together", .base_url = "https://api.together.xyz/v1"},
    {.slug = "groq", .aliases = groq_aliases, .base_url = "https://api.groq.com/openai/v1"},
    {.slug = "cerebras", .base_url = "https://api.cerebras.ai/v1"},
    {.slug = "fireworks", .base_url = "https://api.fireworks.ai/inference/v1"},
    {.slug = "openrouter",
     .base_url = "https://openrouter.ai/api/v1",
     .header_options = openrouter_headers},
    {.slug = "xai", .aliases = xai_aliases, .base_url = "https://api.x.ai/v1"},
    {.slug = "mistral", .base_url = "https://api.mistral.ai/v1"},
    {.slug = "deepseek", .base_url = "https://api.deepseek.com/v1"},
    {.slug = "zai",
     .aliases = zai_aliases,
     .base_url = zai_base_url,
     .endpoint_options = zai_endpoints},
    {.slug = "qwen",
     .aliases = qwen_aliases,
     .base_url = qwen_base_url,
     .endpoint_options = qwen_endpoints},
    {.slug = "glimstack",
     .base_url = "http://127.0.0.1:8080/v1",
     .session_header = "x-glimstack-session-id",
     .client_request_id_header = "x-glimstack-client-request-id"},
};

// ---------------------------------------------------------------------------
// Capability sets.

constexpr chat::ProviderCapabilitiesV1 openai_model_caps{.streaming = true,
                                                         .tools = true,
                                                         .parallel_tool_calls = true,
                                                         .vision = true,
                                                         .structured_output = true,
                                                         .reasoning = true,
                                                         .prompt_cache_usage = true};
// Capabilities not named in a set keep their defaults.
constexpr chat::ProviderCapabilitiesV1 tools_caps{
    .streaming = true, .tools = true, .parallel_tool_calls = true};
constexpr chat::ProviderCapabilitiesV1 vision_reasoning_caps{.streaming = true,
                                                             .tools = true,
                                                             .parallel_tool_calls = true,
                                                             .vision = true,
                                                             .reasoning = true};
constexpr chat::ProviderCapabilitiesV1 structured_caps{
    .streaming = true, .tools = true, .parallel_tool_calls = true, .structured_output = true};
constexpr chat::ProviderCapabilitiesV1 cached_tools_caps{
    .streaming = true, .tools = true, .parallel_tool_calls = true, .prompt_cache_usage = true};
// Every table row publishes this set at provider level, whatever its models offer.
constexpr chat::ProviderCapabilitiesV1 compat_provider_caps = cached_tools_caps;
constexpr chat::ProviderCapabilitiesV1 cached_reasoning_caps{
    .streaming = true, .reasoning = true, .prompt_cache_usage = true};
constexpr chat::ProviderCapabilitiesV1 reasoning_tools_caps{
    .streaming = true, .tools = true, .parallel_tool_calls = true, .reasoning = true};

// ---------------------------------------------------------------------------
// Curated models.

struct CuratedModel {
  // Model id as published; anthropic_models also matches it exactly against haiku_id.
  std::string_view id;
  std::string_view display_name;
  std::uint64_t max_input_tokens;
  // Empty when no output cap is published; passed through unchanged.
  std::optional<std::uint64_t> max_output_tokens;
  chat::ProviderCapabilitiesV1 capabilities;
};

// Order here is the order of the returned model list.
constexpr CuratedModel anthropic_entries[] = {
    {"claude-fable-5", "Claude Fable 5", 1'000'000, 131'072, anthropic_capabilities},
    {"claude-opus-4-8", "Claude Opus 4.8", 1'000'000, 131'072, anthropic_capabilities},
    {"claude-sonnet-5", "Claude Sonnet 5", 1'000'000, 131'072, anthropic_capabilities},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6", 1'000'000, 65'536, anthropic_capabilities},
    {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", 200'000, 65'536, anthropic_capabilities},
};
// The alias is attached only to the entry whose id equals haiku_id exactly; if no id matches, no
// alias is added.
constexpr std::string_view haiku_id = "claude-haiku-4-5-20251001";
constexpr std::string_view haiku_alias = "claude-haiku-4-5";

constexpr CuratedModel gemini_entries[] = {
    {"gemini-3-pro", "Gemini 3 Pro", 1'048'576, 65'536, gemini_capabilities},
    {"gemini-3-flash", "Gemini 3 Flash", 1'048'576, 65'536, gemini_capabilities},
};

constexpr CuratedModel openai_entries[] = {
    {"gpt-5", "GPT-5", 400'000, 128'000, openai_model_caps},
    {"gpt-5-chat-latest", "GPT-5 Chat", 128'000, 16'384, openai_model_caps},
};

constexpr CuratedModel groq_entries[] = {
    {"llama-3.3-70b-versatile", "Llama 3.3 70B Versatile", 131'072, 32'768, tools_caps},
};
constexpr CuratedModel cerebras_entries[] = {
    {"llama-3.3-70b", "Llama 3.3 70B", 131'072, std::nullopt, tools_caps},
};
constexpr CuratedModel xai_entries[] = {
    {"grok-4-1-fast", "Grok 4.1 Fast", 2'000'000, std::nullopt, vision_reasoning_caps},
    {"grok-4", "Grok 4", 256'000, std::nullopt, vision_reasoning_caps},
};
constexpr CuratedModel mistral_entries[] = {
    {"mistral-large-latest", "Mistral Large", 131'072, std::nullopt, structured_caps},
    {"codestral-latest", "Codestral", 262'144, std::nullopt, tools_caps},
};
constexpr CuratedModel deepseek_entries[] = {
    {"deepseek-chat", "DeepSeek Chat", 131'072, 8'192, cached_tools_caps},
    {"deepseek-reasoner", "DeepSeek Reasoner", 131'072, 65'536, cached_reasoning_caps},
};
constexpr CuratedModel zai_entries[] = {
    {"glm-4.6", "GLM-4.6", 204'800, 131'072, reasoning_tools_caps},
    {"glm-4.5-air", "GLM-4.5 Air", 131'072, std::nullopt, reasoning_tools_caps},
};
constexpr CuratedModel qwen_entries[] = {
    {"qwen3-max", "Qwen3 Max", 262'144, 65'536, tools_caps},
    {"qwen3-coder-plus", "Qwen3 Coder Plus", 1'048'576, 65'536, tools_caps},
};

constexpr std::string_view kimi_id = "kimi-k3";
// Published in this order as a JSON array under the "reasoning_effort_values" extension.
constexpr std::string_view kimi_effort_values[] = {"low", "high", "max"};

// Copies every field into compat_entry, which also sets the default temperature and the
// display_name extension.
chat::ModelDescriptorV1 entry(const CuratedModel& m) {
  return compat_entry(m.id, m.display_name, m.max_input_tokens, m.max_output_tokens,
                      m.capabilities);
}

// Preserves table order; an empty span yields an empty list.
std::vector<chat::ModelDescriptorV1> entries(std::span<const CuratedModel> models) {
  std::vector<chat::ModelDescriptorV1> out;
  out.reserve(models.size());
  for (const CuratedModel& m : models) out.push_back(entry(m));
  return out;
}

// No display name and a model-specific endpoint; the effort scale is published
// instead, because it differs from the usual low/medium/high.
chat::ModelDescriptorV1 kimi_model() {
  // Fields not set here, including max_output_tokens, keep their defaults.
  json::Array efforts;
  for (std::string_view v : kimi_effort_values) efforts.emplace_back(v);
  chat::ModelDescriptorV1 model{
      .id = std::string(kimi_id),
      .max_input_tokens = 1'048'576,
      .default_temperature = 1.0,
      .capabilities = vision_reasoning_caps,
      .endpoint_url = std::string(moonshot_international_url),
  };
  model.extensions.emplace("reasoning_effort_values", json::Value(std::move(efforts)));
  return model;
}

// Compares the row's canonical slug, not the caller's name, so a lookup by alias still finds the
// slug's models. The moonshot slug gets just kimi_model; unlisted slugs get none.
std::vector<chat::ModelDescriptorV1> compat_models(std::string_view slug) {
  if (slug == "openai") return openai_models();
  if (slug == "moonshot") return {kimi_model()};
  if (slug == "groq") return entries(groq_entries);
  if (slug == "cerebras") return entries(cerebras_entries);
  if (slug == "xai") return entries(xai_entries);
  if (slug == "mistral") return entries(mistral_entries);
  if (slug == "deepseek") return entries(deepseek_entries);
  if (slug == "zai") return entries(zai_entries);
  if (slug == "qwen") return entries(qwen_entries);
  return {};
}

// Keeps option order. An empty span gives an empty object, so callers always get the extension.
json::Value options_object(std::span<const NamedOption> options) {
  json::Object members;
  for (const NamedOption& o : options)
    members.emplace_back(std::string(o.name), json::Value(o.value));
  return json::Value(std::move(members));
}

// For example, "  Kimi " becomes "kimi", which resolves through the moonshot row's alias.
std::string normalise(std::string_view name) {
  return text::ascii_lower(text::trim(name));
}

}  // namespace

// The span views a namespace-scope constexpr array, so it and any row pointer stay valid for the
// whole program.
std::span<const OpenAiCompatProviderSpec> openai_compat_providers() {
  return rows;
}

// Returns a pointer into the table, or nullptr when no slug or alias equals the normalised name.
const OpenAiCompatProviderSpec* resolve_openai_compat_provider(std::string_view name) {
  const std::string wanted = normalise(name);
  for (const OpenAiCompatProviderSpec& row : rows) {
    if (row.slug == wanted) return &row;
    for (std::string_view alias : row.aliases) {
      if (alias == wanted) return &row;
    }
  }
  return nullptr;
}

// First prefix match wins: "kimi-k3" and any id starting with it take the international URL; any
// other id takes the row's base_url.
std::string_view base_url_for_model(const OpenAiCompatProviderSpec& row, std::string_view model) {
  for (const ModelBaseUrl& entry : row.model_base_urls) {
    if (model.starts_with(entry.model_prefix)) return entry.base_url;
  }
  return row.base_url;
}

std::optional<chat::ProviderDescriptorV1> openai_compat_descriptor(std::string_view name) {
  const OpenAiCompatProviderSpec* row = resolve_openai_compat_provider(name);
  if (row == nullptr) return std::nullopt;
  // The capabilities are always compat_provider_caps, whatever the listed models support.
  chat::ProviderDescriptorV1 descriptor{
      .slug = std::string(row->slug),
      .aliases = {row->aliases.begin(), row->aliases.end()},
      .endpoint_family = chat::EndpointFamilyV1::OpenAiChatCompletions,
      .base_url = std::string(row->base_url),
      .capabilities = compat_provider_caps,
      .models = compat_models(row->slug),
  };
  // Both option extensions are always present, as empty objects for rows without options.
  descriptor.extensions.emplace("header_options", options_object(row->header_options));
  descriptor.extensions.emplace("endpoint_options", options_object(row->endpoint_options));
  return descriptor;
}

// The compatible table is checked first, so a name known to both resolves there; the native lookup
// receives the already-normalised name and sets no extensions.
std::optional<chat::ProviderDescriptorV1> provider_descriptor(std::string_view name) {
  if (auto descriptor = openai_compat_descriptor(name)) return descriptor;
  const family::Row* native = family::named(normalise(name));
  if (native == nullptr) return std::nullopt;
  return chat::ProviderDescriptorV1{
      .slug = std::string(native->slug),
      .aliases = {native->aliases.begin(), native->aliases.end()},
      .endpoint_family = native->endpoint_family,
      .base_url = std::string(native->base_url),
      .capabilities = native->capabilities,
      .models = native_models(native->slug),
  };
}

// Only the anthropic and gemini slugs have curated lists; any other native slug gets none.
std::vector<chat::ModelDescriptorV1> native_models(std::string_view slug) {
  if (slug == "anthropic") return anthropic_models();
  if (slug == "gemini") return gemini_models();
  return {};
}

// Builds the entries first, then adds the short alias to the one matching id.
std::vector<chat::ModelDescriptorV1> anthropic_models() {
  std::vector<chat::ModelDescriptorV1> models = entries(anthropic_entries);
  for (chat::ModelDescriptorV1& m : models) {
    if (m.id == haiku_id) m.aliases.emplace_back(haiku_alias);
  }
  return models;
}

std::vector<chat::ModelDescriptorV1> gemini_models() {
  return entries(gemini_entries);
}

std::vector<chat::ModelDescriptorV1> openai_models() {
  return entries(openai_entries);
}

// Every curated model gets a default temperature of 1.0. The display name is stored in the
// extensions map under "display_name" rather than in a descriptor field.
chat::ModelDescriptorV1 compat_entry(std::string_view id, std::string_view display_name,
                                     std::uint64_t max_input_tokens,
                                     std::optional<std::uint64_t> max_output_tokens,
                                     chat::ProviderCapabilitiesV1 capabilities) {
  chat::ModelDescriptorV1 model{
      .id = std::string(id),
      .max_input_tokens = max_input_tokens,
      .max_output_tokens = max_output_tokens,
      .default_temperature = 1.0,
      .capabilities = capabilities,
  };
  model.extensions.emplace("display_name", json::Value(display_name));
  return model;
}

}  // namespace velmar_providers::catalog
