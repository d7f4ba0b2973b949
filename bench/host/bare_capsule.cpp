// The yardstick for the recording figures: one window of the capsule's size
// and kind (frameless, unmanaged, transparent, software rendering) showing
// the product's own capsule page in its recording look, and nothing else:
// no host, no commands, no other window.
//
//   bare_capsule PAGE_DIR
//
// PAGE_DIR is the built page (the build's web/dist). The page gets the
// capsule's window label and hears one "recording" phase once it has
// mounted; the wave then runs as in the product.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

constexpr int WIDTH = 60, HEIGHT = 16;

const char* content_type(const std::string& path) {
  auto ends = [&](const char* s) {
    std::string e = s;
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// Serves the page folder at the scheme's root, the entry page for "/".
void serve(WebKitURISchemeRequest* request, gpointer dir) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/" || path.find("..") != std::string::npos) path = "/index.html";
  std::string file = std::string(static_cast<const char*>(dir)) + path;
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &data, &size, nullptr)) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no %s in the page", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
  g_object_unref(stream);
}

void on_realize(GtkWidget* widget, gpointer) {
  gdk_window_set_override_redirect(gtk_widget_get_window(widget), TRUE);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_capsule PAGE_DIR\n");
    return 2;
  }
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, "capsule", serve, argv[1], nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "capsule");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "capsule");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare capsule");
  // The role the product gives its capsule window, by which the bench finds it.
  gtk_window_set_role(GTK_WINDOW(window), "overlay");
  gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
  gtk_widget_set_size_request(window, WIDTH, HEIGHT);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* label = webkit_user_script_new(
      "window.__QUORVEL_WINDOW__ = Object.freeze({ label: 'overlay' });",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, label);
  webkit_user_script_unref(label);
  // The view subscribes once it has mounted, after the document has loaded.
  WebKitUserScript* record = webkit_user_script_new(
      "const phase = setInterval(() => {"
      "  if (document.querySelector('.capsule[data-phase=\"recording\"]')) return clearInterval(phase);"
      "  window.__quorvelDispatch?.({ event: 'capsule:phase', payload: { phase: 'recording' } });"
      "}, 50);",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, record);
  webkit_user_script_unref(record);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "capsule://page/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
