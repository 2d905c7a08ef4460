/*
 * Converts typed chat requests and responses to and from the Anthropic Messages wire format.
 * encode_anthropic_request starts from the validated extension body, has encode_messages turn each
 * message into system blocks or role messages (through anthropic_content, content_block,
 * system_text and tool_use_block), then writes model, limits, stop sequences, tools, tool choice
 * and thinking, carrying the base's cache markers over. decode_anthropic_response folds a buffered
 * body's content blocks into one response. AnthropicStream keeps per-stream state (open tool
 * indexes, start and stop flags, partial usage) and turns each event line into stream events.
 * TypedAnthropic plugs these three into the codec provider.
 */
#include "providers/anthropic_typed.hpp"

#include <set>
#include <utility>

#include "providers/codec_common.hpp"

namespace velmar_providers::anthropic_typed {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;

namespace {

using chat::ChatMessageV1;
using chat::ContentPart;

// Error texts the encoder returns as InvalidRequest.
constexpr std::string_view function_role_message =
    "Anthropic Messages does not support legacy function-role results; use tool";
constexpr std::string_view system_parts_message =
    "Anthropic system/developer messages support text parts only";
constexpr std::string_view audio_file_message =
    "Anthropic codec does not support audio/file content parts yet";
constexpr std::string_view max_tokens_message = "Anthropic requires max_output_tokens";

constexpr std::string_view native_key = "anthropic";
constexpr std::string_view no_content_message = "Anthropic response has no content array";
constexpr std::string_view stream_error_message = "Anthropic stream error";

// Lookup table for decode_stop_reason; "pause_turn" maps to Stop, so a paused turn reads as an
// ordinary end.
constexpr typed::FinishEntry stop_reasons[] = {
    {"end_turn", chat::FinishReasonV1::Stop},
    {"stop_sequence", chat::FinishReasonV1::Stop},
    {"pause_turn", chat::FinishReasonV1::Stop},
    {"max_tokens", chat::FinishReasonV1::Length},
    {"model_context_window_exceeded", chat::FinishReasonV1::Length},
    {"tool_use", chat::FinishReasonV1::ToolCalls},
};

json::Value text_block(std::string text) {
  return json::Value(json::Object{{"text", json::Value(std::move(text))}, {"type", "text"}});
}

// Text parts become text blocks and image URLs image blocks; any other part kind fails.
// split_data_url has three outcomes: an error (passed on), an empty optional (not a data URL, sent
// as a "url" source) or the split parts (sent inline as a base64 source).
std::expected<json::Value, ProviderError> content_block(const ContentPart& part) {
  if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) return text_block(text->text);
  const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value);
  if (image == nullptr)
    return std::unexpected(ProviderError::invalid_request(std::string(audio_file_message)));
  auto data_url = typed::split_data_url(image->image_url);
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
  // Joined with a line feed before every part but the first, so "a" and "b" give "a\nb" and an
  // empty part list gives an empty string.
  auto texts = text_only(std::get<std::vector<ContentPart>>(content.value));
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::string joined;
  for (std::size_t i = 0; i < texts->size(); ++i) {
    if (i != 0) joined += '\n';
    joined += (*texts)[i];
  }
  return joined;
}

// The call's argument text is parsed into a JSON value for "input"; a parse failure aborts the
// whole encode.
std::expected<json::Value, ProviderError> tool_use_block(const chat::ToolCallV1& call) {
  auto input = typed::parse_tool_arguments(call);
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
  // Returning on the first failure means later messages are never checked.
  for (const ChatMessageV1& m : messages) {
    switch (chat::role(m)) {
      case chat::Role::Developer:
      case chat::Role::System: {
        // Developer and System share this path; each such message becomes its own system block, in
        // message order, and none is added to the message list.
        auto text = system_text(*typed::content_of(m));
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
        // Block order is content, then refusal as a text block, then one tool_use block per call;
        // an assistant message with none of these still goes out with an empty content array.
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
      // Each tool result becomes a separate user message wrapping one tool_result block;
      // consecutive tool messages are not merged.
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

// The tool's parameters are copied unchanged as "input_schema".
json::Value tool_object(const chat::ToolDefinitionV1& tool) {
  return json::Value(json::Object{{"description", typed::optional_string(tool.description)},
                                  {"input_schema", tool.parameters},
                                  {"name", json::Value(tool.name)}});
}

// Prompt-cache markers of the base's system array, copied by position.
void mark_system(json::Array& system, const json::Value& base_system) {
  // Only indexes present in both arrays are matched: with three base entries and a marker on index
  // 1, a two-block system list gives its second block that marker, whatever its text.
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
    // tool_object always writes a string name, so this lookup finds one.
    const std::string& name = tool.find("name")->as_string();
    for (const json::Value& element : base_tools.as_array()) {
      const json::Value* element_name = element.find("name");
      if (element_name == nullptr || !element_name->is_string() ||
          element_name->as_string() != name) {
        continue;
      }
      // A same-named base entry without a marker does not end the search; only copying a marker
      // breaks out, so a later duplicate can still supply one.
      if (const json::Value* marker = element.find("cache_control")) {
        tool.set("cache_control", *marker);
        break;
      }
    }
  }
}

// A named function becomes type "tool", Required becomes "any", any other mode "auto"; from the
// encoder, None never arrives here, since it removes the tools instead.
json::Value tool_choice_value(const chat::ToolChoiceV1& choice) {
  if (const auto* named = std::get_if<chat::ToolChoiceV1::Function>(&choice.value)) {
    return json::Value(json::Object{{"name", json::Value(named->name)}, {"type", "tool"}});
  }
  const bool required =
      std::get<chat::ToolChoiceMode>(choice.value) == chat::ToolChoiceMode::Required;
  return json::Value(json::Object{{"type", required ? "any" : "auto"}});
}

}  // namespace

// String content always yields exactly one text block, even when the string is empty.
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

// The returned views point into `parts`, which must outlive them; an empty list gives an empty
// vector.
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
  // The error alternative is returned as-is, since the result types match.
  auto base = typed::validated_base(request, "anthropic");
  if (!base) return base;
  json::Value body = std::move(*base);

  json::Array system;
  json::Array messages;
  if (auto ok = encode_messages(request.messages, system, messages); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  body.set("model", json::Value(request.model));
  body.set("messages", json::Value(std::move(messages)));
  // With no system messages the base's own "system" entry is left in the body untouched; otherwise
  // it is taken out, its markers copied, and replaced.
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
  // A present but empty stop list still writes an empty "stop_sequences" array.
  if (request.stop) {
    json::Array stop;
    stop.reserve(request.stop->size());
    for (const std::string& s : *request.stop) stop.emplace_back(s);
    body.set("stop_sequences", json::Value(std::move(stop)));
  }
  // As with system, an empty tool list leaves any base "tools" entry in place.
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
    // None removes every tool, the base's included, and writes no "tool_choice".
    if (mode != nullptr && *mode == chat::ToolChoiceMode::None) {
      (void)body.take("tools");
    } else {
      body.set("tool_choice", tool_choice_value(*request.tool_choice));
    }
  }
  if (request.thinking) {
    // Disabled removes any base "thinking"; enabled replaces it whole, so a base budget is lost
    // when the request gives none.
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

chat::FinishReasonV1 decode_stop_reason(std::string_view reason) {
  return typed::finish_lookup(stop_reasons, reason);
}

typed::CompletionResult decode_anthropic_response(json::Value body,
                                                  const velmar_core::usage::ParsedUsage& usage,
                                                  std::string_view model) {
  const json::Value* content = body.find("content");
  if (content == nullptr || !content->is_array()) {
    return std::unexpected(ProviderError::transport_failure(std::string(no_content_message)));
  }
  chat::ChatResponseV1 response;
  std::string text;
  std::string reasoning;
  // Blocks without a string "type", and types other than the three below, are skipped; text pieces
  // are concatenated with no separator.
  for (const json::Value& block : content->as_array()) {
    const std::string* type = typed::string_member(block, "type");
    if (type == nullptr) continue;
    if (*type == "text") {
      if (const std::string* t = typed::string_member(block, "text")) text += *t;
    } else if (*type == "thinking") {
      if (const std::string* t = typed::string_member(block, "thinking")) reasoning += *t;
    } else if (*type == "tool_use") {
      const std::string* id = typed::string_member(block, "id");
      const std::string* name = typed::string_member(block, "name");
      const json::Value* input = block.find("input");
      // A missing id or name gives an empty string and a missing input the text "null".
      response.output.tool_calls.push_back(chat::ToolCallV1{
          .id = id != nullptr ? *id : std::string(),
          .name = name != nullptr ? *name : std::string(),
          .arguments = input != nullptr ? json::to_string(*input) : std::string("null"),
      });
    }
  }
  if (const std::string* id = typed::string_member(body, "id")) response.id = *id;
  const std::string* body_model = typed::string_member(body, "model");
  response.model = body_model != nullptr ? *body_model : std::string(model);
  // Content is set only for non-empty text, so an answer made only of tool calls has none.
  if (!text.empty()) response.output.content = chat::MessageContent{std::move(text)};
  // Left unset when "stop_reason" is absent or not a string.
  if (const std::string* reason = typed::string_member(body, "stop_reason")) {
    response.finish_reason = decode_stop_reason(*reason);
  }
  response.usage = typed::usage_from_facts(usage, chat::UsageCompleteness::Final, 1);
  if (!reasoning.empty())
    response.extensions.emplace("reasoning", json::Value(std::move(reasoning)));
  // Moved last: the pointers read above point into `body` and must not be used after this move.
  response.extensions.emplace(native_key, std::move(body));
  return response;
}

namespace {

using Event = chat::ChatStreamEventV1;

// The members of a stream event that the decoder reads.
constexpr std::string_view event_members[] = {"content_block", "delta",   "error",
                                              "index",         "message", "type"};

// One instance serves one stream, since its flags and open set carry state from line to line.
class AnthropicStream final : public typed::StreamHandler {
 public:
  void on_line(std::string_view line, typed::FrameContext& frame) override {
    std::optional<json::Value> value = typed::sse_data_members(line, event_members);
    // Lines that give no value, or no string "type", are ignored.
    if (!value) return;
    const std::string* type = typed::string_member(*value, "type");
    if (type == nullptr) return;
    if (*type == "content_block_delta") {
      on_delta(*value, frame);
    } else if (*type == "message_start") {
      // Only the first "message_start" emits ResponseStart; repeats are dropped.
      if (started_) return;
      const std::string* id = typed::string_at(*value, "/message/id");
      const std::string* model = typed::string_at(*value, "/message/model");
      frame.emit(Event{
          Event::ResponseStart{.id = id != nullptr ? std::optional<std::string>(*id) : std::nullopt,
                               .model = model != nullptr ? *model : std::string(frame.model())}});
      started_ = true;
    } else if (*type == "content_block_start") {
      const json::Value* block = value->find("content_block");
      const std::string* block_type =
          block != nullptr ? typed::string_member(*block, "type") : nullptr;
      // Text and thinking block starts emit nothing; only tool_use blocks open a tool call.
      if (block_type == nullptr || *block_type != "tool_use") return;
      const std::uint32_t index = typed::tool_index(value->find("index"));
      const std::string* id = typed::string_member(*block, "id");
      const std::string* name = typed::string_member(*block, "name");
      // Recorded so that the matching "content_block_stop" ends a tool call; a stop for a non-tool
      // block erases nothing and emits nothing.
      open_.insert(index);
      frame.emit(Event{Event::ToolCallStart{.index = index,
                                            .id = id != nullptr ? *id : std::string(),
                                            .name = name != nullptr ? *name : std::string()}});
    } else if (*type == "content_block_stop") {
      const std::uint32_t index = typed::tool_index(value->find("index"));
      if (open_.erase(index) != 0) frame.emit(Event{Event::ToolCallEnd{.index = index}});
    } else if (*type == "message_delta") {
      // A "message_delta" without a string stop reason emits nothing.
      if (const std::string* reason = typed::string_at(*value, "/delta/stop_reason")) {
        frame.emit(Event{Event::Finish{.reason = decode_stop_reason(*reason)}});
      }
    } else if (*type == "message_stop") {
      // Emits no event; the flag only reaches the frame through message_ended.
      stopped_ = true;
    } else if (*type == "error") {
      // An upstream failure in mid-stream: reported, not taken for a clean end.
      const std::string* message = typed::string_at(*value, "/error/message");
      frame.fail(ProviderError::transport_failure(
          message != nullptr ? *message : std::string(stream_error_message)));
    }
  }

  // Usage is checked once per chunk by the tracker rather than per line.
  void after_chunk(typed::FrameContext& frame) override { partial_.after_chunk(frame); }

  [[nodiscard]] bool message_ended() const override { return stopped_; }

 private:
  // Delta types other than the three below are ignored; a missing text member gives an empty
  // delta.
  void on_delta(const json::Value& value, typed::FrameContext& frame) {
    const json::Value* delta = value.find("delta");
    const std::string* delta_type =
        delta != nullptr ? typed::string_member(*delta, "type") : nullptr;
    if (delta_type == nullptr) return;
    auto text_of = [&](std::string_view member) {
      const std::string* t = typed::string_member(*delta, member);
      return t != nullptr ? *t : std::string();
    };
    if (*delta_type == "text_delta") {
      frame.emit(Event{Event::TextDelta{.delta = text_of("text")}});
    } else if (*delta_type == "thinking_delta") {
      frame.emit(Event{Event::ReasoningDelta{.delta = text_of("thinking")}});
    } else if (*delta_type == "input_json_delta") {
      // The fragment carries the event's index, which ties it to its ToolCallStart; it is not
      // checked against the open set.
      frame.emit(Event{Event::ToolCallArgumentsDelta{
          .index = typed::tool_index(value.find("index")), .delta = text_of("partial_json")}});
    }
  }

  std::set<std::uint32_t> open_{};
  bool started_ = false;
  bool stopped_ = false;
  typed::PartialUsageTracker partial_{};
};

}  // namespace

// The model is not used; each call returns a fresh handler with its own state.
std::unique_ptr<typed::StreamHandler> make_anthropic_stream_handler(std::string_view) {
  return std::make_unique<AnthropicStream>();
}

typed::EventStreamPtr decode_anthropic_stream_inner(ChunkStreamPtr chunks, std::string model) {
  return typed::decode_stream(std::move(chunks), std::move(model), &make_anthropic_stream_handler);
}

// The native key serves as both the codec key and the provider's name.
TypedAnthropic::TypedAnthropic(std::shared_ptr<const Provider> transport)
    : CodecProvider(typed::CodecTraits{.native_key = native_key, .frame_validates = false},
                    std::string(native_key), std::move(transport)) {}

// The three overrides delegate to the free functions above, so those can be used without a
// provider.
std::expected<json::Value, ProviderError> TypedAnthropic::encode(
    const typed::ChatRequestV1& request) const {
  return encode_anthropic_request(request);
}

typed::CompletionResult TypedAnthropic::decode(json::Value body,
                                               const velmar_core::usage::ParsedUsage& usage,
                                               std::string_view model) const {
  return decode_anthropic_response(std::move(body), usage, model);
}

std::unique_ptr<typed::StreamHandler> TypedAnthropic::stream_handler(std::string_view model) const {
  return make_anthropic_stream_handler(model);
}

}  // namespace velmar_providers::anthropic_typed
