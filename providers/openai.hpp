// The OpenAI-compatible chat transport.
#pragma once

#include <string_view>

#include "core/usage.hpp"

namespace velmar_providers::openai {

// The usage sniffer of this family's streams (see providers/passthrough.hpp):
// a data line whose value has a non-null "usage" that the chat parser reads
// replaces the running usage.
[[nodiscard]] bool sniff_usage_line(std::string_view line,
                                    velmar_core::usage::ParsedUsage& running);

}  // namespace velmar_providers::openai
