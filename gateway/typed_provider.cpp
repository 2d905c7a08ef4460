/*
 * Exposes a provider handle to Python as an object with two calls that take ChatRequestV1 JSON and
 * optional wire-header JSON. Both calls first run `front` on the calling thread, which parses and
 * validates in a fixed order and raises ValueError at the first failure. `complete_json` then
 * passes a `complete_task` coroutine to `bridge::start`, which gives back its awaitable.
 * `stream_json` builds a bounded channel, puts the receiving end into a `stream_iter` iterator
 * state, and spawns `produce` to write serialized events into it. Each object owns one heap
 * `Inner`, made by `wrap` and deleted in `typed_provider_dealloc`.
 */
#include "gateway/typed_provider.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "gateway/args.hpp"
#include "gateway/bridge.hpp"
#include "gateway/convert.hpp"
#include "gateway/heap_type.hpp"
#include "gateway/provider_error.hpp"
#include "gateway/stream_iter.hpp"
#include "platform/sync.hpp"
#include "providers/provider_choice.hpp"

namespace velmar_gateway::typed_provider {
namespace {

namespace rt = velmar_platform::rt;
namespace sync = velmar_platform::sync;
namespace chat = velmar_core::chat;
using bridge::Outcome;
using stream_iter::StreamEntry;

// Reached through a pointer in the Python object. Tasks get copies of `handle` and `name` (they
// take them by value), not a reference to this struct.
struct Inner {
  Handle handle;
  std::string name;
};

struct TypedProviderObject {
  PyObject_HEAD Inner* inner;
};

// Valid only between `wrap` setting the pointer and dealloc clearing it.
Inner& inner_of(PyObject* self) {
  return *reinterpret_cast<TypedProviderObject*>(self)->inner;
}

// A failed call becomes a provider_error answer whose text is the error document naming `name`. A
// good one becomes a result holding the serialized ChatResponseV1.
rt::Task<bridge::Answer> complete_task(Handle handle, std::string name, chat::ChatRequestV1 request,
                                       velmar_platform::http::Headers headers) {
  auto response = co_await handle.complete_with(std::move(request), std::move(headers));
  if (!response) {
    bridge::Answer failed{Outcome::provider_error,
                          provider_error::document(response.error(), name)};
    co_return failed;
  }
  bridge::Answer done{Outcome::result, {}};
  done.text.reserve(128);
  chat::serialize(*response, done.text);
  co_return done;
}

// Sends every event of the stream as JSON text, then ends; an error entry is
// always the last. Ends at once when the iterator is gone (a send fails, or
// the iterator's last holder cancels this task), dropping the upstream.
rt::Task<void> produce(Handle handle, std::string name, chat::ChatRequestV1 request,
                       velmar_platform::http::Headers headers, sync::Sender<StreamEntry> tx) {
  // If opening fails, exactly one error entry is sent and the task ends. Its send result is
  // ignored.
  auto opened = co_await handle.stream_with(std::move(request), std::move(headers));
  if (!opened) {
    StreamEntry failure{false, provider_error::document(opened.error(), name)};
    auto sent = co_await tx.send(std::move(failure));
    (void)sent;  // the receiver may be gone already
    co_return;
  }
  auto stream = std::move(*opened);
  for (;;) {
    auto item = co_await stream->next();
    // The upstream has finished. Returning destroys `tx`, the only sender, which is how the reader
    // learns the stream has ended.
    if (!item) co_return;
    // The item holds an error: send it as the final entry, then stop.
    if (!*item) {
      StreamEntry failure{false, provider_error::document(item->error(), name)};
      auto sent = co_await tx.send(std::move(failure));
      (void)sent;
      co_return;
    }
    StreamEntry event{true, {}};
    event.text.reserve(128);
    chat::serialize(**item, event.text);
    auto sent = co_await tx.send(std::move(event));
    // A failed send means the receiving side is gone, so the upstream stream is dropped here.
    if (!sent) co_return;
  }
}

// The synchronous front that both calls share: arguments, header map,
// request, validation, in that order; the first failure is raised.
struct Front {
  chat::ChatRequestV1 request;
  velmar_platform::http::Headers headers;
};

// `front` fills `given` in this order: index 0 is the request, index 1 the headers.
constexpr const char* call_params[] = {"request_json", "wire_headers_json"};
constexpr args::Signature complete_sig{"TypedProvider.complete_json", true, call_params, 1};
constexpr args::Signature stream_sig{"TypedProvider.stream_json", true, call_params, 1};

// Headers are parsed before the request. So when both are bad, the ValueError carries the header
// map's error, and validation runs only on a request that deserialized.
std::optional<Front> front(const args::Signature& sig, PyObject* const* argv, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* given[2];
  if (!args::parse(sig, argv, nargs, kwnames, given)) return std::nullopt;
  std::string_view request_json;
  std::optional<std::string_view> headers_json;
  if (!convert::to_utf8(given[0], "request_json", request_json) ||
      !convert::to_optional_utf8(given[1], "wire_headers_json", headers_json)) {
    return std::nullopt;
  }
  auto headers = velmar_providers::provider_choice::parse_headers_json(headers_json);
  if (!headers) {
    PyErr_SetString(PyExc_ValueError, headers.error().c_str());
    return std::nullopt;
  }
  auto request = chat::deserialize_chat_request(request_json);
  if (!request) {
    // The prefix tells a malformed document apart from one that parsed but failed `validate`
    // below.
    const std::string message = "invalid ChatRequestV1 JSON: " + request.error().text();
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return std::nullopt;
  }
  if (auto valid = chat::validate(*request); !valid) {
    const std::string message = "invalid ChatRequestV1: " + valid.error();
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return std::nullopt;
  }
  return Front{std::move(*request), std::move(*headers)};
}

// nullptr from `front` means a Python exception is already set, so it is returned as is.
PyObject* complete_json(PyObject* self, PyObject* const* argv, Py_ssize_t nargs,
                        PyObject* kwnames) {
  std::optional<Front> f = front(complete_sig, argv, nargs, kwnames);
  if (!f) return nullptr;
  const Inner& inner = inner_of(self);
  return bridge::start(
      complete_task(inner.handle, inner.name, std::move(f->request), std::move(f->headers)));
}

// The order of steps matters. The iterator is built before the producer is spawned. If `wrap`
// fails, no upstream request starts, and `tx` is simply destroyed on return.
PyObject* stream_json(PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Front> f = front(stream_sig, argv, nargs, kwnames);
  if (!f) return nullptr;
  const Inner& inner = inner_of(self);
  auto [tx, rx] = sync::make_channel<StreamEntry>(stream_iter::channel_capacity);
  auto state = std::make_shared<stream_iter::IterState>(std::move(rx), inner.name);
  PyRef iterator = PyRef::steal(stream_iter::wrap(state));
  if (!iterator) return nullptr;
  // The producer task is stored in the shared state, which is how the iterator side can reach it
  // later.
  state->producer = rt::spawn(produce(inner.handle, inner.name, std::move(f->request),
                                      std::move(f->headers), std::move(tx)));
  // Hands the iterator's single owned reference to the caller.
  return iterator.release();
}

PyObject* get_provider(PyObject* self, void*) {
  return entry::guarded([&]() -> PyObject* { return convert::str(inner_of(self).name).release(); });
}

// Frees `inner` before `heap_type::release` gives the object's memory back. Clearing the pointer
// keeps a dangling address from being left in the object.
void typed_provider_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<TypedProviderObject*>(self);
  delete object->inner;
  object->inner = nullptr;
  heap_type::release(self);
}

// Each docstring starts with a `name(signature)\n--\n\n` line, which Python reads as the text
// signature. The all-null entry ends the table.
PyMethodDef methods[] = {
    {"complete_json", args::fastcall<complete_json>(), args::fastcall_flags,
     "complete_json($self, request_json, wire_headers_json=None)\n--\n\n"
     "Send one ChatRequestV1 (JSON text) and return an awaitable of the ChatResponseV1 JSON "
     "text. `wire_headers_json` is an optional JSON string map of per-call wire headers, sent "
     "with this call only, for gateway-path metadata that changes from turn to turn (such as "
     "x-velmar-step-id). Transport-owned names (Authorization, Host, Content-Type, "
     "Accept-Encoding and the credential headers x-api-key, x-goog-api-key and "
     "anthropic-version) are stripped and can never override the credential. Provider failures "
     "raise VelmarProviderError."},
    {"stream_json", args::fastcall<stream_json>(), args::fastcall_flags,
     "stream_json($self, request_json, wire_headers_json=None)\n--\n\n"
     "Start one streamed ChatRequestV1 and return an async iterator of ChatStreamEventV1 JSON "
     "texts; the request starts at once. `wire_headers_json` means the same as for "
     "complete_json."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"provider", get_provider, nullptr, "The provider name this handle reports.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A persistent provider handle accepting and returning Velmar "
                                  "chat-contract v1 JSON documents.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(typed_provider_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION stops Python code from calling the type. Instances come only from `wrap`.
PyType_Spec spec = {
    "builtins.TypedProvider",
    sizeof(TypedProviderObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// Cache filled by `heap_type::once` on the first call to `typed_provider_type`.
PyObject* type_object = nullptr;

}  // namespace

PyObject* typed_provider_type() {
  return heap_type::once(type_object, spec);
}

PyObject* wrap(Handle handle, std::string name) {
  PyObject* type = typed_provider_type();
  if (type == nullptr) return nullptr;
  // `Inner` is made before the object and deleted if allocation fails, so neither is leaked on
  // that path.
  auto* inner = new Inner{std::move(handle), std::move(name)};
  PyObject* self = heap_type::allocate(type);
  if (self == nullptr) {
    delete inner;
    return nullptr;
  }
  reinterpret_cast<TypedProviderObject*>(self)->inner = inner;
  return self;
}

}  // namespace velmar_gateway::typed_provider
