#include "core/event.hpp"

#include <utility>

#include "core/contract.hpp"
#include "platform/json.hpp"

namespace velmar_core::event {

namespace {

namespace json = velmar_platform::json;

void optional_string(json::RecordWriter& w, std::string_view key,
                     const std::optional<std::string>& v) {
  if (v) w.string(key, *v);
}

void optional_u64(json::RecordWriter& w, std::string_view key,
                  const std::optional<std::uint64_t>& v) {
  if (v) w.u64(key, *v);
}

void optional_source(json::RecordWriter& w, std::string_view key,
                     const std::optional<chat::LatencySource>& v) {
  if (v) w.string(key, chat::name(*v));
}

}  // namespace

UsageEvent new_(std::string request_id, std::string occurred_at, std::string provider,
                std::string model, Backend backend) {
  UsageEvent e;
  e.schema_version = std::string(contract::wire_contract_version);
  e.request_id = std::move(request_id);
  e.occurred_at = std::move(occurred_at);
  e.provider = std::move(provider);
  e.model = std::move(model);
  e.backend = backend;
  return e;
}

UsageEvent with_attribution(UsageEvent event, std::string virtual_key_id,
                            std::optional<std::string> subject_id,
                            std::optional<std::string> group_id) {
  event.virtual_key_id = std::move(virtual_key_id);
  event.subject_id = std::move(subject_id);
  event.group_id = std::move(group_id);
  return event;
}

UsageEvent with_session(UsageEvent event, std::optional<std::string> session_id) {
  event.session_id = std::move(session_id);
  return event;
}

UsageEvent with_route(UsageEvent event, std::optional<std::string> route) {
  event.route = std::move(route);
  return event;
}

void apply_in_place(const usage::ParsedUsage& usage, UsageEvent& event) {
  event.cache_read_observation = cache_read::coherent(usage.cache_read_observation);
  event.reasoning_tokens =
      usage.reasoning_tokens != 0 ? std::optional(usage.reasoning_tokens) : std::nullopt;
  event.tokens_in = usage.tokens_in;
  event.tokens_out = usage.tokens_out;
  event.cache_creation_tokens = usage.cache_creation_tokens;
  event.cache_read_tokens = usage.cache_read_tokens;
  event.reasoning_included = usage.reasoning_included;
  if (usage.duration_ms) {
    event.duration_ms = usage.duration_ms;
    event.duration_source = chat::LatencySource::Origin;
  }
  if (usage.time_to_first_token_ms) {
    event.time_to_first_token_ms = usage.time_to_first_token_ms;
    event.time_to_first_token_source = chat::LatencySource::Origin;
  }
  if (event.usage_completeness == chat::UsageCompleteness::Unavailable) {
    event.usage_completeness = chat::UsageCompleteness::Final;
  }
  if (event.attempts == 0) event.attempts = 1;
  if (!event.outcome) event.outcome = "success";
}

UsageEvent apply(const usage::ParsedUsage& usage, UsageEvent event) {
  apply_in_place(usage, event);
  return event;
}

void serialize(const UsageEvent& e, std::string& out) {
  json::RecordWriter w(out);
  w.string("schema_version", e.schema_version);
  w.string("request_id", e.request_id);
  w.string("occurred_at", e.occurred_at);
  w.string("provider", e.provider);
  w.string("model", e.model);
  w.string("backend", name(e.backend));
  optional_string(w, "virtual_key_id", e.virtual_key_id);
  optional_string(w, "subject_id", e.subject_id);
  optional_string(w, "group_id", e.group_id);
  optional_string(w, "route", e.route);
  optional_string(w, "session_id", e.session_id);
  optional_string(w, "idempotency_key", e.idempotency_key);
  optional_string(w, "run_id", e.run_id);
  optional_string(w, "step_id", e.step_id);
  optional_string(w, "parent_id", e.parent_id);
  optional_string(w, "trace_context", e.trace_context);
  w.u64("tokens_in", e.tokens_in);
  w.u64("tokens_out", e.tokens_out);
  w.u64("cache_creation_tokens", e.cache_creation_tokens);
  w.u64("cache_read_tokens", e.cache_read_tokens);
  if (auto o = cache_read::coherent(e.cache_read_observation)) {
    cache_read::serialize(*o, w.key("cache_read_observation"));
  }
  w.string("usage_completeness", chat::name(e.usage_completeness));
  w.string("usage_basis", chat::name(e.usage_basis));
  w.u64("attempts", e.attempts);
  optional_string(w, "outcome", e.outcome);
  optional_string(w, "upstream_request_id", e.upstream_request_id);
  if (e.gpu_seconds) w.f64("gpu_seconds", *e.gpu_seconds);
  optional_u64(w, "duration_ms", e.duration_ms);
  optional_source(w, "duration_source", e.duration_source);
  optional_u64(w, "time_to_first_token_ms", e.time_to_first_token_ms);
  optional_source(w, "time_to_first_token_source", e.time_to_first_token_source);
  optional_u64(w, "reasoning_tokens", e.reasoning_tokens);
  if (e.reasoning_included) w.boolean("reasoning_included", *e.reasoning_included);
  w.finish();
}

}  // namespace velmar_core::event
