// VelmarProviderError: the class that carries provider failures to Python,
// and the message that it carries.
#pragma once

#include <string>
#include <string_view>

#include "gateway/python.hpp"
#include "providers/provider.hpp"

namespace velmar_gateway::provider_error {

// The class, made on the first call and kept for the life of the process, so
// that every module object made from the module's definition raises the same
// class. A borrowed reference; nullptr with an exception set when it cannot be
// made. Call with the interpreter lock held.
[[nodiscard]] PyObject* error_class();

// The message of the VelmarProviderError for `error`: the compact
// ProviderErrorV1 document naming `provider`.
[[nodiscard]] std::string document(const velmar_providers::ProviderError& error,
                                   std::string_view provider);

}  // namespace velmar_gateway::provider_error
