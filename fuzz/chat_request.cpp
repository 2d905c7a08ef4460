// Any input: the request reader either fails with a positioned message or
// yields a request, which the checker then accepts or refuses with a message.
#include "core/chat_request.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace chat = velmar_core::chat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = chat::deserialize_chat_request(text);
  if (!request) {
    if (request.error().message.empty() || request.error().line == 0) __builtin_trap();
    return 0;
  }
  auto checked = chat::validate(*request);
  if (!checked && checked.error().empty()) __builtin_trap();
  return 0;
}
