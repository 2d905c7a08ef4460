/*
 * Tests the typed provider runtime: how host-given seconds become bounded waits, how a transport
 * config becomes resilience settings and default headers, how each family's bearer flag routes the
 * API key, how catalog names resolve to slugs, and when a handle refuses an expiring credential.
 * End-to-end tests then drive a handle against the scripted loopback server, once for a completion
 * that needs a retry and once for a chunked stream, checking both the request sent and the usage
 * reported. A last test forks while another thread is inside the first make of a process-wide
 * object. It coordinates through the once hooks and atomics, and each forked process reports its
 * result only through its exit code.
 */
#include "providers/runtime.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "platform/handover.hpp"
#include "platform/json.hpp"
#include "platform/once.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/framing.hpp"
#include "tests/cpp/support/http_server.hpp"
#include "tests/cpp/support/json_text.hpp"
#include "tests/cpp/support/typed_calls.hpp"

namespace {

using velmar_test::collect;
using velmar_test::request_of;
namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
namespace rt = velmar_platform::rt;
namespace typed = velmar_providers::typed;
using std::chrono::nanoseconds;
using velmar_providers::ProviderError;
using velmar_test::block_on;
using velmar_test::parsed;
using Event = chat::ChatStreamEventV1;

// Each case traces one input through host_seconds. Absent falls back to 120 s. Negatives, zero,
// NaN and 0.0004 are all raised to the 1 ms floor. 0.0015 keeps its sub-millisecond part as
// 1,500,000 ns. Infinity, 1e300 and 2^64 are capped at max_host_wait.
TEST(HostSeconds, FloorsCeilingsAndDefaults) {
  constexpr nanoseconds fallback = std::chrono::seconds(120);
  constexpr nanoseconds floor = std::chrono::milliseconds(1);
  struct Case {
    std::string name;
    std::optional<double> seconds;
    nanoseconds expected;
  };
  const std::vector<Case> cases{
      {"absent", std::nullopt, fallback},
      {"negative", -5.0, floor},
      {"zero", 0.0, floor},
      {"NaN", std::nan(""), floor},
      {"under a millisecond", 0.0004, floor},
      {"a millisecond and a half", 0.0015, nanoseconds(1'500'000)},
      {"fractional", 2.5, std::chrono::milliseconds(2500)},
      {"infinite", std::numeric_limits<double>::infinity(), typed::max_host_wait},
      {"1e300", 1e300, typed::max_host_wait},
      {"2^64", 18446744073709551616.0, typed::max_host_wait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(typed::host_seconds(c.seconds, fallback), c.expected);
  }
  // The ceiling can be added to any reading of the clock.
  EXPECT_LT(rt::Clock::now().time_since_epoch(), rt::Clock::duration::max() - typed::max_host_wait);
}

// A default config gives no retries, a 120 s call timeout, 90 s idle, 30 s open and a 200 ms base
// backoff. Then a negative timeout is floored to 1 ms and an infinite idle timeout is capped at
// max_host_wait, matching the host_seconds cases above.
TEST(ProviderRuntime, ResilienceFromTheHostsSettings) {
  typed::ProviderTransportConfig config;
  auto settings = typed::resilience_settings(config);
  EXPECT_EQ(settings.max_retries, 0u);
  EXPECT_EQ(settings.call_timeout, std::chrono::seconds(120));
  EXPECT_EQ(settings.stream_idle_timeout, std::chrono::seconds(90));
  EXPECT_EQ(settings.stream_open_timeout, std::chrono::seconds(30));
  EXPECT_EQ(settings.base_backoff, std::chrono::milliseconds(200));

  // Only these three fields change, so only their settings are checked again.
  config.max_retries = 3;
  config.timeout_secs = -5;
  config.stream_idle_timeout_secs = std::numeric_limits<double>::infinity();
  settings = typed::resilience_settings(config);
  EXPECT_EQ(settings.max_retries, 3u);
  EXPECT_EQ(settings.call_timeout, std::chrono::milliseconds(1));
  EXPECT_EQ(settings.stream_idle_timeout, typed::max_host_wait);
}

// For each of the three kinds, header names the transport sets itself are matched regardless of
// case and dropped from the host's defaults. Authorization, CONTENT-TYPE, x-api-key,
// Anthropic-Version and Host all go, leaving only X-Custom.
TEST(ProviderRuntime, TransportOwnedDefaultHeadersAreDropped) {
  for (const auto kind : {typed::TransportKind::OpenAiCompat, typed::TransportKind::Anthropic,
                          typed::TransportKind::Ollama}) {
    SCOPED_TRACE(static_cast<int>(kind));
    typed::ProviderTransportConfig config;
    config.kind = kind;
    config.base_url = "http://127.0.0.1:9";
    config.headers = {{"Authorization", "Bearer host"},
                      {"CONTENT-TYPE", "text/plain"},
                      {"x-api-key", "k"},
                      {"X-Custom", "kept"},
                      {"Anthropic-Version", "1"},
                      {"Host", "elsewhere"}};
    const auto transport = typed::family_transport(config);
    EXPECT_EQ(transport->default_headers(), (velmar_platform::http::Headers{{"X-Custom", "kept"}}));
  }
}

// The row's bearer flag is the one its transport maker reads: set through the
// row, it moves the key from the family's own header to "authorization".
TEST(ProviderRuntime, EachFamilysBearerFlagReachesItsTransport) {
  namespace family = velmar_providers::family;
  // Counts rows that have a bearer flag, so the final check fails if a keyed family is added or
  // removed.
  int keyed_families = 0;
  for (const family::Row& row : family::all()) {
    // A row without a bearer flag has no key header to switch, so it is skipped.
    if (row.bearer_flag == nullptr) continue;
    ++keyed_families;
    for (const bool bearer : {false, true}) {
      SCOPED_TRACE(std::string(row.slug) + (bearer ? " bearer" : " key header"));
      typed::ProviderTransportConfig config{
          .kind = row.kind, .base_url = "http://127.0.0.1:9", .api_key = "sk-1"};
      // bearer_flag is a pointer to a bool member of the config, so this sets exactly the field
      // the row names.
      config.*row.bearer_flag = bearer;
      const auto transport = typed::family_transport(config);
      auto prepared = transport->prepare({.model = "m", .body = json::Value::empty_object()},
                                         velmar_providers::transport::Operation::complete);
      ASSERT_TRUE(prepared.has_value()) << prepared.error().display();
      std::optional<std::string> authorization;
      int key_headers = 0;
      // Any header other than authorization that carries the raw key counts as the family's own
      // key header. With bearer on, the key must appear only as "Bearer sk-1" and in no other
      // header.
      for (const auto& header : prepared->headers) {
        if (header.name == "authorization")
          authorization = header.value;
        else if (header.value == "sk-1")
          ++key_headers;
      }
      EXPECT_EQ(authorization, bearer ? std::optional<std::string>("Bearer sk-1") : std::nullopt);
      EXPECT_EQ(key_headers, bearer ? 0 : 1);
    }
  }
  EXPECT_EQ(keyed_families, 2);  // Anthropic and Gemini
}

// openai_compat keeps the given slug as written. known_openai_compat trims and lowercases the name
// before the catalog lookup. Unknown names, including the empty one and near misses like OPENAI2,
// fail with invalid_request quoting the name untrimmed.
TEST(ProviderRuntime, SlugsAndCatalogNames) {
  auto given = typed::ProviderRuntime::openai_compat("Moonshot", "http://127.0.0.1:9", "k", {});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->slug(), "Moonshot");
  auto known = typed::ProviderRuntime::known_openai_compat(" Moonshot ", "kimi-k2", "k", {});
  ASSERT_TRUE(known) << known.error().display();
  EXPECT_EQ(known->slug(), "moonshot");
  for (const std::string_view name : {" Nowhere ", "", "OPENAI2"}) {
    auto unknown = typed::ProviderRuntime::known_openai_compat(name, "m", "k", {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              ProviderError::invalid_request("unknown catalog provider: " + std::string(name)));
  }
}

// The handle from openai_compat passes the credential check. Wrapped with an expiry, a credential
// 20 s or 30 s ahead is refused, 120 s ahead is accepted, 0 is refused, and the largest value is
// accepted.
TEST(ProviderHandle, CredentialExpiry) {
  auto handle = typed::ProviderRuntime::openai_compat("openai", "http://127.0.0.1:9", "k", {});
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->check_credential());
  // Wall-clock seconds since the epoch, so each expiry below is a number of seconds from now.
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  struct Case {
    std::uint64_t expiry;
    bool usable;
  };
  for (const Case& c : std::vector<Case>{{now + 20, false},
                                         {now + 30, false},
                                         {now + 120, true},
                                         {0, false},
                                         {std::numeric_limits<std::uint64_t>::max(), true}}) {
    SCOPED_TRACE(c.expiry);
    // Wraps the same chat provider with the case's expiry, so only the expiry differs from the
    // handle above.
    const typed::ProviderHandle expiring(handle->chat_provider(), c.expiry);
    const auto checked = expiring.check_credential();
    EXPECT_EQ(checked.has_value(), c.usable);
    if (!c.usable) {
      EXPECT_EQ(checked.error(), ProviderError::auth());
      // Nothing is sent with a refused credential.
      const auto refused =
          block_on(expiring.complete_with(request_of(R"({"model":"m","messages":[]})"), {}));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), ProviderError::auth());
    }
  }
}

// ---------------------------------------------------------------------------
// End to end, against the scripted loopback server.

constexpr std::string_view completion_body =
    R"({"id":"c1","model":"gpt","choices":[{"message":{"content":"Hello"},"finish_reason":"stop"}],
        "usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11,
                 "prompt_tokens_details":{"cached_tokens":4}}})";

// The first request gets 503 and the second gets the completion. With max_retries 1, the call
// succeeds on its second attempt and usage counts two attempts.
TEST(EndToEnd, CompletionThroughTheHandle) {
  velmar_test::ScriptedServer server;
  std::size_t calls = 0;
  server.on_request([&](const velmar_test::RecordedRequest&) {
    return ++calls == 1 ? velmar_test::Reply::json(503, R"({"error":"busy"})")
                        : velmar_test::Reply::json(200, std::string(completion_body));
  });
  typed::HandleSettings settings;
  settings.max_retries = 1;
  // The host's Authorization default is dropped and replaced by the bearer key. X-Default is kept,
  // and the per-call X-Call is added on top.
  settings.headers = {{"Authorization", "Bearer not-this"}, {"X-Default", "d"}};
  std::optional<typed::ProviderHandle> copy;
  {
    auto handle =
        typed::ProviderRuntime::openai_compat("openai", server.url("/v1/"), "sk-test", settings);
    ASSERT_TRUE(handle);
    copy = *handle;  // a clone keeps the stack after the original is gone
  }

  auto response = block_on(
      copy->complete_with(request_of(R"({"model":"gpt","messages":[{"role":"user","content":"Hi"}],
                     "include_native_response":false})"),
                          {{"X-Call", "c"}}));
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->id, "c1");
  EXPECT_EQ(response->output.content, chat::MessageContent{"Hello"});
  EXPECT_EQ(response->finish_reason, chat::FinishReasonV1::Stop);
  EXPECT_TRUE(response->extensions.empty());
  // 5 is the 9 prompt tokens less the 4 cached ones, which are reported separately as
  // cache_read_tokens.
  EXPECT_EQ(response->usage.tokens_in, 5u);
  EXPECT_EQ(response->usage.cache_read_tokens, 4u);
  EXPECT_EQ(response->usage.attempts, 2u);
  EXPECT_EQ(response->usage.outcome, "success");
  EXPECT_TRUE(response->usage.duration_ms.has_value());
  EXPECT_EQ(response->usage.duration_source, chat::LatencySource::Boundary);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The base URL's trailing slash joins chat/completions without doubling.
  EXPECT_EQ(requests[1].target, "/v1/chat/completions");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[1].header("x-default"), "d");
  EXPECT_EQ(requests[1].header("x-call"), "c");
  // The body is compared after parsing and re-serializing, which sorts the keys.
  // include_native_response is not sent, and stream is false.
  EXPECT_EQ(json::to_string(parsed(requests[1].body)),
            R"({"messages":[{"content":"Hi","role":"user"}],"model":"gpt","stream":false})");
}

// One SSE payload is split mid-string across the first two chunks, yet the reader still yields
// "Hello" as a single delta. The usage arrives in a final frame before [DONE].
TEST(EndToEnd, StreamThroughTheHandle) {
  velmar_test::ScriptedServer server;
  server.on_request([](const velmar_test::RecordedRequest&) {
    velmar_test::Reply reply;
    reply.headers = {{"Content-Type", "text/event-stream"}};
    reply.framing = velmar_test::Framing::chunked;
    reply.frames = {
        {"data: {\"id\":\"c1\",\"model\":\"gpt\",\"choices\":[{\"delta\":{\"content\":\"He"},
        {"llo\"}}]}\n\ndata: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"},
        {"data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":2,"
         "\"prompt_tokens_details\":{\"cached_tokens\":4}}}\n\ndata: [DONE]\n\n"},
    };
    return reply;
  });
  // An empty API key means no authorization header is sent, as checked at the end.
  auto handle = typed::ProviderRuntime::openai_compat("openai", server.url(""), "", {});
  ASSERT_TRUE(handle);
  auto opened = block_on(handle->stream_with(request_of(R"({"model":"gpt","messages":[]})"), {}));
  ASSERT_TRUE(opened) << opened.error().display();
  const auto items = collect(std::move(*opened));

  // The first frame made the cache-read status known ("absent" so far), so a
  // zero usage event announces it before the first event after the start.
  ASSERT_EQ(items.size(), 5u) << testing::PrintToString(velmar_test::framing::render(items));
  EXPECT_EQ(velmar_test::framing::render({items[0], items[2], items[3]}),
            velmar_test::framing::render({Event{Event::ResponseStart{"c1", "gpt"}},
                                          Event{Event::TextDelta{"Hello"}},
                                          Event{Event::Finish{chat::FinishReasonV1::Stop}}}));
  struct Expected {
    std::uint64_t tokens_in;
    std::uint64_t cache_read;
    chat::UsageCompleteness completeness;
    velmar_core::cache_read::CacheReadStatus status;
  };
  using velmar_core::cache_read::CacheReadStatus;
  // Index 1 is the zero usage that announces cached tokens as absent so far. Index 4 carries the
  // final counts: 9 prompt tokens less 4 cached gives tokens_in 5.
  const std::vector<std::pair<std::size_t, Expected>> usages{
      {1, {0, 0, chat::UsageCompleteness::Unavailable, CacheReadStatus::Absent}},
      {4, {5, 4, chat::UsageCompleteness::Final, CacheReadStatus::Reported}}};
  for (const auto& [index, expected] : usages) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(items[index]);
    const auto* usage = std::get_if<Event::Usage>(&items[index]->value);
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->usage.tokens_in, expected.tokens_in);
    EXPECT_EQ(usage->usage.cache_read_tokens, expected.cache_read);
    EXPECT_EQ(usage->usage.completeness, expected.completeness);
    EXPECT_EQ(usage->usage.cache_read_observation,
              velmar_core::cache_read::origin(expected.status));
    EXPECT_EQ(usage->usage.attempts, 1u);
    EXPECT_EQ(usage->usage.duration_source, chat::LatencySource::Boundary);
    EXPECT_EQ(usage->usage.time_to_first_token_source, chat::LatencySource::Boundary);
    // Both latencies are present, and the first token is timed no later than the whole duration.
    EXPECT_LE(*usage->usage.time_to_first_token_ms, *usage->usage.duration_ms);
  }

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  // Streaming adds stream true and asks, through stream_options, for usage inside the stream.
  EXPECT_EQ(
      json::to_string(parsed(requests[0].body)),
      R"({"messages":[],"model":"gpt","stream":true,"stream_options":{"include_usage":true}})");
}

// ---------------------------------------------------------------------------
// fork() while another thread makes a process-wide object.
//
// Not under the sanitizers: their runtimes are not fork-safe in a process
// that has threads (ThreadSanitizer also refuses to start threads in such a
// child), and this test starts threads in the child of one.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)

// The exit code of `pid`, or nullopt when it did not exit within `timeout`
// (it is then killed) or was killed by a signal.
std::optional<int> exit_code_within(pid_t pid, std::chrono::milliseconds timeout) {
  // ended starts true, so that without a pidfd, waitpid below blocks until the child ends.
  bool ended = true;
  // pidfd_open is called through syscall. Its descriptor turns readable once the process exits,
  // which lets poll wait with a timeout.
  if (int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); fd >= 0) {
    pollfd ready{fd, POLLIN, 0};
    ended = ::poll(&ready, 1, static_cast<int>(timeout.count())) == 1;
    ::close(fd);
  }  // else the kernel has no pidfd and a hang stalls here instead of failing
  // A child still running at the timeout is killed so waitpid can reap it, but the result stays
  // nullopt.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  // A failed wait, a timeout or a death by signal each give nullopt.
  if (::waitpid(pid, &status, 0) != pid || !ended || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// Uses every process-wide object a typed call from the host needs. No gtest
// assertions: this also runs in forked children, which report by exit code.
bool typed_call_succeeds(const std::string& url) {
  try {
    // Touching the handover queue makes that process-wide object as part of the call path.
    static_cast<void>(velmar_platform::handover::Queue::get().drain_pending());
    auto handle = typed::ProviderRuntime::openai_compat("openai", url, "", {});
    if (!handle) return false;
    auto request = chat::deserialize_chat_request(R"({"model":"gpt","messages":[]})");
    if (!request) return false;
    // block_on is given a 20 s bound.
    auto response =
        block_on(handle->complete_with(std::move(*request), {}), std::chrono::seconds(20));
    return response && response->id == "c1";
  } catch (...) {
    return false;
  }
}

// The make of the object named `held_object` waits, the first time only,
// until a fork has begun; the hooks use atomics alone, as a forked child
// inherits them.
constinit std::string_view held_object;
// exchange on this flag lets only the first make of the held object block.
constinit std::atomic<bool> hold_taken{false};
constinit std::atomic<bool> maker_inside{false};
constinit std::atomic<bool> fork_begun{false};

// Runs as the first once hook when a make begins. For the held object, the first caller announces
// itself through maker_inside. It then blocks until fork_begins sets fork_begun, which keeps the
// make unfinished while the fork starts.
void hold_the_first_make(std::string_view name) {
  if (name != held_object || hold_taken.exchange(true)) return;
  maker_inside = true;
  maker_inside.notify_all();
  fork_begun.wait(false);
}

// Runs as the second once hook and releases the maker held above.
void fork_begins() {
  fork_begun = true;
  fork_begun.notify_all();
}

// Exit codes of the forked test process, decoded by the failure message in the test.
enum Verdict : int { passed, grandchild_failed, grandchild_hung, first_call_failed };

// Run in a freshly forked process, which makes every object anew: one thread
// makes its first typed call, and while it is inside the make of `object`,
// the process forks; the grandchild then makes a typed call of its own.
Verdict fork_during_first_use(std::string_view object, const std::string& url) {
  // Set before the hooks are installed and the thread starts, so the hook sees the right name.
  held_object = object;
  velmar_platform::once::set_test_hooks({hold_the_first_make, fork_begins});
  bool first_ok = false;
  std::thread first([&] { first_ok = typed_call_succeeds(url); });
  // Waits until the first thread is inside the held make, so the fork below happens mid-make.
  maker_inside.wait(false);
  const pid_t grandchild = ::fork();
  // The grandchild keeps only the forking thread. It exits 0 only if its own typed call succeeds.
  if (grandchild == 0) ::_exit(typed_call_succeeds(url) ? 0 : 1);
  // A failed fork counts as a grandchild failure.
  const auto code = grandchild < 0 ? std::optional<int>(1)
                                   : exit_code_within(grandchild, std::chrono::seconds(30));
  // Joined only after the grandchild is judged. The first thread was released when the fork began.
  first.join();
  if (!code) return grandchild_hung;
  if (*code != 0) return grandchild_failed;
  return first_ok ? passed : first_call_failed;
}

// Each object is tried in a fresh forked process, because the first make in a process is what must
// be interrupted. The verdict comes back as that process's exit code within 60 s.
TEST(ProcessWideObjects, AChildForkedDuringTheFirstMakeMakesItsOwn) {
  velmar_test::ScriptedServer server;
  server.on_request([](const velmar_test::RecordedRequest&) {
    return velmar_test::Reply::json(200, std::string(completion_body));
  });
  for (std::string_view object : {"runtime", "http lanes", "deadline watch", "handover queue"}) {
    SCOPED_TRACE(object);
    const pid_t process = ::fork();
    ASSERT_GE(process, 0);
    if (process == 0) ::_exit(fork_during_first_use(object, server.url("/v1/")));
    EXPECT_EQ(exit_code_within(process, std::chrono::seconds(60)), passed)
        << "1: the grandchild's call failed, 2: the grandchild hung, 3: the first call failed,"
           " none: the process hung";
  }
}
#endif

}  // namespace
