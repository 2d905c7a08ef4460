#include "platform/once.hpp"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <type_traits>

namespace velmar_platform::once {
namespace {

static_assert(std::is_same_v<pid_t, int>);

// Trivially destructible on purpose, like the objects made under it.
constinit std::mutex make_mutex;
// Makes the calling thread is inside; the lock is held while it is above 0.
constinit thread_local unsigned make_depth = 0;

constinit std::atomic<void (*)(std::string_view)> making_hook{nullptr};
constinit std::atomic<void (*)()> forking_hook{nullptr};

class MakeLock {
 public:
  MakeLock() {
    if (make_depth == 0) make_mutex.lock();
    ++make_depth;
  }
  ~MakeLock() {
    if (--make_depth == 0) make_mutex.unlock();
  }
  MakeLock(const MakeLock&) = delete;
  MakeLock& operator=(const MakeLock&) = delete;
};

// A maker that forks already holds the lock; taking it again would hang.
void before_fork() {
  if (auto hook = forking_hook.load()) hook();
  if (make_depth == 0) make_mutex.lock();
}
void after_fork() {
  if (make_depth == 0) make_mutex.unlock();
}

void hold_make_lock_across_fork() {
  [[maybe_unused]] static const bool registered =
      ::pthread_atfork(before_fork, after_fork, after_fork) == 0;
}

// Registered when the library is loaded, before any thread of ours can
// exist: registering at the first make would leave a moment in which a fork
// could copy the lock taken.
[[maybe_unused]] const bool registered_at_load = (hold_make_lock_across_fork(), true);

}  // namespace

namespace detail {

void* Slot::get(void* (*make)(void*), void* context) {
  const pid_t pid = ::getpid();
  if (pid_.load(std::memory_order_acquire) == pid) return object_.load(std::memory_order_relaxed);
  hold_make_lock_across_fork();  // in case a static initialiser got here first
  MakeLock lock;
  if (pid_.load(std::memory_order_acquire) == pid) return object_.load(std::memory_order_relaxed);
  if (auto hook = making_hook.load()) hook(name_);
  void* object = make(context);
  // Relaxed: the release store of the pid below publishes it.
  object_.store(object, std::memory_order_relaxed);
  pid_.store(pid, std::memory_order_release);
  return object;
}

}  // namespace detail

void set_test_hooks(TestHooks hooks) {
  making_hook.store(hooks.making);
  forking_hook.store(hooks.forking);
}

}  // namespace velmar_platform::once
