#include "gateway/stream_wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace rt = velmar_platform::rt;
namespace sync = velmar_platform::sync;
namespace stream_wait = velmar_gateway::stream_wait;
using stream_wait::StreamEntry;
using namespace std::chrono_literals;

constexpr int end_of_stream = -1;

// A host's future as the bridge meets it: a host that stops waiting cancels
// it, and whoever delivers later decides, under its lock, whether it still
// takes an entry.
struct Future {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  std::optional<int> outcome;  // an entry's number, or end_of_stream
};

// Entries in the order the host's futures took them.
struct Delivered {
  std::mutex mutex;
  std::vector<int> order;
};

// One `__anext__`: takes an entry, then delivers it from another thread, as
// the bridge does through the host's loop; an entry that its cancelled
// future did not take is handed back.
rt::Task<void> wait_once(std::shared_ptr<stream_wait::Reader> reader,
                         std::shared_ptr<Future> future, std::shared_ptr<Delivered> log) {
  auto taken = co_await stream_wait::take(std::move(reader));
  boost::asio::post(
      rt::Runtime::get().blocking_executor(), [taken = std::move(taken), future, log]() mutable {
        std::lock_guard lock(future->mutex);
        if (future->cancelled) {
          std::move(taken).hand_back();
          return;
        }
        const int outcome = taken.entry ? std::stoi(taken.entry->text) : end_of_stream;
        if (taken.entry) {
          std::lock_guard order_lock(log->mutex);
          log->order.push_back(outcome);
        }
        future->outcome = outcome;
        future->changed.notify_all();
      });
}

rt::Task<void> produce(sync::Sender<StreamEntry> tx, int count) {
  for (int i = 0; i < count; ++i) {
    if (i % 8 == 0) co_await rt::sleep(std::chrono::microseconds(40 * (i % 5)));
    StreamEntry entry{true, std::to_string(i)};
    auto sent = co_await tx.send(std::move(entry));
    if (!sent) co_return;
  }
}

// A host reading until the end, each wait limited as a heartbeat loop does
// (a wait that times out is cancelled and simply made again), or unlimited.
std::vector<int> read_all(const std::shared_ptr<stream_wait::Reader>& reader,
                          const std::shared_ptr<Delivered>& log, bool time_out) {
  constexpr std::chrono::microseconds limits[] = {20us, 150us, 1ms};
  std::vector<int> got;
  for (std::size_t turn = 0;; ++turn) {
    auto future = std::make_shared<Future>();
    rt::TaskHandle task = rt::spawn(wait_once(reader, future, log));
    std::unique_lock lock(future->mutex);
    auto done = [&] { return future->outcome.has_value(); };
    // Every fourth wait is unlimited, so that a loaded machine still progresses.
    if (!time_out || turn % 4 == 3) {
      if (!future->changed.wait_for(lock, 60s, done)) {
        ADD_FAILURE() << "a wait hangs";
        return got;
      }
    } else if (!future->changed.wait_for(lock, limits[turn % 3], done)) {
      future->cancelled = true;
      lock.unlock();
      task.cancel();
      continue;
    }
    if (*future->outcome == end_of_stream) return got;
    got.push_back(*future->outcome);
  }
}

TEST(StreamWait, EveryEntryReachesExactlyOneWaitInOrder) {
  struct Case {
    const char* name;
    int readers;
    bool time_out;
  };
  constexpr Case cases[] = {
      {"one reader", 1, false},
      {"one reader whose waits time out", 1, true},
      {"four readers at once", 4, false},
      {"four readers at once whose waits time out", 4, true},
  };
  constexpr int count = 1500;
  constexpr int rounds = 3;
  for (const auto& c : cases) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      auto [tx, rx] = sync::make_channel<StreamEntry>(64);
      auto reader = std::make_shared<stream_wait::Reader>(std::move(rx));
      auto log = std::make_shared<Delivered>();
      rt::spawn(produce(std::move(tx), count));
      std::vector<std::vector<int>> got(static_cast<std::size_t>(c.readers));
      std::vector<std::thread> hosts;
      for (std::size_t r = 0; r < got.size(); ++r)
        hosts.emplace_back([&, r] { got[r] = read_all(reader, log, c.time_out); });
      for (auto& h : hosts) h.join();

      std::vector<int> want(count);
      for (int i = 0; i < count; ++i) want[static_cast<std::size_t>(i)] = i;
      EXPECT_EQ(log->order, want);
      std::vector<int> all;
      for (const auto& mine : got) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(all.end(), mine.begin(), mine.end());
      }
      std::sort(all.begin(), all.end());
      EXPECT_EQ(all, want);
    }
  }
}

// What the host's loop answers at once, without a task.
TEST(StreamWait, TryTakeTakesOnlyWhatIsThere) {
  auto [tx, rx] = sync::make_channel<StreamEntry>(4);
  auto reader = std::make_shared<stream_wait::Reader>(std::move(rx));
  EXPECT_FALSE(stream_wait::try_take(reader).has_value()) << "nothing sent yet";

  ASSERT_TRUE(tx.try_send(StreamEntry{true, "a"}).has_value());
  ASSERT_TRUE(tx.try_send(StreamEntry{false, "b"}).has_value());
  {
    auto first = stream_wait::try_take(reader);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->entry.has_value());
    EXPECT_EQ(first->entry->text, "a");
    EXPECT_FALSE(stream_wait::try_take(reader).has_value()) << "held by the first wait";
    std::move(*first).hand_back();
  }
  {
    auto again = stream_wait::try_take(reader);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->entry->text, "a") << "a handed-back entry comes first";
  }
  { auto gone = std::move(tx); }
  auto error = stream_wait::try_take(reader);
  ASSERT_TRUE(error && error->entry);
  EXPECT_EQ((std::pair{error->entry->is_event, error->entry->text}),
            (std::pair{false, std::string("b")}));
  error.reset();
  for (int i = 0; i < 2; ++i) {
    auto end = stream_wait::try_take(reader);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->entry.has_value()) << "the end, on every later wait";
  }
}

}  // namespace
