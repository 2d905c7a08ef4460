// TypedProvider: one provider handle seen from Python, with `complete_json`
// (an awaitable of the response) and `stream_json` (an iterator of events).
#pragma once

#include <string>
#include <string_view>

#include "gateway/python.hpp"
#include "providers/provider.hpp"
#include "providers/runtime.hpp"

namespace velmar_gateway::typed_provider {

using Handle = velmar_providers::typed::ProviderHandle;

// The message of the VelmarProviderError for `error`: the compact
// ProviderErrorV1 document naming `provider`.
[[nodiscard]] std::string error_document(const velmar_providers::ProviderError& error,
                                         std::string_view provider);

// The class, made once per process; nullptr with an exception set.
[[nodiscard]] PyObject* typed_provider_type();

// A new TypedProvider over `handle`, reporting `name`; nullptr with an
// exception set.
[[nodiscard]] PyObject* wrap(Handle handle, std::string name);

}  // namespace velmar_gateway::typed_provider
