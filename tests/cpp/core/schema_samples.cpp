// Prints what the module's writers produce, one JSON line per sample:
//   {"schema":"<file name>","name":"<sample>","instance":<the writer's output>}
// The Python suite validates each instance against its published document.
//
// With `--write-documents DIR` it writes the rendered schema documents into
// DIR instead (how the golden copies under tests/golden/schemas are renewed).
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/cache_read.hpp"
#include "core/chat.hpp"
#include "core/event.hpp"
#include "core/schema.hpp"
#include "core/stats.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"

namespace {

namespace chat = velmar_core::chat;
namespace event = velmar_core::event;
namespace stats = velmar_core::stats;
namespace json = velmar_platform::json;
using velmar_core::cache_read::CacheReadObservation;
using velmar_core::cache_read::CacheReadSource;
using velmar_core::cache_read::CacheReadStatus;

// Largest 64-bit count, used to check that the writers emit full-width integers.
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

// schema is a view; every caller passes a string literal or a constexpr view of one, so it
// outlives the list.
struct Sample {
  std::string_view schema;
  std::string name;
  std::string instance;
};

// Keeps samples in the order they are added, which is the order main prints them in.
class Samples {
 public:
  void add(std::string_view schema, std::string name, std::string instance) {
    items_.push_back({schema, std::move(name), std::move(instance)});
  }
  [[nodiscard]] const std::vector<Sample>& items() const { return items_; }

 private:
  std::vector<Sample> items_;
};

// serialize is called unqualified, so argument-dependent lookup picks the overload in the value's
// own namespace. This lets one helper cover events, aggregate rows and UsageV2.
template <typename T>
std::string written(const T& value) {
  std::string out;
  serialize(value, out);
  return out;
}

// Sets every UsageV2 member, with tokens_in and attempts at their type maxima, so the full samples
// include each optional key and the widest integers.
chat::UsageV2 full_usage() {
  return {
      .tokens_in = max64,
      .tokens_out = 2,
      .cache_creation_tokens = 3,
      .cache_read_tokens = 4,
      .cache_read_observation =
          CacheReadObservation{CacheReadStatus::Reported, CacheReadSource::CallerSupplied},
      .audio_input_tokens = 5,
      .audio_output_tokens = 6,
      .reasoning_tokens = 7,
      .reasoning_included = true,
      .accepted_prediction_tokens = 8,
      .rejected_prediction_tokens = 9,
      .completeness = chat::UsageCompleteness::Partial,
      .basis = chat::UsageBasis::Estimated,
      .attempts = std::numeric_limits<std::uint32_t>::max(),
      .outcome = "success",
      .upstream_request_id = "req_01",
      .duration_ms = 1200,
      .duration_source = chat::LatencySource::Boundary,
      .time_to_first_token_ms = 150,
      .time_to_first_token_source = chat::LatencySource::Origin,
  };
}

// The quoted message tests string escaping, and details mixes an unsigned number with a string.
chat::ProviderErrorV1 full_error() {
  return {
      .code = "rate_limited",
      .message = "upstream said \"slow down\"",
      .retryable = true,
      .http_status = 429,
      .provider = "openai",
      .request_id = "req_9",
      .details = {{"retry_after_ms", json::Value::from_u64(1500)}, {"body", json::Value("x")}},
  };
}

// Goes through the same builders as the metered sample, then sets the remaining fields directly.
event::UsageEvent full_event() {
  event::UsageEvent e = event::new_("req-2", "2025-03-01T12:00:00.123Z", "vllm", "llama-3-70b",
                                    event::Backend::SelfHosted);
  e = event::with_attribution(std::move(e), "vk_1", "alice", "team-a");
  e = event::with_session(std::move(e), "sess-1");
  e = event::with_route(std::move(e), "/v1/chat");
  e.idempotency_key = "idem-1";
  e.run_id = "run-1";
  e.step_id = "plan";
  e.parent_id = "root";
  e.trace_context = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  e.tokens_in = 10;
  e.tokens_out = 20;
  e.cache_creation_tokens = 30;
  e.cache_read_tokens = 40;
  e.cache_read_observation =
      CacheReadObservation{CacheReadStatus::Unsupported, CacheReadSource::ExplicitCapability};
  e.usage_completeness = chat::UsageCompleteness::Final;
  e.usage_basis = chat::UsageBasis::Estimated;
  e.attempts = 3;
  e.outcome = "error";
  e.upstream_request_id = "up-1";
  e.gpu_seconds = 0.25;
  e.duration_ms = 900;
  e.duration_source = chat::LatencySource::Boundary;
  e.time_to_first_token_ms = 80;
  e.time_to_first_token_source = chat::LatencySource::Origin;
  e.reasoning_tokens = 5;
  e.reasoning_included = false;
  return e;
}

void usage_events(Samples& out) {
  constexpr std::string_view doc = "usage-event.v1.schema.json";
  const event::UsageEvent minimal =
      event::new_("req-1", "2025-03-01T12:00:00Z", "openai", "gpt-4o", event::Backend::External);
  out.add(doc, "minimal", written(minimal));

  // The binding's path: attribution, session, route, then parsed usage.
  velmar_core::usage::ParsedUsage parsed{
      .duration_ms = 640,
      .time_to_first_token_ms = 95,
      .tokens_in = 100,
      .tokens_out = 20,
      .cache_read_tokens = 40,
      .reasoning_tokens = 12,
      .cache_read_observation =
          CacheReadObservation{CacheReadStatus::Reported, CacheReadSource::OriginUsage},
      .reasoning_included = true,
  };
  // No subject is given and with_route gets nullopt, so this sample carries attribution and
  // session with subject and route absent.
  event::UsageEvent metered = event::with_route(
      event::with_session(event::with_attribution(minimal, "vk_1", std::nullopt, "team-a"),
                          "sess-1"),
      std::nullopt);
  // apply returns the updated event, and that returned event is what gets written.
  out.add(doc, "metered", written(event::apply(parsed, std::move(metered))));
  out.add(doc, "full", written(full_event()));

  // Pushes tokens_in and attempts to their maxima and gpu_seconds to zero, checking that boundary
  // values still fit the schema.
  event::UsageEvent extreme = full_event();
  extreme.tokens_in = max64;
  extreme.gpu_seconds = 0.0;
  extreme.attempts = std::numeric_limits<std::uint32_t>::max();
  out.add(doc, "extremes", written(extreme));
}

void usage_aggregates(Samples& out) {
  constexpr std::string_view doc = "usage-aggregate.v1.schema.json";
  // A row with only its key set gives the smallest aggregate instance.
  out.add(doc, "bare row", written(stats::UsageAggregateV1{.key = std::string(stats::TOTAL_KEY)}));

  // a and c both carry subject alice and fold into one row, while b has no subject and no
  // duration. The rows therefore cover merged events and a missing latency.
  stats::UsageAggregator by_subject = stats::UsageAggregator::new_(stats::Dimension::Subject);
  event::UsageEvent a = full_event();
  event::UsageEvent b = full_event();
  b.subject_id.reset();  // lands in the "(none)" row
  b.duration_ms.reset();
  event::UsageEvent c =
      event::new_("req-3", "2025-03-01T12:00:01Z", "openai", "gpt-4o", event::Backend::External);
  c.subject_id = "alice";
  c.duration_ms = 300;
  for (const event::UsageEvent* e : {&a, &b, &c}) by_subject.add(*e);
  // One sample per row, named by its key, in the order rows() returns them.
  for (const stats::UsageAggregateV1& row : by_subject.rows()) {
    out.add(doc, "row " + row.key, written(row));
  }
}

void responses(Samples& out) {
  constexpr std::string_view doc = "chat-response.v1.schema.json";
  // Only the model is set, the least a response instance carries here.
  out.add(doc, "minimal", chat::to_json(chat::ChatResponseV1{.model = "gpt-4o"}));

  chat::ChatResponseV1 text{.id = "resp_1", .model = "gpt-4o"};
  text.output.content = chat::MessageContent{"Hello"};
  text.finish_reason = chat::FinishReasonV1::Stop;
  out.add(doc, "text", chat::to_json(text));

  chat::ChatResponseV1 full{.id = "resp_2", .model = "claude"};
  // Covers each content part kind, an image with and without detail, and a File with no member
  // set.
  full.output.content = chat::MessageContent{std::vector<chat::ContentPart>{
      {chat::ContentPart::Text{"hi"}},
      {chat::ContentPart::ImageUrl{"data:image/png;base64,AAAA", "low"}},
      {chat::ContentPart::ImageUrl{"https://example.invalid/a.png", std::nullopt}},
      {chat::ContentPart::InputAudio{"UklGRg==", "wav"}},
      {chat::ContentPart::File{"file_1", "ZGF0YQ==", "a.txt"}},
      {chat::ContentPart::File{}},
  }};
  // Arguments are carried as a string, so the second call's lone brace stays a plain string in the
  // instance. Its extensions hold a nested object.
  full.output.tool_calls = {
      {.id = "call_1", .name = "lookup", .arguments = R"({"q":"x"})"},
      {.id = "call_2",
       .name = "f",
       .arguments = "{",
       .extensions = {{"openai", json::Value(json::Object{{"index", json::Value::from_u64(1)}})}}},
  };
  full.output.refusal = "no";
  full.finish_reason = chat::FinishReasonV1::ToolCalls;
  full.usage = full_usage();
  full.extensions = {{"anthropic_messages", json::Value(json::Object{{"id", json::Value("msg")}})},
                     {"reasoning", json::Value("thought")}};
  out.add(doc, "full", chat::to_json(full));

  chat::ChatResponseV1 empty_parts{.model = "m"};
  // Content set to an empty parts array differs from the minimal sample's unset content and must
  // pass too.
  empty_parts.output.content = chat::MessageContent{std::vector<chat::ContentPart>{}};
  out.add(doc, "empty parts", chat::to_json(empty_parts));
}

void stream_events(Samples& out) {
  constexpr std::string_view doc = "chat-stream-event.v1.schema.json";
  using E = chat::ChatStreamEventV1;
  // One sample per stream event kind, plus a start without id, empty and full usage, minimal and
  // full errors, and the largest 32-bit tool call index.
  const std::pair<std::string, E> events[] = {
      {"response_start", {E::ResponseStart{"resp_1", "gpt-4o"}}},
      {"response_start without id", {E::ResponseStart{std::nullopt, "gpt-4o"}}},
      {"text_delta", {E::TextDelta{"Hel"}}},
      {"reasoning_delta", {E::ReasoningDelta{"think"}}},
      {"refusal_delta", {E::RefusalDelta{"no"}}},
      {"tool_call_start", {E::ToolCallStart{0, "call_1", "lookup"}}},
      {"tool_call_arguments_delta", {E::ToolCallArgumentsDelta{0, R"({"q":)"}}},
      {"tool_call_end", {E::ToolCallEnd{std::numeric_limits<std::uint32_t>::max()}}},
      {"usage minimal", {E::Usage{}}},
      {"usage full", {E::Usage{full_usage()}}},
      {"finish", {E::Finish{chat::FinishReasonV1::ContentFilter}}},
      {"error minimal", {E::Error{{.code = "timeout", .message = "deadline"}}}},
      {"error full", {E::Error{full_error()}}},
  };
  for (const auto& [name, e] : events) out.add(doc, name, chat::to_json(e));
}

void errors_and_usage(Samples& out) {
  // Provider errors and UsageV2 each get a bare and a fully populated sample.
  out.add("provider-error.v1.schema.json", "minimal",
          chat::to_json(chat::ProviderErrorV1{.code = "transport", .message = "transport error"}));
  out.add("provider-error.v1.schema.json", "full", chat::to_json(full_error()));
  out.add("usage.v2.schema.json", "minimal", written(chat::UsageV2{}));
  out.add("usage.v2.schema.json", "full", written(full_usage()));
}

void descriptors(Samples& out) {
  constexpr std::string_view doc = "provider-descriptor.v1.schema.json";
  // The minimal descriptor sets only slug, endpoint family and base URL.
  out.add(doc, "minimal",
          chat::to_json(
              chat::ProviderDescriptorV1{.slug = "ollama",
                                         .endpoint_family = chat::EndpointFamilyV1::OllamaChat,
                                         .base_url = "http://127.0.0.1:11434"}));
  // One bare model sits next to one with aliases, limits, a temperature, capabilities, its own
  // endpoint and extensions, so both shapes are checked.
  chat::ProviderDescriptorV1 full{
      .slug = "openai",
      .aliases = {"oai"},
      .endpoint_family = chat::EndpointFamilyV1::HostCallback,
      .base_url = "https://api.example.invalid/v1",
      .capabilities = {.streaming = true, .tools = true, .prompt_cache_usage = true},
      .models =
          {
              {.id = "gpt-4o"},
              {.id = "o3",
               .aliases = {"o3-latest"},
               .max_input_tokens = 200000,
               .max_output_tokens = 100000,
               .default_temperature = 1.0,
               .capabilities = {.reasoning = true},
               .endpoint_url = "https://other.example.invalid",
               .extensions = {{"tier", json::Value("x")}}},
          },
      .extensions = {{"catalog", json::Value(true)}},
  };
  out.add(doc, "full", chat::to_json(full));
}

// Requests are read, never written; what the reader accepts in object form
// must also pass the published document.
bool requests(Samples& out) {
  constexpr std::string_view doc = "chat-request.v1.schema.json";
  // The raw texts cover the roles developer, system, user, assistant, tool and function, each
  // content part type, many top-level members and the null forms the reader takes.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"minimal", R"({"model":"gpt-4o","messages":[]})"},
      {"every role",
       R"({"model":"m","messages":[)"
       R"({"role":"developer","content":"d","name":"n"},)"
       R"({"role":"system","content":"s"},)"
       R"({"role":"user","content":[{"type":"text","text":"hi"},)"
       R"({"type":"image_url","image_url":"u","detail":"low"},)"
       R"({"type":"input_audio","data":"AA==","format":"wav"},{"type":"file"},)"
       R"({"type":"file","file_id":"f","file_data":"d","filename":"a"}]},)"
       R"({"role":"assistant"},)"
       R"({"role":"assistant","content":null,"name":"a","refusal":"r",)"
       R"("tool_calls":[{"id":"c1","name":"f","arguments":"{}","extensions":{"x":1}}]},)"
       R"({"role":"tool","content":"42","tool_call_id":"c1"},)"
       R"({"role":"function","content":"42","name":"f"}]})"},
      {"every member",
       R"({"schema_version":"1","model":"m","messages":[{"role":"user","content":""}],)"
       R"("tools":[{"name":"f","description":"d","parameters":{"type":"object"},"strict":true},)"
       R"({"name":"g","parameters":null}],)"
       R"("tool_choice":{"name":"f"},"temperature":0.7,"max_output_tokens":256,)"
       R"("stop":["\n"],"response_format":{"type":"json_object"},"seed":-1,)"
       R"("metadata":{"session_id":"s","virtual_key_id":"v","subject_id":"u","group_id":"g",)"
       R"("route":"r","idempotency_key":"i","run_id":"run","step_id":"st","parent_id":"p",)"
       R"("trace_context":"t"},)"
       R"("reasoning_effort":"high","thinking":{"enabled":true,"budget_tokens":1024},)"
       R"("include_native_response":false,"extensions":{"openai":{"user":"x"}}})"},
      {"mode choice and nulls",
       R"({"model":"m","messages":[],"tool_choice":"required","temperature":null,)"
       R"("max_output_tokens":null,"stop":null,"response_format":null,"seed":null,)"
       R"("reasoning_effort":null,"thinking":null})"},
  };
  for (const auto& [name, text] : texts) {
    // A text the reader rejects ends the run with exit code 1, so only texts the reader accepts
    // are checked against the schema.
    if (!chat::deserialize_chat_request(text)) {
      std::fprintf(stderr, "request sample '%.*s' is not read\n", static_cast<int>(name.size()),
                   name.data());
      return false;
    }
    // The text is added exactly as given, so the schema sees what the reader saw.
    out.add(doc, std::string(name), std::string(text));
  }
  return true;
}

int write_documents(const std::string& directory) {
  for (const auto& [file_name, text] : chat::contract_schema_documents()) {
    // binary keeps the bytes exact and trunc replaces any older copy.
    std::ofstream file(directory + "/" + file_name, std::ios::binary | std::ios::trunc);
    file << text;
    // Testing the stream after the write catches both a failed open and a failed write. Files
    // written before the failing one stay in place.
    if (!file) {
      std::fprintf(stderr, "cannot write %s/%s\n", directory.c_str(), file_name.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly two arguments starting with the flag switch to document writing. Any other argument
  // count besides none is a usage error with exit code 2.
  if (argc == 3 && std::string_view(argv[1]) == "--write-documents") {
    return write_documents(argv[2]);
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--write-documents DIR]\n", argv[0]);
    return 2;
  }
  Samples samples;
  usage_events(samples);
  usage_aggregates(samples);
  responses(samples);
  stream_events(samples);
  errors_and_usage(samples);
  descriptors(samples);
  // If a request sample fails, nothing reaches stdout, since printing only starts after every
  // sample is gathered.
  if (!requests(samples)) return 1;
  for (const Sample& s : samples.items()) {
    // schema and name are escaped through write_string, while the instance is spliced in unchanged
    // because it is already JSON text.
    std::string line = R"({"schema":)";
    json::write_string(s.schema, line);
    line += R"(,"name":)";
    json::write_string(s.name, line);
    line += R"(,"instance":)";
    line += s.instance;
    line += "}\n";
    // Each sample ends with a newline, giving one JSON object per line.
    std::fputs(line.c_str(), stdout);
  }
  return 0;
}
