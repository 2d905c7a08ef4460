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
    s.consumed = 0;
    s.scanned = 0;
  }
}

}  // namespace

std::optional<std::string> LineSplitter::next_line() {
  if (skip_lf && consumed < buf.size()) {
    if (buf[consumed] == '\n') {
      ++consumed;
      scanned = consumed;
    }
    skip_lf = false;
    compact_if_worth(*this);
  }
  if (scanned >= buf.size()) return std::nullopt;

  const char* data = buf.data();
  const std::size_t size = buf.size();
  std::size_t p = size;
  if (cr_mode) {
    for (std::size_t i = scanned; i < size; ++i) {
      if (data[i] == '\n' || data[i] == '\r') {
        p = i;
        break;
      }
    }
  } else {
    const void* hit = std::memchr(data + scanned, '\n', size - scanned);
    if (hit != nullptr) p = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
  }
  if (p == size) {
    scanned = size;
    return std::nullopt;
  }

  skip_lf = cr_mode && data[p] == '\r';
  std::string line(data + consumed, p + 1 - consumed);
  consumed = p + 1;
  scanned = p + 1;
  compact_if_worth(*this);
  return line;
}

}  // namespace velmar_providers::linesplit
