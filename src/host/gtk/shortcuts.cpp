// Global shortcuts as passive grabs of key combinations on the X root
// window. The grab delivers both the press and the release to us, and a
// combination another client grabbed already fails with BadAccess.
//
// A grab holds a key code, not a key: when the keyboard map changes (a
// layout switch, a new keyboard, and under XWayland every change of the
// active Wayland keyboard) the codes are looked up again and grabbed anew.

#include "host/gtk/gtk_host.hpp"
#include "host/gtk/portal_shortcuts.hpp"
#include "support/log.hpp"

#include "host/gtk/x11.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvel::host::gtk {
namespace {

// Modifiers that tell one shortcut from another. Lock keys and pointer buttons also show up in an
// event's state and must be masked out: Ctrl+Shift with Num Lock on Mod2 arrives as 0x15 and is
// compared as 0x05.
constexpr unsigned RELEVANT_MODIFIERS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

std::string lower(std::string_view s) {
  std::string out(s);
  // The detour over unsigned char is needed because tolower is undefined for negative values,
  // which bytes outside ASCII would give where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns a view into the caller's text, which must outlive it. A text of nothing but spaces
// becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Expects a token already in lower case and matches whole names only. The combined "cmdorctrl"
// forms mean Control here, while plain "cmd" means Mod4.
std::optional<unsigned> modifier_of(const std::string& token) {
  static constexpr std::array<std::pair<std::string_view, unsigned>, 13> MODIFIERS{{
      {"cmdorctrl", ControlMask},
      {"commandorcontrol", ControlMask},
      {"cmdorcontrol", ControlMask},
      {"ctrl", ControlMask},
      {"control", ControlMask},
      {"cmd", Mod4Mask},
      {"command", Mod4Mask},
      {"super", Mod4Mask},
      {"meta", Mod4Mask},
      {"alt", Mod1Mask},
      {"option", Mod1Mask},
      {"opt", Mod1Mask},
      {"shift", ShiftMask},
  }};
  for (const auto& [name, mask] : MODIFIERS) {
    if (name == token) return mask;
  }
  return std::nullopt;
}

// Keys by KeyboardEvent code names (and a few common aliases), or one character.
std::optional<unsigned long> keysym_of(std::string_view original) {
  std::string token = lower(original);
  if (token.size() == 1) {
    char c = token[0];
    // Letter and digit keysyms are consecutive, so an offset is enough: 'c' gives XK_a + 2. Upper
    // and lower case end up as the same key.
    if (c >= 'a' && c <= 'z') return XK_a + (c - 'a');
    if (c >= '0' && c <= '9') return XK_0 + (c - '0');
    switch (c) {
      case '-': return XK_minus;
      case '=': return XK_equal;
      case '[': return XK_bracketleft;
      case ']': return XK_bracketright;
      case '\\': return XK_backslash;
      case ';': return XK_semicolon;
      case '\'': return XK_apostrophe;
      case '`': return XK_grave;
      case ',': return XK_comma;
      case '.': return XK_period;
      case '/': return XK_slash;
      default: return std::nullopt;
    }
  }
  // The code names carry their character at the end: "KeyK" is lowered to "keyk" and index 3 gives
  // XK_a + 10.
  if (token.size() == 4 && token.starts_with("key") && token[3] >= 'a' && token[3] <= 'z')
    return XK_a + (token[3] - 'a');
  if (token.size() == 6 && token.starts_with("digit") && std::isdigit(static_cast<unsigned char>(token[5]))) {
    return XK_0 + (token[5] - '0');
  }
  if (token.size() == 7 && token.starts_with("numpad") &&
      std::isdigit(static_cast<unsigned char>(token[6]))) {
    return XK_KP_0 + (token[6] - '0');
  }
  // Function keys F1 to F24. For "f12" n becomes 1 and then 12, giving XK_F1 + 11; "f0" and "f25"
  // are refused. A lone "f" never gets here, as single characters were handled above.
  if (token.size() >= 2 && token.size() <= 3 && token[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < token.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(token[i]))) return std::nullopt;
      n = n * 10 + (token[i] - '0');
    }
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
    return std::nullopt;
  }
  // Aliases map to the same keysym, so "Esc" and "Escape" count as one shortcut when registrations
  // are compared. The array size has to match the number of rows: with too few rows the rest would
  // be entries with an empty name.
  static constexpr std::array<std::pair<std::string_view, unsigned long>, 52> NAMED{{
      {"space", XK_space},
      {"enter", XK_Return},
      {"return", XK_Return},
      {"tab", XK_Tab},
      {"escape", XK_Escape},
      {"esc", XK_Escape},
      {"backspace", XK_BackSpace},
      {"delete", XK_Delete},
      {"del", XK_Delete},
      {"insert", XK_Insert},
      {"home", XK_Home},
      {"end", XK_End},
      {"pageup", XK_Page_Up},
      {"pagedown", XK_Page_Down},
      {"arrowup", XK_Up},
      {"up", XK_Up},
      {"arrowdown", XK_Down},
      {"down", XK_Down},
      {"arrowleft", XK_Left},
      {"left", XK_Left},
      {"arrowright", XK_Right},
      {"right", XK_Right},
      {"minus", XK_minus},
      {"equal", XK_equal},
      {"bracketleft", XK_bracketleft},
      {"bracketright", XK_bracketright},
      {"backslash", XK_backslash},
      {"semicolon", XK_semicolon},
      {"quote", XK_apostrophe},
      {"backquote", XK_grave},
      {"comma", XK_comma},
      {"period", XK_period},
      {"slash", XK_slash},
      {"capslock", XK_Caps_Lock},
      {"numlock", XK_Num_Lock},
      {"scrolllock", XK_Scroll_Lock},
      {"printscreen", XK_Print},
      {"pause", XK_Pause},
      {"contextmenu", XK_Menu},
      {"numpadadd", XK_KP_Add},
      {"numpadsubtract", XK_KP_Subtract},
      {"numpadmultiply", XK_KP_Multiply},
      {"numpaddivide", XK_KP_Divide},
      {"numpaddecimal", XK_KP_Decimal},
      {"numpadenter", XK_KP_Enter},
      {"numpadequal", XK_KP_Equal},
      {"audiovolumeup", 0x1008FF13},       // XF86AudioRaiseVolume
      {"audiovolumedown", 0x1008FF11},     // XF86AudioLowerVolume
      {"audiovolumemute", 0x1008FF12},     // XF86AudioMute
      {"mediaplaypause", 0x1008FF14},      // XF86AudioPlay
      {"mediatracknext", 0x1008FF17},      // XF86AudioNext
      {"mediatrackprevious", 0x1008FF16},  // XF86AudioPrev
  }};
  for (const auto& [name, sym] : NAMED) {
    if (name == token) return sym;
  }
  return std::nullopt;
}

Display* x_display() {
  return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

// Grabs go through GDK's own connection, which only the loop's thread may use.
bool on_loop_thread() {
  return g_main_context_is_owner(g_main_context_default());
}

// How long a caller on another thread waits for the loop to make its change.
constexpr auto LOOP_WAIT = std::chrono::seconds(2);
constexpr const char* LOOP_BUSY = "the main thread did not answer in time; global shortcuts are unchanged";

// Runs `work` on the loop's thread and waits for its result, up to
// LOOP_WAIT. Work that has not begun when the wait ends is dropped, so a
// caller that was told it failed never finds the change made after all.
template <typename T>
std::optional<T> on_loop(std::function<T()> work) {
  // Already on the loop's thread the work runs directly. Posting it and waiting would block the
  // very loop that has to run it.
  if (on_loop_thread()) return work();
  // Goes from Waiting to Running to Done, or from Waiting to Abandoned, and changes only under the
  // mutex. That is how caller and loop agree on whether the work still happens.
  enum class Stage { Waiting, Running, Done, Abandoned };
  struct Call {
    std::mutex mutex;
    std::condition_variable done;
    Stage stage = Stage::Waiting;
    std::optional<T> result;
  };
  // Shared between both sides, because after a timeout the caller returns while the posted closure
  // still sits in the queue and will look at the stage later.
  auto call = std::make_shared<Call>();
  post_to_main([call, work = std::move(work)] {
    {
      std::lock_guard lock(call->mutex);
      if (call->stage == Stage::Abandoned) return;
      call->stage = Stage::Running;
    }
    // Runs without the mutex held, so a caller whose wait ends meanwhile can lock it and see
    // Running.
    T result = work();
    {
      std::lock_guard lock(call->mutex);
      call->result = std::move(result);
      call->stage = Stage::Done;
    }
    call->done.notify_all();
  });
  std::unique_lock lock(call->mutex);
  // The predicate covers spurious wakeups and work that finished before the wait began.
  if (!call->done.wait_for(lock, LOOP_WAIT, [&] { return call->stage == Stage::Done; })) {
    if (call->stage == Stage::Waiting) {
      call->stage = Stage::Abandoned;
      return std::nullopt;
    }
    // Begun already: a grab is quick, and its outcome must be known.
    call->done.wait(lock, [&] { return call->stage == Stage::Done; });
  }
  return std::move(call->result);
}

Status on_loop_status(std::function<Status()> work) {
  auto result = on_loop<Status>(std::move(work));
  // An empty result means the work was abandoned before it began, which is why the message can say
  // that nothing changed.
  return result ? *result : fail(LOOP_BUSY);
}

// The modifier bit that carries a lock key (NumLock is usually Mod2).
unsigned mask_of(Display* dpy, KeySym sym) {
  KeyCode code = XKeysymToKeycode(dpy, sym);
  // Zero marks unused slots in the modifier map, so searching for it would match an empty slot and
  // return a wrong mask.
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return 0;
  unsigned mask = 0;
  // The map has eight rows, Shift to Mod5, of max_keypermod codes each. With 4 codes per row, a
  // Num Lock code found at index 16 is in row 4, so the mask is 1 << 4, which is Mod2Mask.
  for (int mod = 0; mod < 8 && !mask; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == code) {
        mask = 1u << mod;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// The key code that types `keysym` in the keyboard map as it is now. GDK's
// keymap, unlike Xlib's cached one, is refreshed on every map change before
// "keys-changed" is emitted. A code that types it without a shift level
// comes first, as the grab's modifiers are exact.
int keycode_of(unsigned long keysym) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (!gdk_keymap_get_entries_for_keyval(keymap, static_cast<guint>(keysym), &keys, &count)) return 0;
  int best = 0;
  int best_rank = 0;
  for (gint i = 0; i < count; ++i) {
    // Lower is better: 0 for the first group unshifted, 1 for the first group with a level, 2 for
    // another group unshifted, 3 for another group with a level. The first layout group therefore
    // wins over an unshifted match in a later one. Equal ranks go to the lower key code, so the
    // result does not depend on the order GDK lists them in.
    int rank = (keys[i].group == 0 ? 0 : 2) + (keys[i].level == 0 ? 0 : 1);
    if (keys[i].keycode == 0) continue;
    if (best == 0 || rank < best_rank || (rank == best_rank && static_cast<int>(keys[i].keycode) < best)) {
      best = static_cast<int>(keys[i].keycode);
      best_rank = rank;
    }
  }
  g_free(keys);
  return best;
}

}  // namespace

// Modifiers in any order, then exactly one key at the end. "Ctrl+Shift+K" splits into three
// tokens, collects ControlMask | ShiftMask and ends with the keysym XK_k. As '+' separates the
// parts it cannot name a key itself: "Ctrl++" fails with an empty part, and so does an empty text.
Result<Accelerator> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::string_view rest = text;
  for (;;) {
    auto plus = rest.find('+');
    tokens.push_back(trim(rest.substr(0, plus)));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  Accelerator out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string_view token = tokens[i];
    if (token.empty()) return fail("shortcut \"" + std::string(text) + "\" has an empty part");
    bool last = i + 1 == tokens.size();
    if (auto mod = modifier_of(lower(token))) {
      // Only modifiers, as in "Ctrl+Shift", leave nothing to grab.
      if (last) return fail("shortcut \"" + std::string(text) + "\" names no key");
      out.modifiers |= *mod;
      continue;
    }
    // A key before the end, as in "K+Ctrl", is refused here.
    if (!last) return fail("\"" + std::string(token) + "\" is not a modifier");
    auto sym = keysym_of(token);
    if (!sym) return fail("\"" + std::string(token) + "\" is not a key this desktop knows");
    out.keysym = *sym;
  }
  return out;
}

X11Shortcuts::X11Shortcuts() = default;

X11Shortcuts::~X11Shortcuts() {
  // Filter and signal handler were both installed with a raw pointer to this object, so they have
  // to go before it does.
  if (filter_installed_) gdk_window_remove_filter(gdk_get_default_root_window(), filter, this);
  if (keymap_handler_ != 0)
    g_signal_handler_disconnect(gdk_keymap_get_for_display(gdk_display_get_default()), keymap_handler_);
}

bool X11Shortcuts::key_available(const std::string& accelerator) const {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return false;
  // The parsing needs no display and runs on the caller's thread; only the keymap lookup goes to
  // the loop. If the loop does not answer in time the key counts as available.
  return on_loop<bool>([keysym = parsed->keysym] { return keycode_of(keysym) != 0; }).value_or(true);
}

bool X11Shortcuts::desktop_owns_shortcuts() const {
  // The toolkit runs on X11 even there, so only the session tells.
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  return wayland && *wayland;
}

void X11Shortcuts::bind_desktop_shortcuts(std::vector<DesktopShortcut> shortcuts,
                                          std::function<void(const std::string&, ShortcutState)> on_event,
                                          std::function<void(Status)> done) {
  // The client must be started on the loop's thread, where its callbacks run. The closure is
  // mutable so that it can move its captures on.
  post_to_main([this, shortcuts = std::move(shortcuts), on_event = std::move(on_event),
                done = std::move(done)]() mutable {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      std::string why = error && error->message ? error->message : "no session bus";
      g_clear_error(&error);
      done(fail("no session bus: " + why));
      return;
    }
    // Long enough for a desktop that asks the user first.
    portal_ = PortalShortcuts::start(bus, std::move(shortcuts), std::move(on_event), std::move(done),
                                     std::chrono::seconds(60));
    // The client took a reference of its own, so the one from g_bus_get_sync is returned. The
    // client itself lives through portal_, since its callbacks hold only weak pointers.
    g_object_unref(bus);
  });
}

void X11Shortcuts::on_keys_changed(GdkKeymap*, gpointer self) {
  static_cast<X11Shortcuts*>(self)->regrab_all();
}

// Looks up every registered key again after a map change. An entry whose key is gone or cannot be
// grabbed stays in the list with key code 0, so a later map change can bring it back without a new
// registration.
void X11Shortcuts::regrab_all() {
  for (auto& [key, entry] : entries_) {
    int keycode = keycode_of(key.keysym);
    if (keycode == entry.keycode && keycode != 0) continue;
    if (entry.keycode != 0) ungrab(entry);
    entry.keycode = 0;
    // The hold belonged to the old code. If it stayed set, the first press under the new code
    // would be taken for a repeat and swallowed.
    entry.held = false;
    if (keycode == 0) {
      log::err("[quorvel] shortcut \"{}\" stops working: its key is not on the keyboard now", entry.text);
      continue;
    }
    if (auto grabbed = grab_code(entry.text, keycode, key.modifiers, entry.lock_masks); !grabbed) {
      log::err("[quorvel] shortcut \"{}\" stops working after the keyboard changed: {}", entry.text,
               grabbed.error());
      continue;
    }
    // Stored only once the grab succeeded, so a nonzero code means that a grab exists to be
    // released.
    entry.keycode = keycode;
    log::out("[quorvel] shortcut \"{}\" follows the keyboard change (key code {})", entry.text, keycode);
  }
}

Status X11Shortcuts::parse(const std::string& accelerator) const {
  if (auto parsed = parse_accelerator(accelerator); !parsed) return fail(parsed.error());
  return ok();
}

std::vector<unsigned> X11Shortcuts::ignored_mask_combinations() const {
  // A grab matches modifiers exactly, so Caps Lock and Num Lock get a grab each.
  unsigned num = mask_of(x_display(), XK_Num_Lock);
  std::vector<unsigned> combos{0, LockMask};
  // With Num Lock on Mod2 the list is 0, 2, 16 and 18, that is neither lock, Caps Lock, Num Lock
  // and both. If Num Lock has no modifier, or shares Caps Lock's, the first two already cover
  // everything.
  if (num && num != LockMask) {
    combos.push_back(num);
    combos.push_back(num | LockMask);
  }
  return combos;
}

Status X11Shortcuts::register_shortcut(const std::string& accelerator, ShortcutHandler handler) {
  return on_loop_status([this, accelerator, handler = std::move(handler)]() mutable {
    return grab(accelerator, std::move(handler));
  });
}

// Must run on the loop's thread. The entry is added last, after every step that can fail, so a
// refused shortcut leaves none behind.
Status X11Shortcuts::grab(const std::string& accelerator, ShortcutHandler handler) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return fail(parsed.error());
  // Compared in parsed form, so "Control+K" is a duplicate of "ctrl+k".
  if (entries_.contains(*parsed)) return fail("shortcut \"" + accelerator + "\" is already registered");
  int keycode = keycode_of(parsed->keysym);
  if (keycode == 0) return fail("the key of \"" + accelerator + "\" is not on this keyboard");

  // Filter and keymap handler are installed with the first shortcut and shared by the later ones.
  // They stay in place even when the grab below fails.
  if (!filter_installed_) {
    gdk_window_add_filter(gdk_get_default_root_window(), filter, this);
    filter_installed_ = true;
  }
  if (keymap_handler_ == 0) {
    keymap_handler_ = g_signal_connect(gdk_keymap_get_for_display(gdk_display_get_default()), "keys-changed",
                                       G_CALLBACK(on_keys_changed), this);
  }
  std::vector<unsigned> lock_masks;
  if (auto grabbed = grab_code(accelerator, keycode, parsed->modifiers, lock_masks); !grabbed) return grabbed;
  entries_.emplace(*parsed, Entry{accelerator, std::move(handler), keycode, parsed->modifiers, false,
                                  std::move(lock_masks)});
  return ok();
}

// Takes the key with each lock combination or not at all. lock_masks is written only on success
// and then holds exactly the masks that ungrab must release.
Status X11Shortcuts::grab_code(const std::string& accelerator, int keycode, unsigned modifiers,
                               std::vector<unsigned>& lock_masks) {
  Display* dpy = x_display();
  GdkDisplay* display = gdk_display_get_default();
  ::Window root = DefaultRootWindow(dpy);
  std::vector<unsigned> grabbed;
  for (unsigned extra : ignored_mask_combinations()) {
    // Without the trap GDK's handler would end the process on an X error. Popping it waits for the
    // server, so the error belongs to this one XGrabKey call and the loop knows which combination
    // failed.
    gdk_x11_display_error_trap_push(display);
    // Both modes are asynchronous, so keyboard and pointer keep delivering events while the key is
    // down instead of freezing until we release them.
    XGrabKey(dpy, keycode, modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
    int error = gdk_x11_display_error_trap_pop(display);
    if (error != 0) {
      gdk_x11_display_error_trap_push(display);
      // Gives back what was already taken: if the third of 0, 2, 16 and 18 fails, 0 and 2 are
      // released again.
      for (unsigned done : grabbed) XUngrabKey(dpy, keycode, modifiers | done, root);
      gdk_x11_display_error_trap_pop_ignored(display);
      if (error == BadAccess) return fail("shortcut \"" + accelerator + "\" is held by another application");
      return fail("shortcut \"" + accelerator + "\" could not be grabbed (X error " + std::to_string(error) +
                  ")");
    }
    grabbed.push_back(extra);
  }
  lock_masks = std::move(grabbed);
  return ok();
}

// Callers check that the key code is not 0 first. X reads 0 as AnyKey, which would release our
// grabs on other keys with the same modifiers.
void X11Shortcuts::ungrab(const Entry& entry) {
  GdkDisplay* display = gdk_display_get_default();
  Display* dpy = x_display();
  gdk_x11_display_error_trap_push(display);
  // The lock masks of the map the grab was made in: Num Lock's may differ now.
  for (unsigned extra : entry.lock_masks) {
    XUngrabKey(dpy, entry.keycode, entry.modifiers | extra, DefaultRootWindow(dpy));
  }
  gdk_x11_display_error_trap_pop_ignored(display);
}

Status X11Shortcuts::unregister(const std::string& accelerator) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return fail(parsed.error());
  return on_loop_status([this, key = *parsed]() -> Status {
    auto it = entries_.find(key);
    // Removing a shortcut that is not registered counts as success, so callers need not check
    // first.
    if (it == entries_.end()) return ok();
    // An entry that lost its key holds no grab, only its place in the list.
    if (it->second.keycode != 0) ungrab(it->second);
    entries_.erase(it);
    return ok();
  });
}

Status X11Shortcuts::unregister_all() {
  return on_loop_status([this]() -> Status {
    for (const auto& [accel, entry] : entries_)
      if (entry.keycode != 0) ungrab(entry);
    entries_.clear();
    return ok();
  });
}

bool X11Shortcuts::is_registered(const std::string& accelerator) const {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return false;
  // Tells whether the registration exists, not whether its key can be pressed now: an entry with
  // key code 0 still counts. If the loop does not answer in time the result is false.
  return on_loop<bool>([this, key = *parsed] { return entries_.contains(key); }).value_or(false);
}

// Sees raw X events before GDK translates them. The first pass wants key code and modifiers to
// match exactly; the second one only serves releases. Events consumed here go no further, the
// others continue to GDK.
GdkFilterReturn X11Shortcuts::filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
  auto* self = static_cast<X11Shortcuts*>(data);
  auto* event = static_cast<XEvent*>(raw);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  unsigned modifiers = event->xkey.state & RELEVANT_MODIFIERS;
  for (auto& [accel, entry] : self->entries_) {
    if (entry.keycode != static_cast<int>(event->xkey.keycode) || entry.modifiers != modifiers) continue;
    ShortcutState state;
    if (event->type == KeyPress) {
      // Held keys repeat their press; a shortcut fires once per press.
      if (entry.held) return GDK_FILTER_REMOVE;
      // Set on the first press and cleared by the release, so for Ctrl+K held down the handler
      // gets one Pressed however often the key repeats.
      entry.held = true;
      state = ShortcutState::Pressed;
    } else {
      entry.held = false;
      state = ShortcutState::Released;
    }
    // Handlers run from the loop, never inside the event filter, and may
    // change the registrations.
    post_to_main([handler = entry.handler, text = entry.text, state] { handler(text, state); });
    return GDK_FILTER_REMOVE;
  }
  // A release after the modifiers changed still ends the hold.
  if (event->type == KeyRelease) {
    // If Ctrl is let go before K, K's release arrives without ControlMask and the first pass
    // misses it. The key code and the held flag then find the entry, so a Pressed is still
    // followed by its Released.
    for (auto& [accel, entry] : self->entries_) {
      if (entry.keycode == static_cast<int>(event->xkey.keycode) && entry.held) {
        entry.held = false;
        // The closure takes copies of the handler and the text, because the entry may be erased
        // before the loop runs it.
        post_to_main(
            [handler = entry.handler, text = entry.text] { handler(text, ShortcutState::Released); });
        return GDK_FILTER_REMOVE;
      }
    }
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace quorvel::host::gtk
