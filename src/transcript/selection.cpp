/*
 * Reaches into other applications through the platform adapter and turns the adapter's errors into
 * a message, a false or an empty result. The clipboard functions are thin wrappers, whereas a
 * keystroke passes through layers: run_keystroke_on_main hands a plain function to the main
 * thread, that function calls inject_shortcut, and the status comes back to the waiting caller
 * through a promise. Replacing a selection asks the focused element first and reads it back
 * afterwards. No state is kept here between calls.
 */
#include "transcript/selection.hpp"

#include "support/log.hpp"
#include "support/report.hpp"
#include "support/text.hpp"

#include <future>

namespace quorvel::selection {

namespace {
constexpr const char* INJECTION_CRASHED =
    "the keyboard-injection layer failed on the main thread; check that Quorvel has the Accessibility "
    "permission";
}

Status set_clipboard(host::App& app, const std::string& text) {
  if (auto set = app.platform().set_clipboard_text(text); !set)
    return fail(fmt::format("clipboard set: {}", set.error()));
  return ok();
}

platform::ClipboardContents transient_text(const std::string& text) {
  return {{"text/plain;charset=utf-8", text}, {"x-kde-passwordManagerHint", "secret"}};
}

std::optional<std::string> get_clipboard_text(host::App& app) {
  auto text = app.platform().clipboard_text();
  // The adapter's error is dropped here, so a caller cannot tell why there is no text.
  if (!text) return std::nullopt;
  return *text;
}

Result<platform::ClipboardContents> save_clipboard(host::App& app) {
  auto contents = app.platform().clipboard_contents();
  if (!contents) return fail(fmt::format("clipboard open: {}", contents.error()));
  return contents;
}

Status restore_clipboard(host::App& app, const platform::ClipboardContents& saved) {
  if (auto set = app.platform().set_clipboard_contents(saved); !set)
    return fail(fmt::format("clipboard set: {}", set.error()));
  return ok();
}

// click_message is a format string read at run time that takes the adapter's error as its one
// argument, as in "c click: {}". A malformed one throws instead of returning a failure.
Status inject_shortcut(host::App& app, std::uint16_t keycode, const char* click_message) {
  auto injector = app.platform().create_key_injector();
  if (!injector) return fail(injector.error());  // the adapter names its layer
  auto& keys = **injector;
  if (auto r = keys.key_down(KEY_COMMAND); !r) return fail(fmt::format("modifier press: {}", r.error()));
  // Dropping the injector releases whatever is still down, also Command.
  if (auto r = keys.key_down(keycode); !r) return fail(fmt::format(fmt::runtime(click_message), r.error()));
  if (auto r = keys.key_up(keycode); !r) return fail(fmt::format(fmt::runtime(click_message), r.error()));
  if (auto r = keys.key_up(KEY_COMMAND); !r) return fail(fmt::format("modifier release: {}", r.error()));
  return ok();
}

Status inject_copy_shortcut(host::App& app) {
  return inject_shortcut(app, KEY_C, "c click: {}");
}

Status run_keystroke_on_main(host::App& app, Status (*keystroke)(host::App&), bool report_crash) {
  struct Outcome {
    Status status;
    bool crashed = false;
  };
  // A std::promise cannot be copied; sharing it by pointer keeps the lambda copyable.
  auto channel = std::make_shared<std::promise<Outcome>>();
  auto future = channel->get_future();
  auto posted = app.run_on_main_thread([&app, channel, keystroke] {
    try {
      channel->set_value({keystroke(app), false});
    } catch (...) {
      // The exception becomes a value, so the waiting caller still gets an answer. The status in
      // it is a filler, since crashed is tested first.
      channel->set_value({ok(), true});
    }
  });
  if (!posted) return fail(fmt::format("main thread dispatch: {}", posted.error()));
  Outcome outcome;
  try {
    outcome = future.get();
  } catch (const std::future_error& e) {
    return fail(fmt::format("main thread recv: {}", e.what()));
  }
  if (outcome.crashed) {
    // The caller gets the same failure either way; the flag only decides whether it is reported as
    // well.
    if (report_crash) report::capture_message(INJECTION_CRASHED);
    return fail(INJECTION_CRASHED);
  }
  return outcome.status;
}

Status inject_copy_shortcut_on_main(host::App& app) {
  return run_keystroke_on_main(app, inject_copy_shortcut, false);
}

std::optional<std::string> macos_ax_copy_selected_text(host::App& app) {
  auto text = app.platform().focused_selected_text();
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

bool try_replace_selected_text(host::App& app, const std::string& text) {
  if (text.find('\0') != std::string::npos) return false;
  auto probe = app.platform().focused_element_probe();
  if (!probe || !probe->selected_text_settable) return false;
  if (auto set = app.platform().replace_focused_selected_text(text); !set) return false;
  auto back = macos_ax_copy_selected_text(app);
  // back is an optional, so a failed read-back also differs from text and leads to no more than
  // this log line.
  if (back != text) log::out("[zenuk] FR-D-15 selection replaced; the element reads back differently");
  return true;
}

}  // namespace quorvel::selection
