// Folding usage events into one row per value of an attribution dimension:
// exact token sums, the billable total that budgets are enforced on, how the
// cache-read figures were observed, and approximate latency percentiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/cache_read.hpp"
#include "core/event.hpp"
#include "platform/enum_names.hpp"

namespace velmar_core::stats {

enum class Dimension : std::uint8_t { Subject, Group, Provider, Model, Key, Session, Run, Total };

// Canonical names; `parse_dimension` also accepts the aliases below.
inline constexpr auto dimension_names = velmar_platform::enum_names<Dimension>(
    "subject", "group", "provider", "model", "key", "session", "run", "total");
static_assert(dimension_names.size() == static_cast<std::size_t>(Dimension::Total) + 1);
[[nodiscard]] constexpr std::string_view name(Dimension v) {
  return dimension_names.name(v);
}

struct DimensionAlias {
  std::string_view name;
  Dimension dimension;
};
inline constexpr DimensionAlias dimension_aliases[] = {
    {"user", Dimension::Subject},
    {"virtual_key", Dimension::Key},
};

// Special row keys, used as they stand; an attribute equal to one of them
// shares that row.
inline constexpr std::string_view TOTAL_KEY = "total";
inline constexpr std::string_view NONE_KEY = "(none)";
inline constexpr std::string_view OVERFLOW_KEY = "(overflow)";

inline constexpr std::size_t default_cap = 1024;

// Trims Unicode white space, lower-cases A-Z only, then matches a name or an
// alias exactly. Nothing for any other text, the empty text included.
[[nodiscard]] std::optional<Dimension> parse_dimension(std::string_view name);

// The event's attribute for the dimension (a view into the event, or
// TOTAL_KEY), or nothing when the event lacks it.
[[nodiscard]] std::optional<std::string_view> key_of(Dimension dimension,
                                                     const event::UsageEvent& event);
std::optional<std::string_view> key_of(Dimension, event::UsageEvent&&) = delete;

// The tokens a call is charged for: input, cache creation, cache read and
// output, plus reasoning when it is reported as separate from the output (or,
// when not stated, when it exceeds the output, as older accounting did).
// Saturates at 2^64-1. Budgets are charged by this same rule.
[[nodiscard]] std::uint64_t billable_tokens(const event::UsageEvent& event);

struct LatencySummary {
  std::uint64_t samples = 0;  // calls that reported a duration
  std::uint64_t p50_ms = 0;   // nearest rank
  std::uint64_t p95_ms = 0;
  std::optional<std::uint64_t> ttft_p50_ms{};  // over its own, possibly smaller, sample
  bool operator==(const LatencySummary&) const = default;
};

// One row; fields in wire order.
struct UsageAggregateV1 {
  std::string key{};
  std::uint64_t calls = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::optional<cache_read::CacheReadCoverage> cache_read_coverage{};
  std::uint64_t reasoning_tokens = 0;
  // Summed per call: not derivable from the other sums, since the reasoning
  // fold is decided call by call.
  std::uint64_t billable_tokens = 0;
  std::optional<LatencySummary> latency{};
  bool operator==(const UsageAggregateV1&) const = default;
};

// Folds one event into one row. Every sum saturates at 2^64-1. Coverage that
// does not add up to the row's calls is first reset to "all unknown".
void add(UsageAggregateV1& row, const event::UsageEvent& event);

// Nearest-rank p50 and p95 of the durations and p50 of the times to first
// token; nothing when there are no durations (whatever the times to first token).
[[nodiscard]] std::optional<LatencySummary> from_samples(std::span<const std::uint64_t> durations,
                                                         std::span<const std::uint64_t> ttfts);

void serialize(const LatencySummary& summary, std::string& out);
void serialize(const UsageAggregateV1& row, std::string& out);
// A compact JSON array of rows.
void serialize(std::span<const UsageAggregateV1> rows, std::string& out);

// Rows per key of one dimension. At most `cap` distinct keys get rows of their
// own; later keys share the OVERFLOW_KEY row. Latency samples are kept whole.
class UsageAggregator {
 public:
  // Cap 1024.
  [[nodiscard]] static UsageAggregator new_(Dimension dimension);
  [[nodiscard]] static UsageAggregator with_cap(Dimension dimension, std::size_t cap);

  void add(const event::UsageEvent& event);
  // Copies of the rows with their latency summaries, largest billable total
  // first, ties by key in byte order.
  [[nodiscard]] std::vector<UsageAggregateV1> rows() const;

  [[nodiscard]] Dimension dimension() const { return dimension_; }
  [[nodiscard]] std::size_t cap() const { return cap_; }

 private:
  UsageAggregator(Dimension dimension, std::size_t cap) : dimension_(dimension), cap_(cap) {}

  struct Entry {
    UsageAggregateV1 row;
    std::vector<std::uint64_t> durations;  // in folding order
    std::vector<std::uint64_t> ttfts;
  };

  Dimension dimension_;
  std::size_t cap_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  // Hashed for the per-event lookup; rows() puts them in order.
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

}  // namespace velmar_core::stats
