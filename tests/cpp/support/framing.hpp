// The framing harness for stream decoders: a decoder must give the same
// events however the upstream bytes are cut into frames. Every stream fixture
// goes through `decode_every_framing`, which feeds it as one frame, one byte
// per frame, at seeded random cuts, and again without its last line feed,
// each time followed by a closing chunk with fixed facts, all with attempt
// count 2, and fails the test (naming the framing) when any of them differs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/usage.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/framing_feed.hpp"

namespace velmar_test::framing {

// Decodes `bytes` under every framing and checks that they agree; returns
// the items of the one-frame decoding.
[[nodiscard]] inline std::vector<velmar_providers::typed::EventItem> decode_every_framing(
    velmar_providers::typed::HandlerFactory make, std::string_view model, std::string_view bytes,
    const std::optional<velmar_core::usage::ParsedUsage>& facts = closing_facts()) {
  const std::vector<std::size_t> none;
  const auto whole = decode_cut(make, model, bytes, none, facts);
  const auto expected = render(whole);
  auto check = [&](std::string_view framing, std::string_view input,
                   const std::vector<std::size_t>& cuts) {
    EXPECT_EQ(render(decode_cut(make, model, input, cuts, facts)), expected)
        << "framing: " << framing;
  };
  check("one byte per frame", bytes, every_byte(bytes.size()));
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    check("random cuts, seed " + std::to_string(seed), bytes, random_cuts(bytes.size(), seed));
  }
  if (bytes.ends_with('\n')) {
    const std::string_view cut = bytes.substr(0, bytes.size() - 1);
    check("without the last line feed", cut, none);
    check("without the last line feed, one byte per frame", cut, every_byte(cut.size()));
  }
  return whole;
}

}  // namespace velmar_test::framing
