/*
 * Builds usage events and writes them out. new_ starts from a default event stamped with the wire
 * contract version; the with_ setters take an event by value, overwrite their fields and return
 * it, so building reads as one chain. apply_in_place copies parsed usage counts and latencies onto
 * an existing event and fills in completeness, attempt and outcome defaults without overwriting
 * values already set; apply is its by-value form. serialize writes every field in the struct's
 * order, with absent optional members left out.
 */
#include "core/event.hpp"

#include <utility>

#include "core/contract.hpp"
#include "platform/json.hpp"

namespace velmar_core::event {

namespace json = velmar_platform::json;

UsageEvent new_(std::string request_id, std::string occurred_at, std::string provider,
                std::string model, Backend backend) {
  UsageEvent e;
  // Taken from the contract constant, so every event built here carries the same version the
  // contract declares.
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
  // The key id is always set here, while an absent subject or group clears any value the event
  // already had.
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
  // A count of 0 is treated as not reported, so a provider that reports 0 reasoning tokens gives
  // the same event as one that reports none.
  event.reasoning_tokens =
      usage.reasoning_tokens != 0 ? std::optional(usage.reasoning_tokens) : std::nullopt;
  event.tokens_in = usage.tokens_in;
  event.tokens_out = usage.tokens_out;
  event.cache_creation_tokens = usage.cache_creation_tokens;
  event.cache_read_tokens = usage.cache_read_tokens;
  event.reasoning_included = usage.reasoning_included;
  // A latency is overwritten only when the usage carries one, and is then marked Origin; a
  // Boundary value already on the event is kept when the usage has none.
  if (usage.duration_ms) {
    event.duration_ms = usage.duration_ms;
    event.duration_source = chat::LatencySource::Origin;
  }
  if (usage.time_to_first_token_ms) {
    event.time_to_first_token_ms = usage.time_to_first_token_ms;
    event.time_to_first_token_source = chat::LatencySource::Origin;
  }
  // Only Unavailable is promoted; a Partial record from an interrupted stream stays Partial rather
  // than becoming Final.
  if (event.usage_completeness == chat::UsageCompleteness::Unavailable) {
    event.usage_completeness = chat::UsageCompleteness::Final;
  }
  // Only 0 is raised to 1; a retried call's higher count, such as 3, is kept.
  if (event.attempts == 0) event.attempts = 1;
  // An outcome set earlier, such as "error", is left as it is.
  if (!event.outcome) event.outcome = "success";
}

UsageEvent apply(const usage::ParsedUsage& usage, UsageEvent event) {
  apply_in_place(usage, event);
  return event;
}

// The four counts, completeness, basis and attempts are always written; gpu_seconds is written as
// a number only when present.
void serialize(const UsageEvent& e, std::string& out) {
  json::RecordWriter w(out);
  w.string("schema_version", e.schema_version);
  w.string("request_id", e.request_id);
  w.string("occurred_at", e.occurred_at);
  w.string("provider", e.provider);
  w.string("model", e.model);
  w.string("backend", name(e.backend));
  w.optional_string("virtual_key_id", e.virtual_key_id);
  w.optional_string("subject_id", e.subject_id);
  w.optional_string("group_id", e.group_id);
  w.optional_string("route", e.route);
  w.optional_string("session_id", e.session_id);
  w.optional_string("idempotency_key", e.idempotency_key);
  w.optional_string("run_id", e.run_id);
  w.optional_string("step_id", e.step_id);
  w.optional_string("parent_id", e.parent_id);
  w.optional_string("trace_context", e.trace_context);
  w.u64("tokens_in", e.tokens_in);
  w.u64("tokens_out", e.tokens_out);
  w.u64("cache_creation_tokens", e.cache_creation_tokens);
  w.u64("cache_read_tokens", e.cache_read_tokens);
  cache_read::serialize_member(e.cache_read_observation, w);
  w.string("usage_completeness", chat::name(e.usage_completeness));
  w.string("usage_basis", chat::name(e.usage_basis));
  w.u64("attempts", e.attempts);
  w.optional_string("outcome", e.outcome);
  w.optional_string("upstream_request_id", e.upstream_request_id);
  if (e.gpu_seconds) w.f64("gpu_seconds", *e.gpu_seconds);
  w.optional_u64("duration_ms", e.duration_ms);
  chat::optional_source(w, "duration_source", e.duration_source);
  w.optional_u64("time_to_first_token_ms", e.time_to_first_token_ms);
  chat::optional_source(w, "time_to_first_token_source", e.time_to_first_token_source);
  w.optional_u64("reasoning_tokens", e.reasoning_tokens);
  if (e.reasoning_included) w.boolean("reasoning_included", *e.reasoning_included);
  w.finish();
}

}  // namespace velmar_core::event
