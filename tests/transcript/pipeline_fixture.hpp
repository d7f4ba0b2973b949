#pragma once

// The pipeline with the real backend client against a fake backend on
// loopback, and, for the live road, the real live recognition against a fake
// provider over TLS, fed by dictation control's own capture.

#include "account/zenuk_api.hpp"
#include "recognition/live_stt.hpp"
#include "support/fake_auth_service.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_live_provider.hpp"
#include "transcript_fixture.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::testing {

inline std::string reply(const nlohmann::json& changes = nlohmann::json::object()) {
  nlohmann::json r{{"transcript_native", "hallo welt"},
                   {"transcript_english_raw", "hello world"},
                   {"polished_english", "Hello, world."},
                   {"request_id", "req-1"},
                   {"stt_provider", "elevenlabs"},
                   {"stt_model", "scribe_v2"},
                   {"llm_provider", "openai"},
                   {"llm_model", "gpt-4.1"}};
  r.update(changes);
  return r.dump();
}

// A spoken clip: every 20 ms frame is loud.
inline CapturedClip speech(double seconds) {
  CapturedClip clip;
  clip.samples.resize(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < clip.samples.size(); ++i) clip.samples[i] = (i % 40 < 20) ? 3000 : -3000;
  return clip;
}

class PipelineFixture : public TranscriptFixture {
 public:
  PipelineFixture() {
    zenuk_api::set_endpoints({backend.base(), backend.url("/v1/speech-to-text"), "localhost"});
    zenuk_api::Timings t;
    t.pause_resend = 10ms;
    t.pending_grant_wait = 50ms;
    t.pending_grant_poll = 5ms;
    t.batch_timeout = WAIT_LIMIT;
    zenuk_api::set_timings(t);
    {
      auto auth = host.state<AuthState>();
      std::lock_guard lock(auth->access_token_mutex);
      auth->access_token = make_jwt({{"sub", "user-1"}, {"exp", 4102444800LL}, {"email", "ada@example.com"}});
    }
    host.manage(SttTokenSlot{});
  }
  ~PipelineFixture() { zenuk_api::set_timings({}); }

  void stop_with(CapturedClip clip) {
    preview::note_dictation_focus(host);  // as the recording's start does
    preview::begin_after_stop(host, std::move(clip), false, std::chrono::steady_clock::now(), "client-1");
  }
  bool wait_idle_after_paste() {
    bool done = pump_until([&] { return !platform().pasted().empty() && phase() == preview::Phase::Idle; });
    return done;
  }
  bool wait_phase(preview::Phase p) {
    return pump_until([&] { return phase() == p; });
  }
  std::vector<std::string> uploaded_wavs() {
    std::vector<std::string> out;
    for (const auto& r : backend.requests("POST", "/v1/dictate"))
      if (const auto* audio = r.part("audio")) out.push_back(audio->content);
    return out;
  }

  FakeBackend backend;
};

// The backend's live grant: the provider token and model.
inline std::string live_grant() {
  return nlohmann::json{{"mode", "soniox_rt"}, {"token", "tok-live"}, {"stt_model", "stt-rt-v5"}}.dump();
}

// The fake provider's answers, one script per connection in order; the last
// one serves every later connection.
struct LiveScript {
  enum class Kind {
    // The text, as final tokens, once the client finalizes.
    Transcript,
    // An error message in answer to the first audio frame.
    ErrorOnFirstAudio,
    // The text so far, then a close frame, at the second audio frame.
    CloseOnSecondAudio,
  };
  Kind kind = Kind::Transcript;
  std::string text;
  // How long the transcript waits after the finalize request.
  std::chrono::milliseconds answer_after{0};
  std::string error = R"({"error_code":429,"error_message":"slow down"})";
};

class LiveRoadFixture : public PipelineFixture {
 public:
  LiveRoadFixture() {
    host.manage(LiveSttSlot{});
    backend.set_default("POST", "/v1/stt-token", Scripted::json(200, live_grant()));
    // The grant, the session's start and its last words come from fakes that
    // answer at once: the waits for them end then, however busy the machine.
    live_stt::Timings lt;
    lt.grant_wait = WAIT_LIMIT;
    lt.starting_wait = WAIT_LIMIT;
    lt.result_wait = WAIT_LIMIT;
    live_stt::set_timings(lt);
    soniox_rt::Timings st;
    st.settle_limit = WAIT_LIMIT;
    st.close_wait = 100ms;
    soniox_rt::set_timings(st);
    soniox_rt::testing_set_endpoint(provider.endpoint());
    set_live_scripts({LiveScript{LiveScript::Kind::Transcript, "hallo welt"}});
  }
  ~LiveRoadFixture() {
    live_stt::abort(host);
    live_stt::set_timings({});
    soniox_rt::set_timings({});
    soniox_rt::testing_set_endpoint(std::nullopt);
  }

  void set_live_scripts(std::vector<LiveScript> scripts) {
    auto state = std::make_shared<ScriptState>();
    state->scripts.assign(scripts.begin(), scripts.end());
    provider.set_script([state](FakeLiveProvider::Peer& peer, const FakeLiveProvider::Frame* frame) {
      using Kind = FakeLiveProvider::Frame::Kind;
      std::unique_lock lock(state->mutex);
      if (!frame) {
        // A new connection takes the next script.
        state->of[&peer] = state->scripts.front();
        if (state->scripts.size() > 1) state->scripts.pop_front();
        return;
      }
      const LiveScript script = state->of[&peer];
      lock.unlock();
      if (script.kind == LiveScript::Kind::ErrorOnFirstAudio) {
        if (frame->kind == Kind::Binary && peer.binary_frames() == 1) peer.send_text(script.error);
        return;
      }
      if (script.kind == LiveScript::Kind::CloseOnSecondAudio) {
        if (frame->kind == Kind::Binary && peer.binary_frames() == 2) {
          peer.send_text(nlohmann::json{{"tokens", {{{"text", script.text}, {"is_final", true}}}}}.dump());
          peer.close();
        }
        return;
      }
      if (frame->kind == Kind::Text && frame->payload == R"({"type":"finalize"})") {
        std::this_thread::sleep_for(script.answer_after);
        nlohmann::json tokens = nlohmann::json::array();
        if (!script.text.empty()) tokens.push_back({{"text", script.text}, {"is_final", true}});
        peer.send_text(nlohmann::json{{"tokens", tokens}, {"final_audio_proc_ms", 99999999}}.dump());
      }
    });
  }

  template <typename State>
  bool slot_is() {
    auto slot = host.state<LiveSttSlot>();
    std::lock_guard lock(slot->mutex);
    return std::holds_alternative<State>(slot->state.value);
  }

  // Starts a recording the way the toggle shortcut does and returns once its
  // audio streams to the provider (or, without `streaming`, once the live
  // session exists). The scripted microphone hands over the whole clip at
  // once; without the wait the stop would come before the provider's
  // handshake, which in use is long done when the user stops speaking.
  bool start_recording(const CapturedClip& clip, bool streaming = true) {
    capture->set_clip(clip);
    const auto connections_before = provider.connections().size();
    overlay::toggle_recording(host);
    if (!wait_until_recording() || !pump_until([&] { return slot_is<LiveState::Active>(); })) return false;
    if (!streaming) return true;
    return pump_until([&] {
      auto all = provider.connections();
      if (all.size() <= connections_before) return false;
      for (const auto& frame : all.back())
        if (frame.kind == FakeLiveProvider::Frame::Kind::Binary) return true;
      return false;
    });
  }
  // The second press of the toggle shortcut.
  void stop_recording() { overlay::toggle_recording(host); }

  nlohmann::json completion_body(std::size_t index = 0) {
    auto requests = backend.requests("POST", "/v1/dictate/complete");
    if (index >= requests.size()) return nullptr;
    return nlohmann::json::parse(requests[index].body, nullptr, false);
  }

  FakeLiveProvider provider;

 private:
  struct ScriptState {
    std::mutex mutex;
    std::deque<LiveScript> scripts;
    std::map<const FakeLiveProvider::Peer*, LiveScript> of;
  };
};

}  // namespace quorvel::testing
