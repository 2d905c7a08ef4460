// The process-wide async runtime: worker threads, a pool for blocking work,
// detached tasks, sleeps, deadlines, and the parking primitive that the
// channels, the async mutex and the HTTP client are built on.
//
// Tasks are Boost.Asio coroutines (`boost::asio::awaitable<T>`). Every task
// started by `spawn` runs on a strand of its own, so its steps never run on
// two threads at once, and a cancellation reaches it between two steps,
// never in the middle of one.
//
// Cancellation: a cancelled task is dropped at its next wait. Every wait in
// this layer (sleep, park, channel send and receive, mutex lock, HTTP
// exchange) then throws `boost::system::system_error` with
// `boost::asio::error::operation_aborted`; let it unwind to the task's top
// frame, which `spawn` supplies, or to `capture`, which turns it into a value
// for code that must answer for the task. A deadline (`with_deadline`)
// cancels the raced operation alone, in the same way. Other failures are
// values, never exceptions. The cancellation reaches a task through its
// strand, after whatever is queued there; a `GiveUpNotice` tells at once.
//
// Coroutine rules for g++ 12 (it miscompiles the other forms): keep each
// `co_await` its own statement (`auto x = co_await f();` is fine, `f(co_await
// g())` is not), take coroutine parameters by value, build a brace-initialised
// argument as a named local before the `co_await` (`co_await f(Request{...})`
// copies the temporary's strings bytewise and frees them twice), and never
// hand a called capturing lambda (`[&] { ... }()`) to `co_spawn` or `spawn`.
#pragma once

#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmar_platform::rt {

template <typename T>
using Task = boost::asio::awaitable<T>;

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The runtime

class Runtime {
 public:
  // The process-wide runtime, made on the first call and never destroyed
  // (its threads outlive every static destructor). A forked child gets a
  // fresh runtime on its first call; the parent's threads do not exist there.
  // Safe from any thread. Throws std::system_error only when the operating
  // system refuses to start the threads, which can happen on the first call
  // in a process only.
  static Runtime& get();

  // Executor of the worker threads. Work posted here must never block.
  [[nodiscard]] boost::asio::any_io_executor executor() const;
  // Executor of the small pool for blocking work (file I/O, taking a foreign
  // lock such as an interpreter lock). Never use it for network waits.
  [[nodiscard]] boost::asio::any_io_executor blocking_executor() const;
  [[nodiscard]] std::size_t worker_count() const noexcept { return workers_; }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  struct Pools;
  explicit Runtime(std::size_t workers);
  ~Runtime() = delete;  // leaked on purpose; see get()
  std::size_t workers_;
  Pools* pools_;
};

// The worker count the runtime starts with: the environment variable
// "VELMAR_WORKER_THREADS" when it holds a positive integer, else the CPUs in
// the calling thread's affinity mask, capped by the cgroup v2 CPU quota
// (rounded up); at least 1.
[[nodiscard]] std::size_t default_worker_count();

// The CPUs in the calling thread's affinity mask, capped by the cgroup v2 CPU
// quota (rounded up); at least 1. No environment override.
[[nodiscard]] std::size_t usable_cpus();

// CPUs allowed by the text of a cgroup v2 "cpu.max" file ("QUOTA PERIOD" in
// microseconds, or "max PERIOD"), rounded up and at least 1; nullopt for no
// limit or text that is not of that form.
[[nodiscard]] std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max);

// ---------------------------------------------------------------------------
// Detached tasks

// A handle on a detached task. Copyable; copies refer to the same task. The
// task runs to its end whether or not a handle exists.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task to stop: it is dropped at its next wait (see the top of
  // this file). Raises the task's give-up notice before it returns. Safe from
  // any thread, any number of times, also after the task has ended or on an
  // empty handle.
  void cancel() const;
  // Raises the task's give-up notice alone. For a caller that gives up on
  // many tasks in one sweep: raising every notice before cancelling any task
  // keeps what a cancelled task lets go of (its connection, say) from going
  // to another task of the same sweep. `cancel` must follow.
  void give_up() const;
  // True once the task has ended (normally, by failure or by cancellation).
  [[nodiscard]] bool done() const;
  // Blocks the calling thread until the task ends or `timeout` passes; true
  // when it ended. Never call this on a runtime thread: it would stall a
  // worker. Meant for tests and for shutting down a host thread.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  friend TaskHandle spawn(Task<void> task);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` on the runtime's workers, on a strand of its own, and returns
// at once. Whatever the task throws (cancellation included) ends it quietly:
// a detached task has nobody to report to, so report through a channel or
// shared state. Safe from any thread; makes the runtime on first use.
TaskHandle spawn(Task<void> task);

// ---------------------------------------------------------------------------
// Giving up

// Up, for any thread to see, the moment a task's work is given up on: once
// `TaskHandle::cancel` has been called, or once the deadline of a
// `with_deadline` that the work runs under has passed (by the clock, even
// before the deadline's timer has run). The cancellation itself reaches the
// task later, through its strand, and on a busy runtime that can take many
// milliseconds; work not yet started on the task's behalf (an HTTP exchange
// waiting for a free connection) reads the notice so as never to start for
// nobody. The cancellation always follows a notice that is up: whoever reads
// it must still let the task wait for that cancellation and unwind as it
// does, so that a deadline still reads as a deadline.
class GiveUpNotice {
 public:
  // `enclosing`: the notice of the work this work is part of, which gives
  // this one up too; `deadline`: when this work is given up by the clock.
  explicit GiveUpNotice(std::shared_ptr<const GiveUpNotice> enclosing = nullptr,
                        Clock::time_point deadline = Clock::time_point::max()) noexcept
      : enclosing_(std::move(enclosing)), deadline_(deadline) {}
  GiveUpNotice(const GiveUpNotice&) = delete;
  GiveUpNotice& operator=(const GiveUpNotice&) = delete;

  void raise() noexcept { raised_.store(true, std::memory_order_release); }
  // True once this notice or an enclosing one is up.
  [[nodiscard]] bool given_up() const noexcept {
    std::optional<Clock::time_point> now;
    for (const GiveUpNotice* n = this; n != nullptr; n = n->enclosing_.get()) {
      if (n->raised_.load(std::memory_order_acquire)) return true;
      if (n->deadline_ == Clock::time_point::max()) continue;
      if (!now) now = Clock::now();
      if (*now >= n->deadline_) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<const GiveUpNotice> enclosing_;
  Clock::time_point deadline_;
  std::atomic<bool> raised_{false};
};

// The notice of the work running on `executor` (a coroutine's own, from
// `co_await boost::asio::this_coro::executor`) in a task started by `spawn`:
// inside `with_deadline`, the race's, which encloses in turn the notice of
// the task; elsewhere, the task's. Null for any other executor. A coroutine
// that `co_spawn` starts on such an executor reads the same notice, so it
// must hear the same cancellation (bound to the caller's cancellation slot,
// as `with_deadline` binds its operation).
[[nodiscard]] std::shared_ptr<const GiveUpNotice> give_up_notice(
    const boost::asio::any_io_executor& executor) noexcept;

// How an operation stopped without giving its value: cancelled (see the top
// of this file), or failed with the text of the exception it threw.
struct Stopped {
  enum class Kind { cancelled, failed };
  Kind kind = Kind::failed;
  std::string what;  // the failure's text; empty for a cancellation
  bool operator==(const Stopped&) const = default;
};

namespace detail {
[[nodiscard]] Stopped stopped_by(const std::exception& thrown);
}

// Runs `op` and gives its value, or how it stopped when it threw a
// std::exception: the cancellation that unwinds a task is a value here, not
// an exception to recognise. Anything else that `op` throws passes through
// (a thread's forced unwind among them).
template <typename T>
Task<std::expected<T, Stopped>> capture(Task<T> op) {
  std::optional<Stopped> stopped;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      std::expected<T, Stopped> done;
      co_return done;
    } else {
      T value = co_await std::move(op);
      std::expected<T, Stopped> done(std::move(value));
      co_return done;
    }
  } catch (const std::exception& thrown) {
    stopped.emplace(detail::stopped_by(thrown));
  }
  std::expected<T, Stopped> failed = std::unexpected(std::move(*stopped));
  co_return failed;
}

// ---------------------------------------------------------------------------
// Time

// Waits `duration` (no time when zero or negative).
Task<void> sleep(Clock::duration duration);

// Waits until `deadline` (no time when it has passed).
Task<void> sleep_until(Clock::time_point deadline);

// Deadlines. One timer serves every deadline of the process: a race enters a
// sorted list when it starts and leaves it when it ends, and the timer is
// re-armed only for a deadline earlier than all others. (A timer per race
// costs two hand-offs between threads when it is cancelled, about a third of
// a whole loopback exchange.) The deadline reaches `op` on the strand of the
// task that races it, between two of its steps, like any cancellation.

namespace detail {
// Runs `op` until `deadline`; true when `op` ended without failing, false when
// the deadline came first (or had passed, and `op` was dropped unstarted).
// See `with_deadline` for the rest.
Task<bool> race_deadline(Clock::time_point deadline, Task<void> op,
                         std::shared_ptr<std::atomic<bool>> expired);

template <typename T>
Task<void> store_result(Task<T> op, std::shared_ptr<std::optional<T>> out) {
  T value = co_await std::move(op);
  out->emplace(std::move(value));
}
}  // namespace detail

// Runs `op` until `deadline`. Its value, or nullopt when the deadline came
// first, in which case `op` has been cancelled and has finished unwinding
// before this returns (so whatever it owned is released). A value that `op`
// produced in the same instant as the deadline is returned, not lost. When
// the deadline has already passed, `op` is dropped without being started.
// What `op` throws is thrown again here as soon as it is thrown; a
// cancellation of the calling task reaches `op` and unwinds through here.
//
// `expired`, when given, is set when the deadline comes first: before `op` is
// cancelled, or when it is dropped unstarted. So what `op` leaves behind as it
// unwinds can tell a deadline from the caller's cancellation.
//
// In a task started by `spawn`, `op` runs with a give-up notice of its own
// (see `give_up_notice`): up once the deadline has passed, ahead of the
// cancellation, or once the task is cancelled.
template <typename T>
Task<std::optional<T>> with_deadline(Clock::time_point deadline, Task<T> op,
                                     std::shared_ptr<std::atomic<bool>> expired = nullptr) {
  auto out = std::make_shared<std::optional<T>>();
  bool finished = co_await detail::race_deadline(deadline, detail::store_result(std::move(op), out),
                                                 std::move(expired));
  (void)finished;  // `out` alone tells, so that a value that beat the deadline by a hair is kept
  co_return std::move(*out);
}

// The same for an operation without a value: true when it finished in time.
Task<bool> with_deadline(Clock::time_point deadline, Task<void> op,
                         std::shared_ptr<std::atomic<bool>> expired = nullptr);

// ---------------------------------------------------------------------------
// Blocking work

// Queues `job` on the blocking pool and returns at once. `job` must not throw:
// an exception escaping it ends the process. Safe from any thread; makes the
// runtime on first use. Throws only when the job cannot be queued (out of
// memory, or the runtime cannot start).
void post_blocking(std::move_only_function<void()> job);

// Runs `f` on the blocking pool and resumes the calling task on its own
// executor with the result; what `f` throws is thrown here. Not cancellable:
// a cancelled task still waits for `f` to finish, then unwinds.
template <typename F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr)>(
        [](auto handler, F fn) {
          post_blocking([handler = std::move(handler), fn = std::move(fn)]() mutable {
            std::exception_ptr failure;
            try {
              fn();
            } catch (...) {
              failure = std::current_exception();
            }
            boost::asio::post(boost::asio::append(std::move(handler), failure));
          });
        },
        boost::asio::use_awaitable, std::move(f));
  } else {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr, R)>(
        [](auto handler, F fn) {
          post_blocking([handler = std::move(handler), fn = std::move(fn)]() mutable {
            std::exception_ptr failure;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              failure = std::current_exception();
            }
            if (value) {
              boost::asio::post(
                  boost::asio::append(std::move(handler), failure, std::move(*value)));
            } else {
              boost::asio::post(boost::asio::append(std::move(handler), failure, R{}));
            }
          });
        },
        boost::asio::use_awaitable, std::move(f));
  }
}

// ---------------------------------------------------------------------------
// Parking: the one primitive under channels, the async mutex and HTTP waits

using WakeHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Tasks woken under a lock; they are resumed (posted to their executors) when
// this object is destroyed or `resume` is called, which must happen after the
// owner's mutex has been released. Move-only.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(Wakeups&&) noexcept = default;
  Wakeups& operator=(Wakeups&& other) noexcept;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { resume(); }

  void resume();
  // The same, meant for a plain handler on a runtime worker that holds no
  // lock (not for a task's own step, where the resumed steps would nest):
  // each woken task whose strand is idle takes its next step right here,
  // before this returns, instead of waking an idle worker (a wake costs more
  // than a woken task's usual work). Once the steps have run for
  // `inline_budget`, the rest go to the pool as one handler, so that a long
  // step does not hold up the others while workers idle. Elsewhere it
  // behaves like `resume`.
  void resume_here();
  static constexpr std::chrono::microseconds inline_budget{100};
  void absorb(Wakeups other);
  [[nodiscard]] std::size_t size() const noexcept { return handlers_.size(); }

 private:
  friend class WaitList;
  struct Pending {
    boost::asio::any_io_executor executor;
    WakeHandler handler;
  };
  std::vector<Pending> handlers_;
};

// A first-in-first-out list of parked tasks. It has no lock of its own: the
// owner's mutex guards it, together with the condition the tasks wait for.
// Every member must be called with that mutex held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  [[nodiscard]] bool empty() const noexcept { return nodes_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return nodes_.size(); }
  // The tag that the first parked task gave to `park`; the list must not be empty.
  [[nodiscard]] std::uint64_t front_tag() const noexcept { return nodes_.front().tag; }
  // Unlinks the first parked task (if any) or every parked task; they resume
  // when the returned object lets them go, after the owner's mutex is released.
  [[nodiscard]] Wakeups wake_one();
  [[nodiscard]] Wakeups wake_all();

  struct Node {
    std::uint64_t id;
    std::uint64_t tag;
    boost::asio::any_io_executor executor;  // where the parked task resumes
    WakeHandler handler;
  };

 private:
  friend struct ParkAccess;
  std::list<Node> nodes_;
  std::uint64_t next_id_ = 0;
};

namespace detail {
void park_initiate(boost::asio::any_io_executor executor, WakeHandler handler,
                   std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list,
                   std::uint64_t tag, bool (*ready)(const void*), const void* ready_context);
}

// Parks the calling task on `list` until another thread wakes it, unless
// `ready()` is already true (evaluated under `*mutex`, which must guard
// `list` and what `ready` reads; the caller must not hold it). `owner` keeps
// the mutex and the list alive until the wait has ended, since a
// cancellation may arrive late. Wakes may be spurious: re-check the
// condition. Throws operation_aborted when the task is cancelled while
// parked; it is then unlinked first, so it consumes no wake.
//
// Returns true after a wake, false when a wake arrived but the task was
// cancelled meanwhile: the caller must then hand on whatever the wake granted
// (wake the next waiter, give back a lock, leave an entry queued) and call
// `throw_cancelled()`. That is how nothing is lost to a cancelled wait.
template <typename Ready>
Task<bool> park(std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list, std::uint64_t tag,
                Ready ready) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(
      [&](auto handler) {
        boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
        detail::park_initiate(
            std::move(executor), std::move(handler), std::move(owner), mutex, list, tag,
            [](const void* ctx) { return (*static_cast<const Ready*>(ctx))(); }, &ready);
      },
      boost::asio::use_awaitable);
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() == boost::asio::cancellation_type::none;
}

// Throws operation_aborted, as a cancelled wait does.
[[noreturn]] void throw_cancelled();

}  // namespace velmar_platform::rt
