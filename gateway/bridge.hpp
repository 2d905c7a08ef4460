// The hand-over of runtime task outcomes to the host's asyncio loops.
//
// A call hands `start` the task that answers it; `start` makes a future of the
// running loop and a slot for the answer, runs the task and returns the
// future. However the task ends, its slot hands over exactly one entry to the
// process-wide queue (platform/handover.hpp). One drain job on the blocking
// pool takes the interpreter lock once per batch, turns every entry into its
// Python value and asks each loop once per batch to run `deliver` on the
// loop's own thread, which completes the futures. Cancelling a future cancels
// its task.
//
// At interpreter exit a hook (registered at the first use, not at import)
// shuts the queue's gate and waits, bounded, for drains in flight; from then
// on outcomes are dropped without touching Python and tasks run on alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "gateway/python.hpp"
#include "platform/handover.hpp"
#include "platform/rt.hpp"

namespace velmar_gateway::bridge {

using velmar_platform::handover::Outcome;

// Tells a task whether the outcome it handed over reached its future:
// `delivered` when the future took it; otherwise (the future was cancelled
// first, or its loop refused it) the outcome's `text` comes back, so that what
// it carried can be offered again. Runs under the interpreter lock on a
// thread of the host's but must not touch Python; it is called at most once,
// and not at all for an outcome dropped at interpreter exit.
using Settled = std::move_only_function<void(bool delivered, std::string text)>;

// What a task gives its future: the outcome, its text and, if given, who
// hears whether the future took it.
struct Answer {
  Outcome outcome;
  std::string text;
  Settled settled = nullptr;
};

// Runs `task` on the runtime and returns a new future of the running loop
// that its answer completes. A failure that the task throws completes the
// future with an internal fault carrying the failure's text; a cancelled task
// (cancelling the future cancels it) answers nothing. nullptr with an
// exception set when there is no running loop; nothing is started then. Call
// with the interpreter lock held.
[[nodiscard]] PyObject* start(velmar_platform::rt::Task<Answer> task);

// For answers known on the loop's thread: a new future of the running loop
// (RuntimeError without one), then `settle` completes it at once. Both
// return null/false with an exception set.
[[nodiscard]] PyRef new_future();
[[nodiscard]] bool settle(PyObject* future, Outcome outcome, std::string_view text);

// The Python value of an outcome: a str for a result, else an exception
// instance. nullptr with an exception set when it cannot be made.
[[nodiscard]] PyRef outcome_value(Outcome outcome, std::string_view text);

// True when the running interpreter is the main one; the queue, the cached
// callables and the classes are per process, so only it may import.
[[nodiscard]] bool in_main_interpreter();

}  // namespace velmar_gateway::bridge
