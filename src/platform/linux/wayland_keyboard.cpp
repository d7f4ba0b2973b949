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
  // Our own keyboard made active sends back the map we gave it.
  if (serialised.empty() || serialised == uploaded_) {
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

Status VirtualKeyboard::key(std::uint32_t keysym, bool down) {
  if (!manager_) return fail("the Wayland compositor offers no virtual keyboard");
  if (!ready()) return fail("the Wayland seat has sent no keyboard map");
  auto found = wayland_parts::key_for(keymap_, keysym, group_);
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
  if (held_.empty()) upload_pending();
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
