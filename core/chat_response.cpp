/*
 * Writes the documents sent to the host as compact JSON, appending to a caller's string. Each
 * writer opens a RecordWriter on the output, writes members in a fixed order and calls finish() to
 * close the object. Nested documents are written by serializing straight into the text that key()
 * returns, so a child object lands in place after its key with no extra buffer. The stream-event
 * writer takes its tag from stream_event_names by variant index, then writes the fields of the
 * alternative it holds. The to_json overloads run the same writers on a fresh string.
 */
#include "core/chat_response.hpp"

#include <type_traits>

namespace velmar_core::chat {

namespace json = velmar_platform::json;

// Content is written only when present and tool_calls only when non-empty, so an output with
// neither and no refusal writes {}.
void serialize(const AssistantOutputV1& output, std::string& out) {
  json::RecordWriter w(out);
  if (output.content) serialize(*output.content, w.key("content"));
  if (!output.tool_calls.empty()) {
    // The array is built by hand on the raw text after the key: a comma goes before every call but
    // the first, so two calls write as [a,b].
    std::string& o = w.key("tool_calls");
    o += '[';
    for (std::size_t i = 0; i < output.tool_calls.size(); ++i) {
      if (i > 0) o += ',';
      serialize(output.tool_calls[i], o);
    }
    o += ']';
  }
  w.optional_string("refusal", output.refusal);
  w.finish();
}

// The four counts, completeness, basis and attempts are always written, so a default record still
// carries "tokens_in":0 and "attempts":1; every optional count or text is dropped when absent.
void serialize(const UsageV2& usage, std::string& out) {
  json::RecordWriter w(out);
  w.u64("tokens_in", usage.tokens_in);
  w.u64("tokens_out", usage.tokens_out);
  w.u64("cache_creation_tokens", usage.cache_creation_tokens);
  w.u64("cache_read_tokens", usage.cache_read_tokens);
  cache_read::serialize_member(usage.cache_read_observation, w);
  w.optional_u64("audio_input_tokens", usage.audio_input_tokens);
  w.optional_u64("audio_output_tokens", usage.audio_output_tokens);
  w.optional_u64("reasoning_tokens", usage.reasoning_tokens);
  // Written only when known, and false is written as false rather than left out, since false and
  // absent mean different accountings.
  if (usage.reasoning_included) w.boolean("reasoning_included", *usage.reasoning_included);
  w.optional_u64("accepted_prediction_tokens", usage.accepted_prediction_tokens);
  w.optional_u64("rejected_prediction_tokens", usage.rejected_prediction_tokens);
  w.string("completeness", name(usage.completeness));
  w.string("basis", name(usage.basis));
  w.u64("attempts", usage.attempts);
  w.optional_string("outcome", usage.outcome);
  w.optional_string("upstream_request_id", usage.upstream_request_id);
  w.optional_u64("duration_ms", usage.duration_ms);
  optional_source(w, "duration_source", usage.duration_source);
  w.optional_u64("time_to_first_token_ms", usage.time_to_first_token_ms);
  optional_source(w, "time_to_first_token_source", usage.time_to_first_token_source);
  w.finish();
}

// code, message and retryable always appear; http_status is written only when the provider gave
// one, and details only when the map has entries.
void serialize(const ProviderErrorV1& error, std::string& out) {
  json::RecordWriter w(out);
  w.string("code", error.code);
  w.string("message", error.message);
  w.boolean("retryable", error.retryable);
  if (error.http_status) w.u64("http_status", *error.http_status);
  w.optional_string("provider", error.provider);
  w.optional_string("request_id", error.request_id);
  if (!error.details.empty()) serialize(error.details, w.key("details"));
  w.finish();
}

// output and usage are always written as nested objects, even when they hold nothing, while an
// empty extensions map is left out.
void serialize(const ChatResponseV1& response, std::string& out) {
  json::RecordWriter w(out);
  w.string("schema_version", response.schema_version);
  w.optional_string("id", response.id);
  w.string("model", response.model);
  serialize(response.output, w.key("output"));
  if (response.finish_reason) w.string("finish_reason", name(*response.finish_reason));
  serialize(response.usage, w.key("usage"));
  if (!response.extensions.empty()) serialize(response.extensions, w.key("extensions"));
  w.finish();
}

void serialize(const ChatStreamEventV1& event, std::string& out) {
  using Event = ChatStreamEventV1;
  json::RecordWriter w(out);
  // The tag is written before the payload, and the string is chosen by the variant's index; the
  // header's static_assert checks only that the counts match, so the two lists must be kept in the
  // same order.
  w.string("event", stream_event_names[event.value.index()]);
  // Each branch is chosen at compile time for the alternative held; the final static_assert stops
  // a new alternative from compiling until it gets its own branch here.
  std::visit(
      [&w](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Event::ResponseStart>) {
          // Written even when absent, as null, so the event has one shape whether or
          // not the provider sent an id.
          if (e.id) {
            w.string("id", *e.id);
          } else {
            w.null("id");
          }
          w.string("model", e.model);
        } else if constexpr (std::is_same_v<E, Event::TextDelta> ||
                             std::is_same_v<E, Event::ReasoningDelta> ||
                             std::is_same_v<E, Event::RefusalDelta>) {
          // The three delta kinds have one shape and differ only in their "event" tag.
          w.string("delta", e.delta);
        } else if constexpr (std::is_same_v<E, Event::ToolCallStart>) {
          // The index is written first so a reader can tie the start, argument pieces and end of
          // one call together.
          w.u64("index", e.index);
          w.string("id", e.id);
          w.string("name", e.name);
        } else if constexpr (std::is_same_v<E, Event::ToolCallArgumentsDelta>) {
          w.u64("index", e.index);
          w.string("delta", e.delta);
        } else if constexpr (std::is_same_v<E, Event::ToolCallEnd>) {
          w.u64("index", e.index);
        } else if constexpr (std::is_same_v<E, Event::Usage>) {
          serialize(e.usage, w.key("usage"));
        } else if constexpr (std::is_same_v<E, Event::Finish>) {
          w.string("reason", name(e.reason));
        } else {
          static_assert(std::is_same_v<E, Event::Error>);
          serialize(e.error, w.key("error"));
        }
      },
      event.value);
  w.finish();
}

std::string to_json(const ChatResponseV1& response) {
  std::string out;
  serialize(response, out);
  return out;
}

std::string to_json(const ChatStreamEventV1& event) {
  std::string out;
  serialize(event, out);
  return out;
}

std::string to_json(const ProviderErrorV1& error) {
  std::string out;
  serialize(error, out);
  return out;
}

}  // namespace velmar_core::chat
