/*
 * Times parse_strict on JSON text built in memory: one wide object, an array of small records, and
 * nested arrays. Each benchmark builds its text before the timed loop, so the measurement covers
 * parsing and freeing the result. The first two report throughput and turn a failed parse into a
 * benchmark error; the nesting one accepts either outcome.
 */
#include "support/json_read.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

namespace {

using quorvel::json_read::parse_strict;

// One object with `keys` members: the reader must stay linear in its size.
std::string wide_object(std::int64_t keys) {
  std::string text = "{";
  // Keys are distinct and the first takes no comma: two keys give {"key0":0,"key1":1}.
  for (std::int64_t i = 0; i < keys; ++i) text += fmt::format("{}\"key{}\":{}", i ? "," : "", i, i);
  return text + "}";
}

void BM_WideObject(benchmark::State& state) {
  const std::string text = wide_object(state.range(0));
  for (auto _ : state) {
    auto parsed = parse_strict(text);
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
// Sizes run 256, 1024, 4096, 16384, 65536; the linear fit is against member count, not bytes.
BENCHMARK(BM_WideObject)->RangeMultiplier(4)->Range(1 << 8, 1 << 16)->Complexity(benchmark::oN);

// A history-shaped list: many small records.
void BM_RecordList(benchmark::State& state) {
  std::string text = "[";
  for (std::int64_t i = 0; i < state.range(0); ++i)
    text += fmt::format(
        R"({}{{"id":"h_{}","timestamp_ms":{},"profile_name":"Default","language":"en","tone":"neutral",)"
        R"("prompt_template":"","transcript_native":"some words spoken","polished_text":"Some words."}})",
        i ? "," : "", i, 1700000000000 + i);
  text += "]";
  for (auto _ : state) {
    auto parsed = parse_strict(text);
    if (!parsed) state.SkipWithError(parsed.error().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RecordList)->Arg(200)->Arg(2000);

// The deepest nesting allowed, and a refusal far past it.
void BM_Nesting(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  // The result goes unchecked because a refusal is the expected outcome at depth 100000.
  for (auto _ : state) benchmark::DoNotOptimize(parse_strict(text));
}
BENCHMARK(BM_Nesting)->Arg(256)->Arg(100000);

}  // namespace
