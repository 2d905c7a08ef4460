#include "gateway/stream_iter.hpp"

#include <unistd.h>

#include <utility>

#include "gateway/args.hpp"
#include "gateway/bridge.hpp"
#include "gateway/heap_type.hpp"
#include "gateway/provider_error.hpp"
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

std::shared_ptr<stream_wait::Reader> reader_of(const std::shared_ptr<IterState>& state) {
  return {state, &state->reader};
}

Outcome outcome_of(const std::optional<StreamEntry>& entry) {
  if (!entry) return Outcome::end;
  return entry->is_event ? Outcome::result : Outcome::provider_error;
}

// The wait of one `__anext__`: takes the stream, then the next entry, and
// keeps the stream until the host has the entry. An entry that its future,
// cancelled meanwhile, did not take goes back in front for the next wait.
rt::Task<bridge::Answer> next_entry(std::shared_ptr<IterState> state) {
  auto taken = co_await stream_wait::take(reader_of(state));
  if (!taken.entry) {
    bridge::Answer end{Outcome::end, {}};
    co_return end;
  }
  const Outcome outcome = outcome_of(taken.entry);
  std::string text = std::move(taken.entry->text);
  bridge::Answer entry{outcome, std::move(text),
                       [taken = std::move(taken)](bool delivered, std::string back) mutable {
                         if (delivered) return;
                         taken.entry->text = std::move(back);
                         std::move(taken).hand_back();
                       }};
  co_return entry;
}

// In a forked child: what the parent's producer queued, then one transport
// error, then the end. The parent's tasks do not exist here, so neither lock
// nor wait is needed, or possible.
std::pair<Outcome, std::string> next_in_child(IterState& state) {
  stream_wait::Reader& reader = state.reader;
  if (reader.ended) return {Outcome::end, {}};
  std::optional<StreamEntry> entry = std::exchange(reader.returned, std::nullopt);
  if (!entry) entry = reader.receiver.try_receive();
  if (entry) {
    if (!entry->is_event) reader.ended = true;
    return {outcome_of(entry), std::move(entry->text)};
  }
  reader.ended = true;
  return {Outcome::provider_error,
          provider_error::document(velmar_providers::ProviderError::transport_failure(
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
    // The fast path: with the stream free and an entry (or the end) there,
    // answer on the loop's thread without a task. An entry whose future
    // cannot be made or completed goes back, so a missing loop loses none.
    if (std::optional<stream_wait::Taken> taken = stream_wait::try_take(reader_of(state))) {
      PyRef future = bridge::new_future();
      if (!future || !bridge::settle(future.get(), outcome_of(taken->entry),
                                     taken->entry ? std::string_view(taken->entry->text)
                                                  : std::string_view())) {
        std::move(*taken).hand_back();
        return nullptr;
      }
      return future.release();
    }
    return bridge::start(next_entry(state));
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
