#pragma once

// A connection of our own to the session's Wayland compositor, beside the
// toolkit's X11 (XWayland) one. Compositors that keep native windows apart
// from X11 clients (wlroots, KWin) take neither an X client's clipboard nor
// its synthetic keys while a native window has the focus; the data-control
// protocol reaches the clipboard and the primary selection there, and a
// virtual keyboard types where the user is typing. The keyboard uploads the
// seat's own keymap: a small one would change XWayland's key codes and
// break every X grab. The connection runs on a thread of its own
// ("quorvel-wayland"); every call posts its work there and waits within a
// limit, so none may come from that thread itself. A compositor that goes
// away turns every later call into an error naming that.
//
// sway's XWayland bridge joins the two clipboards only while an X window
// has the focus: then a set here takes the X clipboard from its X owner (it
// reads as not owned there) and an X window's paste reads through the
// bridge, which counts here as served; with a native window focused an X
// client sees no clipboard of ours at all, and an X copy does not reach
// Wayland.

#include "platform/platform.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform::linux_desktop {

// A top-level window as the compositor lists it to clients like ours
// (wlroots' foreign-toplevel list). `id` is ours, never reused while the
// connection lasts, so a closed window's id names no later one.
struct NativeToplevel {
  std::uint64_t id = 0;
  std::string app_id;
  std::string title;
  bool activated = false;
};

class WaylandClient {
 public:
  virtual ~WaylandClient() = default;

  // What the compositor offers: the data-control protocol, and a virtual
  // keyboard for which the seat's keymap has arrived. [any thread]
  virtual bool has_data_control() const = 0;
  virtual bool has_virtual_keyboard() const = 0;
  // Whether the compositor lists its top-level windows. [any thread]
  virtual bool has_toplevels() const = 0;

  // The top-level windows as the compositor last described them in full,
  // after a round trip (so a change it made before the call is in). An
  // error when the compositor lists none or went away. [any thread]
  virtual Result<std::vector<NativeToplevel>> toplevels() = 0;

  // The selection's formats with their bytes (the same limits and caps as
  // the X side); empty when the selection is empty. While what we offered
  // is still there it comes back as we set it, and that read is not served.
  // [any thread]
  virtual Result<ClipboardContents> contents(Selection which) = 0;
  // The selection's text alone, its other formats left unread; none when
  // it holds no text. [any thread]
  virtual Result<std::optional<std::string>> text(Selection which) = 0;
  // Offers these formats as the selection (text under every text name);
  // once it returns the compositor has it. Each format handed to a reader
  // counts as served; empty contents clear the selection. [any thread]
  virtual Status set_contents(Selection which, const ClipboardContents& contents) = 0;
  // What became of what we last offered there: `owned` ends when another
  // program takes the selection (not when the compositor echoes ours back).
  // [any thread]
  virtual SelectionOwnership ownership(Selection which) = 0;
  // Waits until the ownership differs from `seen` or `limit` passes.
  // [any thread]
  virtual SelectionOwnership wait_ownership_change(Selection which, const SelectionOwnership& seen,
                                                   std::chrono::milliseconds limit) = 0;

  // Presses or releases the key that types this X keysym at its first level
  // in the seat's keymap (a capital is Shift_L and the letter), with the
  // modifier state kept for the compositor; returns once the compositor has
  // it. An error naming the keysym when the keymap has no such key. Keys
  // still down when the client goes are released. [any thread]
  virtual Status key(std::uint32_t keysym, bool down) = 0;
};

// Connects to the compositor WAYLAND_DISPLAY names; an error saying why when
// it is unset, its socket cannot be reached, it does not answer, or it
// offers no seat. [any thread]
Result<std::unique_ptr<WaylandClient>> connect_wayland();

}  // namespace quorvel::platform::linux_desktop
