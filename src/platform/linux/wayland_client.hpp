#pragma once

// A connection of our own to the session's Wayland compositor, beside the
// toolkit's X11 (XWayland) one. Compositors that keep native windows apart
// from X11 clients (wlroots, KWin) take neither an X client's clipboard nor
// its synthetic keys while a native window has the focus; the data-control
// protocol reaches the clipboard and the primary selection there, and a
// virtual keyboard types where the user is typing. The keyboard uploads the
// seat's own keymap: a small one would change XWayland's key codes and
// break every X grab. The connection runs on a thread of its own.

#include "platform/platform.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::platform::linux_desktop {

class WaylandClient {
 public:
  virtual ~WaylandClient() = default;

  // What the compositor offers.
  virtual bool has_data_control() const = 0;
  virtual bool has_virtual_keyboard() const = 0;

  // The selection's formats with their bytes (the same caps as the X side).
  // [any thread]
  virtual Result<ClipboardContents> contents(Selection which) = 0;
  // The selection's text alone, its other formats left unread; none when
  // it holds no text. [any thread]
  virtual Result<std::optional<std::string>> text(Selection which) = 0;
  // Offers these formats as the selection; reads of them count as served.
  // [any thread]
  virtual Status set_contents(Selection which, const ClipboardContents& contents) = 0;
  // What became of what we last offered there. [any thread]
  virtual SelectionOwnership ownership(Selection which) = 0;
  // Waits until the ownership differs from `seen` or `limit` passes.
  // [any thread]
  virtual SelectionOwnership wait_ownership_change(Selection which, const SelectionOwnership& seen,
                                                   std::chrono::milliseconds limit) = 0;

  // Presses or releases the key that types this X keysym in the seat's
  // keymap; an error when the keymap has no such key. [any thread]
  virtual Status key(std::uint32_t keysym, bool down) = 0;
};

// Connects to the compositor WAYLAND_DISPLAY names; an error saying why when
// there is none or it cannot be reached.
Result<std::unique_ptr<WaylandClient>> connect_wayland();

}  // namespace quorvel::platform::linux_desktop
