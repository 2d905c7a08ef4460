// The typed provider interface and the call frames that every family's
// implementation runs: check the request, encode the family body, call the
// transport, decode the answer, drop the native response when the request
// declines it, and stamp the attempt count and the outcome.
//
// A family is a `CodecProvider`: it supplies its constant traits, its
// encoder, its buffered decoder and its stream handler, and inherits the six
// operations. Families whose buffered call is served differently override
// `complete`/`complete_observed` only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/chat_request.hpp"
#include "core/chat_response.hpp"
#include "core/usage.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/rt.hpp"
#include "providers/provider.hpp"
#include "providers/typed_stream.hpp"

namespace velmar_providers::typed {

using ChatRequestV1 = velmar_core::chat::ChatRequestV1;
using ChatResponseV1 = velmar_core::chat::ChatResponseV1;
using Headers = velmar_platform::http::Headers;
// Absent on every call except observed ones; shared by all attempts of a call.
using AttemptPtr = std::shared_ptr<const attempt::AttemptContext>;

using CompletionResult = std::expected<ChatResponseV1, ProviderError>;

// The strict check of a buffered body's usage, beside a qualified completion.
struct BufferedUsageVerdict {
  // The check passed; a copy of the response's usage as returned.
  // (No member initialisers here: the variant below needs these complete.)
  struct Qualified {
    UsageV2 usage;
    bool operator==(const Qualified&) const = default;
  };
  // The check's rejection.
  struct Rejected {
    velmar_core::usage::OpenAiUsageCheck rejection;
    bool operator==(const Rejected&) const = default;
  };
  std::variant<Qualified, Rejected> value;
  bool operator==(const BufferedUsageVerdict&) const = default;
};

struct QualifiedCompletion {
  ChatResponseV1 response{};
  BufferedUsageVerdict verdict{};
};
using QualifiedResult = std::expected<QualifiedCompletion, ProviderError>;

inline constexpr std::string_view qualified_unsupported_message =
    "qualified buffered usage is unsupported by this typed provider";

// The typed provider interface. Implementations are immutable, shared by
// std::shared_ptr and safe to call from any thread at once; the caller keeps
// the provider alive until the returned task (and stream) are gone. Returned
// tasks do nothing before they are first resumed, and cancellation unwinds
// through them (dropping the transport request in flight).
class ChatProvider {
 public:
  ChatProvider() = default;
  ChatProvider(const ChatProvider&) = delete;
  ChatProvider& operator=(const ChatProvider&) = delete;
  virtual ~ChatProvider() = default;

  // The provider's slug; valid while the provider lives.
  [[nodiscard]] virtual std::string_view slug() const = 0;
  [[nodiscard]] virtual velmar_platform::rt::Task<CompletionResult> complete(
      ChatRequestV1 request, Headers headers) const = 0;
  // Fails only when the stream cannot be opened; later failures are items.
  [[nodiscard]] virtual velmar_platform::rt::Task<EventStreamResult> stream(
      ChatRequestV1 request, Headers headers) const = 0;
  // The completion with the strict usage verdict. By default refused before
  // anything is sent: InvalidRequest `qualified_unsupported_message`.
  [[nodiscard]] virtual velmar_platform::rt::Task<QualifiedResult> complete_qualified(
      ChatRequestV1 request, Headers headers) const;
  [[nodiscard]] virtual velmar_platform::rt::Task<CompletionResult> complete_observed(
      ChatRequestV1 request, Headers headers, AttemptPtr attempt) const = 0;
  [[nodiscard]] virtual velmar_platform::rt::Task<EventStreamResult> stream_observed(
      ChatRequestV1 request, Headers headers, AttemptPtr attempt) const = 0;
};

// The transport request of a call: the model, the encoded body, the session
// value and the four attribution labels from the request's metadata (no other
// metadata), the headers as given and the attempt context when there is one.
[[nodiscard]] ProviderRequest provider_request_observed(const ChatRequestV1& request,
                                                        velmar_platform::json::Value body,
                                                        Headers headers, AttemptPtr attempt);

// The constant facts of a family that the call frames consult.
struct CodecTraits {
  // The extensions key that holds the provider's native answer ("openai").
  std::string_view native_key;
  // False where the encoder validates the request itself, first.
  bool frame_validates = true;
  // True where the decoder derives the outcome from the answer itself.
  bool keeps_outcome = false;
};

// The result of the buffered frame: the response, and the strict usage
// verdict when it was asked for.
using InnerCompletion = std::pair<ChatResponseV1, std::optional<BufferedUsageVerdict>>;

// A family implementation over one shared transport; see the top of this file.
class CodecProvider : public ChatProvider {
 public:
  [[nodiscard]] std::string_view slug() const override { return slug_; }
  [[nodiscard]] velmar_platform::rt::Task<CompletionResult> complete(
      ChatRequestV1 request, Headers headers) const override;
  [[nodiscard]] velmar_platform::rt::Task<EventStreamResult> stream(ChatRequestV1 request,
                                                                    Headers headers) const override;
  [[nodiscard]] velmar_platform::rt::Task<CompletionResult> complete_observed(
      ChatRequestV1 request, Headers headers, AttemptPtr attempt) const override;
  [[nodiscard]] velmar_platform::rt::Task<EventStreamResult> stream_observed(
      ChatRequestV1 request, Headers headers, AttemptPtr attempt) const override;

  // The buffered frame. With `check_usage`, the raw body's usage is checked
  // strictly before decoding and the verdict comes back beside the response.
  [[nodiscard]] velmar_platform::rt::Task<std::expected<InnerCompletion, ProviderError>>
  complete_inner(ChatRequestV1 request, Headers headers, AttemptPtr attempt,
                 bool check_usage) const;
  // The streaming frame: the same front, then the transport's chunk stream
  // through the cache-read observation into the family's stream decoder.
  [[nodiscard]] velmar_platform::rt::Task<EventStreamResult> stream_inner(ChatRequestV1 request,
                                                                          Headers headers,
                                                                          AttemptPtr attempt) const;

  [[nodiscard]] const CodecTraits& traits() const noexcept { return traits_; }
  [[nodiscard]] const std::shared_ptr<const Provider>& transport() const noexcept {
    return transport_;
  }

  // The family's pieces, public so that tests and benches reach them directly.

  // Adjusts or refuses the call's own copy of the request before anything
  // else happens to it. Default: nothing.
  [[nodiscard]] virtual std::expected<void, ProviderError> apply_constraints(
      ChatRequestV1& request) const;
  // The family body; InvalidRequest on a request the family cannot express.
  [[nodiscard]] virtual std::expected<velmar_platform::json::Value, ProviderError> encode(
      const ChatRequestV1& request) const = 0;
  // The buffered answer; `model` is the request's, used when the body has none.
  [[nodiscard]] virtual CompletionResult decode(velmar_platform::json::Value body,
                                                const ParsedUsage& usage,
                                                std::string_view model) const = 0;
  // The handler of one stream of `model`.
  [[nodiscard]] virtual std::unique_ptr<StreamHandler> stream_handler(
      std::string_view model) const = 0;

 protected:
  CodecProvider(CodecTraits traits, std::string slug, std::shared_ptr<const Provider> transport);

 private:
  // Constraints, validation and encoding: the transport request, or the
  // failure that stops the call before anything is sent.
  [[nodiscard]] std::expected<ProviderRequest, ProviderError> prepare(ChatRequestV1& request,
                                                                      Headers headers,
                                                                      AttemptPtr attempt) const;

  CodecTraits traits_;
  std::string slug_;
  std::shared_ptr<const Provider> transport_;
};

// The pieces of a family whose provider adds nothing to the frames: three
// free functions.
struct CodecFunctions {
  std::expected<velmar_platform::json::Value, ProviderError> (*encode)(const ChatRequestV1&);
  CompletionResult (*decode)(velmar_platform::json::Value, const ParsedUsage&, std::string_view);
  HandlerFactory stream_handler;
};

// A family implementation made of `CodecFunctions`.
class FunctionCodecProvider : public CodecProvider {
 public:
  [[nodiscard]] std::expected<velmar_platform::json::Value, ProviderError> encode(
      const ChatRequestV1& request) const final;
  [[nodiscard]] CompletionResult decode(velmar_platform::json::Value body, const ParsedUsage& usage,
                                        std::string_view model) const final;
  [[nodiscard]] std::unique_ptr<StreamHandler> stream_handler(std::string_view model) const final;

 protected:
  FunctionCodecProvider(CodecTraits traits, std::string slug,
                        std::shared_ptr<const Provider> transport, CodecFunctions functions);
  // The usual family: an encoder that validates the request first (so the
  // frame does not), the other traits at their defaults, and the native key
  // as the slug.
  FunctionCodecProvider(std::string_view native_key, std::shared_ptr<const Provider> transport,
                        CodecFunctions functions);

 private:
  CodecFunctions functions_;
};

}  // namespace velmar_providers::typed
