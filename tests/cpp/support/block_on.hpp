// Runs a runtime task to its end from a test's thread.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/rt.hpp"

namespace velmar_test {

namespace block_on_detail {

template <typename T>
velmar_platform::rt::Task<void> fill(velmar_platform::rt::Task<T> task,
                                     std::shared_ptr<std::optional<T>> out,
                                     std::shared_ptr<std::exception_ptr> failure) {
  try {
    T value = co_await std::move(task);
    out->emplace(std::move(value));
  } catch (...) {
    *failure = std::current_exception();
  }
}

inline velmar_platform::rt::Task<void> fill_void(velmar_platform::rt::Task<void> task,
                                                 std::shared_ptr<bool> out,
                                                 std::shared_ptr<std::exception_ptr> failure) {
  try {
    co_await std::move(task);
    *out = true;
  } catch (...) {
    *failure = std::current_exception();
  }
}

}  // namespace block_on_detail

// Spawns `task` on the runtime and waits for it. Rethrows what it threw;
// throws std::runtime_error when it has not ended within `timeout` (it is
// then cancelled), so that a hang fails the test instead of stalling CI.
template <typename T>
T block_on(velmar_platform::rt::Task<T> task,
           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto out = std::make_shared<std::optional<T>>();
  auto failure = std::make_shared<std::exception_ptr>();
  auto handle = velmar_platform::rt::spawn(block_on_detail::fill(std::move(task), out, failure));
  if (!handle.wait_for(timeout)) {
    handle.cancel();
    static_cast<void>(handle.wait_for(timeout));
    throw std::runtime_error("task did not end in time");
  }
  if (*failure) std::rethrow_exception(*failure);
  return std::move(**out);
}

inline void block_on(velmar_platform::rt::Task<void> task,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto out = std::make_shared<bool>(false);
  auto failure = std::make_shared<std::exception_ptr>();
  auto handle =
      velmar_platform::rt::spawn(block_on_detail::fill_void(std::move(task), out, failure));
  if (!handle.wait_for(timeout)) {
    handle.cancel();
    static_cast<void>(handle.wait_for(timeout));
    throw std::runtime_error("task did not end in time");
  }
  if (*failure) std::rethrow_exception(*failure);
}

}  // namespace velmar_test
