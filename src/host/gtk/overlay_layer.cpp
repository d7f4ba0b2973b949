#include "host/gtk/overlay_layer.hpp"

#include "support/log.hpp"

#include "host/gtk/x11.hpp"

#include <gdk/gdkwayland.h>
#include <gtk-layer-shell/gtk-layer-shell.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::host::gtk {
namespace {

// XWayland names its input devices after itself ("xwayland-pointer:13"),
// whatever it calls its outputs: an X server without them is not the
// desktop's own, so a Wayland display named in the environment (a test's
// Xvfb started from a Wayland session) is not where its windows show.
bool x_server_is_xwayland(GdkDisplay* x11) {
  Display* x = GDK_DISPLAY_XDISPLAY(x11);
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(x, "XInputExtension", &opcode, &event, &error)) return false;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(x, XIAllDevices, &count);
  bool found = false;
  for (int i = 0; i < count && !found; ++i)
    found = devices[i].name && std::string_view(devices[i].name).starts_with("xwayland-");
  if (devices) XIFreeDeviceInfo(devices);
  return found;
}

}  // namespace

GdkDisplay* open_overlay_layer_display() {
  GdkDisplay* x11 = gdk_display_get_default();
  if (!x11 || !GDK_IS_X11_DISPLAY(x11) || !x_server_is_xwayland(x11)) return nullptr;
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) {
    log::out("[quorvel] no Wayland display is named; the capsule is an X11 window");
    return nullptr;
  }
  // GDK opens a display only through a backend that both the allowed list
  // and GDK_BACKEND name. The caller restores the variable.
  gdk_set_allowed_backends("wayland");
  ::setenv("GDK_BACKEND", "wayland", 1);
  GdkDisplay* wayland = gdk_display_open(name);
  gdk_set_allowed_backends("x11");
  if (!wayland || !GDK_IS_WAYLAND_DISPLAY(wayland)) {
    log::out("[quorvel] the Wayland display cannot be opened; the capsule is an X11 window");
    return nullptr;
  }
  bool supported = false;
  unsigned version = 0;
  {
    LayerDefault on_wayland(wayland);
    supported = gtk_layer_is_supported();
    if (supported) version = gtk_layer_get_protocol_version();
  }
  if (!supported) {
    gdk_display_close(wayland);
    log::out("[quorvel] the Wayland desktop has no overlay layer; the capsule is an X11 window");
    return nullptr;
  }
  log::out("[quorvel] the capsule shows in the desktop's overlay layer (layer shell {})", version);
  return wayland;
}

LayerDefault::LayerDefault(GdkDisplay* display) {
  if (!display) return;
  GdkDisplayManager* manager = gdk_display_manager_get();
  previous_ = gdk_display_manager_get_default_display(manager);
  if (previous_ == display) {
    previous_ = nullptr;
    return;
  }
  gdk_display_manager_set_default_display(manager, display);
}

LayerDefault::~LayerDefault() {
  if (previous_) gdk_display_manager_set_default_display(gdk_display_manager_get(), previous_);
}

void make_overlay_layer_window(GtkWindow* window, GdkDisplay* display) {
  gtk_window_set_screen(window, gdk_display_get_default_screen(display));
  LayerDefault on_wayland(display);
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "quorvel");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  // Placed by the corner against the whole monitor, panels' space included,
  // as the X11 coordinates it is given are.
  gtk_layer_set_exclusive_zone(window, -1);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
}

void place_overlay_layer_window(GtkWindow* window, GdkDisplay* display, int x, int y) {
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  int left = std::clamp(x - area.x, 0, std::max(0, area.width - 1));
  int top = std::clamp(y - area.y, 0, std::max(0, area.height - 1));
  LayerDefault on_wayland(display);
  // A new monitor maps the surface again; the same one only moves it.
  if (gtk_layer_get_monitor(window) != monitor) gtk_layer_set_monitor(window, monitor);
  if (gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_LEFT) != left)
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, left);
  if (gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_TOP) != top)
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, top);
}

}  // namespace quorvel::host::gtk
