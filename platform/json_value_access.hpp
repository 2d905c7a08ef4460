// In-place building of JSON values, for the two readers in platform/ (the
// reader and its validating fast path). Not for use elsewhere.
#pragma once

#include <utility>

#include "platform/json.hpp"

namespace velmar_platform::json::detail {

// Builds values in place instead of assigning temporaries.
struct ValueAccess {
  template <typename T, typename... Args>
  static T& emplace(Value& value, Args&&... args) {
    return value.data_.template emplace<T>(std::forward<Args>(args)...);
  }
};

}  // namespace velmar_platform::json::detail
