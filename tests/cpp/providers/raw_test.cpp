/*
 * Checks the settings a RawForwarder gets from new_ for each RawKind: base URL and key are stored
 * as given, only the Anthropic kind names a request-id header, timeouts default to 120s per call,
 * 30s to open a stream and 90s of stream silence, and every optional header, flag and attempt slot
 * starts unset.
 */
#include "providers/raw.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using velmar_providers::raw::RawForwarder;
using velmar_providers::raw::RawKind;
using namespace std::chrono_literals;

TEST(RawForwarder, SettingsOfANewForwarder) {
  struct Case {
    RawKind kind;
    std::optional<std::string> request_id_header;
  };
  const Case cases[] = {
      {RawKind::OpenAiCompat, std::nullopt},
      {RawKind::OpenAiResponses, std::nullopt},
      {RawKind::Anthropic, "anthropic-request-id"},
      {RawKind::Cohere, std::nullopt},
      {RawKind::Gemini, std::nullopt},
      {RawKind::Ollama, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The URL uses a reserved ".invalid" host and nothing is sent, since the client must open no
    // lanes on construction.
    const RawForwarder f = RawForwarder::new_(c.kind, "https://example.invalid/v1", "sk-test");
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.request_id_header, c.request_id_header);
    EXPECT_EQ(f.base_url, "https://example.invalid/v1");
    EXPECT_EQ(f.api_key, "sk-test");
    EXPECT_EQ(f.call_timeout, 120s);
    EXPECT_EQ(f.stream_open_timeout, 30s);
    EXPECT_EQ(f.stream_idle_timeout, 90s);
    EXPECT_TRUE(f.default_headers.empty());
    EXPECT_FALSE(f.attempt.has_value());
    EXPECT_EQ(f.session_header, std::nullopt);
    EXPECT_EQ(f.client_request_id_header, std::nullopt);
    EXPECT_FALSE(f.anthropic_bearer);
    EXPECT_FALSE(f.gemini_bearer);
    EXPECT_EQ(f.client.lanes_used(), 0U);  // nothing opened until a call
  }
}

}  // namespace
