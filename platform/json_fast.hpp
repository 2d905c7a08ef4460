// A validating fast path in front of the JSON reader. A vectorised parser
// checks the whole document first (UTF-8, grammar, strings, numbers); only a
// document it accepts is built from its result, with the reader's number
// classes, duplicate-key rule and depth limit. It never decides alone: where
// it cannot vouch that the reader would build the very same value (a refused
// document, a whole number beyond 64 bits, minus zero, deep nesting, a large
// document), it answers nothing and the caller reads the text with the reader,
// which alone words the errors.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "platform/json.hpp"

namespace velmar_platform::json_fast {

// The value `json::parse` reads from `text`, or nothing when the reader must
// read it. Thread-safe: each thread keeps its own parser buffers, bounded by
// the largest document this path takes.
[[nodiscard]] std::optional<json::Value> parse(std::string_view text);

// The value `json::parse_members` reads from `text` with `keep`, or nothing
// when the reader must read it.
[[nodiscard]] std::optional<json::Value> parse_members(std::string_view text,
                                                       std::span<const std::string_view> keep);

}  // namespace velmar_platform::json_fast
