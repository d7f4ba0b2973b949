// One message of the real-time recognition provider with N tokens, read the
// way the live session reads it (parse, counters, tokens filed). Its time
// must grow linearly with N: while a message is read, audio frames wait.

#include "audio/device.hpp"
#include "recognition/soniox_rt.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

namespace quorvel::audio::device {
// The session's reader touches no device; the core still names the layer's factory.
HostPtr make_default_host() {
  return nullptr;
}
}  // namespace quorvel::audio::device

namespace {

using namespace quorvel;

// About 30 bytes a token.
std::string message_with(std::int64_t tokens) {
  std::string text = R"({"tokens":[)";
  for (std::int64_t i = 0; i < tokens; ++i)
    text += fmt::format(R"({}{{"text":" w{}","is_final":true}})", i ? "," : "", i % 100);
  return text + R"(],"final_audio_proc_ms":1000,"total_audio_proc_ms":1200})";
}

void BM_ProviderMessage(benchmark::State& state) {
  const std::string text = message_with(state.range(0));
  for (auto _ : state) {
    soniox_rt::TokenState tokens;
    auto applied = soniox_rt::apply_ws_text(text, tokens);
    if (!applied || tokens.final_tokens.size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("the message was not read whole");
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ProviderMessage)
    ->RangeMultiplier(4)
    ->Range(1 << 10, 1 << 18)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
