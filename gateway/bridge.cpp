#include "gateway/bridge.hpp"

#include <array>
#include <chrono>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "gateway/entry.hpp"
#include "gateway/provider_error.hpp"

namespace velmar_gateway::bridge {
namespace {

namespace handover = velmar_platform::handover;
namespace rt = velmar_platform::rt;
using handover::Entry;

// How long the exit hook waits for a drain that already holds its batch.
constexpr std::chrono::milliseconds exit_wait{2'000};

// Made once per process under the interpreter lock and never freed: drains
// and deliveries may still use them while the interpreter shuts down.
struct Cached {
  PyObject* get_running_loop = nullptr;
  PyObject* create_future = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* remove_done_callback = nullptr;
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* call_soon = nullptr;
  PyObject* get_loop = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* set_result = nullptr;
  PyObject* set_exception = nullptr;
  PyObject* deliver = nullptr;
  PyObject* cancel_task = nullptr;
};
constinit Cached cached{};
constinit bool ready = false;

constexpr const char* capsule_name = "velmar_gateway.cancel";

// What a future's done-callback holds: the task's cancel handle and what the
// task wants to hear about its outcome, never the future, so no reference
// cycle hides from the collector.
struct CallBox {
  rt::TaskHandle task;
  // Set by the task before its entry is queued; read by the drain and the
  // loop only after the queue has handed the entry over, which orders them.
  Settled settled;
  std::string text;  // the outcome's text, kept by the drain for `settled`

  void tell(bool delivered) noexcept {
    if (!settled) return;
    Settled once = std::exchange(settled, nullptr);
    try {
      once(delivered, delivered ? std::string() : std::move(text));
    } catch (...) {
      // Only allocation can fail there; the outcome is then lost, not the process.
    }
    text.clear();
  }
};

constexpr const char* cancel_token_name = "velmar_gateway.cancel_token";

// A task given up on and not yet cancelled. The loop callback that cancels it
// holds the token; should the loop drop that callback unrun (closed first,
// say), freeing the token cancels the task, so the cancellation that a
// give-up notice promises always comes.
struct CancelToken {
  rt::TaskHandle task;
  void cancel() { std::exchange(task, rt::TaskHandle{}).cancel(); }
};

void release_cancel_token(PyObject* capsule) {
  auto* token = static_cast<CancelToken*>(PyCapsule_GetPointer(capsule, cancel_token_name));
  if (token != nullptr) token->cancel();
  delete token;
}

// ---------------------------------------------------------------------------
// Loop side

// The box behind a future's done-callback; nullptr for anything else.
CallBox* box_of(PyObject* callback) {
  PyObject* capsule = PyCFunction_GetSelf(callback);
  if (capsule == nullptr || !PyCapsule_IsValid(capsule, capsule_name)) {
    PyErr_Clear();
    return nullptr;
  }
  return static_cast<CallBox*>(PyCapsule_GetPointer(capsule, capsule_name));
}

// Runs on the loop's thread: completes each future of the batch that is still
// pending. A failing entry never stops the others, and nothing is printed.
PyObject* deliver(PyObject*, PyObject* batch) {
  const Py_ssize_t n = PyList_Size(batch);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(batch, i);
    PyObject* future = PyTuple_GetItem(item, 0);
    PyObject* callback = PyTuple_GetItem(item, 1);
    const bool failed = PyTuple_GetItem(item, 2) == Py_True;
    PyObject* value = PyTuple_GetItem(item, 3);
    CallBox* box = box_of(callback);
    // Removing the done-callback also tells whether the future is still
    // pending: a cancelled future has handed its callbacks to the loop already.
    PyRef removed = PyRef::steal(
        PyObject_CallMethodObjArgs(future, cached.remove_done_callback, callback, nullptr));
    long count = 0;
    if (removed) {
      count = PyLong_AsLong(removed.get());
      if (count == -1 && PyErr_Occurred()) PyErr_Clear();
    } else {
      PyErr_Clear();
    }
    bool delivered = false;
    if (count > 0) {  // else cancelled meanwhile
      PyRef set = PyRef::steal(PyObject_CallMethodObjArgs(
          future, failed ? cached.set_exception : cached.set_result, value, nullptr));
      delivered = static_cast<bool>(set);
      if (!set) PyErr_Clear();
    }
    if (box != nullptr) box->tell(delivered);
  }
  Py_RETURN_NONE;
}

// Runs on the loop's thread when a future ends: a cancelled future gives up
// its task at once and cancels it from a callback of the loop's next turn.
// A host that cancels many calls together has all their done-callbacks
// queued in one turn, so every call of the sweep is given up before any of
// their tasks is cancelled: the connection that a cancelled call lets go of
// never goes to a call the host has also cancelled.
PyObject* on_done(PyObject* capsule, PyObject* future) {
  return entry::guarded([&]() -> PyObject* {
    PyRef cancelled = PyRef::steal(PyObject_CallMethodObjArgs(future, cached.cancelled, nullptr));
    if (!cancelled) return nullptr;
    if (cancelled.get() != Py_True) Py_RETURN_NONE;
    auto* box = static_cast<CallBox*>(PyCapsule_GetPointer(capsule, capsule_name));
    if (box == nullptr) return nullptr;
    auto* token = new (std::nothrow) CancelToken{box->task};
    if (token == nullptr) {
      box->task.cancel();
      Py_RETURN_NONE;
    }
    PyRef held = PyRef::steal(PyCapsule_New(token, cancel_token_name, release_cancel_token));
    if (!held) {
      PyErr_Clear();
      token->cancel();
      delete token;
      Py_RETURN_NONE;
    }
    box->task.give_up();
    PyRef loop = PyRef::steal(PyObject_CallMethodObjArgs(future, cached.get_loop, nullptr));
    PyRef later;
    if (loop) {
      later = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), cached.call_soon,
                                                      cached.cancel_task, held.get(), nullptr));
    }
    if (!later) PyErr_Clear();
    // Letting go of `held` cancels the task now unless the queued callback holds the token.
    Py_RETURN_NONE;
  });
}

// The callback that on_done queues on the loop, with its token.
PyObject* cancel_task(PyObject*, PyObject* capsule) {
  auto* token = static_cast<CancelToken*>(PyCapsule_GetPointer(capsule, cancel_token_name));
  if (token == nullptr) return nullptr;
  token->cancel();
  Py_RETURN_NONE;
}

void release_box(PyObject* capsule) {
  auto* box = static_cast<CallBox*>(PyCapsule_GetPointer(capsule, capsule_name));
  if (box != nullptr) box->tell(false);
  delete box;
}

// Shuts the gate and lets drains in flight finish, with the interpreter lock
// released so that they can end.
PyObject* at_exit(PyObject*, PyObject*) {
  return entry::guarded([&]() -> PyObject* {
    PyThreadState* saved = PyEval_SaveThread();
    try {
      // A drain stuck past the bound is left to the process's end.
      (void)handover::Queue::get().shut_and_wait(exit_wait);
    } catch (...) {
      PyEval_RestoreThread(saved);
      throw;
    }
    PyEval_RestoreThread(saved);
    Py_RETURN_NONE;
  });
}

PyMethodDef deliver_def = {"_velmar_deliver", deliver, METH_O, nullptr};
PyMethodDef on_done_def = {"_velmar_on_done", on_done, METH_O, nullptr};
PyMethodDef cancel_task_def = {"_velmar_cancel_task", cancel_task, METH_O, nullptr};
PyMethodDef at_exit_def = {"_velmar_at_exit", at_exit, METH_NOARGS, nullptr};

// The exception currently set, normalised, as a new reference; the error
// indicator is cleared.
PyRef take_raised() {
  PyObject *type = nullptr, *exc = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(exc);
}

PyObject* intern(const char* name) {
  return PyUnicode_InternFromString(name);
}

// The first use of the bridge in this process: cache the callables and names,
// and register the exit hook.
bool ensure_ready() {
  if (ready) return true;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  PyRef get_loop = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  if (!get_loop) return false;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef deliver_fn = PyRef::steal(PyCFunction_New(&deliver_def, nullptr));
  PyRef cancel_fn = PyRef::steal(PyCFunction_New(&cancel_task_def, nullptr));
  PyRef hook = PyRef::steal(PyCFunction_New(&at_exit_def, nullptr));
  if (!deliver_fn || !cancel_fn || !hook) return false;
  Cached made{get_loop.release(),
              intern("create_future"),
              intern("add_done_callback"),
              intern("remove_done_callback"),
              intern("call_soon_threadsafe"),
              intern("call_soon"),
              intern("get_loop"),
              intern("cancelled"),
              intern("set_result"),
              intern("set_exception"),
              deliver_fn.release(),
              cancel_fn.release()};
  for (PyObject* p : {made.create_future, made.add_done_callback, made.remove_done_callback,
                      made.call_soon_threadsafe, made.call_soon, made.get_loop, made.cancelled,
                      made.set_result, made.set_exception}) {
    if (p == nullptr) return false;  // the rest stays for the process; a retry makes them anew
  }
  // Importing can run Python code, so another thread may have finished first.
  if (ready) return true;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!registered) return false;
  cached = made;
  ready = true;
  return true;
}

// ---------------------------------------------------------------------------
// Drain side (a thread of the blocking pool)

// Builds one loop's share of a batch and asks the loop to deliver it.
struct Group {
  PyObject* loop;  // one owned reference
  PyRef list;
};

void release_tokens(Entry& e) {
  Py_XDECREF(static_cast<PyObject*>(e.future));
  Py_XDECREF(static_cast<PyObject*>(e.callback));
  Py_XDECREF(static_cast<PyObject*>(e.loop));
}

// Under the interpreter lock: the outcomes of a batch that no loop will
// deliver go back to the tasks that wait to hear.
void tell_undelivered(PyObject* batch) {
  const Py_ssize_t n = PyList_Size(batch);
  for (Py_ssize_t i = 0; i < n; ++i) {
    CallBox* box = box_of(PyTuple_GetItem(PyList_GetItem(batch, i), 1));
    if (box != nullptr) box->tell(false);
  }
}

// Under the interpreter lock.
void dispatch(std::vector<Entry>& batch) {
  std::vector<Group> groups;
  for (Entry& e : batch) {
    if (e.outcome == Outcome::release_only) {
      release_tokens(e);
      continue;
    }
    bool failed = e.outcome != Outcome::result;
    PyRef value = outcome_value(e.outcome, e.text);
    if (!value) {
      // The future gets the exception that making its value raised.
      value = take_raised();
      failed = true;
    }
    CallBox* box = box_of(static_cast<PyObject*>(e.callback));
    if (box != nullptr && box->settled) box->text = std::move(e.text);
    auto* loop = static_cast<PyObject*>(e.loop);
    e.loop = nullptr;
    Group* group = nullptr;
    for (Group& g : groups) {
      if (g.loop == loop) group = &g;
    }
    if (group == nullptr) {
      groups.push_back(Group{loop, PyRef::steal(PyList_New(0))});
      group = &groups.back();
    } else {
      Py_DECREF(loop);
    }
    PyRef item = PyRef::steal(PyTuple_New(4));
    if (!item || !value || !group->list) {
      PyErr_Clear();
      if (box != nullptr) box->tell(false);
      release_tokens(e);
      continue;
    }
    // PyTuple_SetItem takes over the references.
    PyTuple_SetItem(item.get(), 0, static_cast<PyObject*>(e.future));
    PyTuple_SetItem(item.get(), 1, static_cast<PyObject*>(e.callback));
    PyTuple_SetItem(item.get(), 2, Py_NewRef(failed ? Py_True : Py_False));
    PyTuple_SetItem(item.get(), 3, value.release());
    e.future = e.callback = nullptr;
    if (PyList_Append(group->list.get(), item.get()) < 0) PyErr_Clear();
  }
  for (Group& g : groups) {
    if (g.list) {
      PyRef scheduled = PyRef::steal(PyObject_CallMethodObjArgs(
          g.loop, cached.call_soon_threadsafe, cached.deliver, g.list.get(), nullptr));
      // A closed loop refuses; its futures can never complete, and the batch
      // is released below like any other.
      if (!scheduled) {
        PyErr_Clear();
        tell_undelivered(g.list.get());
      }
    }
    g.list = PyRef();
    Py_DECREF(g.loop);
  }
}

void drain() noexcept {
  handover::Queue& queue = handover::Queue::get();
  if (!queue.begin_drain()) return;  // shut: whatever is queued is leaked on purpose
  if (Py_IsInitialized()) {
    PyGILState_STATE state = PyGILState_Ensure();
    for (;;) {
      if (queue.is_shut()) break;
      std::vector<Entry> batch;
      try {
        batch = queue.take();
      } catch (...) {
        break;  // out of memory: the entries stay queued for the next drain
      }
      if (batch.empty()) break;
      try {
        dispatch(batch);
      } catch (...) {
        PyErr_Clear();  // only allocation can throw here; the rest of the batch leaks
      }
    }
    PyGILState_Release(state);
  }
  queue.end_drain();
}

void post_drain() noexcept {
  try {
    rt::post_blocking([] { drain(); });
  } catch (...) {
    // No pool can be started: nothing can reach Python any more, so the
    // queue is left as it is.
  }
}

// ---------------------------------------------------------------------------
// Task side

// A task's promise to hand over one outcome. Move-only and Python-free: it may
// be destroyed on any runtime thread, so it never touches a reference count;
// the references it carries are released by the drain, under the lock.
class Slot {
 public:
  Slot(Entry tokens, CallBox* box) noexcept : entry_(std::move(tokens)), box_(box) {}
  Slot(Slot&& other) noexcept
      : entry_(std::exchange(other.entry_, std::nullopt)),
        box_(std::exchange(other.box_, nullptr)) {}
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // Hands over "release only" when nothing was handed over yet (the task was
  // cancelled or dropped).
  ~Slot() {
    if (entry_) hand_over(Outcome::release_only, {});
  }

  // Hands over the outcome; later calls do nothing. Never throws. `settled`,
  // if given, hears whether the future took the outcome.
  void hand_over(Outcome outcome, std::string text, Settled settled = nullptr) noexcept {
    if (!entry_) return;
    // The callback token in the entry keeps the box alive until the drain has it.
    if (settled && box_ != nullptr) box_->settled = std::move(settled);
    Entry entry = std::move(*entry_);
    entry_.reset();
    entry.outcome = outcome;
    entry.text = std::move(text);
    try {
      auto pushed = handover::Queue::get().push(std::move(entry));
      if (pushed && *pushed) post_drain();
      // Refused: the gate is shut and the references are leaked on purpose.
    } catch (...) {
      // Out of memory: leaked too, rather than touched without the lock.
    }
  }

 private:
  std::optional<Entry> entry_;
  CallBox* box_;  // kept alive by the callback token in `entry_`
};

// The task under `start`: hands over the answer of `task`, or the text of
// its failure; a cancelled task leaves the slot to release the tokens.
rt::Task<void> answer(Slot slot, rt::Task<Answer> task) {
  auto answered = co_await rt::capture(std::move(task));
  if (answered) {
    slot.hand_over(answered->outcome, std::move(answered->text), std::move(answered->settled));
  } else if (answered.error().kind == rt::Stopped::Kind::failed) {
    slot.hand_over(Outcome::internal_fault, std::move(answered.error().what));
  }
}

struct Prepared {
  PyRef future;
  Slot slot;
  CallBox* box;  // owned by the future's done-callback
};

// The loop's future with its done-callback, and the slot for it. Nothing with
// an exception set (RuntimeError without a running loop).
std::optional<Prepared> prepare() {
  if (!ensure_ready()) return std::nullopt;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(cached.get_running_loop));
  if (!loop) return std::nullopt;
  PyRef future =
      PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), cached.create_future, nullptr));
  if (!future) return std::nullopt;
  auto* box = new CallBox();
  PyRef capsule = PyRef::steal(PyCapsule_New(box, capsule_name, release_box));
  if (!capsule) {
    delete box;
    return std::nullopt;
  }
  PyRef callback = PyRef::steal(PyCFunction_New(&on_done_def, capsule.get()));
  if (!callback) return std::nullopt;
  PyRef added = PyRef::steal(
      PyObject_CallMethodObjArgs(future.get(), cached.add_done_callback, callback.get(), nullptr));
  if (!added) return std::nullopt;
  PyObject* future_token = Py_NewRef(future.get());
  return Prepared{
      std::move(future),
      Slot(Entry{loop.release(), future_token, callback.release(), Outcome::release_only, {}}, box),
      box};
}

}  // namespace

PyObject* start(rt::Task<Answer> task) {
  std::optional<Prepared> prepared = prepare();
  if (!prepared) return nullptr;
  rt::TaskHandle handle = rt::spawn(answer(std::move(prepared->slot), std::move(task)));
  // The interpreter lock is held, and the done-callback runs only under it,
  // so the handle is in place before any cancellation can look for it.
  prepared->box->task = std::move(handle);
  return prepared->future.release();
}

PyRef outcome_value(Outcome outcome, std::string_view text) {
  switch (outcome) {
    case Outcome::result:
      return PyRef::steal(
          PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    case Outcome::provider_error: {
      PyRef message = PyRef::steal(
          PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (!message) return message;
      PyObject* error_class = provider_error::error_class();
      if (error_class == nullptr) return PyRef();
      return PyRef::steal(PyObject_CallFunctionObjArgs(error_class, message.get(), nullptr));
    }
    case Outcome::end:
      return PyRef::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
    case Outcome::release_only:
    case Outcome::internal_fault:
      break;
  }
  const std::string message(text.empty() ? std::string_view("task ended without a result") : text);
  entry::raise_internal_fault(message.c_str());
  return take_raised();
}

PyRef new_future() {
  if (!ensure_ready()) return PyRef();
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(cached.get_running_loop));
  if (!loop) return loop;
  return PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), cached.create_future, nullptr));
}

bool settle(PyObject* future, Outcome outcome, std::string_view text) {
  PyRef value = outcome_value(outcome, text);
  if (!value) return false;
  PyRef set = PyRef::steal(PyObject_CallMethodObjArgs(
      future, outcome == Outcome::result ? cached.set_result : cached.set_exception, value.get(),
      nullptr));
  return static_cast<bool>(set);
}

bool in_main_interpreter() {
  return PyInterpreterState_GetID(PyInterpreterState_Get()) == 0;
}

}  // namespace velmar_gateway::bridge
