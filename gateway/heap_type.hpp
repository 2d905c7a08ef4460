// The pieces every class of the module shares: made once per process from
// its spec, instances allocated and freed through the type's own slots.
#pragma once

#include "gateway/python.hpp"

namespace velmar_gateway::heap_type {

// The class in `slot`, made from `spec` on first use and kept for the life of
// the process; nullptr with an exception set when making it fails.
inline PyObject* once(PyObject*& slot, PyType_Spec& spec) {
  if (slot == nullptr) {
    PyObject* created = PyType_FromSpec(&spec);
    // Making a class can run Python code; another thread may have won meanwhile.
    if (created != nullptr && slot == nullptr) {
      slot = created;
    } else {
      Py_XDECREF(created);
    }
  }
  return slot;
}

// A new, zeroed instance of `type`; nullptr with an exception set.
inline PyObject* allocate(PyObject* type) {
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(t, Py_tp_alloc));
  return alloc(t, 0);
}

// Frees an instance whose own fields are already released, and the
// reference to its heap type that the instance held.
inline void release(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

}  // namespace velmar_gateway::heap_type
