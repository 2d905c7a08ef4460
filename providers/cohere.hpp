// The Cohere v2 chat transport.
#pragma once

#include <string_view>

#include "core/usage.hpp"

namespace velmar_providers::cohere {

// The usage sniffer of this family's streams (see providers/passthrough.hpp):
// a data line with "usage", or else "delta.usage", that the Cohere parser
// reads replaces the running usage.
[[nodiscard]] bool sniff_usage_line(std::string_view line,
                                    velmar_core::usage::ParsedUsage& running);

}  // namespace velmar_providers::cohere
