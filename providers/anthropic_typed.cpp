#include "providers/anthropic_typed.hpp"

#include <utility>

#include "providers/codec_common.hpp"

namespace velmar_providers::anthropic_typed {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;

namespace {

using chat::ChatMessageV1;
using chat::ContentPart;

constexpr std::string_view function_role_message =
    "Anthropic Messages does not support legacy function-role results; use tool";
constexpr std::string_view system_parts_message =
    "Anthropic system/developer messages support text parts only";
constexpr std::string_view audio_file_message =
    "Anthropic codec does not support audio/file content parts yet";
constexpr std::string_view max_tokens_message = "Anthropic requires max_output_tokens";

json::Value text_block(std::string text) {
  return json::Value(json::Object{{"text", json::Value(std::move(text))}, {"type", "text"}});
}

std::expected<json::Value, ProviderError> content_block(const ContentPart& part) {
  if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) return text_block(text->text);
  const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value);
  if (image == nullptr) return std::unexpected(ProviderError::invalid_request(std::string(audio_file_message)));
  auto data_url = codec_common::split_data_url(image->image_url);
  if (!data_url) return std::unexpected(std::move(data_url.error()));
  json::Value source;
  if (*data_url) {
    source = json::Value(json::Object{{"data", json::Value((*data_url)->data)},
                                      {"media_type", json::Value((*data_url)->media_type)},
                                      {"type", "base64"}});
  } else {
    source = json::Value(json::Object{{"type", "url"}, {"url", json::Value(image->image_url)}});
  }
  return json::Value(json::Object{{"source", std::move(source)}, {"type", "image"}});
}

// The body of one system block: string content, or text parts joined by line feeds.
std::expected<std::string, ProviderError> system_text(const chat::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content.value)) return *text;
  auto texts = text_only(std::get<std::vector<ContentPart>>(content.value));
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::string joined;
  for (std::size_t i = 0; i < texts->size(); ++i) {
    if (i != 0) joined += '\n';
    joined += (*texts)[i];
  }
  return joined;
}

std::expected<json::Value, ProviderError> tool_use_block(const chat::ToolCallV1& call) {
  auto input = codec_common::parse_tool_arguments(call);
  if (!input) return std::unexpected(std::move(input.error()));
  return json::Value(json::Object{{"id", json::Value(call.id)},
                                  {"input", std::move(*input)},
                                  {"name", json::Value(call.name)},
                                  {"type", "tool_use"}});
}

json::Value message(std::string_view role, json::Array content) {
  return json::Value(
      json::Object{{"content", json::Value(std::move(content))}, {"role", json::Value(role)}});
}

// Walks the messages in order, filling the system list and the message list;
// the first failing message (and within it the first failing part) decides.
std::expected<void, ProviderError> encode_messages(const std::vector<ChatMessageV1>& messages,
                                                   json::Array& system, json::Array& out) {
  for (const ChatMessageV1& m : messages) {
    switch (chat::role(m)) {
      case chat::Role::Developer:
      case chat::Role::System: {
        const auto& content = m.value.index() == 0
                                  ? std::get<ChatMessageV1::Developer>(m.value).content
                                  : std::get<ChatMessageV1::System>(m.value).content;
        auto text = system_text(content);
        if (!text) return std::unexpected(std::move(text.error()));
        system.push_back(text_block(std::move(*text)));
        break;
      }
      case chat::Role::User: {
        auto blocks = anthropic_content(std::get<ChatMessageV1::User>(m.value).content);
        if (!blocks) return std::unexpected(std::move(blocks.error()));
        out.push_back(message("user", std::move(*blocks)));
        break;
      }
      case chat::Role::Assistant: {
        const auto& a = std::get<ChatMessageV1::Assistant>(m.value);
        json::Array blocks;
        if (a.content) {
          auto content = anthropic_content(*a.content);
          if (!content) return std::unexpected(std::move(content.error()));
          blocks = std::move(*content);
        }
        if (a.refusal) blocks.push_back(text_block(*a.refusal));
        for (const chat::ToolCallV1& call : a.tool_calls) {
          auto block = tool_use_block(call);
          if (!block) return std::unexpected(std::move(block.error()));
          blocks.push_back(std::move(*block));
        }
        out.push_back(message("assistant", std::move(blocks)));
        break;
      }
      case chat::Role::Tool: {
        const auto& t = std::get<ChatMessageV1::Tool>(m.value);
        auto blocks = anthropic_content(t.content);
        if (!blocks) return std::unexpected(std::move(blocks.error()));
        json::Array result;
        result.push_back(json::Value(json::Object{{"content", json::Value(std::move(*blocks))},
                                                  {"tool_use_id", json::Value(t.tool_call_id)},
                                                  {"type", "tool_result"}}));
        out.push_back(message("user", std::move(result)));
        break;
      }
      case chat::Role::Function:
        return std::unexpected(ProviderError::invalid_request(std::string(function_role_message)));
    }
  }
  return {};
}

json::Value tool_object(const chat::ToolDefinitionV1& tool) {
  return json::Value(json::Object{
      {"description", tool.description ? json::Value(*tool.description) : json::Value()},
      {"input_schema", tool.parameters},
      {"name", json::Value(tool.name)}});
}

// Prompt-cache markers of the base's system array, copied by position.
void mark_system(json::Array& system, const json::Value& base_system) {
  const json::Array& base = base_system.as_array();
  for (std::size_t i = 0; i < system.size() && i < base.size(); ++i) {
    if (const json::Value* marker = base[i].find("cache_control")) {
      system[i].set("cache_control", *marker);
    }
  }
}

// Prompt-cache markers of the base's tools array, copied by tool name: the
// first element with that name that carries a marker.
void mark_tools(json::Array& tools, const json::Value& base_tools) {
  for (json::Value& tool : tools) {
    const std::string& name = tool.find("name")->as_string();
    for (const json::Value& element : base_tools.as_array()) {
      const json::Value* element_name = element.find("name");
      if (element_name == nullptr || !element_name->is_string() ||
          element_name->as_string() != name) {
        continue;
      }
      if (const json::Value* marker = element.find("cache_control")) {
        tool.set("cache_control", *marker);
        break;
      }
    }
  }
}

json::Value tool_choice_value(const chat::ToolChoiceV1& choice) {
  if (const auto* named = std::get_if<chat::ToolChoiceV1::Function>(&choice.value)) {
    return json::Value(json::Object{{"name", json::Value(named->name)}, {"type", "tool"}});
  }
  const bool required = std::get<chat::ToolChoiceMode>(choice.value) == chat::ToolChoiceMode::Required;
  return json::Value(json::Object{{"type", required ? "any" : "auto"}});
}

}  // namespace

std::expected<json::Array, ProviderError> anthropic_content(const chat::MessageContent& content) {
  json::Array blocks;
  if (const auto* text = std::get_if<std::string>(&content.value)) {
    blocks.push_back(text_block(*text));
    return blocks;
  }
  const auto& parts = std::get<std::vector<ContentPart>>(content.value);
  blocks.reserve(parts.size());
  for (const ContentPart& part : parts) {
    auto block = content_block(part);
    if (!block) return std::unexpected(std::move(block.error()));
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

std::expected<std::vector<std::string_view>, ProviderError> text_only(
    const std::vector<ContentPart>& parts) {
  std::vector<std::string_view> texts;
  texts.reserve(parts.size());
  for (const ContentPart& part : parts) {
    const auto* text = std::get_if<ContentPart::Text>(&part.value);
    if (text == nullptr) {
      return std::unexpected(ProviderError::invalid_request(std::string(system_parts_message)));
    }
    texts.push_back(text->text);
  }
  return texts;
}

std::expected<json::Value, ProviderError> encode_anthropic_request(
    const chat::ChatRequestV1& request) {
  if (auto valid = chat::validate(request); !valid) {
    return std::unexpected(ProviderError::invalid_request(std::move(valid.error())));
  }
  json::Value body = codec_common::family_base(request, "anthropic");

  json::Array system;
  json::Array messages;
  if (auto ok = encode_messages(request.messages, system, messages); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  body.set("model", json::Value(request.model));
  body.set("messages", json::Value(std::move(messages)));
  if (!system.empty()) {
    std::optional<json::Value> base_system = body.take("system");
    if (base_system && base_system->is_array()) mark_system(system, *base_system);
    body.set("system", json::Value(std::move(system)));
  }
  if (!request.max_output_tokens) {
    return std::unexpected(ProviderError::invalid_request(std::string(max_tokens_message)));
  }
  body.set("max_tokens", json::Value::from_u64(*request.max_output_tokens));
  if (request.temperature) body.set("temperature", json::Value::from_double(*request.temperature));
  if (request.stop) {
    json::Array stop;
    stop.reserve(request.stop->size());
    for (const std::string& s : *request.stop) stop.emplace_back(s);
    body.set("stop_sequences", json::Value(std::move(stop)));
  }
  if (!request.tools.empty()) {
    json::Array tools;
    tools.reserve(request.tools.size());
    for (const chat::ToolDefinitionV1& tool : request.tools) tools.push_back(tool_object(tool));
    std::optional<json::Value> base_tools = body.take("tools");
    if (base_tools && base_tools->is_array()) mark_tools(tools, *base_tools);
    body.set("tools", json::Value(std::move(tools)));
  }
  if (request.tool_choice) {
    const auto* mode = std::get_if<chat::ToolChoiceMode>(&request.tool_choice->value);
    if (mode != nullptr && *mode == chat::ToolChoiceMode::None) {
      (void)body.take("tools");
    } else {
      body.set("tool_choice", tool_choice_value(*request.tool_choice));
    }
  }
  if (request.thinking) {
    if (!request.thinking->enabled) {
      (void)body.take("thinking");
    } else {
      json::Value thinking(json::Object{{"type", "enabled"}});
      if (request.thinking->budget_tokens) {
        thinking.set("budget_tokens", json::Value::from_u64(*request.thinking->budget_tokens));
      }
      body.set("thinking", std::move(thinking));
    }
  }
  return body;
}

}  // namespace velmar_providers::anthropic_typed
