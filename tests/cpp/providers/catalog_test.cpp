/*
 * Tests the provider catalog from the outside. The catalog resolves a user-typed name to a row of
 * OpenAI-compatible providers and picks a base URL per model. It also builds the descriptor the
 * host sees, both for native families (anthropic, gemini, cohere, ollama) and for table rows, and
 * keeps curated model lists. The helpers `resolved`, `descriptor_json` and `models_json` turn a
 * lookup miss into "-", so table-driven cases compare plain strings and a miss shows up readably
 * in a failure.
 */
#include "providers/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace catalog = velmar_providers::catalog;
namespace chat = velmar_core::chat;

// A null row means the name matched no alias or slug; it becomes "-", which the case tables use to
// mean no row.
std::string resolved(std::string_view name) {
  const auto* row = catalog::resolve_openai_compat_provider(name);
  return row == nullptr ? "-" : std::string(row->slug);
}

TEST(CatalogResolve, TrimsAndFoldsAsciiCaseOnly) {
  struct Case {
    std::string_view name;
    std::string_view slug;  // "-": nothing
  };
  // Several aliases land on one slug. For example "KIMI" folds to "kimi" and yields the moonshot
  // row, while "kimi-k3" is a model id and yields nothing.
  const Case cases[] = {
      {"openai", "openai"},
      {"  OpenAI \t", "openai"},
      {"KIMI", "moonshot"},
      {"kimi-k3", "-"},  // a model id is no alias
      {"openai gpt", "-"},
      {"\u00a0groq\u3000", "groq"},
      {"GroqCloud", "groq"},
      {"grok", "xai"},
      {"zhipu", "zai"},
      {"zhipuai", "zai"},
      {"zai-coding-plan", "zai"},
      {"zai-coding", "zai"},
      {"glm-coding", "zai"},
      {"DashScope", "qwen"},
      {"alibaba", "qwen"},
      {"glimstack", "glimstack"},
      {"k\u0130mi", "-"},     // a non-ASCII capital is not folded
      {"openai\u200b", "-"},  // a format character is not white space
      {"", "-"},
      {" \u2003 ", "-"},
      {"anthropic", "-"},  // native families are not rows
  };
  for (const Case& c : cases) {
    // PrintToString escapes the input, so a failing case with invisible characters can still be
    // told apart in the trace.
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(resolved(c.name), c.slug);
  }
}

// Rows differ in which optional headers they define. moonshot has a request id header but no
// session header; glimstack has the reverse, plus a client request id header. nullopt means the
// row defines no such header.
TEST(CatalogResolve, HeaderFactsOfTheRows) {
  const auto* moonshot = catalog::resolve_openai_compat_provider("moonshot");
  ASSERT_NE(moonshot, nullptr);
  EXPECT_EQ(moonshot->request_id_header, "msh-request-id");
  EXPECT_EQ(moonshot->session_header, std::nullopt);
  const auto* glimstack = catalog::resolve_openai_compat_provider("glimstack");
  ASSERT_NE(glimstack, nullptr);
  EXPECT_EQ(glimstack->request_id_header, std::nullopt);
  EXPECT_EQ(glimstack->session_header, "x-glimstack-session-id");
  EXPECT_EQ(glimstack->client_request_id_header, "x-glimstack-client-request-id");
}

// base_url_for_model gives the URL of a model_base_urls entry whose model id is a prefix of the
// given model, else the row's base_url. The match is case-sensitive and untrimmed:
// "kimi-k3-preview" matches, while "KIMI-K3", " kimi-k3" and "" fall back to the default.
TEST(CatalogBaseUrl, PerModelPrefixThenDefault) {
  const auto* moonshot = catalog::resolve_openai_compat_provider("kimi");
  const auto* zai = catalog::resolve_openai_compat_provider("zai-coding-plan");
  const auto* openai = catalog::resolve_openai_compat_provider("openai");
  ASSERT_TRUE(moonshot && zai && openai);
  // The override URL is read from the table rather than written out. The next assertion makes sure
  // it differs from the default, so the cases below really tell the two apart.
  const std::string_view kimi_url = moonshot->model_base_urls.front().base_url;
  ASSERT_NE(kimi_url, moonshot->base_url);
  struct Case {
    const catalog::OpenAiCompatProviderSpec* row;
    std::string_view model;
    std::string_view url;
  };
  const Case cases[] = {
      {moonshot, "kimi-k3", kimi_url},
      {moonshot, "kimi-k3-preview", kimi_url},
      {moonshot, "KIMI-K3", moonshot->base_url},
      {moonshot, " kimi-k3", moonshot->base_url},
      {moonshot, "moonshot-v1-8k", moonshot->base_url},
      {moonshot, "", moonshot->base_url},
      // An alias never selects one of the row's endpoint options.
      {zai, "glm-4.6", zai->base_url},
      {zai, "", zai->base_url},
      {openai, "", openai->base_url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.row->slug) + " " + std::string(c.model));
    EXPECT_EQ(catalog::base_url_for_model(*c.row, c.model), c.url);
  }
  // The zai row's first endpoint option is its default root, so choosing that option keeps the
  // same URL.
  EXPECT_EQ(zai->endpoint_options.front().value, zai->base_url);
}

// Every built-in remote endpoint is HTTPS; only the local servers are plain
// HTTP on the loopback. No root ends in "/", because transports append paths.
TEST(CatalogBaseUrl, EndpointsAreWellFormed) {
  auto check = [](std::string_view url, bool local) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(url.ends_with('/'));
    if (local) {
      EXPECT_TRUE(url.starts_with("http://127.0.0.1:") || url.starts_with("http://localhost:"));
    } else {
      EXPECT_TRUE(url.starts_with("https://"));
    }
  };
  for (const auto& row : catalog::openai_compat_providers()) {
    // Among the table rows only glimstack is checked as a local server.
    const bool local = row.slug == "glimstack";
    check(row.base_url, local);
    for (const auto& m : row.model_base_urls) check(m.base_url, local);
    for (const auto& o : row.endpoint_options) check(o.value, local);
  }
  // The native family roots are constants outside the compat table, so they are checked one by
  // one; of these only ollama is local.
  check(catalog::anthropic_base_url, false);
  check(catalog::gemini_base_url, false);
  check(catalog::cohere_base_url, false);
  check(catalog::ollama_base_url, true);
  EXPECT_TRUE(catalog::resolve_openai_compat_provider("glimstack")->base_url.ends_with(":8080/v1"));
  EXPECT_TRUE(catalog::ollama_base_url.ends_with(":11434"));
  EXPECT_TRUE(catalog::gemini_base_url.ends_with("/v1beta"));
}

// ---------------------------------------------------------------------------
// Descriptors, as the host sees them.

std::string descriptor_json(std::string_view name) {
  // "-" stands for an unknown name; otherwise the whole descriptor is serialized, so key order and
  // omitted fields are checked too.
  auto descriptor = catalog::provider_descriptor(name);
  return descriptor ? chat::to_json(*descriptor) : "-";
}

// Only the models array is serialized, which shows "[]" for an empty list that the full descriptor
// JSON leaves out.
std::string models_json(std::string_view name) {
  auto descriptor = catalog::provider_descriptor(name);
  return descriptor ? chat::to_json(descriptor->models) : "-";
}

// All nine capability flags are true, in serialization order. Gemini's expected JSON reuses this
// both at provider level and for each model.
constexpr std::string_view caps_all =
    R"({"streaming":true,"tools":true,"parallel_tool_calls":true,"vision":true,)"
    R"("audio_input":true,"file_input":true,"structured_output":true,"reasoning":true,)"
    R"("prompt_cache_usage":true})";

// Native descriptors resolve through aliases and trimming (" Gemini ", "OLLAMA"). In the expected
// JSON, cohere and ollama have neither an "aliases" key nor a "models" key, so empty lists are
// left out of the output.
TEST(CatalogDescriptor, NativeFamilies) {
  const std::string gemini =
      R"({"schema_version":"1","slug":"gemini","aliases":["google"],)"
      R"("endpoint_family":"gemini_generate_content","base_url":")" +
      std::string(catalog::gemini_base_url) + R"(","capabilities":)" + std::string(caps_all) +
      R"(,"models":[{"id":"gemini-3-pro","max_input_tokens":1048576,"max_output_tokens":65536,)"
      R"("default_temperature":1.0,"capabilities":)" +
      std::string(caps_all) +
      R"(,"extensions":{"display_name":"Gemini 3 Pro"}},{"id":"gemini-3-flash",)"
      R"("max_input_tokens":1048576,"max_output_tokens":65536,"default_temperature":1.0,)"
      R"("capabilities":)" +
      std::string(caps_all) + R"(,"extensions":{"display_name":"Gemini 3 Flash"}}]})";
  EXPECT_EQ(descriptor_json("google"), gemini);
  EXPECT_EQ(descriptor_json(" Gemini "), gemini);

  EXPECT_EQ(
      descriptor_json("cohere"),
      R"({"schema_version":"1","slug":"cohere","endpoint_family":"cohere_chat","base_url":")" +
          std::string(catalog::cohere_base_url) +
          R"(","capabilities":{"streaming":true,"tools":true,"parallel_tool_calls":true,)"
          R"("vision":true,"audio_input":false,"file_input":false,"structured_output":false,)"
          R"("reasoning":false,"prompt_cache_usage":true}})");
  EXPECT_EQ(
      descriptor_json("OLLAMA"),
      R"({"schema_version":"1","slug":"ollama","endpoint_family":"ollama_chat","base_url":")" +
          std::string(catalog::ollama_base_url) +
          R"(","capabilities":{"streaming":true,"tools":true,"parallel_tool_calls":true,)"
          R"("vision":true,"audio_input":false,"file_input":false,"structured_output":true,)"
          R"("reasoning":false,"prompt_cache_usage":false}})");

  // Anthropic is checked field by field after resolving through the alias "Claude". Capability
  // fields not named in the designated initializer keep the struct's defaults.
  auto anthropic = catalog::provider_descriptor("Claude");
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(anthropic->slug, "anthropic");
  EXPECT_EQ(anthropic->aliases, std::vector<std::string>{"claude"});
  EXPECT_EQ(anthropic->endpoint_family, chat::EndpointFamilyV1::AnthropicMessages);
  EXPECT_EQ(anthropic->base_url, catalog::anthropic_base_url);
  EXPECT_EQ(anthropic->capabilities, (chat::ProviderCapabilitiesV1{.streaming = true,
                                                                   .tools = true,
                                                                   .parallel_tool_calls = true,
                                                                   .vision = true,
                                                                   .reasoning = true,
                                                                   .prompt_cache_usage = true}));
  EXPECT_TRUE(anthropic->extensions.empty());
  EXPECT_EQ(anthropic->models, catalog::native_models("anthropic"));
  // Looking up by slug and by alias must give equal descriptors.
  EXPECT_EQ(*catalog::provider_descriptor("anthropic"), *anthropic);
}

// Unknown names include blank inputs, a native slug followed by an extra word, and a model id.
// None of them yields a descriptor, and none yields a compat descriptor either.
TEST(CatalogDescriptor, UnknownNamesYieldNothing) {
  for (std::string_view name :
       {"", "   ", "\u00a0", "bedrock", "anthropic messages", "gemini-3-pro"}) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_EQ(descriptor_json(name), "-");
    EXPECT_EQ(catalog::openai_compat_descriptor(name), std::nullopt);
  }
  // "claude" resolves to the native anthropic family but is not a compat table row, so the
  // compat-only lookup refuses it.
  EXPECT_EQ(catalog::openai_compat_descriptor("claude"), std::nullopt);
}

// Table rows use the openai_chat_completions family. Their extensions always carry
// endpoint_options and header_options objects, even when both are empty, while their empty models
// list is left out of the descriptor.
TEST(CatalogDescriptor, TableRows) {
  EXPECT_EQ(
      descriptor_json("together"),
      R"({"schema_version":"1","slug":"together","endpoint_family":"openai_chat_completions",)"
      R"("base_url":"https://api.together.xyz/v1","capabilities":{"streaming":true,"tools":true,)"
      R"("parallel_tool_calls":true,"vision":false,"audio_input":false,"file_input":false,)"
      R"("structured_output":false,"reasoning":false,"prompt_cache_usage":true},)"
      R"("extensions":{"endpoint_options":{},"header_options":{}}})");
  EXPECT_EQ(models_json("together"), "[]");

  auto openrouter = catalog::provider_descriptor("openrouter");
  ASSERT_TRUE(openrouter);
  std::string headers;
  // For openrouter, header options map an option name to the HTTP header it sets; the keys come
  // out sorted.
  chat::serialize(openrouter->extensions, headers);
  EXPECT_EQ(
      headers,
      R"({"endpoint_options":{},"header_options":{"site_name":"X-Title","site_url":"HTTP-Referer"}})");

  // Aliases resolve to the canonical row, written in order; endpoint options
  // sort by name; the provider-level set is the same on every row.
  auto zai = catalog::provider_descriptor("GLM-CODING");
  ASSERT_TRUE(zai);
  EXPECT_EQ(zai->slug, "zai");
  EXPECT_EQ(zai->aliases, (std::vector<std::string>{"zhipu", "zhipuai", "zai-coding-plan",
                                                    "zai-coding", "glm-coding"}));
  std::string options;
  chat::serialize(zai->extensions, options);
  // Option names sort alphabetically, so "china" comes first in zai's endpoint_options.
  EXPECT_TRUE(options.starts_with(R"({"endpoint_options":{"china":")")) << options;
  // The provider-level capability set is shared by every compat row, so zai's set equals openai's.
  EXPECT_EQ(zai->capabilities, catalog::provider_descriptor("openai")->capabilities);

  // "openai" reports vision false at provider level while its models report it.
  auto openai = catalog::provider_descriptor("openai");
  ASSERT_TRUE(openai);
  EXPECT_FALSE(openai->capabilities.vision);
  EXPECT_EQ(openai->models, catalog::openai_models());
  EXPECT_TRUE(openai->models.front().capabilities.vision);
  EXPECT_EQ(openai->aliases, std::vector<std::string>{});
}

// kimi-k3 is the one model with its own endpoint_url, equal to base_url_for_model's answer for
// that id. It has no max_output_tokens key, because a nullopt limit is omitted, and it has a
// reasoning_effort_values extension instead of a display_name.
TEST(CatalogDescriptor, KimiModelCarriesItsEndpoint) {
  EXPECT_EQ(models_json("kimi"),
            R"([{"id":"kimi-k3","max_input_tokens":1048576,"default_temperature":1.0,)"
            R"("capabilities":{"streaming":true,"tools":true,"parallel_tool_calls":true,)"
            R"("vision":true,"audio_input":false,"file_input":false,"structured_output":false,)"
            R"("reasoning":true,"prompt_cache_usage":false},"endpoint_url":")" +
                std::string(catalog::base_url_for_model(
                    *catalog::resolve_openai_compat_provider("moonshot"), "kimi-k3")) +
                R"(","extensions":{"reasoning_effort_values":["low","high","max"]}}])");
  // The provider keeps its default root.
  EXPECT_EQ(catalog::provider_descriptor("moonshot")->base_url,
            catalog::resolve_openai_compat_provider("moonshot")->base_url);
}

// Model order matters: each descriptor's list is compared index by index with the expected ids and
// token limits, where a nullopt output limit means none is set.
TEST(CatalogModels, CuratedLists) {
  struct Expected {
    std::string_view id;
    std::uint64_t max_input;
    std::optional<std::uint64_t> max_output;
  };
  struct Case {
    std::string_view provider;
    std::vector<Expected> models;
  };
  const Case cases[] = {
      {"anthropic",
       {{"claude-fable-5", 1'000'000, 131'072},
        {"claude-opus-4-8", 1'000'000, 131'072},
        {"claude-sonnet-5", 1'000'000, 131'072},
        {"claude-sonnet-4-6", 1'000'000, 65'536},
        {"claude-haiku-4-5-20251001", 200'000, 65'536}}},
      {"gemini", {{"gemini-3-pro", 1'048'576, 65'536}, {"gemini-3-flash", 1'048'576, 65'536}}},
      {"openai", {{"gpt-5", 400'000, 128'000}, {"gpt-5-chat-latest", 128'000, 16'384}}},
      {"groq", {{"llama-3.3-70b-versatile", 131'072, 32'768}}},
      {"cerebras", {{"llama-3.3-70b", 131'072, std::nullopt}}},
      {"xai", {{"grok-4-1-fast", 2'000'000, std::nullopt}, {"grok-4", 256'000, std::nullopt}}},
      {"mistral",
       {{"mistral-large-latest", 131'072, std::nullopt},
        {"codestral-latest", 262'144, std::nullopt}}},
      {"deepseek", {{"deepseek-chat", 131'072, 8'192}, {"deepseek-reasoner", 131'072, 65'536}}},
      {"zai", {{"glm-4.6", 204'800, 131'072}, {"glm-4.5-air", 131'072, std::nullopt}}},
      {"qwen", {{"qwen3-max", 262'144, 65'536}, {"qwen3-coder-plus", 1'048'576, 65'536}}},
      {"moonshot", {{"kimi-k3", 1'048'576, std::nullopt}}},
      {"fireworks", {}},
      {"glimstack", {}},
      {"cohere", {}},
      {"ollama", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    auto descriptor = catalog::provider_descriptor(c.provider);
    ASSERT_TRUE(descriptor);
    // The size assertion comes first, so the index loop below can never read past either list.
    ASSERT_EQ(descriptor->models.size(), c.models.size());
    for (std::size_t i = 0; i < c.models.size(); ++i) {
      const chat::ModelDescriptorV1& m = descriptor->models[i];
      SCOPED_TRACE(m.id);
      EXPECT_EQ(m.id, c.models[i].id);
      EXPECT_EQ(m.max_input_tokens, c.models[i].max_input);
      EXPECT_EQ(m.max_output_tokens, c.models[i].max_output);
      EXPECT_EQ(m.default_temperature, 1.0);
      // Only the dated Haiku id carries an alias.
      EXPECT_EQ(m.aliases, m.id == "claude-haiku-4-5-20251001"
                               ? std::vector<std::string>{"claude-haiku-4-5"}
                               : std::vector<std::string>{});
      EXPECT_EQ(m.endpoint_url.has_value(), m.id == "kimi-k3");
      EXPECT_EQ(m.extensions.contains("display_name"), m.id != "kimi-k3");
    }
  }
}

// Some models differ from their provider's capabilities. deepseek-reasoner (index 1) has only
// streaming, reasoning and prompt-cache usage, with no tools. Of the two mistral models, only the
// first supports structured output.
TEST(CatalogModels, CapabilityExceptions) {
  auto deepseek = catalog::provider_descriptor("deepseek");
  ASSERT_TRUE(deepseek);
  EXPECT_EQ(deepseek->models[1].capabilities,
            (chat::ProviderCapabilitiesV1{
                .streaming = true, .reasoning = true, .prompt_cache_usage = true}));
  EXPECT_TRUE(deepseek->models[0].capabilities.tools);
  auto mistral = catalog::provider_descriptor("mistral");
  EXPECT_TRUE(mistral->models[0].capabilities.structured_output);
  EXPECT_FALSE(mistral->models[1].capabilities.structured_output);
  // native_models takes a slug, not an alias, so "claude" yields an empty list.
  EXPECT_EQ(catalog::native_models("claude"), std::vector<chat::ModelDescriptorV1>{});
  // compat_entry puts its second argument under the display_name extension and sets the default
  // temperature to 1.0. With an empty last argument, the result equals a descriptor built from
  // only the id, max input, temperature and display_name.
  EXPECT_EQ(catalog::compat_entry("m", "M", 5, std::nullopt, {}),
            (chat::ModelDescriptorV1{
                .id = "m",
                .max_input_tokens = 5,
                .default_temperature = 1.0,
                .extensions = {{"display_name", velmar_platform::json::Value("M")}}}));
}

}  // namespace
