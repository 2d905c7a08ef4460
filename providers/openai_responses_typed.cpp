/*
 * Translates chat requests to and from the OpenAI Responses wire format. Encoding turns each chat
 * message into Responses input items; the ChatGPT Codex profile moves developer and system text
 * into "instructions" and forces streaming. Decoding reads a buffered response's output array.
 * `ResponsesStream` turns server-sent events into chat stream events and tracks each open tool
 * call's arguments in `StreamedToolArguments`, so a final "done" text can be reconciled with the
 * deltas already emitted. `StreamAggregate` folds a stream back into one response, which is how
 * the Codex profile serves completions, and `TypedOpenAiResponses` picks between that path and the
 * plain codec path by profile.
 */
#include "providers/openai_responses_typed.hpp"

#include <utility>
#include <variant>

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

// Every encoding failure in this file is an InvalidRequest carrying one of the fixed messages
// above.
std::unexpected<ProviderError> invalid(std::string_view message) {
  return std::unexpected(ProviderError::invalid_request(std::string(message)));
}

// Assistant history is written as "output_text" and every other side as "input_text".
json::Value text_item(bool assistant_side, std::string text) {
  return json::Value(json::Object{{"text", json::Value(std::move(text))},
                                  {"type", assistant_side ? "output_text" : "input_text"}});
}

json::Value message_item(std::string_view role, json::Array content) {
  return json::Value(json::Object{{"content", json::Value(std::move(content))},
                                  {"role", json::Value(role)},
                                  {"type", "message"}});
}

// An unset strict flag is sent as a default-constructed value rather than being left out.
json::Value tool_object(const chat::ToolDefinitionV1& tool) {
  return json::Value(
      json::Object{{"description", typed::optional_string(tool.description)},
                   {"name", json::Value(tool.name)},
                   {"parameters", tool.parameters},
                   {"strict", tool.strict ? json::Value(*tool.strict) : json::Value()},
                   {"type", "function"}});
}

// A "json_schema" response format is flattened into the Responses form; any
// other value is the format as it stands.
json::Value text_format(const json::Value& response_format) {
  // Any format whose "type" is not the string "json_schema" passes through unchanged, for example
  // {"type":"json_object"}.
  const json::Value* type = response_format.find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "json_schema") {
    return response_format;
  }
  const json::Value* schema = response_format.find("json_schema");
  // Guards against a missing "json_schema" member, so each lookup below then yields nothing.
  auto member = [&](std::string_view name) -> const json::Value* {
    return schema == nullptr ? nullptr : schema->find(name);
  };
  const json::Value* name = member("name");
  const json::Value* body = member("schema");
  const json::Value* strict = member("strict");
  // The nested members are lifted to the top level. For example,
  // {"type":"json_schema","json_schema":{"name":"x","schema":S}} becomes
  // {"name":"x","schema":S,"strict":false,"type":"json_schema"}. A missing strict defaults to
  // false, and a missing name or schema becomes an empty value.
  return json::Value(json::Object{{"name", name ? *name : json::Value()},
                                  {"schema", body ? *body : json::Value()},
                                  {"strict", strict ? *strict : json::Value(false)},
                                  {"type", "json_schema"}});
}

void apply_reasoning_effort(json::Value& body, const std::string& effort) {
  // `take` removes the member; an existing "reasoning" object keeps its other members and gains
  // "effort".
  std::optional<json::Value> reasoning = body.take("reasoning");
  if (!reasoning) reasoning = json::Value::empty_object();
  // A "reasoning" value that is not an object is put back unchanged, and the effort is then not
  // sent.
  if (reasoning->is_object()) reasoning->set("effort", json::Value(effort));
  body.set("reasoning", std::move(*reasoning));
}

bool is_instruction(const ChatMessageV1& m) {
  const chat::Role r = chat::role(m);
  return r == chat::Role::Developer || r == chat::Role::System;
}

// White space alone counts as blank, so "  \n" is blank.
bool is_blank(std::string_view s) {
  return text::trim(s).empty();
}

}  // namespace

std::expected<json::Value, ProviderError> encode_response_content_part(const ContentPart& part,
                                                                       bool assistant_side) {
  // The checks run in this order: text is accepted on either side, and audio is refused on either
  // side. Any other part is refused on the assistant side. On the user side an image becomes
  // "input_image" and whatever alternative is left becomes "input_file".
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
          return json::Value(json::Object{{"detail", typed::optional_string(p.detail)},
                                          {"image_url", json::Value(p.image_url)},
                                          {"type", "input_image"}});
        } else {
          return json::Value(json::Object{{"file_data", typed::optional_string(p.file_data)},
                                          {"file_id", typed::optional_string(p.file_id)},
                                          {"filename", typed::optional_string(p.filename)},
                                          {"type", "input_file"}});
        }
      },
      part.value);
}

std::expected<json::Value, ProviderError> response_message(std::string_view role,
                                                           const chat::MessageContent& content,
                                                           bool assistant_side) {
  json::Array items;
  // A plain string becomes a single text item. A part list maps one part to one item, and the
  // first failing part aborts the whole message.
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
  // Appends zero or more items to `items` for one message; nothing is appended when encoding
  // fails.
  const chat::Role r = chat::role(m);
  switch (r) {
    case chat::Role::Developer:
    case chat::Role::System:
    case chat::Role::User: {
      // Under Codex, developer and system messages are left out of the input because
      // `codex_instructions` gathers them into "instructions".
      if (profile == ResponsesProfile::ChatGptCodex && r != chat::Role::User) return {};
      auto item = response_message(chat::name(r), *typed::content_of(m), false);
      if (!item) return std::unexpected(std::move(item.error()));
      items.push_back(std::move(*item));
      return {};
    }
    case chat::Role::Assistant: {
      const auto& a = std::get<ChatMessageV1::Assistant>(m.value);
      // One assistant turn can yield several items in this order: its text message, a separate
      // refusal message, then one "function_call" item per call. A turn with none of these adds
      // nothing.
      if (a.content) {
        auto item = response_message("assistant", *a.content, true);
        if (!item) return std::unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
      }
      if (a.refusal) {
        json::Array refusal;
        refusal.push_back(
            json::Value(json::Object{{"refusal", json::Value(*a.refusal)}, {"type", "refusal"}}));
        items.push_back(message_item("assistant", std::move(refusal)));
      }
      for (const chat::ToolCallV1& call : a.tool_calls) {
        // Arguments are sent as the stored text, unparsed, and the call id becomes "call_id" so a
        // later tool message can link to it.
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
        // A part-list tool output is converted by `typed::contract_parts`, while a string output
        // is sent as a JSON string.
        output = typed::contract_parts(std::get<std::vector<ContentPart>>(t.content.value));
      }
      items.push_back(json::Value(json::Object{{"call_id", json::Value(t.tool_call_id)},
                                               {"output", std::move(output)},
                                               {"type", "function_call_output"}}));
      return {};
    }
    case chat::Role::Function:
      return invalid(function_role_message);
  }
  // Reached only for a role value outside the listed cases; it succeeds and adds nothing.
  return {};
}

std::expected<std::optional<std::string>, ProviderError> codex_instructions(
    const std::vector<ChatMessageV1>& messages) {
  // Joins the text of every developer and system message in order. Messages are separated by
  // "\n\n" and the part texts within a message are concatenated directly. For example, system "Be
  // brief" followed by developer parts ["A","B"] gives "Be brief\n\nAB".
  std::string joined;
  bool first = true;
  for (const ChatMessageV1& m : messages) {
    if (!is_instruction(m)) continue;
    // The separator is added even after an empty message, so "" followed by "X" gives "\n\nX".
    if (!first) joined += "\n\n";
    first = false;
    const chat::MessageContent& content = *typed::content_of(m);
    if (const auto* s = std::get_if<std::string>(&content.value)) {
      joined += *s;
      continue;
    }
    for (const ContentPart& part : std::get<std::vector<ContentPart>>(content.value)) {
      const auto* t = std::get_if<ContentPart::Text>(&part.value);
      // Any non-text part in an instruction message fails the whole request.
      if (t == nullptr) return invalid(codex_text_only_message);
      joined += t->text;
    }
  }
  // No instruction messages, or only white space across all of them, yields nothing rather than an
  // empty string.
  if (is_blank(joined)) return std::nullopt;
  return joined;
}

json::Value encode_tool_choice(const chat::ToolChoiceV1& choice) {
  // A named function becomes {"name":…,"type":"function"}; a mode becomes its name as a bare
  // string.
  if (const auto* named = std::get_if<chat::ToolChoiceV1::Function>(&choice.value)) {
    return json::Value(json::Object{{"name", json::Value(named->name)}, {"type", "function"}});
  }
  return json::Value(chat::name(std::get<chat::ToolChoiceMode>(choice.value)));
}

std::expected<json::Value, ProviderError> encode_responses_request_for_profile(
    const chat::ChatRequestV1& request, ResponsesProfile profile) {
  // The body starts from what `validated_base` builds under the key "openai_responses"; its errors
  // come before the stop and seed checks.
  auto base = typed::validated_base(request, "openai_responses");
  // The base already has this function's return type, so its error is returned as it stands.
  if (!base) return base;
  json::Value body = std::move(*base);
  if (request.stop) return invalid(stop_message);
  if (request.seed) return invalid(seed_message);

  json::Array input;
  input.reserve(request.messages.size());
  for (const ChatMessageV1& m : request.messages) {
    if (auto ok = encode_input_message(m, profile, input); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // `take` removes "input_items" in every case. An array's items are appended after the encoded
  // messages; any other value is dropped.
  if (std::optional<json::Value> extra = body.take("input_items"); extra && extra->is_array()) {
    for (json::Value& item : extra->as_array()) input.push_back(std::move(item));
  }
  // "model" and "input" are set after the base, so they override any base values.
  body.set("model", json::Value(request.model));
  body.set("input", json::Value(std::move(input)));

  // An empty tool list leaves "tools" as the base had it.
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
  // The format goes under "text.format", which replaces any "text" member the base had.
  if (request.response_format) {
    body.set("text", json::Value(json::Object{{"format", text_format(*request.response_format)}}));
  }
  // Applied after the base, so any other members of the base's "reasoning" object survive.
  if (request.reasoning_effort) apply_reasoning_effort(body, *request.reasoning_effort);
  // Everything below applies to the Codex profile only.
  if (profile == ResponsesProfile::Standard) return body;

  // The base's own instructions win, but only when they hold more than white
  // space; they are sent as given, untrimmed.
  std::optional<std::string> instructions;
  if (const json::Value* base = body.find("instructions");
      base != nullptr && base->is_string() && !is_blank(base->as_string())) {
    instructions = base->as_string();
  }
  // `codex_instructions` is called even when the base's instructions win, so a non-text
  // instruction part still fails the request.
  auto from_messages = codex_instructions(request.messages);
  if (!from_messages) return std::unexpected(std::move(from_messages.error()));
  // When neither the base nor the messages hold non-blank text, `instructions` stays empty and the
  // request fails below.
  if (!instructions) instructions = std::move(*from_messages);
  if (!instructions) return invalid(codex_required_message);
  body.set("instructions", json::Value(std::move(*instructions)));
  // "store" and "stream" are forced, and "temperature" and "max_output_tokens" are removed even
  // when the request set them above.
  body.set("store", json::Value(false));
  body.set("stream", json::Value(true));
  (void)body.take("temperature");
  (void)body.take("max_output_tokens");
  // An existing "include" is kept as given, even if it lacks "reasoning.encrypted_content".
  if (body.find("include") == nullptr) {
    json::Array include;
    include.emplace_back("reasoning.encrypted_content");
    body.set("include", json::Value(std::move(include)));
  }
  return body;
}

// ---------------------------------------------------------------------------
// Decoding.

namespace {

using Event = chat::ChatStreamEventV1;

constexpr std::string_view native_key = "openai_responses";
constexpr std::string_view no_output_message = "OpenAI Responses response has no output array";
constexpr std::string_view conflict_message = "conflicting completed tool arguments";
constexpr std::string_view delta_without_call_message = "tool arguments delta without an open call";
constexpr std::string_view delta_after_completion_message = "tool arguments delta after completion";
constexpr std::string_view done_without_call_message =
    "completed tool arguments without an open call";
constexpr std::string_view stream_error_message = "OpenAI Responses stream error";

ProviderError failure(std::string_view message) {
  return ProviderError::transport_failure(std::string(message));
}

// Maps "incomplete_details.reason" values; any other reason gets whatever `finish_lookup` returns
// for no match.
constexpr typed::FinishEntry incomplete_reasons[] = {
    {"max_output_tokens", chat::FinishReasonV1::Length},
    {"content_filter", chat::FinishReasonV1::ContentFilter},
};

// The outcome that a response status stands for.
constexpr std::pair<std::string_view, std::string_view> status_outcomes[] = {
    {"completed", "success"},
    {"incomplete", "incomplete"},
    {"failed", "error"},
};

// A missing or unlisted status, such as "in_progress", gives "unknown".
std::string outcome_of(const json::Value& response) {
  if (const std::string* status = typed::string_member(response, "status")) {
    for (const auto& [wire, outcome] : status_outcomes) {
      if (*status == wire) return std::string(outcome);
    }
  }
  return "unknown";
}

// Lets a terminal event report tool calls even after their items were closed and dropped from the
// stream's open set.
bool holds_function_call(const json::Value& response) {
  const json::Value* output = response.find("output");
  if (output == nullptr || !output->is_array()) return false;
  for (const json::Value& item : output->as_array()) {
    const std::string* type = typed::string_member(item, "type");
    if (type != nullptr && *type == "function_call") return true;
  }
  return false;
}

// The event types whose first appearance stands for a response_start that the
// upstream did not send.
bool starts_implicitly(std::string_view type) {
  return type == "response.output_text.delta" || type == "response.output_item.added" ||
         type == "response.function_call_arguments.delta" || type == "response.refusal.delta";
}

// The members of a stream event that the decoder reads; the identifiers and
// sequence numbers that every delta carries are skipped unbuilt.
constexpr std::string_view event_members[] = {"arguments", "delta",        "error",    "item",
                                              "message",   "output_index", "response", "type"};

// The kept form of a low surrogate, as json::Unicode::keep_edges reads one
// that starts a string: its three-byte generalised UTF-8.
std::string kept_low_surrogate(char32_t low) {
  // For example, low = 0xDC00 gives the bytes ED B0 80. The lead byte is fixed at 0xED, which
  // covers all of 0xDC00–0xDFFF.
  return {static_cast<char>(0xED), static_cast<char>(0x80 | ((low >> 6) & 0x3F)),
          static_cast<char>(0x80 | (low & 0x3F))};
}

// What `final_text` adds to `received` (both joined), or nothing when
// `received` is not where it starts. A high surrogate or an incomplete
// sequence that ends `received` is still held by the stream's frame, so the
// rest begins with what completes it there.
std::optional<std::string> rest_after(std::string_view received, std::string_view final_text) {
  // `candidate` counts the trailing bytes of `received` that may still join with later text, and
  // `settled` is the part before them. With no candidate, received "{\"a\":" and final "{\"a\":1}"
  // give "1}". A final text that does not start with `settled` gives nothing, which callers treat
  // as a conflict.
  const std::size_t candidate = json::join_candidate_at_end(received);
  const std::string_view settled = received.substr(0, received.size() - candidate);
  if (!final_text.starts_with(settled)) return std::nullopt;
  std::string_view tail = final_text.substr(settled.size());
  if (candidate == 0) return std::string(tail);
  const std::string_view held = received.substr(settled.size());
  // The usual case: the held bytes reappear at the start of the tail. For example, if received
  // ends with C3 (the first byte of "é") and the tail starts with C3 A9, the rest starts at A9.
  if (tail.starts_with(held)) return std::string(tail.substr(held.size()));
  // Where nothing completed it, the final text reads it as one U+FFFD, as
  // the frame lets it go when the rest does not complete it either.
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  if (tail.starts_with(replacement)) return std::string(tail.substr(replacement.size()));
  // Only a high surrogate may stand as a whole character in the final text.
  const auto high = json::kept_high_surrogate_at_end(held);
  if (!high || tail.empty()) return std::nullopt;
  std::size_t end = 0;
  const char32_t code = text::decode_one(tail, end);
  // U+FFFD and every other character below U+10000 has no surrogate half.
  if (code < 0x10000 || 0xD800 + ((code - 0x10000) >> 10) != *high) return std::nullopt;
  return kept_low_surrogate(0xDC00 + ((code - 0x10000) & 0x3FF)) + std::string(tail.substr(end));
}

// State: `open_` maps output_index to that call's arguments so far, `started_` records whether a
// response_start has been emitted, and `finish_emitted_` records whether a terminal event has been
// handled. Every event leaves through `emit` so that held halves are let go consistently.
class ResponsesStream final : public typed::StreamHandler {
 public:
  void on_line(std::string_view line, typed::FrameContext& frame) override {
    // Only the members listed in `event_members` are built. A non-data line, or a line with no
    // string "type", is ignored; so is any type not listed below.
    std::optional<json::Value> value = typed::sse_data_members(line, event_members);
    if (!value) return;
    const std::string* type_text = typed::string_member(*value, "type");
    if (type_text == nullptr) return;
    const std::string_view type = *type_text;
    // Covers streams whose first content event comes before any response.created; the id is then
    // unknown and the model comes from the frame.
    if (!started_ && starts_implicitly(type)) {
      emit(frame,
           Event{Event::ResponseStart{.id = std::nullopt, .model = std::string(frame.model())}});
      started_ = true;
    }
    if (type == "response.output_text.delta") {
      if (const std::string* delta = typed::string_member(*value, "delta")) {
        emit(frame, Event{Event::TextDelta{.delta = *delta}});
      }
    } else if (type == "response.function_call_arguments.delta") {
      on_arguments_delta(*value, frame);
    } else if (type == "response.created") {
      // The id and model are read from the nested response, with the model falling back to the
      // frame's.
      const std::string* id = typed::string_at(*value, "/response/id");
      const std::string* model = typed::string_at(*value, "/response/model");
      emit(frame, Event{Event::ResponseStart{
                      .id = id != nullptr ? std::optional<std::string>(*id) : std::nullopt,
                      .model = model != nullptr ? *model : std::string(frame.model())}});
      started_ = true;
    } else if (type == "response.refusal.delta") {
      if (const std::string* delta = typed::string_member(*value, "delta")) {
        emit(frame, Event{Event::RefusalDelta{.delta = *delta}});
      }
    } else if (type == "response.reasoning_summary_text.delta") {
      if (const std::string* delta = typed::string_member(*value, "delta")) {
        emit(frame, Event{Event::ReasoningDelta{.delta = *delta}});
      }
    } else if (type == "response.output_item.added") {
      on_item_added(*value, frame);
    } else if (type == "response.function_call_arguments.done") {
      on_arguments_done(*value, frame);
    } else if (type == "response.output_item.done") {
      on_item_done(*value, frame);
    } else if (type == "response.completed") {
      on_terminal(*value, "success", frame);
    } else if (type == "response.incomplete") {
      on_terminal(*value, "incomplete", frame);
    } else if (type == "response.failed") {
      on_terminal(*value, "error", frame);
    } else if (type == "error") {
      on_error(*value, frame);
    }
  }

  void at_end(typed::FrameContext& frame) override {
    // A stream that ends without a terminal event still yields a Finish with reason Unknown; calls
    // still open then get no ToolCallEnd.
    if (!finish_emitted_)
      emit(frame, Event{Event::Finish{.reason = chat::FinishReasonV1::Unknown}});
  }

  // Completed, incomplete and failed responses all end the message.
  [[nodiscard]] bool message_ended() const override { return finish_emitted_; }

 private:
  // Passes `event` on. The frame lets go of a held half (as U+FFFD) at any
  // event but a usage record or a further delta of the same call's
  // arguments, so the calls' received text lets go of it alike and stays
  // what the host got.
  void emit(typed::FrameContext& frame, Event event) {
    // Usage events leave every held half in place. A delta for one call leaves only that call's
    // half in place and lets go of the others. Any other event lets go on every open call.
    if (!std::holds_alternative<Event::Usage>(event.value)) {
      const auto* delta = std::get_if<Event::ToolCallArgumentsDelta>(&event.value);
      for (auto& [index, call] : open_) {
        if (delta == nullptr || delta->index != index) call.let_go();
      }
    }
    frame.emit(std::move(event));
  }

  static std::uint32_t index_of(const json::Value& value) {
    return typed::tool_index(value.find("output_index"));
  }

  void emit_rest(std::uint32_t index, std::string rest, typed::FrameContext& frame) {
    if (!rest.empty()) {
      emit(frame, Event{Event::ToolCallArgumentsDelta{.index = index, .delta = std::move(rest)}});
    }
  }

  // Only a "function_call" item with a string call_id and name opens a call. Items of other types,
  // such as messages, are ignored here.
  void on_item_added(const json::Value& value, typed::FrameContext& frame) {
    const json::Value* item = value.find("item");
    if (item == nullptr) return;
    const std::string* item_type = typed::string_member(*item, "type");
    const std::string* call_id = typed::string_member(*item, "call_id");
    const std::string* name = typed::string_member(*item, "name");
    if (item_type == nullptr || *item_type != "function_call" || call_id == nullptr ||
        name == nullptr) {
      return;
    }
    const std::uint32_t index = index_of(value);
    StreamedToolArguments& call = open_[index];
    // Reusing an output_index resets that slot, dropping any earlier arguments for it.
    call = StreamedToolArguments{};
    emit(frame, Event{Event::ToolCallStart{.index = index, .id = *call_id, .name = *name}});
    const std::string* arguments = typed::string_member(*item, "arguments");
    // Arguments already present in the added item are emitted as the call's first delta. They
    // carry the same index, so `emit` does not let them go.
    if (arguments != nullptr && !arguments->empty()) {
      call.receive(*arguments);
      emit(frame, Event{Event::ToolCallArgumentsDelta{.index = index, .delta = *arguments}});
    }
  }

  void on_arguments_delta(const json::Value& value, typed::FrameContext& frame) {
    const std::string* delta = typed::string_member(value, "delta");
    // A delta that is not a string is ignored.
    if (delta == nullptr) return;
    const std::uint32_t index = index_of(value);
    const auto it = open_.find(index);
    if (it == open_.end()) {
      frame.fail(failure(delta_without_call_message));
      return;
    }
    // After completion only an empty delta is accepted; it is still received and emitted.
    if (it->second.is_completed && !delta->empty()) {
      frame.fail(failure(delta_after_completion_message));
      return;
    }
    it->second.receive(*delta);
    emit(frame, Event{Event::ToolCallArgumentsDelta{.index = index, .delta = *delta}});
  }

  void on_arguments_done(const json::Value& value, typed::FrameContext& frame) {
    const std::string* arguments = typed::string_member(value, "arguments");
    if (arguments == nullptr) return;
    const std::uint32_t index = index_of(value);
    const auto it = open_.find(index);
    if (it == open_.end()) {
      frame.fail(failure(done_without_call_message));
      return;
    }
    // `complete` returns the part of the final text not yet streamed. Sending it as one more delta
    // makes the host's joined deltas equal the final arguments; a mismatch fails the stream.
    auto rest = it->second.complete(*arguments);
    if (!rest) {
      frame.fail(std::move(rest.error()));
      return;
    }
    emit_rest(index, std::move(*rest), frame);
  }

  void on_item_done(const json::Value& value, typed::FrameContext& frame) {
    // An index with no open call, such as a message item, is ignored, and so is a second "done"
    // for an index already closed.
    const std::uint32_t index = index_of(value);
    const auto it = open_.find(index);
    if (it == open_.end()) return;
    StreamedToolArguments call = std::move(it->second);
    // The call is erased before checking its final text, so a conflict fails the stream without a
    // ToolCallEnd.
    open_.erase(it);
    if (const std::string* arguments = typed::string_at(value, "/item/arguments")) {
      // If "arguments.done" already completed the call, this must match exactly and adds nothing.
      auto rest = call.complete(*arguments);
      if (!rest) {
        frame.fail(std::move(rest.error()));
        return;
      }
      emit_rest(index, std::move(*rest), frame);
    }
    emit(frame, Event{Event::ToolCallEnd{.index = index}});
  }

  void on_terminal(const json::Value& value, std::string_view outcome, typed::FrameContext& frame) {
    // A missing "response" reads as an empty value, so the finish is Unknown unless calls are
    // open.
    const json::Value no_response;
    const json::Value* found = value.find("response");
    const json::Value& response = found != nullptr ? *found : no_response;
    // A missing or null "usage" is no usage: a zero "final" record here would
    // also hide the transport's own facts.
    const json::Value* usage = response.find("usage");
    if (usage != nullptr && !usage->is_null()) {
      if (auto facts = velmar_core::usage::parse_openai_responses_usage(response)) {
        // Emitted before ToolCallEnd and Finish; a usage record that fails to parse is simply not
        // sent.
        chat::UsageV2 record = usage_v2(response, *facts);
        record.attempts = frame.attempts();
        record.outcome = std::string(outcome);
        emit(frame, Event{Event::Usage{.usage = std::move(record)}});
        frame.set_usage_sent();
      }
    }
    // Computed before `open_` is cleared. Calls still open are ended in ascending index order
    // because `open_` is an ordered map.
    const bool has_tool_calls = !open_.empty() || holds_function_call(response);
    for (const auto& [index, call] : open_) emit(frame, Event{Event::ToolCallEnd{.index = index}});
    open_.clear();
    emit(frame, Event{Event::Finish{.reason = response_finish_reason(response, has_tool_calls)}});
    finish_emitted_ = true;
  }

  static void on_error(const json::Value& value, typed::FrameContext& frame) {
    std::string message(stream_error_message);
    // If "/error/message" exists but is not a string, the default message stays and the top-level
    // "message" is not consulted.
    if (const json::Value* nested = value.pointer("/error/message")) {
      if (nested->is_string()) message = nested->as_string();
    } else if (const std::string* top = typed::string_member(value, "message")) {
      message = *top;
    }
    frame.fail(ProviderError::transport_failure(std::move(message)));
  }

  // Ordered by output_index, so the ToolCallEnd events emitted at the terminal come out in
  // ascending index order.
  std::map<std::uint32_t, StreamedToolArguments> open_{};
  bool started_ = false;
  bool finish_emitted_ = false;
};

}  // namespace

void StreamedToolArguments::receive(std::string_view delta) {
  // `join_kept` appends the delta in the same kept form that `rest_after` and `complete` compare
  // against.
  json::join_kept(received_text, delta);
}

void StreamedToolArguments::let_go() {
  // Once completed, the text is final and stays as it is; before that, `settle_kept` lets go of a
  // held half in the same way the frame does.
  if (!is_completed) json::settle_kept(received_text);
}

std::expected<std::string, ProviderError> StreamedToolArguments::complete(
    std::string_view final_text) {
  std::string final_joined;
  // The final text is joined the same way as the received text, so both are compared in the same
  // form.
  json::join_kept(final_joined, final_text);
  // A second completion must equal the first exactly and yields nothing new.
  if (is_completed) {
    if (final_joined != received_text) return std::unexpected(failure(conflict_message));
    return std::string();
  }
  auto rest = rest_after(received_text, final_joined);
  if (!rest) return std::unexpected(failure(conflict_message));
  // The first completion stores the final text as received, so a later `let_go` leaves it alone.
  received_text = std::move(final_joined);
  is_completed = true;
  return std::move(*rest);
}

chat::FinishReasonV1 response_finish_reason(const json::Value& response, bool has_tool_calls) {
  // Tool calls take precedence over any status. Otherwise "completed" gives Stop, and "incomplete"
  // is mapped through its "incomplete_details.reason", so "max_output_tokens" gives Length. Any
  // other status, such as "failed", gives Unknown.
  if (has_tool_calls) return chat::FinishReasonV1::ToolCalls;
  const std::string* status = typed::string_member(response, "status");
  if (status == nullptr) return chat::FinishReasonV1::Unknown;
  if (*status == "completed") return chat::FinishReasonV1::Stop;
  if (*status != "incomplete") return chat::FinishReasonV1::Unknown;
  const std::string* reason = typed::string_at(response, "/incomplete_details/reason");
  return reason != nullptr ? typed::finish_lookup(incomplete_reasons, *reason)
                           : chat::FinishReasonV1::Unknown;
}

chat::UsageV2 usage_v2(const json::Value& response, const velmar_core::usage::ParsedUsage& facts) {
  // The counts and latencies come from the transport's facts, while the reasoning tokens and
  // outcome are read from the body. `attempts` is left at 0; the stream path overwrites it from
  // the frame.
  chat::UsageV2 usage{
      .tokens_in = facts.tokens_in,
      .tokens_out = facts.tokens_out,
      .cache_creation_tokens = facts.cache_creation_tokens,
      .cache_read_tokens = facts.cache_read_tokens,
      .cache_read_observation = velmar_core::cache_read::coherent(facts.cache_read_observation),
      .reasoning_tokens =
          typed::count_at(response, "/usage/output_tokens_details/reasoning_tokens"),
      .reasoning_included = facts.reasoning_included,
      .completeness = chat::UsageCompleteness::Final,
      .basis = chat::UsageBasis::ProviderReported,
      .attempts = 0,
      .outcome = outcome_of(response),
      .duration_ms = facts.duration_ms,
      .time_to_first_token_ms = facts.time_to_first_token_ms,
  };
  // A latency source is set only for a latency that is present.
  if (usage.duration_ms) usage.duration_source = chat::LatencySource::Origin;
  if (usage.time_to_first_token_ms) usage.time_to_first_token_source = chat::LatencySource::Origin;
  return usage;
}

typed::CompletionResult decode_responses_response(json::Value body,
                                                  const velmar_core::usage::ParsedUsage& facts,
                                                  std::string_view fallback_model) {
  // Any body without an "output" array fails before anything is read.
  const json::Value* output = body.find("output");
  if (output == nullptr || !output->is_array()) {
    return std::unexpected(failure(no_output_message));
  }
  chat::ChatResponseV1 response;
  std::string text;
  std::string refusal;
  // All "output_text" parts of all message items are concatenated in order, and refusals the same
  // way. Other item types are skipped.
  for (const json::Value& item : output->as_array()) {
    const std::string* type = typed::string_member(item, "type");
    if (type == nullptr) continue;
    if (*type == "message") {
      const json::Value* parts = item.find("content");
      if (parts == nullptr || !parts->is_array()) continue;
      for (const json::Value& part : parts->as_array()) {
        const std::string* part_type = typed::string_member(part, "type");
        if (part_type == nullptr) continue;
        if (*part_type == "output_text") {
          if (const std::string* t = typed::string_member(part, "text")) text += *t;
        } else if (*part_type == "refusal") {
          if (const std::string* r = typed::string_member(part, "refusal")) refusal += *r;
        }
      }
    } else if (*type == "function_call") {
      const std::string* call_id = typed::string_member(item, "call_id");
      const std::string* name = typed::string_member(item, "name");
      // A function call without a string call_id or name is dropped. Missing arguments become an
      // empty string, and each kept call also carries its raw item under the native key.
      if (call_id == nullptr || name == nullptr) continue;
      const std::string* arguments = typed::string_member(item, "arguments");
      chat::ToolCallV1 call{.id = *call_id,
                            .name = *name,
                            .arguments = arguments != nullptr ? *arguments : std::string()};
      call.extensions.emplace(native_key, item);
      response.output.tool_calls.push_back(std::move(call));
    }
  }
  if (const std::string* id = typed::string_member(body, "id")) response.id = *id;
  const std::string* model = typed::string_member(body, "model");
  response.model = model != nullptr ? *model : std::string(fallback_model);
  // Empty text or refusal leaves the field unset rather than empty.
  if (!text.empty()) response.output.content = chat::MessageContent{std::move(text)};
  if (!refusal.empty()) response.output.refusal = std::move(refusal);
  response.finish_reason = response_finish_reason(body, !response.output.tool_calls.empty());
  response.usage = usage_v2(body, facts);
  // The body is moved into the extensions only after every read of it, because `output` and the
  // string pointers above point into it.
  response.extensions.emplace(native_key, std::move(body));
  return response;
}

// The model argument is unused; the handler takes the model from the frame when it needs one.
std::unique_ptr<typed::StreamHandler> make_responses_stream_handler(std::string_view) {
  return std::make_unique<ResponsesStream>();
}

typed::EventStreamPtr decode_responses_stream_inner(ChunkStreamPtr chunks, std::string model) {
  return typed::decode_stream(std::move(chunks), std::move(model), &make_responses_stream_handler);
}

// ---------------------------------------------------------------------------
// Aggregation.

StreamAggregate::StreamAggregate(std::string model) : model_(std::move(model)) {
  usage_.attempts = 0;  // a record's default is 1; here 0 means "not known yet"
}

// A later ResponseStart overwrites id and model. A ToolCallStart at a used index replaces that
// call, and deltas for an unknown index are dropped. Events not listed, such as reasoning deltas
// and ToolCallEnd, leave no trace in the result.
void StreamAggregate::add(const Event& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Event::ResponseStart>) {
          id_ = e.id;
          model_ = e.model;
        } else if constexpr (std::is_same_v<E, Event::TextDelta>) {
          text_ += e.delta;
        } else if constexpr (std::is_same_v<E, Event::RefusalDelta>) {
          refusal_ += e.delta;
        } else if constexpr (std::is_same_v<E, Event::ToolCallStart>) {
          calls_[e.index] = chat::ToolCallV1{.id = e.id, .name = e.name};
        } else if constexpr (std::is_same_v<E, Event::ToolCallArgumentsDelta>) {
          if (const auto it = calls_.find(e.index); it != calls_.end()) {
            it->second.arguments += e.delta;
          }
        } else if constexpr (std::is_same_v<E, Event::Finish>) {
          finish_ = e.reason;
        } else if constexpr (std::is_same_v<E, Event::Usage>) {
          add_usage(e.usage);
        }
      },
      event.value);
}

// An incoming coherent cache-read observation replaces the kept one, unless it equals the origin's
// Absent marker while an observation is already kept.
void StreamAggregate::add_usage(const chat::UsageV2& usage) {
  using velmar_core::cache_read::CacheReadStatus;
  std::optional<velmar_core::cache_read::CacheReadObservation> observation =
      velmar_core::cache_read::coherent(usage_.cache_read_observation);
  if (const auto incoming = velmar_core::cache_read::coherent(usage.cache_read_observation)) {
    const bool absent = *incoming == velmar_core::cache_read::origin(CacheReadStatus::Absent);
    if (!absent || !observation) observation = incoming;
  }
  // An Unavailable record only supplies `attempts` while none is known. Any other record replaces
  // the whole usage, after which the merged observation is put back.
  if (usage.completeness == chat::UsageCompleteness::Unavailable) {
    if (usage_.attempts == 0) usage_.attempts = usage.attempts;
  } else {
    usage_ = usage;
  }
  usage_.cache_read_observation = observation;
}

// Rvalue-qualified because it moves every member out. Calls come out in index order.
chat::ChatResponseV1 StreamAggregate::finish() && {
  chat::ChatResponseV1 response;
  response.id = std::move(id_);
  response.model = std::move(model_);
  if (!text_.empty()) response.output.content = chat::MessageContent{std::move(text_)};
  response.output.tool_calls.reserve(calls_.size());
  for (auto& [index, call] : calls_) response.output.tool_calls.push_back(std::move(call));
  if (!refusal_.empty()) response.output.refusal = std::move(refusal_);
  response.finish_reason = finish_;
  response.usage = std::move(usage_);
  // 0 still means no usage record ever supplied the count, so the response reports one attempt.
  if (response.usage.attempts == 0) response.usage.attempts = 1;
  response.extensions.emplace(
      native_key,
      json::Value(json::Object{{"transport", json::Value("chatgpt_codex_stream_aggregate")}}));
  return response;
}

velmar_platform::rt::Task<typed::CompletionResult> aggregate_stream(typed::EventStreamPtr stream,
                                                                    std::string model) {
  StreamAggregate fold(std::move(model));
  while (true) {
    // An empty item ends the stream. An error item returns that error at once, and everything
    // folded so far is discarded.
    auto item = co_await stream->next();
    if (!item) break;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    fold.add(**item);
  }
  co_return std::move(fold).finish();
}

// ---------------------------------------------------------------------------
// The provider.

TypedOpenAiResponses::TypedOpenAiResponses(std::string slug,
                                           std::shared_ptr<const Provider> transport,
                                           ResponsesProfile profile)
    : CodecProvider(
          typed::CodecTraits{
              .native_key = native_key, .frame_validates = false, .keeps_outcome = true},
          std::move(slug), std::move(transport)),
      profile_(profile) {}

velmar_platform::rt::Task<typed::CompletionResult> TypedOpenAiResponses::complete(
    typed::ChatRequestV1 request, typed::Headers headers) const {
  // Under Codex the transport refuses a plain completion, so the request is streamed and the
  // events are folded into one response.
  if (profile_ == ResponsesProfile::ChatGptCodex) {
    return complete_codex(std::move(request), std::move(headers), nullptr);
  }
  return CodecProvider::complete(std::move(request), std::move(headers));
}

velmar_platform::rt::Task<typed::CompletionResult> TypedOpenAiResponses::complete_observed(
    typed::ChatRequestV1 request, typed::Headers headers, typed::AttemptPtr attempt) const {
  if (profile_ == ResponsesProfile::ChatGptCodex) {
    return complete_codex(std::move(request), std::move(headers), std::move(attempt));
  }
  return CodecProvider::complete_observed(std::move(request), std::move(headers),
                                          std::move(attempt));
}

velmar_platform::rt::Task<typed::CompletionResult> TypedOpenAiResponses::complete_codex(
    typed::ChatRequestV1 request, typed::Headers headers, typed::AttemptPtr attempt) const {
  // Copied before the request is moved, so the aggregate has a model until a ResponseStart
  // supplies one.
  std::string model = request.model;
  auto opened = co_await stream_inner(std::move(request), std::move(headers), std::move(attempt));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto response = co_await aggregate_stream(std::move(*opened), std::move(model));
  co_return response;
}

std::expected<json::Value, ProviderError> TypedOpenAiResponses::encode(
    const typed::ChatRequestV1& request) const {
  // The stored profile chooses between the standard body and the Codex adjustments.
  return encode_responses_request_for_profile(request, profile_);
}

typed::CompletionResult TypedOpenAiResponses::decode(json::Value body,
                                                     const velmar_core::usage::ParsedUsage& usage,
                                                     std::string_view model) const {
  return decode_responses_response(std::move(body), usage, model);
}

std::unique_ptr<typed::StreamHandler> TypedOpenAiResponses::stream_handler(
    std::string_view model) const {
  return make_responses_stream_handler(model);
}

}  // namespace velmar_providers::openai_responses_typed
