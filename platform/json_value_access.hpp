// In-place building of JSON values, for the two readers in platform/ (the
// reader and its validating fast path). Not for use elsewhere.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "platform/json.hpp"

namespace velmar_platform::json::detail {

// Builds values in place instead of assigning temporaries.
struct ValueAccess {
  template <typename T, typename... Args>
  static T& emplace(Value& value, Args&&... args) {
    return value.data_.template emplace<T>(std::forward<Args>(args)...);
  }
  // The members of an object, for changing values in place (never keys,
  // which would break the order).
  static Object& members(Value& value) { return std::get<Object>(value.data_); }
};

// A stable sort for the members of one object. Bodies have a handful of
// members per object: up to `small` items an insertion sort needs no buffer,
// where a stable sort allocates one.
template <typename It, typename Less>
void sort_members(It first, It last, Less less, std::ptrdiff_t small) {
  if (last - first > small) {
    std::stable_sort(first, last, less);
    return;
  }
  if (first == last) return;
  for (It i = std::next(first); i != last; ++i) {
    auto item = std::move(*i);
    It j = i;
    for (; j != first && less(item, *std::prev(j)); --j) *j = std::move(*std::prev(j));
    *j = std::move(item);
  }
}

}  // namespace velmar_platform::json::detail
