#include "providers/linesplit.hpp"

#include <cstring>

namespace velmar_providers::linesplit {

namespace {

// Moving the handed-out bytes away only once they are at least this many and
// at least half the buffer keeps the copying linear in the bytes received
// and the buffer within about twice the pending bytes plus one frame.
constexpr std::size_t compact_min = 4096;

void compact_if_worth(LineSplitter& s) {
  if (s.consumed >= compact_min && 2 * s.consumed >= s.buf.size()) {
    s.buf.erase(0, s.consumed);
    s.scanned -= s.consumed;
    s.consumed = 0;
  }
}

// Advances past the next complete line and returns its start; nothing while
// no terminator is buffered. Leaves compaction to the caller.
std::optional<std::size_t> take_line(LineSplitter& s) {
  if (s.skip_lf && s.consumed < s.buf.size()) {
    if (s.buf[s.consumed] == '\n') {
      ++s.consumed;
      s.scanned = s.consumed;
    }
    s.skip_lf = false;
    compact_if_worth(s);
  }
  if (s.scanned >= s.buf.size()) return std::nullopt;

  const char* data = s.buf.data();
  const std::size_t size = s.buf.size();
  std::size_t p = size;
  if (s.cr_mode) {
    for (std::size_t i = s.scanned; i < size; ++i) {
      if (data[i] == '\n' || data[i] == '\r') {
        p = i;
        break;
      }
    }
  } else {
    const void* hit = std::memchr(data + s.scanned, '\n', size - s.scanned);
    if (hit != nullptr) p = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
  }
  if (p == size) {
    s.scanned = size;
    return std::nullopt;
  }

  s.skip_lf = s.cr_mode && data[p] == '\r';
  const std::size_t start = s.consumed;
  s.consumed = p + 1;
  s.scanned = p + 1;
  return start;
}

}  // namespace

std::optional<std::string> LineSplitter::next_line() {
  const auto start = take_line(*this);
  if (!start) return std::nullopt;
  std::string line(buf, *start, consumed - *start);
  compact_if_worth(*this);
  return line;
}

std::optional<std::string_view> LineSplitter::next_line_view() {
  compact_if_worth(*this);
  const auto start = take_line(*this);
  if (!start) return std::nullopt;
  return std::string_view(buf).substr(*start, consumed - *start);
}

}  // namespace velmar_providers::linesplit
