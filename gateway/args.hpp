// Argument parsing shared by every function and method of the module: one table
// per callable, CPython's own wording for arity and keyword errors, and the
// "while processing '<name>'" note on conversion failures.
#pragma once

#include <cstddef>
#include <span>

#include "gateway/entry.hpp"
#include "gateway/python.hpp"

namespace velmar_gateway::args {

// One callable's parameters: all positional-or-keyword, the first `required`
// of them without a default.
struct Signature {
  const char* qualname;  // "parse_usage" or "Gateway.meter", without "()"
  bool is_method;        // counts the bound instance in positional counts, as CPython does
  std::span<const char* const> params;
  std::size_t required;
};

// Matches a vectorcall argument list against `sig`. On success `out[i]` holds a
// borrowed reference for each supplied parameter and nullptr for each omitted
// one, and the function returns true. On failure it sets TypeError worded as
// CPython words it for a Python function and returns false. `out` must have
// room for `sig.params.size()` entries.
[[nodiscard]] bool parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, PyObject** out);

// `parse` for the classic form of a call (a tuple and a dict, or nullptr), as
// `tp_new` receives it.
[[nodiscard]] bool parse_classic(const Signature& sig, PyObject* tuple, PyObject* kwargs,
                                 PyObject** out);

// The C signature of every function and method of the module; `fastcall<fn>()`
// gives it the type a method table wants, wrapped in `entry::guarded`, so that
// no entry point of a method table can let a C++ exception reach CPython.
using FastcallFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline constexpr int fastcall_flags = METH_FASTCALL | METH_KEYWORDS;

namespace detail {

template <FastcallFn fn>
PyObject* guarded_fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return entry::guarded([&]() -> PyObject* { return fn(self, args, nargs, kwnames); });
}

}  // namespace detail

template <FastcallFn fn>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(&detail::guarded_fastcall<fn>));
}

// Adds the note "while processing '<param>'" to the exception currently set.
// Call on the error path of a conversion; the original exception stays set.
void note_parameter(const char* param);

}  // namespace velmar_gateway::args
