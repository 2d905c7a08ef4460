// Token budgets per scope, with optional rolling windows after which the spent
// total starts again from zero. A scope is any text, compared byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/enum_names.hpp"

namespace velmar_core::budget {

enum class BudgetPeriod : std::uint8_t {
  Daily,     // rolling 86,400 s
  Monthly,   // rolling 2,592,000 s (30 days)
  Lifetime,  // the spent total never resets
};
inline constexpr auto budget_period_names =
    velmar_platform::enum_names<BudgetPeriod>("daily", "monthly", "lifetime");
static_assert(budget_period_names.size() == static_cast<std::size_t>(BudgetPeriod::Lifetime) + 1);
[[nodiscard]] constexpr std::string_view name(BudgetPeriod v) {
  return budget_period_names.name(v);
}

struct Budget {
  std::optional<std::uint64_t> limit{};  // absent: unlimited
  bool soft = false;                     // never reported as exceeded
  BudgetPeriod period = BudgetPeriod::Lifetime;
  bool operator==(const Budget&) const = default;
};

// The answer of `BudgetLedger::check` when a budget would be exceeded.
struct BudgetExceeded {
  std::string scope{};
  std::uint64_t limit = 0;
  std::uint64_t spent = 0;      // at the time of the check
  std::uint64_t requested = 0;  // the additional tokens asked about
  bool operator==(const BudgetExceeded&) const = default;
};

// UTC wall-clock time, to the nanosecond.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
// Reads the real-time clock; injected so that windows can be tested without waiting.
using Clock = std::function<TimePoint()>;

// The real-time clock.
[[nodiscard]] TimePoint system_now();

// Budgets, spent totals and window starts per scope. No lock: the owner
// serialises access. Windows are anchored at the moment the budget was set or
// the window last restarted, and a window that has elapsed is reset lazily by
// the next operation on its scope.
class BudgetLedger {
 public:
  BudgetLedger() : BudgetLedger(Clock(system_now)) {}
  explicit BudgetLedger(Clock clock) : clock_(std::move(clock)) {}

  // Stores the budget and restarts the scope's window now; what was spent so
  // far stays.
  void set_limit(std::string_view scope, Budget budget);
  // Adds tokens to the scope's spent total after the window refresh, whether
  // or not the scope has a budget. The total saturates at 2^64-1 rather than
  // wrapping, so an overspent scope can never look unspent.
  void record(std::string_view scope, std::uint64_t tokens);
  // The scope's spent total in its current window; 0 when never charged.
  [[nodiscard]] std::uint64_t spent(std::string_view scope);
  // Whether spending `add` more tokens would exceed the scope's budget: nothing
  // when there is no budget, no limit, a soft budget, or spent + add (saturating)
  // is at most the limit.
  [[nodiscard]] std::optional<BudgetExceeded> check(std::string_view scope, std::uint64_t add);

  // The scope's budget, if one was set.
  [[nodiscard]] std::optional<Budget> budget(std::string_view scope) const;
  // When the scope's current window began, if it has one.
  [[nodiscard]] std::optional<TimePoint> window_start(std::string_view scope) const;

 private:
  struct ScopeState {
    std::optional<Budget> budget;
    std::optional<std::uint64_t> spent;
    std::optional<TimePoint> window_start;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  ScopeState* find(std::string_view scope);
  ScopeState& get_or_add(std::string_view scope);
  void refresh(ScopeState& state);

  Clock clock_;
  std::unordered_map<std::string, ScopeState, Hash, std::equal_to<>> scopes_;
};

}  // namespace velmar_core::budget
