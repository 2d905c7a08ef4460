// The per-call metering path on a typical body of each family: read the body,
// parse its usage and judge its cache-read count, copy the usage onto a new
// event, and write the event as one JSON line. Also the same path without the
// body read, and the heap allocations each path makes per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "bench/bodies.hpp"
#include "core/event.hpp"
#include "core/stats.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"

namespace {

// The counter is read before and after each benchmark loop. Relaxed increments keep counting
// cheap, and only the difference between two reads is used.
std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Counts every heap allocation of the process, so that each case can report
// how many one call makes.
void* operator new(std::size_t size) {
  // Each allocation bumps the counter before memory is taken. A zero-size request asks malloc for
  // one byte, because malloc(0) may return null, which here would be treated as failure and throw
  // bad_alloc.
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both delete forms hand it back to
// free.
void operator delete(void* p) noexcept {
  std::free(p);
}
// The sized form ignores the size and frees the same way as the unsized one.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

namespace json = velmar_platform::json;
using velmar_core::usage::UsageFamily;
namespace event = velmar_core::event;
namespace usage = velmar_core::usage;

constexpr std::string_view responses_body = R"({
  "id": "resp_67ccd3a9da748190baa7f1570fe91ac604becb25c45c1d41",
  "object": "response",
  "created_at": 1741476777,
  "status": "completed",
  "model": "o4-mini-2025-04-16",
  "output": [
    {"type": "reasoning", "id": "rs_67ccd3b0a1b08190", "summary": []},
    {
      "type": "message",
      "id": "msg_67ccd3acc8d48190a77525dc6de64b4104becb25c45c1d41",
      "status": "completed",
      "role": "assistant",
      "content": [
        {
          "type": "output_text",
          "text": "The image depicts a scenic landscape with a wooden boardwalk or pathway leading through lush, green grass under a blue sky with some clouds. The setting suggests a peaceful natural area, possibly a park or nature reserve.",
          "annotations": []
        }
      ]
    }
  ],
  "parallel_tool_calls": true,
  "reasoning": {"effort": "medium", "summary": null},
  "store": true,
  "temperature": 1.0,
  "text": {"format": {"type": "text"}},
  "tool_choice": "auto",
  "tools": [],
  "top_p": 1.0,
  "truncation": "disabled",
  "usage": {
    "input_tokens": 328,
    "input_tokens_details": {"cached_tokens": 128},
    "output_tokens": 52,
    "output_tokens_details": {"reasoning_tokens": 32},
    "total_tokens": 380
  },
  "user": null,
  "metadata": {}
})";

constexpr std::string_view cohere_body = R"({
  "id": "c14c80c3-18eb-4519-9460-6c92edd8cfb4",
  "finish_reason": "COMPLETE",
  "message": {
    "role": "assistant",
    "content": [
      {
        "type": "text",
        "text": "LLMs stand for Large Language Models, which are a type of neural network model specialized in processing and generating human language. They are designed to understand and respond to natural language input and have become increasingly popular and valuable in recent years."
      }
    ]
  },
  "usage": {
    "billed_units": {"input_tokens": 5, "output_tokens": 418},
    "tokens": {"input_tokens": 71, "output_tokens": 418}
  }
})";

constexpr std::string_view ollama_body = R"({
  "model": "llama3.2",
  "created_at": "2023-08-04T19:22:45.499127Z",
  "message": {
    "role": "assistant",
    "content": "The sky appears blue because of a phenomenon called Rayleigh scattering: molecules in the atmosphere scatter shorter (blue) wavelengths of sunlight much more strongly than longer (red) wavelengths, so blue light reaches our eyes from every direction of the sky."
  },
  "done": true,
  "done_reason": "stop",
  "total_duration": 4883583458,
  "load_duration": 1334875,
  "prompt_eval_count": 26,
  "prompt_eval_duration": 342546000,
  "eval_count": 282,
  "eval_duration": 4535599000
})";

constexpr std::string_view bedrock_body = R"({
  "id": "msg_bdrk_01Gd6xB5hZdPRmZbKxK6x3pN",
  "type": "message",
  "role": "assistant",
  "model": "claude-3-5-sonnet-20241022",
  "content": [
    {
      "type": "text",
      "text": "Amazon Bedrock is a fully managed service that offers a choice of high-performing foundation models through a single API, along with the capabilities you need to build generative AI applications with security, privacy and responsible AI."
    }
  ],
  "stop_reason": "end_turn",
  "stop_sequence": null,
  "usage": {
    "input_tokens": 14,
    "cache_creation_input_tokens": 0,
    "cache_read_input_tokens": 2048,
    "output_tokens": 49
  }
})";

// What the binding does after reading the body: parse and judge, build the
// event (texts the length of real request ids and timestamps), apply, charge,
// write. The line buffer is reused across calls, as the sink writer would.
std::uint64_t meter(UsageFamily family, const json::Value& body, std::string& line) {
  // observe_usage finds the usage in the way the given family lays it out. The event gets fixed
  // attribution and no session or route, and the usage is copied onto it only when one was found,
  // so a body without usage still produces a serialized line.
  const auto observed = usage::observe_usage(family, body);
  event::UsageEvent e = event::with_route(
      event::with_session(
          event::with_attribution(event::new_("req_1741570283000_42", "2025-03-10T01:31:23.000Z",
                                              "openai", "gpt-4o", event::Backend::External),
                                  "vk_live", "alice", "team"),
          std::nullopt),
      std::nullopt);
  if (observed.usage) event::apply_in_place(*observed.usage, e);
  // Clearing keeps the capacity the caller reserved, so repeated calls normally write the line
  // without growing it again.
  line.clear();
  event::serialize(e, line);
  line += '\n';
  // Returning billable_tokens gives DoNotOptimize a value that depends on the whole path, so none
  // of it can be dropped.
  return velmar_core::stats::billable_tokens(e);
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
  // The allocation difference over the whole loop is divided by the iteration count, so 3000
  // allocations over 1000 iterations report 3 per call.
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations.load(std::memory_order_relaxed) - before),
                         benchmark::Counter::kAvgIterations);
}

// Parses inside the loop, so its count includes building the JSON tree. The gap to meter_parsed
// for the same family is the cost of reading the body.
void meter_body(benchmark::State& state, UsageFamily family, std::string_view text) {
  std::string line;
  line.reserve(1024);
  // before is taken after line.reserve, so that allocation is not charged to the calls.
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto body = json::parse(text);
    benchmark::DoNotOptimize(meter(family, *body, line));
  }
  report_allocations(state, before);
}

void meter_parsed(benchmark::State& state, UsageFamily family, std::string_view text) {
  // The body is parsed once, before counting starts, and every iteration meters the same tree. The
  // dereference assumes the fixed body parses.
  const json::Value body = *json::parse(text);
  std::string line;
  line.reserve(1024);
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) benchmark::DoNotOptimize(meter(family, body, line));
  report_allocations(state, before);
}

// Registers both variants for one family under the same name, so results appear in pairs as
// meter_body/name and meter_parsed/name.
#define VELMAR_FAMILY(name, family, body)            \
  BENCHMARK_CAPTURE(meter_body, name, family, body); \
  BENCHMARK_CAPTURE(meter_parsed, name, family, body)

VELMAR_FAMILY(openai, UsageFamily::OpenAiChat, velmar_bench::openai_body);
VELMAR_FAMILY(responses, UsageFamily::OpenAiResponses, responses_body);
VELMAR_FAMILY(anthropic, UsageFamily::Anthropic, velmar_bench::anthropic_body);
VELMAR_FAMILY(gemini, UsageFamily::Gemini, velmar_bench::gemini_body);
VELMAR_FAMILY(cohere, UsageFamily::Cohere, cohere_body);
VELMAR_FAMILY(ollama, UsageFamily::Ollama, ollama_body);
VELMAR_FAMILY(bedrock, UsageFamily::Bedrock, bedrock_body);

#undef VELMAR_FAMILY

}  // namespace

BENCHMARK_MAIN();
