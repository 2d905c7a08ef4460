#include "platform/rt.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <thread>

#include "platform/once.hpp"

namespace velmar_platform::rt {

struct Runtime::Pools {
  Pools(std::size_t workers, std::size_t blocking)
      : worker_pool(workers), blocking_pool(blocking) {}
  boost::asio::thread_pool worker_pool;
  boost::asio::thread_pool blocking_pool;
  pid_t pid = ::getpid();
};

namespace {

constinit once::PerProcess<Runtime> the_runtime{"runtime"};

// The worker count never exceeds this, whatever the machine or the setting
// says: more threads than this only cost memory.
constexpr std::size_t max_workers = 1024;

std::optional<std::string> read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > 65536) break;  // these files are tiny; a bound protects against odd mounts
  }
  ::close(fd);
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// The tightest cpu.max limit on the path from this process's cgroup up to the root.
std::optional<std::size_t> cgroup_cpu_limit() {
  auto membership = read_small_file("/proc/self/cgroup");
  if (!membership) return std::nullopt;
  std::string_view rest = *membership;
  std::string path;
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (line.starts_with("0::")) {
      path = std::string(line.substr(3));
      break;
    }
  }
  if (path.empty()) return std::nullopt;
  std::optional<std::size_t> limit;
  for (;;) {
    std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string{} : path);
    if (auto text = read_small_file(dir + "/cpu.max")) {
      if (auto cap = cpu_max_limit(*text)) limit = limit ? std::min(*limit, *cap) : *cap;
    }
    if (path == "/" || path.empty()) break;
    auto slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return limit;
}

std::size_t blocking_pool_size(std::size_t workers) {
  return std::clamp<std::size_t>(workers, 2, 4);
}

}  // namespace

std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max) {
  cpu_max = trim_ascii(cpu_max);
  auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota_text = cpu_max.substr(0, space);
  auto period = parse_u64(trim_ascii(cpu_max.substr(space + 1)));
  if (!period || *period == 0) return std::nullopt;
  if (quota_text == "max") return std::nullopt;
  auto quota = parse_u64(quota_text);
  if (!quota) return std::nullopt;
  std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(cpus, 1, max_workers));
}

std::size_t default_worker_count() {
  if (const char* setting = std::getenv("VELMAR_WORKER_THREADS")) {
    if (auto n = parse_u64(trim_ascii(setting)); n && *n > 0)
      return static_cast<std::size_t>(std::min<std::uint64_t>(*n, max_workers));
  }
  return usable_cpus();
}

std::size_t usable_cpus() {
  std::size_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  if (auto cap = cgroup_cpu_limit()) cpus = std::min(cpus, *cap);
  return std::clamp<std::size_t>(cpus, 1, max_workers);
}

Runtime::Runtime(std::size_t workers)
    : workers_(workers), pools_(new Pools(workers, blocking_pool_size(workers))) {}

Runtime& Runtime::get() {
  return the_runtime.get([] { return new Runtime(default_worker_count()); });
}

boost::asio::any_io_executor Runtime::executor() const {
  return pools_->worker_pool.get_executor();
}

boost::asio::any_io_executor Runtime::blocking_executor() const {
  return pools_->blocking_pool.get_executor();
}

// ---------------------------------------------------------------------------
// Giving up

namespace {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The executor of a task's coroutines: the task's strand, carrying the give-up
// notice of the work running on it. Work runs on it exactly as on the strand
// (every property is the strand's), and two compare equal when their strands
// do, whatever their notices: a task and the race it runs under a deadline
// share one strand, and Asio keeps handing work between them directly.
class TaskExecutor {
 public:
  TaskExecutor(Strand strand, std::shared_ptr<const GiveUpNotice> notice) noexcept
      : strand_(std::move(strand)), notice_(std::move(notice)) {}

  [[nodiscard]] const Strand& strand() const noexcept { return strand_; }
  [[nodiscard]] const std::shared_ptr<const GiveUpNotice>& notice() const noexcept {
    return notice_;
  }

  template <typename F>
  void execute(F&& f) const {
    strand_.execute(std::forward<F>(f));
  }

  template <typename Property>
  auto query(const Property& p) const
      noexcept(noexcept(boost::asio::query(std::declval<const Strand&>(), p)))
          -> decltype(boost::asio::query(std::declval<const Strand&>(), p)) {
    return boost::asio::query(strand_, p);
  }

  // Every property a strand of the workers takes leaves it a strand of the
  // workers, so the result stays a task's executor.
  template <typename Property,
            typename Result = decltype(boost::asio::require(std::declval<const Strand&>(),
                                                            std::declval<const Property&>())),
            typename = std::enable_if_t<std::is_same_v<std::decay_t<Result>, Strand>>>
  TaskExecutor require(const Property& p) const {
    return TaskExecutor(boost::asio::require(strand_, p), notice_);
  }

  template <typename Property,
            typename Result = decltype(boost::asio::prefer(std::declval<const Strand&>(),
                                                           std::declval<const Property&>())),
            typename = std::enable_if_t<std::is_same_v<std::decay_t<Result>, Strand>>>
  TaskExecutor prefer(const Property& p) const {
    return TaskExecutor(boost::asio::prefer(strand_, p), notice_);
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.strand_ == b.strand_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Strand strand_;
  std::shared_ptr<const GiveUpNotice> notice_;
};

}  // namespace

std::shared_ptr<const GiveUpNotice> give_up_notice(
    const boost::asio::any_io_executor& executor) noexcept {
  if (const auto* task = executor.target<TaskExecutor>()) return task->notice();
  return nullptr;
}

// ---------------------------------------------------------------------------
// Detached tasks

struct TaskHandle::State {
  explicit State(Strand s) : strand(std::move(s)) {}
  Strand strand;
  const std::shared_ptr<GiveUpNotice> notice = std::make_shared<GiveUpNotice>();
  // Touched on the strand only: Asio's signals are not thread-safe.
  boost::asio::cancellation_signal signal;
  bool ended_on_strand = false;

  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
};

namespace {

Task<void> top_frame(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // Deliberately swallowed: a detached task has nobody to tell, and an
    // escaped exception would be discarded by Asio anyway.
  }
}

}  // namespace

TaskHandle spawn(Task<void> task) {
  Runtime& rt = Runtime::get();
  auto state = std::make_shared<TaskHandle::State>(boost::asio::make_strand(rt.executor()));
  boost::asio::any_io_executor executor = TaskExecutor(state->strand, state->notice);
  boost::asio::co_spawn(
      std::move(executor), top_frame(std::move(task)),
      boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
        state->ended_on_strand = true;
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->ended_cv.notify_all();
      }));
  return TaskHandle(std::move(state));
}

void TaskHandle::cancel() const {
  if (!state_) return;
  state_->notice->raise();
  boost::asio::post(state_->strand, [state = state_] {
    if (!state->ended_on_strand) state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskHandle::give_up() const {
  if (state_) state_->notice->raise();
}

bool TaskHandle::done() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

bool TaskHandle::wait_for(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->ended_cv.wait_for(lock, timeout, [&] { return state_->ended; });
}

namespace detail {

Stopped stopped_by(const std::exception& thrown) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&thrown);
  if (system != nullptr && system->code() == boost::asio::error::operation_aborted)
    return Stopped{Stopped::Kind::cancelled, {}};
  return Stopped{Stopped::Kind::failed, thrown.what()};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Time

Task<void> sleep_until(Clock::time_point deadline) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep(Clock::duration duration) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace {

// The state of one deadline race. The racing task's strand owns `signal`,
// `expired` and `settled`; `entry` belongs to the watch's mutex.
struct Race;
using Entries = std::multimap<Clock::time_point, std::shared_ptr<Race>>;

struct Race {
  Race(boost::asio::any_io_executor e, Clock::time_point d, std::shared_ptr<std::atomic<bool>> flag)
      : executor(std::move(e)),
        deadline(d),
        notice(std::make_shared<GiveUpNotice>(give_up_notice(executor), d)),
        expired_flag(std::move(flag)) {}

  // On the racing task's strand, when the deadline has come.
  void expire() {
    if (settled) return;
    expired = true;
    // Raised before the operation unwinds, so that what it leaves behind reads as a deadline.
    if (expired_flag) expired_flag->store(true);
    signal.emit(boost::asio::cancellation_type::terminal);
  }

  boost::asio::any_io_executor executor;
  Clock::time_point deadline;
  // The operation's: up by the clock, while the cancellation may still wait
  // for the watch, and then behind other work on the task's strand.
  const std::shared_ptr<const GiveUpNotice> notice;
  boost::asio::cancellation_signal signal;  // reaches the operation only
  std::shared_ptr<std::atomic<bool>> expired_flag;
  bool expired = false;
  bool settled = false;
  std::optional<Entries::iterator> entry;
};

// The one timer behind every deadline (see rt.hpp). Made on first use and
// never destroyed, like the runtime.
class DeadlineWatch {
 public:
  static DeadlineWatch& get();

  void add(const std::shared_ptr<Race>& race) {
    boost::asio::any_io_executor rearm;
    {
      std::lock_guard lock(mutex_);
      race->entry = entries_.emplace(race->deadline, race);
      if (race->deadline < armed_at_) {
        armed_at_ = race->deadline;
        rearm = strand_;
      }
    }
    if (rearm) boost::asio::post(rearm, [this] { timer_->cancel(); });
  }

  void remove(Race& race) {
    std::lock_guard lock(mutex_);
    if (!race.entry) return;  // the watch took it when it expired
    entries_.erase(*race.entry);
    race.entry.reset();
  }

 private:
  DeadlineWatch() { spawn(loop()); }
  ~DeadlineWatch() = delete;  // leaked on purpose; see get()

  Task<void> loop() {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    {
      std::lock_guard lock(mutex_);
      strand_ = executor;
      timer_ = &timer;
    }
    for (;;) {
      Clock::time_point next;
      try {
        next = fire_due();
      } catch (const std::bad_alloc&) {
        next = Clock::now() + std::chrono::milliseconds(1);  // try again soon
      }
      timer.expires_at(next);
      // Ends at `next`, or earlier when `add` re-arms it (operation_aborted).
      auto waited = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      static_cast<void>(waited);
    }
  }

  // Hands every deadline that has come to its task; the instant of the next
  // one. Entries move out of the map and back without allocating, so running
  // out of memory loses none.
  Clock::time_point fire_due() {
    for (;;) {
      Entries::node_type node;
      {
        std::lock_guard lock(mutex_);
        if (entries_.empty() || entries_.begin()->first > Clock::now()) {
          armed_at_ = entries_.empty() ? Clock::time_point::max() : entries_.begin()->first;
          return armed_at_;
        }
        node = entries_.extract(entries_.begin());
        node.mapped()->entry.reset();
      }
      std::shared_ptr<Race> race = node.mapped();
      try {
        boost::asio::post(race->executor, [race] { race->expire(); });
      } catch (...) {
        std::lock_guard lock(mutex_);
        auto back = entries_.insert(std::move(node));
        back->second->entry = back;
        throw;
      }
    }
  }

  std::mutex mutex_;  // a leaf; guards everything below
  Entries entries_;
  Clock::time_point armed_at_ = Clock::time_point::max();
  boost::asio::any_io_executor strand_;         // the loop's; empty until it runs
  boost::asio::steady_timer* timer_ = nullptr;  // used on `strand_` only
};

// A forked child has none of its parent's runtime tasks: it makes its own.
constinit once::PerProcess<DeadlineWatch> the_watch{"deadline watch"};

DeadlineWatch& DeadlineWatch::get() {
  return the_watch.get([] { return new DeadlineWatch(); });
}

}  // namespace

namespace detail {

// `op` runs as a task of its own on the caller's strand, so that the deadline
// can cancel it alone; the caller's cancellation is passed on to it.
Task<bool> race_deadline(Clock::time_point deadline, Task<void> op,
                         std::shared_ptr<std::atomic<bool>> expired) {
  if (Clock::now() >= deadline) {
    if (expired) expired->store(true);
    co_return false;  // `op` is dropped unstarted
  }
  if (deadline == Clock::time_point::max()) {
    co_await std::move(op);  // no deadline can come
    co_return true;
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto outer = co_await boost::asio::this_coro::cancellation_state;
  auto race = std::make_shared<Race>(executor, deadline, std::move(expired));
  DeadlineWatch& watch = DeadlineWatch::get();
  watch.add(race);
  boost::asio::cancellation_slot outer_slot = outer.slot();
  if (outer_slot.is_connected())
    outer_slot.assign([race](boost::asio::cancellation_type type) { race->signal.emit(type); });
  auto token = boost::asio::bind_cancellation_slot(
      race->signal.slot(), boost::asio::as_tuple(boost::asio::use_awaitable));
  // The operation's own executor, on the same strand, carries the race's notice.
  boost::asio::any_io_executor op_executor = executor;
  if (const auto* task = executor.target<TaskExecutor>())
    op_executor = TaskExecutor(task->strand(), race->notice);
  auto [failure] = co_await boost::asio::co_spawn(std::move(op_executor), std::move(op), token);
  race->settled = true;
  watch.remove(*race);
  if (outer_slot.is_connected()) outer_slot.clear();
  if (failure) {
    // Our own cancellation of the operation is the deadline, not a failure.
    if (race->expired && outer.cancelled() == boost::asio::cancellation_type::none) co_return false;
    std::rethrow_exception(failure);
  }
  co_return true;
}

}  // namespace detail

Task<bool> with_deadline(Clock::time_point deadline, Task<void> op,
                         std::shared_ptr<std::atomic<bool>> expired) {
  bool finished = co_await detail::race_deadline(deadline, std::move(op), std::move(expired));
  co_return finished;
}

// ---------------------------------------------------------------------------
// Blocking work

void post_blocking(std::move_only_function<void()> job) {
  boost::asio::post(Runtime::get().blocking_executor(), std::move(job));
}

// ---------------------------------------------------------------------------
// Parking

Wakeups& Wakeups::operator=(Wakeups&& other) noexcept {
  if (this != &other) {
    resume();
    handlers_ = std::move(other.handlers_);
    other.handlers_.clear();
  }
  return *this;
}

void Wakeups::resume() {
  auto handlers = std::move(handlers_);
  handlers_.clear();
  for (auto& pending : handlers) {
    boost::asio::post(pending.executor,
                      boost::asio::append(std::move(pending.handler), boost::system::error_code{}));
  }
}

void Wakeups::resume_here() {
  auto handlers = std::move(handlers_);
  handlers_.clear();
  // Dispatched, not deferred: a deferred resumption lands in the worker's
  // queue, and the scheduler wakes an idle worker for every queued handler
  // it takes while more are waiting, so each woken task would still cost a
  // futex wake and a context switch.
  auto until = Clock::now() + inline_budget;
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    if (i > 0 && Clock::now() >= until) {
      Wakeups rest;
      rest.handlers_.reserve(handlers.size() - i);
      for (; i < handlers.size(); ++i) rest.handlers_.push_back(std::move(handlers[i]));
      boost::asio::post(Runtime::get().executor(),
                        [rest = std::move(rest)]() mutable { rest.resume_here(); });
      return;
    }
    auto& pending = handlers[i];
    boost::asio::dispatch(pending.executor, boost::asio::append(std::move(pending.handler),
                                                                boost::system::error_code{}));
  }
}

void Wakeups::absorb(Wakeups other) {
  for (auto& handler : other.handlers_) handlers_.push_back(std::move(handler));
  other.handlers_.clear();
}

Wakeups WaitList::wake_one() {
  Wakeups out;
  if (!nodes_.empty()) {
    out.handlers_.push_back(
        {std::move(nodes_.front().executor), std::move(nodes_.front().handler)});
    nodes_.pop_front();
  }
  return out;
}

Wakeups WaitList::wake_all() {
  Wakeups out;
  out.handlers_.reserve(nodes_.size());
  for (auto& node : nodes_)
    out.handlers_.push_back({std::move(node.executor), std::move(node.handler)});
  nodes_.clear();
  return out;
}

struct ParkAccess {
  static std::uint64_t push(WaitList& list, std::uint64_t tag,
                            boost::asio::any_io_executor executor, WakeHandler handler) {
    std::uint64_t id = list.next_id_++;
    list.nodes_.push_back(WaitList::Node{id, tag, std::move(executor), std::move(handler)});
    return id;
  }

  static std::optional<WaitList::Node> unlink(WaitList& list, std::uint64_t id) {
    for (auto it = list.nodes_.begin(); it != list.nodes_.end(); ++it) {
      if (it->id == id) {
        WaitList::Node node = std::move(*it);
        list.nodes_.erase(it);
        return node;
      }
    }
    return std::nullopt;
  }
};

namespace {

// Installed in the parked task's cancellation slot; runs on the task's strand.
struct CancelPark {
  std::shared_ptr<void> owner;
  std::mutex* mutex;
  WaitList* list;
  std::uint64_t id;

  void operator()(boost::asio::cancellation_type_t) {
    std::optional<WaitList::Node> node;
    {
      std::lock_guard lock(*mutex);
      node = ParkAccess::unlink(*list, id);
    }
    // Already woken: the wake stands and the task sees the cancellation when it resumes.
    if (!node) return;
    boost::asio::post(
        node->executor,
        boost::asio::append(std::move(node->handler),
                            boost::system::error_code(boost::asio::error::operation_aborted)));
  }
};

}  // namespace

namespace detail {

void park_initiate(boost::asio::any_io_executor executor, WakeHandler handler,
                   std::shared_ptr<void> owner, std::mutex* mutex, WaitList* list,
                   std::uint64_t tag, bool (*ready)(const void*), const void* ready_context) {
  auto slot = handler.get_cancellation_slot();
  {
    std::unique_lock lock(*mutex);
    if (ready(ready_context)) {
      lock.unlock();
      boost::asio::post(executor,
                        boost::asio::append(std::move(handler), boost::system::error_code{}));
      return;
    }
    std::uint64_t id = ParkAccess::push(*list, tag, executor, std::move(handler));
    // Under the lock, so that no waker can resume the task (which clears its
    // slot) before the slot is filled.
    if (slot.is_connected())
      slot.emplace<CancelPark>(CancelPark{std::move(owner), mutex, list, id});
  }
}

}  // namespace detail

void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace velmar_platform::rt
