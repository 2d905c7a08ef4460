/*
 * Exercises the coroutine runtime together with its channel, async mutex and wait-list primitives.
 * Each case drives tasks to completion either with block_on or with spawn followed by
 * TaskHandle::wait_for. Small coroutine helpers build the scenarios, and RAII guards placed in
 * their frames record through shared atomics when a frame was destroyed and what state it saw at
 * that moment. That lets a test tell a truly unwound cancellation from one left pending. Time
 * bounds of 30s or 60s are far above the expected durations, so they catch hangs rather than
 * measure speed.
 */
#include "platform/rt.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/strand_hold.hpp"

namespace {

namespace rt = velmar_platform::rt;
namespace sync = velmar_platform::sync;
using velmar_test::block_on;
using namespace std::chrono_literals;

// Set when the coroutine frame that owns it is destroyed: proves that a
// cancelled operation really unwound instead of being left behind.
struct SetOnDestroy {
  // Shared with the test, so the test can still read the flag after the coroutine frame holding
  // the guard is gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetOnDestroy() { *flag = true; }
};

// The guard is a local of the coroutine frame, so unwound is set whenever the frame ends. That
// happens either after co_return or when a cancelled sleep destroys the frame, so the flag shows
// the frame is gone, not which way it went.
rt::Task<int> sleep_then(rt::Clock::duration d, int value,
                         std::shared_ptr<std::atomic<bool>> unwound) {
  SetOnDestroy guard{std::move(unwound)};
  co_await rt::sleep(d);
  co_return value;
}

// The zero-length await before the throw means the failure comes out of the operation after it has
// already awaited once, not from its first statement.
rt::Task<int> fail_at_once() {
  co_await rt::sleep(0ms);
  throw std::runtime_error("boom");
}

// limit is relative and is turned into an absolute time point when race starts; a negative limit
// gives a point already passed. The result is nullopt when the deadline wins and the operation's
// value otherwise, and exceptions from op propagate.
rt::Task<std::optional<int>> race(rt::Clock::duration limit, rt::Task<int> op) {
  auto result = co_await rt::with_deadline(rt::Clock::now() + limit, std::move(op));
  co_return result;
}

// Waits (bounded) until `condition` holds; for states the runtime reports
// without a notification of its own.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = 30s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---------------------------------------------------------------------------

TEST(WorkerCount, CpuMaxText) {
  struct Case {
    const char* text;
    std::optional<std::size_t> cpus;
  };
  // Text is "quota period" as in a cgroup cpu.max file, and the expected count is the quota
  // divided by the period, rounded up with a minimum of 1. For example 150000/100000 = 1.5 gives
  // 2, and 50000/100000 = 0.5 gives 1. "max", empty text, a non-number, a zero period or a missing
  // period give no limit.
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},
      {"150000 100000", 2},           {"50000 100000", 1},
      {"100000 100000", 1},           {"", std::nullopt},
      {"abc 100000", std::nullopt},   {"100000 0", std::nullopt},
      {"100000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rt::cpu_max_limit(c.text), c.cpus);
  }
}

TEST(WorkerCount, FollowsTheAffinityMask) {
  // An explicit worker count overrides the affinity-derived one, so the expectation below would
  // not hold.
  if (std::getenv("VELMAR_WORKER_THREADS") != nullptr)
    GTEST_SKIP() << "worker count set explicitly";
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  // At most the first two allowed CPUs are kept; on a single-CPU machine only n = 1 is checked.
  for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  // A thread of its own, so that the restriction never leaks into other tests.
  std::thread([&] {
    // pid 0 restricts only the calling thread, and default_worker_count is expected to follow that
    // thread's mask. For example, n = 2 allows just the first two CPUs and expects 2.
    for (std::size_t n = 1; n <= allowed.size(); ++n) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      EXPECT_EQ(rt::default_worker_count(), n);
    }
  }).join();
}

TEST(Runtime, IsOneInstanceWithWorkers) {
  rt::Runtime& a = rt::Runtime::get();
  rt::Runtime* b = nullptr;
  // b is written on the other thread and read after join, which orders the write before the
  // comparison.
  std::thread([&] { b = &rt::Runtime::get(); }).join();
  EXPECT_EQ(&a, b);
  EXPECT_GE(a.worker_count(), 1u);
}

// ---------------------------------------------------------------------------

TEST(Deadline, CancelsTheLoserAndWaitsForIt) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  // The 50ms deadline beats the 60s sleep, so the race returns nullopt.
  auto result = block_on(race(50ms, sleep_then(60s, 1, unwound)));
  EXPECT_EQ(result, std::nullopt);
  // Checked right after block_on returns: with_deadline must have destroyed the losing frame
  // before resuming its caller, not merely have requested it.
  EXPECT_TRUE(*unwound) << "the operation must have unwound before the race returns";
  // Far below the 60s sleep, so the race did not wait for the loser to finish on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Deadline, ReturnsTheValueInTime) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(block_on(race(60s, sleep_then(1ms, 42, unwound))), 42);
}

TEST(Deadline, PassedDeadlineDoesNotStartTheOperation) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto op = [](std::shared_ptr<std::atomic<bool>> s) -> rt::Task<int> {
    *s = true;
    co_return 1;
  };
  // Calling op only creates the task, since its body's first statement would set started. started
  // staying false means with_deadline never resumed it once the deadline had already passed.
  EXPECT_EQ(block_on(race(-1ms, op(started))), std::nullopt);
  EXPECT_FALSE(*started);
}

TEST(Deadline, FailureComesAtOnceNotAtTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(block_on(race(120s, fail_at_once())), std::runtime_error);
  // The exception must leave the race as soon as the operation throws, well before the 120s
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// What the raced operation saw of the expiry flag: -1 while it has not
// unwound (or never started), else whether the flag was up as it unwound.
struct FlagAtUnwind {
  std::shared_ptr<std::atomic<bool>> expired;
  std::shared_ptr<std::atomic<int>> seen;
  // Records 1 or 0 only when the frame is destroyed, so seen still being -1 means the operation
  // never started or never unwound.
  ~FlagAtUnwind() { *seen = expired->load() ? 1 : 0; }
};

rt::Task<int> sleep_watching(rt::Clock::duration d, std::shared_ptr<std::atomic<bool>> expired,
                             std::shared_ptr<std::atomic<int>> seen,
                             std::shared_ptr<std::atomic<bool>> started) {
  // The guard exists before started is set, so any unwind after the operation began records what
  // it saw of expired.
  FlagAtUnwind guard{std::move(expired), std::move(seen)};
  *started = true;
  co_await rt::sleep(d);
  co_return 7;
}

rt::Task<void> race_watching(rt::Clock::duration limit, rt::Task<int> op,
                             std::shared_ptr<std::atomic<bool>> expired,
                             std::shared_ptr<std::optional<int>> out) {
  // This overload also receives the expiry flag to raise when the deadline fires. The result goes
  // through out because the task is spawned rather than awaited.
  auto result = co_await rt::with_deadline(rt::Clock::now() + limit, std::move(op), expired);
  *out = result;
}

TEST(Deadline, RaisesTheExpiryFlagOnlyForTheDeadlineAndBeforeTheUnwind) {
  struct Case {
    const char* name;
    rt::Clock::duration limit;
    rt::Clock::duration work;
    bool cancel_caller;
    std::optional<int> result;
    bool expired;
    int seen_at_unwind;
  };
  // A passed deadline raises the flag without ever starting the operation, so seen stays -1. If
  // the deadline comes first, seen is 1, meaning the flag was up before the operation unwound.
  // When the caller is cancelled, the flag stays down and out is never assigned, because
  // race_watching itself unwinds.
  const Case cases[] = {
      {"the deadline comes first", 20ms, 3600s, false, std::nullopt, true, 1},
      {"the operation ends first", 3600s, 0ms, false, 7, false, 0},
      {"the deadline has passed", -1ms, 0ms, false, std::nullopt, true, -1},
      {"the caller is cancelled", 3600s, 3600s, true, std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto expired = std::make_shared<std::atomic<bool>>(false);
    auto seen = std::make_shared<std::atomic<int>>(-1);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto out = std::make_shared<std::optional<int>>();
    rt::TaskHandle handle = rt::spawn(
        race_watching(c.limit, sleep_watching(c.work, expired, seen, started), expired, out));
    // Cancelling only after the operation has started means the cancellation reaches an operation
    // inside the race, not a race that has not begun.
    if (c.cancel_caller) {
      ASSERT_TRUE(eventually([&] { return started->load(); }));
      handle.cancel();
    }
    ASSERT_TRUE(handle.wait_for(30s));
    EXPECT_EQ(*out, c.result);
    EXPECT_EQ(expired->load(), c.expired);
    EXPECT_EQ(seen->load(), c.seen_at_unwind);
  }
}

rt::Task<int> throw_system_error(boost::system::error_code code) {
  co_await rt::sleep(0ms);
  throw boost::system::system_error(code);
}

rt::Task<int> throw_non_standard() {
  co_await rt::sleep(0ms);
  throw 42;
}

rt::Task<void> capture_into(rt::Task<int> op,
                            std::shared_ptr<std::optional<std::expected<int, rt::Stopped>>> out) {
  auto captured = co_await rt::capture(std::move(op));
  *out = std::move(captured);
}

TEST(Capture, GivesTheValueOrHowTheOperationStopped) {
  using Stopped = rt::Stopped;
  using Started = std::shared_ptr<std::atomic<bool>>;
  // The expected message is built from the same system_error, so the case does not depend on the
  // platform's wording for that error.
  const std::string refused =
      boost::system::system_error(boost::asio::error::connection_refused).what();
  struct Case {
    const char* name;
    rt::Task<int> (*op)(Started);
    bool cancel;
    std::expected<int, Stopped> expected;
  };
  // Stopped pairs a kind with the failure's message. Any system error other than cancellation
  // counts as failed with its what() text, and a cancellation is cancelled with an empty message.
  // Captureless lambdas convert to the op function pointer; only the cancellation case uses
  // started.
  const Case cases[] = {
      {"a value", [](Started) { return sleep_then(0ms, 5, std::make_shared<std::atomic<bool>>()); },
       false, 5},
      {"a failure", [](Started) { return fail_at_once(); }, false,
       std::unexpected(Stopped{Stopped::Kind::failed, "boom"})},
      {"a system error that is no cancellation",
       [](Started) { return throw_system_error(boost::asio::error::connection_refused); }, false,
       std::unexpected(Stopped{Stopped::Kind::failed, refused})},
      {"a cancellation",
       [](Started started) {
         return sleep_watching(3600s, std::make_shared<std::atomic<bool>>(),
                               std::make_shared<std::atomic<int>>(), std::move(started));
       },
       true, std::unexpected(Stopped{Stopped::Kind::cancelled, ""})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto out = std::make_shared<std::optional<std::expected<int, Stopped>>>();
    rt::TaskHandle handle = rt::spawn(capture_into(c.op(started), out));
    if (c.cancel) {
      // Once the operation waits, so that the cancellation reaches it inside the capture.
      ASSERT_TRUE(eventually([&] { return started->load(); }));
      handle.cancel();
    }
    ASSERT_TRUE(handle.wait_for(30s));
    EXPECT_EQ(*out, c.expected);
  }
  // Not a std::exception: passes through, as a thread's forced unwind must.
  auto non_standard = []() -> rt::Task<void> {
    auto captured = co_await rt::capture(throw_non_standard());
    (void)captured;
  };
  EXPECT_THROW(block_on(non_standard()), int);
}

TEST(Spawn, CancelFromAnotherThreadDropsTheTask) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto body = [](std::shared_ptr<std::atomic<bool>> flag) -> rt::Task<void> {
    SetOnDestroy guard{std::move(flag)};
    co_await rt::sleep(3600s);
  };
  rt::TaskHandle handle = rt::spawn(body(unwound));
  // The handle is copied into another thread, and cancelling from outside the runtime must still
  // destroy the sleeping frame.
  std::thread([handle] { handle.cancel(); }).join();
  ASSERT_TRUE(handle.wait_for(30s));
  EXPECT_TRUE(*unwound);
  // After the task has ended, and on a default-constructed handle, cancel is expected to do
  // nothing and not throw.
  handle.cancel();  // after the end: harmless
  EXPECT_TRUE(handle.done());
  rt::TaskHandle{}.cancel();
}

TEST(Spawn, EscapingExceptionEndsOnlyThatTask) {
  auto thrower = []() -> rt::Task<void> {
    co_await rt::sleep(0ms);
    throw std::logic_error("escaped");
  };
  // The escaped logic_error ends this task, and wait_for still reports it as done.
  ASSERT_TRUE(rt::spawn(thrower()).wait_for(30s));
  // The runtime must keep running later work after a task ended with an exception.
  EXPECT_EQ(block_on(race(60s, sleep_then(0ms, 3, std::make_shared<std::atomic<bool>>()))), 3);
}

// ---------------------------------------------------------------------------
// Give-up notices

using velmar_test::ReleaseOnExit;
using velmar_test::StrandHold;

TEST(GiveUp, ANoticeReadsTheWorkItIsPartOf) {
  // A notice built from another reports given up once it or its parent has been raised, so raising
  // race reaches inner. Raising race leaves task, its parent, down.
  auto task = std::make_shared<rt::GiveUpNotice>();
  auto race = std::make_shared<rt::GiveUpNotice>(task);
  auto inner = std::make_shared<rt::GiveUpNotice>(race);
  EXPECT_FALSE(inner->given_up());
  race->raise();
  EXPECT_TRUE(inner->given_up());
  EXPECT_TRUE(race->given_up());
  EXPECT_FALSE(task->given_up());
  task->raise();
  EXPECT_TRUE(task->given_up());
  // Code on the bare runtime executor, outside any task, has no notice.
  EXPECT_EQ(rt::give_up_notice(rt::Runtime::get().executor()), nullptr);

  // A deadline's notice is up by the clock, whoever else has heard of it yet.
  auto passed = std::make_shared<rt::GiveUpNotice>(nullptr, rt::Clock::now() - 1ms);
  auto to_come = std::make_shared<rt::GiveUpNotice>(nullptr, rt::Clock::now() + 3600s);
  EXPECT_TRUE(passed->given_up());
  EXPECT_FALSE(to_come->given_up());
  // The child's own deadline is an hour away, but its parent is already given up.
  EXPECT_TRUE(rt::GiveUpNotice(passed, rt::Clock::now() + 3600s).given_up());
  EXPECT_FALSE(rt::GiveUpNotice(to_come).given_up());
}

// Notices seen by the outer task, inside the raced operation, and on the executor after
// with_deadline returned.
struct Seen {
  std::shared_ptr<const rt::GiveUpNotice> task;
  std::shared_ptr<const rt::GiveUpNotice> race;
  std::shared_ptr<const rt::GiveUpNotice> after_race;
  bool timed_out = false;
};

// Notes its notice, holds its own strand, then waits for good.
rt::Task<void> hold_and_wait(std::shared_ptr<StrandHold> hold,
                             std::shared_ptr<const rt::GiveUpNotice>* notice) {
  // Stores the notice before holding the strand, so once the hold is reported the caller can read
  // it.
  auto executor = co_await boost::asio::this_coro::executor;
  *notice = rt::give_up_notice(executor);
  co_await StrandHold::queue(std::move(hold));
  co_await rt::sleep(3600s);
}

rt::Task<void> race_holding(rt::Clock::duration limit, std::shared_ptr<StrandHold> hold,
                            std::shared_ptr<Seen> seen) {
  auto executor = co_await boost::asio::this_coro::executor;
  seen->task = rt::give_up_notice(executor);
  bool finished =
      co_await rt::with_deadline(rt::Clock::now() + limit, hold_and_wait(hold, &seen->race));
  seen->timed_out = !finished;
  // The executor is read again after the race to see which notice the task carries afterwards.
  auto after = co_await boost::asio::this_coro::executor;
  seen->after_race = rt::give_up_notice(after);
}

// Cancelling a task, or its deadline coming, raises the notice at once,
// while the cancellation itself still waits behind whatever holds the task's
// strand; and a deadline's notice is the raced operation's alone.
TEST(GiveUp, TheNoticeGoesUpBeforeTheTaskSeesItsCancellation) {
  // The strand hold occupies one worker for the whole case, so at least one more is needed to run
  // the rest.
  if (rt::Runtime::get().worker_count() < 2) GTEST_SKIP() << "the hold takes a worker";
  struct Case {
    const char* name;
    bool deadline;  // else the task is cancelled
  };
  for (const Case& c : {Case{"cancelled", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto hold = std::make_shared<StrandHold>();
    ReleaseOnExit release{hold};
    auto seen = std::make_shared<Seen>();
    // The deadline case uses 50ms. The cancelled case uses an hour, so only the explicit cancel
    // can end it.
    rt::TaskHandle handle = rt::spawn(race_holding(c.deadline ? 50ms : 3600s, hold, seen));
    ASSERT_TRUE(hold->wait_holding());
    ASSERT_NE(seen->task, nullptr);
    ASSERT_NE(seen->race, nullptr);
    // with_deadline gives the raced operation a notice of its own, separate from the task's.
    EXPECT_NE(seen->race, seen->task);
    if (c.deadline) {
      // The deadline raises only the race's notice, by the clock; nothing notifies, so the test
      // polls.
      EXPECT_TRUE(eventually([&] { return seen->race->given_up(); }));
      EXPECT_FALSE(seen->task->given_up());
    } else {
      // Right after cancel returns, both notices are up. Yet the task is not done, because its
      // cancellation waits behind the strand hold until release.
      handle.cancel();
      EXPECT_TRUE(seen->task->given_up());
      EXPECT_TRUE(seen->race->given_up());
    }
    EXPECT_FALSE(handle.done());
    hold->release();
    ASSERT_TRUE(handle.wait_for(30s));
    // A deadline still ends the race as a deadline, and the task goes on under its own notice.
    EXPECT_EQ(seen->timed_out, c.deadline);
    // In the cancelled case the task unwinds through with_deadline, so timed_out keeps false and
    // after_race stays null. After a deadline, the task carries its own notice again.
    EXPECT_EQ(seen->after_race, c.deadline ? seen->task : nullptr);
  }
}

// What every operation under one deadline saw of the others' notices as it
// unwound.
struct Sweep {
  std::mutex mutex;
  std::vector<std::shared_ptr<const rt::GiveUpNotice>> notices;
  // Total, over every unwind, of the recorded notices that were still down at that moment.
  int unraised_seen = 0;
};

struct CheckOnUnwind {
  std::shared_ptr<Sweep> sweep;
  ~CheckOnUnwind() {
    std::lock_guard lock(sweep->mutex);
    // Each unwinding operation counts every notice recorded so far that is not yet given up, under
    // the same lock the recorders use.
    for (const auto& notice : sweep->notices) sweep->unraised_seen += notice->given_up() ? 0 : 1;
  }
};

rt::Task<void> wait_noting(std::shared_ptr<Sweep> sweep) {
  auto executor = co_await boost::asio::this_coro::executor;
  {
    std::lock_guard lock(sweep->mutex);
    // Recorded before the guard exists, so every guard also counts its own notice.
    sweep->notices.push_back(rt::give_up_notice(executor));
  }
  CheckOnUnwind check{sweep};
  co_await rt::sleep(3600s);
}

rt::Task<void> wait_noting_until(rt::Clock::time_point deadline, std::shared_ptr<Sweep> sweep) {
  bool finished = co_await rt::with_deadline(deadline, wait_noting(std::move(sweep)));
  static_cast<void>(finished);
}

// One operation's cancellation lets go of what it held, and whatever waits
// for that must already see that the others under the same deadline are
// given up too: every notice due goes up before the first cancellation.
TEST(GiveUp, EveryNoticeOfADeadlineGoesUpBeforeAnyOperationUnwinds) {
  auto sweep = std::make_shared<Sweep>();
  // One absolute deadline shared by all 256 races, so all of them expire at the same time point.
  const auto deadline = rt::Clock::now() + 1s;
  std::vector<rt::TaskHandle> tasks;
  for (int i = 0; i < 256; ++i) tasks.push_back(rt::spawn(wait_noting_until(deadline, sweep)));
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(30s));
  std::lock_guard lock(sweep->mutex);
  // Without any recorded notice the zero count below would hold trivially.
  EXPECT_FALSE(sweep->notices.empty());
  EXPECT_EQ(sweep->unraised_seen, 0);
}

TEST(Blocking, RunsOffTheWorkersAndCarriesFailures) {
  auto on_pool = []() -> rt::Task<std::thread::id> {
    // The thread id is compared with the test thread's, showing the callable ran on a different
    // thread.
    auto id = co_await rt::run_blocking([] { return std::this_thread::get_id(); });
    co_return id;
  };
  EXPECT_NE(block_on(on_pool()), std::this_thread::get_id());
  auto failing = []() -> rt::Task<int> {
    // The callable's exception is rethrown at the co_await, not lost on the blocking thread.
    auto v = co_await rt::run_blocking([]() -> int { throw std::runtime_error("no"); });
    co_return v;
  };
  EXPECT_THROW(block_on(failing()), std::runtime_error);
}

// ---------------------------------------------------------------------------

rt::Task<std::vector<int>> drain(sync::Receiver<int> rx) {
  std::vector<int> out;
  for (;;) {
    // An empty item means the channel is closed and every buffered entry has already been taken,
    // which ends the loop.
    auto item = co_await rx.receive();
    if (!item) break;
    out.push_back(*item);
  }
  co_return out;
}

rt::Task<void> send_all(sync::Sender<int> tx, int from, int to) {
  for (int i = from; i < to; ++i) {
    // A failed send means the receiver is gone, so the remaining values are dropped.
    auto sent = co_await tx.send(i);
    if (!sent) co_return;
  }
}

TEST(Channel, DeliversInOrderThroughASmallBuffer) {
  // Capacity 2 against 1000 values forces the sender to suspend many times. drain ends only once
  // send_all's sender is destroyed after its last value.
  auto [tx, rx] = sync::make_channel<int>(2);
  rt::spawn(send_all(std::move(tx), 0, 1000));
  auto got = block_on(drain(std::move(rx)));
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Channel, ManySendersLoseNothing) {
  auto [tx, rx] = sync::make_channel<int>(4);
  // Each sender copies tx and sends its own range of 500 values, so the ranges never overlap.
  for (int s = 0; s < 8; ++s) rt::spawn(send_all(tx, s * 500, s * 500 + 500));
  { auto gone = std::move(tx); }
  auto got = block_on(drain(std::move(rx)));
  // Senders interleave freely, so only the set of values is checked, not their order.
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 4000u);
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Channel, TrySendReportsFullAndClosed) {
  auto [tx, rx] = sync::make_channel<int>(1);
  EXPECT_TRUE(tx.try_send(1).has_value());
  // Capacity 1 is taken by the first value; after one receive there is room again.
  EXPECT_EQ(tx.try_send(2), std::unexpected(sync::TrySendError::full));
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_TRUE(tx.try_send(3).has_value());
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(4), std::unexpected(sync::TrySendError::closed));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, DroppingTheReceiverFailsAWaitingSender) {
  auto [tx, rx] = sync::make_channel<int>(1);
  // Fills the single slot, so the spawned send below has to wait.
  ASSERT_TRUE(tx.try_send(0).has_value());
  // The promise lives in this frame and the spawned task writes it through a raw pointer. That
  // stays valid because the test blocks on fut before returning.
  std::promise<std::expected<void, sync::SendError>> result;
  auto fut = result.get_future();
  auto waiting_send =
      [](sync::Sender<int> tx,
         std::promise<std::expected<void, sync::SendError>>* out) -> rt::Task<void> {
    auto r = co_await tx.send(1);
    out->set_value(r);
  };
  rt::spawn(waiting_send(tx, &result));
  // Whether the send is already waiting or not, it must fail rather than hang.
  { auto gone = std::move(rx); }
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::unexpected(sync::SendError::closed));
  auto later = [](sync::Sender<int> tx) -> rt::Task<std::expected<void, sync::SendError>> {
    auto r = co_await tx.send(2);
    co_return r;
  };
  // A send that starts after the receiver is gone fails the same way.
  EXPECT_EQ(block_on(later(tx)), std::unexpected(sync::SendError::closed));
}

TEST(Channel, EndsAfterTheLastSenderOnceDrained) {
  auto [tx, rx] = sync::make_channel<int>(4);
  ASSERT_TRUE(tx.try_send(7).has_value());
  { auto gone = std::move(tx); }
  // The buffered 7 is still delivered after the last sender is gone, and only then does drain end.
  EXPECT_EQ(block_on(drain(std::move(rx))), std::vector<int>{7});
}

// A receive that loses the race against a deadline must leave the entry for
// the next receive, however close the two were.
TEST(Channel, ReceiveCancelledByDeadlinesLosesNothing) {
  constexpr int count = 300;
  auto [tx, rx] = sync::make_channel<int>(1);
  auto producer = [](sync::Sender<int> tx) -> rt::Task<void> {
    for (int i = 0; i < count; ++i) {
      // Delays cycle through 0 to 300µs (50 × i%7), so sends land before, during and after the
      // consumer's short deadlines.
      co_await rt::sleep(std::chrono::microseconds(50 * (i % 7)));
      auto sent = co_await tx.send(i);
      if (!sent) co_return;
    }
  };
  auto consumer = [](sync::Receiver<int> rx) -> rt::Task<std::vector<int>> {
    // Mostly deadlines short enough to race the sends; the long ones
    // guarantee progress on a loaded machine.
    constexpr std::chrono::microseconds limits[] = {
        std::chrono::microseconds(20), std::chrono::microseconds(100),
        std::chrono::microseconds(1000), std::chrono::microseconds(50000)};
    std::vector<int> got;
    // Turns cycle through 20µs, 100µs, 1ms and 50ms limits; the 50ms turn every fourth round keeps
    // the loop making progress.
    for (std::size_t turn = 0; got.size() < static_cast<std::size_t>(count); ++turn) {
      auto item = co_await rt::with_deadline(rt::Clock::now() + limits[turn % 4], rx.receive());
      // item nests two optionals: the outer one is empty when the deadline won, the inner one when
      // the channel is closed and drained. A cancelled receive that had already taken an entry
      // would leave a gap that the order check reports.
      if (item && *item) got.push_back(**item);
    }
    co_return got;
  };
  rt::spawn(producer(std::move(tx)));
  auto got = block_on(consumer(std::move(rx)));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(Channel, ReceiveCancelledFromAnotherThreadLeavesTheEntry) {
  auto [tx, rx] = sync::make_channel<int>(4);
  // Shared so that the cancelled waiter and the later take use the same receiver.
  auto shared_rx = std::make_shared<sync::Receiver<int>>(std::move(rx));
  auto waiter = [](std::shared_ptr<sync::Receiver<int>> rx) -> rt::Task<void> {
    auto item = co_await rx->receive();
    static_cast<void>(item);
    ADD_FAILURE() << "the cancelled receive must not complete";
  };
  rt::TaskHandle handle = rt::spawn(waiter(shared_rx));
  // Cancelled right after spawn, possibly before the receive has even started waiting; both cases
  // must leave the entry for the next receive.
  handle.cancel();
  ASSERT_TRUE(handle.wait_for(30s));
  ASSERT_TRUE(tx.try_send(5).has_value());
  auto take = [](std::shared_ptr<sync::Receiver<int>> rx) -> rt::Task<std::optional<int>> {
    auto item = co_await rx->receive();
    co_return item;
  };
  EXPECT_EQ(block_on(take(shared_rx)), 5);
}

// ---------------------------------------------------------------------------

TEST(AsyncMutex, GrantsInRequestOrder) {
  sync::AsyncMutex mutex;
  // Holding the lock first makes every locker queue behind it.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  auto order = std::make_shared<std::vector<int>>();  // written only under the async mutex
  auto locker = [](sync::AsyncMutex m, int id,
                   std::shared_ptr<std::vector<int>> out) -> rt::Task<void> {
    auto guard = co_await m.lock();
    out->push_back(id);
    // Holding the lock over a suspension means the next locker must really wait for the guard to
    // be released, not merely be scheduled later.
    co_await rt::sleep(0ms);  // held across a suspension on purpose
  };
  std::vector<rt::TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(rt::spawn(locker(mutex, i, order)));
    // Waiting until the queue has grown by one before the next spawn makes the request order equal
    // the spawn order.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(30s));
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, CancelledWaiterNeverGetsTheLock) {
  sync::AsyncMutex mutex;
  auto held = mutex.try_lock();
  auto got = std::make_shared<std::atomic<int>>(0);
  auto locker = [](sync::AsyncMutex m, std::shared_ptr<std::atomic<int>> got) -> rt::Task<void> {
    auto guard = co_await m.lock();
    ++*got;
  };
  rt::TaskHandle first = rt::spawn(locker(mutex, got));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  first.cancel();
  ASSERT_TRUE(first.wait_for(30s));
  // The cancelled waiter must have been removed from the queue, not just skipped later.
  EXPECT_EQ(mutex.waiting(), 0u);
  held.reset();
  // Only this fresh locker may get the lock, so got must be exactly 1.
  block_on(locker(mutex, got));
  EXPECT_EQ(*got, 1);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Many short holders, some waits cut by deadlines: every lock either comes
// or is cancelled, only one holder at a time, and the lock ends up free. An
// unlock that slips in before a waiter is parked must still reach it.
TEST(AsyncMutex, ContendedAndCancelledWaitsNeitherHangNorOverlap) {
  struct Case {
    const char* name;
    int lockers;
    std::chrono::microseconds limit;  // zero: wait without a deadline
  };
  // Two lockers leave the wait list empty most often, which is when an
  // unlock frees the lock instead of handing it over.
  const Case cases[] = {
      {"two lockers", 2, std::chrono::microseconds(0)},
      {"two lockers, waits cut by deadlines", 2, std::chrono::microseconds(30)},
      {"eight lockers", 8, std::chrono::microseconds(0)},
      {"eight lockers, waits cut by deadlines", 8, std::chrono::microseconds(30)},
  };
  constexpr int rounds = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync::AsyncMutex mutex;
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto overlaps = std::make_shared<std::atomic<int>>(0);
    auto locker = [](sync::AsyncMutex m, std::chrono::microseconds limit,
                     std::shared_ptr<std::atomic<int>> inside,
                     std::shared_ptr<std::atomic<int>> overlaps) -> rt::Task<void> {
      for (int i = 0; i < rounds; ++i) {
        std::optional<sync::AsyncMutex::Guard> guard;
        // Without a limit every lock is a plain wait. With one, rounds 0, 3, 6, … still wait
        // plainly and the others race the lock against a 30µs deadline.
        if (limit.count() == 0 || i % 3 == 0) {
          auto got = co_await m.lock();
          guard.emplace(std::move(got));
        } else {
          auto got = co_await rt::with_deadline(rt::Clock::now() + limit, m.lock());
          guard = std::move(got);
        }
        // A deadline that won leaves no guard, so the round is skipped.
        if (!guard) continue;
        // inside counts current holders, so a value above 1 after the increment means two holders
        // overlapped.
        if (++*inside != 1) ++*overlaps;
        if (i % 4 == 0) co_await rt::sleep(0ms);  // sometimes held across a suspension
        --*inside;
      }
    };
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < c.lockers; ++i)
      tasks.push_back(rt::spawn(locker(mutex, c.limit, inside, overlaps)));
    for (int i = 0; i < c.lockers; ++i)
      ASSERT_TRUE(tasks[static_cast<std::size_t>(i)].wait_for(60s)) << "locker " << i << " hangs";
    EXPECT_EQ(*overlaps, 0);
    // After every locker ends, no waiter may be left queued and the lock must be free.
    EXPECT_EQ(mutex.waiting(), 0u);
    EXPECT_TRUE(mutex.try_lock().has_value());
  }
}

// ---------------------------------------------------------------------------

// Tasks parked on one list until `open` is set.
struct Gate {
  std::mutex mutex;
  // Guarded by mutex together with open.
  rt::WaitList waiters;
  bool open = false;

  std::size_t parked() {
    std::lock_guard lock(mutex);
    return waiters.size();
  }
};

rt::Task<void> pass_gate(std::shared_ptr<Gate> gate, rt::Clock::duration step,
                         std::shared_ptr<std::atomic<bool>> passed) {
  // park is given the gate's mutex and list and a predicate read under that mutex. It returns
  // false when the task was not woken through the gate, and the task then ends as cancelled.
  bool woken = co_await rt::park(gate, &gate->mutex, &gate->waiters, 0,
                                 [g = gate.get()] { return g->open; });
  if (!woken) rt::throw_cancelled();
  // A step longer than the inline budget, so that the others go to the pool.
  auto until = rt::Clock::now() + step;
  while (rt::Clock::now() < until) std::this_thread::yield();
  *passed = true;
}

void open_gate(const std::shared_ptr<Gate>& gate) {
  rt::Wakeups wake;
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    // The flag is set and the waiters are taken in one locked step, so no task can check open as
    // false and park after the wake.
    wake = gate->waiters.wake_all();
  }
  // The tasks are resumed after the gate's mutex is released.
  wake.resume_here();
}

TEST(Wakeups, ResumeHereResumesEveryTask) {
  struct Case {
    const char* name;
    bool from_worker;
    bool cancel_odd;  // cancels every other task while the wake runs
  };
  constexpr Case cases[] = {
      {"from a worker", true, false},
      {"off the runtime", false, false},
      {"from a worker while tasks are cancelled", true, true},
  };
  // Tasks 0, 16, 32 and 48 each busy-wait 2ms after passing; the others pass at once.
  constexpr int count = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    std::vector<rt::TaskHandle> tasks;
    std::vector<std::shared_ptr<std::atomic<bool>>> passed;
    for (int i = 0; i < count; ++i) {
      passed.push_back(std::make_shared<std::atomic<bool>>(false));
      auto step = i % 16 == 0 ? rt::Clock::duration(2ms) : rt::Clock::duration(0);
      tasks.push_back(rt::spawn(pass_gate(gate, step, passed.back())));
    }
    // Every task must be parked before the wake, so wake_all takes all 64.
    ASSERT_TRUE(eventually([&] { return gate->parked() == count; }));
    std::thread canceller;
    if (c.cancel_odd) {
      canceller = std::thread([&tasks] {
        for (std::size_t i = 1; i < tasks.size(); i += 2) tasks[i].cancel();
      });
    }
    if (c.from_worker) {
      // Run on a runtime worker rather than on the test thread, which is the case the "off the
      // runtime" entry covers.
      boost::asio::post(rt::Runtime::get().executor(), [gate] { open_gate(gate); });
    } else {
      open_gate(gate);
    }
    if (canceller.joinable()) canceller.join();
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(tasks[static_cast<std::size_t>(i)].wait_for(30s)) << "task " << i;
      // An odd task may be cancelled before or after it passes, so only tasks that were not
      // cancelled must have passed.
      if (!c.cancel_odd || i % 2 == 0) {
        EXPECT_TRUE(*passed[static_cast<std::size_t>(i)]) << "task " << i;
      }
    }
    // Every parked task, woken or cancelled, must have left the list.
    EXPECT_EQ(gate->parked(), 0u);
  }
}

// ---------------------------------------------------------------------------

// Not under the sanitizers: their runtimes are not fork-safe in a process
// that has threads (a child may inherit a locked sanitizer allocator).
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
TEST(Runtime, ForkedChildGetsAFreshRuntime) {
  // Runs a task first, so the parent's runtime and its workers exist before the fork.
  EXPECT_EQ(block_on(race(60s, sleep_then(0ms, 1, std::make_shared<std::atomic<bool>>()))), 1);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's workers do not exist here; a task must still run.
    auto handle = rt::spawn(rt::sleep(1ms));
    // _exit leaves the child without running the parent's exit handlers or static destructors, and
    // the exit status carries the result.
    _exit(handle.wait_for(30s) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

}  // namespace
