#include "gateway/entry.hpp"

namespace velmar_gateway::entry {
namespace {

// Created on first use and kept for the life of the process.
PyObject* internal_fault_class = nullptr;

}  // namespace

void raise_internal_fault(const char* message) {
  if (internal_fault_class == nullptr) {
    internal_fault_class = PyErr_NewExceptionWithDoc(
        "velmar_gateway.InternalFault",
        "A broken invariant inside velmar_gateway; the object that raised it is unusable.",
        PyExc_BaseException, nullptr);
    if (internal_fault_class == nullptr) return;  // that failure is already set
  }
  PyErr_SetString(internal_fault_class, message);
}

}  // namespace velmar_gateway::entry
