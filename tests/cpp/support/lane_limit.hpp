// HTTP lanes small enough for a test to run full.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>

#include "platform/http.hpp"

namespace velmar_test {

// Makes this process's HTTP lanes, unless a call made them already, while the
// open-file soft limit is lowered to `files`, and puts the limit back at once.
// The lanes take their capacity from the limit as they are made, so a test
// can then run them full while the process keeps room under its own limit:
// the loopback servers hold the other end of every connection, and the
// sanitizer runtimes and the test runner open files too (a sanitizer that
// cannot open one reports faults that are not there). Returns the exchanges
// all lanes run at once; 0 when the lanes were made under another limit, or
// when the process's limit is below twice `files`, which a test running the
// lanes full would come near.
[[nodiscard]] inline std::size_t lanes_made_under_file_limit(rlim_t files) {
  rlimit saved{};
  if (getrlimit(RLIMIT_NOFILE, &saved) != 0 || saved.rlim_cur < 2 * files) return 0;
  const rlimit lowered{files, saved.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 0;
  const std::size_t lanes = velmar_platform::http::lane_count();
  const std::size_t per_lane = velmar_platform::http::max_connections_per_lane();
  setrlimit(RLIMIT_NOFILE, &saved);
  return per_lane == std::max<std::size_t>(8, files / 4 / lanes) ? per_lane * lanes : 0;
}

}  // namespace velmar_test
