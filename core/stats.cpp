/*
 * Folds usage events into one row per key of a chosen dimension. UsageAggregator::add resolves the
 * key with key_of, sending events without the attribute to NONE_KEY and new keys past the cap to
 * OVERFLOW_KEY, then calls stats::add for saturating token sums and a cache-read coverage count.
 * It also keeps raw latency samples per row. rows() copies each row, attaches a LatencySummary
 * from from_samples and sorts the result. The serialize overloads write the rows as compact JSON.
 */
#include "core/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/tokens.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace velmar_core::stats {

namespace {

namespace json = velmar_platform::json;
using cache_read::CacheReadCoverage;
using cache_read::CacheReadSource;
using cache_read::CacheReadStatus;
using tokens::saturating_add;

// The view borrows the event's string, so it is valid only while the event lives.
std::optional<std::string_view> text_of(const std::optional<std::string>& v) {
  if (v) return std::string_view(*v);
  return std::nullopt;
}

// Whether the five counters account for exactly `calls` events.
bool adds_up(const CacheReadCoverage& c, std::uint64_t calls) {
  std::uint64_t sum = 0;
  for (std::uint64_t part : {c.reported, c.absent, c.malformed, c.unsupported, c.unknown}) {
    // A sum that overflows counts as not adding up, so add resets that coverage. Example: calls 3
    // with parts {2,0,0,0,1} adds up.
    if (__builtin_add_overflow(sum, part, &sum)) return false;
  }
  return sum == calls;
}

std::uint64_t& bucket(CacheReadCoverage& c,
                      const std::optional<cache_read::CacheReadObservation>& o) {
  // A missing or incoherent observation is counted as unknown.
  if (!o || !cache_read::is_coherent(*o)) return c.unknown;
  switch (o->status) {
    case CacheReadStatus::Reported:
      return c.reported;
    case CacheReadStatus::Absent:
      return c.absent;
    case CacheReadStatus::Malformed:
      return c.malformed;
    case CacheReadStatus::Unsupported:
      return c.unsupported;
  }
  // Reached only for a status outside the four named values.
  return c.unknown;
}

// Nearest rank: min(n - 1, max(ceil(p * n) - 1, 0)), on a sorted sample.
std::uint64_t percentile(const std::vector<std::uint64_t>& sorted, double p) {
  // Requires a non-empty sample, which from_samples checks. Example: n = 10 and p = 0.95 give
  // ceil(9.5) = 10, index 9; p = 0.5 gives rank 5, index 4.
  const std::size_t n = sorted.size();
  const double rank = std::ceil(p * static_cast<double>(n));
  std::size_t index = 0;
  // Casting a double beyond size_t's range is undefined, so such a rank is clamped here; the min
  // below then picks the last element.
  if (rank >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    index = std::numeric_limits<std::size_t>::max();
  } else if (rank >= 1.0) {
    index = static_cast<std::size_t>(rank) - 1;
  }
  return sorted[std::min(n - 1, index)];
}

std::vector<std::uint64_t> sorted_copy(std::span<const std::uint64_t> values) {
  std::vector<std::uint64_t> out(values.begin(), values.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<Dimension> parse_dimension(std::string_view name) {
  // Canonical names are tried before aliases. Example: " User " folds to "user", which matches the
  // alias for Subject.
  const std::string folded = velmar_platform::text::ascii_lower(velmar_platform::text::trim(name));
  if (folded.empty()) return std::nullopt;
  if (auto d = dimension_names.find(folded)) return d;
  for (const DimensionAlias& alias : dimension_aliases) {
    if (alias.name == folded) return alias.dimension;
  }
  return std::nullopt;
}

std::optional<std::string_view> key_of(Dimension dimension, const event::UsageEvent& e) {
  switch (dimension) {
    case Dimension::Subject:
      return text_of(e.subject_id);
    case Dimension::Group:
      return text_of(e.group_id);
    case Dimension::Provider:
      return std::string_view(e.provider);
    case Dimension::Model:
      return std::string_view(e.model);
    case Dimension::Key:
      return text_of(e.virtual_key_id);
    case Dimension::Session:
      return text_of(e.session_id);
    case Dimension::Run:
      return text_of(e.run_id);
    case Dimension::Total:
      return TOTAL_KEY;
  }
  // Reached only for a value outside the enumerators; the aggregator then uses NONE_KEY.
  return std::nullopt;
}

std::uint64_t billable_tokens(const event::UsageEvent& e) {
  // Example with reasoning_included unset: in 10, read 5, out 100 and reasoning 150 give 10 + 0 +
  // 5 + 100 + 150 = 265. With reasoning 80, nothing is added because 80 does not exceed 100.
  const std::uint64_t reasoning = e.reasoning_tokens.value_or(0);
  std::uint64_t extra = 0;
  if (!e.reasoning_included) {
    // Older accounting: a reasoning count above the output cannot be inside it.
    extra = reasoning > e.tokens_out ? reasoning : 0;
  } else if (!*e.reasoning_included) {
    extra = reasoning;
  }
  std::uint64_t sum = saturating_add(e.tokens_in, e.cache_creation_tokens);
  sum = saturating_add(sum, e.cache_read_tokens);
  sum = saturating_add(sum, e.tokens_out);
  return saturating_add(sum, extra);
}

void add(UsageAggregateV1& row, const event::UsageEvent& e) {
  // Runs before calls is incremented, so earlier calls become unknown. Example: 4 calls with no
  // coverage give {unknown = 4}; this event's bucket then brings the sum to 5, matching calls.
  if (!row.cache_read_coverage || !adds_up(*row.cache_read_coverage, row.calls)) {
    row.cache_read_coverage = CacheReadCoverage{.unknown = row.calls};
  }
  std::uint64_t& b = bucket(*row.cache_read_coverage, e.cache_read_observation);
  b = saturating_add(b, 1);
  row.calls = saturating_add(row.calls, 1);
  row.tokens_in = saturating_add(row.tokens_in, e.tokens_in);
  row.tokens_out = saturating_add(row.tokens_out, e.tokens_out);
  row.cache_creation_tokens = saturating_add(row.cache_creation_tokens, e.cache_creation_tokens);
  row.cache_read_tokens = saturating_add(row.cache_read_tokens, e.cache_read_tokens);
  row.reasoning_tokens = saturating_add(row.reasoning_tokens, e.reasoning_tokens.value_or(0));
  row.billable_tokens = saturating_add(row.billable_tokens, billable_tokens(e));
}

std::optional<LatencySummary> from_samples(std::span<const std::uint64_t> durations,
                                           std::span<const std::uint64_t> ttfts) {
  // Without durations there is no summary, even when times to first token exist.
  if (durations.empty()) return std::nullopt;
  const std::vector<std::uint64_t> d = sorted_copy(durations);
  LatencySummary s;
  s.samples = d.size();
  s.p50_ms = percentile(d, 0.5);
  s.p95_ms = percentile(d, 0.95);
  if (!ttfts.empty()) s.ttft_p50_ms = percentile(sorted_copy(ttfts), 0.5);
  return s;
}

void serialize(const LatencySummary& s, std::string& out) {
  json::RecordWriter w(out);
  w.u64("samples", s.samples);
  w.u64("p50_ms", s.p50_ms);
  w.u64("p95_ms", s.p95_ms);
  // Omitted when absent rather than written as null.
  if (s.ttft_p50_ms) w.u64("ttft_p50_ms", *s.ttft_p50_ms);
  w.finish();
}

void serialize(const UsageAggregateV1& r, std::string& out) {
  json::RecordWriter w(out);
  w.string("key", r.key);
  w.u64("calls", r.calls);
  w.u64("tokens_in", r.tokens_in);
  w.u64("tokens_out", r.tokens_out);
  w.u64("cache_creation_tokens", r.cache_creation_tokens);
  w.u64("cache_read_tokens", r.cache_read_tokens);
  // Only a row that never went through add lacks coverage.
  if (r.cache_read_coverage)
    cache_read::serialize(*r.cache_read_coverage, w.key("cache_read_coverage"));
  w.u64("reasoning_tokens", r.reasoning_tokens);
  w.u64("billable_tokens", r.billable_tokens);
  if (r.latency) serialize(*r.latency, w.key("latency"));
  w.finish();
}

void serialize(std::span<const UsageAggregateV1> rows, std::string& out) {
  // No whitespace is written; an empty span yields "[]".
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    serialize(rows[i], out);
  }
  out += ']';
}

UsageAggregator UsageAggregator::new_(Dimension dimension) {
  return UsageAggregator(dimension, default_cap);
}

UsageAggregator UsageAggregator::with_cap(Dimension dimension, std::size_t cap) {
  return UsageAggregator(dimension, cap);
}

void UsageAggregator::add(const event::UsageEvent& event) {
  // The view points into the event or a constant, so it is copied into an owned string before
  // being stored.
  std::string_view key = key_of(dimension_, event).value_or(NONE_KEY);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Only keys not yet seen are redirected. The overflow row is created even at the cap, so the
    // map can hold cap + 1 entries. Example with cap 2: a, b, c, d give rows a, b and (overflow),
    // which holds c and d. With cap 0, every event lands in the overflow row.
    if (entries_.size() >= cap_) {
      key = OVERFLOW_KEY;
      it = entries_.find(key);
    }
    if (it == entries_.end()) {
      it = entries_.emplace(std::string(key), Entry{}).first;
      it->second.row.key = std::string(key);
    }
  }
  Entry& entry = it->second;
  stats::add(entry.row, event);
  // Samples are kept unbounded, so memory grows with each event.
  if (event.duration_ms) entry.durations.push_back(*event.duration_ms);
  if (event.time_to_first_token_ms) entry.ttfts.push_back(*event.time_to_first_token_ms);
}

std::vector<UsageAggregateV1> UsageAggregator::rows() const {
  std::vector<UsageAggregateV1> out;
  out.reserve(entries_.size());
  // Hash-map order is unspecified, hence the sort below. Keys are unique, so the unstable sort
  // still gives a fixed order.
  for (const auto& [key, entry] : entries_) {
    out.push_back(entry.row);
    // Latency is computed only here, never stored on the entry's row.
    out.back().latency = from_samples(entry.durations, entry.ttfts);
  }
  // Largest billable total first; equal totals in byte order of their keys.
  std::sort(out.begin(), out.end(), [](const UsageAggregateV1& a, const UsageAggregateV1& b) {
    if (a.billable_tokens != b.billable_tokens) return a.billable_tokens > b.billable_tokens;
    return a.key < b.key;
  });
  return out;
}

}  // namespace velmar_core::stats
