/*
 * Drives ResilientProvider around a scripted inner provider and, in the last tests, around an
 * OpenAI-compatible provider talking to a local HTTP server. ScriptedProvider takes one Attempt
 * from its script per call, waits that attempt's delay, then fails, answers with the request body,
 * or opens a ScriptedStream whose items come due at fixed times after opening; its counters report
 * how many attempts reached it and how many were cut off while still waiting. Stack wires a
 * scripted provider, a circuit breaker and the wrapper together, and drain turns a stream into
 * strings that tests compare. The tests cover retries by error kind, backoff growth, breaker
 * states, per-attempt, stream-open, idle and per-thread deadlines, cancellation, and the attempt
 * observations sent over a channel.
 */
#include "providers/resilience.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync.hpp"
#include "providers/openai.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/http_server.hpp"
#include "tests/cpp/support/plain_options.hpp"

namespace {

namespace rt = velmar_platform::rt;
namespace json = velmar_platform::json;
using velmar_providers::ChunkItem;
using velmar_providers::ChunkStream;
using velmar_providers::ChunkStreamPtr;
using velmar_providers::CompleteResult;
using velmar_providers::Provider;
using velmar_providers::ProviderError;
using velmar_providers::ProviderRequest;
using velmar_providers::ProviderResponse;
using velmar_providers::StreamChunk;
using velmar_providers::StreamResult;
using velmar_providers::resilience::BreakerState;
using velmar_providers::resilience::CircuitBreaker;
using velmar_providers::resilience::Clock;
using velmar_providers::resilience::Duration;
using velmar_providers::resilience::ResilienceSettings;
using velmar_providers::resilience::ResilientProvider;
using velmar_test::block_on;
using namespace std::chrono_literals;
namespace deadline = velmar_providers::deadline;

// One item of a scripted stream, due `after` the one before it (the first:
// after the opening).
struct Timed {
  std::chrono::milliseconds after{0};
  ChunkItem item;
};

// Only the bytes are set, so the chunk's attempts field keeps its default until the wrapper stamps
// the opening attempt on it, which drain then shows after the "@".
ChunkItem chunk(std::string bytes) {
  return StreamChunk{.bytes = std::move(bytes)};
}

// What one attempt of the scripted provider does.
struct Attempt {
  std::optional<ProviderError> error{};  // none: success
  std::chrono::milliseconds delay{0};    // before answering
  std::vector<Timed> items{};            // of a stream that opens
  bool stall_at_end = false;             // the stream then says nothing more
};

Attempt fails(ProviderError error) {
  return Attempt{.error = std::move(error)};
}
Attempt succeeds() {
  return Attempt{};
}
Attempt hangs() {
  return Attempt{.delay = 1h};
}

class ScriptedStream final : public ChunkStream {
 public:
  // Relative offsets become absolute due times counted from when the stream is built, i.e. when
  // the attempt opens it: offsets {75ms, 75ms} come due at +75ms and +150ms.
  ScriptedStream(std::vector<Timed> items, bool stall) : stall_(stall) {
    Clock::time_point due = Clock::now();
    for (auto& timed : items) {
      due += timed.after;
      items_.push_back({due, std::move(timed.item)});
    }
  }
  // With items left it is ready once the front item is due; with none left it reports ready only
  // if it will end at once, and a stalling stream never becomes ready.
  bool ready() override { return items_.empty() ? !stall_ : Clock::now() >= items_.front().first; }
  rt::Task<std::optional<ChunkItem>> next() override {
    if (items_.empty()) {
      // The hour-long sleep stands for silence that outlasts any deadline under test, so an idle
      // timeout in the wrapper must end the wait first.
      if (stall_) co_await rt::sleep(1h);
      co_return std::nullopt;
    }
    // An item already due is returned without waiting, however late the caller asks; a later one
    // is held back until its due time.
    co_await rt::sleep_until(items_.front().first);
    std::optional<ChunkItem> item = std::move(items_.front().second);
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<std::pair<Clock::time_point, ChunkItem>> items_;
  bool stall_;
};

// A Provider that plays one scripted attempt per call, in order, and counts
// the calls that reached it and those abandoned before they answered.
class ScriptedProvider final : public Provider {
 public:
  // Attempts are consumed front to back, one per call to complete or stream.
  explicit ScriptedProvider(std::vector<Attempt> script) : script_(script.begin(), script.end()) {}

  std::string_view slug() const override { return "scripted"; }
  rt::Task<CompleteResult> complete(ProviderRequest request) const override {
    return run_complete(this, std::move(request));
  }
  rt::Task<StreamResult> stream(ProviderRequest request) const override {
    return run_stream(this, std::move(request));
  }

  int calls() const { return calls_.load(); }
  int abandoned() const { return abandoned_.load(); }
  // Lets a test on another thread wait until a spawned call has reached this provider before
  // cancelling it or starting a second call; take notifies under the same mutex, so no increment
  // is missed.
  bool wait_for_calls(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.load() >= n; });
  }

 private:
  // Counts an attempt that unwinds without having answered.
  struct Watch {
    const ScriptedProvider* owner;
    bool answered = false;
    // Runs on both normal return and destruction of a suspended coroutine frame; only the latter,
    // where the delay was cut short by a deadline or cancellation, leaves answered false and
    // counts as abandoned.
    ~Watch() {
      if (!answered) ++owner->abandoned_;
    }
  };

  // Once the script is used up every further call succeeds, which is how backoff tests finish with
  // a success after their listed failures.
  Attempt take() const {
    std::lock_guard lock(mutex_);
    ++calls_;
    changed_.notify_all();
    if (script_.empty()) return succeeds();
    Attempt next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  // A static coroutine taking the provider pointer keeps the frame from depending on the object
  // beyond that pointer; the provider must outlive the task.
  static rt::Task<CompleteResult> run_complete(const ScriptedProvider* self,
                                               ProviderRequest request) {
    Attempt attempt = self->take();
    Watch watch{self};
    co_await rt::sleep(attempt.delay);
    watch.answered = true;
    if (attempt.error) co_return std::unexpected(*attempt.error);
    // The answer reports one attempt and echoes the body; the tests expect the wrapper to report
    // the call's total attempt count instead.
    ProviderResponse response{.body = std::move(request.body), .attempts = 1, .status = 200};
    co_return response;
  }

  static rt::Task<StreamResult> run_stream(const ScriptedProvider* self, ProviderRequest) {
    Attempt attempt = self->take();
    Watch watch{self};
    co_await rt::sleep(attempt.delay);
    watch.answered = true;
    if (attempt.error) co_return std::unexpected(*attempt.error);
    ChunkStreamPtr opened =
        std::make_unique<ScriptedStream>(std::move(attempt.items), attempt.stall_at_end);
    co_return opened;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::deque<Attempt> script_;
  mutable std::atomic<int> calls_{0};
  mutable std::atomic<int> abandoned_{0};
};

// A 1ms base backoff keeps retry tests fast; the default max_retries of 0 means exactly one
// attempt per call.
ResilienceSettings quick(std::uint32_t max_retries = 0) {
  ResilienceSettings settings;
  settings.base_backoff = 1ms;
  settings.max_retries = max_retries;
  return settings;
}

// Members are declared inner, breaker, provider so both shared pointers exist before the
// ResilientProvider is built from them.
struct Stack {
  std::shared_ptr<ScriptedProvider> inner;
  std::shared_ptr<CircuitBreaker> breaker;
  ResilientProvider provider;

  // A breaker is passed in only when a test wants its own threshold and cooldown; otherwise each
  // Stack gets a fresh default breaker.
  Stack(std::vector<Attempt> script, ResilienceSettings settings,
        std::shared_ptr<CircuitBreaker> shared_breaker = std::make_shared<CircuitBreaker>())
      : inner(std::make_shared<ScriptedProvider>(std::move(script))),
        breaker(std::move(shared_breaker)),
        provider(inner, breaker, settings) {}
};

ProviderRequest request() {
  return ProviderRequest{.model = "m", .body = json::Value("body")};
}

CompleteResult complete_now(const Provider& provider) {
  return block_on(provider.complete(request()));
}

// A stream's items as text: "frame@attempts" for a chunk, the display text
// for an error; the list ends where the stream ended. `opening` is made on
// the caller's thread, where the call reads its per-thread deadlines.
rt::Task<std::vector<std::string>> drain(rt::Task<StreamResult> opening,
                                         std::chrono::milliseconds ask_after) {
  std::vector<std::string> out;
  StreamResult opened = co_await std::move(opening);
  if (!opened) {
    out.push_back("open: " + opened.error().display());
    co_return out;
  }
  ChunkStreamPtr stream = std::move(*opened);
  // Twenty items is far more than any script yields, so reaching the cap means the stream never
  // ended and is reported as "no end" instead of hanging.
  for (int i = 0; i < 20; ++i) {
    // Waiting before each request shows whether deadlines measure the stream's silence or the
    // caller's slowness.
    if (ask_after > 0ms) co_await rt::sleep(ask_after);
    std::optional<ChunkItem> item = co_await stream->next();
    if (!item) co_return out;
    // An error item is shown by its display text and still the loop asks again, so a stream that
    // ends after its error shows nothing further.
    out.push_back(*item ? (*item)->bytes + "@" + std::to_string((*item)->attempts)
                        : item->error().display());
  }
  out.push_back("no end");
  co_return out;
}

std::vector<std::string> drain_now(const Provider& provider,
                                   std::chrono::milliseconds ask_after = 0ms) {
  return block_on(drain(provider.stream(request()), ask_after));
}

// ---------------------------------------------------------------------------
// Retries

struct RetryCase {
  std::string name;
  std::uint32_t max_retries;
  std::vector<Attempt> script;
  // Attempts that reached the inner provider.
  int attempts;                          // that reached the inner provider
  std::optional<ProviderError> failure;  // none: success with `attempts`
  // Failures added by this one call; 0 means the call succeeded and reset the count.
  std::uint32_t breaker_failures;
};

TEST(Resilience, RetriesByKindAndCountsTheCallOnce) {
  const auto transport = [](std::string text) { return ProviderError::transport_failure(text); };
  const std::vector<RetryCase> cases = {
      {"max 0, a 503",
       0,
       {fails(ProviderError::upstream(503, {}, {}))},
       1,
       ProviderError::upstream(503, {}, {}),
       1},
      {"max 2, three transport failures",
       2,
       {fails(transport("a")), fails(transport("b")), fails(transport("c"))},
       3,
       transport("c"),
       1},
      {"429 then success",
       3,
       {fails(ProviderError::rate_limited()), succeeds()},
       2,
       std::nullopt,
       0},
      {"auth not retried", 3, {fails(ProviderError::auth())}, 1, ProviderError::auth(), 1},
      {"invalid request not retried",
       3,
       {fails(ProviderError::invalid_request("no"))},
       1,
       ProviderError::invalid_request("no"),
       1},
      {"404 not retried",
       3,
       {fails(ProviderError::upstream(404, "gone", {}))},
       1,
       ProviderError::upstream(404, "gone", {}),
       1},
      {"circuit open from below not retried",
       3,
       {fails(ProviderError::circuit_open())},
       1,
       ProviderError::circuit_open(),
       1},
      {"500 retried",
       1,
       {fails(ProviderError::upstream(500, {}, {})), succeeds()},
       2,
       std::nullopt,
       0},
      {"timeout retried", 1, {fails(ProviderError::timeout(1s)), succeeds()}, 2, std::nullopt, 0},
      {"rate limit retried",
       1,
       {fails(ProviderError::rate_limited()), succeeds()},
       2,
       std::nullopt,
       0},
      {"retries run out on a 502",
       1,
       {fails(ProviderError::upstream(502, {}, {})), fails(ProviderError::upstream(502, {}, {}))},
       2,
       ProviderError::upstream(502, {}, {}),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(streaming ? "stream" : "complete");
      auto script = c.script;
      // A successful streaming attempt gets one empty chunk, so the expected item is "@N" with N
      // the attempt that opened the stream.
      if (streaming) {
        for (auto& attempt : script)
          if (!attempt.error) attempt.items = {{0ms, chunk("")}};
      }
      Stack stack(script, quick(c.max_retries));
      // Earlier failed calls that a success must forget.
      stack.breaker->record_failure(Clock::now());
      stack.breaker->record_failure(Clock::now());
      if (streaming) {
        // A stream opened after retries reports the number of attempts it took, e.g. "@2" for a
        // 429 followed by success.
        std::vector<std::string> expected = {"@" + std::to_string(c.attempts)};  // closing chunk
        if (c.failure) expected = {"open: " + c.failure->display()};
        EXPECT_EQ(drain_now(stack.provider), expected);
      } else {
        auto result = complete_now(stack.provider);
        if (c.failure) {
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error(), *c.failure);
        } else {
          ASSERT_TRUE(result) << result.error().display();
          EXPECT_EQ(result->attempts, static_cast<std::uint32_t>(c.attempts));
          EXPECT_EQ(result->body, json::Value("body"));
        }
      }
      EXPECT_EQ(stack.inner->calls(), c.attempts);
      EXPECT_EQ(stack.breaker->state().consecutive_failures,
                c.breaker_failures == 0 ? 0u : 2 + c.breaker_failures);
    }
  }
}

TEST(Resilience, WaitsTheBackoffBetweenAttempts) {
  auto settings = quick(2);
  settings.base_backoff = 40ms;
  // The third attempt finds the script empty and succeeds, after waits of 40ms and then 80ms.
  Stack stack({fails(ProviderError::rate_limited()), fails(ProviderError::rate_limited())},
              settings);
  auto start = Clock::now();
  ASSERT_TRUE(complete_now(stack.provider));
  // The backoff doubles per retry, so the call takes at least 40ms + 80ms = 120ms.
  EXPECT_GE(Clock::now() - start, 40ms + 80ms);
}

TEST(Resilience, BackoffDoublesUpToThirtySeconds) {
  using velmar_providers::resilience::backoff_delay;
  struct Case {
    Duration base;
    std::uint32_t n;
    Duration expected;
  };
  // Expected delay is base times 2^n, capped at 30s: 200ms reaches 25.6s at n=7 and is capped from
  // n=8. Large n and bases near Duration::max() must give the cap rather than an overflowed value;
  // the 1ns case at n=32 pins the exact result, one nanosecond below 2^32ns, and a zero base stays
  // zero.
  const Case cases[] = {
      {200ms, 0, 200ms},
      {200ms, 1, 400ms},
      {200ms, 2, 800ms},
      {200ms, 3, 1600ms},
      {200ms, 4, 3200ms},
      {200ms, 5, 6400ms},
      {200ms, 6, 12800ms},
      {200ms, 7, 25600ms},
      {200ms, 8, 30s},
      {200ms, 31, 30s},
      {200ms, 32, 30s},
      {200ms, 64, 30s},
      {200ms, std::numeric_limits<std::uint32_t>::max(), 30s},
      {Duration::max() / 2, 1, 30s},
      {Duration::max(), 0, 30s},
      {1ns, 32, 4294967295ns},
      {0ns, 5, 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.base.count()) + "ns, n=" + std::to_string(c.n));
    EXPECT_EQ(backoff_delay(c.base, c.n), c.expected);
  }
}

// ---------------------------------------------------------------------------
// The breaker

TEST(CircuitBreakerTest, OpensAtTheThresholdAndAdmitsEveryCallAfterTheCooldown) {
  // Cooldown 30s, threshold 5 consecutive failures.
  CircuitBreaker breaker(30s, 5);
  const Clock::time_point t0 = Clock::now();
  // Four failures stay below the threshold, so calls are still admitted.
  for (int i = 0; i < 4; ++i) breaker.record_failure(t0);
  EXPECT_TRUE(breaker.allow(t0));
  const Clock::time_point opened = t0 + 1s;
  breaker.record_failure(opened);
  // The fifth failure opens the breaker and records when it opened along with the count.
  EXPECT_EQ(breaker.state(), (BreakerState{opened, 5}));
  EXPECT_FALSE(breaker.allow(opened));
  // One nanosecond before the cooldown ends the breaker still refuses.
  EXPECT_FALSE(breaker.allow(opened + 30s - 1ns));
  // Half-open: asking changes nothing, so every call is admitted.
  EXPECT_TRUE(breaker.allow(opened + 30s));
  EXPECT_TRUE(breaker.allow(opened + 30s));
  EXPECT_EQ(breaker.state(), (BreakerState{opened, 5}));
  // A failure then finds the count at the threshold and opens it again.
  const Clock::time_point reopened = opened + 31s;
  // The count is already at the threshold, so this single failure reopens the breaker with a fresh
  // opened_at: refused 29s later, admitted 30s later.
  breaker.record_failure(reopened);
  EXPECT_FALSE(breaker.allow(reopened + 29s));
  EXPECT_TRUE(breaker.allow(reopened + 30s));
  breaker.record_success();
  // A success clears both the count and the opening time.
  EXPECT_EQ(breaker.state(), BreakerState{});
  EXPECT_TRUE(breaker.allow(reopened));
}

TEST(CircuitBreakerTest, ACooldownAsLongAsTheClockAllowsNeverEnds) {
  CircuitBreaker breaker(Duration::max(), 1);
  const Clock::time_point now = Clock::now();
  breaker.record_failure(now);
  // Adding the cooldown to the opening time would overflow the clock; the breaker must treat it as
  // never expiring, so a call a century later is still refused.
  EXPECT_FALSE(breaker.allow(now + std::chrono::hours(24 * 365 * 100)));
}

TEST(Resilience, AnOpenBreakerRefusesWithoutReachingTheTransport) {
  // Cooldown 1s, threshold 5.
  auto breaker = std::make_shared<CircuitBreaker>(1s, 5);
  std::vector<Attempt> script(6, fails(ProviderError::upstream(500, {}, {})));
  script.push_back(succeeds());
  Stack stack(script, quick(), breaker);
  // With no retries each call makes one attempt and adds one failure, so five calls open the
  // breaker.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(complete_now(stack.provider));
  EXPECT_EQ(stack.inner->calls(), 5);
  // The open breaker answers with circuit_open itself, and neither this call nor the stream below
  // reaches the inner provider, whose call count stays at 5 while the failure count stays at 5.
  auto refused = complete_now(stack.provider);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProviderError::circuit_open());
  EXPECT_EQ(drain_now(stack.provider),
            std::vector<std::string>{"open: circuit open (upstream failing)"});
  EXPECT_EQ(stack.inner->calls(), 5);
  EXPECT_EQ(breaker->state().consecutive_failures, 5u);

  // After the cooldown a failed call opens it again at once...
  block_on(rt::sleep(1100ms));
  // The sixth scripted attempt fails with a 500, and since the count is still at the threshold the
  // breaker opens again at once, so the following call is refused.
  EXPECT_FALSE(complete_now(stack.provider));
  EXPECT_EQ(stack.inner->calls(), 6);
  EXPECT_EQ(complete_now(stack.provider).error(), ProviderError::circuit_open());
  // ...and a successful one closes it.
  block_on(rt::sleep(1100ms));
  // After another cooldown the script is exhausted, the call succeeds and the breaker returns to
  // its default state.
  EXPECT_TRUE(complete_now(stack.provider));
  EXPECT_EQ(breaker->state(), BreakerState{});
}

// ---------------------------------------------------------------------------
// Deadlines

TEST(Resilience, EachAttemptOfACallHasItsDeadline) {
  auto settings = quick(1);
  settings.call_timeout = 50ms;
  // Each attempt hangs for an hour, so only the 50ms per-attempt deadline ends it.
  Stack stack({hangs(), hangs()}, settings);
  auto result = complete_now(stack.provider);
  ASSERT_FALSE(result);
  // The last attempt's timeout is the call's error, while the breaker counts the whole call as one
  // failure.
  EXPECT_EQ(result.error().display(), "timed out after 0.05s");
  EXPECT_EQ(stack.inner->calls(), 2);
  // Both attempts were cut off mid-wait, proving the deadline cancels the inner call rather than
  // ignoring its result.
  EXPECT_EQ(stack.inner->abandoned(), 2);
  EXPECT_EQ(stack.breaker->state().consecutive_failures, 1u);
}

// Deadlines of all calls are kept together: a short one that arrives while
// a long one is pending must still end on time.
TEST(Resilience, AShortDeadlineBehindALongOneEndsOnTime) {
  auto long_settings = quick();
  long_settings.call_timeout = 1h;
  Stack long_call({hangs()}, long_settings);
  auto pending = [](const Provider* provider) -> rt::Task<void> {
    auto result = co_await provider->complete(request());
    static_cast<void>(result);
  };
  // The long call runs on its own task and hangs inside the inner provider with an hour-long
  // deadline.
  rt::TaskHandle handle = rt::spawn(pending(&long_call.provider));
  ASSERT_TRUE(long_call.inner->wait_for_calls(1, 30s));

  auto short_settings = quick();
  short_settings.call_timeout = 50ms;
  Stack short_call({hangs()}, short_settings);
  // The 10s bound on block_on fails the test if the short call waits behind the long one instead
  // of timing out at 50ms.
  auto result = block_on(short_call.provider.complete(request()), 10s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "timed out after 0.05s");

  // Cancelling the pending call leaves its breaker untouched, since cancellation is not counted as
  // a failure.
  handle.cancel();
  ASSERT_TRUE(handle.wait_for(30s));
  EXPECT_EQ(long_call.breaker->state(), BreakerState{});
}

TEST(Resilience, TheOpenDeadlineCoversTheOpeningOnly) {
  auto settings = quick();
  settings.stream_open_timeout = 50ms;
  // Idle limit off, so only the open deadline can fire.
  settings.stream_idle_timeout = std::nullopt;
  // The stream opens after 300ms, past the 50ms open deadline, so the opening fails and the
  // attempt is abandoned.
  Stack late_head({Attempt{.delay = 300ms}}, settings);
  EXPECT_EQ(drain_now(late_head.provider), std::vector<std::string>{"open: timed out after 0.05s"});
  EXPECT_EQ(late_head.inner->abandoned(), 1);

  // The stream opens at once and its first chunk comes 150ms later; the open deadline no longer
  // applies after opening, so the chunk arrives.
  Stack late_frame({Attempt{.items = {{150ms, chunk("a")}}}}, settings);
  EXPECT_EQ(drain_now(late_frame.provider), std::vector<std::string>{"a@1"});
}

TEST(Resilience, IdleDeadlineOfAnOpenedStream) {
  struct Case {
    std::string name;
    Attempt attempt;
    std::chrono::milliseconds ask_after;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"silence after two chunks",
       {.items = {{0ms, chunk("a")}, {10ms, chunk("b")}}, .stall_at_end = true},
       0ms,
       {"a@1", "b@1", "timed out after 0.15s"}},
      {"a chunk waiting is delivered however late it is asked for",
       {.items = {{10ms, chunk("a")}}, .stall_at_end = true},
       300ms,
       {"a@1", "timed out after 0.15s"}},
      {"each chunk re-arms the timer",
       {.items = {{75ms, chunk("a")},
                  {75ms, chunk("b")},
                  {75ms, chunk("c")},
                  {75ms, chunk("d")},
                  {75ms, chunk("e")}}},
       0ms,
       {"a@1", "b@1", "c@1", "d@1", "e@1"}},
      {"an error item ends the stream without a timeout",
       {.items = {{0ms, chunk("a")},
                  {0ms, ChunkItem(std::unexpected(ProviderError::transport_failure("cut")))}}},
       0ms,
       {"a@1", "transport error: cut"}},
      {"silence from the opening", {.stall_at_end = true}, 0ms, {"timed out after 0.15s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = quick();
    settings.stream_idle_timeout = 150ms;
    Stack stack({c.attempt}, settings);
    EXPECT_EQ(drain_now(stack.provider, c.ask_after), c.expected);
    // Neither an idle timeout nor an error item after opening changes the breaker.
    EXPECT_EQ(stack.breaker->state(), BreakerState{});
  }
}

TEST(Resilience, EveryChunkCarriesTheAttemptThatOpenedTheStream) {
  Stack stack({fails(ProviderError::upstream(503, {}, {})),
               Attempt{.items = {{0ms, chunk("a")}, {0ms, chunk("b")}, {0ms, chunk("")}}}},
              quick(1));
  // The stream was opened by the second attempt after a 503, so every chunk, including the final
  // empty one, carries 2.
  EXPECT_EQ(drain_now(stack.provider), (std::vector<std::string>{"a@2", "b@2", "@2"}));
}

// Every limit set to Duration::max() must behave as no limit at all rather than overflowing into
// an immediate deadline; both calls then succeed on their first attempt.
TEST(Resilience, LimitsAsLongAsTheClockAllowsMeanNoLimit) {
  ResilienceSettings settings;
  settings.base_backoff = Duration::max();
  settings.call_timeout = Duration::max();
  settings.stream_open_timeout = Duration::max();
  settings.stream_idle_timeout = Duration::max();
  Stack stack({Attempt{.delay = 20ms}, Attempt{.delay = 20ms, .items = {{20ms, chunk("a")}}}},
              settings);
  auto result = complete_now(stack.provider);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->attempts, 1u);
  EXPECT_EQ(drain_now(stack.provider), std::vector<std::string>{"a@1"});
}

TEST(Resilience, AbandonedCallsLeaveTheBreakerAlone) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "stream" : "complete");
    Stack stack({hangs()}, quick(3));
    // One failure recorded beforehand must survive the cancelled call unchanged.
    stack.breaker->record_failure(Clock::now());
    auto call = [](const Provider* provider, bool stream) -> rt::Task<void> {
      if (stream) {
        auto opened = co_await provider->stream(request());
        static_cast<void>(opened);
        ADD_FAILURE() << "an abandoned stream must not open";
      } else {
        auto result = co_await provider->complete(request());
        static_cast<void>(result);
        ADD_FAILURE() << "an abandoned call must not complete";
      }
    };
    // The spawned call hangs in the inner provider; the ADD_FAILURE lines only run if the call
    // returns, which cancellation must prevent.
    rt::TaskHandle handle = rt::spawn(call(&stack.provider, streaming));
    ASSERT_TRUE(stack.inner->wait_for_calls(1, 30s));
    handle.cancel();
    ASSERT_TRUE(handle.wait_for(30s));
    EXPECT_EQ(stack.inner->abandoned(), 1);
    EXPECT_EQ(stack.breaker->state().consecutive_failures, 1u);
    // Cancelling an attempt must not count as a failure or open the breaker.
    EXPECT_EQ(stack.breaker->state().opened_at, std::nullopt);
  }
}

// The per-thread deadlines are read on the thread that makes the call.
TEST(Resilience, APerThreadDeadlineBoundsTheWholeCall) {
  {
    Stack stack({hangs()}, quick(3));
    // The deadline is set only around the call to complete and cleared before the task runs, since
    // the task reads it on this thread when it is made; the display uses the second field, 7s, not
    // the 50ms left before the instant.
    deadline::buffered_deadline = deadline::BufferedDeadline{Clock::now() + 50ms, 7s};
    auto task = stack.provider.complete(request());
    deadline::buffered_deadline.reset();
    auto result = block_on(std::move(task));
    ASSERT_FALSE(result);
    // The instant ends the hanging attempt after 50ms although three retries were allowed.
    EXPECT_EQ(result.error().display(), "timed out after 7s");
    EXPECT_EQ(stack.breaker->state().consecutive_failures, 1u);
  }
  {
    // The wait before a retry is cut short by the instant too.
    auto settings = quick(3);
    settings.base_backoff = 1h;
    Stack stack({fails(ProviderError::rate_limited())}, settings);
    // Without the deadline the call would wait an hour before its retry; the instant cuts that
    // wait, so the inner provider sees only the first attempt.
    deadline::buffered_deadline = deadline::BufferedDeadline{Clock::now() + 50ms, 2s};
    auto task = stack.provider.complete(request());
    deadline::buffered_deadline.reset();
    auto result = block_on(std::move(task));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "timed out after 2s");
    EXPECT_EQ(stack.inner->calls(), 1);
    EXPECT_EQ(stack.breaker->state().consecutive_failures, 1u);
  }
  {
    Stack stack({Attempt{.items = {{0ms, chunk("a")}}, .stall_at_end = true}}, quick());
    // Only the idle part is set, 60ms, which replaces the settings' idle limit for this stream;
    // the far-off instant plays no part.
    deadline::streaming_deadline =
        deadline::StreamingDeadline{Clock::now() + 1h, std::nullopt, 60ms};
    auto task = drain(stack.provider.stream(request()), 0ms);
    deadline::streaming_deadline.reset();
    EXPECT_EQ(block_on(std::move(task)),
              (std::vector<std::string>{"a@1", "timed out after 0.06s"}));
  }
}

// ---------------------------------------------------------------------------
// Over a real transport

namespace attempt = velmar_providers::attempt;
namespace http = velmar_platform::http;

struct Observer {
  std::shared_ptr<velmar_platform::sync::Receiver<attempt::AttemptObservation>> receiver;
  std::shared_ptr<const attempt::AttemptContext> context;

  // The phases seen: "started" or the outcome's number, with the status.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    // Drains every observation queued so far without waiting, in the order sent.
    while (auto o = receiver->try_receive()) {
      if (std::holds_alternative<attempt::AttemptStarted>(o->phase)) {
        out.push_back("started " + std::to_string(o->ordinal));
      } else {
        const auto& end = std::get<attempt::AttemptFinished>(o->phase);
        // A missing HTTP status shows as 0, e.g. for an attempt that timed out before any response
        // head.
        out.push_back("finished " + std::to_string(static_cast<int>(end.outcome)) + " " +
                      std::to_string(end.http_status.value_or(0)));
      }
    }
    return out;
  }
};

Observer observer() {
  // The channel holds up to 64 observations, enough for every attempt these tests make.
  auto [tx, rx] = velmar_platform::sync::make_channel<attempt::AttemptObservation>(64);
  auto shared = std::make_shared<attempt::SharedAttemptContext>(std::move(tx), "call",
                                                                std::array<std::uint8_t, 16>{});
  return {
      std::make_shared<velmar_platform::sync::Receiver<attempt::AttemptObservation>>(std::move(rx)),
      std::make_shared<const attempt::AttemptContext>(
          std::move(shared), std::make_shared<attempt::AttemptCancellation>())};
}

std::string finished(attempt::AttemptOutcome outcome, int status) {
  return "finished " + std::to_string(static_cast<int>(outcome)) + " " + std::to_string(status);
}

TEST(ResilienceOverHttp, ADeadlineAbandonsTheExchangeAndTheAttemptReadsAsTimedOut) {
  velmar_test::ScriptedServer server;
  std::atomic<int> seen{0};
  server.on_request([&](const velmar_test::RecordedRequest&) {
    velmar_test::Reply reply = velmar_test::Reply::json(200, R"({"id":"x"})");
    // Only the first request stalls before sending its head; the retry is answered with 200.
    reply.stall_before_head = ++seen == 1;
    return reply;
  });
  auto settings = quick(1);
  settings.call_timeout = 500ms;
  ResilientProvider provider(std::make_shared<velmar_providers::openai::OpenAiCompat>(
                                 "custom", server.url(""), "k", velmar_test::plain_options()),
                             std::make_shared<CircuitBreaker>(), settings);
  Observer watch = observer();
  auto result = block_on(provider.complete(request().with_attempt_context(watch.context)));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->attempts, 2u);
  // The server must see the first exchange dropped, not merely left unread.
  EXPECT_TRUE(server.wait_for_abandoned(1, 30s));
  // The first attempt reads as TimedOut with no status, then the second completes with 200.
  EXPECT_EQ(watch.phases(), (std::vector<std::string>{
                                "started 1", finished(attempt::AttemptOutcome::TimedOut, 0),
                                "started 2", finished(attempt::AttemptOutcome::Completed, 200)}));
  // The call's own node stays clear: only the abandoned attempt's was set.
  EXPECT_FALSE(watch.context->cancellation()->is_cancelled());
}

TEST(ResilienceOverHttp, AnIdleStreamEndsAndItsAttemptReadsAsTimedOut) {
  velmar_test::ScriptedServer server;
  server.on_request([](const velmar_test::RecordedRequest&) {
    velmar_test::Reply reply;
    reply.framing = velmar_test::Framing::chunked;
    // One server-sent event frame, then the connection stays open without sending more.
    reply.frames = {velmar_test::Frame{"data: {}\n\n", {}}};
    reply.ending = velmar_test::Ending::stall;
    return reply;
  });
  auto settings = quick();
  settings.stream_idle_timeout = 200ms;
  ResilientProvider provider(std::make_shared<velmar_providers::openai::OpenAiCompat>(
                                 "custom", server.url(""), "k", velmar_test::plain_options()),
                             std::make_shared<CircuitBreaker>(), settings);
  Observer watch = observer();
  auto items = block_on(drain(provider.stream(request().with_attempt_context(watch.context)), 0ms));
  // The frame arrives raw as the chunk's bytes, then 200ms of silence ends the stream with a
  // timeout.
  EXPECT_EQ(items, (std::vector<std::string>{"data: {}\n\n@1", "timed out after 0.2s"}));
  EXPECT_TRUE(server.wait_for_abandoned(1, 30s));
  // The head with status 200 had arrived, so the timed-out attempt still reports that status.
  EXPECT_EQ(watch.phases(), (std::vector<std::string>{
                                "started 1", finished(attempt::AttemptOutcome::TimedOut, 200)}));
}

TEST(ResilienceOverHttp, CancellingACallAbandonsTheExchange) {
  velmar_test::ScriptedServer server;
  server.on_request([](const velmar_test::RecordedRequest&) {
    velmar_test::Reply reply;
    // The server never answers, so the call stays inside its first attempt until cancelled.
    reply.stall_before_head = true;
    return reply;
  });
  ResilientProvider provider(std::make_shared<velmar_providers::openai::OpenAiCompat>(
                                 "custom", server.url(""), "k", velmar_test::plain_options()),
                             std::make_shared<CircuitBreaker>(), quick(3));
  auto call = [](const Provider* p) -> rt::Task<void> {
    auto result = co_await p->complete(request());
    static_cast<void>(result);
    ADD_FAILURE() << "a cancelled call must not complete";
  };
  rt::TaskHandle handle = rt::spawn(call(&provider));
  // Cancelling only after the request reached the server ensures there is an open exchange to
  // abandon.
  ASSERT_TRUE(server.wait_for_requests(1, 30s));
  handle.cancel();
  ASSERT_TRUE(handle.wait_for(30s));
  EXPECT_TRUE(server.wait_for_abandoned(1, 30s));
  // Cancelling the call must leave the breaker in its default state.
  EXPECT_EQ(provider.breaker()->state(), BreakerState{});
}

}  // namespace
