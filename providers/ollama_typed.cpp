/*
 * Translates between the chat request and response types and Ollama's /api/chat JSON.
 * encode_ollama_request starts from the validated base body, then adds the messages, tools,
 * options and format. decode_ollama_response reads one buffered reply, and OllamaStream turns each
 * streamed JSON line into start, text, tool-call and finish events. TypedOllama bundles these
 * three functions under the "ollama" key. Tool calls that arrive without an id get generated ids
 * numbered by position, and the stream keeps those numbers unique across lines.
 */
#include "providers/ollama_typed.hpp"

#include <string>
#include <utility>
#include <variant>

#include "providers/codec_common.hpp"

namespace velmar_providers::ollama_typed {

namespace {

namespace json = velmar_platform::json;
namespace chat = velmar_core::chat;
using chat::ChatMessageV1;
using chat::ContentPart;
using chat::FinishReasonV1;

// Passed to validated_base, and also used as the extension key under which the raw response body
// is kept.
constexpr std::string_view native_key = "ollama";
constexpr std::string_view generated_id_prefix = "ollama_call_";

// Only "stop" and "length" are listed here; finish_lookup decides what any other wire value
// becomes.
constexpr typed::FinishEntry finish_rows[] = {
    {"stop", FinishReasonV1::Stop},
    {"length", FinishReasonV1::Length},
};

FinishReasonV1 finish_reason(std::string_view wire) {
  return typed::finish_lookup(finish_rows, wire);
}

// Wraps a tool as {"type":"function","function":{name, description, parameters}}, and the
// parameters schema is passed through as given.
json::Value tool_object(const chat::ToolDefinitionV1& tool) {
  json::Value function = json::Value::empty_object();
  function.set("name", json::Value(tool.name));
  function.set("description", typed::optional_string(tool.description));
  function.set("parameters", tool.parameters);
  json::Value object = json::Value::empty_object();
  object.set("type", json::Value("function"));
  object.set("function", std::move(function));
  return object;
}

// Ollama takes either the word "json" or a bare JSON schema.
json::Value format_value(const json::Value& response_format) {
  // Example: {"type":"json_object"} becomes "json", and
  // {"type":"json_schema","json_schema":{"schema":S}} becomes S alone. A json_schema entry without
  // that schema, and any other value, is sent unchanged.
  if (const std::string* type = typed::string_member(response_format, "type")) {
    if (*type == "json_object") return json::Value("json");
    if (*type == "json_schema") {
      if (const json::Value* schema = response_format.pointer("/json_schema/schema"))
        return *schema;
    }
  }
  return response_format;
}

json::Value options_value(std::optional<json::Value> base, const chat::ChatRequestV1& request) {
  // Options already in the base body are kept and extended, request fields overwrite keys of the
  // same name, and a base that is not an object is discarded. The result may be empty, and the
  // caller then drops it.
  json::Value options = base && base->is_object() ? std::move(*base) : json::Value::empty_object();
  if (request.temperature)
    options.set("temperature", json::Value::from_double(*request.temperature));
  if (request.max_output_tokens) {
    // The output-token limit is sent as Ollama's num_predict.
    options.set("num_predict", json::Value::from_u64(*request.max_output_tokens));
  }
  if (request.stop) {
    json::Value stops = json::Value::empty_array();
    for (const std::string& s : *request.stop) stops.push_back(json::Value(s));
    options.set("stop", std::move(stops));
  }
  return options;
}

// The message's text when it is a non-empty string.
const std::string* message_text(const json::Value& message) {
  const std::string* text = typed::string_member(message, "content");
  // An empty string counts as no text, so the response then gets no content rather than empty
  // content.
  return text != nullptr && !text->empty() ? text : nullptr;
}

std::optional<FinishReasonV1> done_reason(const json::Value& value) {
  const std::string* reason = typed::string_member(value, "done_reason");
  // A missing done_reason leaves the finish reason unset.
  if (reason == nullptr) return std::nullopt;
  return finish_reason(*reason);
}

}  // namespace

// Flattens content into one text string and a list of image payloads. Text parts are concatenated
// with no separator. Any part that is neither text nor image fails the whole message.
std::expected<ContentAndImages, ProviderError> content_and_images(
    const chat::MessageContent& content) {
  ContentAndImages out;
  if (const auto* text = std::get_if<std::string>(&content.value)) {
    out.text = *text;
    return out;
  }
  for (const ContentPart& part : std::get<std::vector<ContentPart>>(content.value)) {
    if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
      out.text += text->text;
    } else if (const auto* image = std::get_if<ContentPart::ImageUrl>(&part.value)) {
      std::string_view url = image->image_url;
      constexpr std::string_view marker = ";base64,";
      const auto at = url.find(marker);
      // Only what follows ";base64," is kept: "data:image/png;base64,AAAA" yields "AAAA", and a
      // URL without the marker is kept whole.
      out.images.emplace_back(at == std::string_view::npos ? url : url.substr(at + marker.size()));
    } else {
      return std::unexpected(
          ProviderError::invalid_request("Ollama codec does not support audio/file content parts"));
    }
  }
  return out;
}

json::Value message_value(std::string_view role, std::string text,
                          std::vector<std::string> images) {
  json::Value object = json::Value::empty_object();
  object.set("role", json::Value(role));
  object.set("content", json::Value(std::move(text)));
  // The images member is written only when there is at least one image.
  if (!images.empty()) {
    json::Value list = json::Value::empty_array();
    for (std::string& image : images) list.push_back(json::Value(std::move(image)));
    object.set("images", std::move(list));
  }
  return object;
}

// Maps each message alternative to an Ollama message. Function-role messages are refused. Tool,
// user and system messages carry only their text and images.
std::expected<json::Value, ProviderError> encode_message(const ChatMessageV1& message) {
  return std::visit(
      [](const auto& m) -> std::expected<json::Value, ProviderError> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ChatMessageV1::Function>) {
          return std::unexpected(ProviderError::invalid_request(
              "Ollama does not support legacy function-role messages; use tool"));
        } else if constexpr (std::is_same_v<M, ChatMessageV1::Assistant>) {
          ContentAndImages parts;
          // Content is optional here; without it the text starts empty, and a refusal is appended
          // after any content text.
          if (m.content) {
            auto read = content_and_images(*m.content);
            if (!read) return std::unexpected(std::move(read.error()));
            parts = std::move(*read);
          }
          if (m.refusal) parts.text += *m.refusal;
          json::Value object =
              message_value("assistant", std::move(parts.text), std::move(parts.images));
          // Calls are sent without ids, and their arguments are parsed into JSON. Arguments that
          // fail to parse fail the whole request.
          if (!m.tool_calls.empty()) {
            json::Value calls = json::Value::empty_array();
            for (const chat::ToolCallV1& call : m.tool_calls) {
              auto args = typed::parse_tool_arguments(call);
              if (!args) return std::unexpected(std::move(args.error()));
              json::Value function = json::Value::empty_object();
              function.set("name", json::Value(call.name));
              function.set("arguments", std::move(*args));
              json::Value object_call = json::Value::empty_object();
              object_call.set("function", std::move(function));
              calls.push_back(std::move(object_call));
            }
            object.set("tool_calls", std::move(calls));
          }
          return object;
        } else {
          auto parts = content_and_images(m.content);
          if (!parts) return std::unexpected(std::move(parts.error()));
          // Any alternative other than Tool and User reaches this branch as system.
          std::string_view role = std::is_same_v<M, ChatMessageV1::Tool>   ? "tool"
                                  : std::is_same_v<M, ChatMessageV1::User> ? "user"
                                                                           : "system";
          return message_value(role, std::move(parts->text), std::move(parts->images));
        }
      },
      message.value);
}

std::expected<json::Value, ProviderError> encode_ollama_request(
    const chat::ChatRequestV1& request) {
  // A validation error is returned unchanged. The base may already hold tools or options, which
  // are replaced or merged below.
  auto base = typed::validated_base(request, native_key);
  if (!base) return base;
  json::Value body = std::move(*base);
  body.set("model", json::Value(request.model));
  auto messages = typed::encode_each(request.messages, encode_message);
  // Any message that fails to encode fails the request with its error.
  if (!messages) return messages;
  body.set("messages", std::move(*messages));
  // Ollama has no tool choice of its own; "none" can only be honoured by not
  // offering the tools at all, the extension's included.
  const bool tools_refused =
      request.tool_choice &&
      std::holds_alternative<chat::ToolChoiceMode>(request.tool_choice->value) &&
      std::get<chat::ToolChoiceMode>(request.tool_choice->value) == chat::ToolChoiceMode::None;
  if (tools_refused) {
    (void)body.take("tools");
  } else if (!request.tools.empty()) {
    // The request's tools replace any tools array already in the base body.
    json::Value tools = json::Value::empty_array();
    for (const chat::ToolDefinitionV1& tool : request.tools) tools.push_back(tool_object(tool));
    body.set("tools", std::move(tools));
  }
  // Taking options out first lets options_value merge them, and they are put back only when
  // non-empty, so an empty object never goes on the wire.
  json::Value options = options_value(body.take("options"), request);
  if (!options.as_object().empty()) body.set("options", std::move(options));
  if (request.response_format) body.set("format", format_value(*request.response_format));
  return body;
}

std::optional<chat::ToolCallV1> decode_tool_call(std::uint64_t position,
                                                 const json::Value& element) {
  // Elements without a string function.name are dropped. A missing id becomes a generated one
  // built from the position.
  const std::string* name = typed::string_at(element, "/function/name");
  if (name == nullptr) return std::nullopt;
  chat::ToolCallV1 call;
  const std::string* id = typed::string_member(element, "id");
  call.id = id != nullptr ? *id : typed::generated_call_id(generated_id_prefix, position);
  call.name = *name;
  call.arguments = typed::arguments_text(element.pointer("/function/arguments"));
  return call;
}

typed::CompletionResult decode_ollama_response(json::Value body,
                                               const velmar_core::usage::ParsedUsage& facts,
                                               std::string_view fallback_model) {
  // A missing message, or one that is not an object, is a transport failure; nothing else in the
  // body is required.
  const json::Value* message = body.find("message");
  if (message == nullptr || !message->is_object()) {
    return std::unexpected(ProviderError::transport_failure("Ollama response has no message"));
  }
  chat::ChatResponseV1 response;
  if (const json::Value* calls = message->find("tool_calls");
      calls != nullptr && calls->is_array()) {
    // position counts every element, dropped ones included, so generated ids follow the array
    // index. If the first element is dropped, the second call's id uses position 1.
    std::uint64_t position = 0;
    for (const json::Value& element : calls->as_array()) {
      if (auto call = decode_tool_call(position, element)) {
        response.output.tool_calls.push_back(std::move(*call));
      }
      ++position;
    }
  }
  // The reply's created_at string serves as the response id.
  if (const std::string* id = typed::string_member(body, "created_at")) response.id = *id;
  const std::string* model = typed::string_member(body, "model");
  response.model = model != nullptr ? *model : std::string(fallback_model);
  if (const std::string* text = message_text(*message)) {
    response.output.content = chat::MessageContent{*text};
  }
  // Left unset when done_reason is absent, whereas the stream defaults to Stop.
  response.finish_reason = done_reason(body);
  response.usage = typed::usage_from_facts(facts, chat::UsageCompleteness::Final, 1);
  // The whole body is kept under the native key for callers that need fields not decoded here.
  response.extensions.emplace(std::string(native_key), std::move(body));
  return response;
}

namespace {

using Event = chat::ChatStreamEventV1;

// What the decoder reads of one line. Lines are walked member by member,
// building only these (the counts and timings, which the transport reads, are
// checked but not built); a repeated member counts with its last value, as in
// a whole read.
struct StreamLine {
  std::optional<json::Value> error{};
  std::optional<json::Value> created_at{};
  std::optional<json::Value> model{};
  std::optional<json::Value> content{};     // message.content
  std::optional<json::Value> tool_calls{};  // message.tool_calls
  std::optional<json::Value> done{};
  std::optional<json::Value> done_reason{};
};

// One JSON document per line; its line ending reads as white space. The
// response's id and model are read only until the stream has started.
std::optional<StreamLine> read_line(std::string_view line, bool started) {
  StreamLine l;
  const bool read = json::walk_members(line, [&](std::string_view key, json::Reader& r) {
    if (key == "message") {
      // A repeated message member resets both fields, so a later message without content does not
      // keep an earlier one's.
      l.content.reset();
      l.tool_calls.reset();
      return json::walk_object(r, [&](std::string_view name, json::Reader& inner) {
        if (name == "content") return json::read_into(inner, l.content);
        if (name == "tool_calls") return json::read_into(inner, l.tool_calls);
        return json::skip(inner);
      });
    }
    if (key == "done") return json::read_into(r, l.done);
    if (key == "done_reason") return json::read_into(r, l.done_reason);
    if (key == "error") return json::read_into(r, l.error);
    // After the first line, created_at and model are skipped instead of built, since ResponseStart
    // is emitted only once.
    if (key == "created_at" && !started) return json::read_into(r, l.created_at);
    if (key == "model" && !started) return json::read_into(r, l.model);
    return json::skip(r);
  });
  // A line the walker cannot read yields nothing, and on_line ignores it.
  if (!read) return std::nullopt;
  return l;
}

class OllamaStream final : public typed::StreamHandler {
 public:
  // For each line: an error string fails the frame and stops; the first readable line emits
  // ResponseStart; non-empty content emits a text delta; tool calls are emitted whole; a true done
  // emits Finish.
  void on_line(std::string_view text, typed::FrameContext& frame) override {
    std::optional<StreamLine> line = read_line(text, started_);
    if (!line) return;
    // A failure in mid-generation arrives as a line of its own; ending
    // quietly would pass a cut-off answer for a whole one.
    if (const std::string* error = json::string_in(line->error)) {
      frame.fail(ProviderError::transport_failure(*error));
      return;
    }
    if (!started_) {
      started_ = true;
      const std::string* id = json::string_in(line->created_at);
      const std::string* model = json::string_in(line->model);
      // The id is created_at when that is a string, and the model falls back to the frame's model.
      frame.emit(Event{
          Event::ResponseStart{.id = id != nullptr ? std::optional<std::string>(*id) : std::nullopt,
                               .model = model != nullptr ? *model : std::string(frame.model())}});
    }
    if (const std::string* text = json::string_in(line->content);
        text != nullptr && !text->empty()) {
      frame.emit(Event{Event::TextDelta{.delta = *text}});
    }
    if (line->tool_calls && line->tool_calls->is_array())
      on_calls(line->tool_calls->as_array(), frame);
    // Only a boolean true ends the message, and done_ records it so that message_ended reports a
    // normal end.
    if (line->done && line->done->is_bool() && line->done->as_bool()) {
      done_ = true;
      const std::string* reason = json::string_in(line->done_reason);
      // A done line without a done_reason string finishes with Stop.
      frame.emit(Event{Event::Finish{.reason = reason != nullptr ? finish_reason(*reason)
                                                                 : FinishReasonV1::Stop}});
    }
  }

  [[nodiscard]] bool message_ended() const override { return done_; }

 private:
  // A line's calls are numbered on from those of earlier lines, so that two
  // calls of one stream never share an index or a generated id.
  void on_calls(const json::Array& calls, typed::FrameContext& frame) {
    // Example: a first line with calls [bad, A, B] emits A and B at indexes 0 and 1, with id
    // positions 1 and 2. The bases then become 2 and 3, so the next line's first call gets index 2
    // and id position 3.
    std::uint32_t kept = 0;
    std::optional<std::uint64_t> last_position;
    for (std::uint64_t position = 0; position < calls.size(); ++position) {
      auto call = decode_tool_call(id_base_ + position, calls[position]);
      if (!call) continue;
      typed::emit_whole_call(frame, index_base_ + kept, std::move(*call));
      ++kept;
      last_position = position;
    }
    index_base_ += kept;
    // id_base_ advances only past the last kept call, so dropped trailing elements, or a line
    // where every call is dropped, use up no positions.
    if (last_position) id_base_ += *last_position + 1;
  }

  bool started_ = false;
  bool done_ = false;
  std::uint32_t index_base_ = 0;
  std::uint64_t id_base_ = 0;
};

}  // namespace

// The model argument is unused; the frame supplies the fallback model instead.
std::unique_ptr<typed::StreamHandler> make_ollama_stream_handler(std::string_view) {
  return std::make_unique<OllamaStream>();
}

typed::EventStreamPtr decode_ollama_stream_inner(ChunkStreamPtr chunks, std::string model) {
  // decode_stream splits the chunks into lines and feeds them to a fresh handler.
  return typed::decode_stream(std::move(chunks), std::move(model), &make_ollama_stream_handler);
}

// Registers the encode, decode and stream-handler functions under the "ollama" native key.
TypedOllama::TypedOllama(std::shared_ptr<const Provider> transport)
    : FunctionCodecProvider(native_key, std::move(transport),
                            typed::CodecFunctions{.encode = &encode_ollama_request,
                                                  .decode = &decode_ollama_response,
                                                  .stream_handler = &make_ollama_stream_handler}) {}

}  // namespace velmar_providers::ollama_typed
