// Clipboard owners that misbehave the way real programs do, for the
// desktop tests. "hung": answers which formats it offers, then never hands
// over any of them (its loop is stuck in the request). "image W H": a GTK
// program that copied a picture of W by H pixels, which GTK offers in every
// format it can convert to; "noise W H" a program that copied a picture
// that does not compress, offered as PNG. "text T": a program that copied the text T;
// "primary T": one where the text T is selected (PRIMARY). Prints "ready"
// once it owns the selection.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void hang(GtkClipboard*, GtkSelectionData*, guint, gpointer) {
  std::fputs("asked\n", stdout);
  std::fflush(stdout);
  // Stuck like a program whose main loop waits on something else.
  std::this_thread::sleep_for(std::chrono::minutes(10));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string mode = argc > 1 ? argv[1] : "";
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (mode == "hung") {
    static GtkTargetEntry targets[] = {{const_cast<gchar*>("UTF8_STRING"), 0, 0},
                                       {const_cast<gchar*>("text/html"), 0, 1},
                                       {const_cast<gchar*>("image/png"), 0, 2}};
    gtk_clipboard_set_with_data(clipboard, targets, 3, hang, nullptr, nullptr);
  } else if (mode == "image" && argc > 3) {
    int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gtk_clipboard_set_image(clipboard, pixbuf);
    g_object_unref(pixbuf);
  } else if (mode == "noise" && argc > 3) {
    // A photograph-like picture: noise does not compress, so its PNG is
    // about three bytes a pixel.
    int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guint32 state = 2463534242u;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width * 3; ++x) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        pixels[y * stride + x] = static_cast<guchar>(state);
      }
    }
    // Encoded once, as a program that keeps its copy encoded does: the
    // test is about the transfer of a large format, and encoding 25 MB on
    // every request outlasts a picture's first-reply limit on a busy machine.
    static gchar* png = nullptr;
    static gsize png_size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr)) {
      std::fprintf(stderr, "clipboard_owner: %s\n", error->message);
      return 1;
    }
    g_object_unref(pixbuf);
    static GtkTargetEntry targets[] = {{const_cast<gchar*>("image/png"), 0, 0}};
    gtk_clipboard_set_with_data(
        clipboard, targets, 1,
        [](GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
          gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                                 reinterpret_cast<const guchar*>(png), static_cast<gint>(png_size));
        },
        nullptr, nullptr);
  } else if ((mode == "text" || mode == "primary") && argc > 2) {
    // A text copied, or only selected (PRIMARY), in a window of another program.
    static std::string text = argv[2];
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Other program");
    gtk_widget_realize(window);
    gtk_clipboard_set_text(mode == "text" ? clipboard : gtk_clipboard_get(GDK_SELECTION_PRIMARY),
                           text.c_str(), static_cast<gint>(text.size()));
  } else {
    std::fputs("usage: clipboard_owner hung | image|noise WIDTH HEIGHT | text TEXT | primary TEXT\n", stderr);
    return 2;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  gtk_main();
  return 0;
}
