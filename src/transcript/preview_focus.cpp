/*
 * Carries a paste target from the start of a dictation to its end. A token taken from the
 * frontmost application is kept by the caller; later that application is activated, polled until
 * it is in front, and its focused element examined to choose between pasting and copying. That
 * order matters, because the examination looks at whatever is in front at that moment. Two pieces
 * of state outlive a call: the last captured target, under a mutex, and the once-per-process
 * prompt flag, an atomic.
 */
#include "transcript/preview_focus.hpp"

#include "support/log.hpp"
#include "support/text.hpp"
#include "transcript/preview.hpp"
#include "transcript/preview_internal.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <thread>

namespace quorvel::preview::focus {

namespace ensure_accessibility_permission_state {
std::atomic<bool> PROMPTED_THIS_PROCESS{false};
}

namespace {
std::mutex LAST_TARGET_MUTEX;
std::optional<std::string> LAST_TARGET;  // the last other application captured
}  // namespace

namespace {

constexpr std::array<std::string_view, 5> EDITABLE_ROLES = {"AXTextField", "AXTextArea", "AXComboBox",
                                                            "AXSearchField", "AXSecureTextField"};
constexpr std::array<std::string_view, 14> NOT_EDITABLE_ROLES = {
    "AXWebArea", "AXGroup", "AXScrollArea", "AXButton", "AXLink",    "AXStaticText", "AXImage",
    "AXList",    "AXTable", "AXHeading",    "AXWindow", "AXToolbar", "AXMenuItem",   "AXRadioButton"};

// A blank token counts as no token, so callers need to test only for nullopt.
std::optional<std::string> token_of(const platform::FrontmostApplication& front) {
  auto token = text::trim(front.token);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  // The sizes must be compared first: this form of std::equal reads as many characters from b as a
  // holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters for bytes above 127: std::tolower is undefined for negative values
           // other than EOF.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& roles, std::string_view role) {
  return std::any_of(roles.begin(), roles.end(),
                     [&](auto r) { return same_ascii_case_insensitive(r, role); });
}

}  // namespace

std::optional<std::string> capture(host::App& app) {
  auto front = app.platform().frontmost_application();
  if (!front) return std::nullopt;
  return token_of(*front);
}

std::optional<std::string> capture_target(host::App& app) {
  auto& platform = app.platform();
  auto front = platform.note_paste_target();
  std::lock_guard lock(LAST_TARGET_MUTEX);
  // A pid of 0 never matches our own. The result here is still nullopt if nothing has been
  // captured yet.
  if (front && front->pid != 0 && front->pid == platform.own_pid()) return LAST_TARGET;
  auto token = front ? token_of(*front) : std::nullopt;
  // A front application without a token yields nullopt but leaves the memory alone: after "A",
  // then a blank token, a click on our own window still gives "A".
  if (token) LAST_TARGET = token;
  return token;
}

void prepare_target_accessibility(host::App& app, const std::string& token) {
  // An embedded NUL would cut the token short wherever it is read as a C string, and so could name
  // another application.
  if (token.find('\0') != std::string::npos) return;
  if (!app.platform().prepare_accessibility(token)) return;
  log::out("[zenuk] FR-D-15a warmed accessibility for {} at record start", token);
}

bool restore(host::App& app, const std::string& token) {
  if (token.find('\0') != std::string::npos) return false;
  return app.platform().activate_application_by_token(token);
}

// Blocks the calling thread while polling. A timeout is only logged, so a caller that must know
// checks the front window itself.
void settle_after_restore(host::App& app, const std::string& token) {
  auto t = preview::timings();
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < t.settle_limit) {
    if (app.platform().paste_target_is_frontmost(token)) {
      std::this_thread::sleep_for(t.settle_done);
      return;
    }
    std::this_thread::sleep_for(t.settle_poll);
  }
  log::err("[zenuk] FR-D-15a {} did not become frontmost within 400ms", token);
}

std::optional<platform::FocusProbe> ax_focused_probe(host::App& app) {
  auto probe = app.platform().focused_element_probe();
  if (!probe) return std::nullopt;
  auto role = std::string(text::trim(probe->role));
  // The placeholder is in neither role list, so an element without a role is judged by its
  // settable and text flags.
  probe->role = role.empty() ? "AXUnknown" : role;
  return probe;
}

Editability focused_field_is_editable(host::App& app) {
  auto& platform = app.platform();
  if (auto front = platform.frontmost_application();
      front && front->pid != 0 && front->pid == platform.own_pid()) {
    log::out("[zenuk] FR-D-15a focus: Quorvel itself is frontmost → copy");
    return Editability::NotEditable;
  }
  // The keystroke traits know some windows better than their accessibility
  // trees: a terminal shows a focused tab or a plain panel there, yet its
  // paste chord always lands; a vim-like editor shows a text area, yet its
  // Control+V is no paste.
  auto traits = platform.frontmost_keystroke_traits();
  // Tested before the terminal case, so a terminal whose paste chord does not work still gets a
  // copy.
  if (!traits.paste_chord) {
    log::out("[zenuk] FR-D-15a focus: the paste keystroke does not paste in this window → copy");
    return Editability::NotEditable;
  }
  if (traits.terminal) {
    log::out("[zenuk] FR-D-15a focus: a terminal → paste");
    return Editability::Editable;
  }
  auto t = preview::timings();
  auto probe = ax_focused_probe(app);
  bool retried = false;
  // Only a missing element is retried; one that was found is judged as it is, whatever its role.
  if (!probe) {
    auto start = std::chrono::steady_clock::now();
    while (!probe && std::chrono::steady_clock::now() - start < t.probe_retry_limit) {
      std::this_thread::sleep_for(t.probe_retry);
      retried = true;
      probe = ax_focused_probe(app);
    }
  }
  Editability verdict = Editability::NoElement;
  if (probe) {
    // The order decides: an AXGroup with settable selected text is editable, while an AXButton
    // with only a settable value is refused by its role before that flag is looked at.
    if (probe->selected_text_settable) {
      verdict = Editability::Editable;
    } else if (listed(EDITABLE_ROLES, probe->role)) {
      verdict = Editability::Editable;
    } else if (listed(NOT_EDITABLE_ROLES, probe->role)) {
      verdict = Editability::NotEditable;
    } else {
      verdict =
          probe->text_interface || probe->value_settable ? Editability::Editable : Editability::NotEditable;
    }
  }
  const char* verdict_text = verdict == Editability::Editable ? "paste"
                             : verdict == Editability::NotEditable
                                 ? "copy"
                                 : "paste (no focused element even after retry)";
  log::out("[zenuk] FR-D-15a focus: role={} text_iface={} settable={} seltext_settable={} lazy_retry={} → {}",
           probe ? text::debug_quoted(probe->role) : std::string("<none>"), probe && probe->text_interface,
           probe && probe->value_settable, probe && probe->selected_text_settable, retried, verdict_text);
  return verdict;
}

bool ensure_accessibility_permission(host::App& app) {
  auto& platform = app.platform();
  if (platform.ax_is_trusted()) return true;
  // The exchange lets one caller through even when several arrive together. The flag stays set if
  // the prompt then fails, but a permission granted later is still seen by the check above.
  if (ensure_accessibility_permission_state::PROMPTED_THIS_PROCESS.exchange(true)) return false;
  auto trusted = platform.ax_is_trusted_with_prompt();
  if (!trusted) {
    log::err("[zenuk] failed to build Accessibility prompt options");
    return false;
  }
  if (*trusted) return true;
  log::out("[zenuk] Accessibility not granted — paste may fall back to clipboard only");
  dictation::open_accessibility_settings(app);
  return false;
}

void reset_for_tests() {
  ensure_accessibility_permission_state::PROMPTED_THIS_PROCESS = false;
  std::lock_guard lock(LAST_TARGET_MUTEX);
  LAST_TARGET.reset();
}

}  // namespace quorvel::preview::focus
