// Any input that is JSON, read by every usage family: reading only the members
// a family names gives the same answer as the whole body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/usage.hpp"
#include "platform/json.hpp"

namespace json = velmar_platform::json;
namespace usage = velmar_core::usage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = json::parse(text);
  if (!body) return 0;
  for (auto code = static_cast<std::uint8_t>(usage::UsageFamily::OpenAiChat);
       code <= static_cast<std::uint8_t>(usage::UsageFamily::Bedrock); ++code) {
    const auto family = static_cast<usage::UsageFamily>(code);
    const usage::ObservedUsage whole = usage::observe_usage(family, *body);
    auto some = json::parse_members(text, usage::body_members(family));
    if (!some) __builtin_trap();
    if (usage::observe_usage(family, *some) != whole) __builtin_trap();
  }
  return 0;
}
