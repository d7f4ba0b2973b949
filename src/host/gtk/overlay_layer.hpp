#pragma once

// Windows in a Wayland desktop's overlay layer (the layer-shell protocol),
// for a chip that must show above full-screen native windows, which an X11
// window under XWayland never does. The rest of the program stays on X11:
// the Wayland display is a second GDK display of this process, and only the
// windows moved to its screen live there.
//
// gtk-layer-shell finds its compositor through the default GDK display,
// which is the X11 one here, so every call into it runs while that Wayland
// display is the default for the moment (LayerDefault). [main thread]

#include <gtk/gtk.h>

namespace quorvel::host::gtk {

// Opens the Wayland display of the desktop whose XWayland the X11 default
// display is, when that desktop offers the overlay layer; null otherwise
// (an X11 desktop, a Wayland desktop without layer shell). Says which, once.
// Sets GDK_BACKEND for the opening, which the caller restores, so it runs
// while the toolkit starts, before other threads would read the environment.
GdkDisplay* open_overlay_layer_display();

// Makes `display` the default GDK display until the end of the scope; does
// nothing for null.
class LayerDefault {
 public:
  explicit LayerDefault(GdkDisplay* display);
  ~LayerDefault();
  LayerDefault(const LayerDefault&) = delete;
  LayerDefault& operator=(const LayerDefault&) = delete;

 private:
  GdkDisplay* previous_ = nullptr;
};

// Turns `window` (not yet realised) into a surface of the overlay layer of
// `display`: above every window, without the keyboard, anchored to the top
// left corner of a monitor.
void make_overlay_layer_window(GtkWindow* window, GdkDisplay* display);

// Places the window's top left corner at (x, y) in the desktop's logical
// coordinates, which XWayland's root window shares: on the monitor there,
// or the nearest one.
void place_overlay_layer_window(GtkWindow* window, GdkDisplay* display, int x, int y);

}  // namespace quorvel::host::gtk
