// Token-count arithmetic. Counts come from providers and hosts unchecked (some
// paths have no plausibility ceiling, and hosts may pass up to 2^64-1), so
// every sum of counts goes through this one helper: an overflow pins the total
// at the maximum instead of wrapping to a small number that would make an
// overspent budget look unspent.
#pragma once

#include <cstdint>
#include <limits>

namespace velmar_core::tokens {

inline constexpr std::uint64_t max_count = std::numeric_limits<std::uint64_t>::max();

// a + b, saturating at 2^64-1.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? max_count : sum;
}

// a - b, floored at 0.
[[nodiscard]] constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

}  // namespace velmar_core::tokens
