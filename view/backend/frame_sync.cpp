#include "view/backend/frame_sync.hpp"

// (X11's headers define short macros such as None and Status: this file is
// kept out of unity builds, see CMakeLists.txt)
#include <gdk/gdkx.h>

namespace qel::view::backend::frame_sync {

namespace {

// Marks a toplevel whose frames no window manager paces (its GdkWindow's
// data, gone with it).
constexpr const char* kUnpaced = "qel-frames-unpaced";

void on_realize(GtkWidget* g, gpointer) {
  GdkWindow* gw = gtk_widget_get_window(g);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  // A manager that answers keeps GDK's frame pacing; without one, no answer
  // ever comes and the frames never waited: only the question goes.
  if (!gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(gw),
                                           gdk_atom_intern_static_string("_NET_WM_FRAME_DRAWN"))) {
    gdk_x11_window_set_frame_sync_enabled(gw, FALSE);
    g_object_set_data(G_OBJECT(gw), kUnpaced, gw);
  }
}

}  // namespace

bool paced(GdkWindow* toplevel) { return !toplevel || !g_object_get_data(G_OBJECT(toplevel), kUnpaced); }

void follow(GtkWidget* toplevel) { g_signal_connect_after(toplevel, "realize", G_CALLBACK(on_realize), nullptr); }

}  // namespace qel::view::backend::frame_sync
