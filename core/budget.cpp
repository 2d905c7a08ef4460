/*
 * Keeps each scope's budget, spent total and window start in one hash map, looked up by string
 * view without building a key. Every call that reads or adds to a total first runs `refresh`,
 * which starts a windowed scope's total again from zero once its window has run out. So the reset
 * happens on the next call, not on a timer. `budget` and `window_start` are const and skip
 * `refresh`, so they can show a window that has already run out.
 */
#include "core/budget.hpp"

#include <utility>

#include "core/tokens.hpp"

namespace velmar_core::budget {

namespace {

// Lifetime has no window, so `refresh` never resets it; the return after the switch covers a value
// cast from outside the enumeration.
std::optional<std::chrono::nanoseconds> window_length(BudgetPeriod period) {
  switch (period) {
    case BudgetPeriod::Daily:
      return std::chrono::seconds(86'400);
    case BudgetPeriod::Monthly:
      return std::chrono::seconds(2'592'000);
    case BudgetPeriod::Lifetime:
      return std::nullopt;
  }
  return std::nullopt;
}

// Whether at least `length` has passed from `start` to `now`. A start after now
// (the clock moved back) never counts as elapsed. Unsigned difference: exact
// for every pair of representable times, with no signed overflow.
bool elapsed(TimePoint start, TimePoint now, std::chrono::nanoseconds length) {
  const auto s = start.time_since_epoch().count();
  const auto n = now.time_since_epoch().count();
  // The clock moved back: the window stays open instead of resetting.
  if (n < s) return false;
  // Exact even across the epoch: s = -5 and n = 3 give diff 8.
  const std::uint64_t diff = static_cast<std::uint64_t>(n) - static_cast<std::uint64_t>(s);
  return diff >= static_cast<std::uint64_t>(length.count());
}

}  // namespace

TimePoint system_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

BudgetLedger::ScopeState* BudgetLedger::find(std::string_view scope) {
  auto it = scopes_.find(scope);
  return it == scopes_.end() ? nullptr : &it->second;
}

BudgetLedger::ScopeState& BudgetLedger::get_or_add(std::string_view scope) {
  if (auto it = scopes_.find(scope); it != scopes_.end()) return it->second;
  // The key string is built only when the scope is new; lookups by view never allocate.
  return scopes_.emplace(std::string(scope), ScopeState{}).first->second;
}

void BudgetLedger::refresh(ScopeState& state) {
  if (!state.budget) return;
  const auto length = window_length(state.budget->period);
  // Both a scope without a budget and a Lifetime budget keep their total forever.
  if (!length) return;
  const TimePoint now = clock_();
  if (!state.window_start) {
    state.window_start = now;
    return;
  }
  // The new window starts at now, not at start + length: a daily window from t = 0 touched first
  // at t = 100,000 s runs from 100,000 s, not from 86,400 s.
  if (elapsed(*state.window_start, now, *length)) {
    state.spent = 0;
    state.window_start = now;
  }
}

void BudgetLedger::set_limit(std::string_view scope, Budget budget) {
  ScopeState& state = get_or_add(scope);
  // Restarts the window even when the same budget is set again.
  state.window_start = clock_();
  state.budget = budget;
}

void BudgetLedger::record(std::string_view scope, std::uint64_t tokens) {
  ScopeState& state = get_or_add(scope);
  refresh(state);
  // A scope that was never charged counts from 0.
  state.spent = tokens::saturating_add(state.spent.value_or(0), tokens);
}

std::uint64_t BudgetLedger::spent(std::string_view scope) {
  ScopeState* state = find(scope);
  // An unknown scope reads as 0 and no entry is added for it.
  if (state == nullptr) return 0;
  refresh(*state);
  return state->spent.value_or(0);
}

std::optional<BudgetExceeded> BudgetLedger::check(std::string_view scope, std::uint64_t add) {
  ScopeState* state = find(scope);
  if (state == nullptr) return std::nullopt;
  refresh(*state);
  if (!state->budget || !state->budget->limit || state->budget->soft) return std::nullopt;
  const std::uint64_t used = state->spent.value_or(0);
  const std::uint64_t limit = *state->budget->limit;
  // With limit 100 and used 60: add 40 gives 100, which passes, and add 41 gives 101, which is
  // reported. Saturation stops a huge `add` from wrapping below the limit.
  if (limit < tokens::saturating_add(add, used)) {
    return BudgetExceeded{std::string(scope), limit, used, add};
  }
  return std::nullopt;
}

std::optional<Budget> BudgetLedger::budget(std::string_view scope) const {
  auto it = scopes_.find(scope);
  if (it == scopes_.end()) return std::nullopt;
  return it->second.budget;
}

std::optional<TimePoint> BudgetLedger::window_start(std::string_view scope) const {
  auto it = scopes_.find(scope);
  if (it == scopes_.end()) return std::nullopt;
  return it->second.window_start;
}

}  // namespace velmar_core::budget
