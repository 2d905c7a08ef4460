// Write-then-read: whatever reads, written compactly or pretty, reads back to
// an equal value, and writing that again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace json = velmar_platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;
  const std::string compact = json::to_string(*value);
  std::string pretty;
  json::write_pretty(*value, pretty);
  auto again = json::parse(compact);
  auto again_pretty = json::parse(pretty);
  if (!again || !again_pretty) __builtin_trap();
  if (!(*again == *value) || !(*again_pretty == *value)) __builtin_trap();
  if (json::to_string(*again) != compact) __builtin_trap();
  return 0;
}
