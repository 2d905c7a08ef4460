// Parse time of typical provider bodies: our reader against Boost.JSON's DOM
// parser, both building a full tree.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/src.hpp>  // header-only build of Boost.JSON for this benchmark

#include "bench/bodies.hpp"
#include "platform/json.hpp"

namespace {

void velmar_parse(benchmark::State& state, std::string_view body) {
  for (auto _ : state) {
    auto value = velmar_platform::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void boost_parse(benchmark::State& state, std::string_view body) {
  for (auto _ : state) {
    boost::system::error_code ec;
    auto value = boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK_CAPTURE(velmar_parse, openai, velmar_bench::openai_body);
BENCHMARK_CAPTURE(boost_parse, openai, velmar_bench::openai_body);
BENCHMARK_CAPTURE(velmar_parse, anthropic, velmar_bench::anthropic_body);
BENCHMARK_CAPTURE(boost_parse, anthropic, velmar_bench::anthropic_body);
BENCHMARK_CAPTURE(velmar_parse, gemini, velmar_bench::gemini_body);
BENCHMARK_CAPTURE(boost_parse, gemini, velmar_bench::gemini_body);

}  // namespace

BENCHMARK_MAIN();
