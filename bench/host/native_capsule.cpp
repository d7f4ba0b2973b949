// The second yardstick for the recording figures: a native window of the
// capsule's size and kind drawing the recording look with cairo, the pill
// and its five bars on the wave's key frames (vertical scale .28 to 1 and
// opacity .55 to 1 and back over 0.85 s, eased in and out, bar i 80 ms
// behind bar i - 1), at the frame rate the capsule page samples them.
//
//   native_capsule [FRAMES_PER_SECOND]   (30 unless given)

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr int WIDTH = 60, HEIGHT = 16;
constexpr double CYCLE_S = 0.85, DELAY_S = 0.08;
gint64 started_us = 0;

// cubic-bezier(.42, 0, .58, 1) at x.
double ease_in_out(double x) {
  auto at = [](double a, double b, double t) {
    return 3 * a * t * (1 - t) * (1 - t) + 3 * b * t * t * (1 - t) + t * t * t;
  };
  double lo = 0, hi = 1;
  for (int i = 0; i < 30; ++i) {
    double mid = (lo + hi) / 2;
    (at(0.42, 0.58, mid) < x ? lo : hi) = mid;
  }
  return at(0, 1, (lo + hi) / 2);
}

void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

gboolean draw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // The pill: near-black, a light hairline border, fully rounded ends.
  rounded(cr, 0.5, 0.5, WIDTH - 1, HEIGHT - 1, (HEIGHT - 1) / 2.0);
  cairo_set_source_rgba(cr, 0x10 / 255.0, 0x10 / 255.0, 0x10 / 255.0, 0xf0 / 255.0);
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, 220 / 255.0, 220 / 255.0, 220 / 255.0, 0.42);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  // Five 2 x 10 bars, 2 px apart, centred.
  const double t = static_cast<double>(g_get_monotonic_time() - started_us) / 1e6;
  const double left = (WIDTH - (5 * 2 + 4 * 2)) / 2.0;
  for (int i = 0; i < 5; ++i) {
    double local = t - i * DELAY_S;
    double scale = 1, opacity = 1;
    if (local >= 0) {
      double p = std::fmod(local, CYCLE_S) / CYCLE_S;
      double k = p < 0.5 ? ease_in_out(p / 0.5) : 1 - ease_in_out((p - 0.5) / 0.5);
      scale = 0.28 + 0.72 * k;
      opacity = 0.55 + 0.45 * k;
    }
    double h = 10 * scale;
    rounded(cr, left + i * 4, (HEIGHT - h) / 2, 2, h, std::min(1.0, h / 2));
    cairo_set_source_rgba(cr, 1, 1, 1, opacity);
    cairo_fill(cr);
  }
  return TRUE;
}

gboolean tick(gpointer area) {
  gtk_widget_queue_draw(GTK_WIDGET(area));
  return G_SOURCE_CONTINUE;
}

void on_realize(GtkWidget* widget, gpointer) {
  gdk_window_set_override_redirect(gtk_widget_get_window(widget), TRUE);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int fps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "native capsule");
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

  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_app_paintable(area, TRUE);
  g_signal_connect(area, "draw", G_CALLBACK(draw), nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  started_us = g_get_monotonic_time();
  g_timeout_add(1000 / static_cast<guint>(fps), tick, area);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
