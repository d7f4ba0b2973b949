#pragma once

// Xlib with its macros that clash with our names taken back out.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#undef Status  // Xlib's "int"; ours is the result type
