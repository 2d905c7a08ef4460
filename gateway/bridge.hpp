// The hand-over of runtime task outcomes to the host's asyncio loops.
//
// A call makes a future of the running loop and a `Slot`, starts its task with
// the slot and returns the future. However the task ends, its slot hands over
// exactly one entry to the process-wide queue (platform/handover.hpp). One
// drain job on the blocking pool takes the interpreter lock once per batch,
// turns every entry into its Python value and asks each loop once per batch to
// run `deliver` on the loop's own thread, which completes the futures.
// Cancelling a future cancels its task.
//
// At interpreter exit a hook (registered at the first use, not at import)
// shuts the queue's gate and waits, bounded, for drains in flight; from then
// on outcomes are dropped without touching Python and tasks run on alone.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "gateway/python.hpp"
#include "platform/handover.hpp"
#include "platform/rt.hpp"

namespace velmar_gateway::bridge {

using velmar_platform::handover::Outcome;

namespace detail {
struct CallBox;
}

// Tells a task whether the outcome it handed over reached its future:
// `delivered` when the future took it; otherwise (the future was cancelled
// first, or its loop refused it) the outcome's `text` comes back, so that what
// it carried can be offered again. Runs under the interpreter lock on a
// thread of the host's but must not touch Python; it is called at most once,
// and not at all for an outcome dropped at interpreter exit.
using Settled = std::move_only_function<void(bool delivered, std::string text)>;

// A task's promise to hand over one outcome. Move-only and Python-free: it may
// be destroyed on any runtime thread, so it never touches a reference count;
// the references it carries are released by the drain, under the lock.
class Slot {
 public:
  Slot(velmar_platform::handover::Entry tokens, detail::CallBox* box) noexcept
      : entry_(std::move(tokens)), box_(box) {}
  Slot(Slot&& other) noexcept
      : entry_(std::exchange(other.entry_, std::nullopt)),
        box_(std::exchange(other.box_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // Hands over "release only" when nothing was handed over yet (the task was
  // cancelled or dropped).
  ~Slot();

  // Hands over the outcome; later calls do nothing. Never throws. `settled`,
  // if given, hears whether the future took the outcome.
  void hand_over(Outcome outcome, std::string text, Settled settled = nullptr) noexcept;

 private:
  std::optional<velmar_platform::handover::Entry> entry_;
  detail::CallBox* box_;  // kept alive by the callback token in `entry_`
};

namespace detail {
struct Prepared {
  PyRef future;
  Slot slot;
  CallBox* box;  // owned by the future's done-callback
};
// The loop's future with its done-callback, and the slot for it. Nothing with
// an exception set (RuntimeError without a running loop).
[[nodiscard]] std::optional<Prepared> prepare();
void bind(CallBox* box, velmar_platform::rt::TaskHandle task);
}  // namespace detail

// Starts `make_task(slot)` (a function taking the Slot by value and returning
// rt::Task<void>) on the runtime and returns a new future of the running loop
// that the slot completes; nullptr with an exception set when there is no
// running loop (nothing is started then). Call with the interpreter lock held.
template <typename MakeTask>
[[nodiscard]] PyObject* start(MakeTask make_task) {
  std::optional<detail::Prepared> prepared = detail::prepare();
  if (!prepared) return nullptr;
  velmar_platform::rt::TaskHandle task =
      velmar_platform::rt::spawn(make_task(std::move(prepared->slot)));
  detail::bind(prepared->box, std::move(task));
  return prepared->future.release();
}

// For answers known on the loop's thread: a new future of the running loop
// (RuntimeError without one), then `settle` completes it at once. Both
// return null/false with an exception set.
[[nodiscard]] PyRef new_future();
[[nodiscard]] bool settle(PyObject* future, Outcome outcome, std::string_view text);

// The Python value of an outcome: a str for a result, else an exception
// instance. nullptr with an exception set when it cannot be made.
[[nodiscard]] PyRef outcome_value(Outcome outcome, std::string_view text);

// Set by the module at import: the class whose instances carry provider errors.
void set_provider_error_class(PyObject* type);

// True when the running interpreter is the main one; the queue, the cached
// callables and the classes are per process, so only it may import.
[[nodiscard]] bool in_main_interpreter();

}  // namespace velmar_gateway::bridge
