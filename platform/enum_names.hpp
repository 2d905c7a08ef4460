// One table of wire names per enumeration, shared by its reader, its writer and
// the schema generator so that they cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace velmar_platform {

// Wire names indexed by enumerator value; enumerators must run 0..N-1.
template <typename E, std::size_t N>
struct EnumNames {
  std::array<std::string_view, N> names;

  [[nodiscard]] constexpr std::string_view name(E value) const {
    return names[static_cast<std::size_t>(value)];
  }
  // Exact, case-sensitive match.
  [[nodiscard]] constexpr std::optional<E> find(std::string_view text) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
  }
  [[nodiscard]] static constexpr std::size_t size() { return N; }
};

template <typename E, typename... S>
constexpr auto enum_names(S... names) {
  return EnumNames<E, sizeof...(S)>{{std::string_view(names)...}};
}

}  // namespace velmar_platform
