// The cost tree of one agent run, in neutral units only (no money). The module
// publishes the format; the folding into a tree happens in consumers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/stats.hpp"

namespace velmar_core::stats {

// One (step, parent) pair of a run. A step name is unique only per parent, so
// one step name under two parents gives two nodes. There is no latency here:
// percentiles do not merge across nodes.
struct RunUsageNodeV1 {
  std::string step_id{};  // NONE_KEY for events without a step
  // A parent that names no step of the run makes this node an orphan, which
  // surfaces as a root.
  std::optional<std::string> parent_id{};
  UsageAggregateV1 own{};     // calls attributed directly to this step
  UsageAggregateV1 rollup{};  // own plus every descendant's own
  std::vector<RunUsageNodeV1> children{};
  bool operator==(const RunUsageNodeV1&) const = default;
};

struct RunCostTreeV1 {
  std::string run_id{};
  // Always the sum of the root rollups: cycles and orphans are re-rooted, never dropped.
  UsageAggregateV1 total{};
  std::vector<RunUsageNodeV1> roots{};
  bool operator==(const RunCostTreeV1&) const = default;
};

}  // namespace velmar_core::stats
