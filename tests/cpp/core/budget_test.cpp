/*
 * Tests BudgetLedger's limit check, saturating spend, period windows and re-setting of limits,
 * then KeyStore replacement, exact lookup and concurrent use. Every ledger reads the time through
 * a FixedClock lambda, so tests move `clock.now` by hand to cross window edges. Table-driven cases
 * run each row on a fresh clock and ledger, and SCOPED_TRACE names the row that fails.
 */
#include "core/budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/keys.hpp"

namespace {

using namespace std::chrono_literals;
using velmar_core::budget::Budget;
using velmar_core::budget::BudgetExceeded;
using velmar_core::budget::BudgetLedger;
using velmar_core::budget::BudgetPeriod;
using velmar_core::budget::TimePoint;
using velmar_core::keys::KeyStore;
using velmar_core::keys::VirtualKey;

// The largest count, used to drive sums into saturation.
constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();

// A wall clock the test moves by hand.
struct FixedClock {
  TimePoint now{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1}};
  BudgetLedger ledger() {
    // The lambda captures `this`, so the FixedClock must outlive the ledger, and later writes to
    // `now` are what the ledger reads.
    return BudgetLedger([this] { return now; });
  }
};

Budget hard(std::uint64_t limit) {
  // A Lifetime budget with the second field false; the "soft budget" row sets it true and is never
  // refused.
  return Budget{limit, false, BudgetPeriod::Lifetime};
}

struct CheckCase {
  std::string name;
  std::optional<Budget> budget;
  std::uint64_t spent;
  std::uint64_t add;
  std::optional<BudgetExceeded> expected;
};

TEST(BudgetLedger, Check) {
  // 60 + 40 = 100 fits, while 60 + 41 = 101 fails with scope, limit, spent and asked. 1 + max
  // saturates to max, which exceeds max - 1 but equals a limit of max, so it is refused in one row
  // and accepted in the other.
  const std::vector<CheckCase> cases = {
      {"exactly at the limit", hard(100), 60, 40, std::nullopt},
      {"one over", hard(100), 60, 41, BudgetExceeded{"s", 100, 60, 41}},
      {"sum saturates", hard(max - 1), 1, max, BudgetExceeded{"s", max - 1, 1, max}},
      {"largest limit holds everything", hard(max), 1, max, std::nullopt},
      {"soft budget", Budget{10, true, BudgetPeriod::Lifetime}, 500, 1, std::nullopt},
      {"no limit", Budget{std::nullopt, false, BudgetPeriod::Daily}, 500, 1, std::nullopt},
      {"no budget", std::nullopt, 500, 1, std::nullopt},
      {"zero limit, zero asked", hard(0), 0, 0, std::nullopt},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock;
    BudgetLedger ledger = clock.ledger();
    if (c.budget) ledger.set_limit("s", *c.budget);
    // Spending is recorded even in the "no budget" row, where no limit was set.
    ledger.record("s", c.spent);
    EXPECT_EQ(ledger.check("s", c.add), c.expected);
  }
}

TEST(BudgetLedger, SpentSaturatesInsteadOfWrapping) {
  FixedClock clock;
  BudgetLedger ledger = clock.ledger();
  ledger.set_limit("vk:a", hard(1000));
  ledger.record("vk:a", max - 5);
  // max - 5 + 10 stops at max instead of wrapping to 4, and even an ask of 0 is then refused.
  ledger.record("vk:a", 10);
  EXPECT_EQ(ledger.spent("vk:a"), max);
  EXPECT_EQ(ledger.check("vk:a", 0), (BudgetExceeded{"vk:a", 1000, max, 0}));
}

TEST(BudgetLedger, SpendingWithoutBudgetCountsOnceOneIsSet) {
  FixedClock clock;
  BudgetLedger ledger = clock.ledger();
  EXPECT_EQ(ledger.spent("group:g"), 0u);
  ledger.record("group:g", 70);
  ledger.set_limit("group:g", hard(100));
  EXPECT_EQ(ledger.spent("group:g"), 70u);
  EXPECT_EQ(ledger.check("group:g", 31), (BudgetExceeded{"group:g", 100, 70, 31}));
  // Scope keys are case-sensitive, so "Group:g" has nothing recorded.
  EXPECT_EQ(ledger.spent("Group:g"), 0u);  // scopes are exact
}

struct WindowCase {
  std::string name;
  BudgetPeriod period;
  std::chrono::nanoseconds later;  // after the budget was set
  std::uint64_t spent_then;
  bool restarted;
};

TEST(BudgetLedger, Windows) {
  // A Daily window resets at exactly 86,400 s after the set, not one nanosecond earlier; Monthly
  // resets here at 2,592,000 s (30 days); a clock moved back resets nothing.
  const std::vector<WindowCase> cases = {
      {"daily, just before", BudgetPeriod::Daily, 86'400s - 100ms, 50, false},
      {"daily, exactly", BudgetPeriod::Daily, 86'400s, 0, true},
      {"daily, one nanosecond short", BudgetPeriod::Daily, 86'400s - 1ns, 50, false},
      {"monthly, after a day", BudgetPeriod::Monthly, 86'400s, 50, false},
      {"monthly, exactly thirty days", BudgetPeriod::Monthly, 2'592'000s, 0, true},
      {"lifetime, after a year", BudgetPeriod::Lifetime, 365 * 86'400s, 50, false},
      {"clock moved back", BudgetPeriod::Daily, -2 * 86'400s, 50, false},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock;
    BudgetLedger ledger = clock.ledger();
    const TimePoint set_at = clock.now;
    ledger.set_limit("s", Budget{100, false, c.period});
    ledger.record("s", 50);
    clock.now = set_at + c.later;
    EXPECT_EQ(ledger.spent("s"), c.spent_then);
    // A Lifetime budget has no window start to check.
    if (c.period == BudgetPeriod::Lifetime) continue;
    // On a reset the window starts at the current time, not at set_at plus the period.
    EXPECT_EQ(ledger.window_start("s"), c.restarted ? clock.now : set_at);
  }
}

TEST(BudgetLedger, WindowRestartsFromTheResetNotFromTheFirstStart) {
  FixedClock clock;
  BudgetLedger ledger = clock.ledger();
  const TimePoint t0 = clock.now;
  ledger.set_limit("s", Budget{100, false, BudgetPeriod::Daily});
  // The reset happens at t0 + 29 h, so the next window ends at t0 + 53 h, i.e. two days plus 5 h.
  clock.now = t0 + 86'400s + 5h;
  ledger.record("s", 80);  // resets first, then charges the new window
  clock.now = t0 + 2 * 86'400s + 4h;
  // One hour before that end 80 + 21 = 101 exceeds 100; at the end the window resets and 100 fits.
  EXPECT_EQ(ledger.check("s", 21), (BudgetExceeded{"s", 100, 80, 21}));
  clock.now = t0 + 2 * 86'400s + 5h;
  EXPECT_EQ(ledger.check("s", 100), std::nullopt);
}

TEST(BudgetLedger, SettingAgainKeepsSpendingAndRestartsWindow) {
  FixedClock clock;
  BudgetLedger ledger = clock.ledger();
  const TimePoint t0 = clock.now;
  ledger.set_limit("s", Budget{100, false, BudgetPeriod::Daily});
  ledger.record("s", 30);
  clock.now = t0 + 20h;
  ledger.set_limit("s", Budget{50, false, BudgetPeriod::Daily});
  EXPECT_EQ(ledger.spent("s"), 30u);
  // The second set at 20 h kept 30 and started a window running to 44 h, so at 30 h nothing
  // resets.
  clock.now = t0 + 30h;  // past the first window, inside the second
  EXPECT_EQ(ledger.spent("s"), 30u);
  EXPECT_EQ(ledger.budget("s"), (Budget{50, false, BudgetPeriod::Daily}));
}

TEST(KeyStore, InsertReplacesAndResolveIsExact) {
  KeyStore store;
  store.insert(VirtualKey{"vk_live", "up-1", "alice", std::nullopt});
  store.insert(VirtualKey{"vk_live", "", std::nullopt, "team"});
  // The second insert under the same id replaces the first in full.
  EXPECT_EQ(store.resolve("vk_live"), (VirtualKey{"vk_live", "", std::nullopt, "team"}));
  // Lookup is exact: other case, a trailing space and the empty id all miss.
  EXPECT_EQ(store.resolve("VK_LIVE"), std::nullopt);
  EXPECT_EQ(store.resolve("vk_live "), std::nullopt);
  EXPECT_EQ(store.resolve(""), std::nullopt);
}

TEST(KeyStore, ConcurrentInsertAndResolve) {
  KeyStore store;
  std::vector<std::thread> threads;
  // Eight threads each insert 200 distinct ids and check that their own insert resolves; after the
  // joins, thread 7's last id must still resolve to it.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = "vk_" + std::to_string(t) + "_" + std::to_string(i);
        store.insert(VirtualKey{id, "", std::to_string(t), std::nullopt});
        const auto got = store.resolve(id);
        if (!got || got->subject != std::to_string(t)) ADD_FAILURE() << id;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(store.resolve("vk_7_199")->subject, "7");
}

}  // namespace
