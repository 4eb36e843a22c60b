// What waits in the X connection, looked at without GDK translating it.
#pragma once

#include <gdk/gdk.h>

namespace qel::view::backend::x_queue {

// Whether GDK's own queue is empty and every event the X connection has
// delivered (read now, without blocking) is a key's release, or the notice
// of the user time GDK sets on a window at each key press. Such events are
// left where they are, untranslated: GDK translates every event it takes,
// and a release's translation (the keyboard map's look-ups) would
// otherwise come between a typed key and its paint. False when the display
// is not X11's.
bool only_releases_and_user_time_wait();

// Whether GDK's own queue is empty and the X connection has delivered
// events (read now, without blocking), all of the selections' (a request
// for what this process holds, its end, an answer) or property changes
// (a transfer in parts goes by them). Only then may they be handled ahead
// of the loop: GDK binds an event to a window as it translates it, and
// input translated early would miss a popup the events before it open.
// False when the display is not X11's.
bool only_selection_waits();

// GDK sets a toplevel's user time (the window manager's note of the last
// input, _NET_WM_USER_TIME) as it translates each key press: with no window
// manager it first asks the server whether one is there (a round trip at
// every key), and with one the property's change goes out, and the server's
// notice of it comes back, before the key's paint. hold_user_times has GDK
// translate key presses with no time, which it sets no user time for; the
// loop puts each press's time back (restore_time) when it takes the event,
// and sets the user time a little after the key is handled and painted
// (set_user_time), so that the frame leaves and is drawn first, or sooner,
// before anything the window manager must see after it (a window the key's
// handler opens bears the key's time). Nothing is done when the display is
// not X11's or has no input extension.
void hold_user_times();

// The time held for a key press GDK translated with none, put back in the
// event: 0 (the event left as it was) for any other event.
guint32 restore_time(GdkEvent* e);

// Sets the user time of a toplevel window, as GDK does at a key press
// (nothing for a window destroyed since, or not X11's).
void set_user_time(GdkWindow* toplevel, guint32 time);

}  // namespace qel::view::backend::x_queue
