#include "platform/handover.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace handover = velmar_platform::handover;
using namespace std::chrono_literals;

handover::Entry numbered(std::size_t n) {
  return handover::Entry{nullptr, nullptr, nullptr, handover::Outcome::result, std::to_string(n)};
}

// Eight threads push while a small pool runs the drains they post. Every entry
// must come out exactly once, and a push may ask for a drain only when no
// posted drain is still waiting to start: that is what keeps the host's
// interpreter lock to one acquisition per batch.
TEST(HandOver, EightPushersOneDrainPendingNothingLost) {
  constexpr std::size_t pushers = 8;
  constexpr std::size_t per_thread = 20'000;
  handover::Queue queue;

  std::mutex jobs_mutex;
  std::condition_variable jobs_cv;
  std::deque<int> jobs;  // posted drains not started yet
  bool stop = false;
  std::atomic<std::size_t> posted_while_one_waited{0};
  std::atomic<std::size_t> posts{0};
  std::vector<int> seen(pushers * per_thread, 0);
  std::mutex seen_mutex;

  auto drain_worker = [&] {
    for (;;) {
      {
        std::unique_lock lock(jobs_mutex);
        jobs_cv.wait(lock, [&] { return stop || !jobs.empty(); });
        if (jobs.empty()) return;
        jobs.pop_front();
      }
      ASSERT_TRUE(queue.begin_drain());
      for (;;) {
        std::vector<handover::Entry> batch = queue.take();
        if (batch.empty()) break;
        std::lock_guard lock(seen_mutex);
        for (const auto& e : batch) ++seen[std::stoul(e.text)];
      }
      queue.end_drain();
    }
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back(drain_worker);

  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < pushers; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < per_thread; ++i) {
        auto pushed = queue.push(numbered(t * per_thread + i));
        ASSERT_TRUE(pushed.has_value());
        if (!*pushed) continue;
        ++posts;
        std::lock_guard lock(jobs_mutex);
        if (!jobs.empty()) ++posted_while_one_waited;
        jobs.push_back(0);
        jobs_cv.notify_one();
      }
    });
  }
  for (auto& t : threads) t.join();
  // The last drain may still run; wait until nothing is pending.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (queue.drain_pending() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  {
    std::lock_guard lock(jobs_mutex);
    stop = true;
  }
  jobs_cv.notify_all();
  for (auto& t : pool) t.join();

  EXPECT_FALSE(queue.drain_pending());
  EXPECT_EQ(posted_while_one_waited.load(), 0u);
  EXPECT_GE(posts.load(), 1u);
  std::size_t wrong = 0;
  for (int count : seen) wrong += count != 1;
  EXPECT_EQ(wrong, 0u) << "entries lost or delivered twice";
}

TEST(HandOver, ShutGateRefusesAndWaitsForDrainsInFlight) {
  handover::Queue queue;
  ASSERT_TRUE(queue.push(numbered(1)).value());
  ASSERT_TRUE(queue.begin_drain());
  std::atomic<bool> drain_ended{false};
  std::thread drain([&] {
    std::this_thread::sleep_for(50ms);
    (void)queue.take();
    drain_ended = true;
    queue.end_drain();
  });
  EXPECT_TRUE(queue.shut_and_wait(30s));
  EXPECT_TRUE(drain_ended.load()) << "the gate must wait for the drain in flight";
  drain.join();

  EXPECT_TRUE(queue.is_shut());
  auto refused = queue.push(numbered(7));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "7") << "a refused entry comes back untouched";
  EXPECT_FALSE(queue.begin_drain());
}

TEST(HandOver, ShutGateWaitIsBounded) {
  handover::Queue queue;
  ASSERT_TRUE(queue.begin_drain());  // a drain that never ends
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.shut_and_wait(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  queue.end_drain();
}

// Not under the sanitizers: their runtimes are not fork-safe in a process
// that has threads.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
TEST(HandOver, ForkedChildGetsAFreshQueue) {
  handover::Queue& parent = handover::Queue::get();
  // Leave a drain pending in the parent, as a fork in the middle of a batch would.
  (void)parent.push(numbered(1));
  ASSERT_TRUE(parent.drain_pending());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    handover::Queue& fresh = handover::Queue::get();
    bool ok = &fresh != &parent && !fresh.drain_pending();
    auto pushed = fresh.push(numbered(2));
    ok = ok && pushed.has_value() && *pushed;  // the child's first push posts its own drain
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(&handover::Queue::get(), &parent);
}
#endif

}  // namespace
