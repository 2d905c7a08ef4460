#include "core/keys.hpp"

#include <utility>

namespace velmar_core::keys {

void KeyStore::insert(VirtualKey key) {
  std::string id = key.id;
  // The old key, if any, is destroyed after the lock is released.
  std::optional<VirtualKey> replaced;
  const std::lock_guard lock(mutex_);
  auto [it, inserted] = keys_.try_emplace(std::move(id), std::move(key));
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(key);
  }
}

std::optional<VirtualKey> KeyStore::resolve(std::string_view id) const {
  const std::lock_guard lock(mutex_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmar_core::keys
