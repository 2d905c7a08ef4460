// The Anthropic Messages transport.
#pragma once

#include <string_view>

#include "core/usage.hpp"

namespace velmar_providers::anthropic {

// The usage sniffer of this family's streams (see providers/passthrough.hpp):
// "message_start" sets the input and cache counts from its message's usage,
// "message_delta" sets the output count; both mark reasoning as included.
// Other members stay, so a stream adds its last output count to its input.
[[nodiscard]] bool sniff_usage_line(std::string_view line,
                                    velmar_core::usage::ParsedUsage& running);

}  // namespace velmar_providers::anthropic
