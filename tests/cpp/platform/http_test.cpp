#include "platform/http.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/codings.hpp"
#include "tests/cpp/support/http_server.hpp"
#include "tests/cpp/support/lane_limit.hpp"
#include "tests/cpp/support/plain_options.hpp"

namespace {

namespace rt = velmar_platform::rt;
namespace http = velmar_platform::http;
using velmar_test::block_on;
namespace codings = velmar_test::codings;
using velmar_test::Ending;
using velmar_test::Frame;
using velmar_test::Framing;
using velmar_test::plain_options;
using velmar_test::RecordedRequest;
using velmar_test::Reply;
using velmar_test::ScriptedServer;
using namespace std::chrono_literals;

rt::Task<std::expected<http::Response, http::Error>> post(const http::Client* client,
                                                          http::Request request) {
  auto result = co_await client->post(std::move(request));
  co_return result;
}

std::expected<http::Response, http::Error> post_now(const http::Client& client, std::string url,
                                                    http::Headers headers = {},
                                                    std::string body = R"({"model":"m"})") {
  return block_on(
      post(&client, http::Request{std::move(url), std::move(headers), std::move(body)}));
}

struct Collected {
  std::uint16_t status = 0;
  http::Headers headers;
  bool ends_at_close = false;
  std::string bytes;
  std::size_t frames = 0;
  std::optional<http::Error> error;
};

rt::Task<std::expected<Collected, http::Error>> stream_all(const http::Client* client,
                                                           http::Request request) {
  auto opened = co_await client->post_streaming(std::move(request));
  if (!opened) co_return std::unexpected(opened.error());
  Collected out;
  out.status = opened->head.status;
  out.headers = opened->head.headers;
  out.ends_at_close = opened->head.ends_at_close;
  for (;;) {
    auto item = co_await opened->body->next();
    if (!item) break;
    if (!*item) {
      out.error = item->error();
      continue;  // the stream must end right after its error
    }
    out.bytes += **item;
    ++out.frames;
  }
  co_return out;
}

class HttpTest : public ::testing::Test {
 protected:
  ScriptedServer server;
  http::Client client{plain_options()};
};

// ---------------------------------------------------------------------------
// What goes on the wire

TEST_F(HttpTest, PostsJsonWithTheGivenHeadersAndReadsTheWholeAnswer) {
  server.on_request([](const RecordedRequest&) {
    Reply reply = Reply::json(200, R"({"id":"x"})");
    reply.headers.emplace_back("X-Request-Id", "  r-1 ");
    reply.headers.emplace_back("Set-Thing", "a");
    reply.headers.emplace_back("Set-Thing", "b");
    return reply;
  });
  auto response =
      post_now(client, server.url("/v1/chat/completions"),
               {{"Authorization", "Bearer k"}, {"x-multi", "1"}, {"x-multi", "2"}}, R"({"a":1})");
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"id":"x"})");
  EXPECT_EQ(http::find_header(response->headers, "x-request-id"), "r-1");
  std::vector<std::string> things;
  for (const auto& h : response->headers)
    if (h.name == "set-thing") things.push_back(h.value);
  EXPECT_EQ(things, (std::vector<std::string>{"a", "b"}));

  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.body, R"({"a":1})");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("authorization"), "Bearer k");
  EXPECT_EQ(sent.lines_named("x-multi"), (std::vector<std::string>{"x-multi: 1", "x-multi: 2"}));
  EXPECT_EQ(sent.header("expect"), std::nullopt);
}

TEST_F(HttpTest, SendsEmptyHeaderValues) {
  ASSERT_TRUE(post_now(client, server.url("/x"), {{"x-empty", ""}, {"x-blank", "   "}}));
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("x-empty"), "");
  EXPECT_EQ(sent.header("x-blank"), "");
}

TEST_F(HttpTest, OwnsTheFramingHeaders) {
  std::string body(3 << 20,
                   'b');  // large enough that curl would otherwise ask "Expect: 100-continue"
  ASSERT_TRUE(post_now(client, server.url("/x"),
                       {{"Content-Length", "1"},
                        {"transfer-encoding", "chunked"},
                        {"connection", "close"},
                        {"te", "trailers"},
                        {"expect", "100-continue"},
                        {"upgrade", "h2c"},
                        {"host", "evil.example"},
                        {"content-type", "application/x-custom"}},
                       body));
  auto sent = server.requests().at(0);
  EXPECT_EQ(sent.body.size(), body.size());
  EXPECT_EQ(sent.header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(sent.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(sent.header("content-type"), "application/x-custom");
  for (const char* name : {"transfer-encoding", "connection", "te", "expect", "upgrade"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sent.header(name), std::nullopt);
  }
}

TEST_F(HttpTest, InvalidHeadersFailBeforeAnythingIsSent) {
  const http::Header cases[] = {
      {"x-injected", "a\r\nx-evil: 1"},
      {"x-lf", "a\nb"},
      {"x-cr", "a\rb"},
      {"x-nul", std::string("a\0b", 3)},
      {"x-del", "a\x7f"},
      {"x-bell", "a\x07"},
      {"bad name", "v"},
      {"bad:name", "v"},
      {"bad\r\nname", "v"},
      {"", "v"},
  };
  for (const auto& header : cases) {
    SCOPED_TRACE(header.name);
    auto response = post_now(client, server.url("/x"), {header});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), "builder error");
  }
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(HttpTest, ATabInsideAValueIsAllowed) {
  ASSERT_TRUE(post_now(client, server.url("/x"), {{"x-tab", "a\tb"}}));
  EXPECT_EQ(server.requests().at(0).header("x-tab"), "a\tb");
}

TEST_F(HttpTest, UnusableUrlsAreBuilderErrors) {
  for (std::string url : {"not a url", "file:///etc/passwd", "ftp://127.0.0.1/x", "127.0.0.1/x",
                          "http://exa mple.com/", ""}) {
    SCOPED_TRACE(url);
    auto response = post_now(client, url);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), "builder error");
  }
}

// ---------------------------------------------------------------------------
// Pooling and concurrency

TEST_F(HttpTest, ReusesPooledConnections) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(post_now(client, server.url("/x")));
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_EQ(client.lanes_used(), 1u);
  http::Client other(plain_options());
  ASSERT_TRUE(post_now(other, server.url("/x")));
  EXPECT_EQ(server.connections_accepted(), 2u) << "clients must not share a pool";
}

TEST_F(HttpTest, FiveHundredConcurrentRequests) {
  constexpr int count = 500;
  server.on_request([](const RecordedRequest& r) { return Reply::json(200, r.body); });
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto one = [](const http::Client* c, std::string url, int i,
                std::shared_ptr<std::atomic<int>> ok) -> rt::Task<void> {
    std::string body = "{\"i\":" + std::to_string(i) + "}";
    http::Request request{std::move(url), {}, body};
    auto r = co_await c->post(std::move(request));
    if (r && r->status == 200 && r->body == body) ++*ok;
  };
  std::vector<rt::TaskHandle> tasks;
  for (int i = 0; i < count; ++i) tasks.push_back(rt::spawn(one(&client, server.url("/x"), i, ok)));
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(120s));
  EXPECT_EQ(*ok, count);
}

// Concurrent calls spread over the I/O lanes (each lane has its own pool), yet
// no lane opens more connections than it has callers, and a caller alone
// afterwards still finds a pooled connection.
TEST_F(HttpTest, ConcurrentCallsSpreadOverLanesAndASequentialCallerStaysOnOne) {
  // Several lanes even on a small machine; an explicit setting wins. Lanes are
  // made once per process, so when earlier tests here made a single one, skip.
  setenv("VELMAR_HTTP_LANES", "3", 0);
  if (http::lane_count() < 2) GTEST_SKIP() << "this process has a single lane";
  constexpr int callers = 64;
  server.on_request([](const RecordedRequest&) {
    Reply reply = Reply::json(200, "{}");
    reply.head_delay = 300ms;  // every call is still in flight when the last one starts
    return reply;
  });
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto one = [](const http::Client* c, std::string url,
                std::shared_ptr<std::atomic<int>> ok) -> rt::Task<void> {
    http::Request request{std::move(url), {}, "{}"};
    auto r = co_await c->post(std::move(request));
    if (r && r->status == 200) ++*ok;
  };
  std::vector<rt::TaskHandle> tasks;
  for (int i = 0; i < callers; ++i) tasks.push_back(rt::spawn(one(&client, server.url("/x"), ok)));
  for (auto& t : tasks) ASSERT_TRUE(t.wait_for(120s));
  EXPECT_EQ(*ok, callers);
  EXPECT_EQ(client.lanes_used(), http::lane_count());
  std::size_t opened = server.connections_accepted();
  EXPECT_LE(opened, static_cast<std::size_t>(callers));

  server.on_request([](const RecordedRequest&) { return Reply::json(200, "{}"); });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(post_now(client, server.url("/x")));
  EXPECT_EQ(server.connections_accepted(), opened);
}

// Not under the sanitizers: their runtimes are not fork-safe in a process
// that has threads.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
TEST_F(HttpTest, AForkedChildCallsThroughItsOwnLanes) {
  ASSERT_TRUE(post_now(client, server.url("/x")));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's lanes and pooled connection are not this process's to use.
    auto response = post_now(client, server.url("/x"));
    _exit(response && response->status == 200 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(post_now(client, server.url("/x")));
  EXPECT_EQ(server.connections_accepted(), 2u);  // the parent's own, and the child's
}
#endif

// Waves of concurrent calls whose answers come in one by one: the pool keeps
// a connection per caller while a wave drains, so later waves open none.
// (curl's own cap follows the transfers still in flight, and would close
// most connections during the drain.)
TEST_F(HttpTest, PoolKeepsAConnectionPerConcurrentCaller) {
  constexpr int callers = 64;
  constexpr int waves = 3;
  server.on_request([](const RecordedRequest& r) {
    Reply reply = Reply::json(200, "{}");
    reply.head_delay = std::chrono::milliseconds(2 * std::atoi(r.body.c_str() + 5));
    return reply;
  });
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto one = [](const http::Client* c, std::string url, int i,
                std::shared_ptr<std::atomic<int>> ok) -> rt::Task<void> {
    http::Request request{std::move(url), {}, "{\"i\":" + std::to_string(i) + "}"};
    auto r = co_await c->post(std::move(request));
    if (r && r->status == 200) ++*ok;
  };
  for (int wave = 0; wave < waves; ++wave) {
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < callers; ++i)
      tasks.push_back(rt::spawn(one(&client, server.url("/x"), i, ok)));
    for (auto& t : tasks) ASSERT_TRUE(t.wait_for(120s));
  }
  EXPECT_EQ(*ok, callers * waves);
  EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(callers));
}

// Makes `calls` concurrent calls with `body` and waits for them all, at
// most two minutes together (the rest are cancelled); how many were
// answered 200.
std::size_t post_concurrently(const http::Client& client, const std::string& url, std::size_t calls,
                              const std::string& body = "{}") {
  auto ok = std::make_shared<std::atomic<std::size_t>>(0);
  auto one = [](const http::Client* c, std::string url, std::string body,
                std::shared_ptr<std::atomic<std::size_t>> ok) -> rt::Task<void> {
    http::Request request{std::move(url), {}, std::move(body)};
    auto r = co_await c->post(std::move(request));
    if (r && r->status == 200) ++*ok;
  };
  std::vector<rt::TaskHandle> tasks;
  for (std::size_t i = 0; i < calls; ++i) tasks.push_back(rt::spawn(one(&client, url, body, ok)));
  const auto until = std::chrono::steady_clock::now() + 120s;
  for (auto& t : tasks) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (!t.wait_for(std::max(left, 0ms))) t.cancel();
  }
  for (auto& t : tasks) static_cast<void>(t.wait_for(30s));
  return *ok;
}

// The open-file limit the lanes of the tests below are made under.
constexpr rlim_t lane_files = 512;

// Calls beyond what the lanes may run at once wait their turn instead of
// opening more connections, and a call waiting for its turn keeps its
// deadline and, once dropped, is never sent.
TEST_F(HttpTest, ConnectionsStayWithinAQuarterOfTheOpenFileLimit) {
  const std::size_t places = velmar_test::lanes_made_under_file_limit(lane_files);
  if (places == 0) GTEST_SKIP() << "the lanes were made under another open-file limit";
  ASSERT_LE(places, lane_files / 4);
  server.on_request([](const RecordedRequest& r) {
    Reply reply = Reply::json(200, "{}");
    if (r.body == "stall") reply.stall_before_head = true;
    reply.head_delay = 50ms;
    return reply;
  });
  const std::size_t burst = 3 * places;
  EXPECT_EQ(post_concurrently(client, server.url("/x"), burst), burst);
  EXPECT_LE(server.most_connections_open(), places);

  // Every place taken by an exchange that never answers.
  auto stall = [](const http::Client* c, std::string url) -> rt::Task<void> {
    http::Request request{std::move(url), {}, "stall"};
    auto r = co_await c->post(std::move(request));
    static_cast<void>(r);
  };
  std::vector<rt::TaskHandle> stalled;
  for (std::size_t i = 0; i < places; ++i)
    stalled.push_back(rt::spawn(stall(&client, server.url("/x"))));
  ASSERT_TRUE(server.wait_for_requests(burst + places, 60s));
  auto late = [](const http::Client* c, std::string url) -> rt::Task<bool> {
    http::Request request{std::move(url), {}, "{}"};
    auto r = co_await rt::with_deadline(rt::Clock::now() + 300ms, c->post(std::move(request)));
    co_return r.has_value();
  };
  EXPECT_FALSE(block_on(late(&client, server.url("/late"))));
  for (auto& t : stalled) t.cancel();
  for (auto& t : stalled) ASSERT_TRUE(t.wait_for(60s));
  auto after = post_now(client, server.url("/after"), {}, "{}");
  ASSERT_TRUE(after) << after.error().text();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), burst + places + 1);
  EXPECT_EQ(requests.back().target, "/after");
}

// Each client has pools of its own; when another client's calls fill the
// lanes, the idle connections of the first go rather than add to the total.
TEST_F(HttpTest, AFullLaneClosesOtherClientsIdleConnections) {
  const std::size_t places = velmar_test::lanes_made_under_file_limit(lane_files);
  if (places == 0) GTEST_SKIP() << "the lanes were made under another open-file limit";
  auto slow = [](const RecordedRequest&) {
    Reply reply = Reply::json(200, "{}");
    reply.head_delay = 50ms;
    return reply;
  };
  server.on_request(slow);
  ASSERT_EQ(post_concurrently(client, server.url("/x"), 3 * places), 3 * places);
  ASSERT_GT(server.connections_open(), 0u);

  ScriptedServer second;
  second.on_request(slow);
  http::Client other(plain_options());
  ASSERT_EQ(post_concurrently(other, second.url("/x"), 3 * places), 3 * places);
  EXPECT_TRUE(server.wait_for_open_at_most(0, 30s)) << server.connections_open() << " open";
  EXPECT_LE(second.most_connections_open(), places);
}

// A burst leaves few connections behind: a pool keeps at most 64 of those
// that come back, however many were open.
TEST_F(HttpTest, ABurstLeavesFewIdleConnections) {
  constexpr std::size_t callers = 400;
  // Every answer waits for every call, so that all are open at once (unless
  // the lanes run fewer at a time, which the wait's end lets through).
  server.on_request([this](const RecordedRequest&) {
    static_cast<void>(server.wait_for_requests(callers, 5s));
    return Reply::json(200, "{}");
  });
  EXPECT_EQ(post_concurrently(client, server.url("/x"), callers), callers);
  const std::size_t kept = 64 * http::lane_count();
  if (server.most_connections_open() <= kept)
    GTEST_SKIP() << "the lanes ran too few calls at once to tell";
  EXPECT_TRUE(server.wait_for_open_at_most(kept, 30s)) << server.connections_open() << " open";
}

// A pool that nobody uses closes its connections once its idle time has
// passed, without waiting for another call; the next call opens a new one.
TEST_F(HttpTest, IdleConnectionsCloseWithoutFurtherCalls) {
  http::ClientOptions options = plain_options();
  options.idle_timeout = 200ms;
  http::Client brief(options);
  server.on_request([](const RecordedRequest&) {
    Reply reply = Reply::json(200, "{}");
    reply.head_delay = 100ms;
    return reply;
  });
  ASSERT_EQ(post_concurrently(brief, server.url("/x"), 8), 8u);
  EXPECT_TRUE(server.wait_for_open_at_most(0, 30s)) << server.connections_open() << " open";
  const std::size_t opened = server.connections_accepted();
  auto again = post_now(brief, server.url("/x"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(server.connections_accepted(), opened + 1);
}

// ---------------------------------------------------------------------------
// Redirects

struct RedirectCase {
  std::uint16_t status;
  const char* method_after;
  bool keeps_body;
};

class RedirectTest : public HttpTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RedirectTest, FollowsWithTheRightMethod) {
  server.on_request([&](const RecordedRequest& r) {
    if (r.target == "/start") return Reply::redirect(GetParam().status, "/final?x=1");
    return Reply::json(200, "{\"done\":true}");
  });
  auto response =
      post_now(client, server.url("/start"), {{"authorization", "Bearer k"}}, "{\"q\":1}");
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"done\":true}");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/final?x=1");
  EXPECT_EQ(requests[1].method, GetParam().method_after);
  EXPECT_EQ(requests[1].body, GetParam().keeps_body ? "{\"q\":1}" : "");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer k") << "same host keeps credentials";
}

INSTANTIATE_TEST_SUITE_P(Statuses, RedirectTest,
                         ::testing::Values(RedirectCase{301, "GET", false},
                                           RedirectCase{302, "GET", false},
                                           RedirectCase{303, "GET", false},
                                           RedirectCase{307, "POST", true},
                                           RedirectCase{308, "POST", true}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(HttpTest, RedirectToAnotherHostDropsCredentials) {
  velmar_test::ServerOptions elsewhere;
  elsewhere.bind_host = "127.0.0.2";
  ScriptedServer other(elsewhere);
  std::string target = other.url("/landing");
  server.on_request([&](const RecordedRequest&) { return Reply::redirect(307, target); });
  auto response = post_now(client, server.url("/start"),
                           {{"authorization", "Bearer k"},
                            {"x-api-key", "k"},
                            {"x-goog-api-key", "k"},
                            {"x-velmar-step-id", "s1"}});
  ASSERT_TRUE(response) << response.error().text();
  auto landed = other.requests().at(0);
  EXPECT_EQ(landed.method, "POST");
  for (const char* name : {"authorization", "x-api-key", "x-goog-api-key"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(landed.header(name), std::nullopt);
  }
  EXPECT_EQ(landed.header("x-velmar-step-id"), "s1");
}

// The headers a caller marks as its origin's, beside the credential headers
// that always are, and one header that may go anywhere.
http::Request origin_bound_request(std::string url) {
  return http::Request{.url = std::move(url),
                       .headers = {{"authorization", "Bearer k"},
                                   {"x-api-key", "k"},
                                   {"x-goog-api-key", "k"},
                                   {"api-key", "k"},
                                   {"x-tenant", "t"},
                                   {"x-velmar-step-id", "s1"}},
                       .body = "{}",
                       .origin_headers = {"API-Key", "x-tenant"}};
}

constexpr std::array<const char*, 5> origin_bound_names = {"authorization", "x-api-key",
                                                           "x-goog-api-key", "api-key", "x-tenant"};

void expect_origin_headers(const RecordedRequest& landed, bool kept) {
  for (const char* name : origin_bound_names) {
    SCOPED_TRACE(name);
    if (kept) {
      EXPECT_TRUE(landed.header(name).has_value());
    } else {
      EXPECT_EQ(landed.header(name), std::nullopt);
    }
  }
  EXPECT_EQ(landed.header("x-velmar-step-id"), "s1");
}

constexpr std::array<std::uint16_t, 5> redirect_statuses = {301, 302, 303, 307, 308};

TEST(HttpRedirectOrigin, OriginHeadersFollowOnlyWithinTheOrigin) {
  enum class Target { same_url_form, relative, other_port, other_host_name };
  struct Case {
    const char* name;
    Target target;
    bool same_origin;
  };
  const Case cases[] = {
      {"absolute, same origin", Target::same_url_form, true},
      {"relative", Target::relative, true},
      {"other port", Target::other_port, false},
      {"localhost for 127.0.0.1", Target::other_host_name, false},
  };
  http::Client client(plain_options());
  for (const auto& c : cases) {
    for (std::uint16_t status : redirect_statuses) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(status));
      ScriptedServer origin;
      ScriptedServer other;
      std::string location;
      switch (c.target) {
        case Target::same_url_form: location = origin.url("/landing"); break;
        case Target::relative: location = "/landing"; break;
        case Target::other_port: location = other.url("/landing"); break;
        case Target::other_host_name:
          location = "http://localhost:" + std::to_string(origin.port()) + "/landing";
          break;
      }
      origin.on_request([&](const RecordedRequest& r) {
        if (r.target == "/start") return Reply::redirect(status, location);
        return Reply::json(200, "{}");
      });
      auto response = block_on(post(&client, origin_bound_request(origin.url("/start"))));
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_EQ(response->status, 200);
      const ScriptedServer& lands = c.target == Target::other_port ? other : origin;
      auto requests = lands.requests();
      ASSERT_FALSE(requests.empty());
      ASSERT_EQ(requests.back().target, "/landing");
      expect_origin_headers(requests.back(), c.same_origin);
    }
  }
}

TEST_F(HttpTest, FollowsTenRedirectsButNotEleven) {
  // "/hop/N" redirects to "/hop/N-1"; "/hop/0" answers.
  server.on_request([](const RecordedRequest& r) {
    int n = std::stoi(r.target.substr(5));
    if (n == 0) return Reply::json(200, "{}");
    return Reply::redirect(302, "/hop/" + std::to_string(n - 1));
  });
  auto ten = post_now(client, server.url("/hop/10"));
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->status, 200);
  auto eleven = post_now(client, server.url("/hop/11"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text(),
            "error following redirect for url (" + server.url("/hop/1") + ")");
}

TEST_F(HttpTest, RedirectOutsideHttpIsRefused) {
  server.on_request(
      [](const RecordedRequest&) { return Reply::redirect(302, "file:///etc/passwd"); });
  auto response = post_now(client, server.url("/x"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "error following redirect for url (" + server.url("/x") + ")");
}

TEST_F(HttpTest, RedirectWithoutLocationIsTheAnswer) {
  server.on_request([](const RecordedRequest&) { return Reply::json(302, "{}"); });
  auto response = post_now(client, server.url("/x"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
}

// ---------------------------------------------------------------------------
// Failures and their texts

TEST_F(HttpTest, ErrorTexts) {
  server.on_request([](const RecordedRequest& r) {
    Reply reply = Reply::json(200, "{\"partial\":");
    if (r.target == "/reset-before-head") reply.reset_before_head = true;
    if (r.target == "/truncated-chunk") {
      reply.framing = Framing::chunked;
      reply.ending = Ending::truncated;
    }
    if (r.target == "/truncated-length") reply.ending = Ending::truncated;
    return reply;
  });
  std::string refused = "http://127.0.0.1:" + std::to_string(velmar_test::unused_port()) + "/v1/x";
  std::string with_password =
      "http://user:secret@127.0.0.1:" + std::to_string(velmar_test::unused_port()) + "/a";
  struct Case {
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {refused, "error sending request for url (" + refused + ")"},
      {server.url("/reset-before-head"),
       "error sending request for url (" + server.url("/reset-before-head") + ")"},
      {server.url("/truncated-chunk"), "error decoding response body"},
      {server.url("/truncated-length"), "error decoding response body"},
      {with_password, "error sending request for url (http://" +
                          with_password.substr(with_password.find('@') + 1) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = post_now(client, c.url);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), c.text);
  }
}

TEST_F(HttpTest, OversizedWholeBodyIsADecodeError) {
  auto options = plain_options();
  options.max_body_bytes = 1000;
  http::Client small(options);
  server.on_request([](const RecordedRequest&) {
    Reply reply;
    reply.pattern_bytes = 5000;
    return reply;
  });
  auto response = post_now(small, server.url("/x"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "error decoding response body");
}

// The whole-body call that keeps the head: the status survives a body that
// fails, and an error body is read only as far as anyone will look at it.
TEST_F(HttpTest, PostWithHeadKeepsTheStatusBesideTheBody) {
  struct Case {
    const char* name;
    Reply reply;
    std::uint16_t status;
    std::optional<std::string> body;  // nullopt: the body is a decode error
    bool abandoned;
  };
  auto truncated = [](std::uint16_t status) {
    Reply reply = Reply::json(status, R"({"error":"cut)");
    reply.ending = Ending::truncated;
    return reply;
  };
  auto pattern = [](std::uint16_t status, std::size_t bytes) {
    Reply reply;
    reply.status = status;
    reply.pattern_bytes = bytes;
    // The whole body may fit in the socket buffers; holding the connection
    // afterwards lets the server see the client walk away.
    reply.ending = Ending::stall;
    return reply;
  };
  auto pattern_text = [](std::size_t bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) text += velmar_test::pattern_byte(i);
    return text;
  };
  const std::string first_mib = pattern_text(1 << 20);
  const Case cases[] = {
      {"ok", Reply::json(201, R"({"a":1})"), 201, R"({"a":1})", false},
      {"error body whole", Reply::json(404, "missing"), 404, "missing", false},
      {"unauthorised, body cut off", truncated(401), 401, std::nullopt, false},
      {"success body cut off", truncated(200), 200, std::nullopt, false},
      {"error body of 3 MiB stops at 1 MiB", pattern(500, 3 << 20), 500, first_mib, true},
      {"error body of exactly 1 MiB is whole", pattern(502, 1 << 20), 502, first_mib, false},
      {"success body of 3 MiB is whole", pattern(200, 3 << 20), 200, pattern_text(3 << 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer peer;
    peer.on_request([&](const RecordedRequest&) { return c.reply; });
    auto call = [](const http::Client* client,
                   std::string url) -> rt::Task<std::expected<http::HeadAndBody, http::Error>> {
      http::Request request{std::move(url), {}, "{}"};
      auto result = co_await client->post_with_head(std::move(request));
      co_return result;
    };
    auto result = block_on(call(&client, peer.url("/x")));
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->head.status, c.status);
    if (c.body) {
      ASSERT_TRUE(result->body) << result->body.error().text();
      EXPECT_TRUE(*result->body == *c.body) << "body of " << result->body->size() << " bytes";
    } else {
      ASSERT_FALSE(result->body);
      EXPECT_EQ(result->body.error().text(), "error decoding response body");
    }
    if (c.abandoned) {
      EXPECT_TRUE(peer.wait_for_abandoned(1, 30s));
    }
  }
}

TEST_F(HttpTest, PostWithHeadFailsWithoutAHead) {
  std::string url = "http://127.0.0.1:" + std::to_string(velmar_test::unused_port()) + "/x";
  auto call = [](const http::Client* client,
                 std::string target) -> rt::Task<std::expected<http::HeadAndBody, http::Error>> {
    http::Request request{std::move(target), {}, "{}"};
    auto result = co_await client->post_with_head(std::move(request));
    co_return result;
  };
  auto result = block_on(call(&client, url));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "error sending request for url (" + url + ")");
}

// ---------------------------------------------------------------------------
// Streams

TEST_F(HttpTest, StreamDeliversTheHeadBeforeTheBody) {
  server.on_request([](const RecordedRequest&) {
    Reply reply;
    reply.framing = Framing::chunked;
    reply.ending = Ending::stall;  // the body never comes
    return reply;
  });
  auto open = [](const http::Client* c, std::string url) -> rt::Task<std::uint16_t> {
    http::Request request{std::move(url), {}, "{}"};
    auto opened = co_await c->post_streaming(std::move(request));
    co_return opened ? opened->head.status : 0;  // the body stream is dropped here
  };
  EXPECT_EQ(block_on(open(&client, server.url("/x"))), 200);
  EXPECT_TRUE(server.wait_for_abandoned(1, 30s)) << "dropping the stream must close the connection";
}

TEST_F(HttpTest, StreamFramesInOrderThenEnd) {
  server.on_request([](const RecordedRequest&) {
    Reply reply;
    reply.framing = Framing::chunked;
    for (int i = 0; i < 20; ++i)
      reply.frames.push_back(Frame{"data: " + std::to_string(i) + "\n\n", i % 5 == 0 ? 5ms : 0ms});
    return reply;
  });
  auto collected = block_on(stream_all(&client, http::Request{server.url("/x"), {}, "{}"}));
  ASSERT_TRUE(collected);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "data: " + std::to_string(i) + "\n\n";
  EXPECT_EQ(collected->bytes, expected);
  EXPECT_EQ(collected->error, std::nullopt);
}

TEST_F(HttpTest, StreamFailingMidwayEndsWithADecodeError) {
  server.on_request([](const RecordedRequest&) {
    Reply reply;
    reply.framing = Framing::chunked;
    reply.frames.push_back(Frame{"data: 1\n\n", {}});
    reply.ending = Ending::truncated;
    return reply;
  });
  auto collected = block_on(stream_all(&client, http::Request{server.url("/x"), {}, "{}"}));
  ASSERT_TRUE(collected);
  EXPECT_TRUE(collected->bytes.starts_with("data: 1\n\n"));
  ASSERT_TRUE(collected->error.has_value());
  EXPECT_EQ(collected->error->text(), "error decoding response body");
}

// Only a body without a length and without chunked framing ends at the
// close, where a cut cannot be told from the end: readers must know which.
TEST_F(HttpTest, StreamHeadTellsWhetherOnlyTheCloseEndsTheBody) {
  struct Case {
    std::string name;
    Framing framing;
    bool http10;
    std::uint16_t status;
    bool ends_at_close;
  };
  const Case cases[] = {
      {"length", Framing::content_length, false, 200, false},
      {"chunked", Framing::chunked, false, 200, false},
      {"connection_close", Framing::close_delimited, false, 200, true},
      {"http10_without_length", Framing::close_delimited, true, 200, true},
      {"http10_with_length", Framing::content_length, true, 200, false},
      {"no_content", Framing::close_delimited, false, 204, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on_request([&c](const RecordedRequest&) {
      Reply reply;
      reply.status = c.status;
      reply.framing = c.framing;
      reply.http10 = c.http10;
      if (c.status != 204) reply.frames = {Frame{"data: 1\n\n", {}}, Frame{"data: 2\n\n", 5ms}};
      return reply;
    });
    auto collected = block_on(stream_all(&client, http::Request{server.url("/x"), {}, "{}"}));
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->status, c.status);
    EXPECT_EQ(collected->ends_at_close, c.ends_at_close);
    EXPECT_EQ(collected->bytes, c.status == 204 ? "" : "data: 1\n\ndata: 2\n\n");
    EXPECT_EQ(collected->error, std::nullopt);
  }
}

TEST_F(HttpTest, StreamErrorBeforeTheHead) {
  server.on_request([](const RecordedRequest&) {
    Reply reply;
    reply.reset_before_head = true;
    return reply;
  });
  auto collected = block_on(stream_all(&client, http::Request{server.url("/x"), {}, "{}"}));
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().text(), "error sending request for url (" + server.url("/x") + ")");
}

// A consumer that stops taking frames must stop the transfer, not buffer the
// whole body; once it takes frames again, every byte arrives in order.
TEST_F(HttpTest, StalledConsumerPausesTheTransfer) {
  constexpr std::size_t total = std::size_t{64} << 20;
  server.on_request([](const RecordedRequest&) {
    Reply reply;
    reply.framing = Framing::chunked;
    reply.pattern_bytes = total;
    return reply;
  });
  auto opened = block_on(
      [](const http::Client* c,
         std::string url) -> rt::Task<std::expected<http::StreamingResponse, http::Error>> {
        http::Request request{std::move(url), {}, "{}"};
        auto r = co_await c->post_streaming(std::move(request));
        co_return r;
      }(&client, server.url("/x")));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(server.wait_for_writer_blocked(60s))
      << "the client kept reading with nobody consuming";
  EXPECT_LT(server.pattern_bytes_sent(), total);

  auto consume = [](http::BodyStream* body) -> rt::Task<std::expected<std::size_t, std::string>> {
    std::size_t seen = 0;
    for (;;) {
      auto item = co_await body->next();
      if (!item) break;
      if (!*item) co_return std::unexpected(item->error().text());
      for (char ch : **item) {
        if (ch != velmar_test::pattern_byte(seen))
          co_return std::unexpected("byte " + std::to_string(seen));
        ++seen;
      }
    }
    co_return seen;
  };
  auto seen = block_on(consume(opened->body.get()), 120s);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, total);
}

// ---------------------------------------------------------------------------
// Content codings

using Coder = codings::Pieces (*)(const codings::Pieces&);

struct CodingCase {
  std::string name;
  std::string coding;
  Coder coder;
  Framing framing;
  bool streamed;
  bool ends_at_close;
  bool optional;  // curl may be built without it, unlike gzip and deflate
};

class CodedBodyTest : public HttpTest, public ::testing::WithParamInterface<CodingCase> {};

// A body in a content coding arrives decoded, whole or streamed; the head
// drops the coding and the coded length, yet still tells the framing on the
// wire. The client asks for the codings itself, whatever the caller sent.
TEST_P(CodedBodyTest, ArrivesDecoded) {
  const CodingCase& c = GetParam();
  const codings::Pieces events = {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: [DONE]\n\n"};
  server.on_request([&](const RecordedRequest& r) {
    Reply reply;
    reply.framing = c.framing;
    reply.headers = {{"Content-Type", "text/event-stream"}, {"X-Kept", "1"}};
    if (r.header("accept-encoding").value_or("").find(c.coding) == std::string::npos) {
      reply.status = 406;
      return reply;
    }
    reply.headers.emplace_back("Content-Encoding", c.coding);
    for (auto& piece : c.coder(events)) reply.frames.push_back(Frame{std::move(piece)});
    return reply;
  });
  const http::Request request{server.url("/x"), {{"Accept-Encoding", "identity"}}, "{}"};
  std::uint16_t status = 0;
  std::string body;
  http::Headers headers;
  if (c.streamed) {
    auto collected = block_on(stream_all(&client, request));
    ASSERT_TRUE(collected) << collected.error().text();
    status = collected->status;
    body = collected->bytes;
    headers = collected->headers;
    EXPECT_EQ(collected->ends_at_close, c.ends_at_close);
    EXPECT_EQ(collected->error, std::nullopt);
  } else {
    auto response = block_on(post(&client, request));
    ASSERT_TRUE(response) << response.error().text();
    status = response->status;
    body = response->body;
    headers = response->headers;
  }
  auto offered = server.requests().at(0).lines_named("accept-encoding");
  ASSERT_EQ(offered.size(), 1u);
  ASSERT_NE(offered[0].find("gzip"), std::string::npos) << offered[0];
  if (status == 406 && c.optional) GTEST_SKIP() << "curl here does not decode " << c.coding;
  EXPECT_EQ(status, 200) << offered[0];
  EXPECT_EQ(body, codings::joined(events));
  EXPECT_EQ(http::find_header(headers, "content-encoding"), std::nullopt);
  EXPECT_EQ(http::find_header(headers, "content-length"), std::nullopt);
  EXPECT_EQ(http::find_header(headers, "x-kept"), "1");
}

const CodingCase coding_cases[] = {
    {"gzip_length_whole", "gzip", codings::gzip, Framing::content_length, false, false, false},
    {"gzip_length_streamed", "gzip", codings::gzip, Framing::content_length, true, false, false},
    {"gzip_chunked_streamed", "gzip", codings::gzip, Framing::chunked, true, false, false},
    {"gzip_close_streamed", "gzip", codings::gzip, Framing::close_delimited, true, true, false},
    {"deflate_length_whole", "deflate", codings::zlib, Framing::content_length, false, false,
     false},
    {"deflate_chunked_streamed", "deflate", codings::zlib, Framing::chunked, true, false, false},
    {"br_length_whole", "br", codings::brotli, Framing::content_length, false, false, true},
    {"br_chunked_streamed", "br", codings::brotli, Framing::chunked, true, false, true},
    {"zstd_length_whole", "zstd", codings::zstd, Framing::content_length, false, false, true},
    {"zstd_chunked_streamed", "zstd", codings::zstd, Framing::chunked, true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Codings, CodedBodyTest, ::testing::ValuesIn(coding_cases),
                         [](const auto& info) { return info.param.name; });

// The body limit counts decoded bytes: a coded body well under the limit
// that decodes past the limit fails, as a plain one of that size would.
TEST_F(HttpTest, BodyLimitCountsDecodedBytes) {
  auto options = plain_options();
  options.max_body_bytes = 1000;
  http::Client small(options);
  // One literal and copies of 258 bytes: 775 fits, 103201 does not.
  for (std::size_t decoded : {std::size_t{1 + 3 * 258}, std::size_t{1 + 400 * 258}}) {
    SCOPED_TRACE(decoded);
    const std::string wire = codings::gzip_header() + codings::deflate_run('x', decoded) +
                             codings::gzip_trailer(std::string(decoded, 'x'));
    ASSERT_LT(wire.size(), options.max_body_bytes);
    server.on_request([&](const RecordedRequest&) {
      Reply reply = Reply::json(200, wire);
      reply.headers.emplace_back("Content-Encoding", "gzip");
      return reply;
    });
    auto response = post_now(small, server.url("/x"));
    if (decoded <= options.max_body_bytes) {
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_EQ(response->body, std::string(decoded, 'x'));
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().text(), "error decoding response body");
    }
  }
}

// A compressor flushed after each event lets each event through as it
// comes: the first reaches the reader while the server still holds the rest.
TEST_F(HttpTest, FlushedCodedStreamHandsOnEachEventAtOnce) {
  const codings::Pieces events = {"data: 1\n\n", "data: 2\n\n"};
  const codings::Pieces pieces = codings::gzip(events);
  auto first_seen = std::make_shared<std::promise<void>>();
  auto held_until_seen = std::make_shared<std::atomic<bool>>(false);
  server.on_request([&, seen = first_seen->get_future().share()](const RecordedRequest&) {
    Reply reply;
    reply.framing = Framing::chunked;
    reply.headers = {{"Content-Encoding", "gzip"}};
    reply.frames.push_back(Frame{pieces[0]});
    reply.frames.push_back(Frame{pieces[1] + pieces[2], 0ms, [seen, held_until_seen] {
                                   *held_until_seen =
                                       seen.wait_for(10s) == std::future_status::ready;
                                 }});
    return reply;
  });
  auto read = [](const http::Client* c, std::string url,
                 std::shared_ptr<std::promise<void>> first_seen) -> rt::Task<std::string> {
    http::Request request{std::move(url), {}, "{}"};
    auto opened = co_await c->post_streaming(std::move(request));
    std::string bytes;
    if (!opened) co_return bytes;
    bool told = false;
    for (;;) {
      auto item = co_await opened->body->next();
      if (!item || !*item) break;
      bytes += **item;
      if (!told && bytes.size() >= 9) {
        told = true;
        first_seen->set_value();
      }
    }
    if (!told) first_seen->set_value();
    co_return bytes;
  };
  EXPECT_EQ(block_on(read(&client, server.url("/x"), first_seen)), codings::joined(events));
  EXPECT_TRUE(*held_until_seen) << "the first event waited for the rest of the body";
}

// ---------------------------------------------------------------------------
// Answers that are not what they claim to be

// Whole, with the head, or streamed: the status, the body read to its end,
// or the error of the call or of its body.
struct Outcome {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> error;
};

enum class Call : std::uint8_t { whole, with_head, streamed };

Outcome call_by(const http::Client& client, Call how, std::string url) {
  http::Request request{std::move(url), {}, R"({"q":1})"};
  Outcome out;
  if (how == Call::streamed) {
    auto collected = block_on(stream_all(&client, std::move(request)));
    if (!collected) return Outcome{0, {}, collected.error().text()};
    out = Outcome{collected->status, collected->bytes, std::nullopt};
    if (collected->error) out.error = collected->error->text();
    return out;
  }
  if (how == Call::with_head) {
    auto call = [](const http::Client* c,
                   http::Request r) -> rt::Task<std::expected<http::HeadAndBody, http::Error>> {
      auto result = co_await c->post_with_head(std::move(r));
      co_return result;
    };
    auto result = block_on(call(&client, std::move(request)));
    if (!result) return Outcome{0, {}, result.error().text()};
    out.status = result->head.status;
    if (result->body) {
      out.body = *result->body;
    } else {
      out.error = result->body.error().text();
    }
    return out;
  }
  auto response = block_on(post(&client, std::move(request)));
  if (!response) return Outcome{0, {}, response.error().text()};
  return Outcome{response->status, response->body, std::nullopt};
}

struct LyingCodingCase {
  const char* name;
  const char* coding;  // claimed by the redirect for a body in plain text
  Framing framing;     // of the redirect's body
  bool landing_lies;   // the landing page claims gzip for plain text as well
  Call how;
};

class LyingCodingTest : public HttpTest, public ::testing::WithParamInterface<LyingCodingCase> {};

// Nobody reads the body of a redirect that is followed, so a body that
// cannot be decoded there does not fail the call; the answer's own body
// still does.
TEST_P(LyingCodingTest, OnlyTheAnswersOwnBodyMustDecode) {
  const LyingCodingCase& c = GetParam();
  server.on_request([&](const RecordedRequest& r) {
    if (r.target == "/landing") {
      Reply reply = Reply::json(200, R"({"landed":true})");
      if (c.landing_lies) reply.headers.emplace_back("Content-Encoding", "gzip");
      return reply;
    }
    Reply reply = Reply::redirect(307, "/landing");
    reply.framing = c.framing;
    reply.headers.emplace_back("Content-Encoding", c.coding);
    reply.frames = {Frame{"moved to /landing, not compressed at all"}};
    return reply;
  });
  const Outcome outcome = call_by(client, c.how, server.url("/start"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u) << outcome.error.value_or("");
  EXPECT_EQ(requests[1].target, "/landing");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"q":1})");
  if (c.landing_lies) {
    // The head came, so the failure is the body's, as for any such answer.
    EXPECT_EQ(outcome.status, c.how == Call::whole ? 0 : 200);
    EXPECT_EQ(outcome.error, "error decoding response body");
    return;
  }
  EXPECT_EQ(outcome.error, std::nullopt);
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body, R"({"landed":true})");
}

const LyingCodingCase lying_coding_cases[] = {
    {"gzip_length_whole", "gzip", Framing::content_length, false, Call::whole},
    {"gzip_length_with_head", "gzip", Framing::content_length, false, Call::with_head},
    {"gzip_length_streamed", "gzip", Framing::content_length, false, Call::streamed},
    {"gzip_chunked_whole", "gzip", Framing::chunked, false, Call::whole},
    {"gzip_chunked_streamed", "gzip", Framing::chunked, false, Call::streamed},
    {"gzip_close_streamed", "gzip", Framing::close_delimited, false, Call::streamed},
    {"deflate_length_whole", "deflate", Framing::content_length, false, Call::whole},
    {"unknown_coding_whole", "x-unheard-of", Framing::content_length, false, Call::whole},
    {"landing_lies_too_whole", "gzip", Framing::content_length, true, Call::whole},
    {"landing_lies_too_with_head", "gzip", Framing::content_length, true, Call::with_head},
    {"landing_lies_too_streamed", "gzip", Framing::content_length, true, Call::streamed},
};

INSTANTIATE_TEST_SUITE_P(Redirects, LyingCodingTest, ::testing::ValuesIn(lying_coding_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The client never asks to switch protocols, so a 101 is no answer: what
// follows it is not HTTP and must not pass for a body. The call fails with
// a text of its own.
TEST_F(HttpTest, AnUnsolicitedSwitchOfProtocolsFailsTheCall) {
  server.on_request([](const RecordedRequest&) {
    Reply reply;
    reply.status = 101;
    reply.headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}};
    reply.framing = Framing::none;
    reply.frames = {Frame{std::string(64, '\0')}};
    return reply;
  });
  for (Call how : {Call::whole, Call::with_head, Call::streamed}) {
    SCOPED_TRACE(static_cast<int>(how));
    const Outcome outcome = call_by(client, how, server.url("/switch"));
    EXPECT_EQ(outcome.error,
              "unsolicited protocol switch (101) for url (" + server.url("/switch") + ")");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.body, "");
  }
}

// curl reads a URL up to its first NUL, so the request would go elsewhere
// than the caller named, and an error text would carry the NUL.
TEST_F(HttpTest, AUrlHoldingANulIsABuilderError) {
  const std::string url = server.url("/v1") + std::string(1, '\0') + "/chat/completions";
  const Outcome outcome = call_by(client, Call::whole, url);
  EXPECT_EQ(outcome.error, "builder error");
  EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------
// Cancellation

TEST_F(HttpTest, CancellingTheCallFromAnotherThreadClosesTheConnection) {
  server.on_request([](const RecordedRequest&) {
    Reply reply;
    reply.stall_before_head = true;
    return reply;
  });
  auto call = [](const http::Client* c, std::string url) -> rt::Task<void> {
    http::Request request{std::move(url), {}, "{}"};
    auto r = co_await c->post(std::move(request));
    static_cast<void>(r);
    ADD_FAILURE() << "a cancelled call must not complete";
  };
  rt::TaskHandle handle = rt::spawn(call(&client, server.url("/x")));
  ASSERT_TRUE(server.wait_for_requests(1, 30s));
  std::thread([handle] { handle.cancel(); }).join();
  ASSERT_TRUE(handle.wait_for(30s));
  EXPECT_TRUE(server.wait_for_abandoned(1, 30s));
}

TEST_F(HttpTest, DeadlineAbandonsTheExchange) {
  server.on_request([](const RecordedRequest&) {
    Reply reply;
    reply.stall_before_head = true;
    return reply;
  });
  auto call = [](const http::Client* c, std::string url) -> rt::Task<bool> {
    http::Request request{std::move(url), {}, "{}"};
    auto r = co_await rt::with_deadline(rt::Clock::now() + 200ms, c->post(std::move(request)));
    co_return r.has_value();
  };
  EXPECT_FALSE(block_on(call(&client, server.url("/x"))));
  EXPECT_TRUE(server.wait_for_abandoned(1, 30s));
}

// ---------------------------------------------------------------------------
// Environment: proxies and certificates

TEST(HttpEnvironment, ReadsBothCases) {
  struct Case {
    const char* variable;
    std::string http::Environment::*field;
  };
  const Case cases[] = {
      {"http_proxy", &http::Environment::http_proxy},
      {"HTTP_PROXY", &http::Environment::http_proxy},
      {"https_proxy", &http::Environment::https_proxy},
      {"HTTPS_PROXY", &http::Environment::https_proxy},
      {"all_proxy", &http::Environment::all_proxy},
      {"ALL_PROXY", &http::Environment::all_proxy},
      {"no_proxy", &http::Environment::no_proxy},
      {"NO_PROXY", &http::Environment::no_proxy},
      {"SSL_CERT_FILE", &http::Environment::ssl_cert_file},
      {"SSL_CERT_DIR", &http::Environment::ssl_cert_dir},
  };
  const char* all[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",   "all_proxy",
                       "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "SSL_CERT_FILE", "SSL_CERT_DIR"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : all) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(name);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    setenv(c.variable, "value-1", 1);
    EXPECT_EQ(http::Environment::from_process().*c.field, "value-1");
    unsetenv(c.variable);
  }
  for (const auto& [name, value] : saved)
    if (value) setenv(name.c_str(), value->c_str(), 1);
}

TEST(HttpProxy, GoesThroughTheProxyUnlessExcluded) {
  ScriptedServer proxy;
  ScriptedServer origin;
  http::ClientOptions options = plain_options();
  options.environment.http_proxy = proxy.url("");
  http::Client via_proxy(options);
  ASSERT_TRUE(post_now(via_proxy, "http://upstream.velmar.invalid/v1/chat"));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://upstream.velmar.invalid/v1/chat");

  options.environment.no_proxy = "127.0.0.1";
  http::Client bypass(options);
  ASSERT_TRUE(post_now(bypass, origin.url("/direct")));
  EXPECT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

class HttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("velmar-tls-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    // tests/tls_certs.sh, found from where this file lies: tests/cpp/platform/.
    const std::filesystem::path script_path =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
        "tls_certs.sh";
    const std::string script =
        "bash '" + script_path.string() + "' '" + dir_->string() + "' >/dev/null 2>&1";
    made_ = std::system(script.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(*dir_, ignored);
    delete dir_;
  }
  void SetUp() override {
    if (!made_) GTEST_FAIL() << "openssl could not make the test certificates";
  }
  static std::string path(const char* name) { return (*dir_ / name).string(); }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline bool made_ = false;
};

TEST_F(HttpTls, TrustsACertificateFromSslCertFile) {
  ScriptedServer server(velmar_test::ServerOptions{.bind_host = "127.0.0.1",
                                                   .tls_cert_file = path("server.pem"),
                                                   .tls_key_file = path("server.key")});
  http::ClientOptions options = plain_options();
  options.environment.ssl_cert_file = path("ca.pem");
  http::Client client(options);
  auto response = post_now(client, server.url("/v1/x"));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(server.url("/v1/x").starts_with("https://"));
}

// A TLS server, a plain one, and a client that trusts the first.
class HttpTlsRedirect : public HttpTls {
 protected:
  static http::ClientOptions trusting() {
    http::ClientOptions options = plain_options();
    options.environment.ssl_cert_file = path("ca.pem");
    return options;
  }

  ScriptedServer secure{velmar_test::ServerOptions{.bind_host = "127.0.0.1",
                                                   .tls_cert_file = path("server.pem"),
                                                   .tls_key_file = path("server.key")}};
  ScriptedServer plain;
  http::Client client{trusting()};
};

TEST_F(HttpTlsRedirect, FromHttpsToHttpIsRefused) {
  const std::string same_port = "http://127.0.0.1:" + std::to_string(secure.port()) + "/landing";
  for (const std::string& location : {plain.url("/landing"), same_port}) {
    for (std::uint16_t status : redirect_statuses) {
      SCOPED_TRACE(location + ", " + std::to_string(status));
      secure.on_request([&](const RecordedRequest&) { return Reply::redirect(status, location); });
      auto response = block_on(post(&client, origin_bound_request(secure.url("/start"))));
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().text(),
                "error following redirect for url (" + secure.url("/start") + ")");
    }
  }
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(HttpTlsRedirect, FromHttpToHttpsLeavesTheOriginHeadersBehind) {
  const std::string target = secure.url("/landing");
  plain.on_request([&](const RecordedRequest&) { return Reply::redirect(308, target); });
  auto response = block_on(post(&client, origin_bound_request(plain.url("/start"))));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  expect_origin_headers(secure.requests().at(0), false);
}

TEST_F(HttpTls, RefusesAnUntrustedCertificate) {
  ScriptedServer server(velmar_test::ServerOptions{.bind_host = "127.0.0.1",
                                                   .tls_cert_file = path("server.pem"),
                                                   .tls_key_file = path("server.key")});
  http::Client client(plain_options());  // the system store does not know the test CA
  auto response = post_now(client, server.url("/v1/x"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "error sending request for url (" + server.url("/v1/x") + ")");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
