#pragma once

// The Wayland client's virtual keyboard: it types with the seat's own
// keymap (the user's layout, or the one of the keyboard typed on last) and
// follows it when it changes, never while one of its keys is down. A key
// no layout of the map has is lent a spare key code for the keystroke. It
// tells the compositor the modifier state itself, as wlroots takes it from
// the client rather than from the keys. Used on the connection's thread
// only.

#include "support/result.hpp"

#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <set>
#include <string>

struct wl_seat;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace quorvel::platform::linux_desktop {

class VirtualKeyboard {
 public:
  VirtualKeyboard();
  ~VirtualKeyboard();
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  // The compositor's manager of virtual keyboards, for the seat.
  void offer(zwp_virtual_keyboard_manager_v1* manager, wl_seat* seat);
  bool offered() const { return manager_ != nullptr; }
  // A keymap went up: keys can be typed.
  bool ready() const { return keyboard_ != nullptr && keymap_ != nullptr; }

  // The seat's keymap as its wl_keyboard sends it (the descriptor is ours
  // to close).
  void seat_keymap(std::uint32_t format, int fd, std::uint32_t size);
  Status key(std::uint32_t keysym, bool down);
  // Releases every key still down.
  void release_all();
  // Destroys the protocol objects (before the display goes).
  void destroy();

 private:
  void upload_pending();
  void send_modifiers();
  // Puts up the map with a spare key code that types `keysym`.
  bool lend(std::uint32_t keysym);
  // Puts the seat's map back once no key is down.
  void give_back();

  struct Mods {
    std::uint32_t depressed = 0, latched = 0, locked = 0, group = 0;
    bool operator==(const Mods&) const = default;
  };

  zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  xkb_context* context_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  xkb_keymap* pending_ = nullptr;
  std::string pending_text_, uploaded_;
  xkb_keymap* own_ = nullptr;  // the seat's map while one with lent keys is up
  std::string own_text_;
  std::set<std::string> lent_maps_;  // the maps with lent keys we put up
  std::set<xkb_keycode_t> held_;
  std::uint32_t group_ = 0;
  Mods sent_;
};

}  // namespace quorvel::platform::linux_desktop
