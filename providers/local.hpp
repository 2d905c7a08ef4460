// The Ollama chat transport (newline-delimited JSON streams).
#pragma once

#include <string_view>

#include "core/usage.hpp"

namespace velmar_providers::local {

// The usage sniffer of this family's streams (see providers/passthrough.hpp):
// a whole JSON line (no "data:" prefix) that the Ollama parser reads
// replaces the running usage.
[[nodiscard]] bool sniff_usage_line(std::string_view line,
                                    velmar_core::usage::ParsedUsage& running);

}  // namespace velmar_providers::local
