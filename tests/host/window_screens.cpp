// Every window of the page drawn by the real GTK host and the real embedded
// page under an X server: the capsule in each phase and the toast through
// the dictation module's own window code, the preview's error chip, and the
// settings window (sign-in gate, each tab, the account tab). The page's
// commands are answered by a scripted core. Captures are checked by size and
// colour; with a folder argument they are kept there.

#include "dictation/overlay.hpp"
#include "host/host.hpp"
#include "host/host_wait.hpp"
#include "manifest/manifest.hpp"
#include "support/screen_capture.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using host::Json;
using namespace quorvel::testing::screens;

std::atomic<bool> SIGNED_IN{false};

// Pixels brighter than the pill's grey border: the wave's bars or the dots.
long bright_pixels(const fs::path& png) {
  auto n = run("convert '" + png.string() +
               "' -colorspace gray -threshold 55% -format '%[fx:int(mean*w*h+0.5)]' info: 2>/dev/null");
  return n.empty() ? -1 : std::atol(n.c_str());
}

// The bounding box of the pixels of about `colour`, as "WxH".
std::string extent(const fs::path& png, const std::string& colour, int fuzz) {
  return run("convert '" + png.string() + "' -fuzz " + std::to_string(fuzz) + "% -fill black +opaque '" +
             colour + "' -fill white -opaque '" + colour + "' -trim -format '%wx%h' info: 2>/dev/null");
}

std::optional<fs::path> capture(host::App& app, const std::string& label, const std::string& name) {
  auto g = geometry(app, label);
  if (!g) {
    check(false, name + ": the window cannot be reached");
    return std::nullopt;
  }
  auto png = grab(*g, name);
  check(fs::exists(png),
        name + ": captured " + std::to_string(g->size.width) + "x" + std::to_string(g->size.height));
  return png;
}

void on_main(host::App& app, std::function<void()> work) {
  (void)host::run_on_main_and_wait(app, std::move(work), 5000ms);
}

void eval(host::App& app, const std::string& label, const std::string& script) {
  on_main(app, [&app, label, script] {
    if (auto w = app.window(label)) (void)w->eval(script);
  });
}

Json session_view() {
  if (SIGNED_IN)
    return {{"logged_in", true}, {"email", "jane.doe@example.com"}, {"user_id", "u-1"}, {"cloud_mode", true}};
  return {{"logged_in", false}, {"email", nullptr}, {"user_id", nullptr}, {"cloud_mode", true}};
}

Json profile(const std::string& id, const std::string& name, const std::string& prompt) {
  return {{"id", id},
          {"name", name},
          {"kind", "custom"},
          {"catalog_slug", ""},
          {"stt_provider", "elevenlabs"},
          {"stt_model", "scribe_v1"},
          {"language", "auto"},
          {"output_mode", "same_language"},
          {"llm_provider", "openai"},
          {"llm_model", "gpt-4.1"},
          {"temperature", 0.3},
          {"max_tokens", 1024},
          {"prompt_template", prompt},
          {"tone", "professional"}};
}

// Answers the page as the core would for a signed-in (or signed-out) user.
void answer(host::App& app, host::Invocation inv) {
  const std::string& c = inv.command;
  auto& r = *inv.reply;
  if (c == "dev_tools_enabled") return r.resolve(false);
  if (c == "cloud_mode_enabled") return r.resolve(true);
  if (c == "auth_try_restore") return SIGNED_IN ? r.resolve(session_view()) : r.reject("No saved session.");
  if (c == "auth_get_session") return r.resolve(session_view());
  if (c == "auth_get_config")
    return r.resolve(Json{{"supabase_url", ""}, {"supabase_anon_key", ""}, {"site_url", ""}});
  if (c == "get_input_device_label") return r.resolve("Built-in Microphone (Default)");
  if (c == "list_audio_input_devices")
    return r.resolve(
        Json::array({{{"id", "builtin"}, {"name", "Built-in Microphone"}, {"is_default", true}}}));
  if (c == "get_profiles")
    return r.resolve(
        Json{{"profiles", Json::array({profile("p1", "Default", ""),
                                       profile("p2", "Email", "Write it as a short, friendly e-mail.")})},
             {"active_profile_id", "p1"}});
  if (c == "fetch_mode_catalog") return r.resolve(Json::array());
  if (c == "get_settings")
    return r.resolve(Json{{"hotkey", "CmdOrCtrl+Shift+Space"},
                          {"push_to_talk_hotkey", "AltRight"},
                          {"cancel_hotkey", "Escape"},
                          {"polish_hotkey", "CmdOrCtrl+Shift+E"},
                          {"copy_instead_of_paste", false},
                          {"noise_removal", true},
                          {"dictation_sounds", true},
                          {"input_device", ""}});
  if (c == "history_list") {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return r.resolve(Json::array({{{"id", "h1"},
                                   {"timestamp_ms", now.count()},
                                   {"profile_name", "Default"},
                                   {"polished_text", "Let's meet at ten tomorrow."},
                                   {"transcript_native", "lets meet at ten tomorrow"}},
                                  {{"id", "h2"},
                                   {"timestamp_ms", now.count() - 60000},
                                   {"profile_name", "Default"},
                                   {"status", "no_voice"}}}));
  }
  if (c == "toast_take_pending") {
    auto pending = overlay::toast_take_pending(app);
    return pending ? r.resolve(*pending) : r.resolve(nullptr);
  }
  if (c == "toast_fit_content") {
    auto fitted =
        overlay::fit_toast_to_content(app, inv.args.value("height", -1.0), inv.args.value("width", 0.0));
    return fitted ? r.resolve(nullptr) : r.reject(fitted.error());
  }
  if (c == "toast_painted") {
    overlay::toast_painted(app, inv.args.value("message", std::string()),
                           inv.args.contains("generation")
                               ? std::optional(inv.args["generation"].get<std::uint64_t>())
                               : std::nullopt);
    return r.resolve(nullptr);
  }
  if (c == "preview_get_state") return r.resolve(Json{{"state", "idle"}});
  r.reject("Command " + c + " is not part of this scenario");
}

void capsule_and_toast(host::App& app) {
  on_main(app, [&app] {
    if (auto w = overlay::get_or_create_overlay_window(app); !w) check(false, "capsule: " + w.error());
  });
  overlay::show_idle_capsule(app);
  std::this_thread::sleep_for(4s);
  struct Phase {
    overlay::CapsulePhase phase;
    const char* name;
    const char* pill;
    bool white;
  };
  for (auto [phase, name, pill, white] :
       {Phase{overlay::CapsulePhase::Idle, "capsule-idle", "40x6", false},
        Phase{overlay::CapsulePhase::Recording, "capsule-recording", "60x16", true},
        Phase{overlay::CapsulePhase::Processing, "capsule-processing", "60x16", true}}) {
    overlay::set_capsule_phase(app, phase);
    std::this_thread::sleep_for(900ms);
    // The pill's light border marks its size; the wave or the dots are white.
    // A busy machine may draw the phase late, so the capture is taken again
    // for a while before it counts as wrong.
    std::optional<fs::path> png;
    std::string size;
    for (auto deadline = std::chrono::steady_clock::now() + 15s;;) {
      png = capture(app, "overlay", name);
      size = png ? extent(*png, "#8a8a8a", 22) : "";
      // The dots start with their phase, so one capture may find them all
      // in the dim part of their pulse.
      bool lit = !white || (png && bright_pixels(*png) > 3);
      if (!png || (size == pill && lit) || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(500ms);
    }
    if (!png) continue;
    check(size == pill, std::string(name) + ": pill " + size);
    long bright = bright_pixels(*png);
    check(white ? bright > 3 : bright == 0, std::string(name) + ": bright pixels " + std::to_string(bright));
  }

  overlay::emit_toast_for(app, "No voice found in recording", 60000);
  // The toast comes on screen once its page has painted the text; a busy
  // machine paints it late, so the capture is taken again for a while.
  std::optional<fs::path> png;
  std::string bg;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;;) {
    png = capture(app, "toast", "toast");
    bg = png ? pixel(*png, 30, 40) : "";
    bool drawn = (bg == "19,18,18" || bg == "20,19,19") && count_colour(*png, "#f3f3f3", 10) > 30;
    if (!png || drawn || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(500ms);
  }
  if (png) {
    check(bg == "19,18,18" || bg == "20,19,19", "toast: pill background " + bg);
    check(count_colour(*png, "#f3f3f3", 10) > 30, "toast: message text");
  }
}

void preview_chip(host::App& app) {
  host::WindowConfig c = overlay::toast_window_config();
  c.label = "preview";
  c.width = 560;
  c.height = 72;
  on_main(app, [&app, c] {
    auto w = app.create_window(c);
    if (w) {
      (void)(*w)->set_position({200, 200});
      (void)(*w)->show();
    }
  });
  std::this_thread::sleep_for(3s);
  Json state = {{"state", "error"},
                {"error", "No connection. Check your network and try again."},
                {"error_actions", "retry_cancel"}};
  (void)app.emit_to("preview", "preview:state", state);
  std::this_thread::sleep_for(1500ms);
  if (auto png = capture(app, "preview", "preview-error-chip")) {
    check(count_colour(*png, "#ff3b30") > 200, "preview: the red Retry button");
    auto bg = pixel(*png, 8, 36);
    check(bg == "19,18,18" || bg == "20,19,19", "preview: chip background " + bg);
  }
}

void settings(host::App& app) {
  on_main(app, [&app] {
    if (auto w = app.window("main")) {
      (void)w->set_position({0, 0});
      (void)w->show();
    }
  });
  std::this_thread::sleep_for(4s);
  if (auto png = capture(app, "main", "settings-sign-in-gate")) {
    check(pixel(*png, 40, 600) == "28,26,26", "gate: page background " + pixel(*png, 40, 600));
    check(count_colour(*png, "#ff3b30") > 1000, "gate: the red Sign in button");
  }

  // A sign-in: the shell reads the session again and shows the layout.
  SIGNED_IN = true;
  (void)app.emit_to("main", "auth:session-revoked", nullptr);
  std::this_thread::sleep_for(2500ms);
  struct Tab {
    const char* name;
    const char* click;
  };
  for (auto [name, click] :
       {Tab{"settings-modes", nullptr},
        Tab{"settings-configuration", "document.querySelectorAll('.app-nav-item')[1].click()"},
        Tab{"settings-history", "document.querySelectorAll('.app-nav-item')[2].click()"},
        Tab{"settings-account", "document.querySelector('.app-nav-chip').click()"}}) {
    if (click) eval(app, "main", click);
    std::this_thread::sleep_for(1500ms);
    auto png = capture(app, "main", name);
    if (!png) continue;
    check(pixel(*png, 20, 400) == "20,19,19", std::string(name) + ": sidebar " + pixel(*png, 20, 400));
    check(pixel(*png, 390, 12) == "28,26,26", std::string(name) + ": content " + pixel(*png, 390, 12));
    check(count_colour(*png, "#ff3b30") > 40, std::string(name) + ": accent");
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto prepared = prepare(argc, argv, "quorvel-window-screens");
  if (!prepared) return 1;
  return run_host(*prepared, "window screens", answer, nullptr, [](host::App& app) {
    capsule_and_toast(app);
    preview_chip(app);
    settings(app);
  });
}
