// A toplevel window's frames on X11 and the window manager's answer to them.
#pragma once

#include <gtk/gtk.h>

namespace qel::view::backend::frame_sync {

// Makes a toplevel's frames stop waiting for a window manager's "frame
// drawn" answer when, as the window is realized, no window manager gives
// one (or none runs). GDK otherwise asks the X server again at the end of
// every frame, with a blocking request, whether a manager that answers runs
// by now: a round trip between each paint and its pixels, and the paint's
// drawing requests held back until it. (Called for each window face's
// toplevel, on its "realize" signal; the file, font and message dialogs
// keep GDK's pacing; nothing on other display back-ends.)
void follow(GtkWidget* toplevel);
// Whether a toplevel's frames keep GDK's pacing: true unless follow()
// turned it off as the window was realized (so also for windows it does
// not follow, and on other display back-ends).
bool paced(GdkWindow* toplevel);

}  // namespace qel::view::backend::frame_sync
