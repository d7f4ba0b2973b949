// A keyboard for a headless wlroots compositor (sway): a seat without one
// has no keyboard focus and gives the toolkit no clipboard. It uploads the
// full keymap of a layout ("us" unless named as the first argument), since
// a small one moves XWayland's key codes; "--small" uploads such a small one
// on purpose (Space, Control, Shift and E on the first codes, as key
// injectors do), for tests of what a changing keyboard does. It types what standard input
// asks for, one line each: "press KEYSYM", "release KEYSYM" (X keysym
// names, as "Control_L" or "space"). It prints "ready" once the compositor
// has the keyboard and "ok" after each line the compositor has taken; it
// ends with its input.

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

wl_seat* SEAT = nullptr;
zwp_virtual_keyboard_manager_v1* MANAGER = nullptr;

void on_global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !SEAT)
    SEAT = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
    MANAGER = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener REGISTRY{on_global, on_global_remove};

int fail(const std::string& why) {
  std::fprintf(stderr, "virtual keyboard: %s\n", why.c_str());
  return 1;
}

// The key code (evdev, as the protocol wants it) that types `sym` at its
// first level.
int evdev_code_of(xkb_keymap* keymap, xkb_keysym_t sym) {
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
    const xkb_keysym_t* syms = nullptr;
    int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, 0, &syms);
    for (int i = 0; i < n; ++i)
      if (syms[i] == sym) return static_cast<int>(code) - 8;
  }
  return -1;
}

// Space, Control, Shift, E and F on codes 9 to 13.
constexpr const char* SMALL_KEYMAP = R"(xkb_keymap {
xkb_keycodes "small" { minimum = 8; maximum = 255; <K9> = 9; <K10> = 10; <K11> = 11; <K12> = 12; <K13> = 13; };
xkb_types "small" { include "complete" };
xkb_compatibility "small" { include "complete" };
xkb_symbols "small" {
  key <K9> { [ space ] }; key <K10> { [ Control_L ] }; key <K11> { [ Shift_L ] };
  key <K12> { [ e, E ] }; key <K13> { [ f, F ] };
  modifier_map Control { <K10> }; modifier_map Shift { <K11> };
};
};
)";

}  // namespace

int main(int argc, char** argv) {
  const char* layout = argc > 1 ? argv[1] : "us";
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return fail("cannot connect to the compositor");
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &REGISTRY, nullptr);
  wl_display_roundtrip(display);
  if (!SEAT) return fail("the compositor has no seat");
  if (!MANAGER) return fail("the compositor offers no virtual keyboards");

  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_rule_names names{"evdev", "pc105", layout, "", ""};
  xkb_keymap* keymap = std::strcmp(layout, "--small") == 0
                           ? xkb_keymap_new_from_string(context, SMALL_KEYMAP, XKB_KEYMAP_FORMAT_TEXT_V1,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS)
                           : xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) return fail(std::string("no keymap for the layout ") + layout);
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  std::size_t size = std::strlen(text) + 1;
  int fd = memfd_create("keymap", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, text, size) != static_cast<ssize_t>(size)) return fail("cannot share the keymap");
  std::free(text);
  xkb_state* state = xkb_state_new(keymap);

  auto* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(MANAGER, SEAT);
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
  ::close(fd);
  if (wl_display_roundtrip(display) < 0) return fail("the compositor refused the keyboard");
  std::cout << "ready" << std::endl;

  uint32_t time = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string name = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb != "press" && verb != "release") {
      std::cout << "error: unknown line" << std::endl;
      continue;
    }
    xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    int code = sym == XKB_KEY_NoSymbol ? -1 : evdev_code_of(keymap, sym);
    if (code < 0) {
      std::cout << "error: no key for " << name << std::endl;
      continue;
    }
    bool down = verb == "press";
    // The compositor takes the modifier state from us, not from the keys.
    xkb_state_update_key(state, static_cast<xkb_keycode_t>(code + 8), down ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_key(keyboard, time += 10, static_cast<uint32_t>(code),
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    zwp_virtual_keyboard_v1_modifiers(keyboard, xkb_state_serialize_mods(state, XKB_STATE_MODS_DEPRESSED),
                                      xkb_state_serialize_mods(state, XKB_STATE_MODS_LATCHED),
                                      xkb_state_serialize_mods(state, XKB_STATE_MODS_LOCKED),
                                      xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE));
    if (wl_display_roundtrip(display) < 0) return fail("the compositor went away");
    std::cout << "ok" << std::endl;
  }
  zwp_virtual_keyboard_v1_destroy(keyboard);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
