// Any bytes, cut into any frames, through the stream decoder of each family:
// no crash, no sanitizer finding, and the same events however the bytes are
// cut (one frame, a cut chosen by the input, one byte per frame). Closed as a
// body that only the connection's close ended, the same bytes give the same
// events, or the ones before the first closing-chunk step and then the error
// of a cut body.
//
// Input: one byte choosing the family, four bytes seeding the cuts, then the
// stream's bytes. A family joins by adding its handler to `families`.
//
// Beside it: the member walk that decoders read values with accepts exactly
// the documents that parsing accepts in the stream decoders' mode.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "providers/anthropic_typed.hpp"
#include "providers/cohere_typed.hpp"
#include "providers/gemini_typed.hpp"
#include "providers/ollama_typed.hpp"
#include "providers/openai_responses_typed.hpp"
#include "providers/openai_typed.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/framing_feed.hpp"

namespace {

namespace json = velmar_platform::json;
namespace typed = velmar_providers::typed;
namespace framing = velmar_test::framing;

constexpr typed::HandlerFactory families[] = {
    &typed::make_openai_stream_handler,
    &velmar_providers::anthropic_typed::make_anthropic_stream_handler,
    &velmar_providers::openai_responses_typed::make_responses_stream_handler,
    &velmar_providers::gemini_typed::make_gemini_stream_handler,
    &velmar_providers::cohere_typed::make_cohere_stream_handler,
    &velmar_providers::ollama_typed::make_ollama_stream_handler,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const typed::HandlerFactory make = families[data[0] % std::size(families)];
  const std::uint32_t seed =
      static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
      static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 5), size - 5);

  const bool walked =
      json::walk_members(bytes, [](std::string_view, json::Reader& r) { return json::skip(r); });
  if (walked != json::parse(bytes, json::Unicode::keep_edges).has_value()) {
    __builtin_trap();
  }
  const auto facts = framing::closing_facts();

  const std::vector<std::size_t> none;
  const auto whole = framing::render(framing::decode_cut(make, "m", bytes, none, facts));
  // Whatever the bytes, the host gets valid UTF-8: kept surrogates never leak.
  for (const auto& line : whole) {
    if (!velmar_platform::text::is_valid_utf8(line)) __builtin_trap();
  }
  const auto cut =
      framing::decode_cut(make, "m", bytes, framing::random_cuts(bytes.size(), seed), facts);
  if (framing::render(cut) != whole) __builtin_trap();

  auto closed = framing::render(framing::decode_cut(make, "m", bytes, none, facts, true));
  if (closed != whole) {
    const std::string cut_error = "error: " + velmar_providers::ProviderError::transport_failure(
                                                  velmar_platform::http::decode_error().text())
                                                  .display();
    if (closed.empty() || closed.back() != cut_error) __builtin_trap();
    closed.pop_back();
    if (closed.size() > whole.size() || !std::equal(closed.begin(), closed.end(), whole.begin())) {
      __builtin_trap();
    }
  }
  if (bytes.size() <= 4096) {
    const auto bytewise =
        framing::decode_cut(make, "m", bytes, framing::every_byte(bytes.size()), facts);
    if (framing::render(bytewise) != whole) __builtin_trap();
  }
  return 0;
}
