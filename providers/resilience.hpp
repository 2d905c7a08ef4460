// The resilience decorator: a Provider over one family transport that adds a
// circuit breaker shared by the calls of one provider handle, a deadline on
// every attempt, retries of retryable failures with exponential backoff, the
// attempt count on every response and chunk, and an idle deadline on opened
// streams.
//
// Every deadline is an instant on the monotonic clock computed by a
// saturating sum, so a limit as long as the clock allows means "no limit"
// rather than an overflow.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/rt.hpp"
#include "providers/attempt.hpp"
#include "providers/provider.hpp"

namespace velmar_providers::resilience {

using Clock = velmar_platform::rt::Clock;
using Duration = std::chrono::nanoseconds;

inline constexpr Duration default_cooldown = std::chrono::seconds(30);
inline constexpr std::uint32_t default_threshold = 5;
// No wait before a retry is longer than this.
inline constexpr Duration max_backoff = std::chrono::seconds(30);

// `from + span`, or the clock's largest instant when the sum would not fit
// (and its smallest for a negative span that would not).
[[nodiscard]] Clock::time_point deadline_after(Clock::time_point from, Duration span) noexcept;

// The wait before retry number n + 1 (n counted from 0): min(base × 2^n, 30 s).
// 2^n stands at 4,294,967,295 from n = 32 on, and a product too large for a
// duration counts as longer than 30 s.
[[nodiscard]] Duration backoff_delay(Duration base, std::uint32_t n) noexcept;

struct BreakerState {
  std::optional<Clock::time_point> opened_at;  // none: closed
  std::uint32_t consecutive_failures = 0;
  bool operator==(const BreakerState&) const = default;
};

// Counts failed calls (not attempts) of one provider handle. Closed, it
// admits every call; `threshold` failures in a row open it for `cooldown`;
// after that every call is admitted again (there is no single trial call),
// a success closes it and a failure opens it for another cooldown. Instants
// are given by the caller, so the breaker itself never reads a clock. Any
// thread; each operation holds the mutex for a few reads and writes only.
class CircuitBreaker {
 public:
  explicit CircuitBreaker(Duration cooldown = default_cooldown,
                          std::uint32_t threshold = default_threshold)
      : cooldown_(cooldown), threshold_(threshold) {}
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // True when closed, or when `cooldown` has passed since it opened. Changes nothing.
  [[nodiscard]] bool allow(Clock::time_point now) const;
  // One more failed call (saturating at 2^32 - 1); at `threshold` or above it
  // (re)opens at `now`.
  void record_failure(Clock::time_point now);
  // Closes it and forgets the failures.
  void record_success();
  [[nodiscard]] BreakerState state() const;

 private:
  mutable std::mutex mutex_;  // a leaf
  BreakerState state_;
  const Duration cooldown_;
  const std::uint32_t threshold_;
};

// The decorator's settings. The defaults are those of a provider handle whose
// host gave no timeouts and no retry count.
struct ResilienceSettings {
  Duration base_backoff = std::chrono::milliseconds(200);
  std::uint32_t max_retries = 0;
  // Idle limit of an opened stream, counted from the opening and from each
  // item; none means no idle limit.
  std::optional<Duration> stream_idle_timeout = std::chrono::seconds(90);
  // Deadline of each attempt of `complete`.
  Duration call_timeout = std::chrono::seconds(120);
  // Deadline of each attempt of `stream`, until the stream is open (the head
  // has arrived); it does not cover the body.
  Duration stream_open_timeout = std::chrono::seconds(30);
};

// The operation's result, or Timeout of `limit` when `deadline` comes first;
// then `cancellation` (when given) is set first, so that an observed attempt
// records a timeout, and the operation is cancelled and has unwound before
// this returns. When the deadline has passed already, the operation is
// dropped without being started. Cancellation of the caller unwinds through it.
[[nodiscard]] velmar_platform::rt::Task<CompleteResult> bounded_until(
    Clock::time_point deadline, Duration limit, velmar_platform::rt::Task<CompleteResult> op,
    std::shared_ptr<attempt::AttemptCancellation> cancellation = nullptr);
[[nodiscard]] velmar_platform::rt::Task<StreamResult> bounded_until(
    Clock::time_point deadline, Duration limit, velmar_platform::rt::Task<StreamResult> op,
    std::shared_ptr<attempt::AttemptCancellation> cancellation = nullptr);

// Stamps `attempts` on every chunk of the stream below; everything else
// passes through.
class AttemptCountStream final : public ChunkStream {
 public:
  AttemptCountStream(ChunkStreamPtr inner, std::uint32_t attempts)
      : inner_(std::move(inner)), attempts_(attempts) {}
  [[nodiscard]] bool ready() override { return inner_->ready(); }
  [[nodiscard]] velmar_platform::rt::Task<std::optional<ChunkItem>> next() override;

 private:
  ChunkStreamPtr inner_;
  std::uint32_t attempts_;
};

// Ends the stream below with one Timeout of `idle` when it has given nothing
// for `idle`, counted from `armed_at` and then from each item, its error or
// its end. The stream below is asked first, so an item already waiting is
// delivered however late the consumer asks; time the consumer spends away
// counts against the limit. After the Timeout the stream below is released
// (closing the upstream connection) and this stream has ended; the attempt
// that opened it, when observed, is marked cancelled just before.
class IdleTimeout final : public ChunkStream {
 public:
  IdleTimeout(ChunkStreamPtr inner, Duration idle, Clock::time_point armed_at,
              std::shared_ptr<const attempt::AttemptContext> attempt = nullptr)
      : inner_(std::move(inner)),
        idle_(idle),
        deadline_(deadline_after(armed_at, idle)),
        attempt_(std::move(attempt)) {}
  [[nodiscard]] bool ready() override;
  [[nodiscard]] velmar_platform::rt::Task<std::optional<ChunkItem>> next() override;

 private:
  ChunkStreamPtr inner_;  // null once expired
  Duration idle_;
  Clock::time_point deadline_;
  std::shared_ptr<const attempt::AttemptContext> attempt_;
  bool expired_ = false;
};

// The decorator. `complete` fails at once with CircuitOpen while the breaker
// is open; otherwise it makes up to 1 + `max_retries` attempts, each on a
// copy of the request under its own deadline, waits `backoff_delay` between
// them, and counts the call once in the breaker: a success resets it, a
// failure after the last attempt adds one. `stream` does the same for the
// opening of the stream, then wraps the opened stream so that its chunks
// carry the attempt count and, with an idle limit, the idle deadline holds;
// failures inside an opened stream are items of it, never retried and never
// counted. A call abandoned by its caller stops where it is, leaving the
// breaker as it was. The caller keeps this object alive while a call runs;
// the inner provider and the breaker are kept alive by the calls themselves.
class ResilientProvider final : public Provider {
 public:
  ResilientProvider(std::shared_ptr<const Provider> inner, std::shared_ptr<CircuitBreaker> breaker,
                    ResilienceSettings settings = {});

  [[nodiscard]] std::string_view slug() const override { return inner_->slug(); }
  [[nodiscard]] velmar_platform::rt::Task<CompleteResult> complete(
      ProviderRequest request) const override;
  [[nodiscard]] velmar_platform::rt::Task<StreamResult> stream(
      ProviderRequest request) const override;

  [[nodiscard]] const ResilienceSettings& settings() const noexcept { return settings_; }
  [[nodiscard]] const std::shared_ptr<CircuitBreaker>& breaker() const noexcept { return breaker_; }

 private:
  std::shared_ptr<const Provider> inner_;
  std::shared_ptr<CircuitBreaker> breaker_;
  ResilienceSettings settings_;
};

}  // namespace velmar_providers::resilience

// Per-thread deadlines that, when set on the thread that calls `complete` or
// `stream` of a ResilientProvider, replace its per-attempt deadlines for that
// call: every attempt runs against the one instant (reporting the override's
// limit on a Timeout), and a wait before a retry that the instant cuts short
// ends the call with that Timeout. Read once per call, when the operation is
// made. Nothing in the module sets them.
namespace velmar_providers::deadline {

struct BufferedDeadline {
  velmar_platform::rt::Clock::time_point at;
  std::chrono::nanoseconds limit;
};

struct StreamingDeadline {
  velmar_platform::rt::Clock::time_point at;
  // Without it the stream's attempts keep their own open deadline.
  std::optional<std::chrono::nanoseconds> open_limit;
  // Replaces the idle limit of the opened stream.
  std::chrono::nanoseconds idle_limit;
};

// Trivially destructible, so a thread's exit runs no code for them.
extern constinit thread_local std::optional<BufferedDeadline> buffered_deadline;
extern constinit thread_local std::optional<StreamingDeadline> streaming_deadline;

}  // namespace velmar_providers::deadline
