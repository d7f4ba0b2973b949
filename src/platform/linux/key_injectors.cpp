// Keys into the target window: XTest for X windows, with the chord's
// letters found in whatever layout has them, and a keyboard of the Wayland
// session for native windows.

#include "platform/linux/desktop_internal.hpp"

#include <fmt/format.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::platform::linux_desktop {
namespace {

// The modifier keys the X server has down now (the user's, still held from
// the shortcut that started the run).
std::vector<KeyCode> held_modifier_keys(Display* dpy) {
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  std::vector<KeyCode> out;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return out;
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    KeyCode code = map->modifiermap[i];
    if (code != 0 && (keys[code / 8] & (1 << (code % 8))) &&
        std::find(out.begin(), out.end(), code) == out.end())
      out.push_back(code);
  }
  XFreeModifiermap(map);
  return out;
}

// The keyboard group (layout) in effect, and the one locked.
struct GroupState {
  int effective = 0;
  int locked = 0;
};

GroupState group_state(Display* dpy) {
  XkbStateRec state{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return {};
  return {state.group, state.locked_group};
}

std::pair<KeyCode, int> key_in_some_group(Display* dpy, KeySym sym, int effective) {
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  auto place = unshifted_key_for(sym, effective, min, max, XkbNumKbdGroups, [dpy](int code, int group) {
    return XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), group, 0);
  });
  return {static_cast<KeyCode>(place.code), place.group};
}

// A key code with no symbols at all, free to carry a symbol for a moment.
KeyCode spare_key_code(Display* dpy) {
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  if (!map) return 0;
  KeyCode found = 0;
  for (int code = max; code >= min && !found; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(code - min) * per + i] == NoSymbol;
    if (empty) found = static_cast<KeyCode>(code);
  }
  XFree(map);
  return found;
}

class XTestInjector : public KeyInjector {
 public:
  XTestInjector(Display* dpy, TerminalKind terminal) : dpy_(dpy), terminal_(terminal) {
    // A keyboard with no group that has the chord's letters lends them free
    // key codes before any key goes down: programs that rebuild their
    // keyboard state on a map change would forget modifiers already held.
    auto groups = group_state(dpy_);
    for (KeySym sym : {XK_v, XK_c})
      if (key_in_some_group(dpy_, sym, groups.effective).first == 0) borrow_key_for(sym);
  }
  ~XTestInjector() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
    restore_group();
    // The user's modifiers go back down: they are still holding them as far
    // as they know, and their release will come.
    for (KeyCode code : lifted_) XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XSync(dpy_, False);
    XCloseDisplay(dpy_);
    for (const auto& borrowed : borrowed_) give_back_borrowed_key(borrowed);
  }

  Status key_down(std::uint16_t keycode) override { return send(keycode, true); }
  Status key_up(std::uint16_t keycode) override { return send(keycode, false); }

 private:
  // A letter goes out as the letter in whatever layout is active: with a
  // Cyrillic layout in front, the key that has "v" in the Latin group would
  // type "м". The Latin group is locked for the chord and given back after;
  // a keyboard with no "v" anywhere lends a free key code the letter.
  Status letter_key(KeySym sym, KeyCode& code) {
    if (auto it = lent_.find(sym); it != lent_.end()) {
      code = it->second;
      return ok();
    }
    auto groups = group_state(dpy_);
    auto [found, group] = key_in_some_group(dpy_, sym, groups.effective);
    if (found != 0) {
      code = found;
      if (group != groups.effective) {
        if (!locked_group_) locked_group_ = groups.locked;
        XkbLockGroup(dpy_, XkbUseCoreKbd, static_cast<unsigned int>(group));
      }
      return ok();
    }
    if (auto it = lent_.find(sym); it != lent_.end()) {
      code = it->second;
      return ok();
    }
    if (!borrow_key_for(sym))
      return fail(fmt::format("the keyboard map has no key for {}", XKeysymToString(sym)));
    code = lent_[sym];
    return ok();
  }

  bool borrow_key_for(KeySym sym) {
    KeyCode spare = spare_key_code(dpy_);
    if (spare == 0) return false;
    int per = 0;
    KeySym* current = XGetKeyboardMapping(dpy_, spare, 1, &per);
    if (current) XFree(current);
    per = std::max(per, 2);
    std::vector<KeySym> syms(static_cast<std::size_t>(per));
    KeySym lower_sym = sym, upper_sym = sym;
    XConvertCase(sym, &lower_sym, &upper_sym);
    for (int i = 0; i < per; ++i) syms[static_cast<std::size_t>(i)] = i % 2 == 0 ? lower_sym : upper_sym;
    XChangeKeyboardMapping(dpy_, spare, per, syms.data(), 1);
    XSync(dpy_, False);
    borrowed_.push_back(Borrowed{spare, per});
    lent_[sym] = spare;
    return true;
  }

  void restore_group() {
    if (!locked_group_) return;
    XkbLockGroup(dpy_, XkbUseCoreKbd, static_cast<unsigned int>(*locked_group_));
    locked_group_.reset();
  }

  struct Borrowed {
    KeyCode code;
    int per;
  };

  // Programs look the new map up when they handle the key, so the loan
  // ends a while after the chord, on a connection of its own.
  static void give_back_borrowed_key(Borrowed borrowed) {
    GdkDisplay* gdk = gdk_display_get_default();
    std::string name = gdk ? gdk_display_get_name(gdk) : "";
    std::thread([borrowed, name] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
      if (!dpy) return;
      std::vector<KeySym> none(static_cast<std::size_t>(borrowed.per), NoSymbol);
      XChangeKeyboardMapping(dpy, borrowed.code, borrowed.per, none.data(), 1);
      XSync(dpy, False);
      XCloseDisplay(dpy);
    }).detach();
  }

  Status send(std::uint16_t mac, bool down) {
    auto syms = keysyms_for(mac, terminal_);
    if (syms.empty()) {
      if (terminal_ == TerminalKind::ShiftInsert && mac == MAC_C)
        return fail("this terminal has no copy keystroke");
      return fail(fmt::format("no X key for key code {}", mac));
    }
    std::vector<KeyCode> codes;
    for (KeySym sym : syms) {
      KeyCode code = 0;
      if (sym >= XK_a && sym <= XK_z) {
        if (auto it = letters_.find(sym); it != letters_.end()) {
          code = it->second;
        } else if (!down) {
          code = XKeysymToKeycode(dpy_, sym);
        } else if (auto placed = letter_key(sym, code); !placed) {
          return placed;
        }
        if (down) letters_[sym] = code;
      } else {
        code = XKeysymToKeycode(dpy_, sym);
      }
      if (code == 0) return fail(fmt::format("the keyboard map has no key for {}", XKeysymToString(sym)));
      codes.push_back(code);
    }
    // Keys the user still holds would join the chord (Control+C arriving as
    // Control+Shift+C): they are lifted before the first key goes down.
    if (down && !cleared_) {
      cleared_ = true;
      lifted_ = held_modifier_keys(dpy_);
      for (KeyCode code : lifted_) XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    }
    if (!down) std::reverse(codes.begin(), codes.end());
    for (KeyCode code : codes) {
      if (!XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime))
        return fail("the X server refused the key event");
      if (down) {
        held_.push_back(code);
      } else {
        std::erase(held_, code);
      }
    }
    XSync(dpy_, False);
    return ok();
  }

  Display* dpy_;
  TerminalKind terminal_;
  bool cleared_ = false;
  std::vector<KeyCode> held_;
  std::vector<KeyCode> lifted_;
  std::map<KeySym, KeyCode> letters_;  // where each letter of this chord went down
  std::optional<int> locked_group_;    // the user's locked group, while ours is locked
  std::vector<Borrowed> borrowed_;
  std::map<KeySym, KeyCode> lent_;  // letters on borrowed key codes
};

// Keys into a native window, through a keyboard of the Wayland session (the
// compositor's virtual keyboard or the portal's): the same chords as on X11,
// as X keysyms the keyboard finds in the seat's own map.
class RoadInjector : public KeyInjector {
 public:
  using Key = std::function<Status(std::uint32_t keysym, bool down)>;
  RoadInjector(Key key, TerminalKind terminal) : key_(std::move(key)), terminal_(terminal) {}
  ~RoadInjector() override {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) (void)key_(*it, false);
  }

  Status key_down(std::uint16_t keycode) override { return send(keycode, true); }
  Status key_up(std::uint16_t keycode) override { return send(keycode, false); }

 private:
  Status send(std::uint16_t mac, bool down) {
    auto syms = keysyms_for(mac, terminal_);
    if (syms.empty()) {
      if (terminal_ == TerminalKind::ShiftInsert && mac == MAC_C)
        return fail("this terminal has no copy keystroke");
      return fail(fmt::format("no key for key code {}", mac));
    }
    if (!down) std::reverse(syms.begin(), syms.end());
    for (KeySym sym : syms) {
      auto code = static_cast<std::uint32_t>(sym);
      if (down && std::find(held_.begin(), held_.end(), code) != held_.end()) continue;
      if (!down && std::find(held_.begin(), held_.end(), code) == held_.end()) continue;
      if (auto sent = key_(code, down); !sent) return sent;
      if (down) {
        held_.push_back(code);
      } else {
        std::erase(held_, code);
      }
    }
    return ok();
  }

  Key key_;
  TerminalKind terminal_;
  std::vector<std::uint32_t> held_;
};

}  // namespace

std::unique_ptr<KeyInjector> make_xtest_injector(Display* dpy, TerminalKind terminal) {
  return std::make_unique<XTestInjector>(dpy, terminal);
}

std::unique_ptr<KeyInjector> make_road_injector(RoadKey key, TerminalKind terminal) {
  return std::make_unique<RoadInjector>(std::move(key), terminal);
}

KeyPlace unshifted_key_for(std::uint64_t keysym, int effective_group, int min_code, int max_code, int groups,
                           const std::function<std::uint64_t(int code, int group)>& keysym_at) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int group = 0; group < groups; ++group) {
      if ((pass == 0) != (group == effective_group)) continue;
      for (int code = min_code; code <= max_code; ++code)
        if (keysym_at(code, group) == keysym) return {code, group};
    }
  }
  return {};
}

}  // namespace quorvel::platform::linux_desktop
