// Calls waiting for a place on a full lane, and the HTTP client's memory: a
// call given up while it waits is never sent and lets go of its request at
// once, and running out of memory on the I/O threads fails the transfer with
// the client's own error while the lane goes on serving. A test executable
// of its own, since it replaces operator new, and since it makes the lanes
// small enough to run full.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/http_server.hpp"
#include "tests/cpp/support/lane_limit.hpp"
#include "tests/cpp/support/plain_options.hpp"
#include "tests/cpp/support/strand_hold.hpp"

namespace {

// Allocations of at least this many bytes fail on the client's I/O threads;
// 0 lets every allocation through.
std::atomic<std::size_t> fail_from{0};

// The first allocation of exactly `watched_size` bytes (0: none) is watched
// until it is freed.
std::atomic<std::size_t> watched_size{0};
std::atomic<void*> watched{nullptr};
std::mutex watched_mutex;  // guards watched_freed
std::condition_variable watched_cv;
bool watched_freed = false;

void note_allocated(void* p, std::size_t size) {
  if (size != watched_size.load(std::memory_order_relaxed)) return;
  void* none = nullptr;
  watched.compare_exchange_strong(none, p);
}

void note_freed(void* p) {
  if (p == nullptr || p != watched.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(watched_mutex);
  watched_freed = true;
  watched_cv.notify_all();
}

bool on_io_thread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::string_view(name).starts_with("velmar-http");
}

}  // namespace

// Every form without an alignment is replaced, so that whatever is allocated
// here is freed here (a sanitizer runtime would otherwise pair its own new
// with this delete). Out of line, so that the compiler never pairs an inlined
// malloc with an inlined free.
[[gnu::noinline]] void* operator new(std::size_t size) {
  const std::size_t limit = fail_from.load(std::memory_order_relaxed);
  if (limit != 0 && size >= limit && on_io_thread()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    note_allocated(p, size);
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  note_freed(p);
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept { ::operator delete(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept {
  ::operator delete(p);
}
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept {
  ::operator delete(p);
}

namespace {

namespace rt = velmar_platform::rt;
namespace http = velmar_platform::http;
using velmar_test::block_on;
using velmar_test::Frame;
using velmar_test::Framing;
using velmar_test::RecordedRequest;
using velmar_test::Reply;
using velmar_test::ScriptedServer;

const std::string big(60 * 1024, 'v');

rt::Task<std::expected<http::Response, http::Error>> post(const http::Client* client,
                                                          http::Request request) {
  co_return co_await client->post(std::move(request));
}

rt::Task<void> post_and_forget(const http::Client* client, http::Request request) {
  auto result = co_await client->post(std::move(request));
  static_cast<void>(result);
}

// Every place on every lane held by an exchange to "/stall", which is never
// answered; every other path is answered at once. The lanes must be made
// small first, so that a test can fill them (see lane_limit.hpp).
struct FullLanes {
  ScriptedServer server;
  http::Client holder{velmar_test::plain_options()};
  std::vector<rt::TaskHandle> stalled;

  FullLanes() {
    server.on_request([](const RecordedRequest& r) {
      Reply reply = Reply::json(200, "{}");
      reply.stall_before_head = r.target == "/stall";
      return reply;
    });
  }
  ~FullLanes() {
    let_go();
    static_cast<void>(ended());
  }

  // True once each of the `places` holds an exchange.
  [[nodiscard]] bool fill(std::size_t places) {
    for (std::size_t i = 0; i < places; ++i)
      stalled.push_back(rt::spawn(post_and_forget(&holder, {server.url("/stall"), {}, "{}"})));
    return server.wait_for_requests(places, std::chrono::seconds(60));
  }
  void let_go() {
    for (auto& t : stalled) t.cancel();
  }
  [[nodiscard]] bool ended() {
    for (auto& t : stalled)
      if (!t.wait_for(std::chrono::seconds(60))) return false;
    return true;
  }
};

// A call queued behind full lanes and then cancelled lets go of its request
// at once, long before a place would come free, and is never sent.
TEST(HttpQueuedCall, ACancelledQueuedCallFreesItsRequestAtOnce) {
  const std::size_t places = velmar_test::lanes_made_under_file_limit(64);
  if (places == 0) GTEST_SKIP() << "the lanes were made under another open-file limit";
  FullLanes lanes;
  ASSERT_TRUE(lanes.fill(places));
  ScriptedServer& server = lanes.server;
  http::Client client(velmar_test::plain_options());

  // A body of a size nothing else here allocates (a string holds one byte more).
  constexpr std::size_t body_size = (std::size_t{1} << 20) + 123;
  watched = nullptr;
  {
    std::lock_guard lock(watched_mutex);
    watched_freed = false;
  }
  watched_size = body_size + 1;
  http::Request queued{server.url("/queued"), {{"x-queued", "1"}}, std::string(body_size, 'q')};
  watched_size = 0;
  ASSERT_NE(watched.load(), nullptr);
  rt::TaskHandle call = rt::spawn(post_and_forget(&client, std::move(queued)));
  call.cancel();
  ASSERT_TRUE(call.wait_for(std::chrono::seconds(60)));
  {
    std::unique_lock lock(watched_mutex);
    EXPECT_TRUE(watched_cv.wait_for(lock, std::chrono::seconds(30), [] { return watched_freed; }))
        << "the queued call's body is still held";
  }
  EXPECT_EQ(server.requests().size(), places);

  lanes.let_go();
  ASSERT_TRUE(lanes.ended());
  auto after = block_on(post(&client, {server.url("/after"), {}, "{}"}));
  ASSERT_TRUE(after) << after.error().text();
  for (const auto& r : server.requests()) EXPECT_NE(r.target, "/queued");
}

struct GivenUp {
  std::shared_ptr<const rt::GiveUpNotice> notice;  // of the call's exchange
  bool answered = false;                           // the exchange returned (it must not)
  bool timed_out = false;                          // its deadline ended it
};

// The call holds its own strand once its exchange waits for a place, so that
// its cancellation, or its deadline's, cannot reach it until the test lets go.
rt::Task<void> post_holding(const http::Client* client, http::Request request,
                            std::shared_ptr<velmar_test::StrandHold> hold,
                            std::shared_ptr<GivenUp> out) {
  auto executor = co_await boost::asio::this_coro::executor;
  out->notice = rt::give_up_notice(executor);
  co_await velmar_test::StrandHold::queue(std::move(hold));
  auto result = co_await client->post(std::move(request));
  static_cast<void>(result);
  out->answered = true;
}

rt::Task<void> post_holding_by(rt::Clock::time_point deadline, const http::Client* client,
                               http::Request request, std::shared_ptr<velmar_test::StrandHold> hold,
                               std::shared_ptr<GivenUp> out) {
  bool finished = co_await rt::with_deadline(
      deadline, post_holding(client, std::move(request), std::move(hold), out));
  out->timed_out = !finished;
}

// Every place held; a call queued behind them is given up (its task
// cancelled, or its deadline come) while its task is too busy to hear of
// it. When places come free, the lane passes over it and starts the call
// queued after it, and the given-up call ends as given up, not as a failure
// to send.
TEST(HttpQueuedCall, ACallGivenUpWhileItsTaskIsBusyIsNeverSent) {
  const std::size_t places = velmar_test::lanes_made_under_file_limit(64);
  if (places == 0) GTEST_SKIP() << "the lanes were made under another open-file limit";
  if (rt::Runtime::get().worker_count() < 2) GTEST_SKIP() << "the hold takes a worker";
  for (const bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancelled");
    FullLanes lanes;
    ASSERT_TRUE(lanes.fill(places));
    ScriptedServer& server = lanes.server;

    // One client for both queued calls: its first lane takes them, in order.
    http::Client client(velmar_test::plain_options());
    auto hold = std::make_shared<velmar_test::StrandHold>();
    velmar_test::ReleaseOnExit release{hold};
    auto given_up = std::make_shared<GivenUp>();
    http::Request request{server.url("/given-up"), {}, "{}"};
    rt::TaskHandle call =
        deadline ? rt::spawn(post_holding_by(rt::Clock::now() + std::chrono::milliseconds(50),
                                             &client, std::move(request), hold, given_up))
                 : rt::spawn(post_holding(&client, std::move(request), hold, given_up));
    ASSERT_TRUE(hold->wait_holding());
    rt::TaskHandle next = rt::spawn(post_and_forget(&client, {server.url("/next"), {}, "{}"}));
    if (deadline) {
      // The deadline's notice is all the news of it there is yet.
      const auto until = rt::Clock::now() + std::chrono::seconds(60);
      while (!given_up->notice->given_up() && rt::Clock::now() < until) std::this_thread::yield();
      ASSERT_TRUE(given_up->notice->given_up());
    } else {
      call.cancel();
    }

    lanes.let_go();
    EXPECT_TRUE(server.wait_for_requests(places + 1, std::chrono::seconds(60)));
    EXPECT_FALSE(call.done());
    hold->release();
    ASSERT_TRUE(call.wait_for(std::chrono::seconds(60)));
    ASSERT_TRUE(next.wait_for(std::chrono::seconds(60)));
    ASSERT_TRUE(lanes.ended());
    for (const auto& r : server.requests()) EXPECT_NE(r.target, "/given-up");
    EXPECT_FALSE(given_up->answered);
    EXPECT_EQ(given_up->timed_out, deadline);
  }
}

// The streamed body up to its end or error, or the error that opened nothing.
rt::Task<std::expected<std::string, http::Error>> stream(const http::Client* client,
                                                         http::Request request) {
  auto opened = co_await client->post_streaming(std::move(request));
  if (!opened) co_return std::unexpected(opened.error());
  std::string bytes;
  for (;;) {
    auto item = co_await opened->body->next();
    if (!item) co_return bytes;
    if (!*item) co_return std::unexpected(item->error());
    bytes += **item;
  }
}

struct Case {
  std::string name;
  bool streaming;
  Reply reply;
  http::Headers headers;
  std::size_t limit;  // below what the failing step allocates, above the rest
  bool sent_error;    // else a decode error
};

TEST(HttpOutOfMemory, FailsTheTransferAndKeepsTheLane) {
  Reply big_header = Reply::json(200, "{}");
  big_header.headers.emplace_back("x-big", big);
  Reply big_body;
  big_body.pattern_bytes = 200 * 1024;
  Reply big_frames;
  big_frames.framing = Framing::chunked;
  for (int i = 0; i < 8; ++i) big_frames.frames.push_back(Frame{std::string(16 * 1024, 'f'), {}});
  const std::vector<Case> cases = {
      {"starting the transfer", false, Reply::json(200, "{}"), {{"x-big", big}}, 32 * 1024, true},
      {"header callback", false, big_header, {}, 32 * 1024, true},
      {"write callback, whole body", false, big_body, {}, 32 * 1024, false},
      // curl hands a body over in pieces of up to 16 KiB.
      {"write callback, stream frames", true, big_frames, {}, 4 * 1024, false},
  };
  const http::ClientOptions options = velmar_test::plain_options();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.on_request([&](const RecordedRequest&) { return c.reply; });
    http::Client client(options);
    const http::Request request{server.url("/x"), c.headers, "{}"};
    const std::string expected = c.sent_error
                                     ? "error sending request for url (" + server.url("/x") + ")"
                                     : "error decoding response body";
    fail_from = c.limit;
    if (c.streaming) {
      auto result = block_on(stream(&client, request));
      fail_from = 0;
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), expected);
    } else {
      auto result = block_on(post(&client, request));
      fail_from = 0;
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), expected);
    }
    // The lane that failed still serves, the same request included.
    auto again = block_on(post(&client, request));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->status, 200);
  }
}

}  // namespace
