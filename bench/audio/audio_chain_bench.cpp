// Prepares a 60 s speech clip for recognition the way a dictation does
// (noise removal, silence trim, WAV), and puts the same clip through the
// equivalent sox command-line chain, the two alternating run by run; prints
// both medians and the median ratio. Needs espeak-ng and sox on the PATH.

#include "audio/audio.hpp"
#include "audio/device.hpp"
#include "support/log.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Timed one after the other, the two chains would each see a different
// machine load. Alternating runs (with the order swapped every pair) and
// taking medians makes the ratio comparable between runs.
constexpr int PAIRS = 11;

struct Figures {
  double ours_ms = 0, sox_ms = 0, ratio = 0;
  bool ok = false;
};
Figures FIGURES;

void BM_InterleavedChains(benchmark::State& state) {
  auto out = WORK->dir / "sox-out.wav";
  const std::string command = "sox " + q(WORK->clip_wav) + " " + q(out) + " rate 48000 noisered " +
                              q(WORK->profile) +
                              " 0.21 rate 16000 silence 1 0.12 0.6% reverse silence 1 0.12 0.6% reverse";
  auto run_ours = [] {
    auto start = std::chrono::steady_clock::now();
    auto prepared = audio::preprocess_for_stt(WORK->clip, true);
    auto wav = audio::finalize_stop(prepared);
    benchmark::DoNotOptimize(wav);
    return ms_since(start);
  };
  auto run_sox = [&]() -> std::optional<double> {
    auto start = std::chrono::steady_clock::now();
    if (!sh(command)) return std::nullopt;
    return ms_since(start);
  };
  for (auto _ : state) {
    std::vector<double> ours, sox, ratios;
    for (int pair = 0; pair < PAIRS; ++pair) {
      std::optional<double> theirs;
      double mine = 0;
      if (pair % 2 == 0) {
        mine = run_ours();
        theirs = run_sox();
      } else {
        theirs = run_sox();
        mine = run_ours();
      }
      if (!theirs) {
        state.SkipWithError("sox failed");
        return;
      }
      ours.push_back(mine);
      sox.push_back(*theirs);
      ratios.push_back(*theirs / mine);
    }
    FIGURES = {median(ours), median(sox), median(ratios), true};
  }
  state.counters["ours_median_ms"] = FIGURES.ours_ms;
  state.counters["sox_median_ms"] = FIGURES.sox_ms;
  state.counters["ratio_median"] = FIGURES.ratio;
}

BENCHMARK(BM_InterleavedChains)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
  benchmark::RunSpecifiedBenchmarks();
  if (FIGURES.ok)
    std::printf(
        "60 s clip, %d interleaved pairs: prepared in %.1f ms, sox chain %.1f ms (medians), "
        "median ratio sox/ours %.2f\n",
        PAIRS, FIGURES.ours_ms, FIGURES.sox_ms, FIGURES.ratio);
  std::error_code ec;
  fs::remove_all(work.dir, ec);
  return 0;
}
