#pragma once

// The desktop services outside the web-view host, on an X11 desktop: key
// monitoring through XInput2 raw key events, screen lock and sleep through
// D-Bus, display changes through GDK. Accessibility trust and microphone
// access have no gate here and count as granted.

#include "platform/platform.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace quorvel::platform::linux_desktop {

// `find_window` gives the GTK window of a host window label, or nullptr.
std::unique_ptr<Platform> make_platform(std::function<GtkWindow*(const std::string& label)> find_window);

// The macOS virtual key code for an X keysym, or -1 (tests use it).
int mac_keycode_for_keysym(unsigned long keysym);

}  // namespace quorvel::platform::linux_desktop
