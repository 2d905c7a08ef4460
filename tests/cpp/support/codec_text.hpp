// Texts for codec tests: requests read from JSON, and stream events written
// as the one-line documents that the framing harness renders, so that an
// expected event list reads like the stream it describes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "platform/json.hpp"
#include "providers/provider.hpp"

namespace velmar_test {

// A request read from JSON; a fixture that does not read fails the test here.
inline velmar_core::chat::ChatRequestV1 request_from(const std::string& text) {
  auto request = velmar_core::chat::deserialize_chat_request(text);
  EXPECT_TRUE(request.has_value()) << (request ? "" : request.error().text()) << "\n" << text;
  return request ? std::move(*request) : velmar_core::chat::ChatRequestV1{};
}

// Checks an encoder's answer against a table row: `body` when given (compared
// as written, so member order and number forms count), else the exact
// InvalidRequest message.
inline void expect_encoded(
    const std::expected<velmar_platform::json::Value, velmar_providers::ProviderError>& got,
    const std::optional<velmar_platform::json::Value>& body, const std::string& error) {
  namespace json = velmar_platform::json;
  if (!body) {
    ASSERT_FALSE(got.has_value()) << json::to_string(*got);
    EXPECT_EQ(got.error(), velmar_providers::ProviderError::invalid_request(error));
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(json::to_string(*got), json::to_string(*body));
}

namespace event_text {

using Event = velmar_core::chat::ChatStreamEventV1;

inline std::string ev(Event e) {
  return velmar_core::chat::to_json(e);
}
inline std::string start(std::optional<std::string> id, std::string model) {
  return ev(Event{Event::ResponseStart{std::move(id), std::move(model)}});
}
inline std::string text(std::string d) {
  return ev(Event{Event::TextDelta{std::move(d)}});
}
inline std::string reasoning(std::string d) {
  return ev(Event{Event::ReasoningDelta{std::move(d)}});
}
inline std::string refusal(std::string d) {
  return ev(Event{Event::RefusalDelta{std::move(d)}});
}
inline std::string call_start(std::uint32_t i, std::string id, std::string name) {
  return ev(Event{Event::ToolCallStart{i, std::move(id), std::move(name)}});
}
inline std::string args(std::uint32_t i, std::string d) {
  return ev(Event{Event::ToolCallArgumentsDelta{i, std::move(d)}});
}
inline std::string call_end(std::uint32_t i) {
  return ev(Event{Event::ToolCallEnd{i}});
}
inline std::string finish(velmar_core::chat::FinishReasonV1 r) {
  return ev(Event{Event::Finish{r}});
}
inline std::string usage(velmar_core::chat::UsageV2 u) {
  return ev(Event{Event::Usage{std::move(u)}});
}
// An error item as the harness renders a TransportFailure.
inline std::string failure(const std::string& message) {
  return "error: transport error: " + message;
}

}  // namespace event_text
}  // namespace velmar_test
