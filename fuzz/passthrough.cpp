// Any bytes in any frames, through the passthrough core of every family: no
// crash, every frame handed on exactly as fed, and one closing chunk unless
// the "[DONE]" marker ended the stream. Input: frames, each a length byte and
// then that many bytes (the last may be short).
#include "providers/passthrough.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "providers/anthropic.hpp"
#include "providers/cohere.hpp"
#include "providers/gemini.hpp"
#include "providers/local.hpp"
#include "providers/openai.hpp"
#include "providers/openai_responses.hpp"

namespace {

using velmar_providers::Passthrough;
using velmar_providers::Sniffer;

struct Family {
  Sniffer sniffer;
  bool track_done;
};

constexpr Family families[] = {
    {velmar_providers::openai::sniff_usage_line, true},
    {velmar_providers::openai_responses::sniff_responses_usage_line, false},
    {velmar_providers::anthropic::sniff_usage_line, false},
    {velmar_providers::gemini::sniff_usage_line, false},
    {velmar_providers::cohere::sniff_usage_line, false},
    {velmar_providers::local::sniff_usage_line, false},
};

std::vector<std::string> frames_of(std::string_view data) {
  std::vector<std::string> frames;
  while (!data.empty()) {
    const std::size_t length = static_cast<unsigned char>(data.front());
    data.remove_prefix(1);
    const std::string_view frame = data.substr(0, length);
    frames.emplace_back(frame);
    data.remove_prefix(frame.size());
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto frames = frames_of(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const Family& family : families) {
    Passthrough core(family.sniffer, family.track_done);
    bool ended = false;
    for (const std::string& frame : frames) {
      const auto chunk = core.frame(frame);
      if (chunk.bytes != frame || chunk.attempts != 1) __builtin_trap();
      if (chunk.is_final) {
        // Only the marker ends a stream before its body does, and only once.
        if (!family.track_done || ended) __builtin_trap();
        ended = true;
      }
      if (chunk.final_usage && !chunk.is_final) __builtin_trap();
      if (chunk.final_usage.has_value() != (chunk.is_final && chunk.usage_so_far.has_value())) {
        __builtin_trap();
      }
    }
    const auto closing = core.close();
    if (closing.has_value() == ended) __builtin_trap();
    if (closing && (!closing->bytes.empty() || !closing->is_final || !closing->cache_read)) {
      __builtin_trap();
    }
  }
  return 0;
}
