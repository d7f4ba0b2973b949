// A small application with one text field, the paste target of the desktop
// tests. It owns the clipboard at start (a text and a PNG image), reports
// every change of its field on standard output and answers commands on
// standard input: "clip" prints what the clipboard holds as this client sees
// it, "own" takes the clipboard back with its text and image, "disown" lets it go, "selectall" selects the
// field's text, "clear" empties it, "set TEXT" puts TEXT in it, "busy MS" keeps its loop busy that long (a
// window that reads a paste late), "quit" ends it.

#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

GtkWidget* ENTRY = nullptr;
std::string PNG;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  if (info == 0) {
    gtk_selection_data_set_text(data, "former text", -1);
  } else {
    gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                           reinterpret_cast<const guchar*>(PNG.data()), static_cast<gint>(PNG.size()));
  }
}

void own_clipboard() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 3);
  gdk_pixbuf_fill(pixbuf, 0x3366ccff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  PNG.assign(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                     {const_cast<gchar*>("text/plain;charset=utf-8"), 0, 0},
                                     {const_cast<gchar*>("image/png"), 0, 1}};
  gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets, 3, provide, nullptr,
                              nullptr);
}

void report_clipboard() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  say(std::string("clip-text:") + (text ? text : "<none>"));
  g_free(text);
  GtkSelectionData* data =
      gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("image/png"));
  if (data && gtk_selection_data_get_length(data) > 0) {
    std::string bytes(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                      static_cast<std::size_t>(gtk_selection_data_get_length(data)));
    say(std::string("clip-png:") + (bytes == PNG ? "same" : "different"));
  } else {
    say("clip-png:<none>");
  }
  if (data) gtk_selection_data_free(data);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string command = g_strstrip(line);
  g_free(line);
  if (command == "clip") report_clipboard();
  if (command == "disown") {
    gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    say("disowned");
  }
  if (command == "own") {
    own_clipboard();
    say("owned");
  }
  if (command == "selectall") {
    gtk_editable_select_region(GTK_EDITABLE(ENTRY), 0, -1);
    say("selected");
  }
  if (command == "clear") {
    gtk_entry_set_text(GTK_ENTRY(ENTRY), "");
    say("cleared");
  }
  if (command.starts_with("set ")) {
    gtk_entry_set_text(GTK_ENTRY(ENTRY), command.substr(4).c_str());
    say("set");
  }
  if (command.starts_with("busy ")) {
    say("busy");
    g_usleep(static_cast<gulong>(std::stoul(command.substr(5))) * 1000);
  }
  if (command == "quit") gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gdk_set_program_class("QuorvelFieldTest");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Field test");
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 80);
  ENTRY = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), ENTRY);
  g_signal_connect(ENTRY, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                     say(std::string("changed:") + gtk_entry_get_text(GTK_ENTRY(e)));
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // The window manager marks a window active before the window itself takes
  // the keyboard focus (a busy client takes it late): keys sent in between go
  // elsewhere, so tests wait for this line.
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("focused");
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(ENTRY);
  own_clipboard();
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  say("ready");
  gtk_main();
  return 0;
}
