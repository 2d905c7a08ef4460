// A family's codec as a chat provider over a scripted transport, for tests of
// what the codec sends and what it answers; and the reply with which a
// loopback server streams server-sent events to the same codecs behind their
// real transports.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "providers/anthropic_typed.hpp"
#include "providers/openai_responses_typed.hpp"
#include "providers/typed.hpp"
#include "tests/cpp/support/http_server.hpp"
#include "tests/cpp/support/scripted_provider.hpp"

namespace velmar_test {

// A codec and the scripted transport under it, which answers what the test
// pushed and records every request the codec sent.
struct CodecStack {
  std::shared_ptr<ScriptedProvider> transport = std::make_shared<ScriptedProvider>();
  std::shared_ptr<const velmar_providers::typed::ChatProvider> chat;
};

[[nodiscard]] inline CodecStack anthropic_stack() {
  CodecStack s;
  s.chat = std::make_shared<const velmar_providers::anthropic_typed::TypedAnthropic>(s.transport);
  return s;
}

[[nodiscard]] inline CodecStack responses_stack(
    velmar_providers::openai_responses_typed::ResponsesProfile profile) {
  CodecStack s;
  s.chat = std::make_shared<const velmar_providers::openai_responses_typed::TypedOpenAiResponses>(
      "openai", s.transport, profile);
  return s;
}

// A reply that sends `frames` as a chunked event stream, 10 ms apart.
[[nodiscard]] inline Reply event_stream(std::vector<std::string> frames) {
  Reply reply;
  reply.headers = {{"content-type", "text/event-stream"}};
  reply.framing = Framing::chunked;
  for (std::string& bytes : frames) {
    reply.frames.push_back({std::move(bytes), std::chrono::milliseconds(10)});
  }
  return reply;
}

}  // namespace velmar_test
