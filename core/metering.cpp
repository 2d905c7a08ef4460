/*
 * Records model calls made through virtual keys, charges token budgets and produces usage
 * snapshots. Store::record resolves the caller's key, keeps a compact StoredEvent whose texts are
 * interned once in a StringPool, charges the budget of the key's scope and returns the full event.
 * build_event turns a stored record back into a full event on demand, which rebuild uses for
 * ranges. snapshot_json folds stored events into cached aggregators keyed by dimension and cap,
 * kept most recently used first, so each call adds only the events recorded since the last one.
 * The free helpers format request ids as "req_<millis>_<seq>" and times as RFC 3339 UTC.
 */
#include "core/metering.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "core/chat_usage.hpp"
#include "core/contract.hpp"

namespace velmar_core::metering {
namespace {

// Snapshot folds kept at once; a host asking for more pairs refolds the
// least recently used one from the start.
constexpr std::size_t max_folds = 16;

// Appends `value` as exactly `width` decimal digits.
void append_digits(std::string& out, unsigned value, int width) {
  // Digits fill from the right and the buffer is zero-padded to `width`, so 7 at width 2 gives
  // "07"; higher digits beyond the width are dropped, and `width` must not exceed the buffer's 10.
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

void append_decimal(std::string& out, std::uint64_t value) {
  // 24 characters hold the 20 digits of the largest 64-bit value; to_chars writes no terminator,
  // so its end pointer marks the length.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// A fresh event's usage defaults, then the stored usage on top, as when the
// event was recorded.
void apply_usage(const usage::ParsedUsage& usage, event::UsageEvent& e) {
  e.usage_completeness = chat::UsageCompleteness::Unavailable;
  e.attempts = 1;
  e.outcome.reset();
  e.duration_ms.reset();
  e.duration_source.reset();
  e.time_to_first_token_ms.reset();
  e.time_to_first_token_source.reset();
  event::apply_in_place(usage, e);
}

}  // namespace

// The clock's count is read as nanoseconds, as rfc3339 also does, and divided down to
// milliseconds; a time before the epoch gives 0.
std::uint64_t unix_millis(budget::TimePoint time) {
  const std::int64_t since_epoch = time.time_since_epoch().count();
  if (since_epoch < 0) return 0;
  return static_cast<std::uint64_t>(since_epoch) / 1'000'000;
}

// For example, millis 1500 and seq 3 give "req_1500_3".
void append_request_id(std::string& out, std::uint64_t millis, std::uint64_t seq) {
  out += "req_";
  append_decimal(out, millis);
  out += '_';
  append_decimal(out, seq);
}

std::string rfc3339(budget::TimePoint time) {
  using namespace std::chrono;
  // Split in whole integers: chrono's own floor to days would overflow at the
  // ends of the clock's range.
  constexpr std::int64_t ns_per_second = 1'000'000'000;
  constexpr std::int64_t seconds_per_day = 86'400;
  const std::int64_t since_epoch = time.time_since_epoch().count();
  std::int64_t secs = since_epoch / ns_per_second;
  std::int64_t rest = since_epoch % ns_per_second;
  // Turns truncating division into floor division: -1 ns gives secs -1 and rest 999999999, not
  // secs 0 and rest -1.
  if (rest < 0) {
    --secs;
    rest += ns_per_second;
  }
  std::int64_t day_count = secs / seconds_per_day;
  std::int64_t in_day = secs % seconds_per_day;
  // The same correction for days: secs -1 gives day -1 at second 86399, which is 23:59:59 on the
  // day before the epoch.
  if (in_day < 0) {
    --day_count;
    in_day += seconds_per_day;
  }
  const year_month_day date{sys_days{days{day_count}}};
  const int year = static_cast<int>(date.year());
  // Only four-digit years can be written; outside 0 to 9999 the result is the empty string, which
  // build_event then stores as occurred_at.
  if (year < 0 || year > 9999) return {};
  auto nanos = static_cast<unsigned>(rest);
  const hh_mm_ss<seconds> clock{seconds{in_day}};
  std::string out;
  out.reserve(30);
  append_digits(out, static_cast<unsigned>(year), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, static_cast<unsigned>(clock.hours().count()), 2);
  out += ':';
  append_digits(out, static_cast<unsigned>(clock.minutes().count()), 2);
  out += ':';
  append_digits(out, static_cast<unsigned>(clock.seconds().count()), 2);
  // A whole second gets no fraction; otherwise trailing zeros are trimmed, so 120000000 ns strips
  // seven zeros to 12 at width 2 and writes ".12".
  if (nanos != 0) {
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out += '.';
    append_digits(out, nanos, width);
  }
  out += 'Z';
  return out;
}

// A group takes precedence, so every key of group "g" charges the one budget "group:g"; a key
// without a group charges "vk:" followed by its own id.
std::string budget_scope(const keys::VirtualKey& key) {
  std::string scope = key.group ? "group:" : "vk:";
  scope += key.group ? *key.group : key.id;
  return scope;
}

// The same text always returns the same id; a new text gets the next index of strings_, so ids
// stay dense and index it directly.
std::uint32_t StringPool::intern(std::string_view text) {
  if (const auto it = ids_.find(text); it != ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(strings_.size());
  const std::string& stored = strings_.emplace_back(text);
  ids_.emplace(stored, id);
  return id;
}

// The reserved id `none` clears the optional; any other id copies the stored text into it.
void StringPool::assign(std::uint32_t id, std::optional<std::string>& out) const {
  if (id == none) {
    out.reset();
  } else {
    out = strings_[id];
  }
}

// The same clock stamps recorded events and drives the budget tracker.
Store::Store(budget::Clock clock) : clock_(clock), budgets_(std::move(clock)) {}

void Store::add_key(keys::VirtualKey key) {
  keys_.insert(std::move(key));
}

// Every limit set through the store is a lifetime token budget.
void Store::set_budget(std::string_view scope, std::uint64_t tokens) {
  budgets_.set_limit(scope, budget::Budget{tokens, false, budget::BudgetPeriod::Lifetime});
}

// check yields a value only when adding `add` tokens would break a limit, so an empty result means
// the call fits.
bool Store::within_budget(std::string_view scope, std::uint64_t add) {
  return !budgets_.check(scope, add).has_value();
}

std::uint64_t Store::spent(std::string_view scope) {
  return budgets_.spent(scope);
}

// An unknown key records nothing, charges nothing and uses no sequence number.
std::optional<event::UsageEvent> Store::record(const Call& call, const usage::ParsedUsage& usage) {
  std::optional<keys::VirtualKey> key = keys_.resolve(call.virtual_key);
  if (!key) return std::nullopt;
  StoredEvent stored;
  stored.seq = next_seq_;
  stored.millis = unix_millis(clock_());
  stored.occurred = clock_();
  stored.provider = texts_.intern(call.provider);
  stored.model = texts_.intern(call.model);
  stored.key_id = texts_.intern(std::string_view(key->id));
  stored.subject = texts_.intern(key->subject);
  stored.group = texts_.intern(key->group);
  stored.session = texts_.intern(call.session_id);
  stored.route = texts_.intern(call.route);
  stored.usage = usage;
  event::UsageEvent e;
  // The event is built before charging because the billable token count is computed from it.
  build_event(stored, true, e);
  // Room first: nothing may fail once the budget is charged.
  if (events_.size() == events_.capacity())
    events_.reserve(std::max<std::size_t>(64, 2 * events_.size()));
  budgets_.record(budget_scope(*key), stats::billable_tokens(e));
  // Cannot reallocate after the reserve above, so the budget charge and the stored record stay in
  // step.
  events_.push_back(std::move(stored));
  // The sequence advances only once the event is stored, so stored events carry consecutive
  // numbers.
  ++next_seq_;
  return e;
}

// Rebuilds out.size() events starting at index `first`; the caller must keep first + out.size()
// within the stored count, as no bound is checked here.
void Store::rebuild(std::size_t first, std::span<event::UsageEvent> out) const {
  for (std::size_t i = 0; i < out.size(); ++i) build_event(events_[first + i], true, out[i]);
}

// Without `with_times` the request id and timestamp are left as they are:
// aggregation never reads them.
void Store::build_event(const StoredEvent& s, bool with_times, event::UsageEvent& e) const {
  // clear + append rather than assign: g++ 12 warns falsely (-Wrestrict) on
  // assigning a string_view here at -O3.
  e.schema_version.clear();
  e.schema_version.append(contract::wire_contract_version);
  if (with_times) {
    e.request_id.clear();
    append_request_id(e.request_id, s.millis, s.seq);
    e.occurred_at = rfc3339(s.occurred);
  }
  e.provider = texts_.at(s.provider);
  e.model = texts_.at(s.model);
  // The backend is not stored, so every rebuilt event reads External.
  e.backend = event::Backend::External;
  texts_.assign(s.key_id, e.virtual_key_id);
  texts_.assign(s.subject, e.subject_id);
  texts_.assign(s.group, e.group_id);
  texts_.assign(s.session, e.session_id);
  texts_.assign(s.route, e.route);
  // apply_usage resets the usage defaults first, so an event object reused from a previous build
  // keeps no stale latencies or outcome.
  apply_usage(s.usage, e);
}

// The part of build_event that aggregation by `dimension` reads: the counts,
// latencies and observation, and only the one text the dimension keys on.
void Store::refresh_for_stats(const StoredEvent& s, stats::Dimension dimension,
                              event::UsageEvent& e) const {
  switch (dimension) {
    case stats::Dimension::Subject:
      texts_.assign(s.subject, e.subject_id);
      break;
    case stats::Dimension::Group:
      texts_.assign(s.group, e.group_id);
      break;
    case stats::Dimension::Provider:
      e.provider = texts_.at(s.provider);
      break;
    case stats::Dimension::Model:
      e.model = texts_.at(s.model);
      break;
    case stats::Dimension::Key:
      texts_.assign(s.key_id, e.virtual_key_id);
      break;
    case stats::Dimension::Session:
      texts_.assign(s.session, e.session_id);
      break;
    case stats::Dimension::Run:  // events of a Gateway carry no run id
    case stats::Dimension::Total:
      break;
  }
  // Run and Total set no text, and the scratch event's other texts keep whatever the last event
  // left there, which the chosen dimension never reads.
  apply_usage(s.usage, e);
}

Store::Fold& Store::fold_for(stats::Dimension dimension, std::size_t cap) {
  for (auto it = folds_.begin(); it != folds_.end(); ++it) {
    if (it->dimension == dimension && it->cap == cap) {
      // A hit is moved to the front by splicing, which relinks the node without copying its
      // aggregator.
      folds_.splice(folds_.begin(), folds_, it);
      return folds_.front();
    }
  }
  // On a miss the least recently used fold is dropped once 16 exist, and the new fold starts with
  // nothing folded, so it reads every stored event.
  if (folds_.size() >= max_folds) folds_.pop_back();
  folds_.push_front(Fold{dimension, cap, stats::UsageAggregator::with_cap(dimension, cap), 0});
  return folds_.front();
}

std::string Store::snapshot_json(stats::Dimension dimension, std::size_t cap) {
  Fold& fold = fold_for(dimension, cap);
  event::UsageEvent scratch;
  try {
    // `folded` persists in the cached fold, so with 100 events already folded and 5 new ones
    // recorded, this call adds only those 5.
    for (; fold.folded < events_.size(); ++fold.folded) {
      refresh_for_stats(events_[fold.folded], dimension, scratch);
      fold.aggregator.add(scratch);
    }
  } catch (...) {
    // A half-added event would be counted again next time.
    folds_.pop_front();
    // The failed fold is at the front because fold_for just put it there, so pop_front removes
    // exactly it before the exception propagates.
    throw;
  }
  const std::vector<stats::UsageAggregateV1> rows = fold.aggregator.rows();
  std::string out;
  out.reserve(128);
  stats::serialize(rows, out);
  return out;
}

}  // namespace velmar_core::metering
