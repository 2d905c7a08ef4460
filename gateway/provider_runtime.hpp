// "ProviderRuntime": the factory through which the host builds TypedProvider
// handles, by family, protocol and auth scheme, with default header maps.
#pragma once

#include "gateway/python.hpp"

namespace velmar_gateway::provider_runtime {

// The class, made once per process; nullptr with an exception set.
[[nodiscard]] PyObject* provider_runtime_type();

}  // namespace velmar_gateway::provider_runtime
