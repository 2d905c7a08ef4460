/*
 * Implements the Python Gateway type, which meters completed model calls and returns each recorded
 * event as a dict. meter gets usage either from a host parser registered for the provider name or
 * from the built-in parser for that provider. meter_tokens takes the counts directly. Both go
 * through record_and_build, which records the usage in the metering store under the Gateway's
 * mutex and takes a sink turn there. The sink line is then written after the mutex is released, in
 * that turn. Every touch of the store, the sink turns and the parser map goes through `locked` or
 * holds the mutex directly. Python objects are made or released only outside it, so Python code
 * such as a finaliser never runs while it is held. The budget, spend, event-list and snapshot
 * methods read the same store.
 */
#include "gateway/gateway.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/chat_usage.hpp"
#include "core/event.hpp"
#include "core/keys.hpp"
#include "core/metering.hpp"
#include "core/stats.hpp"
#include "core/usage.hpp"
#include "gateway/args.hpp"
#include "gateway/convert.hpp"
#include "gateway/entry.hpp"
#include "gateway/functions.hpp"
#include "gateway/heap_type.hpp"
#include "platform/sink.hpp"
#include "platform/text.hpp"

namespace velmar_gateway::gateway {
namespace {

namespace cache_read = velmar_core::cache_read;
namespace chat = velmar_core::chat;
namespace event = velmar_core::event;
namespace keys = velmar_core::keys;
namespace metering = velmar_core::metering;
namespace stats = velmar_core::stats;
namespace usage = velmar_core::usage;
namespace sink = velmar_platform::sink;
using convert::Key;
using convert::set_item;

// ---------------------------------------------------------------------------
// State.

struct StringHash {
  using is_transparent = void;
  // With `is_transparent` and the map's std::equal_to<>, a lookup such as
  // parsers.find(call.provider) takes the string_view as it is, with no std::string built per
  // call.
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Everything a Gateway owns, guarded by `mutex`. While the mutex is held no
// Python code runs and no Python object is made or released.
struct Inner {
  // std::mutex is not recursive, so a Gateway method reached again from Python code run while it
  // is held could not take it; that is why no Python code may run under it.
  std::mutex mutex;
  bool broken = false;  // an internal fault happened under the lock
  // record gives back nothing for a virtual key that was never added, which record_and_build turns
  // into KeyError.
  metering::Store store;
  // Written in turns taken under `mutex`, with neither lock held.
  std::optional<sink::Sink> sink;
  // Strong references to the host parsers, by provider name.
  std::unordered_map<std::string, PyObject*, StringHash, std::equal_to<>> parsers;
};

// The Python object's layout; `inner` is heap allocated in gateway_new and deleted in
// gateway_dealloc, and traverse, clear and dealloc test it for null before use.
struct GatewayObject {
  PyObject_HEAD
  Inner* inner;
};

// Assumes `self` is a Gateway whose `inner` is set; every method reaches the state through it.
Inner& inner_of(PyObject* self) { return *reinterpret_cast<GatewayObject*>(self)->inner; }

// Runs `fn` under the Gateway's lock. An exception escaping `fn` marks the
// Gateway broken (its state may be half updated) and goes on to the entry
// guard; a broken Gateway refuses every later locked call.
template <typename Fn>
auto locked(Inner& inner, Fn&& fn) -> decltype(fn()) {
  // A unique_lock, so the mutex is released when an exception leaves, after `broken` has been set
  // below.
  std::unique_lock lock(inner.mutex);
  // Checked before `fn` runs: after a fault the store may be half updated, so no later call reads
  // or changes it.
  if (inner.broken) throw std::runtime_error("Gateway is unusable after an internal fault");
  try {
    return fn();
  } catch (...) {
    // Set while the lock is still held, so no other thread can slip in between the fault and the
    // flag.
    inner.broken = true;
    throw;
  }
}

// ---------------------------------------------------------------------------
// Conversions.

// The event dict's keys in their order, each set to None. Copying one of
// these (a dict copy duplicates the key table at once) and filling in only
// the values that are not None is much cheaper than inserting 27 keys.
constexpr Key event_keys[] = {
    Key::schema_version, Key::request_id, Key::occurred_at, Key::provider, Key::model,
    Key::backend, Key::virtual_key_id, Key::subject_id, Key::group_id, Key::route,
    Key::session_id, Key::tokens_in, Key::tokens_out, Key::reasoning_tokens,
    Key::reasoning_included, Key::cache_creation_tokens, Key::cache_read_tokens,
    Key::cache_read_observation, Key::usage_completeness, Key::attempts, Key::outcome,
    Key::upstream_request_id, Key::gpu_seconds, Key::duration_ms, Key::duration_source,
    Key::time_to_first_token_ms, Key::time_to_first_token_source,
};

// Created on first use and kept for the life of the process.
PyObject* event_templates[2] = {};  // without, with the observation key

// Builds each variant at most once; on failure the partial dict is dropped, the slot stays null
// with the error set, and the next call tries again. Without an observation the key is left out
// entirely rather than set to None.
PyObject* event_template(bool with_observation) {
  // A reference to the array slot, so that storing into it below caches the dict.
  PyObject*& slot = event_templates[with_observation ? 1 : 0];
  if (slot == nullptr) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const Key k : event_keys) {
      if (k == Key::cache_read_observation && !with_observation) continue;
      if (!set_item(dict.get(), k, convert::none())) return nullptr;
    }
    // The cache keeps this reference for the life of the process; each event copies the dict
    // rather than changing it.
    slot = dict.release();
  }
  return slot;
}

// Values that every event of a Gateway shares, made once.
PyObject* constant_text(std::string_view text) {
  // A borrowed pointer to the shared object for one of these fixed texts, made and interned on
  // first use. Any other text gives nullptr, and so does a failed creation, with the error set.
  struct Entry {
    std::string_view text;
    PyObject* object;
  };
  // Static, so the objects are shared by every Gateway in the process; only texts that never vary
  // per event belong here, and a lookup is a scan over the five entries.
  static Entry entries[] = {{"1", nullptr},     {"external", nullptr}, {"final", nullptr},
                            {"success", nullptr}, {"origin", nullptr}};
  for (Entry& entry : entries) {
    if (entry.text != text) continue;
    if (entry.object == nullptr) {
      PyObject* created = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
      if (created == nullptr) return nullptr;
      // Interned, so every event's value for one of these texts is the same object.
      PyUnicode_InternInPlace(&created);
      entry.object = created;
    }
    return entry.object;
  }
  return nullptr;
}

// A shared object for a fixed text such as "success", else a new str.
PyRef text_value(std::string_view text) {
  if (PyObject* shared = constant_text(text)) return PyRef::borrow(shared);
  return convert::str(text);
}

// The argument objects of the call that made the event; where given, they
// are the dict's values instead of new strings with the same text.
struct CallObjects {
  PyObject* provider = nullptr;
  PyObject* model = nullptr;
  PyObject* virtual_key = nullptr;
  PyObject* session_id = nullptr;
  PyObject* route = nullptr;
};

// The caller's argument is reused only when it is exactly a str, so a str subclass never ends up
// in the event; otherwise a new string is built from the event's text, or None when there is none.
// For example, with meter(provider="x") the event's "provider" value is the very object passed in.
PyRef reuse_or(PyObject* given, const std::optional<std::string>& text) {
  if (given != nullptr && PyUnicode_CheckExact(given)) return PyRef::borrow(given);
  return convert::optional_str(text);
}

// Copies the matching template and fills only the values that are present; nullptr with the error
// set when any step fails. `call` defaults to no objects, as events() uses it, so every text is
// then built from the event.
PyRef event_to_dict(const event::UsageEvent& e, const CallObjects& call = {}) {
  // Only an observation that passes the coherence rule is written, as observation_to_pydict
  // requires; it also picks the template with or without the key.
  const auto observation = cache_read::coherent(e.cache_read_observation);
  PyObject* templ = event_template(observation.has_value());
  if (templ == nullptr) return PyRef();
  PyRef dict = PyRef::steal(PyDict_Copy(templ));
  if (!dict) return dict;
  PyObject* d = dict.get();
  // Members whose value is None stay as the template has them.
  auto put = [d](Key k, PyRef value) { return set_item(d, k, std::move(value)); };
  auto put_optional_text = [&](Key k, PyObject* given, const std::optional<std::string>& text) {
    // An absent value short-circuits to success and leaves the template's None in place.
    return !text || put(k, reuse_or(given, text));
  };
  auto put_optional_u64 = [&](Key k, const std::optional<std::uint64_t>& v) {
    return !v || put(k, convert::u64(*v));
  };
  auto put_source = [&](Key k, const std::optional<chat::LatencySource>& v) {
    return !v || put(k, text_value(chat::name(*v)));
  };
  // The puts run in key order and && stops at the first failure; the half-filled dict is then
  // dropped below.
  const bool ok =
      put(Key::schema_version, text_value(e.schema_version)) &&
      put(Key::request_id, convert::str(e.request_id)) &&
      put(Key::occurred_at, convert::str(e.occurred_at)) &&
      put(Key::provider, reuse_or(call.provider, e.provider)) &&
      put(Key::model, reuse_or(call.model, e.model)) &&
      put(Key::backend, text_value(event::name(e.backend))) &&
      put_optional_text(Key::virtual_key_id, call.virtual_key, e.virtual_key_id) &&
      put_optional_text(Key::subject_id, nullptr, e.subject_id) &&
      put_optional_text(Key::group_id, nullptr, e.group_id) &&
      put_optional_text(Key::route, call.route, e.route) &&
      put_optional_text(Key::session_id, call.session_id, e.session_id) &&
      put(Key::tokens_in, convert::u64(e.tokens_in)) &&
      put(Key::tokens_out, convert::u64(e.tokens_out)) &&
      put_optional_u64(Key::reasoning_tokens, e.reasoning_tokens) &&
      (!e.reasoning_included || put(Key::reasoning_included, convert::boolean(*e.reasoning_included))) &&
      put(Key::cache_creation_tokens, convert::u64(e.cache_creation_tokens)) &&
      put(Key::cache_read_tokens, convert::u64(e.cache_read_tokens)) &&
      (!observation ||
       put(Key::cache_read_observation, functions::observation_to_pydict(*observation))) &&
      put(Key::usage_completeness, text_value(chat::name(e.usage_completeness))) &&
      put(Key::attempts, convert::u64(e.attempts)) &&
      (!e.outcome || put(Key::outcome, text_value(*e.outcome))) &&
      put_optional_text(Key::upstream_request_id, nullptr, e.upstream_request_id) &&
      (!e.gpu_seconds || put(Key::gpu_seconds, PyRef::steal(PyFloat_FromDouble(*e.gpu_seconds)))) &&
      put_optional_u64(Key::duration_ms, e.duration_ms) &&
      put_source(Key::duration_source, e.duration_source) &&
      put_optional_u64(Key::time_to_first_token_ms, e.time_to_first_token_ms) &&
      put_source(Key::time_to_first_token_source, e.time_to_first_token_source);
  if (!ok) return PyRef();
  return dict;
}

// An item of a host parser's mapping as a count; nothing when missing or
// unusable (errors are swallowed item by item).
std::optional<std::uint64_t> count_item(PyObject* mapping, Key k) {
  // Every failure on the way clears its error, so a bad item can never stop the meter call.
  PyObject* name = convert::key(k);
  if (name == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // PyObject_GetItem works on any mapping; a missing key raises, which is cleared below.
  PyRef item = PyRef::steal(PyObject_GetItem(mapping, name));
  if (!item) {
    PyErr_Clear();
    return std::nullopt;
  }
  // PyNumber_Index takes ints, bools and objects with __index__ but refuses floats, so 3.0 or "3"
  // gives nothing, which the callers turn into 0 or an absent value.
  PyRef index = PyRef::steal(PyNumber_Index(item.get()));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  // A negative value or one above 2^64-1 raises OverflowError here; for example -1 gives nothing.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // -1 converted is also the valid count 2^64-1, so only a set error marks a failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// Missing or unusable counts become 0; the two latency values stay absent instead. The observation
// is kept only when observation_from_pyobj finds it coherent.
usage::ParsedUsage usage_from_mapping(PyObject* mapping) {
  usage::ParsedUsage u;
  u.tokens_in = count_item(mapping, Key::tokens_in).value_or(0);
  u.tokens_out = count_item(mapping, Key::tokens_out).value_or(0);
  u.cache_creation_tokens = count_item(mapping, Key::cache_creation_tokens).value_or(0);
  u.cache_read_tokens = count_item(mapping, Key::cache_read_tokens).value_or(0);
  if (PyObject* name = convert::key(Key::cache_read_observation)) {
    PyRef item = PyRef::steal(PyObject_GetItem(mapping, name));
    if (item) u.cache_read_observation = functions::observation_from_pyobj(item.get());
  }
  // Clears whatever a missing observation item or a failed key lookup left set, since
  // observation_from_pyobj never leaves an error itself.
  PyErr_Clear();
  u.reasoning_tokens = count_item(mapping, Key::reasoning_tokens).value_or(0);
  if (PyObject* name = convert::key(Key::reasoning_included)) {
    PyRef item = PyRef::steal(PyObject_GetItem(mapping, name));
    // Only a real bool is taken; 1 or "yes" leave reasoning_included unset.
    if (item && PyBool_Check(item.get())) u.reasoning_included = item.get() == Py_True;
  }
  PyErr_Clear();
  u.duration_ms = count_item(mapping, Key::duration_ms);
  u.time_to_first_token_ms = count_item(mapping, Key::time_to_first_token_ms);
  return u;
}

// "custom parser for '<provider>' failed: <class>: <str(exception)>", raised
// as ValueError in place of the parser's exception, which becomes its cause.
// What is not an Exception (KeyboardInterrupt, SystemExit, ...) is the host's
// own business and goes on unchanged.
void raise_parser_failure(std::string_view provider) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Normalizing makes `value` an exception instance, so it can carry the traceback and become the
  // cause.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // A BaseException outside Exception is put back as it was and propagates unchanged.
  if (type == nullptr || !PyErr_GivenExceptionMatches(type, PyExc_Exception)) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Attaches the fetched traceback to the instance so the chained cause still shows where the
  // parser failed.
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  PyRef owned_type = PyRef::steal(type);
  PyRef owned_value = PyRef::steal(value);
  PyRef owned_traceback = PyRef::steal(traceback);
  std::string message = "custom parser for '";
  message += provider;
  message += "' failed: ";
  PyRef class_name;
  // The qualified class name; for example, a parser raising KeyError('usage') for provider "p"
  // gives "custom parser for 'p' failed: KeyError: 'usage'".
  if (owned_type && PyType_Check(owned_type.get())) {
    class_name = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(owned_type.get())));
  }
  Py_ssize_t size = 0;
  const char* text = class_name ? PyUnicode_AsUTF8AndSize(class_name.get(), &size) : nullptr;
  if (text != nullptr) {
    message.append(text, static_cast<std::size_t>(size));
  } else {
    // Each part of the message falls back to fixed text, clearing its error, so a failing name or
    // str() never replaces the report.
    PyErr_Clear();
    message += "<unknown>";
  }
  message += ": ";
  PyRef described = owned_value ? PyRef::steal(PyObject_Str(owned_value.get())) : PyRef();
  const char* detail = described ? PyUnicode_AsUTF8AndSize(described.get(), &size) : nullptr;
  if (detail != nullptr) {
    message.append(detail, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();
    message += "<exception str() failed>";
  }
  PyRef text_object = convert::str(message);
  PyRef raised =
      text_object ? PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_ValueError, text_object.get(), nullptr)) : PyRef();
  // If building the ValueError failed, that error stays set and the parser's exception is dropped
  // with the PyRefs.
  if (!raised) return;  // that failure is set instead
  if (owned_value) {
    // Both setters steal a reference, so the context gets a new one and the cause takes the one
    // owned here.
    PyException_SetContext(raised.get(), PyRef::borrow(owned_value.get()).release());
    PyException_SetCause(raised.get(), owned_value.release());
  }
  PyErr_SetObject(PyExc_ValueError, raised.get());
}

// ---------------------------------------------------------------------------
// Recording.

using Call = metering::Call;

// VirtualKey holds owned strings, so each optional view is copied; an absent view stays absent.
std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// An event's sink line, and the turn it is to be written in.
struct PendingLine {
  // The turn comes from take_turn under the Gateway lock, so lines reach the sink in the order
  // their events were recorded.
  std::string line;
  std::uint64_t turn = 0;
};

// Writes the line in its turn with the interpreter lock released, so that a
// sink that blocks (a stalled network file system) stalls only the calling
// thread; then warns, holding the interpreter lock again, when the line was
// lost. -1 with the error set when the host's warnings filter made the warning
// an error.
int write_line(sink::Sink& sink, const PendingLine& pending) {
  // The write needs no Python objects, so it runs with the interpreter lock released; only the
  // message and warning below need it again.
  std::expected<void, sink::SinkError> written;
  Py_BEGIN_ALLOW_THREADS
  written = sink.write_in_turn(pending.turn, pending.line);
  Py_END_ALLOW_THREADS
  if (written) return 0;
  std::string message = "cannot write the usage event to the sink ";
  velmar_platform::text::append_debug_quoted(message, sink.path());
  message += ": ";
  message += sink::describe(written.error());
  // PyErr_WarnEx gives -1 when the warning filter turned the warning into an exception.
  return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1);
}

// Records the usage, writes its sink line when there is a sink, and returns the new event dict,
// built from `objects` where it can; nullptr with an error set on any failure.
PyObject* record_and_build(PyObject* self, const Call& call, const CallObjects& objects,
                           const usage::ParsedUsage& parsed) {
  Inner& inner = inner_of(self);
  std::optional<PendingLine> pending;
  std::optional<event::UsageEvent> recorded = locked(inner, [&] {
    // Recording and the turn happen in one locked section, so no other record can fall between an
    // event and its turn.
    std::optional<event::UsageEvent> e = inner.store.record(call, parsed);
    if (e && inner.sink) {
      pending.emplace();
      // Reserved up front so serialize rarely has to grow the line.
      pending->line.reserve(512);
      event::serialize(*e, pending->line);
      pending->line += '\n';
      // Last: a turn taken must be written in, or every later line waits.
      pending->turn = inner.sink->take_turn();
    }
    return e;
  });
  // No event means the store did not know the virtual key. If building the message fails, that
  // error is set instead of KeyError.
  if (!recorded) {
    PyRef text = convert::str(std::string("unknown virtual key: ") + std::string(call.virtual_key));
    if (text) PyErr_SetObject(PyExc_KeyError, text.get());
    return nullptr;
  }
  // The event is recorded and charged whatever becomes of its line.
  if (pending && write_line(*inner.sink, *pending) < 0) return nullptr;
  // A failure here leaves the event recorded and charged, but the call raises.
  return event_to_dict(*recorded, objects).release();
}

// ---------------------------------------------------------------------------
// Methods.

#define VELMAR_SIGNATURE(var, qualname, required, ...)          \
  constexpr const char* var##_params[] = {__VA_ARGS__};         \
  constexpr args::Signature var{qualname, true, var##_params, required}

// Each list gives the parameters in positional order, and `required` counts the leading ones that
// must be given. meter_sig, for example, needs virtual_key through response_json and leaves
// session_id and route optional; an optional parameter that is left out comes through as nullptr.
VELMAR_SIGNATURE(new_sig, "Gateway.__new__", 0, "sink_path");
VELMAR_SIGNATURE(add_key_sig, "Gateway.add_virtual_key", 1, "id", "subject", "group", "upstream");
VELMAR_SIGNATURE(set_budget_sig, "Gateway.set_budget", 2, "scope", "tokens");
VELMAR_SIGNATURE(check_budget_sig, "Gateway.check_budget", 2, "scope", "add");
VELMAR_SIGNATURE(spent_sig, "Gateway.spent", 1, "scope");
VELMAR_SIGNATURE(register_sig, "Gateway.register_parser", 2, "provider", "parser");
VELMAR_SIGNATURE(meter_sig, "Gateway.meter", 4, "virtual_key", "provider", "model", "response_json",
                 "session_id", "route");
VELMAR_SIGNATURE(meter_tokens_sig, "Gateway.meter_tokens", 5, "virtual_key", "provider", "model",
                 "tokens_in", "tokens_out", "cache_creation_tokens", "cache_read_tokens",
                 "session_id", "route", "cache_read_observation");
VELMAR_SIGNATURE(snapshot_sig, "Gateway.usage_snapshot_json", 1, "dimension", "cap");
// No parameters at all; events() accepts no arguments, and parse gets no output array.
constexpr args::Signature events_sig{"Gateway.events", true, {}, 0};
#undef VELMAR_SIGNATURE

// Uses the classic tuple-and-dict call form, unlike the methods. Inner is made before the object
// and deleted again if allocation fails, so `inner` is set on every Gateway returned.
PyObject* gateway_new(PyTypeObject* type, PyObject* tuple, PyObject* kwargs) {
  return entry::guarded([&]() -> PyObject* {
    PyObject* given[1];
    if (!args::parse_classic(new_sig, tuple, kwargs, given)) return nullptr;
    std::optional<std::string_view> sink_path;
    if (!convert::to_optional_utf8(given[0], "sink_path", sink_path)) return nullptr;

    auto* inner = new Inner();
    // With sink_path None there is no sink, and events are kept only in memory.
    if (sink_path) inner->sink.emplace(std::string(*sink_path));
    PyObject* self = heap_type::allocate(reinterpret_cast<PyObject*>(type));
    if (self == nullptr) {
      delete inner;
      return nullptr;
    }
    reinterpret_cast<GatewayObject*>(self)->inner = inner;
    return self;
  });
}

// Takes the host parsers out under the lock and releases them after it.
void release_parsers(Inner& inner) {
  std::vector<PyObject*> dropped;
  {
    std::lock_guard lock(inner.mutex);
    for (auto& [name, parser] : inner.parsers) dropped.push_back(parser);
    inner.parsers.clear();
  }
  for (PyObject* parser : dropped) Py_DECREF(parser);
}

int gateway_traverse(PyObject* self, visitproc visit, void* arg) {
  // A heap-type instance holds a reference to its type, which the collector must see.
  Py_VISIT(Py_TYPE(self));
  // Every method runs with the interpreter lock and never makes Python
  // objects under the Gateway lock, so the map is stable here without it.
  if (Inner* inner = reinterpret_cast<GatewayObject*>(self)->inner) {
    // Visiting each parser lets a cycle be collected, such as one from a parser closure that
    // refers back to this Gateway.
    for (auto& [name, parser] : inner->parsers) Py_VISIT(parser);
  }
  return 0;
}

int gateway_clear(PyObject* self) {
  // Breaks such cycles by dropping the parsers; the store and sink live until dealloc.
  if (Inner* inner = reinterpret_cast<GatewayObject*>(self)->inner) release_parsers(*inner);
  return 0;
}

void gateway_dealloc(PyObject* self) {
  // Untracked first, so the collector never visits an object that is being torn down.
  PyObject_GC_UnTrack(self);
  auto* object = reinterpret_cast<GatewayObject*>(self);
  if (object->inner != nullptr) {
    release_parsers(*object->inner);
    delete object->inner;
    object->inner = nullptr;
  }
  heap_type::release(self);
}

// `upstream` goes through to_utf8 rather than the optional form when given, and stays an empty
// view when left out, giving an empty upstream reference.
PyObject* add_virtual_key(PyObject* self, PyObject* const* argv, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* given[4];
  if (!args::parse(add_key_sig, argv, nargs, kwnames, given)) return nullptr;
  std::string_view id;
  std::optional<std::string_view> subject;
  std::optional<std::string_view> group;
  std::string_view upstream;
  if (!convert::to_utf8(given[0], "id", id) ||
      !convert::to_optional_utf8(given[1], "subject", subject) ||
      !convert::to_optional_utf8(given[2], "group", group) ||
      (given[3] != nullptr && !convert::to_utf8(given[3], "upstream", upstream))) {
    return nullptr;
  }
  // Built before the lock is taken, so the lock covers only the store update.
  keys::VirtualKey key{std::string(id), std::string(upstream), owned(subject), owned(group)};
  Inner& inner = inner_of(self);
  locked(inner, [&] { inner.store.add_key(std::move(key)); });
  Py_RETURN_NONE;
}

PyObject* set_budget(PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* given[2];
  // Scope is free text, such as "group:" plus the group name or "vk:" plus the key id; tokens must
  // fit an unsigned 64-bit count.
  if (!args::parse(set_budget_sig, argv, nargs, kwnames, given)) return nullptr;
  std::string_view scope;
  std::uint64_t tokens = 0;
  if (!convert::to_utf8(given[0], "scope", scope) ||
      !convert::to_u64(given[1], "tokens", tokens)) {
    return nullptr;
  }
  Inner& inner = inner_of(self);
  locked(inner, [&] { inner.store.set_budget(scope, tokens); });
  Py_RETURN_NONE;
}

PyObject* check_budget(PyObject* self, PyObject* const* argv, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* given[2];
  if (!args::parse(check_budget_sig, argv, nargs, kwnames, given)) return nullptr;
  std::string_view scope;
  std::uint64_t add = 0;
  if (!convert::to_utf8(given[0], "scope", scope) || !convert::to_u64(given[1], "add", add)) {
    return nullptr;
  }
  Inner& inner = inner_of(self);
  // The answer comes entirely from store.within_budget, read under the lock.
  const bool within = locked(inner, [&] { return inner.store.within_budget(scope, add); });
  return convert::boolean(within).release();
}

PyObject* spent(PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* given[1];
  if (!args::parse(spent_sig, argv, nargs, kwnames, given)) return nullptr;
  std::string_view scope;
  if (!convert::to_utf8(given[0], "scope", scope)) return nullptr;
  Inner& inner = inner_of(self);
  const std::uint64_t total = locked(inner, [&] { return inner.store.spent(scope); });
  // The total comes from store.spent, read under the lock.
  return convert::u64(total).release();
}

PyObject* register_parser(PyObject* self, PyObject* const* argv, Py_ssize_t nargs,
                          PyObject* kwnames) {
  PyObject* given[2];
  if (!args::parse(register_sig, argv, nargs, kwnames, given)) return nullptr;
  std::string_view provider;
  if (!convert::to_utf8(given[0], "provider", provider)) return nullptr;
  std::string name(provider);
  // `given` is borrowed, so a reference is taken here; the PyRef holding it releases the reference
  // again if the locked section throws before the map takes it.
  Py_INCREF(given[1]);
  PyRef incoming = PyRef::steal(given[1]);
  Inner& inner = inner_of(self);
  // Returns the parser it displaced, if any, so its reference can be dropped outside the lock. The
  // parser is not checked for being callable; a bad one fails at meter time and is reported as a
  // parser failure.
  PyObject* replaced = locked(inner, [&]() -> PyObject* {
    // A new name is inserted with a placeholder that is overwritten at once; an existing name
    // keeps its slot and gets the new parser.
    auto [it, inserted] = inner.parsers.try_emplace(std::move(name), nullptr);
    PyObject* old = inserted ? nullptr : it->second;
    it->second = incoming.release();
    return old;
  });
  Py_XDECREF(replaced);  // after unlocking: a finaliser is Python code
  Py_RETURN_NONE;
}

PyObject* meter(PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* given[6];
  if (!args::parse(meter_sig, argv, nargs, kwnames, given)) return nullptr;
  Call call;
  std::string_view body_text;
  // response_json is checked as text even when a host parser will read it.
  if (!convert::to_utf8(given[0], "virtual_key", call.virtual_key) ||
      !convert::to_utf8(given[1], "provider", call.provider) ||
      !convert::to_utf8(given[2], "model", call.model) ||
      !convert::to_utf8(given[3], "response_json", body_text) ||
      !convert::to_optional_utf8(given[4], "session_id", call.session_id) ||
      !convert::to_optional_utf8(given[5], "route", call.route)) {
    return nullptr;
  }
  Inner& inner = inner_of(self);
  // A new reference is taken under the lock, so a register_parser on another thread replacing this
  // parser cannot free it during the call.
  PyObject* found = locked(inner, [&]() -> PyObject* {
    const auto it = inner.parsers.find(call.provider);
    if (it == inner.parsers.end()) return nullptr;
    Py_INCREF(it->second);
    return it->second;
  });
  usage::ParsedUsage parsed;
  if (found != nullptr) {
    PyRef parser = PyRef::steal(found);
    // The parser gets the caller's original response_json object, not a copy of its text.
    PyRef result =
        PyRef::steal(PyObject_CallFunctionObjArgs(parser.get(), given[3], nullptr));
    if (!result) {
      raise_parser_failure(call.provider);
      return nullptr;
    }
    // Whatever mapping the parser returns is read leniently by usage_from_mapping; only a raised
    // exception fails the call.
    parsed = usage_from_mapping(result.get());
  } else {
    auto read = functions::parse_for(call.provider, body_text);
    // parse_for has already set ValueError for text that is not JSON.
    if (!read) return nullptr;
    parsed = std::move(*read);
  }
  // The argument objects in CallObjects order: provider, model, virtual_key, session_id, route.
  return record_and_build(self, call, CallObjects{given[1], given[2], given[0], given[4], given[5]},
                          parsed);
}

// The same path as meter, with the counts taken from the arguments; cache counts left out stay 0.
PyObject* meter_tokens(PyObject* self, PyObject* const* argv, Py_ssize_t nargs,
                       PyObject* kwnames) {
  PyObject* given[10];
  if (!args::parse(meter_tokens_sig, argv, nargs, kwnames, given)) return nullptr;
  Call call;
  usage::ParsedUsage parsed;
  if (!convert::to_utf8(given[0], "virtual_key", call.virtual_key) ||
      !convert::to_utf8(given[1], "provider", call.provider) ||
      !convert::to_utf8(given[2], "model", call.model) ||
      !convert::to_u64(given[3], "tokens_in", parsed.tokens_in) ||
      !convert::to_u64(given[4], "tokens_out", parsed.tokens_out) ||
      (given[5] != nullptr &&
       !convert::to_u64(given[5], "cache_creation_tokens", parsed.cache_creation_tokens)) ||
      (given[6] != nullptr &&
       !convert::to_u64(given[6], "cache_read_tokens", parsed.cache_read_tokens)) ||
      !convert::to_optional_utf8(given[7], "session_id", call.session_id) ||
      !convert::to_optional_utf8(given[8], "route", call.route)) {
    return nullptr;
  }
  if (given[9] != nullptr && given[9] != Py_None) {
    // An observation that is not coherent is dropped without error, since observation_from_pyobj
    // never raises.
    parsed.cache_read_observation = functions::observation_from_pyobj(given[9]);
  }
  return record_and_build(self, call, CallObjects{given[1], given[2], given[0], given[7], given[8]},
                          parsed);
}

PyObject* events(PyObject* self, PyObject* const* argv, Py_ssize_t nargs, PyObject* kwnames) {
  if (!args::parse(events_sig, argv, nargs, kwnames, nullptr)) return nullptr;
  Inner& inner = inner_of(self);
  // The events as they are now; a finaliser run by the conversion may record
  // more, which this call does not return.
  const std::size_t count = locked(inner, [&] { return inner.store.size(); });
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  // Rebuilt under the lock a slice at a time and converted after it, so the
  // C++ copies never hold more than one slice.
  constexpr std::size_t slice = 1024;
  // Sized to one slice at most; with a count of 0 it is empty and the loop never runs, so the
  // result is [].
  std::vector<event::UsageEvent> rebuilt(std::min(count, slice));
  for (std::size_t first = 0; first < count; first += slice) {
    // For example, 2500 events give slices starting at 0, 1024 and 2048, the last with n = 452.
    const std::size_t n = std::min(slice, count - first);
    // The lock is taken again for each slice and released before any dict is made.
    locked(inner, [&] { inner.store.rebuild(first, std::span(rebuilt.data(), n)); });
    for (std::size_t i = 0; i < n; ++i) {
      PyRef dict = event_to_dict(rebuilt[i]);
      // On failure the list goes with its remaining slots still empty, which list deallocation
      // allows.
      if (!dict) return nullptr;
      // PyList_SetItem steals the dict's reference and fills a slot PyList_New left empty.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(first + i), dict.release());
    }
  }
  return list.release();
}

PyObject* usage_snapshot_json(PyObject* self, PyObject* const* argv, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* given[2];
  if (!args::parse(snapshot_sig, argv, nargs, kwnames, given)) return nullptr;
  std::string_view name;
  // Left out or None, the cap is stats::default_cap.
  std::uint64_t cap = stats::default_cap;
  if (!convert::to_utf8(given[0], "dimension", name) ||
      (given[1] != nullptr && given[1] != Py_None && !convert::to_u64(given[1], "cap", cap))) {
    return nullptr;
  }
  const std::optional<stats::Dimension> dimension = stats::parse_dimension(name);
  // The message lists the names accepted as dimensions.
  if (!dimension) {
    std::string message = "unknown usage dimension ";
    velmar_platform::text::append_debug_quoted(message, name);
    message += "; expected one of subject, group, provider, model, key, session, total";
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
  }
  Inner& inner = inner_of(self);
  const std::string text = locked(
      inner, [&] { return inner.store.snapshot_json(*dimension, static_cast<std::size_t>(cap)); });
  return convert::str(text).release();
}

// Each docstring starts with a "name(...)\n--\n\n" line, which CPython exposes as the method's
// text signature; the all-null entry ends the table.
PyMethodDef methods[] = {
    {"add_virtual_key", args::fastcall<add_virtual_key>(), args::fastcall_flags,
     "add_virtual_key($self, id, subject=None, group=None, upstream=...)\n--\n\n"
     "Register a virtual key: `id` (what the caller presents) maps to subject and group "
     "attribution and an opaque `upstream` reference (never the real secret)."},
    {"set_budget", args::fastcall<set_budget>(), args::fastcall_flags,
     "set_budget($self, scope, tokens)\n--\n\n"
     "Set a token budget on a scope, for example a group scope (\"group:\" and the group) or a "
     "virtual-key scope (\"vk:\" and the key id)."},
    {"check_budget", args::fastcall<check_budget>(), args::fastcall_flags,
     "check_budget($self, scope, add)\n--\n\n"
     "Would `add` more tokens be within the scope's budget?"},
    {"spent", args::fastcall<spent>(), args::fastcall_flags,
     "spent($self, scope)\n--\n\nTokens spent so far on a scope."},
    {"register_parser", args::fastcall<register_parser>(), args::fastcall_flags,
     "register_parser($self, provider, parser)\n--\n\n"
     "Register a host callback that parses a provider's response into a usage mapping; meter() "
     "then uses it for that provider, in place of any built-in parser for that name."},
    {"meter", args::fastcall<meter>(), args::fastcall_flags,
     "meter($self, virtual_key, provider, model, response_json, session_id=None, route=None)\n--\n\n"
     "Meter one completed call: parse usage from `response_json` (a registered host parser "
     "wins, else the built-in parser for `provider`), attribute it to `virtual_key`, emit the "
     "event, record the budget and return the event dict. KeyError for a virtual key that was "
     "never added, ValueError for bad JSON or a failing host parser. A sink line that cannot "
     "be written is a RuntimeWarning; the event is recorded all the same."},
    {"meter_tokens", args::fastcall<meter_tokens>(), args::fastcall_flags,
     "meter_tokens($self, virtual_key, provider, model, tokens_in, tokens_out, "
     "cache_creation_tokens=0, cache_read_tokens=0, session_id=None, route=None, "
     "cache_read_observation=None)\n--\n\n"
     "Meter from token counts that the host supplies directly, without parsing; the same "
     "attribution, budget and emission as meter()."},
    {"events", args::fastcall<events>(), args::fastcall_flags,
     "events($self)\n--\n\nAll events recorded so far, in memory, as dicts."},
    {"usage_snapshot_json", args::fastcall<usage_snapshot_json>(), args::fastcall_flags,
     "usage_snapshot_json($self, dimension, cap=None)\n--\n\n"
     "Fold the recorded events into UsageAggregateV1 rows for one attribution dimension; `cap` "
     "bounds the number of distinct keys before the rest fold into \"(overflow)\" (default "
     "1024), so a long-lived process loses per-key detail but never the sum. ValueError for a "
     "dimension that is not recognised."},
    {nullptr, nullptr, 0, nullptr},
};

// Traverse and clear are given because the spec sets Py_TPFLAGS_HAVE_GC and the object holds the
// parsers' references.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Gateway(sink_path=None)\n--\n\n"
                    "In-process metering middleware: virtual keys, budgets, and usage-event "
                    "emission.")},
    {Py_tp_new, reinterpret_cast<void*>(gateway_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gateway_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(gateway_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gateway_clear)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// A dotted name gives the type __module__ "builtins" and __name__ "Gateway"; instances are the
// size of GatewayObject, with no variable part.
PyType_Spec spec = {
    "builtins.Gateway",
    sizeof(GatewayObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    slots,
};

// Filled by heap_type::once on the first gateway_type call.
PyObject* type_object = nullptr;

}  // namespace

// The Gateway type object, made from spec through heap_type::once with type_object as its cache
// slot.
PyObject* gateway_type() {
  return heap_type::once(type_object, spec);
}

}  // namespace velmar_gateway::gateway
