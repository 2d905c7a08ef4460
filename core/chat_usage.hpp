// How trustworthy a usage record is and who measured its latencies; shared by
// the chat contract's usage record and by the usage event.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/enum_names.hpp"
#include "platform/json.hpp"

namespace velmar_core::chat {

// How complete the counts of a usage record are.
enum class UsageCompleteness : std::uint8_t {
  Final,        // the provider's final counts for the logical call
  Partial,      // part of the call only (an interrupted stream)
  Unavailable,  // no counts could be obtained
};

// Where the counts came from, independent of how complete they are.
enum class UsageBasis : std::uint8_t {
  ProviderReported,  // every category came from the provider
  Estimated,         // at least one category derived from a byte count
};

// Which side of the provider boundary measured a latency value. There is no
// default: a latency without a source is a legacy or unmeasured record.
enum class LatencySource : std::uint8_t {
  Origin,    // reported by the model-serving origin
  Boundary,  // measured around the provider call because the origin omitted it
};

inline constexpr UsageCompleteness default_usage_completeness = UsageCompleteness::Unavailable;
inline constexpr UsageBasis default_usage_basis = UsageBasis::ProviderReported;

inline constexpr auto usage_completeness_names =
    velmar_platform::enum_names<UsageCompleteness>("final", "partial", "unavailable");
inline constexpr auto usage_basis_names =
    velmar_platform::enum_names<UsageBasis>("provider_reported", "estimated");
inline constexpr auto latency_source_names =
    velmar_platform::enum_names<LatencySource>("origin", "boundary");

static_assert(usage_completeness_names.size() ==
              static_cast<std::size_t>(UsageCompleteness::Unavailable) + 1);
static_assert(usage_basis_names.size() == static_cast<std::size_t>(UsageBasis::Estimated) + 1);
static_assert(latency_source_names.size() == static_cast<std::size_t>(LatencySource::Boundary) + 1);

// Wire texts.
[[nodiscard]] constexpr std::string_view name(UsageCompleteness v) {
  return usage_completeness_names.name(v);
}
[[nodiscard]] constexpr std::string_view name(UsageBasis v) {
  return usage_basis_names.name(v);
}
[[nodiscard]] constexpr std::string_view name(LatencySource v) {
  return latency_source_names.name(v);
}

// The wire text as a JSON string value (used to publish schema defaults).
[[nodiscard]] velmar_platform::json::Value serialize(UsageCompleteness v);
[[nodiscard]] velmar_platform::json::Value serialize(UsageBasis v);
[[nodiscard]] velmar_platform::json::Value serialize(LatencySource v);

// A record member holding a latency source, written only when present.
inline void optional_source(velmar_platform::json::RecordWriter& w, std::string_view key,
                            const std::optional<LatencySource>& v) {
  if (v) w.string(key, name(*v));
}

}  // namespace velmar_core::chat
