#include "providers/openai_responses_typed.hpp"

#include <utility>

#include "platform/text.hpp"
#include "providers/codec_common.hpp"

namespace velmar_providers::openai_responses_typed {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
namespace text = velmar_platform::text;

namespace {

using chat::ChatMessageV1;
using chat::ContentPart;

constexpr std::string_view stop_message =
    "OpenAI Responses does not support the Chat Completions stop field";
constexpr std::string_view seed_message =
    "OpenAI Responses does not support the Chat Completions seed field";
constexpr std::string_view function_role_message =
    "legacy function-role messages cannot be linked losslessly in Responses; use role=tool with "
    "tool_call_id";
constexpr std::string_view input_audio_message =
    "input_audio is not represented by the Responses HTTP content-item contract";
constexpr std::string_view assistant_parts_message =
    "assistant Responses history currently supports text output only";
constexpr std::string_view codex_text_only_message =
    "ChatGPT Codex instructions support text content only";
constexpr std::string_view codex_required_message =
    "ChatGPT Codex Responses requires a non-empty developer or system instruction";

std::unexpected<ProviderError> invalid(std::string_view message) {
  return std::unexpected(ProviderError::invalid_request(std::string(message)));
}

json::Value optional_text(const std::optional<std::string>& v) {
  return v ? json::Value(*v) : json::Value();
}

json::Value text_item(bool assistant_side, std::string text) {
  return json::Value(json::Object{{"text", json::Value(std::move(text))},
                                  {"type", assistant_side ? "output_text" : "input_text"}});
}

json::Value message_item(std::string_view role, json::Array content) {
  return json::Value(json::Object{{"content", json::Value(std::move(content))},
                                  {"role", json::Value(role)},
                                  {"type", "message"}});
}

json::Value tool_object(const chat::ToolDefinitionV1& tool) {
  return json::Value(json::Object{
      {"description", optional_text(tool.description)},
      {"name", json::Value(tool.name)},
      {"parameters", tool.parameters},
      {"strict", tool.strict ? json::Value(*tool.strict) : json::Value()},
      {"type", "function"}});
}

// A "json_schema" response format is flattened into the Responses form; any
// other value is the format as it stands.
json::Value text_format(const json::Value& response_format) {
  const json::Value* type = response_format.find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "json_schema") {
    return response_format;
  }
  const json::Value* schema = response_format.find("json_schema");
  auto member = [&](std::string_view name) -> const json::Value* {
    return schema == nullptr ? nullptr : schema->find(name);
  };
  const json::Value* name = member("name");
  const json::Value* body = member("schema");
  const json::Value* strict = member("strict");
  return json::Value(json::Object{{"name", name ? *name : json::Value()},
                                  {"schema", body ? *body : json::Value()},
                                  {"strict", strict ? *strict : json::Value(false)},
                                  {"type", "json_schema"}});
}

void apply_reasoning_effort(json::Value& body, const std::string& effort) {
  std::optional<json::Value> reasoning = body.take("reasoning");
  if (!reasoning) reasoning = json::Value::empty_object();
  if (reasoning->is_object()) reasoning->set("effort", json::Value(effort));
  body.set("reasoning", std::move(*reasoning));
}

// The content text of a developer or system message.
const chat::MessageContent& instruction_content(const ChatMessageV1& m) {
  if (const auto* d = std::get_if<ChatMessageV1::Developer>(&m.value)) return d->content;
  return std::get<ChatMessageV1::System>(m.value).content;
}

bool is_instruction(const ChatMessageV1& m) {
  const chat::Role r = chat::role(m);
  return r == chat::Role::Developer || r == chat::Role::System;
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

std::expected<json::Value, ProviderError> encode_response_content_part(const ContentPart& part,
                                                                       bool assistant_side) {
  return std::visit(
      [&](const auto& p) -> std::expected<json::Value, ProviderError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          return text_item(assistant_side, p.text);
        } else if constexpr (std::is_same_v<P, ContentPart::InputAudio>) {
          return invalid(input_audio_message);
        } else if (assistant_side) {
          return invalid(assistant_parts_message);
        } else if constexpr (std::is_same_v<P, ContentPart::ImageUrl>) {
          return json::Value(json::Object{{"detail", optional_text(p.detail)},
                                          {"image_url", json::Value(p.image_url)},
                                          {"type", "input_image"}});
        } else {
          return json::Value(json::Object{{"file_data", optional_text(p.file_data)},
                                          {"file_id", optional_text(p.file_id)},
                                          {"filename", optional_text(p.filename)},
                                          {"type", "input_file"}});
        }
      },
      part.value);
}

std::expected<json::Value, ProviderError> response_message(std::string_view role,
                                                           const chat::MessageContent& content,
                                                           bool assistant_side) {
  json::Array items;
  if (const auto* s = std::get_if<std::string>(&content.value)) {
    items.push_back(text_item(assistant_side, *s));
  } else {
    const auto& parts = std::get<std::vector<ContentPart>>(content.value);
    items.reserve(parts.size());
    for (const ContentPart& part : parts) {
      auto item = encode_response_content_part(part, assistant_side);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
    }
  }
  return message_item(role, std::move(items));
}

std::expected<void, ProviderError> encode_input_message(const ChatMessageV1& m,
                                                        ResponsesProfile profile,
                                                        json::Array& items) {
  const chat::Role r = chat::role(m);
  switch (r) {
    case chat::Role::Developer:
    case chat::Role::System:
    case chat::Role::User: {
      if (profile == ResponsesProfile::ChatGptCodex && r != chat::Role::User) return {};
      const auto& content = r == chat::Role::User ? std::get<ChatMessageV1::User>(m.value).content
                                                  : instruction_content(m);
      auto item = response_message(chat::name(r), content, false);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
      return {};
    }
    case chat::Role::Assistant: {
      const auto& a = std::get<ChatMessageV1::Assistant>(m.value);
      if (a.content) {
        auto item = response_message("assistant", *a.content, true);
        if (!item) return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
      }
      if (a.refusal) {
        json::Array refusal;
        refusal.push_back(json::Value(
            json::Object{{"refusal", json::Value(*a.refusal)}, {"type", "refusal"}}));
        items.push_back(message_item("assistant", std::move(refusal)));
      }
      for (const chat::ToolCallV1& call : a.tool_calls) {
        items.push_back(json::Value(json::Object{{"arguments", json::Value(call.arguments)},
                                                 {"call_id", json::Value(call.id)},
                                                 {"name", json::Value(call.name)},
                                                 {"type", "function_call"}}));
      }
      return {};
    }
    case chat::Role::Tool: {
      const auto& t = std::get<ChatMessageV1::Tool>(m.value);
      json::Value output;
      if (const auto* s = std::get_if<std::string>(&t.content.value)) {
        output = json::Value(*s);
      } else {
        output = codec_common::contract_parts(std::get<std::vector<ContentPart>>(t.content.value));
      }
      items.push_back(json::Value(json::Object{{"call_id", json::Value(t.tool_call_id)},
                                               {"output", std::move(output)},
                                               {"type", "function_call_output"}}));
      return {};
    }
    case chat::Role::Function:
      return invalid(function_role_message);
  }
  return {};
}

std::expected<std::optional<std::string>, ProviderError> codex_instructions(
    const std::vector<ChatMessageV1>& messages) {
  std::string joined;
  bool first = true;
  for (const ChatMessageV1& m : messages) {
    if (!is_instruction(m)) continue;
    if (!first) joined += "\n\n";
    first = false;
    const chat::MessageContent& content = instruction_content(m);
    if (const auto* s = std::get_if<std::string>(&content.value)) {
      joined += *s;
      continue;
    }
    for (const ContentPart& part : std::get<std::vector<ContentPart>>(content.value)) {
      const auto* t = std::get_if<ContentPart::Text>(&part.value);
      if (t == nullptr) return invalid(codex_text_only_message);
      joined += t->text;
    }
  }
  if (is_blank(joined)) return std::nullopt;
  return joined;
}

json::Value encode_tool_choice(const chat::ToolChoiceV1& choice) {
  if (const auto* named = std::get_if<chat::ToolChoiceV1::Function>(&choice.value)) {
    return json::Value(json::Object{{"name", json::Value(named->name)}, {"type", "function"}});
  }
  return json::Value(chat::name(std::get<chat::ToolChoiceMode>(choice.value)));
}

std::expected<json::Value, ProviderError> encode_responses_request_for_profile(
    const chat::ChatRequestV1& request, ResponsesProfile profile) {
  if (auto valid = chat::validate(request); !valid) {
    return std::unexpected(ProviderError::invalid_request(std::move(valid.error())));
  }
  if (request.stop) return invalid(stop_message);
  if (request.seed) return invalid(seed_message);

  json::Value body = codec_common::family_base(request, "openai_responses");
  json::Array input;
  input.reserve(request.messages.size());
  for (const ChatMessageV1& m : request.messages) {
    if (auto ok = encode_input_message(m, profile, input); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (std::optional<json::Value> extra = body.take("input_items"); extra && extra->is_array()) {
    for (json::Value& item : extra->as_array()) input.push_back(std::move(item));
  }
  body.set("model", json::Value(request.model));
  body.set("input", json::Value(std::move(input)));

  if (!request.tools.empty()) {
    json::Array tools;
    tools.reserve(request.tools.size());
    for (const chat::ToolDefinitionV1& tool : request.tools) tools.push_back(tool_object(tool));
    body.set("tools", json::Value(std::move(tools)));
  }
  if (request.tool_choice) body.set("tool_choice", encode_tool_choice(*request.tool_choice));
  if (request.temperature) body.set("temperature", json::Value::from_double(*request.temperature));
  if (request.max_output_tokens) {
    body.set("max_output_tokens", json::Value::from_u64(*request.max_output_tokens));
  }
  if (request.response_format) {
    body.set("text", json::Value(json::Object{{"format", text_format(*request.response_format)}}));
  }
  if (request.reasoning_effort) apply_reasoning_effort(body, *request.reasoning_effort);
  if (profile == ResponsesProfile::Standard) return body;

  // The base's own instructions win, but only when they hold more than white
  // space; they are sent as given, untrimmed.
  std::optional<std::string> instructions;
  if (const json::Value* base = body.find("instructions");
      base != nullptr && base->is_string() && !is_blank(base->as_string())) {
    instructions = base->as_string();
  }
  auto from_messages = codex_instructions(request.messages);
  if (!from_messages) return std::unexpected(std::move(from_messages.error()));
  if (!instructions) instructions = std::move(*from_messages);
  if (!instructions) return invalid(codex_required_message);
  body.set("instructions", json::Value(std::move(*instructions)));
  body.set("store", json::Value(false));
  body.set("stream", json::Value(true));
  (void)body.take("temperature");
  (void)body.take("max_output_tokens");
  if (body.find("include") == nullptr) {
    json::Array include;
    include.emplace_back("reasoning.encrypted_content");
    body.set("include", json::Value(std::move(include)));
  }
  return body;
}

}  // namespace velmar_providers::openai_responses_typed
