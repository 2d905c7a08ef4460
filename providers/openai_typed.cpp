/*
 * Translates between the neutral chat types and the OpenAI Chat Completions wire format. Requests
 * become JSON bodies, buffered responses become ChatResponseV1, and server-sent stream lines
 * become ChatStreamEventV1 events. For streams, read_stream_value pulls only the needed members
 * out of each "data:" line with a pull reader. OpenAiStreamHandler then emits events in a fixed
 * order: ResponseStart once, then delta events, usage, tool-call ends and Finish. The handler
 * keeps whether the response has started or ended and which tool calls are open. TypedOpenAiCompat
 * only forwards its codec hooks to these free functions.
 */
#include "providers/openai_typed.hpp"

#include <array>
#include <set>
#include <utility>
#include <variant>

#include "providers/codec_common.hpp"
#include "providers/sse.hpp"

namespace velmar_providers::typed {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
namespace usage = velmar_core::usage;
using velmar_platform::rt::Task;

namespace {

using json::read_into;
using json::skip;
using json::string_in;
using json::walk_members;

constexpr std::string_view native_key = "openai";
constexpr std::string_view no_message_text = "OpenAI response has no choices[0].message";

// Maps the "finish_reason" strings of buffered and streamed answers; the stream handler and the
// buffered decoder both read it through finish_lookup.
constexpr std::array finish_table{
    FinishEntry{"stop", chat::FinishReasonV1::Stop},
    FinishEntry{"length", chat::FinishReasonV1::Length},
    FinishEntry{"tool_calls", chat::FinishReasonV1::ToolCalls},
    FinishEntry{"content_filter", chat::FinishReasonV1::ContentFilter},
    FinishEntry{"function_call", chat::FinishReasonV1::FunctionCall},
};

// An absent value is written as JSON null rather than left out, so members such as "description"
// or "detail" are always present.
json::Value string_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Plain text content is sent as a JSON string; anything else becomes an array of encoded parts in
// their original order.
json::Value encode_content(const chat::MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content.value)) return json::Value(*text);
  json::Array parts;
  for (const chat::ContentPart& part : std::get<std::vector<chat::ContentPart>>(content.value)) {
    parts.push_back(encode_content_part(part));
  }
  return json::Value(std::move(parts));
}

json::Value encode_tool(const chat::ToolDefinitionV1& tool) {
  // A missing `strict` is written as null, so "strict" always appears in the function object.
  json::Value strict = tool.strict ? json::Value(*tool.strict) : json::Value(nullptr);
  return json::Object{{"type", "function"},
                      {"function", json::Object{{"name", tool.name},
                                                {"description", string_or_null(tool.description)},
                                                {"parameters", tool.parameters},
                                                {"strict", std::move(strict)}}}};
}

// A mode is sent as its bare name string; a named function becomes
// {"type":"function","function":{"name":…}}.
json::Value encode_tool_choice(const chat::ToolChoiceV1& choice) {
  if (const auto* mode = std::get_if<chat::ToolChoiceMode>(&choice.value)) {
    return json::Value(chat::name(*mode));
  }
  return json::Object{
      {"type", "function"},
      {"function",
       json::Object{{"name", std::get<chat::ToolChoiceV1::Function>(choice.value).name}}}};
}

// Only a string "content" is read back; array, null or missing content leaves the output content
// empty.
std::optional<chat::MessageContent> content_of(const json::Value& message) {
  if (const std::string* text = string_member(message, "content")) {
    return chat::MessageContent{*text};
  }
  return std::nullopt;
}

// What the stream decoder reads of one stream value: five top-level members
// (a repeated one keeps its last occurrence, as in a parsed value) and, of
// the first element of "choices", its delta and finish reason.
struct Delta {
  std::optional<json::Value> content;
  std::optional<json::Value> reasoning_content;
  std::optional<json::Value> reasoning;
  std::optional<json::Value> refusal;
  std::optional<json::Value> tool_calls;
};

struct StreamValue {
  std::optional<json::Value> id;
  std::optional<json::Value> model;
  std::optional<json::Value> usage;
  std::optional<json::Value> error;
  bool has_choices = false;
  // The delta's members; absent when there is no delta or it is no object.
  std::optional<Delta> delta;
  std::optional<json::Value> finish_reason;
};

// The slot is cleared first, so a repeated "delta" keeps only its last occurrence. A non-object
// delta is skipped and leaves the slot empty. False means the reader failed; true means the object
// closed normally.
bool read_delta(json::Reader& reader, std::optional<Delta>& slot) {
  slot.reset();
  if (reader.peek() != json::Reader::Next::object) return skip(reader);
  if (!reader.begin_object()) return false;
  Delta& delta = slot.emplace();
  while (true) {
    auto key = reader.next_key();
    if (!key) return false;
    // An empty key means the object's closing brace was reached.
    if (!*key) return true;
    const std::string& name = **key;
    const bool read = name == "content"             ? read_into(reader, delta.content)
                      : name == "reasoning_content" ? read_into(reader, delta.reasoning_content)
                      : name == "reasoning"         ? read_into(reader, delta.reasoning)
                      : name == "refusal"           ? read_into(reader, delta.refusal)
                      : name == "tool_calls"        ? read_into(reader, delta.tool_calls)
                                                    : skip(reader);
    if (!read) return false;
  }
}

// Only "delta" and "finish_reason" are kept from the first choice; every other member is skipped
// unread.
bool read_first_choice(json::Reader& reader, StreamValue& value) {
  if (!reader.begin_object()) return false;
  while (true) {
    auto key = reader.next_key();
    if (!key) return false;
    if (!*key) return true;
    const bool read = **key == "delta"           ? read_delta(reader, value.delta)
                      : **key == "finish_reason" ? read_into(reader, value.finish_reason)
                                                 : skip(reader);
    if (!read) return false;
  }
}

// has_choices is set even when "choices" is not an array, so such a value is never taken for an
// in-band error. Resetting delta and finish_reason lets a repeated "choices" replace the earlier
// one.
bool read_choices(json::Reader& reader, StreamValue& value) {
  value.has_choices = true;
  value.delta.reset();
  value.finish_reason.reset();
  if (reader.peek() != json::Reader::Next::array) return skip(reader);
  if (!reader.begin_array()) return false;
  // Only element 0 is read, and only when it is an object. For [{…},{…}] the second choice is
  // skipped; if element 0 is not an object, nothing is taken.
  for (bool first = true;; first = false) {
    auto more = reader.next_element();
    if (!more) return false;
    if (!*more) return true;
    const bool read = first && reader.peek() == json::Reader::Next::object
                          ? read_first_choice(reader, value)
                          : skip(reader);
    if (!read) return false;
  }
}

// The value of a "data:" line's text, or nothing when it does not read as
// JSON. Only the members the decoder uses are built: "id" and "model" only
// for the value that starts the response.
std::optional<StreamValue> read_stream_value(std::string_view data, bool started) {
  StreamValue value;
  // A false return from any member callback aborts the walk, and the whole line is then dropped as
  // unreadable.
  const bool read = walk_members(data, [&](std::string_view key, json::Reader& reader) {
    if (key == "choices") return read_choices(reader, value);
    // After the start event has gone out, "id" and "model" are skipped, so they are not built for
    // every chunk.
    if (key == "id" && !started) return read_into(reader, value.id);
    if (key == "model" && !started) return read_into(reader, value.model);
    if (key == "usage") return read_into(reader, value.usage);
    if (key == "error") return read_into(reader, value.error);
    return skip(reader);
  });
  if (!read) return std::nullopt;
  return value;
}

// The in-band failure some servers send instead of a chunk: a value with an
// "error" member and no "choices".
std::optional<std::string> stream_error_message(const StreamValue& value) {
  // Any value carrying "choices" is treated as a normal chunk, even if it also has an "error"
  // member.
  if (value.has_choices) return std::nullopt;
  return in_band_error_message(value.error);
}

class OpenAiStreamHandler final : public StreamHandler {
 public:
  explicit OpenAiStreamHandler(std::string_view model) : model_(model) {}

  // Each line passes through these steps in order: data extraction, the end marker, parsing, the
  // in-band error check, the start event, deltas, usage and finish.
  void on_line(std::string_view line, FrameContext& frame) override {
    const auto data = sse_data_text(line);
    // Lines that carry no "data:" text, such as comments or event names, are ignored.
    if (!data) return;
    // The end marker only marks the message ended; it emits no Finish event of its own.
    if (*data == "[DONE]") {
      ended_ = true;
      return;
    }
    auto read = read_stream_value(*data, started_);
    // A data line that does not parse as JSON is dropped silently rather than failing the stream.
    if (!read) return;
    StreamValue& value = *read;
    if (auto message = stream_error_message(value)) {
      // Returning here means a failing value emits nothing else: no start, deltas or usage.
      frame.fail(ProviderError::transport_failure(std::move(*message)));
      return;
    }
    // The first readable non-error value starts the response. A non-string id becomes nullopt, and
    // a non-string model falls back to the model given at construction.
    if (!started_) {
      started_ = true;
      const std::string* id = string_in(value.id);
      const std::string* model = string_in(value.model);
      frame.emit({ChatStreamEventV1::ResponseStart{
          id ? std::optional<std::string>(*id) : std::nullopt, model ? *model : model_}});
    }
    if (value.delta) on_delta(*value.delta, frame);

    // A null "usage", which many chunks carry, produces no event.
    if (value.usage && !value.usage->is_null()) {
      // The usage rules read the member "usage" of the whole value.
      const json::Value holder(json::Object{{"usage", std::move(*value.usage)}});
      const usage::ParsedUsage facts =
          usage::parse_openai_usage(holder).value_or(usage::ParsedUsage{});
      UsageV2 record = usage_v2_from_openai(holder, facts, chat::UsageCompleteness::Final);
      record.attempts = frame.attempts();
      record.outcome = "success";
      frame.emit({ChatStreamEventV1::Usage{std::move(record)}});
      // The frame is told that a usage event went out for this response.
      frame.set_usage_sent();
    }

    // Only a string reason finishes the message; the null finish_reason of intermediate chunks is
    // ignored. Open tool calls are closed before Finish is emitted.
    if (const std::string* reason = string_in(value.finish_reason)) {
      // Every tool call still open gets its end event, in ascending index order, before Finish.
      for (const std::uint32_t index : open_) frame.emit({ChatStreamEventV1::ToolCallEnd{index}});
      open_.clear();
      frame.emit({ChatStreamEventV1::Finish{finish_lookup(finish_table, *reason)}});
      ended_ = true;
    }
  }

  [[nodiscard]] bool message_ended() const override { return ended_; }

 private:
  // Emits text, reasoning and refusal deltas in that order, then processes each tool-call
  // fragment.
  void on_delta(const Delta& delta, FrameContext& frame) {
    if (const std::string* text = string_in(delta.content)) {
      frame.emit({ChatStreamEventV1::TextDelta{*text}});
    }
    // A "reasoning_content" member of any value decides; "reasoning" is only
    // the fallback when it is missing.
    const std::optional<json::Value>& reasoning =
        delta.reasoning_content ? delta.reasoning_content : delta.reasoning;
    if (const std::string* text = string_in(reasoning)) {
      frame.emit({ChatStreamEventV1::ReasoningDelta{*text}});
    }
    if (const std::string* refusal = string_in(delta.refusal)) {
      frame.emit({ChatStreamEventV1::RefusalDelta{*refusal}});
    }
    const json::Value* calls = delta.tool_calls ? &*delta.tool_calls : nullptr;
    // A missing or non-array "tool_calls" ends the delta's processing here.
    if (calls == nullptr || !calls->is_array()) return;
    for (const json::Value& element : calls->as_array()) {
      const std::uint32_t index = tool_index(element.find("index"));
      // A start is emitted once per index, and only when the fragment has both a string id and a
      // string function name. Later fragments for the same index add only arguments.
      if (!open_.contains(index)) {
        const std::string* id = string_member(element, "id");
        const std::string* name = string_at(element, "/function/name");
        if (id != nullptr && name != nullptr) {
          open_.insert(index);
          frame.emit({ChatStreamEventV1::ToolCallStart{index, *id, *name}});
        }
      }
      const std::string* arguments = string_at(element, "/function/arguments");
      // Arguments go out for an index whether or not a start was emitted for it. Empty argument
      // strings produce no event.
      if (arguments != nullptr && !arguments->empty()) {
        frame.emit({ChatStreamEventV1::ToolCallArgumentsDelta{index, *arguments}});
      }
    }
  }

  std::string model_;
  bool started_ = false;
  // Once set, this flag is never cleared for the life of the handler.
  bool ended_ = false;            // "[DONE]" or a finish reason was seen
  // A std::set keeps the indices sorted, which gives the end events their ascending order.
  std::set<std::uint32_t> open_;  // ends go out in ascending index order
};

}  // namespace

// ---------------------------------------------------------------------------
// Constraints and the encoder.

std::expected<void, ProviderError> apply_openai_constraints(std::string_view slug,
                                                            ChatRequestV1& request) {
  // The rule applies only to the exact slug "moonshot" with a model prefix "kimi-k3". Temperature
  // is forced to 1.0 before the effort is checked, so the request keeps 1.0 even when an error is
  // returned.
  if (slug != "moonshot" || !request.model.starts_with("kimi-k3")) return {};
  request.temperature = 1.0;
  const auto it = request.extensions.find(native_key);
  // Without an "openai" extension, the forced temperature is the only change made.
  if (it == request.extensions.end()) return {};
  const std::string* effort = string_member(it->second, "reasoning_effort");
  // A missing or non-string effort passes; "medium" fails with "…must be low, high, or max; got
  // medium".
  if (effort == nullptr || *effort == "low" || *effort == "high" || *effort == "max") return {};
  return std::unexpected(ProviderError::invalid_request(
      "Kimi K3 reasoning_effort must be low, high, or max; got " + *effort));
}

// Each content-part alternative is encoded as its own typed object. The final branch handles the
// file part, writing each missing field as null.
json::Value encode_content_part(const chat::ContentPart& part) {
  return std::visit(
      [](const auto& p) -> json::Value {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, chat::ContentPart::Text>) {
          return json::Object{{"type", "text"}, {"text", p.text}};
        } else if constexpr (std::is_same_v<P, chat::ContentPart::ImageUrl>) {
          return json::Object{{"type", "image_url"},
                              {"image_url", json::Object{{"url", p.image_url},
                                                         {"detail", string_or_null(p.detail)}}}};
        } else if constexpr (std::is_same_v<P, chat::ContentPart::InputAudio>) {
          return json::Object{
              {"type", "input_audio"},
              {"input_audio", json::Object{{"data", p.data}, {"format", p.format}}}};
        } else {
          return json::Object{{"type", "file"},
                              {"file", json::Object{{"file_id", string_or_null(p.file_id)},
                                                    {"file_data", string_or_null(p.file_data)},
                                                    {"filename", string_or_null(p.filename)}}}};
        }
      },
      part.value);
}

// Arguments are copied as the stored string, not parsed or re-encoded.
json::Value encode_tool_call(const chat::ToolCallV1& call) {
  return json::Object{
      {"id", call.id},
      {"type", "function"},
      {"function", json::Object{{"name", call.name}, {"arguments", call.arguments}}}};
}

// "name" is left out when absent, unlike the null-filled optional members elsewhere.
json::Value message_with_content(std::string_view role, const chat::MessageContent& content,
                                 const std::optional<std::string>& name) {
  json::Object members{{"role", json::Value(role)}, {"content", encode_content(content)}};
  if (name) members.emplace_back("name", *name);
  return json::Value(std::move(members));
}

// The assistant branch omits absent content, name and refusal, and omits tool_calls when the list
// is empty. Tool and function messages always carry their id or name. Every other role goes
// through message_with_content.
json::Value encode_message(const chat::ChatMessageV1& message) {
  using M = chat::ChatMessageV1;
  return std::visit(
      [&](const auto& m) -> json::Value {
        using V = std::decay_t<decltype(m)>;
        // The role name is only used by the final branch; the other branches write their role
        // literally.
        const std::string_view role = chat::name(chat::role(message));
        if constexpr (std::is_same_v<V, M::Assistant>) {
          json::Object members{{"role", "assistant"}};
          if (m.content) members.emplace_back("content", encode_content(*m.content));
          if (m.name) members.emplace_back("name", *m.name);
          if (!m.tool_calls.empty()) {
            json::Array calls;
            for (const chat::ToolCallV1& call : m.tool_calls)
              calls.push_back(encode_tool_call(call));
            members.emplace_back("tool_calls", std::move(calls));
          }
          if (m.refusal) members.emplace_back("refusal", *m.refusal);
          return json::Value(std::move(members));
        } else if constexpr (std::is_same_v<V, M::Tool>) {
          return json::Object{{"role", "tool"},
                              {"content", encode_content(m.content)},
                              {"tool_call_id", m.tool_call_id}};
        } else if constexpr (std::is_same_v<V, M::Function>) {
          return json::Object{
              {"role", "function"}, {"content", encode_content(m.content)}, {"name", m.name}};
        } else {
          return message_with_content(role, m.content, m.name);
        }
      },
      message.value);
}

std::expected<json::Value, ProviderError> encode_openai_request(const ChatRequestV1& request) {
  auto base = validated_base(request, native_key);
  // A validation failure in the base body is returned unchanged as the encoder's error.
  if (!base) return base;
  json::Value body = std::move(*base);
  // "model" and "messages" are set on top of the validated base body.
  body.set("model", request.model);
  json::Array messages;
  messages.reserve(request.messages.size());
  for (const chat::ChatMessageV1& message : request.messages) {
    messages.push_back(encode_message(message));
  }
  body.set("messages", std::move(messages));
  // An empty tool list leaves out "tools" altogether instead of sending an empty array.
  if (!request.tools.empty()) {
    json::Array tools;
    for (const chat::ToolDefinitionV1& tool : request.tools) tools.push_back(encode_tool(tool));
    body.set("tools", std::move(tools));
  }
  if (request.tool_choice) body.set("tool_choice", encode_tool_choice(*request.tool_choice));
  if (request.temperature) body.set("temperature", json::Value::from_double(*request.temperature));
  if (request.max_output_tokens) {
    // The neutral max_output_tokens is sent under the wire name "max_tokens".
    body.set("max_tokens", json::Value::from_u64(*request.max_output_tokens));
  }
  if (request.seed) body.set("seed", json::Value::from_i64(*request.seed));
  if (request.stop) {
    json::Array stop;
    // "stop" is always sent as an array, even when it holds a single entry.
    for (const std::string& s : *request.stop) stop.emplace_back(s);
    body.set("stop", std::move(stop));
  }
  if (request.response_format) body.set("response_format", *request.response_format);
  if (request.reasoning_effort) body.set("reasoning_effort", *request.reasoning_effort);
  if (request.thinking) {
    // "thinking" always has a "type"; "budget_tokens" is added only when it is set.
    json::Object thinking{{"type", request.thinking->enabled ? "enabled" : "disabled"}};
    if (request.thinking->budget_tokens) {
      thinking.emplace_back("budget_tokens",
                            json::Value::from_u64(*request.thinking->budget_tokens));
    }
    body.set("thinking", std::move(thinking));
  }
  return body;
}

// ---------------------------------------------------------------------------
// Decoders.

std::optional<chat::ToolCallV1> decode_tool_call(const json::Value& element) {
  const std::string* id = string_member(element, "id");
  const std::string* name = string_at(element, "/function/name");
  if (id == nullptr || name == nullptr) return std::nullopt;
  const std::string* arguments = string_at(element, "/function/arguments");
  // Missing arguments become an empty string, so a call with an id and name is never dropped for
  // lacking them.
  return chat::ToolCallV1{*id, *name, arguments ? *arguments : std::string(), {}};
}

UsageV2 usage_v2_from_openai(const json::Value& value, const usage::ParsedUsage& facts,
                             chat::UsageCompleteness completeness) {
  // Reasoning tokens and outcome are cleared after building from the facts. So a body whose usage
  // lacks "completion_tokens_details" reports no reasoning tokens, even when the facts held some.
  UsageV2 record = usage_from_facts(facts, completeness, 0);
  // The detail counts come from the body itself, not from the facts.
  record.reasoning_tokens.reset();
  record.outcome.reset();
  // Without a "usage" object, the audio and prediction counts stay as usage_from_facts set them.
  if (const json::Value* object = value.find("usage")) {
    // Each details object is looked up once, not once per count.
    const json::Value* prompt = object->find("prompt_tokens_details");
    const json::Value* completion = object->find("completion_tokens_details");
    // A missing details object yields no count instead of zero.
    const auto count = [](const json::Value* details, std::string_view name) {
      return details != nullptr ? count_of(details->find(name)) : std::nullopt;
    };
    record.audio_input_tokens = count(prompt, "audio_tokens");
    record.audio_output_tokens = count(completion, "audio_tokens");
    record.reasoning_tokens = count(completion, "reasoning_tokens");
    record.accepted_prediction_tokens = count(completion, "accepted_prediction_tokens");
    record.rejected_prediction_tokens = count(completion, "rejected_prediction_tokens");
  }
  return record;
}

CompletionResult decode_openai_response(json::Value body, const usage::ParsedUsage& facts,
                                        std::string_view model) {
  const json::Value* choice = at_pointer(body, "/choices/0");
  const json::Value* message = choice != nullptr ? choice->find("message") : nullptr;
  // Both a missing choice and a non-object message end up in this single failure.
  if (message == nullptr || !message->is_object()) {
    return std::unexpected(ProviderError::transport_failure(std::string(no_message_text)));
  }
  ChatResponseV1 response;
  response.output.content = content_of(*message);
  if (const json::Value* calls = message->find("tool_calls"); calls && calls->is_array()) {
    for (const json::Value& element : calls->as_array()) {
      if (auto call = decode_tool_call(element))
        response.output.tool_calls.push_back(std::move(*call));
    }
  }
  if (const std::string* refusal = string_member(*message, "refusal")) {
    response.output.refusal = *refusal;
  }
  // The usage and every other read happen before the body is moved. The choice and message
  // pointers point into it and would not be valid afterwards.
  response.usage = usage_v2_from_openai(body, facts, chat::UsageCompleteness::Final);
  if (const std::string* id = string_member(body, "id")) response.id = *id;
  const std::string* body_model = string_member(body, "model");
  // The model named in the body wins; the requested model is only the fallback.
  response.model = body_model ? *body_model : std::string(model);
  // Only a string finish reason is mapped; a null or missing one leaves the response's
  // finish_reason unset.
  if (const std::string* reason = string_member(*choice, "finish_reason")) {
    response.finish_reason = finish_lookup(finish_table, *reason);
  }
  // Everything is read; the body itself becomes the native answer.
  response.extensions.emplace(native_key, std::move(body));
  return response;
}

std::unique_ptr<StreamHandler> make_openai_stream_handler(std::string_view model) {
  return std::make_unique<OpenAiStreamHandler>(model);
}

// The generic stream decoder builds a fresh handler through this factory for the given model.
EventStreamPtr decode_openai_stream_inner(ChunkStreamPtr chunks, std::string model) {
  return decode_stream(std::move(chunks), std::move(model), &make_openai_stream_handler);
}

// ---------------------------------------------------------------------------
// The provider.

TypedOpenAiCompat::TypedOpenAiCompat(std::string slug, std::shared_ptr<const Provider> transport)
    : CodecProvider(CodecTraits{.native_key = native_key, .frame_validates = false},
                    std::move(slug), std::move(transport)) {}

std::expected<void, ProviderError> TypedOpenAiCompat::apply_constraints(
    ChatRequestV1& request) const {
  // Passes the provider's stored slug, so the Kimi rule depends on how this provider was
  // registered.
  return apply_openai_constraints(slug(), request);
}

std::expected<json::Value, ProviderError> TypedOpenAiCompat::encode(
    const ChatRequestV1& request) const {
  return encode_openai_request(request);
}

CompletionResult TypedOpenAiCompat::decode(json::Value body, const usage::ParsedUsage& facts,
                                           std::string_view model) const {
  return decode_openai_response(std::move(body), facts, model);
}

std::unique_ptr<StreamHandler> TypedOpenAiCompat::stream_handler(std::string_view model) const {
  return make_openai_stream_handler(model);
}

Task<QualifiedResult> TypedOpenAiCompat::complete_qualified(ChatRequestV1 request,
                                                            Headers headers) const {
  auto inner = co_await complete_inner(std::move(request), std::move(headers), nullptr, true);
  // An inner failure is returned unchanged.
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  co_return QualifiedCompletion{std::move(inner->first), std::move(*inner->second)};
}

}  // namespace velmar_providers::typed
