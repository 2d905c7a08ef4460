// Drives the HTTP client against a local server.
//
//   http_bench post URL REQUESTS CONCURRENCY
//     POSTs a small chat request REQUESTS times from CONCURRENCY tasks and
//     prints "rps=R ok=N failed=F seconds=S lanes=L" (L: the client's I/O
//     lanes in this process, "VELMAR_HTTP_LANES" overrides their number).
//   http_bench stall URL STREAMS
//     Opens STREAMS streamed POSTs of a large body, takes one frame of each
//     and then stops reading; prints the process's resident memory before and
//     at its peak: "streams=N baseline_rss_mib=B peak_rss_mib=P".
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/post_load.hpp"
#include "platform/http.hpp"
#include "platform/rt.hpp"

namespace {

namespace rt = velmar_platform::rt;
namespace http = velmar_platform::http;

using velmar_bench::Counters;
using velmar_bench::request_body;

rt::Task<void> worker(std::shared_ptr<http::Client> client, std::string url, long total,
                      std::shared_ptr<Counters> counters) {
  for (;;) {
    long i = counters->next.fetch_add(1);
    if (i >= total) co_return;
    http::Request request{url, {{"authorization", "Bearer bench"}}, request_body};
    auto response = co_await client->post(std::move(request));
    if (response && response->status == 200 && !response->body.empty())
      ++counters->ok;
    else
      ++counters->failed;
  }
}

// Runs `total` POSTs from `concurrency` tasks; seconds taken.
double run_posts(const std::shared_ptr<http::Client>& client, const std::string& url, long total,
                 int concurrency, Counters& out) {
  auto counters = std::make_shared<Counters>();
  auto start = std::chrono::steady_clock::now();
  std::vector<rt::TaskHandle> tasks;
  for (int i = 0; i < concurrency; ++i)
    tasks.push_back(rt::spawn(worker(client, url, total, counters)));
  for (auto& t : tasks)
    if (!t.wait_for(std::chrono::minutes(5))) std::fprintf(stderr, "a worker did not finish\n");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.ok = counters->ok.load();
  out.failed = counters->failed.load();
  return seconds;
}

long rss_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(status, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

rt::Task<void> stalled_stream(std::shared_ptr<http::Client> client, std::string url,
                              std::shared_ptr<std::atomic<int>> opened,
                              std::shared_ptr<std::atomic<bool>> release) {
  http::Request request{url, {}, request_body};
  auto response = co_await client->post_streaming(std::move(request));
  if (!response) co_return;
  auto first = co_await response->body->next();
  static_cast<void>(first);
  ++*opened;
  // The consumer stalls: nothing more is taken until the run is over.
  while (!*release) co_await rt::sleep(std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: http_bench post URL REQUESTS CONCURRENCY | stall URL STREAMS\n");
    return 2;
  }
  std::string mode = argv[1];
  std::string url = argv[2];
  http::ClientOptions options;
  options.environment = http::Environment{};  // straight to the local server, never via a proxy
  auto client = std::make_shared<http::Client>(options);

  if (mode == "post" && argc >= 5) {
    long total = std::atol(argv[3]);
    int concurrency = std::atoi(argv[4]);
    Counters warm;
    run_posts(client, url, 1000, concurrency, warm);  // opens the pool's connections
    Counters counters;
    double seconds = run_posts(client, url, total, concurrency, counters);
    std::printf("rps=%.0f ok=%ld failed=%ld seconds=%.3f lanes=%zu\n",
                static_cast<double>(counters.ok) / seconds, counters.ok.load(),
                counters.failed.load(), seconds, http::lane_count());
    return counters.failed == 0 ? 0 : 1;
  }
  if (mode == "stall") {
    int streams = std::atoi(argv[3]);
    rt::Runtime::get();
    long baseline = rss_kib("VmRSS");
    auto opened = std::make_shared<std::atomic<int>>(0);
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < streams; ++i)
      tasks.push_back(rt::spawn(stalled_stream(client, url, opened, release)));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (*opened < streams && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Give the transfers time to run into their pause; an unbounded client
    // would keep reading the large bodies meanwhile.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long peak = rss_kib("VmHWM");
    std::printf("streams=%d opened=%d baseline_rss_mib=%.1f peak_rss_mib=%.1f\n", streams,
                opened->load(), static_cast<double>(baseline) / 1024,
                static_cast<double>(peak) / 1024);
    *release = true;
    for (auto& t : tasks) t.cancel();
    for (auto& t : tasks) static_cast<void>(t.wait_for(std::chrono::seconds(30)));
    return *opened == streams ? 0 : 1;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
