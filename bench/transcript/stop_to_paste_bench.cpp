// From the second press of the toggle shortcut to the paste keystroke, on
// both roads, with peers that answer at once: dictation control records from
// the scripted microphone, the backend and the live provider are loopback
// fakes, and the desktop is the fake one. The pipeline, live recognition and
// backend client keep their product timings, so what is measured is their own
// work plus the waits they are built to make (dictation control keeps the
// tests' short timings; none of them lies between the stop and the paste).
// Each benchmark prints those waits as counters beside the time: the measured
// time should sit a few tens of milliseconds above their sum.

#include "transcript/pipeline_fixture.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using quorvel::CapturedClip;
using quorvel::testing::LiveRoadFixture;
using quorvel::testing::Scripted;

// A grant without a token: no live session, the batch road.
const std::string NO_GRANT = R"({"mode":"proxy","token":"","stt_model":""})";

double ms(std::chrono::milliseconds d) {
  return static_cast<double>(d.count());
}

// The desk for one benchmark: the product's own timings, instant peers.
class Desk : public LiveRoadFixture {
 public:
  explicit Desk(bool live) {
    if (!live) backend.set_default("POST", "/v1/stt-token", Scripted::json(200, NO_GRANT));
    backend.set_default("POST", "/v1/dictate", Scripted::json(200, quorvel::testing::reply()));
    backend.set_default("POST", "/v1/dictate/complete", Scripted::json(200, quorvel::testing::reply()));
    quorvel::preview::set_timings({});
    quorvel::live_stt::set_timings({});
    quorvel::soniox_rt::set_timings({});
    quorvel::zenuk_api::set_timings({});
  }

  // Starts a recording and waits until live recognition has settled on its
  // course: audio streaming to the provider (live road) or no session at
  // all (batch road).
  bool record(const CapturedClip& clip, bool live) {
    if (live) return start_recording(clip);
    capture->set_clip(clip);
    quorvel::overlay::toggle_recording(host);
    return wait_until_recording() && pump_until([&] { return slot_is<quorvel::LiveState::Idle>(); }, 5s);
  }

  // Stops the recording and returns the time until the paste keystroke.
  std::optional<std::chrono::nanoseconds> stop_until_paste() {
    const auto before = platform().pasted().size();
    const auto stopped = std::chrono::steady_clock::now();
    stop_recording();
    // The keystroke runs on this thread, inside the pump, so the check right
    // after it sees the paste at once.
    if (!host.pump_until([&] { return platform().pasted().size() > before; }, 10s)) return std::nullopt;
    return std::chrono::steady_clock::now() - stopped;
  }

  // Lets the run finish (latency report, reset, clipboard restore) so the
  // next one starts from a quiet desk.
  void settle() {
    pump_until([&] { return phase() == quorvel::preview::Phase::Idle; }, 5s);
    host.pump_for(quorvel::preview::timings().clipboard_restore + 100ms);
  }
};

void run(benchmark::State& state, bool live) {
  Desk desk(live);
  const auto clip = quorvel::testing::speech(1.5);
  for (auto _ : state) {
    if (!desk.record(clip, live)) return state.SkipWithError("the recording did not start as planned");
    auto took = desk.stop_until_paste();
    if (!took) return state.SkipWithError("nothing was pasted");
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
    desk.settle();
  }
  if (desk.backend.count("POST", live ? "/v1/dictate" : "/v1/dictate/complete") != 0)
    state.SkipWithError("the run took the other road");
}

// The batch road: the clip is prepared, encoded and uploaded. The waits on
// the way to the keystroke:
//   settle_done      the target is frontmost at once; the settle still
//                    sleeps before it returns (40 ms)
//   before_keystroke between the clipboard write and the keystroke (30 ms)
// No warm-up runs on this road and the preview is hidden, so the paste step
// neither waits for a warm-up nor for a hide.
void BM_StopToPaste_Batch(benchmark::State& state) {
  run(state, false);
  const auto t = quorvel::preview::timings();
  state.counters["settle_done_ms"] = ms(t.settle_done);
  state.counters["before_keystroke_ms"] = ms(t.before_paste_keystroke);
  state.counters["waits_ms"] = ms(t.settle_done + t.before_paste_keystroke);
}
BENCHMARK(BM_StopToPaste_Batch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The live road: the live session finalizes, the backend completes the
// transcript while the warm-up brings the target forward. The waits:
//   warmup_settle    the warm-up's settle sleep (40 ms); the completion
//                    request runs beside it, so with an instant backend the
//                    paste step waits for the warm-up
//   settle_done      the paste step settles on the target again (40 ms)
//   before_keystroke between the clipboard write and the keystroke (30 ms)
// Polls that add up to their period each, not counted in the sum:
//   done_poll        the look at the session's done flag (10 ms)
//   read_poll        one read of the provider connection (15 ms)
void BM_StopToPaste_Live(benchmark::State& state) {
  run(state, true);
  const auto t = quorvel::preview::timings();
  const auto lt = quorvel::live_stt::timings();
  const auto st = quorvel::soniox_rt::timings();
  state.counters["warmup_settle_ms"] = ms(t.settle_done);
  state.counters["settle_done_ms"] = ms(t.settle_done);
  state.counters["before_keystroke_ms"] = ms(t.before_paste_keystroke);
  state.counters["waits_ms"] = ms(t.settle_done + t.settle_done + t.before_paste_keystroke);
  state.counters["poll_bound_ms"] = ms(lt.done_poll + st.read_poll);
}
BENCHMARK(BM_StopToPaste_Live)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
