/*
 * Implements the typed codec for Cohere v2 chat: a contract request to a Cohere body, a whole
 * response back to the contract, and an event stream to contract stream events. The encoder starts
 * from the "cohere" extension and writes the model, messages, tools and sampling fields over it.
 * The decoder joins text parts, keeps only complete tool calls and stores the raw body under the
 * same key. The stream handler reads each data line member by member into a StreamEvent and
 * dispatches on its type, tracking open tool-call indexes and whether a start and an end were
 * seen. TypedCohere wires these three functions into a FunctionCodecProvider.
 */
#include "providers/cohere_typed.hpp"

#include <set>
#include <string>
#include <utility>
#include <variant>

#include "providers/codec_common.hpp"
#include "providers/sse.hpp"

namespace velmar_providers::cohere_typed {

namespace {

namespace json = velmar_platform::json;
namespace chat = velmar_core::chat;
using chat::ChatMessageV1;
using chat::ContentPart;
using chat::FinishReasonV1;

// The same key names the request extension that seeds the body and the response extension that
// holds the raw body.
constexpr std::string_view native_key = "cohere";

// Only these exact upper-case texts are known. Any other text, "complete" included, falls back to
// Unknown.
constexpr typed::FinishEntry finish_rows[] = {
    {"COMPLETE", FinishReasonV1::Stop},
    {"STOP_SEQUENCE", FinishReasonV1::Stop},
    {"MAX_TOKENS", FinishReasonV1::Length},
    {"TOOL_CALL", FinishReasonV1::ToolCalls},
};

FinishReasonV1 finish_reason(std::string_view wire) {
  return typed::finish_lookup(finish_rows, wire);
}

json::Value text_object(std::string text) {
  json::Value object = json::Value::empty_object();
  object.set("type", json::Value("text"));
  object.set("text", json::Value(std::move(text)));
  return object;
}

json::Value function_object(std::string_view type, json::Value function) {
  json::Value object = json::Value::empty_object();
  object.set("type", json::Value(type));
  object.set("function", std::move(function));
  return object;
}

json::Value tool_call_object(const chat::ToolCallV1& call) {
  json::Value function = json::Value::empty_object();
  function.set("name", json::Value(call.name));
  // Arguments are sent as their text, not parsed, so text that is not valid JSON passes through
  // unchecked.
  function.set("arguments", json::Value(call.arguments));
  json::Value object = function_object("function", std::move(function));
  object.set("id", json::Value(call.id));
  return object;
}

json::Value tool_object(const chat::ToolDefinitionV1& tool) {
  json::Value function = json::Value::empty_object();
  function.set("name", json::Value(tool.name));
  function.set("description", typed::optional_string(tool.description));
  function.set("parameters", tool.parameters);
  // An absent description or strict flag is written as JSON null, not omitted.
  function.set("strict", tool.strict ? json::Value(*tool.strict) : json::Value());
  return function_object("function", std::move(function));
}

json::Value tool_choice_value(const chat::ToolChoiceV1& choice) {
  if (const auto* mode = std::get_if<chat::ToolChoiceMode>(&choice.value)) {
    // The mode's numeric value indexes the array, so this order must match ToolChoiceMode's
    // declaration order.
    constexpr std::string_view modes[] = {"NONE", "AUTO", "REQUIRED"};
    return json::Value(modes[static_cast<std::size_t>(*mode)]);
  }
  json::Value function = json::Value::empty_object();
  // Any choice that is not a mode must be the function alternative; std::get throws otherwise.
  function.set("name", json::Value(std::get<chat::ToolChoiceV1::Function>(choice.value).name));
  return function_object("function", std::move(function));
}

json::Value message_object(std::string_view role, json::Value content) {
  json::Value object = json::Value::empty_object();
  object.set("role", json::Value(role));
  object.set("content", std::move(content));
  return object;
}

}  // namespace

std::expected<json::Value, ProviderError> cohere_content(const chat::MessageContent& content) {
  json::Value out = json::Value::empty_array();
  // Plain string content becomes a single text part.
  if (const auto* text = std::get_if<std::string>(&content.value)) {
    out.push_back(text_object(*text));
    return out;
  }
  for (const ContentPart& part : std::get<std::vector<ContentPart>>(content.value)) {
    if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
      out.push_back(text_object(text->text));
    } else if (const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value)) {
      json::Value url = json::Value::empty_object();
      url.set("url", json::Value(image->image_url));
      url.set("detail", typed::optional_string(image->detail));
      json::Value object = json::Value::empty_object();
      object.set("type", json::Value("image_url"));
      object.set("image_url", std::move(url));
      out.push_back(std::move(object));
    } else {
      // Any other part kind fails the whole encode, not just this part.
      return std::unexpected(
          ProviderError::invalid_request("Cohere codec does not support audio/file parts"));
    }
  }
  return out;
}

std::expected<json::Value, ProviderError> encode_message(const ChatMessageV1& message) {
  return std::visit(
      [](const auto& m) -> std::expected<json::Value, ProviderError> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ChatMessageV1::Function>) {
          return std::unexpected(ProviderError::invalid_request(
              "Cohere v2 does not support legacy function-role messages; use tool"));
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Assistant>) {
          // Without content the array stays empty. A refusal is appended as a text part after the
          // content, so a refusal-only message sends one text part.
          json::Value content = json::Value::empty_array();
          if (m.content) {
            auto mapped = cohere_content(*m.content);
            if (!mapped) return mapped;
            content = std::move(*mapped);
          }
          if (m.refusal) content.push_back(text_object(*m.refusal));
          json::Value object = message_object("assistant", std::move(content));
          // "tool_calls" is omitted when there are none.
          if (!m.tool_calls.empty()) {
            json::Value calls = json::Value::empty_array();
            for (const chat::ToolCallV1& call : m.tool_calls)
              calls.push_back(tool_call_object(call));
            object.set("tool_calls", std::move(calls));
          }
          return object;
        } else {
          // Tool, user and system messages share the content encoding, and any role not handled
          // above is sent as "system".
          auto content = cohere_content(m.content);
          if (!content) return content;
          if constexpr (std::is_same_v<M, ChatMessageV1::Tool>) {
            json::Value object = message_object("tool", std::move(*content));
            object.set("tool_call_id", json::Value(m.tool_call_id));
            return object;
          } else if constexpr (std::is_same_v<M, ChatMessageV1::User>) {
            return message_object("user", std::move(*content));
          } else {
            return message_object("system", std::move(*content));
          }
        }
      },
      message.value);
}

std::expected<json::Value, ProviderError> encode_cohere_request(
    const chat::ChatRequestV1& request) {
  auto base = typed::validated_base(request, native_key);
  if (!base) return base;
  json::Value body = std::move(*base);
  // Fields set here overwrite extension members of the same name. Members not written here, such
  // as "tools" when the request has none, keep the extension's value.
  body.set("model", json::Value(request.model));
  auto messages = typed::encode_each(request.messages, encode_message);
  if (!messages) return messages;
  body.set("messages", std::move(*messages));
  if (!request.tools.empty()) {
    json::Value tools = json::Value::empty_array();
    for (const chat::ToolDefinitionV1& tool : request.tools) tools.push_back(tool_object(tool));
    body.set("tools", std::move(tools));
  }
  if (request.tool_choice) body.set("tool_choice", tool_choice_value(*request.tool_choice));
  if (request.temperature) body.set("temperature", json::Value::from_double(*request.temperature));
  if (request.max_output_tokens) {
    body.set("max_tokens", json::Value::from_u64(*request.max_output_tokens));
  }
  if (request.stop) {
    json::Value stops = json::Value::empty_array();
    for (const std::string& s : *request.stop) stops.push_back(json::Value(s));
    // A present but empty stop list still writes an empty array.
    body.set("stop_sequences", std::move(stops));
  }
  if (request.seed) body.set("seed", json::Value::from_i64(*request.seed));
  if (request.response_format) body.set("response_format", *request.response_format);
  return body;
}

std::vector<chat::ToolCallV1> decode_tool_calls(const json::Value& message) {
  std::vector<chat::ToolCallV1> calls;
  const json::Value* list = message.find("tool_calls");
  if (list == nullptr || !list->is_array()) return calls;
  for (const json::Value& element : list->as_array()) {
    const std::string* id = typed::string_member(element, "id");
    const std::string* name = typed::string_at(element, "/function/name");
    const std::string* arguments = typed::string_at(element, "/function/arguments");
    // An element missing any of the three strings is skipped without error, and the others keep
    // their order.
    if (id == nullptr || name == nullptr || arguments == nullptr) continue;
    calls.push_back(chat::ToolCallV1{.id = *id, .name = *name, .arguments = *arguments});
  }
  return calls;
}

typed::CompletionResult decode_cohere_response(json::Value body,
                                               const velmar_core::usage::ParsedUsage& facts,
                                               std::string_view fallback_model) {
  const json::Value* message = body.find("message");
  if (message == nullptr) {
    // A body without "message" counts as a transport failure, not an empty answer.
    return std::unexpected(ProviderError::transport_failure("Cohere response has no message"));
  }
  chat::ChatResponseV1 response;
  const json::Value* content = message->find("content");
  if (content != nullptr && content->is_array()) {
    std::string text;
    for (const json::Value& element : content->as_array()) {
      if (const std::string* piece = typed::string_member(element, "text")) text += *piece;
    }
    // Text parts are joined with no separator, so "Hel" and "lo" give "Hello". Elements without a
    // string "text" are ignored, and an empty join leaves content unset.
    if (!text.empty()) response.output.content = chat::MessageContent{std::move(text)};
  }
  response.output.tool_calls = decode_tool_calls(*message);
  if (const std::string* id = typed::string_member(body, "id")) response.id = *id;
  // The model always comes from the caller; the body's own model is never read.
  response.model = std::string(fallback_model);
  if (const std::string* finish = typed::string_member(body, "finish_reason")) {
    response.finish_reason = finish_reason(*finish);
  }
  response.usage = typed::usage_from_facts(facts, chat::UsageCompleteness::Final, 1);
  // The body is moved only after every read through pointers into it.
  response.extensions.emplace(std::string(native_key), std::move(body));
  return response;
}

namespace {

using Event = chat::ChatStreamEventV1;

// What the decoder reads of one event. Events are walked member by member,
// building only these; a repeated member counts with its last value, as in a
// whole read.
struct StreamEvent {
  // Values are kept raw so the handler can tell an absent member from one of the wrong type.
  std::optional<json::Value> type{};
  std::optional<json::Value> id{};
  std::optional<json::Value> index{};
  std::optional<json::Value> text{};           // delta.message.content.text
  std::optional<json::Value> tool_calls{};     // delta.message.tool_calls
  std::optional<json::Value> finish_reason{};  // delta.finish_reason
};

bool read_message(json::Reader& reader, StreamEvent& e) {
  // Clearing both fields here means that with a repeated "message" member only the last one
  // counts.
  e.text.reset();
  e.tool_calls.reset();
  return json::walk_object(reader, [&](std::string_view key, json::Reader& r) {
    if (key == "tool_calls") return json::read_into(r, e.tool_calls);
    if (key != "content") return json::skip(r);
    // The text is cleared again for a repeated "content" member within one message.
    e.text.reset();
    return json::walk_object(r, [&](std::string_view name, json::Reader& inner) {
      return name == "text" ? json::read_into(inner, e.text) : json::skip(inner);
    });
  });
}

std::optional<StreamEvent> read_event(std::string_view line) {
  const std::optional<std::string_view> data = sse_data_text(line);
  if (!data) return std::nullopt;
  StreamEvent e;
  const bool read = json::walk_members(*data, [&](std::string_view key, json::Reader& r) {
    if (key == "type") return json::read_into(r, e.type);
    if (key == "id") return json::read_into(r, e.id);
    if (key == "index") return json::read_into(r, e.index);
    if (key != "delta") return json::skip(r);
    // A repeated "delta" replaces all three of its fields, not just those it contains.
    e.text.reset();
    e.tool_calls.reset();
    e.finish_reason.reset();
    return json::walk_object(r, [&](std::string_view name, json::Reader& inner) {
      if (name == "message") return read_message(inner, e);
      if (name == "finish_reason") return json::read_into(inner, e.finish_reason);
      return json::skip(inner);
    });
  });
  // A line that fails to read is dropped whole, even if some members were already read.
  if (!read) return std::nullopt;
  return e;
}

using json::string_in;

// Reads a string inside a slot's value, or gives nullptr for an empty slot. It takes no default
// pointer, so one-argument calls resolve to json::string_in.
const std::string* string_in(const std::optional<json::Value>& slot, std::string_view pointer) {
  return slot ? typed::string_at(*slot, pointer) : nullptr;
}

class CohereStream final : public typed::StreamHandler {
 public:
  void on_line(std::string_view line, typed::FrameContext& frame) override {
    std::optional<StreamEvent> event = read_event(line);
    if (!event) return;
    const std::string* type = string_in(event->type);
    // Events without a string "type" are ignored.
    if (type == nullptr) return;
    // An index is computed for every event; a missing one gives 0.
    const std::uint32_t index = typed::tool_index(event->index ? &*event->index : nullptr);
    if (*type == "content-delta") {
      // Empty text is still emitted here, unlike empty argument deltas below.
      if (const std::string* text = string_in(event->text)) {
        frame.emit(Event{Event::TextDelta{.delta = *text}});
      }
    } else if (*type == "tool-call-delta") {
      const std::string* args = string_in(event->tool_calls, "/function/arguments");
      if (args != nullptr && !args->empty()) {
        frame.emit(Event{Event::ToolCallArgumentsDelta{.index = index, .delta = *args}});
      }
    } else if (*type == "message-start") {
      // Only the first "message-start" emits ResponseStart, and its model comes from the frame,
      // not the event.
      if (started_) return;
      started_ = true;
      const std::string* id = string_in(event->id);
      frame.emit(Event{
          Event::ResponseStart{.id = id != nullptr ? std::optional<std::string>(*id) : std::nullopt,
                               .model = std::string(frame.model())}});
    } else if (*type == "tool-call-start") {
      const std::string* id = string_in(event->tool_calls, "/id");
      const std::string* name = string_in(event->tool_calls, "/function/name");
      // Missing id or name become empty strings. A start for an index that is already open emits
      // again, but the set keeps that index only once.
      open_.insert(index);
      frame.emit(Event{Event::ToolCallStart{.index = index,
                                            .id = id != nullptr ? *id : std::string(),
                                            .name = name != nullptr ? *name : std::string()}});
    } else if (*type == "tool-call-end") {
      // An end for an index that is not open is dropped, so each open index gets at most one
      // ToolCallEnd.
      if (open_.erase(index) != 0) frame.emit(Event{Event::ToolCallEnd{.index = index}});
    } else if (*type == "message-end") {
      // The flag is set even when no finish reason comes. Finish is emitted only for a string
      // reason.
      ended_ = true;
      if (const std::string* reason = string_in(event->finish_reason)) {
        frame.emit(Event{Event::Finish{.reason = finish_reason(*reason)}});
      }
    }
  }

  // Reports to the stream frame whether "message-end" was seen.
  [[nodiscard]] bool message_ended() const override { return ended_; }

 private:
  std::set<std::uint32_t> open_{};
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace

// Each call builds a fresh handler, so no stream state is shared between streams; the string
// argument is not read.
std::unique_ptr<typed::StreamHandler> make_cohere_stream_handler(std::string_view) {
  return std::make_unique<CohereStream>();
}

typed::EventStreamPtr decode_cohere_stream_inner(ChunkStreamPtr chunks, std::string model) {
  return typed::decode_stream(std::move(chunks), std::move(model), &make_cohere_stream_handler);
}

// The same native key names the codec, the request extension and the stored response.
TypedCohere::TypedCohere(std::shared_ptr<const Provider> transport)
    : FunctionCodecProvider(native_key, std::move(transport),
                            typed::CodecFunctions{.encode = &encode_cohere_request,
                                                  .decode = &decode_cohere_response,
                                                  .stream_handler = &make_cohere_stream_handler}) {}

}  // namespace velmar_providers::cohere_typed
