/*
 * Tells whether the desktop can show a tray icon, and builds an indicator whose menu comes from a
 * TrayConfig. An entry's id is attached to its widget, where the activate handler reads it to call
 * on_item, and also keys the map through which later label changes find that widget. Those changes
 * are posted to the main thread and do nothing once the tray is gone.
 */
#include "host/gtk/gtk_host.hpp"
#include "host/gtk/x11.hpp"
#include "support/log.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace quorvel::host::gtk {
namespace {

// A watcher started by the bus on demand counts, as the indicator would
// reach it the same way; one that no panel registered with shows nothing.
// The bus answers at once when there is none; only a watcher being started
// takes time, and a busy machine may take seconds for that.
bool status_notifier_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // Blocks the caller for up to 20000 ms. A reply that is not of type (v) comes back as an error,
  // so the unpacking below can rely on that shape.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The (v) check says nothing about the type inside the variant, so that is tested before it is
  // read as a boolean.
  bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

// The older system tray: a client owns the screen's tray selection.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  // The selection is named per screen: screen 0 gives _NET_SYSTEM_TRAY_S0. With False, XInternAtom
  // creates a missing atom, so it is the owner that shows whether a tray runs.
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom atom = XInternAtom(x, selection.c_str(), False);
  return atom != None && XGetSelectionOwner(x, atom) != None;
}

}  // namespace

bool tray_host_present() {
  // The selection check goes first, since finding an owner there skips the bus call and its
  // possible wait.
  return xembed_tray_present() || status_notifier_host_present();
}

Result<std::shared_ptr<AppIndicatorTray>> AppIndicatorTray::create(TrayConfig config,
                                                                   const std::filesystem::path& icon_dir,
                                                                   const std::string& icon_name) {
  std::shared_ptr<AppIndicatorTray> tray(new AppIndicatorTray(std::move(config)));
  AppIndicator* indicator = app_indicator_new_with_path(
      tray->config_.id.empty() ? "quorvel" : tray->config_.id.c_str(), icon_name.c_str(),
      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  if (!indicator) return fail("the tray icon could not be created");
  tray->indicator_ = indicator;

  GtkWidget* menu = gtk_menu_new();
  tray->menu_ = menu;
  // A new menu has a floating reference; sinking it gives the tray a reference of its own, which
  // the destructor drops.
  g_object_ref_sink(menu);
  for (const auto& item : tray->config_.items) {
    GtkWidget* widget = item.separator || (item.id == "separator" && item.text.empty())
                            ? gtk_separator_menu_item_new()
                            : gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    if (!item.separator && !item.id.empty()) {
      g_object_set_data_full(G_OBJECT(widget), "quorvel-item", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_activate), tray.get());
      tray->items_[item.id] = widget;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (!tray->config_.tooltip.empty()) app_indicator_set_title(indicator, tray->config_.tooltip.c_str());
  // A new indicator starts passive, which keeps it hidden, so it is activated only once its menu
  // is in place.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

AppIndicatorTray::~AppIndicatorTray() {
  if (indicator_) g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
}

void AppIndicatorTray::on_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<AppIndicatorTray*>(self);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorvel-item"));
  if (id && tray->config_.on_item) tray->config_.on_item(id);
}

void AppIndicatorTray::set_item_text(const std::string& item_id, const std::string& text) {
  // From any thread: the change travels to the main thread, nobody waits for it.
  std::weak_ptr<AppIndicatorTray> weak = weak_from_this();
  // The id and text are captured by value because this call may return before the change runs.
  post_to_main([weak, item_id, text] {
    auto tray = weak.lock();
    if (!tray) return;
    auto it = tray->items_.find(item_id);
    if (it == tray->items_.end()) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  });
}

}  // namespace quorvel::host::gtk
