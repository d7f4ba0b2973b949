#include "host/gtk/gobject_ptr.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/gtk/overlay_layer.hpp"
#include "support/log.hpp"

#include <fmt/format.h>

#include "host/gtk/x11.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::host::gtk {
namespace {

GdkRGBA to_gdk(Rgba c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

// The toolkit fills a window with its theme's background (a light grey)
// before the web view has painted, and the X server clears a newly mapped
// window to the background the toolkit set from the same style: an opaque
// page's window takes the page's colour itself, so its first frame is never
// the theme's.
void paint_window_background(GtkWidget* window, Rgba c) {
  auto css = adopt(gtk_css_provider_new());
  std::string rule =
      fmt::format("* {{ background-color: rgb({},{},{}); background-image: none; }}", c.r, c.g, c.b);
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

int logical_px(double v) {
  return std::max(1, static_cast<int>(std::lround(v)));
}

// The label, fixed before the page's first script runs, and on the root
// element before its first paint: a transparent window's page must be clear
// from the start, since what an opaque first frame painted stays behind
// once the page turns clear.
std::string label_script(const std::string& label) {
  Json info = Json::object();
  info["label"] = label;
  std::string quoted = Json(label).dump(-1, ' ', true, Json::error_handler_t::replace);
  return "Object.defineProperty(window, '__QUORVEL_WINDOW__', {value: Object.freeze(" +
         info.dump(-1, ' ', true, Json::error_handler_t::replace) +
         "), writable: false, configurable: false});"
         "if (document.documentElement) document.documentElement.setAttribute('data-window', " +
         quoted + ");";
}

// The pixels whose centres lie inside the rounded rectangle, one run a row:
// the X shape has no partial pixels, so the page's antialiased edge is cut
// where it covers less than half a pixel.
cairo_region_t* rounded_region(const WindowShape& s) {
  cairo_region_t* region = cairo_region_create();
  double r = std::clamp(s.radius, 0.0, std::min(s.width, s.height) / 2);
  int first = static_cast<int>(std::ceil(s.y - 0.5)),
      last = static_cast<int>(std::floor(s.y + s.height - 0.5));
  for (int row = first; row <= last; ++row) {
    double cy = row + 0.5;
    double dy = std::max({0.0, s.y + r - cy, cy - (s.y + s.height - r)});
    double inset = dy > 0 ? r - std::sqrt(std::max(0.0, r * r - dy * dy)) : 0;
    int x0 = static_cast<int>(std::ceil(s.x + inset - 0.5));
    int x1 = static_cast<int>(std::floor(s.x + s.width - inset - 0.5));
    if (x1 < x0) continue;
    cairo_rectangle_int_t run{x0, row, x1 - x0 + 1, 1};
    cairo_region_union_rectangle(region, &run);
  }
  return region;
}

}  // namespace

GtkHostWindow::GtkHostWindow(GtkApp& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

GtkHostWindow::~GtkHostWindow() {
  if (content_) {
    // No message may reach this object once it is gone.
    g_signal_handlers_disconnect_by_data(content_, this);
    // The last holder may be any thread; the manager is released on the main one.
    auto* content = content_;
    post_to_main([content] { g_object_unref(content); });
  }
  if (composited_handler_) {
    auto* screen = screen_;
    auto handler = composited_handler_;
    post_to_main([screen, handler] {
      if (g_signal_handler_is_connected(screen, handler)) g_signal_handler_disconnect(screen, handler);
    });
  }
}

Status GtkHostWindow::build(WebKitWebView* related, WebKitSettings* settings) {
  content_ = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(label_script(config_.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  // The manager is this window's own, so a message names its sender.
  g_signal_connect(content_, "script-message-with-reply-received::quorvel", G_CALLBACK(on_script_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "quorvel", nullptr);

  GtkWidget* view_widget =
      related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                        content_, "settings", settings, nullptr))
              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, "settings",
                                        settings, nullptr));
  view_ = WEBKIT_WEB_VIEW(view_widget);

  GtkWidget* window_widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window_widget);
  // Before anything reads the window's screen (its visual, below).
  if (config_.overlay_layer) layer_display_ = app_.overlay_layer_display();
  if (layer_display_) make_overlay_layer_window(window_, layer_display_);
  gtk_window_set_title(window_, config_.title.c_str());
  gtk_window_set_role(window_, config_.label.c_str());

  int width = logical_px(config_.width), height = logical_px(config_.height);
  gtk_window_set_default_size(window_, width, height);
  gtk_window_set_resizable(window_, config_.resizable);
  if (!config_.resizable) fix_size(width, height);
  if (config_.min_width || config_.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = config_.min_width ? logical_px(*config_.min_width) : 1;
    geometry.min_height = config_.min_height ? logical_px(*config_.min_height) : 1;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_deletable(window_, config_.closable);
  gtk_window_set_decorated(window_, config_.decorations);
  gtk_window_set_keep_above(window_, config_.always_on_top);
  if (config_.visible_on_all_workspaces) gtk_window_stick(window_);
  gtk_window_set_skip_taskbar_hint(window_, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, config_.skip_taskbar);
  if (config_.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (!config_.focused) {
    // Floating chips never take the keyboard from the application the user types in.
    gtk_window_set_focus_on_map(window_, FALSE);
    gtk_window_set_accept_focus(window_, FALSE);
  }
  if (!config_.focused && !config_.decorations && !layer_display_) {
    // A frameless window that never takes the focus is a chip (capsule,
    // toast), not a window of its own: the window manager keeps it out of
    // the taskbar, the pager and window switching. The type is read when
    // the window is first mapped, so it is set here.
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    gtk_window_set_skip_pager_hint(window_, TRUE);
    // By the stacking rules of window managers a focused full-screen window
    // goes above keep-above ones, so a chip managed by the window manager
    // would vanish behind the full-screen editor the user dictates into.
    // Unmanaged, it stays where it is put, above everything once raised.
    popup_ = true;
  }

  if (config_.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_widget);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_widget, rgba);
    gtk_widget_set_app_paintable(window_widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  if (config_.background_color) {
    GdkRGBA color = to_gdk(*config_.background_color);
    webkit_web_view_set_background_color(view_, &color);
    if (color.alpha < 1.0)
      gtk_widget_set_app_paintable(window_widget, TRUE);
    else
      paint_window_background(window_widget, *config_.background_color);
  }

  gtk_container_add(GTK_CONTAINER(window_widget), view_widget);
  gtk_widget_show(view_widget);
  connect_signals();

  std::string path = config_.url;
  while (path.starts_with('/')) path.erase(0, 1);
  std::string url = std::string(PAGE_ORIGIN) + "/" + path;
  if (config_.load_on_first_show && !config_.visible) {
    // Shown by any call (show, focus), the window loads its page first.
    deferred_url_ = std::move(url);
    g_signal_connect(window_widget, "show", G_CALLBACK(on_first_show), this);
  } else {
    webkit_web_view_load_uri(view_, url.c_str());
  }

  if (config_.visible) gtk_widget_show(window_widget);
  return ok();
}

void GtkHostWindow::connect_signals() {
  GtkWidget* w = GTK_WIDGET(window_);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(w, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(w, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(w, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  screen_ = gtk_widget_get_screen(w);
  composited_handler_ =
      g_signal_connect(screen_, "composited-changed", G_CALLBACK(on_composited_changed), this);
}

Status GtkHostWindow::usable() const {
  if (!app_.is_main_thread()) return fail("window operations run on the main thread");
  if (!window_) return fail("window `" + config_.label + "` was closed");
  return ok();
}

void GtkHostWindow::fire(WindowEventKind kind, bool focused) {
  WindowEvent event{kind, config_.label, focused};
  app_.window_event(event);
}

// GTK sizes a window that is not resizable by its content's natural size,
// and a web view's natural size is the size of the page it lays out, which
// follows the window: such a window could grow but never shrink. The window
// is kept resizable for GTK and fixed by hints of equal minimum and maximum,
// which the user cannot resize either.
void GtkHostWindow::fix_size(int width, int height) {
  // A layer surface is painted only once its content asks for the size it
  // is given; the view asks for nothing of its own.
  if (layer_display_ && view_) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  gtk_window_set_resizable(window_, TRUE);
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

Status GtkHostWindow::set_size(LogicalSize size) {
  if (auto s = usable(); !s) return s;
  int width = logical_px(size.width), height = logical_px(size.height);
  if (!config_.resizable) fix_size(width, height);
  gtk_window_resize(window_, width, height);
  return ok();
}

int GtkHostWindow::pixel_scale() const {
  if (!layer_display_) return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  GdkWindow* root = gdk_get_default_root_window();
  return root ? gdk_window_get_scale_factor(root) : 1;
}

Status GtkHostWindow::set_position(PhysicalPosition position) {
  if (auto s = usable(); !s) return s;
  int scale = pixel_scale();
  if (layer_display_) {
    place_overlay_layer_window(window_, layer_display_, position.x / scale, position.y / scale);
    layer_position_ = position;
    return ok();
  }
  gtk_window_move(window_, position.x / scale, position.y / scale);
  return ok();
}

void GtkHostWindow::on_first_show(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  if (w->deferred_url_.empty() || !w->view_) return;
  std::string url = std::move(w->deferred_url_);
  w->deferred_url_.clear();
  webkit_web_view_load_uri(w->view_, url.c_str());
}

Status GtkHostWindow::show() {
  if (auto s = usable(); !s) return s;
  LayerDefault on_layer_display(layer_display_);
  gtk_widget_show(GTK_WIDGET(window_));
  // Windows raised since (a full-screen one taking the focus) may lie above
  // a popup already on screen; nothing else restacks it.
  if (popup_) {
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_raise(gdk);
  }
  return ok();
}

Status GtkHostWindow::set_popup(bool on) {
  if (auto s = usable(); !s) return s;
  if (layer_display_) return ok();  // above everything and unfocused as it is
  if (on == popup_) return ok();
  popup_ = on;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return ok();  // applied when the window is realised
  // The window manager reads override-redirect only when a window is mapped.
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_widget_hide(GTK_WIDGET(window_));
  gdk_window_set_override_redirect(gdk, on);
  return ok();
}

Status GtkHostWindow::set_visible_shape(std::optional<WindowShape> shape) {
  if (auto s = usable(); !s) return s;
  if (shape == shape_) return ok();
  shape_ = shape;
  apply_shape();
  return ok();
}

// A translucent window without a compositor shows black where its page is
// clear, and WebKit paints such a page opaque, so its pixels cannot tell
// where the pill is: the window is cut to the shape the page is known to
// draw. A compositor shows the page's own transparency, so there the window
// is whole.
void GtkHostWindow::apply_shape() {
  if (!window_) return;
  GtkWidget* w = GTK_WIDGET(window_);
  bool cut = shape_ && !gdk_screen_is_composited(gtk_widget_get_screen(w));
  if (cut) {
    cairo_region_t* region = rounded_region(*shape_);
    gtk_widget_shape_combine_region(w, region);
    cairo_region_destroy(region);
  } else if (cut_) {
    gtk_widget_shape_combine_region(w, nullptr);
  }
  bool changed = cut != cut_;
  cut_ = cut;
  apply_input_shape();
  if (changed) tell_page_cut();
}

// The shape is the pill's size of the moment: a page that eases its pill
// from one size to the next would show it cut, or the window's opaque
// background around it, while it moves. The page drops such easing in a
// window marked as cut.
void GtkHostWindow::tell_page_cut() {
  if (!view_) return;
  std::string script = std::string("document.documentElement.toggleAttribute('data-window-cut', ") +
                       (cut_ ? "true" : "false") + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkHostWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  if (event == WEBKIT_LOAD_FINISHED && w->cut_) w->tell_page_cut();
}

void GtkHostWindow::apply_input_shape() {
  GtkWidget* w = GTK_WIDGET(window_);
  // An empty input shape lets every click through to what lies below; a
  // cut window takes clicks only where it shows.
  if (ignore_cursor_) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(w, empty);
    cairo_region_destroy(empty);
  } else if (cut_) {
    cairo_region_t* region = rounded_region(*shape_);
    gtk_widget_input_shape_combine_region(w, region);
    cairo_region_destroy(region);
  } else {
    gtk_widget_input_shape_combine_region(w, nullptr);
  }
}

void GtkHostWindow::on_composited_changed(GdkScreen*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->apply_shape();
}

Status GtkHostWindow::hide() {
  if (auto s = usable(); !s) return s;
  LayerDefault on_layer_display(layer_display_);
  gtk_widget_hide(GTK_WIDGET(window_));
  return ok();
}

Status GtkHostWindow::unminimize() {
  if (auto s = usable(); !s) return s;
  gtk_window_deiconify(window_);
  return ok();
}

Status GtkHostWindow::set_focus() {
  if (auto s = usable(); !s) return s;
  gtk_window_set_accept_focus(window_, TRUE);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // A server time stamp, so the window manager's focus-stealing guard lets
  // the request through.
  guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) && gtk_widget_get_realized(GTK_WIDGET(window_))
                     ? gdk_x11_get_server_time(gdk)
                     : GDK_CURRENT_TIME;
  LayerDefault on_layer_display(layer_display_);
  gtk_window_present_with_time(window_, time);
  return ok();
}

Status GtkHostWindow::set_always_on_top(bool on) {
  if (auto s = usable(); !s) return s;
  gtk_window_set_keep_above(window_, on);
  return ok();
}

Status GtkHostWindow::set_visible_on_all_workspaces(bool on) {
  if (auto s = usable(); !s) return s;
  if (on) {
    gtk_window_stick(window_);
  } else {
    gtk_window_unstick(window_);
  }
  return ok();
}

Status GtkHostWindow::set_ignore_cursor_events(bool ignore) {
  if (auto s = usable(); !s) return s;
  ignore_cursor_ = ignore;
  apply_input_shape();
  return ok();
}

Result<bool> GtkHostWindow::is_visible() const {
  if (auto s = usable(); !s) return fail(s.error());
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

Result<bool> GtkHostWindow::is_focused() const {
  if (auto s = usable(); !s) return fail(s.error());
  return static_cast<bool>(gtk_window_is_active(window_));
}

Result<bool> GtkHostWindow::is_minimized() const {
  if (auto s = usable(); !s) return fail(s.error());
  return minimized_;
}

Result<PhysicalPosition> GtkHostWindow::outer_position() const {
  if (auto s = usable(); !s) return fail(s.error());
  if (layer_display_) return layer_position_.value_or(PhysicalPosition{0, 0});
  int scale = pixel_scale();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalPosition{frame.x * scale, frame.y * scale};
  }
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  return PhysicalPosition{x * scale, y * scale};
}

Result<PhysicalSize> GtkHostWindow::outer_size() const {
  if (auto s = usable(); !s) return fail(s.error());
  int scale = pixel_scale();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  int width = 0, height = 0;
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(window_, &width, &height);
  }
  return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}

Result<double> GtkHostWindow::scale_factor() const {
  if (auto s = usable(); !s) return fail(s.error());
  return static_cast<double>(pixel_scale());
}

Status GtkHostWindow::eval(const std::string& script) {
  if (auto s = usable(); !s) return s;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return ok();
}

Status GtkHostWindow::close() {
  if (auto s = usable(); !s) return s;
  bool prevent = false;
  WindowEvent event{WindowEventKind::CloseRequested, config_.label, false, &prevent};
  app_.window_event(event);
  if (prevent) return ok();
  return destroy();
}

Status GtkHostWindow::destroy() {
  if (auto s = usable(); !s) return s;
  if (layer_display_) {
    // Taken off the screen on its own display; what the destroy handlers
    // then do runs with the usual default display.
    LayerDefault on_layer_display(layer_display_);
    gtk_widget_hide(GTK_WIDGET(window_));
  }
  gtk_widget_destroy(GTK_WIDGET(window_));
  return ok();
}

Status GtkHostWindow::start_dragging() {
  if (auto s = usable(); !s) return s;
  if (!last_press_) return fail("no pointer press to drag with");
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button), last_press_->root_x,
                             last_press_->root_y, last_press_->time);
  return ok();
}

Status GtkHostWindow::toggle_maximize() {
  if (auto s = usable(); !s) return s;
  if (!config_.resizable || !config_.maximizable) return ok();
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
  return ok();
}

std::string GtkHostWindow::page_url() const {
  if (!view_ || !window_) return {};
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

void GtkHostWindow::evaluate(const std::string& body, std::function<void(Result<std::string>)> done) {
  if (auto s = usable(); !s) {
    done(fail(s.error()));
    return;
  }
  auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* raw = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw);
        GErrorPtr error(raw);
        if (!value) {
          (*cb)(fail(error ? error->message : "script failed"));
          return;
        }
        GObjectPtr<JSCValue> owned = adopt(value);
        if (jsc_value_is_undefined(value)) {
          (*cb)(std::string("null"));
          return;
        }
        GCharPtr json(jsc_value_to_json(value, 0));
        (*cb)(std::string(json ? json.get() : "null"));
      },
      callback);
}

// --- signals ---------------------------------------------------------------

gboolean GtkHostWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // The window stays until the close request has been answered.
  (void)static_cast<GtkHostWindow*>(self)->close();
  return TRUE;
}

void GtkHostWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  if (w->composited_handler_) g_signal_handler_disconnect(w->screen_, w->composited_handler_);
  w->composited_handler_ = 0;
  // Keeps this object alive until its destroy handler has returned.
  auto keep = w->app_.host_window(w->config_.label);
  w->app_.window_destroyed(w->config_.label);
}

gboolean GtkHostWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->fire(WindowEventKind::Focused, true);
  return FALSE;
}

gboolean GtkHostWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkHostWindow*>(self)->fire(WindowEventKind::Unfocused, false);
  return FALSE;
}

gboolean GtkHostWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  bool moved = event->x != w->last_x_ || event->y != w->last_y_;
  bool resized = event->width != w->last_w_ || event->height != w->last_h_;
  w->last_x_ = event->x;
  w->last_y_ = event->y;
  w->last_w_ = event->width;
  w->last_h_ = event->height;
  if (moved) w->fire(WindowEventKind::Moved);
  if (resized) w->fire(WindowEventKind::Resized);
  return FALSE;
}

gboolean GtkHostWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkHostWindow*>(self)->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void GtkHostWindow::on_realize(GtkWidget* widget, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  w->scale_ = gtk_widget_get_scale_factor(widget);
  // The window manager's buttons follow what the window allows.
  unsigned functions = GDK_FUNC_MOVE;
  if (w->config_.resizable) functions |= GDK_FUNC_RESIZE;
  if (w->config_.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (w->config_.maximizable && w->config_.resizable) functions |= GDK_FUNC_MAXIMIZE;
  if (w->config_.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
  if (w->popup_) gdk_window_set_override_redirect(gtk_widget_get_window(widget), TRUE);
}

void GtkHostWindow::on_scale_changed(GObject* object, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(object));
  if (scale == w->scale_) return;
  w->scale_ = scale;
  w->fire(WindowEventKind::ScaleFactorChanged);
}

gboolean GtkHostWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    static_cast<GtkHostWindow*>(self)->last_press_ =
        Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time};
  }
  return FALSE;
}

gboolean GtkHostWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* w = static_cast<GtkHostWindow*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = raw ? raw : "";
  // Pages only ever come from the embedded table, in the window itself.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_url(url)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Only a link the user clicked goes to the browser; scripts that set the
  // address (evaluated ones count as gestures too) get nothing.
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  w->app_.open_refused_navigation(url, clicked);
  return TRUE;
}

gboolean GtkHostWindow::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                        gpointer) {
  return TRUE;  // no window shows a context menu
}

GtkWidget* GtkHostWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void GtkHostWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                              gpointer self) {
  auto* w = static_cast<GtkHostWindow*>(self);
  log::err("[quorvel] the page of window {} ended ({}); reloading it", w->config_.label,
           reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
  webkit_web_view_reload(view);
}

}  // namespace quorvel::host::gtk
