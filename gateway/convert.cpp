/*
 * Implements the conversions and builders declared in convert.hpp on top of the CPython C API.
 * Each reader returns false with the interpreter's exception left in place and the parameter's
 * name attached through args::note_parameter. The builders return a PyRef that is null on failure,
 * and set_item accepts such a null, so that a chain of creations and insertions can be checked
 * with one condition.
 */
#include "gateway/convert.hpp"

#include <array>
#include <cstring>
#include <limits>

#include "gateway/args.hpp"

namespace velmar_gateway::convert {

bool to_utf8(PyObject* object, const char* param, std::string_view& out) {
  if (!PyUnicode_Check(object)) {
    // PyType_GetName returns a new reference; if it fails, its own exception stays set in place of
    // the TypeError, and the note is still added.
    PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
    if (type_name) PyErr_Format(PyExc_TypeError, "expected str, got %U", type_name.get());
    args::note_parameter(param);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) {
    args::note_parameter(param);
    return false;
  }
  // The view points into the UTF-8 buffer held inside the str object, so it is valid only while
  // the caller keeps `object` alive.
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool to_optional_utf8(PyObject* object, const char* param, std::optional<std::string_view>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (!to_utf8(object, param, text)) return false;
  out = text;
  return true;
}

bool to_u64(PyObject* object, const char* param, std::uint64_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) {
    args::note_parameter(param);
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All-ones is a legal result (2**64 - 1), so only PyErr_Occurred tells it apart from the error
  // return; a negative int fails here with OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    args::note_parameter(param);
    return false;
  }
  out = value;
  return true;
}

bool to_u32(PyObject* object, const char* param, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!to_u64(object, param, wide)) return false;
  // The bound is checked on the 64-bit value: 4294967296 passes to_u64 and is then refused here
  // with OverflowError.
  if (wide > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert to a 32-bit unsigned integer");
    args::note_parameter(param);
    return false;
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool to_f64(PyObject* object, const char* param, double& out) {
  const double value = PyFloat_AsDouble(object);
  // -1.0 is both a valid float and the error return, so the pending exception decides which one it
  // is.
  if (value == -1.0 && PyErr_Occurred()) {
    args::note_parameter(param);
    return false;
  }
  out = value;
  return true;
}

bool to_optional_f64(PyObject* object, const char* param, std::optional<double>& out) {
  // Reset first, so that a failed conversion leaves `out` empty rather than holding an earlier
  // value.
  out.reset();
  if (object == nullptr || object == Py_None) return true;
  double value = 0;
  if (!to_f64(object, param, value)) return false;
  out = value;
  return true;
}

bool to_optional_u32(PyObject* object, const char* param, std::optional<std::uint32_t>& out) {
  out.reset();
  if (object == nullptr || object == Py_None) return true;
  std::uint32_t value = 0;
  if (!to_u32(object, param, value)) return false;
  out = value;
  return true;
}

PyRef str(std::string_view text) {
  return PyRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyRef u64(std::uint64_t value) { return PyRef::steal(PyLong_FromUnsignedLongLong(value)); }

PyRef none() { return PyRef::borrow(Py_None); }

PyRef boolean(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyRef optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? u64(*value) : none();
}

PyRef optional_str(const std::optional<std::string>& value) {
  return value ? str(*value) : none();
}

PyRef optional_bool(const std::optional<bool>& value) { return value ? boolean(*value) : none(); }

namespace {

// Names in the order of the Key enumerators; key() indexes this table by the enumerator's value,
// so an entry out of place writes the wrong dict key.
constexpr std::array<std::string_view, static_cast<std::size_t>(Key::count_)> key_names = {
    "tokens_in",     "tokens_out",  "cache_creation_tokens", "cache_read_tokens",
    "cache_read_observation", "reasoning_tokens", "reasoning_included", "duration_ms",
    "time_to_first_token_ms", "status", "source", "slug", "aliases", "base_url",
    "schema_version", "request_id", "occurred_at", "provider", "model", "backend",
    "virtual_key_id", "subject_id", "group_id", "route", "session_id", "usage_completeness",
    "attempts", "outcome", "upstream_request_id", "gpu_seconds", "duration_source",
    "time_to_first_token_source",
};
// The array has count_ slots, so a missing initializer would leave trailing empty views; checking
// the last slot catches a list shorter than the enumeration.
static_assert(!key_names.back().empty(), "every key needs its name");

PyObject* key_objects[key_names.size()] = {};

}  // namespace

PyObject* key(Key k) {
  const auto i = static_cast<std::size_t>(k);
  // A failed creation leaves the slot null, so the next call tries again.
  if (key_objects[i] == nullptr) {
    PyObject* text = PyUnicode_FromStringAndSize(key_names[i].data(),
                                                 static_cast<Py_ssize_t>(key_names[i].size()));
    if (text == nullptr) return nullptr;
    PyUnicode_InternInPlace(&text);
    key_objects[i] = text;
  }
  return key_objects[i];
}

bool set_item(PyObject* dict, Key k, PyRef value) {
  // A null `value` means its creation already failed and set an exception, which is passed on
  // unchanged.
  if (!value) return false;
  PyObject* name = key(k);
  return name != nullptr && PyDict_SetItem(dict, name, value.get()) == 0;
}

}  // namespace velmar_gateway::convert
