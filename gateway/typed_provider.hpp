// TypedProvider: one provider handle seen from Python, with `complete_json`
// (an awaitable of the response) and `stream_json` (an iterator of events).
#pragma once

#include <string>

#include "gateway/python.hpp"
#include "providers/runtime.hpp"

namespace velmar_gateway::typed_provider {

using Handle = velmar_providers::typed::ProviderHandle;

// The class, made once per process; nullptr with an exception set.
[[nodiscard]] PyObject* typed_provider_type();

// A new TypedProvider over `handle`, reporting `name`; nullptr with an
// exception set.
[[nodiscard]] PyObject* wrap(Handle handle, std::string name);

}  // namespace velmar_gateway::typed_provider
