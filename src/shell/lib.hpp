#pragma once

#include "dictation/overlay.hpp"
#include "host/host.hpp"
#include "shell/launch_options.hpp"
#include "updater/updater.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The process: crash reporting, host assembly, context, event loop.
[[noreturn]] void run();

namespace lib {

struct SetupTimings {
  std::chrono::milliseconds ptt_retry_interval{1000};
  int ptt_retry_attempts = 90;
  updater::CheckTimings update_checks{};
};

// Registers the host services and handlers on the builder, in order.
void assemble(host::Builder& builder, SetupTimings timings = {});

// The set-up step, run once on the main thread when the loop is ready.
void setup(host::App& app, const SetupTimings& timings = {});
// Connects what lower modules signal to the higher modules that act on it:
// a user switch or pulled preferences to the shortcuts, a notice to the
// preview and the settings window, the pipeline to the capsule, a recording
// to the tray item, the dictation road's reports to crash reporting. Set-up
// runs it first; running it again changes nothing.
void connect_modules();
// Forgets launches that asked for the settings window, as a fresh process would.
void reset_for_tests();

// Closing the settings window only hides it.
void on_window_event(host::App& app, host::WindowEvent& event);
// Answers the application being opened again while it runs, and writes
// what is kept in memory when the process is asked to end.
void on_run_event(host::App& app, const host::RunEvent& event);
// A second start hands over its arguments (on a task-pool thread): a
// sign-in link among them goes to the page, and the settings window comes
// forward.
// One that comes while set-up still runs (before the windows exist, or
// before set-up hides the settings window behind the tray) brings the
// window forward once set-up is done.
// A launch with one of the action options below (what a desktop's own
// shortcut runs where the desktop keeps global shortcuts to itself) does
// that instead, and leaves the window where it is.
void on_second_launch(host::App& app, std::vector<std::string> args, std::string cwd);

struct LaunchAction {
  std::string_view option;
  overlay::DesktopAction action;
  host::ShortcutState state;
};
inline constexpr std::array<LaunchAction, 5> LAUNCH_ACTIONS{{
    {LAUNCH_OPTIONS[0].option, overlay::DesktopAction::Toggle, host::ShortcutState::Pressed},
    {LAUNCH_OPTIONS[1].option, overlay::DesktopAction::PushToTalk, host::ShortcutState::Pressed},
    {LAUNCH_OPTIONS[2].option, overlay::DesktopAction::PushToTalk, host::ShortcutState::Released},
    {LAUNCH_OPTIONS[3].option, overlay::DesktopAction::Cancel, host::ShortcutState::Pressed},
    {LAUNCH_OPTIONS[4].option, overlay::DesktopAction::Polish, host::ShortcutState::Pressed},
}};
// For the settings page: whether the desktop's keyboard settings must bind
// the shortcuts, why (a portal that did not bind them), and the exact
// command of each action to paste there.
host::Json desktop_shortcuts_json(host::App& app);
// The action a launch's arguments ask for (the first argument, the program,
// is not looked at), or none.
std::optional<LaunchAction> launch_action(const std::vector<std::string>& args);
// Links of our scheme opened while the application runs.
void on_deep_link(host::App& app, std::vector<std::string> urls);
// The links either road brought since the last call, oldest first: each is
// also kept until the settings page takes it, so one that came before the
// page listened is not lost.
std::vector<std::string> take_links();

// Routes one command from the page to its handler and replies exactly once.
// Returns false, without touching the reply, when the name is not one of
// our commands.
bool dispatch(host::App& app, const host::Invocation& invocation);
// What the host calls for every command: dispatches it and refuses a name
// that is not a command.
void handle_invocation(host::App& app, host::Invocation invocation);

}  // namespace lib
}  // namespace quorvel
