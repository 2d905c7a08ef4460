// Splits a byte stream that arrives in arbitrary frames into lines. Used by
// the metered passthrough and by the stream decoders, so it depends on
// neither.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmar_providers::linesplit {

// The largest unterminated line that users keep buffered (8 MiB). The
// splitter itself never enforces it: users compare pending_len() with
// max_line after each frame and clear() past it, so that a runaway line
// costs bounded memory.
inline constexpr std::size_t default_max_line = std::size_t{8} << 20;

// Users build it in place and may read its members. Invariant:
// consumed <= scanned <= buf.size().
struct LineSplitter {
  // Bytes already handed out as lines (up to `consumed`), then the pending tail.
  std::string buf{};
  std::size_t consumed = 0;
  // The pending bytes before this offset hold no terminator; searches resume
  // here, so a long line is scanned once however it is cut into frames.
  std::size_t scanned = 0;
  std::size_t max_line = default_max_line;
  bool cr_mode = false;  // a carriage return also ends a line
  bool skip_lf = false;  // cr_mode: a line feed right after the last CR belongs to it

  void push(std::string_view bytes) { buf.append(bytes); }

  // The next complete line with its terminator (a CR LF pair stays whole
  // when cr_mode is off), or nothing while no terminator is buffered.
  [[nodiscard]] std::optional<std::string> next_line();
  // The same line as a view into `buf`, valid until the next push, clear or
  // next_line*: it saves a copy per line on a hot path. The buffer is then
  // compacted at the next call instead of at once.
  [[nodiscard]] std::optional<std::string_view> next_line_view();

  // Bytes not yet handed out.
  [[nodiscard]] std::size_t pending_len() const noexcept { return buf.size() - consumed; }
  // The pending, unterminated tail; valid until the next push or next_line.
  [[nodiscard]] std::string_view pending() const noexcept {
    return std::string_view(buf).substr(consumed);
  }

  void clear() noexcept {
    buf.clear();
    consumed = 0;
    scanned = 0;
    skip_lf = false;
  }
};

}  // namespace velmar_providers::linesplit
