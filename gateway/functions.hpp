// The module's functions, and the usage helpers that the metering class shares
// with them.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/cache_read.hpp"
#include "core/usage.hpp"
#include "gateway/python.hpp"
#include "platform/json.hpp"

namespace velmar_gateway::functions {

// The module's functions in the order the module adds them.
[[nodiscard]] std::span<PyMethodDef> module_functions();

// The usage family a provider name selects (exact, case-sensitive; anything
// unknown is OpenAI chat completions).
[[nodiscard]] velmar_core::usage::UsageFamily family_for(std::string_view provider);

// Reads `response_json` and parses its usage for `provider`; without usage
// every count is 0, but the cache-read judgement of the body is still there.
// Only the top-level members the provider's family reads are built; the rest
// is still checked, so exactly the texts a full read refuses are refused. Not
// JSON: nothing, with ValueError "response_json is not valid JSON: …" set.
[[nodiscard]] std::optional<velmar_core::usage::ParsedUsage> parse_for(
    std::string_view provider, std::string_view response_json);

// {"status": …, "source": …}; nullptr with an exception set on failure. The
// caller applies the coherence rule first.
[[nodiscard]] PyRef observation_to_pydict(const velmar_core::cache_read::CacheReadObservation& o);
// A coherent observation read from any object with "status" and "source"
// items, or nothing. Never raises and never leaves an exception set.
[[nodiscard]] std::optional<velmar_core::cache_read::CacheReadObservation> observation_from_pyobj(
    PyObject* object);

}  // namespace velmar_gateway::functions
