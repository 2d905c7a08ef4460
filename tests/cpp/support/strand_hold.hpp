// Keeps a task's strand busy, so that whatever else is queued there (the
// task's cancellation, the expiry of its deadline) waits behind it: what a
// busy runtime does to a task for many milliseconds, made to last until the
// test lets go.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/rt.hpp"

namespace velmar_test {

class StrandHold {
 public:
  // Queues the hold on the calling coroutine's strand. It begins once the
  // coroutine's current step has ended (at its next wait) and blocks one
  // runtime worker until `release`.
  static velmar_platform::rt::Task<void> queue(std::shared_ptr<StrandHold> hold) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::post(executor, [hold] { hold->run(); });
  }

  [[nodiscard]] bool wait_holding(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return holding_; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    holding_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
};

// Lets go of a hold however the test ends, so that no worker stays blocked.
struct ReleaseOnExit {
  std::shared_ptr<StrandHold> hold;
  ~ReleaseOnExit() { hold->release(); }
};

}  // namespace velmar_test
