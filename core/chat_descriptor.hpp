// What the system publishes about a provider and its curated models. Only ever
// written, as compact JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat_message.hpp"
#include "core/contract.hpp"
#include "platform/enum_names.hpp"
#include "platform/json.hpp"

namespace velmar_core::chat {

// The wire family a provider or model speaks. Transports exist for the first six;
// the last two only let descriptors name those families.
enum class EndpointFamilyV1 : std::uint8_t {
  OpenAiChatCompletions,
  OpenAiResponses,
  AnthropicMessages,
  GeminiGenerateContent,
  CohereChat,
  OllamaChat,
  BedrockConverse,
  HostCallback,
};
inline constexpr auto endpoint_family_names = velmar_platform::enum_names<EndpointFamilyV1>(
    "openai_chat_completions", "openai_responses", "anthropic_messages", "gemini_generate_content",
    "cohere_chat", "ollama_chat", "bedrock_converse", "host_callback");
static_assert(endpoint_family_names.size() ==
              static_cast<std::size_t>(EndpointFamilyV1::HostCallback) + 1);

[[nodiscard]] constexpr std::string_view name(EndpointFamilyV1 v) {
  return endpoint_family_names.name(v);
}

// Nine flags, all written in every case.
struct ProviderCapabilitiesV1 {
  bool streaming = false;
  bool tools = false;
  bool parallel_tool_calls = false;
  bool vision = false;
  bool audio_input = false;
  bool file_input = false;
  bool structured_output = false;
  bool reasoning = false;
  bool prompt_cache_usage = false;
  bool operator==(const ProviderCapabilitiesV1&) const = default;
};

struct ModelDescriptorV1 {
  std::string id{};
  std::vector<std::string> aliases{};
  std::optional<std::uint64_t> max_input_tokens{};
  std::optional<std::uint64_t> max_output_tokens{};
  std::optional<double> default_temperature{};
  ProviderCapabilitiesV1 capabilities{};
  // Only when the model's endpoint differs from the provider's base_url.
  std::optional<std::string> endpoint_url{};
  JsonMap extensions{};
  bool operator==(const ModelDescriptorV1&) const = default;
};

struct ProviderDescriptorV1 {
  std::string schema_version{contract::chat_contract_version};
  std::string slug{};
  std::vector<std::string> aliases{};
  EndpointFamilyV1 endpoint_family = EndpointFamilyV1::OpenAiChatCompletions;
  std::string base_url{};
  ProviderCapabilitiesV1 capabilities{};  // provider level; a model may differ
  std::vector<ModelDescriptorV1> models{};
  JsonMap extensions{};
  bool operator==(const ProviderDescriptorV1&) const = default;
};

// Writers: compact JSON appended to `out`; empty lists and maps and absent
// members left out, capabilities always whole. They cannot fail.
void serialize(const ProviderCapabilitiesV1& capabilities, std::string& out);
void serialize(const ModelDescriptorV1& model, std::string& out);
void serialize(const ProviderDescriptorV1& provider, std::string& out);
// A JSON array of the models in order; [] when empty.
void serialize(std::span<const ModelDescriptorV1> models, std::string& out);

[[nodiscard]] std::string to_json(const ProviderDescriptorV1& provider);
[[nodiscard]] std::string to_json(std::span<const ModelDescriptorV1> models);

// The nine flags as a generic JSON object (its members then sort by key).
[[nodiscard]] velmar_platform::json::Value serialize(const ProviderCapabilitiesV1& capabilities);

}  // namespace velmar_core::chat
