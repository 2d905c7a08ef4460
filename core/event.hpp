// The neutral usage event: one record per model call saying who called which
// provider and model, how many tokens of each kind it used, how sure those
// counts are and how long it took. It carries no prices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cache_read.hpp"
#include "core/chat_usage.hpp"
#include "core/usage.hpp"
#include "platform/enum_names.hpp"

namespace velmar_core::event {

// The cost basis of the backend that served a call.
enum class Backend : std::uint8_t {
  External,    // a provider's API, billed in tokens
  SelfHosted,  // billed in GPU hours; token counts are for display only
};
inline constexpr auto backend_names =
    velmar_platform::enum_names<Backend>("external", "self_hosted");
static_assert(backend_names.size() == static_cast<std::size_t>(Backend::SelfHosted) + 1);
[[nodiscard]] constexpr std::string_view name(Backend v) {
  return backend_names.name(v);
}

// Fields in wire order. Optional members are left out of the JSON when absent.
struct UsageEvent {
  std::string schema_version{};
  std::string request_id{};
  std::string occurred_at{};  // RFC 3339, when the usage was finalised
  std::string provider{};
  std::string model{};
  Backend backend = Backend::External;
  std::optional<std::string> virtual_key_id{};
  std::optional<std::string> subject_id{};
  std::optional<std::string> group_id{};
  std::optional<std::string> route{};
  std::optional<std::string> session_id{};
  std::optional<std::string> idempotency_key{};
  std::optional<std::string> run_id{};
  std::optional<std::string> step_id{};
  std::optional<std::string> parent_id{};
  std::optional<std::string> trace_context{};  // a W3C "traceparent" value
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  // Written only when coherent.
  std::optional<cache_read::CacheReadObservation> cache_read_observation{};
  chat::UsageCompleteness usage_completeness = chat::UsageCompleteness::Unavailable;
  chat::UsageBasis usage_basis = chat::UsageBasis::ProviderReported;
  std::uint32_t attempts = 1;
  std::optional<std::string> outcome{};  // "success", "error", "cancelled", ...
  std::optional<std::string> upstream_request_id{};
  std::optional<double> gpu_seconds{};  // self-hosted backends only
  std::optional<std::uint64_t> duration_ms{};
  std::optional<chat::LatencySource> duration_source{};
  std::optional<std::uint64_t> time_to_first_token_ms{};
  std::optional<chat::LatencySource> time_to_first_token_source{};
  std::optional<std::uint64_t> reasoning_tokens{};  // absent: no separate count reported
  // true: reasoning inside tokens_out; false: separate; absent: older accounting.
  std::optional<bool> reasoning_included{};
  bool operator==(const UsageEvent&) const = default;
};

// A new event: schema version "1", counts 0, completeness unavailable, basis
// provider_reported, one attempt, every optional field absent. The trailing
// underscore keeps the name of the operation clear of the keyword.
[[nodiscard]] UsageEvent new_(std::string request_id, std::string occurred_at, std::string provider,
                              std::string model, Backend backend);

// The setters take the event and hand it back, so that building reads as one
// chain; an absent argument clears its field.
[[nodiscard]] UsageEvent with_attribution(UsageEvent event, std::string virtual_key_id,
                                          std::optional<std::string> subject_id,
                                          std::optional<std::string> group_id);
[[nodiscard]] UsageEvent with_session(UsageEvent event, std::optional<std::string> session_id);
[[nodiscard]] UsageEvent with_route(UsageEvent event, std::optional<std::string> route);

// Copies parsed usage onto the event: the observation only when coherent (an
// incoherent or absent one clears the event's), reasoning tokens only when not
// 0, the four counts, reasoning_included, each reported latency with source
// origin (an unreported one leaves the event's alone), completeness
// unavailable -> final, attempts at least 1, outcome "success" when unset.
// The basis is left alone.
[[nodiscard]] UsageEvent apply(const usage::ParsedUsage& usage, UsageEvent event);
void apply_in_place(const usage::ParsedUsage& usage, UsageEvent& event);

// Appends the event as one compact JSON object, members in declaration order.
void serialize(const UsageEvent& event, std::string& out);

}  // namespace velmar_core::event
