/*
 * Tests the metering Store and its helpers: timestamp and millisecond formatting, request ids,
 * budget scopes, recording calls against virtual keys, and aggregated snapshots. A SteppingClock
 * feeds the store a time that advances on every reading, so ids and timestamps are predictable.
 * The snapshot tests record events in batches. They require snapshot_json to give exactly the text
 * of a fresh UsageAggregator fold over every event rebuilt from the store, for any dimension and
 * cap.
 */
#include "core/metering.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velmar_core::budget::TimePoint;
using velmar_core::event::UsageEvent;
using velmar_core::keys::VirtualKey;
using velmar_core::metering::Call;
using velmar_core::metering::Store;
using velmar_core::stats::Dimension;
using velmar_core::usage::ParsedUsage;
namespace metering = velmar_core::metering;
namespace stats = velmar_core::stats;

// The int64 extremes mark the earliest and latest instants a nanosecond TimePoint can hold.
constexpr std::int64_t max_ns = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min_ns = std::numeric_limits<std::int64_t>::min();

TimePoint at(std::int64_t ns) {
  return TimePoint(std::chrono::nanoseconds(ns));
}

struct TimeCase {
  std::string name;
  std::int64_t ns;
  std::string rfc3339;
  std::uint64_t millis;
};

// Fractional seconds drop trailing zeros and vanish when zero, so 1.5 s prints .5. Milliseconds
// round down, e.g. 1'999'999 ns gives 1. Every time before 1970 gives 0 milliseconds, as the -1
// and min_ns rows show, while max_ns gives 9'223'372'036'854.
TEST(Metering, TimestampsAndMilliseconds) {
  const std::vector<TimeCase> cases = {
      {"epoch", 0, "1970-01-01T00:00:00Z", 0},
      {"one nanosecond", 1, "1970-01-01T00:00:00.000000001Z", 0},
      {"trailing zeros removed", 1'500'000'000, "1970-01-01T00:00:01.5Z", 1500},
      {"milliseconds rounded down", 1'999'999, "1970-01-01T00:00:00.001999999Z", 1},
      {"leap day", 1'709'164'800'000'000'000, "2024-02-29T00:00:00Z", 1'709'164'800'000},
      {"last nanosecond of a year", 1'735'689'599'999'999'999, "2024-12-31T23:59:59.999999999Z",
       1'735'689'599'999},
      {"before 1970", -1, "1969-12-31T23:59:59.999999999Z", 0},
      {"earliest time", min_ns, "1677-09-21T00:12:43.145224192Z", 0},
      {"latest time", max_ns, "2262-04-11T23:47:16.854775807Z", 9'223'372'036'854},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metering::rfc3339(at(c.ns)), c.rfc3339);
    EXPECT_EQ(metering::unix_millis(at(c.ns)), c.millis);
  }
}

TEST(Metering, RequestIdsAndBudgetScopes) {
  std::string id = "x";
  // append_request_id adds req_<millis>_<sequence> after what is already in the string, keeping
  // the leading x.
  metering::append_request_id(id, 1'735'689'599'999, 0);
  EXPECT_EQ(id, "xreq_1735689599999_0");
  id.clear();
  metering::append_request_id(id, 0, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(id, "req_0_18446744073709551615");

  // A key with a group is charged to group:<group>, otherwise to vk:<key id>.
  EXPECT_EQ(metering::budget_scope(VirtualKey{"k", "", "s", "g"}), "group:g");
  EXPECT_EQ(metering::budget_scope(VirtualKey{"k", "", "s", std::nullopt}), "vk:k");
  // An empty group is still a group.
  EXPECT_EQ(metering::budget_scope(VirtualKey{"k", "", std::nullopt, ""}), "group:");
}

// A clock that moves 1.25 ms on every reading.
struct SteppingClock {
  std::int64_t ns = 1'735'689'600'000'000'000;  // 2025-01-01
  Store store() {
    // The lambda captures this, so the clock must outlive the store. Each reading adds 1.25 ms
    // before returning, so the first two readings fall 1.25 ms and 2.5 ms past the start.
    return Store([this] { return at(ns += 1'250'000); });
  }
};

ParsedUsage counts(std::uint64_t in, std::uint64_t out) {
  ParsedUsage u;
  u.tokens_in = in;
  u.tokens_out = out;
  return u;
}

TEST(Metering, RecordBuildsChargesAndKeepsTheEvent) {
  SteppingClock clock;
  Store store = clock.store();
  store.add_key(VirtualKey{"k1", "up", "alice", std::nullopt});
  store.add_key(VirtualKey{"k2", "up", std::nullopt, "team"});

  // An unknown key changes nothing and uses no sequence number.
  EXPECT_EQ(store.record(Call{"nope", "openai", "gpt", std::nullopt, std::nullopt}, counts(1, 1)),
            std::nullopt);
  EXPECT_EQ(store.size(), 0u);

  ParsedUsage with_latency = counts(10, 5);
  with_latency.duration_ms = 40;
  // The request id shows millisecond 1 (the 1.25 ms reading) while occurred_at shows 2.5 ms, so
  // they come from separate clock readings. Sequence 0 shows the rejected call took no number.
  const auto first = store.record(Call{"k1", "openai", "gpt", "s1", "/chat"}, with_latency);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request_id, "req_1735689600001_0");
  EXPECT_EQ(first->occurred_at, "2025-01-01T00:00:00.0025Z");
  EXPECT_EQ(first->schema_version, "1");
  EXPECT_EQ(first->virtual_key_id, "k1");
  EXPECT_EQ(first->subject_id, "alice");
  EXPECT_EQ(first->group_id, std::nullopt);
  EXPECT_EQ(first->session_id, "s1");
  EXPECT_EQ(first->route, "/chat");
  EXPECT_EQ(first->duration_ms, 40u);
  EXPECT_EQ(first->outcome, "success");

  const auto second =
      store.record(Call{"k2", "anthropic", "claude", std::nullopt, std::nullopt}, counts(7, 3));
  ASSERT_TRUE(second);
  // Millisecond 3 comes from the next 1.25 ms step after the first record's readings, and sequence
  // 1 from being the second recorded event.
  EXPECT_EQ(second->request_id, "req_1735689600003_1");

  // Each record charges tokens_in plus tokens_out to the key's budget scope: 10+5 for k1 on vk:k1
  // and 7+3 for k2 on group:team, so nothing lands on vk:k2.
  EXPECT_EQ(store.spent("vk:k1"), 15u);
  EXPECT_EQ(store.spent("group:team"), 10u);
  EXPECT_EQ(store.spent("vk:k2"), 0u);
  store.set_budget("vk:k1", 20);
  // within_budget checks whether spent plus the amount stays at or under the budget: 15+5 = 20
  // passes, 15+6 = 21 fails, and neither call charges anything.
  EXPECT_TRUE(store.within_budget("vk:k1", 5));
  EXPECT_FALSE(store.within_budget("vk:k1", 6));
  EXPECT_EQ(store.spent("vk:k1"), 15u);

  // Rebuilt events equal the recorded ones, into reused buffers too.
  std::vector<UsageEvent> rebuilt(2);
  // This stale value must be overwritten, showing that rebuild fills slots from the given start
  // index.
  rebuilt[0] = *second;
  store.rebuild(0, rebuilt);
  EXPECT_EQ(rebuilt, (std::vector<UsageEvent>{*first, *second}));
  std::vector<UsageEvent> last(1);
  store.rebuild(1, last);
  EXPECT_EQ(last[0], *second);
}

// The text a fresh fold of every recorded event gives.
std::string folded_afresh(const Store& store, Dimension dimension, std::size_t cap) {
  std::vector<UsageEvent> events(store.size());
  store.rebuild(0, events);
  auto aggregator = stats::UsageAggregator::with_cap(dimension, cap);
  for (const UsageEvent& e : events) aggregator.add(e);
  std::string out;
  stats::serialize(aggregator.rows(), out);
  return out;
}

struct SnapshotStep {
  std::size_t record;  // events to record before the snapshot
  Dimension dimension;
  std::size_t cap;
};

// Batches of zero or more records between snapshots, with the dimension switching and caps from 0
// to 1024, check that repeated and interleaved snapshots agree with a full refold. Fields derive
// from n so they vary: for n = 3 the call uses key k2, provider openai, model m3, session s, 10
// tokens in, 3 out and a 39 ms duration.
TEST(Metering, SnapshotsFoldOnlyWhatIsNewAndMatchAFreshFold) {
  const std::vector<SnapshotStep> steps = {
      {0, Dimension::Total, 1024}, {3, Dimension::Model, 1024}, {0, Dimension::Model, 1024},
      {5, Dimension::Model, 1024}, {1, Dimension::Model, 2},    {4, Dimension::Subject, 0},
      {2, Dimension::Model, 1024}, {1, Dimension::Session, 3},  {6, Dimension::Model, 2},
      {2, Dimension::Key, 1024},   {1, Dimension::Group, 1024}, {3, Dimension::Provider, 1},
      {1, Dimension::Run, 1024},   {2, Dimension::Subject, 0},  {1, Dimension::Total, 1024},
  };
  SteppingClock clock;
  Store store = clock.store();
  store.add_key(VirtualKey{"k1", "", "alice", "team"});
  store.add_key(VirtualKey{"k2", "", std::nullopt, std::nullopt});
  std::size_t n = 0;
  for (const SnapshotStep& step : steps) {
    for (std::size_t i = 0; i < step.record; ++i, ++n) {
      ParsedUsage u = counts(n * 7 % 11, n % 5);
      if (n % 3 == 0) u.duration_ms = n * 13 % 50;
      if (n % 4 == 0) u.time_to_first_token_ms = n % 9;
      const std::string model = "m" + std::to_string(n % 4);
      const std::optional<std::string_view> session =
          n % 2 ? std::optional<std::string_view>("s") : std::nullopt;
      ASSERT_TRUE(store.record(
          Call{n % 3 ? "k1" : "k2", n % 2 ? "openai" : "gemini", model, session, std::nullopt}, u));
    }
    SCOPED_TRACE(std::to_string(n) + " events by " + std::string(stats::name(step.dimension)) +
                 " cap " + std::to_string(step.cap));
    EXPECT_EQ(store.snapshot_json(step.dimension, step.cap),
              folded_afresh(store, step.dimension, step.cap));
  }
}

// Five models per round with caps up to 39 ask for more rows than exist. The three rounds check
// that this still matches a fresh fold as more events arrive.
TEST(Metering, SnapshotsStayRightWhenMorePairsAreAskedForThanAreKept) {
  SteppingClock clock;
  Store store = clock.store();
  store.add_key(VirtualKey{"k", "", std::nullopt, std::nullopt});
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < 5; ++i) {
      ASSERT_TRUE(store.record(Call{"k", "p", "m" + std::to_string(i), std::nullopt, std::nullopt},
                               counts(i, 1)));
    }
    for (std::size_t cap = 0; cap < 40; ++cap) {
      SCOPED_TRACE("round " + std::to_string(round) + " cap " + std::to_string(cap));
      EXPECT_EQ(store.snapshot_json(Dimension::Model, cap),
                folded_afresh(store, Dimension::Model, cap));
    }
  }
}

}  // namespace
