/*
 * Tests the usage statistics code. parse_dimension reads dimension names, and billable_tokens
 * decides how reasoning tokens count and clamps at the uint64 limit. UsageAggregator groups
 * UsageEvents into one UsageAggregateV1 row per key, with a row cap and the "(none)" and
 * "(overflow)" keys. stats::add tracks cache-read coverage buckets on a single row, from_samples
 * builds nearest-rank latency summaries, and serialize writes rows as compact JSON. The helpers
 * call and counted build events that differ only in subject or token counts.
 */
#include "core/stats.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/event.hpp"

namespace {

using velmar_core::cache_read::CacheReadCoverage;
using velmar_core::cache_read::CacheReadObservation;
using velmar_core::cache_read::CacheReadSource;
using velmar_core::cache_read::CacheReadStatus;
using velmar_core::event::UsageEvent;
using velmar_core::stats::Dimension;
using velmar_core::stats::LatencySummary;
using velmar_core::stats::UsageAggregateV1;
using velmar_core::stats::UsageAggregator;
namespace event = velmar_core::event;
namespace stats = velmar_core::stats;

// The uint64 ceiling; sums that would pass it must clamp to exactly this value.
constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

// Request id, timestamp, provider, model and backend are fixed, so grouping differs only by
// subject, and token fields stay as event::new_ leaves them.
UsageEvent call(std::optional<std::string> subject = std::nullopt) {
  UsageEvent e =
      event::new_("req", "2025-03-01T00:00:00Z", "openai", "gpt-4o", event::Backend::External);
  e.subject_id = std::move(subject);
  return e;
}

UsageEvent counted(std::uint64_t in, std::uint64_t out, std::optional<std::uint64_t> reasoning,
                   std::optional<bool> included) {
  UsageEvent e = call();
  e.tokens_in = in;
  e.tokens_out = out;
  e.reasoning_tokens = reasoning;
  e.reasoning_included = included;
  return e;
}

std::vector<std::string> keys_of(const std::vector<UsageAggregateV1>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key);
  return out;
}

struct DimensionCase {
  std::string name;
  std::string text;
  std::optional<Dimension> expected;
};

// Names are trimmed of white space, including U+3000 and U+00A0, and matched case-insensitively.
// The aliases user and virtual_key map to Subject and Key. A hyphenated form, an empty or
// all-blank string, and a full-width letter that is not folded to ASCII are all rejected.
TEST(Dimension, Parse) {
  const std::vector<DimensionCase> cases = {
      {"alias with blanks and tab", "  User\t", Dimension::Subject},
      {"capitals", "RUN", Dimension::Run},
      {"virtual_key alias", "virtual_key", Dimension::Key},
      {"every canonical name", "session", Dimension::Session},
      {"total", "total", Dimension::Total},
      {"unicode white space trimmed", "\u3000group\u00a0", Dimension::Group},
      {"hyphen", "virtual-key", std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks only", "   ", std::nullopt},
      {"full-width first letter", "\uff55ser", std::nullopt},
      {"not listed", "tenant", std::nullopt},
  };
  for (const DimensionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stats::parse_dimension(c.text), c.expected);
  }
}

struct BillableCase {
  std::string name;
  UsageEvent event;
  std::uint64_t expected;
};

// With in=10 and out=5: a reasoning count of unknown inclusion is added only when it exceeds
// output, so 8 gives 10+5+8=23, while 4 or 5 gives 15. Inclusion false always adds it (19), and
// true never does (15). Cache creation and cache read counts are billed too: 1+2+30+400=433. In
// the last case (max-5)+0 fits, and only adding 6 reasoning tokens clamps to max.
TEST(BillableTokens, ReasoningFoldAndSaturation) {
  UsageEvent all_max = counted(max, max, max, false);
  all_max.cache_creation_tokens = max;
  all_max.cache_read_tokens = max;
  UsageEvent with_cache = counted(1, 2, std::nullopt, std::nullopt);
  with_cache.cache_creation_tokens = 30;
  with_cache.cache_read_tokens = 400;
  const std::vector<BillableCase> cases = {
      {"unreported, reasoning above output", counted(10, 5, 8, std::nullopt), 23},
      {"unreported, reasoning below output", counted(10, 5, 4, std::nullopt), 15},
      {"unreported, reasoning equal to output", counted(10, 5, 5, std::nullopt), 15},
      {"separate", counted(10, 5, 4, false), 19},
      {"included", counted(10, 5, 8, true), 15},
      {"no reasoning count, separate", counted(10, 5, std::nullopt, false), 15},
      {"cache counts are billed", with_cache, 433},
      {"saturates", all_max, max},
      {"saturates at the last step", counted(max - 5, 0, 6, false), max},
  };
  for (const BillableCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stats::billable_tokens(c.event), c.expected);
  }
}

// Billable is computed per call and then summed: 0+5+8=13 (8 exceeds 5), plus 100, gives 113.
// Recomputing from the row totals (out 105, reasoning 8) would give only 105.
TEST(UsageAggregator, BillableIsSummedPerCall) {
  UsageAggregator agg = UsageAggregator::new_(Dimension::Total);
  agg.add(counted(0, 5, 8, std::nullopt));
  agg.add(counted(0, 100, std::nullopt, std::nullopt));
  const auto rows = agg.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "total");
  EXPECT_EQ(rows[0].tokens_out, 105u);
  EXPECT_EQ(rows[0].reasoning_tokens, 8u);
  EXPECT_EQ(rows[0].billable_tokens, 113u);
}

// tokens_in (max-1)+5 and reasoning max+5 both clamp to max, and so does billable instead of
// wrapping to a small number.
TEST(UsageAggregator, SumsSaturateInsteadOfWrapping) {
  UsageAggregator agg = UsageAggregator::new_(Dimension::Provider);
  agg.add(counted(max - 1, 0, max, false));
  agg.add(counted(5, 0, 5, false));
  const auto rows = agg.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tokens_in, max);
  EXPECT_EQ(rows[0].reasoning_tokens, max);
  EXPECT_EQ(rows[0].billable_tokens, max);
}

struct CapCase {
  std::string name;
  std::size_t cap;
  std::vector<std::optional<std::string>> subjects;
  // Expected rows have equal billable counts, so key byte order alone sets the order, and "("
  // sorts before letters, "(none)" before "(overflow)".
  std::vector<std::pair<std::string, std::uint64_t>> rows;  // key, calls; in row order
};

// The cap counts distinct rows, including "(none)". With cap 2, a and b take the rows, c goes to
// "(overflow)", and a second a still joins its existing row. A new key past the cap, even
// "(none)", overflows, while a row that already exists keeps taking events. Cap 0 sends everything
// to "(overflow)", and a subject that is literally "(none)" shares the row of a missing subject.
TEST(UsageAggregator, CapNoneAndOverflow) {
  const std::vector<CapCase> cases = {
      {"third key overflows", 2, {"a", "b", "c", "a"}, {{"(overflow)", 1}, {"a", 2}, {"b", 1}}},
      {"missing subject lands in none", 4, {std::nullopt, "a"}, {{"(none)", 1}, {"a", 1}}},
      {"none after the cap overflows", 1, {"a", std::nullopt}, {{"(overflow)", 1}, {"a", 1}}},
      {"existing none keeps taking",
       1,
       {std::nullopt, "a", std::nullopt},
       {{"(none)", 2}, {"(overflow)", 1}}},
      {"cap zero", 0, {"a", "b"}, {{"(overflow)", 2}}},
      {"literal special key shares the row", 3, {"(none)", std::nullopt}, {{"(none)", 2}}},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    UsageAggregator agg = UsageAggregator::with_cap(Dimension::Subject, c.cap);
    for (const auto& s : c.subjects) agg.add(call(s));
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& r : agg.rows()) got.emplace_back(r.key, r.calls);
    EXPECT_EQ(got, c.rows);
  }
}

// Grouping by Run ignores the differing subjects; both events land in the single "(none)" row.
TEST(UsageAggregator, RunDimensionOfOwnEvents) {
  UsageAggregator agg = UsageAggregator::new_(Dimension::Run);
  agg.add(call("a"));
  agg.add(call("b"));
  EXPECT_EQ(keys_of(agg.rows()), std::vector<std::string>{"(none)"});
}

// Rows are ordered by billable tokens descending, so big (99) comes first and small (1) last. Ties
// at 10 go by byte order: "B" before "a" before "ab" before "z", and the UTF-8 bytes of é after
// all of them.
TEST(UsageAggregator, RowOrder) {
  UsageAggregator agg = UsageAggregator::new_(Dimension::Subject);
  const auto billed = [](std::string subject, std::uint64_t in) {
    UsageEvent e = call(std::move(subject));
    e.tokens_in = in;
    return e;
  };
  agg.add(billed("ab", 10));
  agg.add(billed("a", 10));
  agg.add(billed("\xc3\xa9", 10));  // a multi-byte key sorts after every ASCII key
  agg.add(billed("z", 10));
  agg.add(billed("B", 10));
  agg.add(billed("small", 1));
  agg.add(billed("big", 99));
  EXPECT_EQ(keys_of(agg.rows()),
            (std::vector<std::string>{"big", "B", "a", "ab", "z", "\xc3\xa9", "small"}));
}

// Coverage holds reported, absent, malformed, unsupported and unknown, in the order serialize
// writes them. Both reported observations count as reported (2). Absent with caller_supplied is
// not an admitted pair, so it joins the missing observation in unknown (2).
TEST(UsageAggregateRow, CoverageBuckets) {
  const auto observed = [](std::optional<CacheReadObservation> o) {
    UsageEvent e = call();
    e.cache_read_observation = o;
    return e;
  };
  UsageAggregateV1 row{.key = "k"};
  for (const auto& o : std::vector<std::optional<CacheReadObservation>>{
           CacheReadObservation{CacheReadStatus::Reported, CacheReadSource::OriginUsage},
           CacheReadObservation{CacheReadStatus::Reported, CacheReadSource::CallerSupplied},
           CacheReadObservation{CacheReadStatus::Absent, CacheReadSource::OriginUsage},
           CacheReadObservation{CacheReadStatus::Malformed, CacheReadSource::OriginUsage},
           CacheReadObservation{CacheReadStatus::Unsupported, CacheReadSource::ExplicitCapability},
           CacheReadObservation{CacheReadStatus::Absent, CacheReadSource::CallerSupplied},
           std::nullopt}) {
    stats::add(row, observed(o));
  }
  EXPECT_EQ(row.calls, 7u);
  EXPECT_EQ(row.cache_read_coverage, (CacheReadCoverage{2, 1, 1, 1, 2}));
}

// Coverage whose buckets sum to 1 for 3 calls is rebuilt as 3 unknown before the new call is
// counted, giving {1,0,0,0,3}.
TEST(UsageAggregateRow, InconsistentCoverageIsReset) {
  UsageAggregateV1 row{.key = "k", .calls = 3, .cache_read_coverage = CacheReadCoverage{1}};
  UsageEvent e = call();
  e.cache_read_observation =
      CacheReadObservation{CacheReadStatus::Reported, CacheReadSource::OriginUsage};
  stats::add(row, e);
  EXPECT_EQ(row.cache_read_coverage, (CacheReadCoverage{1, 0, 0, 0, 3}));

  // Counters whose sum overflows cannot add up to any call count.
  UsageAggregateV1 overflowing{
      .key = "k", .calls = 1, .cache_read_coverage = CacheReadCoverage{max, 2, 0, 0, 0}};
  stats::add(overflowing, call());
  // max+2 overflows, so the row is reset to one unknown for its one call, and the new call without
  // an observation makes two.
  EXPECT_EQ(overflowing.cache_read_coverage, (CacheReadCoverage{0, 0, 0, 0, 2}));
}

struct PercentileCase {
  std::size_t n;
  std::size_t p50_index;
  std::size_t p95_index;
};

// Nearest rank with 0-based index ceil(p*n)-1. For n=3, p50 is ceil(1.5)-1=1 and p95 is
// ceil(2.85)-1=2; for n=20, p95 is ceil(19)-1=18. The same samples feed durations and time to
// first token, so ttft_p50 equals p50.
TEST(LatencySummary, NearestRankIndices) {
  const std::vector<PercentileCase> cases = {{1, 0, 0},  {2, 0, 1},   {3, 1, 2},    {4, 1, 3},
                                             {10, 4, 9}, {20, 9, 18}, {100, 49, 94}};
  for (const PercentileCase& c : cases) {
    SCOPED_TRACE(c.n);
    // Sample i is i * 10, given in reverse so that sorting matters.
    std::vector<std::uint64_t> samples;
    // i-- > 0 counts down from n-1 to 0, so the samples arrive in descending order.
    for (std::size_t i = c.n; i-- > 0;) samples.push_back(i * 10);
    const auto s = stats::from_samples(samples, samples);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, (LatencySummary{c.n, c.p50_index * 10, c.p95_index * 10, c.p50_index * 10}));
  }
}

TEST(LatencySummary, Samples) {
  const std::vector<std::uint64_t> durations{30, 10, 20};
  const std::vector<std::uint64_t> one_ttft{7};
  // Sorted durations are 10, 20, 30: p50 at index 1 is 20 and p95 at index 2 is 30. The
  // time-to-first-token sample count need not match, and with no durations there is no summary at
  // all.
  EXPECT_EQ(stats::from_samples(durations, {}), (LatencySummary{3, 20, 30, std::nullopt}));
  EXPECT_EQ(stats::from_samples(durations, one_ttft), (LatencySummary{3, 20, 30, 7}));
  EXPECT_EQ(stats::from_samples({}, one_ttft), std::nullopt);
}

// The first event's time to first token is kept even though no summary exists yet. After the
// second event adds the only duration, the row reports 1 sample with ttft_p50 of 5.
TEST(UsageAggregator, LatencyPerRow) {
  UsageAggregator agg = UsageAggregator::new_(Dimension::Total);
  UsageEvent e = call();
  e.time_to_first_token_ms = 5;  // a time to first token without a duration
  agg.add(e);
  EXPECT_EQ(agg.rows()[0].latency, std::nullopt);
  e.duration_ms = 100;
  e.time_to_first_token_ms = std::nullopt;
  agg.add(e);
  EXPECT_EQ(agg.rows()[0].latency, (LatencySummary{1, 100, 100, 5}));
}

// Output has no spaces, quotes in keys are escaped, and zero counters are still written. An absent
// cache_read_coverage and a missing ttft_p50_ms are left out rather than written as null.
TEST(UsageAggregateWriter, RowsWithAndWithoutOptionals) {
  const std::vector<UsageAggregateV1> rows = {
      {.key = "a\"b",
       .calls = 2,
       .tokens_in = 1,
       .tokens_out = 2,
       .cache_creation_tokens = 3,
       .cache_read_tokens = 4,
       .cache_read_coverage = CacheReadCoverage{1, 0, 0, 0, 1},
       .reasoning_tokens = 5,
       .billable_tokens = 10,
       .latency = LatencySummary{2, 10, 20, 3}},
      {.key = "(none)", .calls = 1, .latency = LatencySummary{1, 4, 4, std::nullopt}},
  };
  std::string out;
  stats::serialize(rows, out);
  EXPECT_EQ(out,
            R"([{"key":"a\"b","calls":2,"tokens_in":1,"tokens_out":2,"cache_creation_tokens":3,)"
            R"("cache_read_tokens":4,"cache_read_coverage":{"reported":1,"absent":0,)"
            R"("malformed":0,"unsupported":0,"unknown":1},"reasoning_tokens":5,)"
            R"("billable_tokens":10,"latency":{"samples":2,"p50_ms":10,"p95_ms":20,)"
            R"("ttft_p50_ms":3}},)"
            R"j({"key":"(none)","calls":1,"tokens_in":0,"tokens_out":0,)j"
            R"("cache_creation_tokens":0,"cache_read_tokens":0,"reasoning_tokens":0,)"
            R"("billable_tokens":0,"latency":{"samples":1,"p50_ms":4,"p95_ms":4}}])");
  // Reset so the empty-span check compares only what the second call writes.
  out.clear();
  stats::serialize(std::span<const UsageAggregateV1>{}, out);
  EXPECT_EQ(out, "[]");
}

}  // namespace
