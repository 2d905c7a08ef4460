// Virtual keys: the identifiers callers present instead of provider
// credentials, mapped to a subject and a group for attribution.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmar_core::keys {

struct VirtualKey {
  std::string id{};        // what the caller presents
  std::string upstream{};  // opaque reference to the upstream credential, never the secret
  std::optional<std::string> subject{};
  std::optional<std::string> group{};
  bool operator==(const VirtualKey&) const = default;
};

// The registered keys behind a mutex of the store's own, which is the
// innermost lock of the process: nothing else is taken while it is held.
// Any thread may call either operation.
class KeyStore {
 public:
  KeyStore() = default;
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // Stores the key under a copy of its id, replacing one with the same id.
  void insert(VirtualKey key);
  // A copy of the key whose id equals `id` byte for byte, or nothing.
  [[nodiscard]] std::optional<VirtualKey> resolve(std::string_view id) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, VirtualKey, Hash, std::equal_to<>> keys_;
};

}  // namespace velmar_core::keys
