// Process-wide objects: made on first use, never destroyed, and made again
// in a forked child.
//
// Never destroyed, because exit-time destructors run while our threads still
// work. Made again after fork(), because the parent's threads do not exist in
// the child and its locks may be held for good there: the child must not use
// the parent's object, which it leaks as it stands (destroying it could wait
// on such a lock).
//
// One make-lock serves every object, held across fork(): a fork while
// another thread is making one waits for that make to end, so a child never
// inherits the lock taken. It is one lock, reentrant on its thread, because
// one maker may need another object (the deadline watch starts on the
// runtime); separate locks would have to be taken by fork() in the order
// the makers nest, which no registration order can promise.
#pragma once

#include <atomic>
#include <string_view>
#include <type_traits>

namespace velmar_platform::once {

namespace detail {

// The part of `PerProcess` that does not depend on the type.
class Slot {
 public:
  explicit constexpr Slot(std::string_view name) : name_(name) {}

  // The object of the calling process, made by `make(context)` under the
  // make-lock when this process has none yet.
  [[nodiscard]] void* get(void* (*make)(void*), void* context);

 private:
  std::string_view name_;
  // Written under the make-lock: the object, then the process it belongs to,
  // so that a reader who sees its own process also sees its object.
  std::atomic<void*> object_{nullptr};
  std::atomic<int> pid_{0};  // none before the first make
};

}  // namespace detail

// The one T of this process. Declare it `constinit` at namespace scope; it is
// trivially destructible, so it is never torn down either.
template <typename T>
class PerProcess {
 public:
  // `name` is shown to test hooks only.
  explicit constexpr PerProcess(std::string_view name) : slot_(name) {}
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // The object of this process; the first call in each process makes it with
  // `make()`, which returns a `T*` from `new` (or throws, and a later call
  // tries again). Any thread; a maker may call `get` on another object.
  template <typename Make>
  [[nodiscard]] T& get(Make make) {
    return *static_cast<T*>(
        slot_.get([](void* context) -> void* { return (*static_cast<Make*>(context))(); }, &make));
  }

 private:
  detail::Slot slot_;
};

static_assert(std::is_trivially_destructible_v<PerProcess<int>>);

// For tests only: `making` runs under the make-lock just before an object is
// made, with its name; `forking` runs in fork() before it waits for the
// make-lock. Null for none. They stay set in a forked child, so they must be
// fork-safe themselves (atomics, no locks).
struct TestHooks {
  void (*making)(std::string_view name) = nullptr;
  void (*forking)() = nullptr;
};
void set_test_hooks(TestHooks hooks);

}  // namespace velmar_platform::once
