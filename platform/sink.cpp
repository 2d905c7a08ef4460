#include "platform/sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmar_platform::sink {
namespace {

// Closes the descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all of `bytes`, retrying after signals; the errno of the failure.
std::expected<void, SinkError> write_all(int fd, std::string_view bytes, std::size_t& written) {
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return std::unexpected(SinkError{n < 0 ? errno : EIO});
    }
  }
  return {};
}

}  // namespace

std::string describe(const SinkError& error) {
  char buf[256];
  // The GNU strerror_r, which may return a static text instead of filling buf.
  return ::strerror_r(error.os_error, buf, sizeof buf);
}

std::expected<void, SinkError> append_line(const std::string& path, std::string_view line) {
  if (path.find('\0') != std::string::npos) return std::unexpected(SinkError{EINVAL});
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(SinkError{errno});
  const Fd fd(raw);
  // Not blocking was only for the open; a reader that is there gets the whole line.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return std::unexpected(SinkError{errno});
  }
  std::size_t written = 0;
  auto result = write_all(fd.get(), line, written);
  if (!result && written > 0) {
    std::size_t ended = 0;
    (void)write_all(fd.get(), "\n", ended);  // best effort; the first failure is the one reported
  }
  return result;
}

std::uint64_t Sink::take_turn() {
  const std::lock_guard lock(mutex_);
  if (const pid_t pid = ::getpid(); pid != pid_) {
    pid_ = pid;
    next_turn_ = 0;
    serving_ = 0;
  }
  return next_turn_++;
}

std::expected<void, SinkError> Sink::write_in_turn(std::uint64_t turn, std::string_view line) {
  std::unique_lock lock(mutex_);
  turn_done_.wait(lock, [&] { return serving_ == turn; });
  lock.unlock();
  auto result = append_line(path_, line);
  lock.lock();
  ++serving_;
  lock.unlock();
  turn_done_.notify_all();
  return result;
}

}  // namespace velmar_platform::sink
