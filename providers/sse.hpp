// Event-stream "data:" lines: what the usage sniffers and the stream decoders
// read from each line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace velmar_providers {

// The text of a "data:" line: the line, trimmed of Unicode white space, must
// begin with "data:" (lower case); the result is what follows, trimmed again.
// Nothing for any other line. Bytes that are not UTF-8 stay, for the JSON
// reader to read as U+FFFD. The view points into `line`.
[[nodiscard]] std::optional<std::string_view> sse_data_text(std::string_view line);
template <velmar_platform::text::TemporaryString S>
std::optional<std::string_view> sse_data_text(S&&) = delete;

// The JSON value of a "data:" line; nothing for the "[DONE]" marker, for
// other lines and for data that does not read as one JSON document. Each line
// is read on its own: lines of one event are never joined. Invalid UTF-8 and
// lone surrogate escapes read as U+FFFD (json::Unicode::replace).
[[nodiscard]] std::optional<velmar_platform::json::Value> sse_data_json(std::string_view line);

// True when the raw bytes contain "usage" or "eval_count" (case-sensitive),
// the only lines worth decoding for usage. A line under 5 bytes never does.
[[nodiscard]] bool line_contains_usage(std::string_view line) noexcept;

}  // namespace velmar_providers
