// The metering class: virtual keys, budgets, host parsers, usage events to
// memory and an optional JSON-lines sink, and aggregates per dimension.
#pragma once

#include "gateway/python.hpp"

namespace velmar_gateway::gateway {

// The class, created on first use from its PyType_Spec and kept for
// the life of the process; nullptr with an exception set when creation fails.
[[nodiscard]] PyObject* gateway_type();

}  // namespace velmar_gateway::gateway
