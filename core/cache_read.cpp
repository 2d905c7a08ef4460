/*
 * Decides whether a provider's usage data carries a cache-read token count, by family, and reduces
 * the answer to a status (reported, absent or malformed) with the source OriginUsage.
 * `observe_cache_read` judges a whole buffered body along the family's path.
 * `observe_cache_read_stream` first decides whether a chunk is one worth judging and passes it, or
 * its nested part, to that same function. The remaining functions write observations and coverage
 * counters as JSON records and read an observation back in either object or two-element array
 * form.
 */
#include "core/cache_read.hpp"

#include <array>
#include <cassert>
#include <initializer_list>
#include <span>

#include "core/usage.hpp"

namespace velmar_core::cache_read {

namespace {

namespace json = velmar_platform::json;
using usage::UsageFamily;

CacheReadObservation judged(CacheReadStatus status) {
  return CacheReadObservation{status, CacheReadSource::OriginUsage};
}

// Only an unsigned integer up to `max_plausible_count` counts as reported; a negative, fractional,
// string or over-large value is malformed.
CacheReadStatus judge_leaf(const json::Value* leaf) {
  if (leaf == nullptr) return CacheReadStatus::Absent;
  if (leaf->is_u64() && leaf->as_u64() <= usage::max_plausible_count) {
    return CacheReadStatus::Reported;
  }
  return CacheReadStatus::Malformed;
}

// Walks `containers` from `body`, then judges `leaf` in the last one.
CacheReadStatus judge_path(const json::Value& body,
                           std::initializer_list<std::string_view> containers,
                           std::string_view leaf) {
  // Each container missing along the way is absent, but one present in the wrong shape, such as an
  // array, is malformed.
  if (!body.is_object()) return CacheReadStatus::Malformed;
  const json::Value* at = &body;
  for (std::string_view name : containers) {
    at = at->find(name);
    if (at == nullptr) return CacheReadStatus::Absent;
    if (!at->is_object()) return CacheReadStatus::Malformed;
  }
  return judge_leaf(at->find(leaf));
}

CacheReadStatus judge_openai_chat(const json::Value& body) {
  // The hit/miss dialect puts its cached count beside the prompt count; its
  // presence in any form decides which leaf is meant.
  if (const json::Value* u = body.find("usage"); u != nullptr && u->is_object()) {
    // Once the hit key exists it alone decides, so a string there is malformed instead of falling
    // back to `prompt_tokens_details`.
    if (const json::Value* hit = u->find("prompt_cache_hit_tokens"); hit != nullptr) {
      return judge_leaf(hit);
    }
  }
  return judge_path(body, {"usage", "prompt_tokens_details"}, "cached_tokens");
}

CacheReadStatus judge_cohere(const json::Value& body) {
  const json::Value* u = body.find("usage");
  // Cohere is never reported: a missing or object `usage` is absent, any other `usage` value is
  // malformed.
  if (u == nullptr || u->is_object()) return CacheReadStatus::Absent;
  return CacheReadStatus::Malformed;
}

bool has(const json::Value& v, std::string_view name) {
  return v.find(name) != nullptr;
}

// Enumerations read from their wire string, or from {"<wire string>": null}.
template <typename E, std::size_t N>
std::expected<E, std::string> read_enum(const json::Value& value,
                                        const velmar_platform::EnumNames<E, N>& names,
                                        std::string_view expected) {
  const std::string* text = nullptr;
  // Accepts either a bare string or a one-member object whose value is null, taking the member's
  // key as the name.
  if (value.is_string()) {
    text = &value.as_string();
  } else if (value.is_object() && value.as_object().size() == 1 &&
             value.as_object().front().second.is_null()) {
    text = &value.as_object().front().first;
  } else {
    return std::unexpected(json::frame::invalid_type(json::describe(value), expected));
  }
  if (auto found = names.find(*text)) return *found;
  // An unknown name is reported with the list of accepted names.
  return std::unexpected(json::frame::unknown_variant(*text, std::span(names.names)));
}

std::expected<CacheReadObservation, std::string> read_pair(const json::Value& status,
                                                           const json::Value& source) {
  // Status is read before source, so when both are bad only the status error is returned.
  auto st = read_enum(status, cache_read_status_names, "enum CacheReadStatus");
  if (!st) return std::unexpected(std::move(st.error()));
  auto so = read_enum(source, cache_read_source_names, "enum CacheReadSource");
  if (!so) return std::unexpected(std::move(so.error()));
  return CacheReadObservation{*st, *so};
}

}  // namespace

CacheReadObservation origin(CacheReadStatus status) noexcept {
  // The assert is active only in debug builds; without it, Unsupported is passed through like any
  // other status.
  assert(status != CacheReadStatus::Unsupported && "no origin judgement yields unsupported");
  return judged(status);
}

void serialize(const CacheReadObservation& o, std::string& out) {
  json::RecordWriter w(out);
  w.string("status", name(o.status));
  w.string("source", name(o.source));
  w.finish();
}

void serialize_member(const std::optional<CacheReadObservation>& o,
                      velmar_platform::json::RecordWriter& w) {
  // The member is written only when `coherent` yields a pair; otherwise the record gets no key at
  // all.
  if (auto pair = coherent(o)) serialize(*pair, w.key("cache_read_observation"));
}

velmar_platform::json::Value to_value(const CacheReadObservation& o) {
  json::Value v = json::Value::empty_object();
  // Uses the same keys and names as `serialize`, so both forms read back through
  // `read_observation`.
  v.set("status", json::Value(name(o.status)));
  v.set("source", json::Value(name(o.source)));
  return v;
}

void serialize(const CacheReadCoverage& c, std::string& out) {
  json::RecordWriter w(out);
  // The five counters are always written, zeros included, in this fixed order.
  w.u64("reported", c.reported);
  w.u64("absent", c.absent);
  w.u64("malformed", c.malformed);
  w.u64("unsupported", c.unsupported);
  w.u64("unknown", c.unknown);
  w.finish();
}

std::expected<CacheReadObservation, std::string> read_observation(const json::Value& value) {
  if (value.is_object()) {
    const json::Value* status = value.find("status");
    if (status == nullptr) return std::unexpected(json::frame::missing_field("status"));
    const json::Value* source = value.find("source");
    if (source == nullptr) return std::unexpected(json::frame::missing_field("source"));
    return read_pair(*status, *source);
  }
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    // The array form must be exactly [status, source]; for example, three items give an
    // invalid-length error before either one is read.
    if (items.size() != 2) {
      return std::unexpected(
          json::frame::invalid_length(items.size(), "struct CacheReadObservation with 2 elements"));
    }
    return read_pair(items[0], items[1]);
  }
  return std::unexpected(
      json::frame::invalid_type(json::describe(value), "struct CacheReadObservation"));
}

CacheReadObservation observe_cache_read(UsageFamily family, const json::Value& body) {
  switch (family) {
    case UsageFamily::OpenAiChat:
      return judged(judge_openai_chat(body));
    case UsageFamily::OpenAiResponses:
      return judged(judge_path(body, {"usage", "input_tokens_details"}, "cached_tokens"));
    case UsageFamily::Anthropic:
    case UsageFamily::Bedrock:
      return judged(judge_path(body, {"usage"}, "cache_read_input_tokens"));
    case UsageFamily::Gemini:
      return judged(judge_path(body, {"usageMetadata"}, "cachedContentTokenCount"));
    case UsageFamily::Cohere:
      return judged(judge_cohere(body));
    // Ollama is always absent; nothing in the body is looked at.
    case UsageFamily::Ollama:
      return judged(CacheReadStatus::Absent);
  }
  // A code outside the enumeration (a cast from a bad integer) has no path.
  return judged(CacheReadStatus::Absent);
}

std::optional<CacheReadObservation> observe_cache_read_stream(UsageFamily family,
                                                              const json::Value& chunk) {
  switch (family) {
    case UsageFamily::OpenAiChat: {
      const json::Value* u = chunk.find("usage");
      // A chunk without a `usage` key is not judged at all, so it adds no observation.
      if (u == nullptr) return std::nullopt;
      if (!u->is_null()) return observe_cache_read(family, chunk);
      // A null usage rides on every delta when usage reporting is on; only
      // the closing chunk (no choices left) is the final one.
      const json::Value* choices = chunk.find("choices");
      if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) {
        return observe_cache_read(family, chunk);
      }
      return std::nullopt;
    }
    case UsageFamily::OpenAiResponses: {
      const json::Value* response = chunk.find("response");
      // Reads usage from a nested `response` when there is one, otherwise from the chunk itself.
      const json::Value& r = response != nullptr ? *response : chunk;
      const json::Value* u = r.find("usage");
      if (u == nullptr) return std::nullopt;
      if (!u->is_null()) return observe_cache_read(family, r);
      if (const json::Value* type = chunk.find("type"); type != nullptr && type->is_string()) {
        const std::string& t = type->as_string();
        // A null usage on these early events is expected, so they are skipped; a null usage on any
        // other event is judged.
        if (t == "response.created" || t == "response.in_progress") return std::nullopt;
      }
      return observe_cache_read(family, r);
    }
    case UsageFamily::Anthropic: {
      const json::Value* type = chunk.find("type");
      if (type == nullptr || !type->is_string()) return std::nullopt;
      const std::string& t = type->as_string();
      if (t == "message_start") {
        const json::Value* message = chunk.find("message");
        // On message_start the usage sits inside `message`, so that object is what gets judged,
        // not the chunk.
        if (message != nullptr && has(*message, "usage"))
          return observe_cache_read(family, *message);
        return std::nullopt;
      }
      if (t == "message_delta" && has(chunk, "usage")) return observe_cache_read(family, chunk);
      return std::nullopt;
    }
    case UsageFamily::Gemini:
      if (has(chunk, "usageMetadata")) return observe_cache_read(family, chunk);
      return std::nullopt;
    case UsageFamily::Cohere: {
      if (has(chunk, "usage")) return observe_cache_read(family, chunk);
      const json::Value* delta = chunk.find("delta");
      // Cohere's usage may sit at the top level or inside `delta`; the top level is checked first.
      if (delta != nullptr && has(*delta, "usage")) return observe_cache_read(family, *delta);
      return std::nullopt;
    }
    case UsageFamily::Ollama: {
      const json::Value* done = chunk.find("done");
      // Only the chunk that has `done` set to true is judged; a `done` that is not a bool counts
      // as not done.
      if (done != nullptr && done->is_bool() && done->as_bool()) {
        return observe_cache_read(family, chunk);
      }
      return std::nullopt;
    }
    case UsageFamily::Bedrock:
      if (has(chunk, "usage")) return observe_cache_read(family, chunk);
      return std::nullopt;
  }
  // A family code cast from outside the enumeration yields no observation.
  return std::nullopt;
}

}  // namespace velmar_core::cache_read
