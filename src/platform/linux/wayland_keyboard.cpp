#include "platform/linux/wayland_keyboard.hpp"

#include "platform/linux/wayland_parts.hpp"
#include "support/log.hpp"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvel::platform::linux_desktop {
namespace {

using wayland_parts::Fd;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u);
}

}  // namespace

VirtualKeyboard::VirtualKeyboard() : context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {}

VirtualKeyboard::~VirtualKeyboard() {
  if (own_) xkb_keymap_unref(own_);
  if (pending_) xkb_keymap_unref(pending_);
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  if (context_) xkb_context_unref(context_);
}

void VirtualKeyboard::offer(zwp_virtual_keyboard_manager_v1* manager, wl_seat* seat) {
  manager_ = manager;
  seat_ = seat;
  upload_pending();
}

void VirtualKeyboard::seat_keymap(std::uint32_t format, int raw_fd, std::uint32_t size) {
  Fd fd(raw_fd);
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0 || !context_) return;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (map == MAP_FAILED) return;
  const char* text = static_cast<const char*>(map);
  xkb_keymap* keymap = xkb_keymap_new_from_buffer(context_, text, ::strnlen(text, size),
                                                  XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ::munmap(map, size);
  if (!keymap) {
    log::err("[quorvel] the seat's keyboard map does not compile; the virtual keyboard keeps its own");
    return;
  }
  char* normal = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  std::string serialised = normal ? normal : "";
  std::free(normal);
  // Our own keyboard made active sends back the map we gave it, the one
  // with lent keys too (maybe after we went back to the seat's).
  if (serialised.empty() || serialised == uploaded_ || lent_maps_.count(serialised)) {
    xkb_keymap_unref(keymap);
    return;
  }
  if (pending_) xkb_keymap_unref(pending_);
  pending_ = keymap;
  pending_text_ = std::move(serialised);
  if (held_.empty()) upload_pending();
}

void VirtualKeyboard::upload_pending() {
  if (!pending_ || !manager_) return;
  Fd fd(::memfd_create("quorvel-keymap", MFD_CLOEXEC));
  const std::size_t size = pending_text_.size() + 1;
  if (!fd || !write_all(fd.get(), pending_text_.c_str(), size)) {
    log::err("[quorvel] cannot share the keyboard map with the compositor: {}", std::strerror(errno));
    return;
  }
  // The seat's map replaces any with lent keys: nothing to go back to.
  if (own_) xkb_keymap_unref(own_);
  own_ = nullptr;
  own_text_.clear();
  if (!keyboard_) keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
  zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd.get(),
                                 static_cast<std::uint32_t>(size));
  if (state_) xkb_state_unref(state_);
  if (keymap_) xkb_keymap_unref(keymap_);
  keymap_ = pending_;
  pending_ = nullptr;
  state_ = xkb_state_new(keymap_);
  uploaded_ = std::move(pending_text_);
  pending_text_.clear();
  group_ = 0;
  sent_ = {};
}

bool VirtualKeyboard::lend(std::uint32_t keysym) {
  // A key code the map names and binds nothing to, from the top, where
  // no keyboard has keys.
  xkb_keycode_t spare = 0;
  for (xkb_keycode_t code = xkb_keymap_max_keycode(keymap_);
       code >= xkb_keymap_min_keycode(keymap_) && code > 8; --code) {
    if (xkb_keymap_key_get_name(keymap_, code) && xkb_keymap_num_layouts_for_key(keymap_, code) == 0) {
      spare = code;
      break;
    }
  }
  char sym[64];
  if (spare == 0 || xkb_keysym_get_name(keysym, sym, sizeof sym) <= 0) return false;
  std::string text = uploaded_;
  auto section = text.find("xkb_symbols");
  auto end = section == std::string::npos ? section : text.find("\n};", section);
  if (end == std::string::npos) return false;
  text.insert(end, fmt::format("\n\tkey <{}> {{ [ {} ] }};", xkb_keymap_key_get_name(keymap_, spare), sym));
  xkb_keymap* lent = xkb_keymap_new_from_string(context_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!lent) return false;
  char* normal = xkb_keymap_get_as_string(lent, XKB_KEYMAP_FORMAT_TEXT_V1);
  std::string lent_text = normal ? normal : "";
  std::free(normal);
  Fd fd(::memfd_create("quorvel-keymap", MFD_CLOEXEC));
  if (lent_text.empty() || !fd || !write_all(fd.get(), lent_text.c_str(), lent_text.size() + 1)) {
    xkb_keymap_unref(lent);
    return false;
  }
  zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd.get(),
                                 static_cast<std::uint32_t>(lent_text.size() + 1));
  // The seat's own map waits to be put back once every key is up.
  if (!own_) {
    own_ = xkb_keymap_ref(keymap_);
    own_text_ = uploaded_;
  }
  // The key codes are the same in both maps: the keys still down stay down.
  xkb_state* state = xkb_state_new(lent);
  for (xkb_keycode_t code : held_) xkb_state_update_key(state, code, XKB_KEY_DOWN);
  if (state_) xkb_state_unref(state_);
  xkb_keymap_unref(keymap_);
  state_ = state;
  keymap_ = lent;
  lent_maps_.insert(lent_text);
  uploaded_ = std::move(lent_text);
  // The client starts its state afresh with the new map, and the
  // compositor, which replays the keys still down into its own, tells it
  // of modifiers only when they change: none first, then the ones down.
  zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, group_);
  sent_ = {0, 0, 0, group_};
  send_modifiers();
  log::out("[quorvel] the keyboard map has no {}; a spare key types it for this keystroke", sym);
  return true;
}

void VirtualKeyboard::give_back() {
  if (!own_ || !held_.empty()) return;
  // A newer map of the seat's, when one came meanwhile, goes up instead.
  if (!pending_) {
    pending_ = std::exchange(own_, nullptr);
    pending_text_ = std::move(own_text_);
  }
  upload_pending();
}

Status VirtualKeyboard::key(std::uint32_t keysym, bool down) {
  if (!manager_) return fail("the Wayland compositor offers no virtual keyboard");
  if (!ready()) return fail("the Wayland seat has sent no keyboard map");
  auto found = wayland_parts::key_for(keymap_, keysym, group_);
  // No layout of the user's has the chord's letter (a Cyrillic-only map):
  // a spare key types it, as long as the keystroke lasts.
  if (!found && down && keysym >= XKB_KEY_a && keysym <= XKB_KEY_z && lend(keysym))
    found = wayland_parts::key_for(keymap_, keysym, group_);
  if (!found)
    return fail(fmt::format("the keyboard map has no key that types {}", wayland_parts::keysym_name(keysym)));
  if (found->group != group_) {
    // Another layout of the user's types it: that group first.
    group_ = found->group;
    send_modifiers();
  }
  zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), found->code - 8,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  if (down) {
    held_.insert(found->code);
  } else {
    held_.erase(found->code);
  }
  xkb_state_update_key(state_, found->code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
  send_modifiers();
  if (held_.empty()) {
    give_back();
    upload_pending();
  }
  return ok();
}

void VirtualKeyboard::send_modifiers() {
  Mods mods{xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED), group_};
  if (mods == sent_) return;
  sent_ = mods;
  zwp_virtual_keyboard_v1_modifiers(keyboard_, mods.depressed, mods.latched, mods.locked, mods.group);
}

void VirtualKeyboard::release_all() {
  if (!ready()) return;
  for (xkb_keycode_t code : held_) {
    zwp_virtual_keyboard_v1_key(keyboard_, now_ms(), code - 8, WL_KEYBOARD_KEY_STATE_RELEASED);
    xkb_state_update_key(state_, code, XKB_KEY_UP);
  }
  held_.clear();
  send_modifiers();
}

void VirtualKeyboard::destroy() {
  if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
  keyboard_ = nullptr;
  if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
  manager_ = nullptr;
  seat_ = nullptr;
}

}  // namespace quorvel::platform::linux_desktop
