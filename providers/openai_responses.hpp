// The OpenAI Responses transport.
#pragma once

#include <string_view>

#include "core/usage.hpp"

namespace velmar_providers::openai_responses {

// The usage sniffer of this family's streams (see providers/passthrough.hpp):
// a data line whose "response" member (or, without one, the value itself)
// has a non-null "usage" that the Responses parser reads replaces the
// running usage.
[[nodiscard]] bool sniff_responses_usage_line(std::string_view line,
                                              velmar_core::usage::ParsedUsage& running);

}  // namespace velmar_providers::openai_responses
