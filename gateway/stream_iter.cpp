#include "gateway/stream_iter.hpp"

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "gateway/args.hpp"
#include "gateway/bridge.hpp"
#include "gateway/heap_type.hpp"
#include "gateway/typed_provider.hpp"
#include "providers/provider.hpp"

namespace velmar_gateway::stream_iter {
namespace {

namespace rt = velmar_platform::rt;
using bridge::Outcome;

struct IterObject {
  PyObject_HEAD std::shared_ptr<IterState>* state;
};

std::shared_ptr<IterState>& state_of(PyObject* self) {
  return *reinterpret_cast<IterObject*>(self)->state;
}

// The wait of one `__anext__`: takes the lock, then the next entry. A
// cancelled wait gives back the lock and leaves queued entries alone.
rt::Task<void> next_entry(std::shared_ptr<IterState> state, bridge::Slot slot) {
  try {
    auto guard = co_await state->mutex.lock();
    if (state->ended) {
      slot.hand_over(Outcome::end, {});
      co_return;
    }
    std::optional<StreamEntry> entry = co_await state->receiver.receive();
    if (!entry) {
      state->ended = true;
      slot.hand_over(Outcome::end, {});
      co_return;
    }
    slot.hand_over(entry->is_event ? Outcome::result : Outcome::provider_error,
                   std::move(entry->text));
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) {
      slot.hand_over(Outcome::internal_fault, e.what());
    }
  } catch (const std::exception& e) {
    slot.hand_over(Outcome::internal_fault, e.what());
  }
}

// In a forked child: what the parent's producer queued, then one transport
// error, then the end. The parent's tasks do not exist here, so neither lock
// nor wait is needed, or possible.
std::pair<Outcome, std::string> next_in_child(IterState& state) {
  if (state.ended) return {Outcome::end, {}};
  if (std::optional<StreamEntry> entry = state.receiver.try_receive()) {
    if (!entry->is_event) state.ended = true;
    return {entry->is_event ? Outcome::result : Outcome::provider_error, std::move(entry->text)};
  }
  state.ended = true;
  return {Outcome::provider_error,
          typed_provider::error_document(
              velmar_providers::ProviderError::transport_failure(
                  "the stream was opened by the parent process before fork()"),
              state.provider)};
}

PyObject* anext(PyObject* self) {
  return entry::guarded([&]() -> PyObject* {
    std::shared_ptr<IterState> state = state_of(self);
    if (state->pid != ::getpid()) {
      PyRef future = bridge::new_future();
      if (!future) return nullptr;
      auto [outcome, text] = next_in_child(*state);
      if (!bridge::settle(future.get(), outcome, text)) return nullptr;
      return future.release();
    }
    // The fast path: with the lock free and an entry queued, answer on the
    // loop's thread without a task. The future comes first, so that a
    // missing loop loses no entry.
    if (auto guard = state->mutex.try_lock()) {
      if (state->ended || state->receiver.ready()) {
        PyRef future = bridge::new_future();
        if (!future) return nullptr;
        std::optional<StreamEntry> entry;
        if (!state->ended) entry = state->receiver.try_receive();
        if (!entry) state->ended = true;  // ready with nothing queued: every sender is gone
        const Outcome outcome = !entry            ? Outcome::end
                                : entry->is_event ? Outcome::result
                                                  : Outcome::provider_error;
        if (!bridge::settle(future.get(), outcome,
                            entry ? std::string_view(entry->text) : std::string_view())) {
          return nullptr;
        }
        return future.release();
      }
    }
    return bridge::start([state](bridge::Slot slot) { return next_entry(state, std::move(slot)); });
  });
}

PyObject* aiter(PyObject* self) {
  return Py_NewRef(self);
}

void iter_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<IterObject*>(self);
  delete object->state;
  object->state = nullptr;
  heap_type::release(self);
}

PyType_Slot slots[] = {
    {Py_am_aiter, reinterpret_cast<void*>(aiter)},
    {Py_am_anext, reinterpret_cast<void*>(anext)},
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {0, nullptr},
};

PyType_Spec spec = {
    "builtins.TypedEventStreamIter",
    sizeof(IterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

PyObject* type_object = nullptr;

}  // namespace

PyObject* stream_iter_type() {
  return heap_type::once(type_object, spec);
}

PyObject* wrap(std::shared_ptr<IterState> state) {
  PyObject* type = stream_iter_type();
  if (type == nullptr) return nullptr;
  auto* holder = new std::shared_ptr<IterState>(std::move(state));
  PyObject* self = heap_type::allocate(type);
  if (self == nullptr) {
    delete holder;
    return nullptr;
  }
  reinterpret_cast<IterObject*>(self)->state = holder;
  return self;
}

}  // namespace velmar_gateway::stream_iter
