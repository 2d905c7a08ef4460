// A JSON-lines file that records are appended to, one line per record. The
// file is opened, appended to and closed for each line, so that another
// program may rotate it between two lines; each line goes out in one write on
// a file opened for appending, so several writers may share the file.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace velmar_platform::sink {

// Why a line was not appended.
struct SinkError {
  int os_error = 0;  // the errno value
  bool operator==(const SinkError&) const = default;
};

// The operating system's text for the error ("No such file or directory").
[[nodiscard]] std::string describe(const SinkError& error);

// Appends `line` (which ends with its line feed) to the file at `path`,
// creating it (mode 0666 before the umask) when missing. The file is opened
// without blocking, so a FIFO that nobody reads fails with ENXIO instead of
// waiting for a reader; the write itself may block. A line cut short by a
// failing write is ended with a line feed, so the next line is not glued to it.
// A path holding a NUL character fails with EINVAL rather than being cut short.
[[nodiscard]] std::expected<void, SinkError> append_line(const std::string& path,
                                                         std::string_view line);

// Keeps the lines of one owner in the order its records were made, while the
// writes themselves happen outside the owner's lock: the owner takes a turn
// while its state is locked, then writes in that turn after unlocking. Every
// turn taken must be written in, or the later ones wait forever. Any thread
// may call either operation.
class Sink {
 public:
  explicit Sink(std::string path) : path_(std::move(path)) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // The next turn, in the order of the calls. In a child process forked
  // while turns were pending, the turns start afresh: the threads that held
  // them are not there to write.
  [[nodiscard]] std::uint64_t take_turn();
  // Waits until every earlier turn has written, appends `line`, and hands the
  // turn on, whether or not the line went out.
  [[nodiscard]] std::expected<void, SinkError> write_in_turn(std::uint64_t turn,
                                                             std::string_view line);

 private:
  const std::string path_;
  std::mutex mutex_;  // leaf
  std::condition_variable turn_done_;
  std::uint64_t next_turn_ = 0;
  std::uint64_t serving_ = 0;
  pid_t pid_ = ::getpid();  // the process the turns belong to
};

}  // namespace velmar_platform::sink
