// Buffered completions through the whole transport stack against a local
// server, beside the bare HTTP exchange they stand on.
//
//   transport_bench BASE_URL REQUESTS CONCURRENCY
//     BASE_URL + "/chat/completions" answers a chat completion. Runs REQUESTS
//     calls from CONCURRENCY tasks two ways, in alternating rounds: a bare
//     POST of the request text plus a JSON read of the answer, and `complete`
//     through the resilience decorator over the OpenAI-compatible transport
//     (message check, header merge, body rewrite, deadline race, breaker,
//     usage read). The transport alone runs beside them, to show where the
//     time goes. Prints "bare_rps=B transport_rps=T stack_rps=S ratio=R
//     failed=F", R being S / B.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/post_load.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/rt.hpp"
#include "providers/openai.hpp"
#include "providers/resilience.hpp"

namespace {

namespace rt = velmar_platform::rt;
namespace http = velmar_platform::http;
namespace json = velmar_platform::json;
namespace providers = velmar_providers;

using velmar_bench::Counters;
using velmar_bench::request_body;

rt::Task<void> bare_worker(std::shared_ptr<http::Client> client, std::string url, long total,
                           std::shared_ptr<Counters> counters) {
  for (;;) {
    if (counters->next.fetch_add(1) >= total) co_return;
    http::Request request{url, {{"authorization", "Bearer bench"}}, request_body};
    auto response = co_await client->post(std::move(request));
    bool good = response && response->status == 200 && json::parse(response->body).has_value();
    ++(good ? counters->ok : counters->failed);
  }
}

rt::Task<void> stack_worker(std::shared_ptr<const providers::Provider> provider,
                            std::shared_ptr<const json::Value> body, long total,
                            std::shared_ptr<Counters> counters) {
  for (;;) {
    if (counters->next.fetch_add(1) >= total) co_return;
    providers::ProviderRequest request{.model = "gpt-4o-mini", .body = *body};
    auto response = co_await provider->complete(std::move(request));
    ++(response && response->status == 200 ? counters->ok : counters->failed);
  }
}

template <typename Spawn>
double run(int concurrency, Spawn spawn_one) {
  auto start = std::chrono::steady_clock::now();
  std::vector<rt::TaskHandle> tasks;
  for (int i = 0; i < concurrency; ++i) tasks.push_back(spawn_one());
  for (auto& t : tasks)
    if (!t.wait_for(std::chrono::minutes(5))) std::fprintf(stderr, "a worker did not finish\n");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: transport_bench BASE_URL REQUESTS CONCURRENCY\n");
    return 2;
  }
  const std::string base_url = argv[1];
  const long total = std::atol(argv[2]);
  const int concurrency = std::atoi(argv[3]);
  http::ClientOptions options;
  options.environment = http::Environment{};  // straight to the local server, never via a proxy

  auto client = std::make_shared<http::Client>(options);
  const std::string url = base_url + "/chat/completions";
  auto transport =
      std::make_shared<providers::openai::OpenAiCompat>("openai", base_url, "bench", options);
  auto stack = std::make_shared<providers::resilience::ResilientProvider>(
      transport, std::make_shared<providers::resilience::CircuitBreaker>());
  auto body = std::make_shared<const json::Value>(*json::parse(request_body));

  long failed = 0;
  auto bare_round = [&](long calls) {
    auto counters = std::make_shared<Counters>();
    double seconds =
        run(concurrency, [&] { return rt::spawn(bare_worker(client, url, calls, counters)); });
    failed += counters->failed.load();
    return seconds;
  };
  auto provider_round = [&](std::shared_ptr<const providers::Provider> provider, long calls) {
    auto counters = std::make_shared<Counters>();
    double seconds =
        run(concurrency, [&] { return rt::spawn(stack_worker(provider, body, calls, counters)); });
    failed += counters->failed.load();
    return seconds;
  };

  bare_round(1000);  // opens each pool's connections
  provider_round(transport, 1000);
  provider_round(stack, 1000);
  failed = 0;
  // Alternating rounds, so that a change in the machine's load falls on all.
  constexpr int rounds = 4;
  double bare_seconds = 0;
  double transport_seconds = 0;
  double stack_seconds = 0;
  for (int i = 0; i < rounds; ++i) {
    bare_seconds += bare_round(total / rounds);
    transport_seconds += provider_round(transport, total / rounds);
    stack_seconds += provider_round(stack, total / rounds);
  }
  const double calls = static_cast<double>(total / rounds * rounds);
  const double bare_rps = calls / bare_seconds;
  const double stack_rps = calls / stack_seconds;
  std::printf("bare_rps=%.0f transport_rps=%.0f stack_rps=%.0f ratio=%.2f failed=%ld\n", bare_rps,
              calls / transport_seconds, stack_rps, stack_rps / bare_rps, failed);
  return failed == 0 ? 0 : 1;
}
