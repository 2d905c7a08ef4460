/*
 * Matches a Python call's arguments against one `Signature` table and raises TypeError worded as
 * CPython words it. `parse` fills one `out` slot per parameter, positionals first and then
 * keywords, and checks unknown or repeated keywords before the positional count and missing
 * required parameters last. `parse_classic` rebuilds a tuple-and-dict call in the vectorcall
 * layout and hands it to `parse`. `note_parameter` adds a note to whatever exception is already
 * set.
 */
#include "gateway/args.hpp"

#include <string>
#include <vector>

namespace velmar_gateway::args {
namespace {

// Joins the names of the unset required parameters in their order, with CPython's separators: two
// give "'a' and 'b'", three give "'a', 'b', and 'c'" (the second gap is the one where seen + 1 ==
// missing).
std::string quoted_list(const Signature& sig, PyObject** out) {
  std::string names;
  std::size_t missing = 0;
  for (std::size_t i = 0; i < sig.required; ++i) missing += out[i] == nullptr;
  std::size_t seen = 0;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] != nullptr) continue;
    if (seen > 0) {
      if (missing == 2) {
        names += " and ";
      } else if (seen + 1 == missing) {
        names += ", and ";
      } else {
        names += ", ";
      }
    }
    names += '\'';
    names += sig.params[i];
    names += '\'';
    ++seen;
  }
  return names;
}

[[gnu::cold]] void raise_missing(const Signature& sig, PyObject** out) {
  std::size_t missing = 0;
  for (std::size_t i = 0; i < sig.required; ++i) missing += out[i] == nullptr;
  const std::string names = quoted_list(sig, out);
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
               sig.qualname, missing, missing == 1 ? "" : "s", names.c_str());
}

// With `is_method`, every count includes the bound instance. For example, 3 params, 1 required, a
// method, and nargs 4 gives "takes from 2 to 4 positional arguments but 5 were given".
[[gnu::cold]] void raise_too_many(const Signature& sig, Py_ssize_t nargs) {
  const std::size_t self = sig.is_method ? 1 : 0;
  const std::size_t most = sig.params.size() + self;
  const std::size_t least = sig.required + self;
  const Py_ssize_t given = nargs + static_cast<Py_ssize_t>(self);
  std::string counts;
  bool plural = true;
  if (least != most) {
    counts = "from " + std::to_string(least) + " to " + std::to_string(most);
  } else {
    counts = std::to_string(most);
    plural = most != 1;
  }
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given",
               sig.qualname, counts.c_str(), plural ? "s" : "", given,
               given == 1 ? "was" : "were");
}

// Index of the parameter named by `key`, or -1.
Py_ssize_t find_param(const Signature& sig, PyObject* key) {
  // Linear scan by ASCII name; with duplicate names, the first match wins.
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

}  // namespace

bool parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           PyObject** out) {
  const auto count = static_cast<Py_ssize_t>(sig.params.size());
  // Positionals beyond `count` are not stored here; `nargs > count` reports them after the
  // keywords are checked.
  for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;

  // Keywords are judged before the positional count, as CPython does.
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      const Py_ssize_t index = find_param(sig, key);
      if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                     sig.qualname, key);
        return false;
      }
      // Catches a keyword naming a parameter already filled by a positional or by an earlier
      // keyword.
      if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", sig.qualname,
                     key);
        return false;
      }
      // In the vectorcall layout, keyword values follow the `nargs` positionals in `args`.
      out[index] = args[nargs + k];
    }
  }
  if (nargs > count) {
    raise_too_many(sig, nargs);
    return false;
  }
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      raise_missing(sig, out);
      return false;
    }
  }
  return true;
}

bool parse_classic(const Signature& sig, PyObject* tuple, PyObject* kwargs, PyObject** out) {
  // Turn the classic call into the vector form `parse` reads.
  std::vector<PyObject*> argv;
  const Py_ssize_t nargs = PyTuple_Size(tuple);
  // The tuple items are borrowed; they live as long as `tuple` does.
  for (Py_ssize_t i = 0; i < nargs; ++i) argv.push_back(PyTuple_GetItem(tuple, i));
  PyRef kwnames;
  if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
    // PyTuple_SetItem steals, so each name gets its own reference; the values stay borrowed from
    // `kwargs`.
    kwnames = PyRef::steal(PyTuple_New(PyDict_Size(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t i = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &name, &value)) {
      Py_INCREF(name);
      PyTuple_SetItem(kwnames.get(), i++, name);
      argv.push_back(value);
    }
  }
  return parse(sig, argv.data(), nargs, kwnames.get(), out);
}

void note_parameter(const char* param) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising makes `value` an exception instance, which `add_note` is called on.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", param));
    if (note) {
      PyRef result = PyRef::steal(PyObject_CallMethod(value, "add_note", "O", note.get()));
      if (!result) PyErr_Clear();  // the original error matters more than its note
    } else {
      PyErr_Clear();
    }
  }
  // Puts the original exception back, now carrying the note if adding it succeeded.
  PyErr_Restore(type, value, traceback);
}

}  // namespace velmar_gateway::args
