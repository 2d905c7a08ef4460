// Small helpers for tests of typed calls: a request read from JSON text, and
// every item of an event stream taken on the runtime.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "core/chat_request.hpp"
#include "platform/rt.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/block_on.hpp"

namespace velmar_test {

// The request in `text`; a text that does not read fails the test.
[[nodiscard]] inline velmar_core::chat::ChatRequestV1 request_of(std::string_view text) {
  auto request = velmar_core::chat::deserialize_chat_request(text);
  EXPECT_TRUE(request) << (request ? "" : request.error().text());
  return request ? std::move(*request) : velmar_core::chat::ChatRequestV1{};
}

namespace typed_calls_detail {
inline velmar_platform::rt::Task<std::vector<velmar_providers::typed::EventItem>> drain(
    velmar_providers::typed::EventStreamPtr stream) {
  std::vector<velmar_providers::typed::EventItem> items;
  while (true) {
    auto item = co_await stream->next();
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}
}  // namespace typed_calls_detail

// Every item of `stream`, up to its end, taken by one runtime task.
[[nodiscard]] inline std::vector<velmar_providers::typed::EventItem> collect(
    velmar_providers::typed::EventStreamPtr stream) {
  return block_on(typed_calls_detail::drain(std::move(stream)));
}

}  // namespace velmar_test
