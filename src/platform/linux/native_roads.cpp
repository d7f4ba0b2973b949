// The Wayland road choice: whether the session is a Wayland one, which
// road takes keys into its native windows, where a noted native frame (or
// compositor-listed window) is now and how a paste reaches it.

#include "platform/linux/desktop_services.hpp"

#include <string_view>
#include <vector>

namespace quorvel::platform::linux_desktop {

// Either hint is enough. A null or empty display name falls through to the session type, which
// must be exactly "wayland"; with both null the answer is false.
bool is_wayland_session(const char* wayland_display, const char* session_type) {
  if (wayland_display && *wayland_display) return true;
  return session_type && std::string_view(session_type) == "wayland";
}

// The order of the checks is the order of preference: a Wayland session offering the portal and
// accessibility but no virtual keyboard gets Portal.
NativeRoad native_road_for(const SessionOffers& offers) {
  if (!offers.wayland) return NativeRoad::Unavailable;
  if (offers.virtual_keyboard) return NativeRoad::VirtualKeyboard;
  if (offers.portal) return NativeRoad::Portal;
  if (offers.accessibility) return NativeRoad::TextInsertion;
  return NativeRoad::Unavailable;
}

std::string_view native_road_name(NativeRoad road) {
  switch (road) {
    case NativeRoad::VirtualKeyboard: return "virtual keyboard";
    case NativeRoad::Portal: return "RemoteDesktop portal";
    case NativeRoad::TextInsertion: return "AT-SPI text insertion";
    case NativeRoad::Unavailable: break;
  }
  return "none";
}

// A frame is known by bus and path together, since two buses can use the same path. The first
// match decides, and an active X window makes even an active frame count as Behind.
FrameState noted_frame_state(const NotedFrame& noted, const std::vector<FrameFacts>& frames_now,
                             bool x_window_active) {
  if (noted.path.empty()) return FrameState::Unseen;
  for (const auto& frame : frames_now) {
    if (frame.path.empty() || frame.path != noted.path || frame.bus != noted.bus) continue;
    return frame.active && !x_window_active ? FrameState::InFront : FrameState::Behind;
  }
  return FrameState::Closed;
}

// Ids are compared alone: with id 7 and windows 5 and 7, the second decides. An id no longer
// listed means Closed.
FrameState noted_toplevel_state(std::uint64_t id, const std::vector<NativeToplevel>& now,
                                bool x_window_active) {
  for (const auto& window : now)
    if (window.id == id)
      return window.activated && !x_window_active ? FrameState::InFront : FrameState::Behind;
  return FrameState::Closed;
}

// A keystroke lands in whatever has the focus, so a window not in front gets the copy only. Text
// insertion also needs a field that takes it.
PasteRoad native_paste_road(FrameState state, NativeRoad road, bool field_takes_insertion) {
  if (state != FrameState::InFront) return PasteRoad::CopyOnly;
  switch (road) {
    case NativeRoad::VirtualKeyboard:
    case NativeRoad::Portal: return PasteRoad::Keystroke;
    case NativeRoad::TextInsertion:
      return field_takes_insertion ? PasteRoad::InsertText : PasteRoad::CopyOnly;
    case NativeRoad::Unavailable: break;
  }
  return PasteRoad::CopyOnly;
}

}  // namespace quorvel::platform::linux_desktop
