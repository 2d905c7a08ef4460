/*
 * Translates between the chat contract and Gemini's generateContent wire format. The encoder
 * starts from the validated extension base and first maps assistant call ids to function names, so
 * that tool results can name their function. It then turns each message into a "contents" entry or
 * system part, and merges the request's sampling fields over any generation config the extension
 * supplied. The whole-response decoder reads only the first candidate: thought-flagged text
 * becomes reasoning, and a blocked or filtered answer becomes a content-filter or mapped finish
 * instead of an error. The stream handler carries state across server-sent lines (whether the
 * start event went out, the last finish reason seen, and the next tool-call index), and
 * TypedGemini binds these three functions over a transport.
 */
#include "providers/gemini_typed.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "providers/codec_common.hpp"
#include "providers/sse.hpp"

namespace velmar_providers::gemini_typed {

namespace {

namespace json = velmar_platform::json;
namespace chat = velmar_core::chat;
using chat::ChatMessageV1;
using chat::ContentPart;
using chat::FinishReasonV1;

// One key for three roles: the extension whose fields seed the request body, the extension under
// which a decoded response keeps Gemini's raw body, and the provider's native-response key.
constexpr std::string_view native_key = "gemini";
// Prefix of ids made for calls that arrive without one. The number comes from the part's position
// in a whole response, or from the call's running index in a stream.
constexpr std::string_view generated_id_prefix = "gemini_call_";

// Several Gemini safety outcomes fold into one contract reason. Wire strings missing from this
// table go through finish_lookup's handling of unknown names.
constexpr typed::FinishEntry finish_rows[] = {
    {"STOP", FinishReasonV1::Stop},
    {"MAX_TOKENS", FinishReasonV1::Length},
    {"SAFETY", FinishReasonV1::ContentFilter},
    {"RECITATION", FinishReasonV1::ContentFilter},
    {"BLOCKLIST", FinishReasonV1::ContentFilter},
    {"PROHIBITED_CONTENT", FinishReasonV1::ContentFilter},
};

FinishReasonV1 finish_reason(std::string_view wire) {
  return typed::finish_lookup(finish_rows, wire);
}

// Tool results name the call they answer only by id; Gemini wants the
// function's name. Every assistant message contributes, so a result may come
// before the call it answers, and a repeated id takes its last name.
using CallNames = std::map<std::string, std::string, std::less<>>;

// Only assistant messages are scanned; a tool result's id is later looked up in this map.
CallNames call_names(const chat::ChatRequestV1& request) {
  CallNames names;
  for (const ChatMessageV1& message : request.messages) {
    const auto* assistant = std::get_if<ChatMessageV1::Assistant>(&message.value);
    if (assistant == nullptr) continue;
    for (const chat::ToolCallV1& call : assistant->tool_calls) names[call.id] = call.name;
  }
  return names;
}

// Builds a one-member object: object_with("text", "hi") gives {"text":"hi"}.
json::Value object_with(std::string_view key, json::Value value) {
  json::Value object = json::Value::empty_object();
  object.set(std::string(key), std::move(value));
  return object;
}

std::expected<json::Value, ProviderError> part_value(const ContentPart& part) {
  return std::visit(
      [](const auto& p) -> std::expected<json::Value, ProviderError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ContentPart::Text>) {
          return object_with("text", json::Value(p.text));
        } else if constexpr (std::is_same_v<P, ContentPart::ImageUrl>) {
          // Three outcomes: a malformed data URL fails the request; a non-data URL (empty
          // optional) is sent by reference as fileData; a data URL is sent inline with its media
          // type and payload.
          auto split = typed::split_data_url(p.image_url);
          if (!split) return std::unexpected(std::move(split.error()));
          if (!*split) {
            return object_with("fileData", object_with("fileUri", json::Value(p.image_url)));
          }
          json::Value inline_data = json::Value::empty_object();
          inline_data.set("mimeType", json::Value((*split)->media_type));
          inline_data.set("data", json::Value((*split)->data));
          return object_with("inlineData", std::move(inline_data));
        } else if constexpr (std::is_same_v<P, ContentPart::InputAudio>) {
          json::Value inline_data = json::Value::empty_object();
          // The audio format becomes the MIME subtype, so "wav" gives "audio/wav".
          inline_data.set("mimeType", json::Value("audio/" + p.format));
          inline_data.set("data", json::Value(p.data));
          return object_with("inlineData", std::move(inline_data));
        } else {
          // Gemini can only reference a file by URI, so a file part without file_id is rejected as
          // InvalidRequest.
          if (!p.file_id) {
            return std::unexpected(
                ProviderError::invalid_request("Gemini file content requires file_id/file URI"));
          }
          return object_with("fileData", object_with("fileUri", json::Value(*p.file_id)));
        }
      },
      part.value);
}

// Parts follow a fixed order: content parts, then the refusal as a plain text part, then one
// functionCall per tool call. Arguments that fail to parse fail the whole request.
std::expected<json::Value, ProviderError> assistant_content(const ChatMessageV1::Assistant& m) {
  json::Value parts = json::Value::empty_array();
  if (m.content) {
    auto mapped = gemini_parts(*m.content);
    if (!mapped) return mapped;
    parts = std::move(*mapped);
  }
  if (m.refusal) parts.push_back(object_with("text", json::Value(*m.refusal)));
  for (const chat::ToolCallV1& call : m.tool_calls) {
    auto args = typed::parse_tool_arguments(call);
    if (!args) return std::unexpected(std::move(args.error()));
    json::Value function_call = json::Value::empty_object();
    function_call.set("name", json::Value(call.name));
    function_call.set("args", std::move(*args));
    function_call.set("id", json::Value(call.id));
    parts.push_back(object_with("functionCall", std::move(function_call)));
  }
  json::Value content = json::Value::empty_object();
  content.set("role", json::Value("model"));
  content.set("parts", std::move(parts));
  return content;
}

// The function name comes from the map of assistant calls; an id no assistant message used fails
// as InvalidRequest. The result goes out in a "user" turn, wrapped as {"output": ...}.
std::expected<json::Value, ProviderError> tool_content(const ChatMessageV1::Tool& m,
                                                       const CallNames& names) {
  auto name = names.find(m.tool_call_id);
  if (name == names.end()) {
    return std::unexpected(ProviderError::invalid_request(
        "Gemini tool result references unknown tool call id " + m.tool_call_id));
  }
  // The result travels in its contract form: Gemini reads it as opaque data.
  const auto* text = std::get_if<std::string>(&m.content.value);
  json::Value output =
      text != nullptr ? json::Value(*text)
                      : typed::contract_parts(std::get<std::vector<ContentPart>>(m.content.value));
  json::Value response = json::Value::empty_object();
  response.set("name", json::Value(name->second));
  response.set("id", json::Value(m.tool_call_id));
  response.set("response", object_with("output", std::move(output)));
  json::Value parts = json::Value::empty_array();
  parts.push_back(object_with("functionResponse", std::move(response)));
  json::Value content = json::Value::empty_object();
  content.set("role", json::Value("user"));
  content.set("parts", std::move(parts));
  return content;
}

// A plain mode indexes the array by its numeric code, so codes 0, 1 and 2 give NONE, AUTO and ANY.
// A named function gives ANY, limited to that single name.
json::Value tool_config(const chat::ToolChoiceV1& choice) {
  json::Value config = json::Value::empty_object();
  if (const auto* mode = std::get_if<chat::ToolChoiceMode>(&choice.value)) {
    constexpr std::string_view modes[] = {"NONE", "AUTO", "ANY"};
    config.set("mode", json::Value(modes[static_cast<std::size_t>(*mode)]));
  } else {
    config.set("mode", json::Value("ANY"));
    json::Value names = json::Value::empty_array();
    names.push_back(json::Value(std::get<chat::ToolChoiceV1::Function>(choice.value).name));
    config.set("allowedFunctionNames", std::move(names));
  }
  return object_with("functionCallingConfig", std::move(config));
}

// Disabled thinking sends a budget of 0. Enabled with budget_tokens 1024 sends
// {"thinkingBudget":1024}. Enabled without a budget sends an empty object and leaves the budget to
// Gemini.
json::Value thinking_config(const chat::ThinkingV1& thinking) {
  if (!thinking.enabled) return object_with("thinkingBudget", json::Value::from_u64(0));
  if (thinking.budget_tokens) {
    return object_with("thinkingBudget", json::Value::from_u64(*thinking.budget_tokens));
  }
  return json::Value::empty_object();
}

// The extension's "generationConfig" is a base that the request's own fields
// overwrite member by member; anything else it holds reaches Gemini as sent.
json::Value generation_config(std::optional<json::Value> base, const chat::ChatRequestV1& request) {
  // A base that is not an object is dropped, not merged.
  json::Value config = base && base->is_object() ? std::move(*base) : json::Value::empty_object();
  if (request.temperature)
    config.set("temperature", json::Value::from_double(*request.temperature));
  if (request.max_output_tokens) {
    config.set("maxOutputTokens", json::Value::from_u64(*request.max_output_tokens));
  }
  if (request.stop) {
    json::Value stops = json::Value::empty_array();
    for (const std::string& s : *request.stop) stops.push_back(json::Value(s));
    config.set("stopSequences", std::move(stops));
  }
  if (request.thinking) config.set("thinkingConfig", thinking_config(*request.thinking));
  return config;
}

// A "functionCall" member of any value becomes a call; a missing id takes the
// generated one with `number`.
chat::ToolCallV1 function_call(const json::Value& call, std::uint64_t number) {
  // A call without a string "name" keeps the default empty name.
  chat::ToolCallV1 out;
  const std::string* id = typed::string_member(call, "id");
  out.id = id != nullptr ? *id : typed::generated_call_id(generated_id_prefix, number);
  if (const std::string* name = typed::string_member(call, "name")) out.name = *name;
  out.arguments = typed::arguments_text(call.find("args"));
  return out;
}

// Only the first candidate is ever read. (Looked up member by member: this
// runs for every stream value.)
const json::Value* first_candidate(const json::Value& body) {
  // Returns nullptr when "candidates" is absent, is not an array, or is empty.
  const json::Value* list = body.find("candidates");
  if (list == nullptr || !list->is_array() || list->as_array().empty()) return nullptr;
  return &list->as_array().front();
}

// Returns nullptr when there is no candidate or when the candidate has no "content".
const json::Value* parts_of(const json::Value* candidate) {
  const json::Value* content = candidate != nullptr ? candidate->find("content") : nullptr;
  return content != nullptr ? content->find("parts") : nullptr;
}

// Only a JSON boolean true marks a thought; a "true" string does not.
bool is_thought(const json::Value& part) {
  const json::Value* thought = part.find("thought");
  return thought != nullptr && thought->is_bool() && thought->as_bool();
}

// The answer when Gemini declined to produce one: a blocked prompt has no
// candidate but says why, and a filtered candidate has a finish reason but no
// parts. Both are complete answers, not failures worth retrying.
std::optional<FinishReasonV1> declined_reason(const json::Value& body,
                                              const json::Value* candidate) {
  // With no candidate, only a string blockReason counts as declined. Any other body without a
  // candidate falls through to the caller's error.
  if (candidate == nullptr) {
    if (typed::string_at(body, "/promptFeedback/blockReason") != nullptr) {
      return FinishReasonV1::ContentFilter;
    }
    return std::nullopt;
  }
  // A candidate with a string finishReason counts as declined here because the caller only asks
  // when the parts are missing.
  if (const std::string* finish = typed::string_member(*candidate, "finishReason")) {
    return finish_reason(*finish);
  }
  return std::nullopt;
}

}  // namespace

// A plain string becomes one text part. A part list is mapped in order, and the first part that
// fails ends the call with that error.
std::expected<json::Value, ProviderError> gemini_parts(const chat::MessageContent& content) {
  json::Value parts = json::Value::empty_array();
  if (const auto* text = std::get_if<std::string>(&content.value)) {
    parts.push_back(object_with("text", json::Value(*text)));
    return parts;
  }
  for (const ContentPart& part : std::get<std::vector<ContentPart>>(content.value)) {
    auto mapped = part_value(part);
    if (!mapped) return mapped;
    parts.push_back(std::move(*mapped));
  }
  return parts;
}

std::expected<json::Value, ProviderError> encode_gemini_request(
    const chat::ChatRequestV1& request) {
  // The extension's validated fields are the starting body; the members set below overwrite any of
  // the same name.
  auto base = typed::validated_base(request, native_key);
  if (!base) return base;
  json::Value body = std::move(*base);
  // Built before the message loop, so a tool result can find a call that appears later in the
  // conversation.
  const CallNames names = call_names(request);

  json::Value system_parts = json::Value::empty_array();
  json::Value contents = json::Value::empty_array();
  for (const ChatMessageV1& message : request.messages) {
    switch (chat::role(message)) {
      case chat::Role::Developer:
      // System and developer messages both feed one systemInstruction, their parts concatenated in
      // message order.
      case chat::Role::System: {
        auto parts = gemini_parts(*typed::content_of(message));
        if (!parts) return parts;
        for (json::Value& part : parts->as_array()) system_parts.push_back(std::move(part));
        break;
      }
      case chat::Role::User: {
        auto parts = gemini_parts(std::get<ChatMessageV1::User>(message.value).content);
        if (!parts) return parts;
        json::Value content = json::Value::empty_object();
        content.set("role", json::Value("user"));
        content.set("parts", std::move(*parts));
        contents.push_back(std::move(content));
        break;
      }
      case chat::Role::Assistant: {
        auto content = assistant_content(std::get<ChatMessageV1::Assistant>(message.value));
        if (!content) return content;
        contents.push_back(std::move(*content));
        break;
      }
      case chat::Role::Tool: {
        auto content = tool_content(std::get<ChatMessageV1::Tool>(message.value), names);
        if (!content) return content;
        contents.push_back(std::move(*content));
        break;
      }
      // Function-role messages reject the whole request instead of being converted.
      case chat::Role::Function:
        return std::unexpected(ProviderError::invalid_request(
            "Gemini does not support legacy function-role messages; use tool"));
    }
  }

  // "contents" is always set, even when it is an empty array.
  body.set("contents", std::move(contents));
  if (!system_parts.as_array().empty()) {
    body.set("systemInstruction", object_with("parts", std::move(system_parts)));
  }
  if (!request.tools.empty()) {
    json::Value declarations = json::Value::empty_array();
    for (const chat::ToolDefinitionV1& tool : request.tools) {
      // All tools go as contract-serialized declarations inside a single "tools" entry.
      declarations.push_back(chat::serialize(tool));
    }
    json::Value tools = json::Value::empty_array();
    tools.push_back(object_with("functionDeclarations", std::move(declarations)));
    body.set("tools", std::move(tools));
  }
  if (request.tool_choice) body.set("toolConfig", tool_config(*request.tool_choice));

  // take() removes the extension's generationConfig, and it is set back only if the merge leaves
  // something. For example, base {"topK":40} with temperature 0.2 gives
  // {"topK":40,"temperature":0.2}.
  json::Value config = generation_config(body.take("generationConfig"), request);
  if (!config.as_object().empty()) body.set("generationConfig", std::move(config));
  return body;
}

typed::CompletionResult decode_gemini_response(json::Value body,
                                               const velmar_core::usage::ParsedUsage& facts,
                                               std::string_view fallback_model) {
  chat::ChatResponseV1 response;
  const json::Value* candidate = first_candidate(body);
  const json::Value* parts = parts_of(candidate);
  // A missing or non-array parts list is acceptable only as a declined answer. Otherwise the error
  // message depends on whether a candidate existed at all.
  if (parts == nullptr || !parts->is_array()) {
    auto declined = declined_reason(body, candidate);
    if (!declined) {
      return std::unexpected(
          ProviderError::transport_failure(candidate == nullptr ? "Gemini response has no candidate"
                                                                : "Gemini candidate has no parts"));
    }
    // On this path the response has no content or tool calls, only the finish reason.
    response.finish_reason = declined;
  } else {
    std::string answer;
    std::string reasoning;
    // Counts every part, not only calls, so a call in the third part that has no id gets a
    // generated id with number 2.
    std::uint64_t position = 0;
    for (const json::Value& part : parts->as_array()) {
      const json::Value* text = part.find("text");
      if (text != nullptr && text->is_string()) {
        (is_thought(part) ? reasoning : answer) += text->as_string();
      }
      if (const json::Value* call = part.find("functionCall")) {
        response.output.tool_calls.push_back(function_call(*call, position));
      }
      ++position;
    }
    // Content is set only when answer text exists, so a calls-only answer leaves content unset.
    if (!answer.empty()) response.output.content = chat::MessageContent{std::move(answer)};
    if (!reasoning.empty())
      response.extensions.emplace("reasoning", json::Value(std::move(reasoning)));
    if (const std::string* finish = typed::string_member(*candidate, "finishReason")) {
      response.finish_reason = finish_reason(*finish);
    }
  }
  if (const std::string* id = typed::string_member(body, "responseId")) response.id = *id;
  const std::string* model = typed::string_member(body, "modelVersion");
  // The response's own modelVersion wins; the caller's model is used only when it is absent.
  response.model = model != nullptr ? *model : std::string(fallback_model);
  response.usage = typed::usage_from_facts(facts, chat::UsageCompleteness::Final, 1);
  // The body is moved in last, after every read from it above.
  response.extensions.emplace(std::string(native_key), std::move(body));
  return response;
}

namespace {

using Event = chat::ChatStreamEventV1;

// What the decoder reads of one stream value. Values are walked member by
// member, building only these (the usage, which the transport reads, and the
// rest of the candidate are checked but not built); a repeated member counts
// with its last value, as in a whole read.
struct StreamValue {
  std::optional<json::Value> response_id{};
  std::optional<json::Value> model_version{};
  bool has_candidate = false;             // "candidates" is an array with a first element
  std::optional<json::Value> parts{};     // its content's "parts"
  std::optional<json::Value> finish{};    // its "finishReason"
  std::optional<json::Value> feedback{};  // "promptFeedback"
  std::optional<json::Value> error{};     // a failure after the stream began
};

// Fields are reset on entry, so a repeated "candidates" member counts with its last value. A
// non-array value is skipped, which leaves has_candidate false.
bool read_candidates(json::Reader& reader, StreamValue& v) {
  v.has_candidate = false;
  v.parts.reset();
  v.finish.reset();
  if (reader.peek() != json::Reader::Next::array) return json::skip(reader);
  if (!reader.begin_array()) return false;
  // Only the first element is walked; every later candidate is skipped.
  for (bool first = true;; first = false) {
    auto more = reader.next_element();
    if (!more) return false;
    if (!*more) return true;
    if (!first) {
      if (!json::skip(reader)) return false;
      continue;
    }
    v.has_candidate = true;
    const bool read = json::walk_object(reader, [&](std::string_view key, json::Reader& r) {
      if (key == "finishReason") return json::read_into(r, v.finish);
      if (key != "content") return json::skip(r);
      // Cleared at each "content" member, so a repeated content without "parts" leaves none.
      v.parts.reset();
      return json::walk_object(r, [&](std::string_view name, json::Reader& inner) {
        return name == "parts" ? json::read_into(inner, v.parts) : json::skip(inner);
      });
    });
    if (!read) return false;
  }
}

// The response's id and model are read only until the stream has started.
std::optional<StreamValue> read_stream_value(std::string_view line, bool started) {
  // Lines that are not data lines, and data that fails to parse, give nullopt, and on_line ignores
  // them.
  const std::optional<std::string_view> data = sse_data_text(line);
  if (!data) return std::nullopt;
  StreamValue v;
  const bool read = json::walk_members(*data, [&](std::string_view key, json::Reader& r) {
    if (key == "candidates") return read_candidates(r, v);
    if (key == "promptFeedback") return json::read_into(r, v.feedback);
    if (key == "error") return json::read_into(r, v.error);
    // Once started, these members are skipped because only the start event uses them.
    if (key == "responseId" && !started) return json::read_into(r, v.response_id);
    if (key == "modelVersion" && !started) return json::read_into(r, v.model_version);
    return json::skip(r);
  });
  if (!read) return std::nullopt;
  return v;
}

class GeminiStream final : public typed::StreamHandler {
 public:
  // Steps run in order: in-band error, a one-time start event, deltas and calls from the parts,
  // then the finish reason.
  void on_line(std::string_view line, typed::FrameContext& frame) override {
    std::optional<StreamValue> value = read_stream_value(line, started_);
    if (!value) return;
    // A failure once streaming began (an overloaded model) comes as a value
    // of its own; ending quietly would pass a cut-off answer for a whole one.
    if (!value->has_candidate) {
      // An "error" member counts only in a value with no candidate.
      if (auto message = typed::in_band_error_message(value->error)) {
        frame.fail(ProviderError::transport_failure(std::move(*message)));
        return;
      }
    }
    if (!started_) {
      started_ = true;
      const std::string* id = json::string_in(value->response_id);
      const std::string* model = json::string_in(value->model_version);
      // The first readable value starts the stream, using its id and model version, or the frame's
      // model when none is given.
      frame.emit(Event{
          Event::ResponseStart{.id = id != nullptr ? std::optional<std::string>(*id) : std::nullopt,
                               .model = model != nullptr ? *model : std::string(frame.model())}});
    }
    if (value->parts && value->parts->is_array()) on_parts(value->parts->as_array(), frame);
    if (!value->has_candidate) {
      // In a value without a candidate, a string blockReason ends the answer as content-filtered.
      // Otherwise the candidate's finishReason is kept, and a later value's reason replaces an
      // earlier one.
      if (value->feedback && typed::string_member(*value->feedback, "blockReason") != nullptr) {
        pending_finish_ = FinishReasonV1::ContentFilter;
      }
    } else if (const std::string* finish = json::string_in(value->finish)) {
      pending_finish_ = finish_reason(*finish);
    }
  }

  void after_chunk(typed::FrameContext& frame) override { partial_.after_chunk(frame); }

  void at_end(typed::FrameContext& frame) override {
    // A stream that never reported a finish reason ends with no Finish event.
    if (pending_finish_) frame.emit(Event{Event::Finish{.reason = *pending_finish_}});
  }

  // A finish reason (or a blocked prompt, Gemini's whole answer then) comes
  // with the last value.
  [[nodiscard]] bool message_ended() const override { return pending_finish_.has_value(); }

 private:
  void on_parts(const json::Array& parts, typed::FrameContext& frame) {
    // position counts every part. If the first value has calls at parts 0 and 2, they get indexes
    // 0 and 2 and call_base_ becomes 3; a call at part 1 of the next value then gets index 4.
    std::optional<std::uint32_t> last_index;
    std::uint32_t position = 0;
    for (const json::Value& part : parts) {
      if (const std::string* text = typed::string_member(part, "text")) {
        if (is_thought(part)) {
          frame.emit(Event{Event::ReasoningDelta{.delta = *text}});
        } else {
          frame.emit(Event{Event::TextDelta{.delta = *text}});
        }
      }
      if (const json::Value* call = part.find("functionCall")) {
        // A value's calls are numbered on from those of earlier values, so
        // that two calls of one stream never share an index or a generated id.
        const std::uint32_t index = call_base_ + position;
        typed::emit_whole_call(frame, index, function_call(*call, index));
        last_index = index;
      }
      ++position;
    }
    // call_base_ moves only when this value held a call.
    if (last_index) call_base_ = *last_index + 1;
  }

  // State kept across lines: whether ResponseStart was sent, the latest finish reason, the index
  // where the next value's calls begin, and the partial usage tracker.
  bool started_ = false;
  std::optional<FinishReasonV1> pending_finish_{};
  std::uint32_t call_base_ = 0;
  typed::PartialUsageTracker partial_{};
};

}  // namespace

// The model argument is unused; the start event takes the model from the frame.
std::unique_ptr<typed::StreamHandler> make_gemini_stream_handler(std::string_view) {
  return std::make_unique<GeminiStream>();
}

// Runs a fresh handler, made by this file's factory, over the chunk stream.
typed::EventStreamPtr decode_gemini_stream_inner(ChunkStreamPtr chunks, std::string model) {
  return typed::decode_stream(std::move(chunks), std::move(model), &make_gemini_stream_handler);
}

// Binds the encoder, whole-response decoder and stream handler factory under the "gemini" key over
// the given transport.
TypedGemini::TypedGemini(std::shared_ptr<const Provider> transport)
    : FunctionCodecProvider(native_key, std::move(transport),
                            typed::CodecFunctions{.encode = &encode_gemini_request,
                                                  .decode = &decode_gemini_response,
                                                  .stream_handler = &make_gemini_stream_handler}) {}

}  // namespace velmar_providers::gemini_typed
