// The boundary between CPython and C++: nothing thrown below may cross it.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>

#include "gateway/python.hpp"

namespace velmar_gateway::entry {

// Raises the module's internal-fault exception, a class derived from
// BaseException (not Exception, so that ordinary handlers do not swallow a
// broken invariant) that the module does not export.
void raise_internal_fault(const char* message);

// Runs an entry point's body, mapping what escapes it: std::bad_alloc to
// MemoryError, anything else to an internal fault. A thread's forced unwind
// (CPython ending a thread at exit) is let through.
template <typename Body>
auto guarded(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
  } catch (...) {
    raise_internal_fault("unknown C++ exception");
  }
  return decltype(body()){};
}

}  // namespace velmar_gateway::entry
