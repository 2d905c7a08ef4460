// Table rows for codec encoders and buffered decoders: a request document in,
// a body document or an exact error message out; a body in, the response's
// main fields or an exact error message out.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/provider.hpp"
#include "tests/cpp/support/codec_text.hpp"
#include "tests/cpp/support/json_text.hpp"

namespace velmar_test {

struct EncodeCase {
  std::string name;
  std::string request;
  std::string body;  // empty when the row expects an error
  std::string error{};
};

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

template <typename Encoder>
void check_encode(const EncodeCase& c, Encoder encode) {
  const auto request = request_from(c.request);
  expect_encoded(encode(request), c.error.empty() ? std::optional(parsed(c.body)) : std::nullopt,
                 c.error);
}

// A buffered body in; out the response's id, model, output, finish reason and
// "reasoning" extension as one JSON object (absent members left out), or an
// exact TransportFailure message. Every decoded row must also carry the whole
// body under the family's key.
struct DecodeCase {
  std::string name;
  std::string body;
  std::string response;  // empty when the row expects an error
  std::string error{};
};

inline velmar_platform::json::Value response_summary(
    const velmar_core::chat::ChatResponseV1& response) {
  namespace json = velmar_platform::json;
  json::Value full = parsed(velmar_core::chat::to_json(response));
  json::Value summary = json::Value::empty_object();
  for (std::string_view key : {"id", "model", "output", "finish_reason"}) {
    if (const json::Value* v = full.find(key)) summary.set(std::string(key), *v);
  }
  if (auto it = response.extensions.find("reasoning"); it != response.extensions.end()) {
    summary.set("reasoning", it->second);
  }
  return summary;
}

template <typename Decoder>
void check_decode(const DecodeCase& c, Decoder decode, std::string_view native_key) {
  const velmar_platform::json::Value body = parsed(c.body);
  auto response = decode(body, velmar_core::usage::ParsedUsage{}, "request-model");
  if (c.error.empty()) {
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(velmar_platform::json::to_string(response_summary(*response)),
              velmar_platform::json::to_string(parsed(c.response)));
    auto native = response->extensions.find(native_key);
    ASSERT_NE(native, response->extensions.end());
    EXPECT_EQ(native->second, body);
  } else {
    ASSERT_FALSE(response.has_value()) << velmar_core::chat::to_json(*response);
    EXPECT_EQ(response.error().kind, velmar_providers::ProviderError::Kind::TransportFailure);
    EXPECT_EQ(response.error().message, c.error);
  }
}

}  // namespace velmar_test
