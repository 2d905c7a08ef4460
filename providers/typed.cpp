/*
 * Implements the call frames that typed chat providers share. The base ChatProvider refuses every
 * qualified completion. CodecProvider runs each call in this order: prepare (constraints, optional
 * validation, family encoding), then the shared transport, then the family's buffered decoder or
 * stream handler. Its four public operations only forward to complete_inner or stream_inner, with
 * nullptr or the caller's attempt context, and none of them asks for the usage check.
 * FunctionCodecProvider supplies the family pieces from a table of free functions, and
 * provider_request_observed builds the transport request that both frames send.
 */
#include "providers/typed.hpp"

#include <utility>

#include "providers/codec_common.hpp"

namespace velmar_providers::typed {

namespace chat = velmar_core::chat;
namespace json = velmar_platform::json;
namespace usage = velmar_core::usage;
using velmar_platform::rt::Task;

// As a coroutine, the refusal only appears once the task is resumed, and it comes before prepare
// or the transport are reached.
Task<QualifiedResult> ChatProvider::complete_qualified(ChatRequestV1 request,
                                                       Headers headers) const {
  // Nothing is sent; the request and headers are released with this frame.
  static_cast<void>(request);
  static_cast<void>(headers);
  co_return std::unexpected(
      ProviderError::invalid_request(std::string(qualified_unsupported_message)));
}

ProviderRequest provider_request_observed(const ChatRequestV1& request, json::Value body,
                                          Headers headers, AttemptPtr attempt) {
  ProviderRequest out;
  out.model = request.model;
  out.body = std::move(body);
  out.session_id = request.metadata.session_id;
  out.headers = std::move(headers);
  // Only these four labels and the session value travel to the transport; the rest of the
  // request's metadata stays behind.
  out.attribution = Attribution{.virtual_key_id = request.metadata.virtual_key_id,
                                .subject_id = request.metadata.subject_id,
                                .group_id = request.metadata.group_id,
                                .route = request.metadata.route};
  // The attempt context is attached only when one was given, so unobserved calls send a request
  // without it.
  if (attempt) return std::move(out).with_attempt_context(std::move(attempt));
  return out;
}

CodecProvider::CodecProvider(CodecTraits traits, std::string slug,
                             std::shared_ptr<const Provider> transport)
    : traits_(traits), slug_(std::move(slug)), transport_(std::move(transport)) {}

// The default accepts the request unchanged; families override it to adjust or refuse their own
// copy.
std::expected<void, ProviderError> CodecProvider::apply_constraints(ChatRequestV1&) const {
  return {};
}

std::expected<ProviderRequest, ProviderError> CodecProvider::prepare(ChatRequestV1& request,
                                                                     Headers headers,
                                                                     AttemptPtr attempt) const {
  // Constraints run first so that validation and encoding both see the adjusted request; a refusal
  // stops the call before either runs.
  if (auto constrained = apply_constraints(request); !constrained) {
    return std::unexpected(std::move(constrained.error()));
  }
  // Families whose encoder validates on its own set frame_validates to false, so the request is
  // not checked twice.
  if (traits_.frame_validates) {
    if (auto valid = chat::validate(request); !valid) {
      return std::unexpected(ProviderError::invalid_request(std::move(valid.error())));
    }
  }
  auto body = encode(request);
  if (!body) return std::unexpected(std::move(body.error()));
  return provider_request_observed(request, std::move(*body), std::move(headers),
                                   std::move(attempt));
}

Task<std::expected<InnerCompletion, ProviderError>> CodecProvider::complete_inner(
    ChatRequestV1 request, Headers headers, AttemptPtr attempt, bool check_usage) const {
  // prepare takes the coroutine's own copy by reference, so request.model used later for decoding
  // is the value after constraints.
  auto prepared = prepare(request, std::move(headers), std::move(attempt));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto answer = co_await transport_->complete(std::move(*prepared));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  std::optional<usage::OpenAiUsageCheck> check;
  // The strict check reads the raw body here because decode takes the body by move on the next
  // step.
  if (check_usage) check = usage::validate_openai_buffered_usage(answer->body);

  auto decoded = decode(std::move(answer->body), answer->usage, request.model);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  ChatResponseV1 response = std::move(*decoded);
  // Unless the request asks for it, the native answer stored under the family's native key is
  // removed from the response.
  if (!request.include_native_response) drop_native_response(response, traits_.native_key);
  // The transport's attempt count replaces whatever the decoder set.
  response.usage.attempts = answer->attempts;
  // Families that derive the outcome themselves keep it; for all others a decoded answer is
  // stamped "success".
  if (!traits_.keeps_outcome) response.usage.outcome = "success";

  std::optional<BufferedUsageVerdict> verdict;
  if (check) {
    // A Consistent check yields Qualified with a copy of the usage after attempts and outcome were
    // stamped; any other kind yields Rejected with the whole check.
    if (check->kind == usage::OpenAiUsageCheck::Consistent) {
      verdict = BufferedUsageVerdict{BufferedUsageVerdict::Qualified{response.usage}};
    } else {
      verdict = BufferedUsageVerdict{BufferedUsageVerdict::Rejected{*check}};
    }
  }
  co_return InnerCompletion{std::move(response), std::move(verdict)};
}

Task<EventStreamResult> CodecProvider::stream_inner(ChatRequestV1 request, Headers headers,
                                                    AttemptPtr attempt) const {
  auto prepared = prepare(request, std::move(headers), std::move(attempt));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto opened = co_await transport_->stream(std::move(*prepared));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Called at once, inside decode_with_observation: the stream keeps only the
  // handler, never the provider.
  const StreamDecoder decoder = [this](ChunkStreamPtr chunks, std::string model) {
    // The handler is built in its own statement so that model is read before it is moved into
    // decode_stream.
    std::unique_ptr<StreamHandler> handler = stream_handler(model);
    return decode_stream(std::move(chunks), std::move(model), std::move(handler));
  };
  // request is not used after this point, so its model can be moved.
  co_return decode_with_observation(std::move(*opened), std::move(request.model), decoder);
}

Task<CompletionResult> CodecProvider::complete(ChatRequestV1 request, Headers headers) const {
  auto inner = co_await complete_inner(std::move(request), std::move(headers), nullptr, false);
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  // The verdict is dropped; it is always empty here because check_usage was false.
  co_return std::move(inner->first);
}

Task<EventStreamResult> CodecProvider::stream(ChatRequestV1 request, Headers headers) const {
  auto opened = co_await stream_inner(std::move(request), std::move(headers), nullptr);
  co_return opened;
}

Task<CompletionResult> CodecProvider::complete_observed(ChatRequestV1 request, Headers headers,
                                                        AttemptPtr attempt) const {
  auto inner =
      co_await complete_inner(std::move(request), std::move(headers), std::move(attempt), false);
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  co_return std::move(inner->first);
}

Task<EventStreamResult> CodecProvider::stream_observed(ChatRequestV1 request, Headers headers,
                                                       AttemptPtr attempt) const {
  auto opened = co_await stream_inner(std::move(request), std::move(headers), std::move(attempt));
  co_return opened;
}

FunctionCodecProvider::FunctionCodecProvider(CodecTraits traits, std::string slug,
                                             std::shared_ptr<const Provider> transport,
                                             CodecFunctions functions)
    : CodecProvider(traits, std::move(slug), std::move(transport)), functions_(functions) {}

// Delegates with frame_validates set to false, keeps_outcome at its default of false, and the
// native key copied as the slug.
FunctionCodecProvider::FunctionCodecProvider(std::string_view native_key,
                                             std::shared_ptr<const Provider> transport,
                                             CodecFunctions functions)
    : FunctionCodecProvider(CodecTraits{.native_key = native_key, .frame_validates = false},
                            std::string(native_key), std::move(transport), functions) {}

std::expected<json::Value, ProviderError> FunctionCodecProvider::encode(
    const ChatRequestV1& request) const {
  return functions_.encode(request);
}

CompletionResult FunctionCodecProvider::decode(json::Value body, const ParsedUsage& usage,
                                               std::string_view model) const {
  return functions_.decode(std::move(body), usage, model);
}

std::unique_ptr<StreamHandler> FunctionCodecProvider::stream_handler(std::string_view model) const {
  return functions_.stream_handler(model);
}

}  // namespace velmar_providers::typed
