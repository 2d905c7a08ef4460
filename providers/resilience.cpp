/*
 * Runs each call of a ResilientProvider through one loop. run_call returns at once if the shared
 * CircuitBreaker refuses the call; otherwise it runs attempts under deadlines, backs off between
 * retryable failures, and records one outcome in the breaker when the loop returns. A per-thread
 * deadline override, read when complete or stream builds its AttemptLimits, replaces the
 * per-attempt deadlines with one instant. A stream that opens is wrapped first by
 * AttemptCountStream, then by IdleTimeout. All deadline and backoff arithmetic saturates instead
 * of wrapping.
 */
#include "providers/resilience.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <type_traits>
#include <utility>

namespace velmar_providers::deadline {

constinit thread_local std::optional<BufferedDeadline> buffered_deadline;
constinit thread_local std::optional<StreamingDeadline> streaming_deadline;

static_assert(std::is_trivially_destructible_v<std::optional<BufferedDeadline>>);
static_assert(std::is_trivially_destructible_v<std::optional<StreamingDeadline>>);

}  // namespace velmar_providers::deadline

namespace velmar_providers::resilience {

namespace rt = velmar_platform::rt;

// deadline_after adds the span's raw count to the time point's raw count, which is only correct
// when both tick in nanoseconds.
static_assert(std::is_same_v<Clock::duration, Duration>,
              "deadline sums add a Duration to the clock's own count");

namespace {

constexpr std::uint32_t max_count = std::numeric_limits<std::uint32_t>::max();

// What a caller may retry, except CircuitOpen: no reason to try again within
// the call.
bool retries_on(const ProviderError& error) noexcept {
  return error.kind != ProviderError::CircuitOpen && error.retryable();
}

std::uint32_t saturating_increment(std::uint32_t n) noexcept {
  return n == max_count ? n : n + 1;  // saturating: the count never wraps to 0
}

using Cancellation = std::shared_ptr<attempt::AttemptCancellation>;

// The flag that a deadline raises before it cancels an attempt, so that an
// observed attempt records a timeout: the attempt's own cancellation node.
std::shared_ptr<std::atomic<bool>> expiry_flag(Cancellation cancellation) {
  if (!cancellation) return nullptr;
  std::atomic<bool>* flag = &cancellation->cancelled;
  // Aliasing constructor: the result owns the whole cancellation node but points at its flag, so
  // the flag stays alive as long as the deadline holds the pointer.
  return {std::move(cancellation), flag};
}

template <typename Result>
rt::Task<Result> race(Clock::time_point deadline, Duration limit, rt::Task<Result> op,
                      Cancellation cancellation) {
  auto expired = expiry_flag(std::move(cancellation));
  std::optional<Result> settled =
      co_await rt::with_deadline(deadline, std::move(op), std::move(expired));
  if (!settled) {
    // The Timeout carries the configured limit, not the time actually waited.
    Result timed_out = std::unexpected(ProviderError::timeout(limit));
    co_return timed_out;
  }
  co_return std::move(*settled);
}

// How the attempts of one call are bounded: each by its own deadline `limit`
// from its start, or all by one instant given for the whole call.
struct AttemptLimits {
  // When set, every attempt shares this instant, and limit is then only the figure a Timeout
  // reports.
  std::optional<Clock::time_point> shared_deadline;
  Duration limit;
};

template <typename Result>
using Start = rt::Task<Result> (*)(const Provider&, ProviderRequest);

rt::Task<CompleteResult> start_complete(const Provider& inner, ProviderRequest request) {
  return inner.complete(std::move(request));
}

rt::Task<StreamResult> start_stream(const Provider& inner, ProviderRequest request) {
  return inner.stream(std::move(request));
}

// What a call makes of its successful attempt: the response stamped with the
// attempt count; the stream with its chunks stamped and, with an idle limit,
// bounded by it (the limit counting from now).
CompleteResult finish(CompleteResult result, std::uint32_t attempts,
                      std::shared_ptr<const attempt::AttemptContext>, std::optional<Duration>) {
  result->attempts = attempts;
  return result;
}

StreamResult finish(StreamResult result, std::uint32_t attempts,
                    std::shared_ptr<const attempt::AttemptContext> context,
                    std::optional<Duration> idle) {
  ChunkStreamPtr opened = std::make_unique<AttemptCountStream>(std::move(*result), attempts);
  if (idle) {
    // The idle clock starts here, after the opening attempt and any backoff, not at the start of
    // the call.
    opened =
        std::make_unique<IdleTimeout>(std::move(opened), *idle, Clock::now(), std::move(context));
  }
  return opened;
}

// Waits before the next attempt; false when the call's shared deadline came first.
rt::Task<bool> back_off(Duration delay, std::optional<Clock::time_point> shared_deadline) {
  if (!shared_deadline) {
    co_await rt::sleep(delay);
    co_return true;
  }
  // slept is true only when the sleep finished before the shared instant.
  bool slept = co_await rt::with_deadline(*shared_deadline, rt::sleep(delay));
  co_return slept;
}

// The breaker check, the attempts with their deadlines and backoff, and the
// one breaker outcome of the call.
template <typename Result>
rt::Task<Result> run_call(std::shared_ptr<const Provider> inner,
                          std::shared_ptr<CircuitBreaker> breaker, Duration base_backoff,
                          std::uint32_t max_retries, ProviderRequest request, AttemptLimits limits,
                          std::optional<Duration> idle, Start<Result> start) {
  // Checked once per call, before any attempt; a refused call records nothing, so refusals never
  // extend the open period.
  if (!breaker->allow(Clock::now())) {
    Result refused = std::unexpected(ProviderError::circuit_open());
    co_return refused;
  }
  std::uint32_t retries = 0;
  for (;;) {
    // Each attempt of an observed call gets a cancellation node of its own.
    std::shared_ptr<const attempt::AttemptContext> context;
    if (request.attempt)
      context = std::make_shared<const attempt::AttemptContext>(request.attempt->fresh_call());
    // Kept whole while another attempt may follow; the last one takes it.
    ProviderRequest attempt = retries < max_retries ? request : std::move(request);
    if (context) attempt.attempt = context;
    // Without an override, each attempt gets a fresh deadline measured from its own start, so
    // backoff time is not charged to the next attempt.
    Clock::time_point deadline = limits.shared_deadline
                                     ? *limits.shared_deadline
                                     : deadline_after(Clock::now(), limits.limit);
    // The flag belongs to this attempt's fresh context, so a timeout marks only the attempt it cut
    // short.
    auto expired = expiry_flag(context ? context->cancellation() : nullptr);
    auto started = start(*inner, std::move(attempt));
    std::optional<Result> settled =
        co_await rt::with_deadline(deadline, std::move(started), std::move(expired));
    Result result =
        settled ? std::move(*settled) : std::unexpected(ProviderError::timeout(limits.limit));
    if (result) {
      breaker->record_success();
      // retries + 1 is the attempt count: a success on the third attempt reports 3.
      co_return finish(std::move(result), saturating_increment(retries), std::move(context), idle);
    }
    if (retries_on(result.error()) && retries < max_retries) {
      // n is taken before the increment, so the first wait uses n = 0; with a 200 ms base the
      // waits run 200, 400 and 800 ms.
      const std::uint32_t n = retries;
      ++retries;
      bool in_time = co_await back_off(backoff_delay(base_backoff, n), limits.shared_deadline);
      if (in_time) continue;
      // A wait cut short by the shared instant turns the last failure into a Timeout of the
      // override's limit.
      result = std::unexpected(ProviderError::timeout(limits.limit));
    }
    breaker->record_failure(Clock::now());
    co_return result;
  }
}

}  // namespace

Clock::time_point deadline_after(Clock::time_point from, Duration span) noexcept {
  Clock::rep sum = 0;
  if (__builtin_add_overflow(from.time_since_epoch().count(), span.count(), &sum))
    return span.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  return Clock::time_point(Clock::duration(sum));
}

Duration backoff_delay(Duration base, std::uint32_t n) noexcept {
  if (base <= Duration::zero()) return Duration::zero();
  // From n = 32 on, the factor stays at 2^32 - 1, so the shift never exceeds 31 bits.
  const std::int64_t factor = n >= 32 ? std::int64_t{max_count} : std::int64_t{1} << n;
  std::int64_t product = 0;
  // Example: a 200 ms base is 2e8 ns; n = 3 gives 1.6 s, and n = 8 gives 51.2 s, which is cut to
  // 30 s.
  if (__builtin_mul_overflow(base.count(), factor, &product)) return max_backoff;
  return std::min(Duration(product), max_backoff);
}

bool CircuitBreaker::allow(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  // Opened at t with a 30 s cooldown, it admits calls again from t + 30 s; a cooldown too large to
  // add gives the clock's largest instant as the reopening time.
  return !state_.opened_at || now >= deadline_after(*state_.opened_at, cooldown_);
}

void CircuitBreaker::record_failure(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  state_.consecutive_failures = saturating_increment(state_.consecutive_failures);
  // Every failure at or past the threshold moves opened_at to now: with threshold 5, the fifth
  // failure opens it, and a failure after the cooldown starts a new one.
  if (state_.consecutive_failures >= threshold_) state_.opened_at = now;
}

void CircuitBreaker::record_success() {
  std::lock_guard lock(mutex_);
  // Clears both the open instant and the failure count.
  state_ = BreakerState{};
}

BreakerState CircuitBreaker::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

rt::Task<CompleteResult> bounded_until(Clock::time_point deadline, Duration limit,
                                       rt::Task<CompleteResult> op,
                                       std::shared_ptr<attempt::AttemptCancellation> cancellation) {
  return race(deadline, limit, std::move(op), std::move(cancellation));
}

rt::Task<StreamResult> bounded_until(Clock::time_point deadline, Duration limit,
                                     rt::Task<StreamResult> op,
                                     std::shared_ptr<attempt::AttemptCancellation> cancellation) {
  return race(deadline, limit, std::move(op), std::move(cancellation));
}

rt::Task<std::optional<ChunkItem>> AttemptCountStream::next() {
  std::optional<ChunkItem> item = co_await inner_->next();
  if (item && item->has_value()) (*item)->attempts = attempts_;
  co_return item;
}

bool IdleTimeout::ready() {
  // Also true once the deadline has passed, since next can then end the stream.
  return expired_ || inner_->ready() || Clock::now() >= deadline_;
}

rt::Task<std::optional<ChunkItem>> IdleTimeout::next() {
  // After the Timeout the stream stays ended, and inner_ is null and must not be touched.
  if (expired_) co_return std::nullopt;
  if (inner_->ready()) {
    std::optional<ChunkItem> item = co_await inner_->next();
    deadline_ = deadline_after(Clock::now(), idle_);
    co_return item;
  }
  auto expired = expiry_flag(attempt_ ? attempt_->cancellation() : nullptr);
  auto waiting = inner_->next();
  std::optional<std::optional<ChunkItem>> item =
      co_await rt::with_deadline(deadline_, std::move(waiting), std::move(expired));
  if (!item) {
    // expired_ is set before the release, so neither ready nor next ever reaches the null inner_.
    expired_ = true;
    inner_.reset();
    std::optional<ChunkItem> timed_out = ChunkItem(std::unexpected(ProviderError::timeout(idle_)));
    co_return timed_out;
  }
  deadline_ = deadline_after(Clock::now(), idle_);
  co_return std::move(*item);
}

ResilientProvider::ResilientProvider(std::shared_ptr<const Provider> inner,
                                     std::shared_ptr<CircuitBreaker> breaker,
                                     ResilienceSettings settings)
    : inner_(std::move(inner)), breaker_(std::move(breaker)), settings_(settings) {}

rt::Task<CompleteResult> ResilientProvider::complete(ProviderRequest request) const {
  AttemptLimits limits{std::nullopt, settings_.call_timeout};
  // An override replaces both the shared instant and the limit that a Timeout reports.
  if (const auto& shared = deadline::buffered_deadline) limits = {shared->at, shared->limit};
  return run_call<CompleteResult>(inner_, breaker_, settings_.base_backoff, settings_.max_retries,
                                  std::move(request), limits, std::nullopt, &start_complete);
}

rt::Task<StreamResult> ResilientProvider::stream(ProviderRequest request) const {
  AttemptLimits limits{std::nullopt, settings_.stream_open_timeout};
  std::optional<Duration> idle = settings_.stream_idle_timeout;
  if (const auto& shared = deadline::streaming_deadline) {
    // Without open_limit the attempts keep stream_open_timeout, but the override's idle_limit
    // still replaces the idle setting.
    if (shared->open_limit) limits = {shared->at, *shared->open_limit};
    idle = shared->idle_limit;
  }
  return run_call<StreamResult>(inner_, breaker_, settings_.base_backoff, settings_.max_retries,
                                std::move(request), limits, idle, &start_stream);
}

}  // namespace velmar_providers::resilience
