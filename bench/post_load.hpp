// What the POST-rate benches share: one small chat request and the counters
// their workers claim calls from and report into.
#pragma once

#include <atomic>

namespace velmar_bench {

inline constexpr const char* request_body =
    R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"Say hello."}],"stream":false})";

struct Counters {
  std::atomic<long> next{0};
  std::atomic<long> ok{0};
  std::atomic<long> failed{0};
};

}  // namespace velmar_bench
