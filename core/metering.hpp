// The metering store behind the Python `Gateway`: virtual keys, budgets and
// every recorded usage event, kept compact, with request ids, timestamps and
// the budget scope of each event, and usage snapshots per dimension that fold
// only what was recorded since the last snapshot of the same kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/budget.hpp"
#include "core/event.hpp"
#include "core/keys.hpp"
#include "core/stats.hpp"
#include "core/usage.hpp"

namespace velmar_core::metering {

// Unix time in whole milliseconds, without overflow; 0 before 1970.
[[nodiscard]] std::uint64_t unix_millis(budget::TimePoint time);

// "req_" + `millis` + "_" + `seq`, both in decimal without leading zeros.
void append_request_id(std::string& out, std::uint64_t millis, std::uint64_t seq);

// RFC 3339 in UTC with "Z"; a fraction of a second only when the nanoseconds
// are not 0, with trailing zeros removed. Empty for a year outside 0000..9999,
// which RFC 3339 cannot express.
[[nodiscard]] std::string rfc3339(budget::TimePoint time);

// The scope an event of `key` is charged to: "group:" + the group when the
// key has one, else "vk:" + the key's id.
[[nodiscard]] std::string budget_scope(const keys::VirtualKey& key);

// What a metered call names; views into the caller's buffers.
struct Call {
  std::string_view virtual_key;
  std::string_view provider;
  std::string_view model;
  std::optional<std::string_view> session_id;
  std::optional<std::string_view> route;
};

// Texts kept once: events repeat a handful of providers, models, keys,
// groups and sessions.
class StringPool {
 public:
  static constexpr std::uint32_t none = UINT32_MAX;

  [[nodiscard]] std::uint32_t intern(std::string_view text);
  [[nodiscard]] std::uint32_t intern(const std::optional<std::string_view>& text) {
    return text ? intern(*text) : none;
  }
  [[nodiscard]] std::uint32_t intern(const std::optional<std::string>& text) {
    return text ? intern(std::string_view(*text)) : none;
  }
  [[nodiscard]] const std::string& at(std::uint32_t id) const { return strings_[id]; }
  // `out` = the text, or nothing for `none`.
  void assign(std::uint32_t id, std::optional<std::string>& out) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::deque<std::string> strings_;  // a deque keeps each text where the map's view points
  std::unordered_map<std::string_view, std::uint32_t, Hash, std::equal_to<>> ids_;
};

// Keys, budgets and events of one Gateway. No lock: the owner serialises
// every call (the key store's own mutex is taken inside).
class Store {
 public:
  // `clock` is read twice per recorded event: once for the request id, once,
  // after it, for the timestamp.
  explicit Store(budget::Clock clock = budget::system_now);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Replaces any key with the same id.
  void add_key(keys::VirtualKey key);
  // A lifetime budget of `tokens`; the scope keeps what it has spent.
  void set_budget(std::string_view scope, std::uint64_t tokens);
  // Whether `add` more tokens stay within the scope's budget (true without one).
  [[nodiscard]] bool within_budget(std::string_view scope, std::uint64_t add);
  [[nodiscard]] std::uint64_t spent(std::string_view scope);

  // Resolves the call's key, takes the next sequence number, builds the event,
  // charges its billable tokens to the key's scope and keeps it. Nothing (and
  // nothing changed, no sequence number used) when the key is unknown.
  [[nodiscard]] std::optional<event::UsageEvent> record(const Call& call,
                                                        const usage::ParsedUsage& usage);

  [[nodiscard]] std::size_t size() const { return events_.size(); }
  // Rebuilds the events from index `first` on into `out` (one per element),
  // reusing its buffers; `first + out.size()` must not exceed size().
  void rebuild(std::size_t first, std::span<event::UsageEvent> out) const;

  // The rows of every recorded event folded by `dimension` with at most `cap`
  // distinct keys, as a compact JSON array: the same text as folding every
  // event afresh, but only events recorded since the last snapshot of the same
  // dimension and cap are folded now.
  [[nodiscard]] std::string snapshot_json(stats::Dimension dimension, std::size_t cap);

 private:
  // One recorded event, compact: texts as pool ids, times as numbers.
  struct StoredEvent {
    budget::TimePoint occurred{};  // the second clock reading
    std::uint64_t millis = 0;      // the first reading, for the request id
    std::uint64_t seq = 0;
    std::uint32_t provider = StringPool::none;
    std::uint32_t model = StringPool::none;
    std::uint32_t key_id = StringPool::none;
    std::uint32_t subject = StringPool::none;
    std::uint32_t group = StringPool::none;
    std::uint32_t route = StringPool::none;
    std::uint32_t session = StringPool::none;
    usage::ParsedUsage usage;
  };
  // The fold of one (dimension, cap) pair over the first `folded` events.
  struct Fold {
    stats::Dimension dimension;
    std::size_t cap;
    stats::UsageAggregator aggregator;
    std::size_t folded = 0;
  };

  void build_event(const StoredEvent& s, bool with_times, event::UsageEvent& e) const;
  void refresh_for_stats(const StoredEvent& s, stats::Dimension dimension,
                         event::UsageEvent& e) const;
  Fold& fold_for(stats::Dimension dimension, std::size_t cap);

  budget::Clock clock_;
  StringPool texts_;
  std::vector<StoredEvent> events_;
  budget::BudgetLedger budgets_;
  keys::KeyStore keys_;
  std::uint64_t next_seq_ = 0;
  // Most recently used first; bounded, since every cap a host passes makes a pair.
  std::list<Fold> folds_;
};

}  // namespace velmar_core::metering
