#pragma once

// Ownership of GLib and GObject references, so nothing is released by hand.

#include <glib-object.h>

#include <memory>

namespace quorvel::host::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns.
template <typename T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}
// Adds a reference of our own (sinking a floating one).
template <typename T>
GObjectPtr<T> retain(T* object) {
  if (object) g_object_ref_sink(object);
  return GObjectPtr<T>(object);
}

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

}  // namespace quorvel::host::gtk
