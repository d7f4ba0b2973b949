// Prepares a 60 s speech clip for recognition the way a dictation does
// (noise removal, silence trim, WAV), and in the same run puts the same clip
// through the equivalent sox command-line chain, then prints both times and
// their ratio. Needs espeak-ng and sox on the PATH.

#include "audio/audio.hpp"
#include "audio/device.hpp"
#include "support/log.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quorvel::audio::device {
// The chain touches no device; the core still names the layer's factory.
HostPtr make_default_host() {
  return nullptr;
}
}  // namespace quorvel::audio::device

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

struct Workspace {
  fs::path dir;
  fs::path clip_wav, profile;
  CapturedClip clip;
};

Workspace* WORK = nullptr;

bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string q(const fs::path& p) {
  return "'" + p.string() + "'";
}

// 60 s of 16 kHz speech with half a second of quiet at each end and a
// steady noise floor underneath, as a room microphone gives.
bool prepare(Workspace& w) {
  w.dir = fs::temp_directory_path() / ("quorvel-bench-" + std::to_string(::getpid()));
  fs::create_directories(w.dir);
  auto speech_wav = w.dir / "speech.wav";
  auto speech_raw = w.dir / "speech.raw";
  std::string text =
      "This is a dictation benchmark. The quick brown fox jumps over the lazy dog, and the clip keeps going "
      "so that the whole minute is filled with ordinary speech at an ordinary pace.";
  if (!sh("espeak-ng -w " + q(speech_wav) + " '" + text + "'")) return false;
  if (!sh("sox " + q(speech_wav) + " -t raw -r 16000 -e signed -b 16 -c 1 " + q(speech_raw))) return false;
  std::ifstream in(speech_raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> speech(bytes.size() / 2);
  std::memcpy(speech.data(), bytes.data(), speech.size() * 2);
  if (speech.empty()) return false;

  const std::size_t total = 60 * 16000, quiet = 8000;
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 120.0f);
  w.clip = {std::vector<std::int16_t>(total), 16000};
  for (std::size_t i = 0; i < total; ++i) {
    float v = noise(rng);
    if (i >= quiet && i < total - quiet) v += speech[(i - quiet) % speech.size()];
    w.clip.samples[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }

  // The same clip as a file for sox, and sox's noise profile from the quiet start.
  w.clip_wav = w.dir / "clip.wav";
  std::ofstream raw(w.dir / "clip.raw", std::ios::binary);
  raw.write(reinterpret_cast<const char*>(w.clip.samples.data()),
            static_cast<std::streamsize>(w.clip.samples.size() * 2));
  raw.close();
  if (!sh("sox -t raw -r 16000 -e signed -b 16 -c 1 " + q(w.dir / "clip.raw") + " " + q(w.clip_wav)))
    return false;
  w.profile = w.dir / "noise.prof";
  return sh("sox " + q(w.clip_wav) + " -n trim 0 0.4 noiseprof " + q(w.profile));
}

void BM_PrepareClip(benchmark::State& state) {
  for (auto _ : state) {
    auto prepared = audio::preprocess_for_stt(WORK->clip, true);
    auto wav = audio::finalize_stop(prepared);
    benchmark::DoNotOptimize(wav);
  }
}

void BM_SoxChain(benchmark::State& state) {
  auto out = WORK->dir / "sox-out.wav";
  const std::string command = "sox " + q(WORK->clip_wav) + " " + q(out) + " rate 48000 noisered " +
                              q(WORK->profile) +
                              " 0.21 rate 16000 silence 1 0.12 0.6% reverse silence 1 0.12 0.6% reverse";
  for (auto _ : state) {
    if (!sh(command)) {
      state.SkipWithError("sox failed");
      break;
    }
  }
}

BENCHMARK(BM_PrepareClip)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SoxChain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps the mean real time of each benchmark for the closing line.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The clip's own log lines would drown the table.
  log::set_sink([](log::Stream, const std::string&) {}, false);
  Workspace work;
  if (!prepare(work)) {
    std::fprintf(stderr, "could not prepare the speech clip: espeak-ng and sox must be installed\n");
    return 1;
  }
  WORK = &work;
  audio::set_clip_temp_dir(work.dir);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.times.find("BM_PrepareClip/min_time:2.000/real_time");
  auto sox = reporter.times.find("BM_SoxChain/min_time:2.000/real_time");
  if (ours != reporter.times.end() && sox != reporter.times.end() && ours->second > 0)
    std::printf("60 s clip: prepared in %.1f ms, sox chain %.1f ms, ratio sox/ours %.2f\n", ours->second,
                sox->second, sox->second / ours->second);
  std::error_code ec;
  fs::remove_all(work.dir, ec);
  return 0;
}
