// The documents that flow from the system to its host: the buffered response,
// the neutral usage record, stream events and the typed error document. They
// are only ever written, as compact JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cache_read.hpp"
#include "core/chat_message.hpp"
#include "core/chat_usage.hpp"
#include "core/contract.hpp"
#include "platform/enum_names.hpp"

namespace velmar_core::chat {

enum class FinishReasonV1 : std::uint8_t {
  Stop,
  Length,
  ToolCalls,
  ContentFilter,
  FunctionCall,
  Unknown,
};
inline constexpr auto finish_reason_names = velmar_platform::enum_names<FinishReasonV1>(
    "stop", "length", "tool_calls", "content_filter", "function_call", "unknown");
static_assert(finish_reason_names.size() == static_cast<std::size_t>(FinishReasonV1::Unknown) + 1);

[[nodiscard]] constexpr std::string_view name(FinishReasonV1 v) {
  return finish_reason_names.name(v);
}

// The assistant's output of a buffered response; all empty writes as {}.
struct AssistantOutputV1 {
  std::optional<MessageContent> content{};
  std::vector<ToolCallV1> tool_calls{};
  std::optional<std::string> refusal{};
  bool operator==(const AssistantOutputV1&) const = default;
};

// The neutral usage record of a response and of the "usage" stream event.
struct UsageV2 {
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  // Kept as given; written only when the pair is coherent.
  std::optional<cache_read::CacheReadObservation> cache_read_observation{};
  std::optional<std::uint64_t> audio_input_tokens{};
  std::optional<std::uint64_t> audio_output_tokens{};
  std::optional<std::uint64_t> reasoning_tokens{};
  // True: the reasoning tokens are already in tokens_out; false: on top of it.
  std::optional<bool> reasoning_included{};
  std::optional<std::uint64_t> accepted_prediction_tokens{};
  std::optional<std::uint64_t> rejected_prediction_tokens{};
  UsageCompleteness completeness = default_usage_completeness;
  UsageBasis basis = default_usage_basis;
  std::uint32_t attempts = 1;
  std::optional<std::string> outcome{};
  std::optional<std::string> upstream_request_id{};
  std::optional<std::uint64_t> duration_ms{};
  std::optional<LatencySource> duration_source{};
  std::optional<std::uint64_t> time_to_first_token_ms{};
  std::optional<LatencySource> time_to_first_token_source{};
  bool operator==(const UsageV2&) const = default;
};

// The typed error document that every provider failure becomes at the host boundary.
struct ProviderErrorV1 {
  std::string code{};
  std::string message{};
  bool retryable = false;
  std::optional<std::uint16_t> http_status{};
  std::optional<std::string> provider{};
  std::optional<std::string> request_id{};
  JsonMap details{};
  bool operator==(const ProviderErrorV1&) const = default;
};

struct ChatResponseV1 {
  std::string schema_version{contract::chat_contract_version};
  std::optional<std::string> id{};
  std::string model{};
  AssistantOutputV1 output{};
  std::optional<FinishReasonV1> finish_reason{};
  UsageV2 usage{};
  JsonMap extensions{};
  bool operator==(const ChatResponseV1&) const = default;
};

// One event of a neutral stream, tagged by "event", which is written first.
struct ChatStreamEventV1 {
  struct ResponseStart {
    std::optional<std::string> id{};  // written as null when absent
    std::string model{};
    bool operator==(const ResponseStart&) const = default;
  };
  struct TextDelta {
    std::string delta{};
    bool operator==(const TextDelta&) const = default;
  };
  struct ReasoningDelta {
    std::string delta{};
    bool operator==(const ReasoningDelta&) const = default;
  };
  struct RefusalDelta {
    std::string delta{};
    bool operator==(const RefusalDelta&) const = default;
  };
  // The three tool-call events of one call share its index within the stream.
  struct ToolCallStart {
    std::uint32_t index = 0;
    std::string id{};
    std::string name{};
    bool operator==(const ToolCallStart&) const = default;
  };
  struct ToolCallArgumentsDelta {
    std::uint32_t index = 0;
    std::string delta{};  // a piece of the call's JSON arguments text
    bool operator==(const ToolCallArgumentsDelta&) const = default;
  };
  struct ToolCallEnd {
    std::uint32_t index = 0;
    bool operator==(const ToolCallEnd&) const = default;
  };
  struct Usage {
    UsageV2 usage{};
    bool operator==(const Usage&) const = default;
  };
  struct Finish {
    FinishReasonV1 reason = FinishReasonV1::Stop;
    bool operator==(const Finish&) const = default;
  };
  struct Error {
    ProviderErrorV1 error{};
    bool operator==(const Error&) const = default;
  };

  std::variant<ResponseStart, TextDelta, ReasoningDelta, RefusalDelta, ToolCallStart,
               ToolCallArgumentsDelta, ToolCallEnd, Usage, Finish, Error>
      value;
  bool operator==(const ChatStreamEventV1&) const = default;
};

// The "event" values, indexed like the variant.
inline constexpr std::string_view stream_event_names[] = {
    "response_start", "text_delta",      "reasoning_delta",
    "refusal_delta",  "tool_call_start", "tool_call_arguments_delta",
    "tool_call_end",  "usage",           "finish",
    "error"};
static_assert(std::size(stream_event_names) ==
              std::variant_size_v<decltype(ChatStreamEventV1::value)>);

// Writers: compact JSON appended to `out`, members in declaration order, absent
// optional members and empty maps and lists left out. They cannot fail.
void serialize(const AssistantOutputV1& output, std::string& out);
void serialize(const UsageV2& usage, std::string& out);
void serialize(const ProviderErrorV1& error, std::string& out);
void serialize(const ChatResponseV1& response, std::string& out);
void serialize(const ChatStreamEventV1& event, std::string& out);

// The same, as a new text.
[[nodiscard]] std::string to_json(const ChatResponseV1& response);
[[nodiscard]] std::string to_json(const ChatStreamEventV1& event);
[[nodiscard]] std::string to_json(const ProviderErrorV1& error);

}  // namespace velmar_core::chat
