// The Gemini transport.
#pragma once

#include <string_view>

#include "core/usage.hpp"

namespace velmar_providers::gemini {

// The usage sniffer of this family's streams (see providers/passthrough.hpp):
// a data line whose "usageMetadata" the Gemini parser reads replaces the
// running usage.
[[nodiscard]] bool sniff_usage_line(std::string_view line,
                                    velmar_core::usage::ParsedUsage& running);

}  // namespace velmar_providers::gemini
