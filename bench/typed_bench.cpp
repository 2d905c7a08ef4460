// Typed decoding speed: an OpenAI-shaped stream through the synchronous
// decoder frame alone and through the whole stack (observation and latency
// stamping on the runtime), and a buffered OpenAI body parsed and decoded.
// `--write-fixtures DIR` writes the same bytes for the Python baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bodies.hpp"
#include "core/cache_read.hpp"
#include "core/usage.hpp"
#include "platform/json.hpp"
#include "providers/openai_typed.hpp"
#include "providers/typed_stream.hpp"
#include "tests/cpp/support/block_on.hpp"
#include "tests/cpp/support/scripted_provider.hpp"

namespace {

namespace typed = velmar_providers::typed;
namespace cache_read = velmar_core::cache_read;
namespace rt = velmar_platform::rt;
using velmar_providers::StreamChunk;

constexpr std::size_t frame_size = 1536;

// About 2,000 deltas: text pieces, a tool call in 50 pieces, the finish, the
// usage line and the end marker, as a chat completions server sends them.
std::string openai_stream() {
  const std::string head =
      R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
      R"("model":"gpt-4o-mini","system_fingerprint":"fp_bench","choices":[{"index":0,"delta":)";
  const std::string tail = R"(,"logprobs":null,"finish_reason":null}]})"
                           "\n\n";
  std::string s = head + R"({"role":"assistant","content":""})" + tail;
  for (int i = 0; i < 1950; ++i) {
    s += head + R"({"content":"word)" + std::to_string(i % 97) + R"( "})" + tail;
  }
  s += head +
       R"({"tool_calls":[{"index":0,"id":"call_bench","type":"function","function":)"
       R"({"name":"lookup","arguments":""}}]})" +
       tail;
  for (int i = 0; i < 49; ++i) {
    s += head + R"({"tool_calls":[{"index":0,"function":{"arguments":"part)" + std::to_string(i) +
         R"( "}}]})" + tail;
  }
  s += R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
       R"("model":"gpt-4o-mini","choices":[{"index":0,"delta":{},"logprobs":null,)"
       R"("finish_reason":"tool_calls"}]})"
       "\n\n";
  s += R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
       R"("model":"gpt-4o-mini","choices":[],"usage":{"prompt_tokens":1117,)"
       R"("completion_tokens":2000,"total_tokens":3117,"prompt_tokens_details":)"
       R"({"cached_tokens":1024}}})"
       "\n\ndata: [DONE]\n\n";
  return s;
}

const std::string& stream_bytes() {
  static const std::string* bytes = new std::string(openai_stream());
  return *bytes;
}

// The frames as the transport hands them on: 1.5 KB each, every one carrying
// the observation so far; the last, holding the end marker, also the facts.
std::vector<StreamChunk> stream_chunks() {
  const std::string& bytes = stream_bytes();
  velmar_core::usage::ParsedUsage facts;
  facts.tokens_in = 93;
  facts.tokens_out = 2000;
  facts.cache_read_tokens = 1024;
  facts.cache_read_observation = cache_read::origin(cache_read::CacheReadStatus::Reported);
  std::vector<StreamChunk> chunks;
  for (std::size_t at = 0; at < bytes.size(); at += frame_size) {
    StreamChunk chunk = velmar_test::data_chunk(bytes.substr(at, frame_size));
    chunk.cache_read = cache_read::origin(cache_read::CacheReadStatus::Absent);
    chunks.push_back(std::move(chunk));
  }
  chunks.back().final_usage = facts;
  chunks.back().usage_so_far = facts;
  chunks.back().cache_read = facts.cache_read_observation;
  chunks.back().is_final = true;
  return chunks;
}

void decode_frame(benchmark::State& state) {
  const std::vector<StreamChunk> chunks = stream_chunks();
  std::vector<typed::EventItem> out;
  std::size_t events = 0;
  for (auto _ : state) {
    out.clear();
    typed::DecoderFrame frame("gpt-4o-mini", typed::make_openai_stream_handler("gpt-4o-mini"));
    for (const StreamChunk& chunk : chunks) frame.on_chunk(chunk, out);
    frame.on_end(out);
    events = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["events_per_second"] = benchmark::Counter(
      static_cast<double>(events * state.iterations()), benchmark::Counter::kIsRate);
}

// Streams decoded one after another in one runtime task, so that the figure
// is the stack's own and not the hand-over to a worker, which on a busy
// machine costs more than a whole stream.
constexpr std::size_t streams_per_task = 16;

rt::Task<std::size_t> decode_streams(std::vector<StreamChunk> chunks) {
  std::size_t events = 0;
  for (std::size_t i = 0; i < streams_per_task; ++i) {
    std::vector<velmar_providers::ChunkItem> items(chunks.begin(), chunks.end());
    auto observed =
        typed::decode_with_observation(velmar_test::chunk_stream(std::move(items)), "gpt-4o-mini",
                                       &typed::decode_openai_stream_inner);
    auto stamped = typed::stamp_stream_latency(std::move(observed), rt::Clock::now());
    while (true) {
      auto item = co_await stamped->next();
      if (!item) break;
      ++events;
    }
  }
  co_return events;
}

void decode_stack(benchmark::State& state) {
  const std::vector<StreamChunk> chunks = stream_chunks();
  std::size_t events = 0;
  for (auto _ : state) events = velmar_test::block_on(decode_streams(chunks));
  // Per stream, like the other figures.
  state.counters["events"] = static_cast<double>(events / streams_per_task);
  state.counters["events_per_second"] = benchmark::Counter(
      static_cast<double>(events * state.iterations()), benchmark::Counter::kIsRate);
}

void buffered(benchmark::State& state) {
  const velmar_core::usage::ParsedUsage facts;
  for (auto _ : state) {
    auto body = velmar_platform::json::parse(velmar_bench::openai_body);
    auto response = typed::decode_openai_response(std::move(*body), facts, "gpt-4o");
    benchmark::DoNotOptimize(response);
  }
}

BENCHMARK(decode_frame);
BENCHMARK(decode_stack)->UseRealTime();
BENCHMARK(buffered);

bool write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-fixtures") {
    const std::string dir = argv[2];
    return write_file(dir + "/openai_stream.txt", stream_bytes()) &&
                   write_file(dir + "/openai_body.json", velmar_bench::openai_body)
               ? 0
               : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
