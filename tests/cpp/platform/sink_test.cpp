/*
 * Tests the file sink against a fresh temporary directory. append_line writes each line to
 * whatever the path names at that moment, and reports OS failures as a SinkError that carries
 * errno; describe turns it into the system's message. A Sink hands out turns with take_turn, and
 * write_in_turn writes in turn order, even when a turn fails or after a fork.
 */
#include "platform/sink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sink = velmar_platform::sink;
using sink::SinkError;

// A fresh temporary directory, removed afterwards.
class SinkDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "velmar-sink-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, hence the writable buffer.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  [[nodiscard]] std::string path(const char* name) const { return (dir_ / name).string(); }
  // Reads raw bytes; a file that cannot be opened yields an empty string.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(SinkDir, AppendsLinesAndCreatesTheFile) {
  const std::string file = path("usage.jsonl");
  ASSERT_TRUE(sink::append_line(file, "{\"a\":1}\n"));
  ASSERT_TRUE(sink::append_line(file, "{\"b\":2}\n"));
  EXPECT_EQ(read(file), "{\"a\":1}\n{\"b\":2}\n");
  // Rotated away between two lines: the next line starts a new file.
  fs::rename(file, path("usage.jsonl.1"));
  ASSERT_TRUE(sink::append_line(file, "{\"c\":3}\n"));
  EXPECT_EQ(read(file), "{\"c\":3}\n");
}

struct FailureCase {
  std::string name;
  std::string path;  // relative to the directory unless absolute
  int os_error;
  std::string text;
};

TEST_F(SinkDir, FailuresAreReportedWithTheirCause) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const std::vector<FailureCase> cases = {
      {"missing directory", "missing/usage.jsonl", ENOENT, "No such file or directory"},
      {"a directory", ".", EISDIR, "Is a directory"},
      {"full disk", "/dev/full", ENOSPC, "No space left on device"},
      {"FIFO nobody reads", "fifo", ENXIO, "No such device or address"},
      {"NUL inside", std::string("a\0b", 3), EINVAL, "Invalid argument"},
      {"empty", "", ENOENT, "No such file or directory"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where =
        c.path.empty() || c.path.starts_with('/') ? c.path : (dir_ / c.path).string();
    const auto result = sink::append_line(where, "{}\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SinkError{c.os_error});
    EXPECT_EQ(sink::describe(result.error()), c.text);
  }
  // The path with the embedded NUL must not have been cut short and created as "a".
  EXPECT_FALSE(fs::exists(path("a")));
}

TEST_F(SinkDir, FifoWithAReaderGetsTheWholeLine) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets the open return without a writer; read then returns 0 or EAGAIN until data
  // arrives.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // Larger than a pipe holds: the writer must wait for the reader, not give up.
  const std::string line = std::string(200'000, 'x') + "\n";
  std::thread writer([&] { EXPECT_TRUE(sink::append_line(fifo, line)); });
  std::string got;
  char buf[65536];
  while (got.size() < line.size()) {
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno == EAGAIN) std::this_thread::yield();
  }
  writer.join();
  ::close(reader);
  EXPECT_EQ(got, line);
}

TEST_F(SinkDir, TurnsKeepTheOrderTheyWereTakenIn) {
  sink::Sink out(path("usage.jsonl"));
  constexpr int count = 64;
  std::vector<std::uint64_t> turns;
  // Turns are taken in order 0 to 63; each writer then waits for every earlier turn, so the file
  // reads 0 to 63.
  for (int i = 0; i < count; ++i) turns.push_back(out.take_turn());
  // Written from threads started in reverse order: each still waits for its turn.
  std::vector<std::thread> writers;
  for (int i = count - 1; i >= 0; --i) {
    writers.emplace_back(
        [&, i] { EXPECT_TRUE(out.write_in_turn(turns[i], std::to_string(i) + "\n")); });
  }
  for (std::thread& t : writers) t.join();
  std::string expected;
  for (int i = 0; i < count; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(read(out.path()), expected);
}

TEST_F(SinkDir, AFailedTurnStillHandsTheTurnOn) {
  sink::Sink out(path("missing/usage.jsonl"));
  const std::uint64_t first = out.take_turn();
  const std::uint64_t second = out.take_turn();
  EXPECT_EQ(out.write_in_turn(first, "{}\n").error(), SinkError{ENOENT});
  // The second turn must still complete with its own error instead of waiting forever on the
  // failed first one.
  EXPECT_EQ(out.write_in_turn(second, "{}\n").error(), SinkError{ENOENT});
}

TEST_F(SinkDir, AForkedChildDoesNotWaitForTheParentsTurns) {
  sink::Sink out(path("usage.jsonl"));
  const std::uint64_t pending = out.take_turn();  // a parent thread's, still to be written
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // waiting for the parent's turn would never end
    const std::uint64_t turn = out.take_turn();
    ::_exit(out.write_in_turn(turn, "child\n") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's pending turn is written only after the child's line, so the file shows the child
  // first.
  ASSERT_TRUE(out.write_in_turn(pending, "parent\n"));
  EXPECT_EQ(read(out.path()), "child\nparent\n");
}

}  // namespace
