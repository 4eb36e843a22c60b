#include "view/backend/x_queue.hpp"

// (X11's headers define short macros such as None and Status: this file is
// kept out of unity builds, see CMakeLists.txt)
#include <X11/extensions/XI2.h>
#include <gdk/gdkx.h>

namespace qel::view::backend::x_queue {

namespace {

// The input extension's major opcode (its events come as generic events
// that carry it); -1 before it is asked, 0 when the server has none.
int g_input_opcode = -1;

int input_opcode(Display* x) {
  if (g_input_opcode < 0) {
    int opcode = 0, event = 0, error = 0;
    g_input_opcode = XQueryExtension(x, "XInputExtension", &opcode, &event, &error) ? opcode : 0;
  }
  return g_input_opcode;
}

struct Scan {
  int opcode;
  Atom user_time;       // _NET_WM_USER_TIME
  bool others = false;  // an event that is no key's release nor the notice below
};

// Looks at each queued event and takes none.
Bool look(Display*, XEvent* e, XPointer arg) {
  auto* scan = reinterpret_cast<Scan*>(arg);
  bool release = e->type == KeyRelease || (e->type == GenericEvent && scan->opcode &&
                                           e->xcookie.extension == scan->opcode && e->xcookie.evtype == XI_KeyRelease);
  // (GDK sets the toplevel's user time at each key press, and the server's
  // notice of that change often waits behind the key: no input)
  bool user_time = e->type == PropertyNotify && e->xproperty.atom == scan->user_time;
  if (!release && !user_time) scan->others = true;
  return False;
}

}  // namespace

bool only_releases_and_user_time_wait() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return false;
  if (GdkEvent* first = gdk_display_peek_event(d)) {
    gdk_event_free(first);
    return false;
  }
  Display* x = GDK_DISPLAY_XDISPLAY(d);
  // (read as GDK reads when it takes events: what was asked goes out first,
  // then all the server has sent is read)
  if (XEventsQueued(x, QueuedAfterFlush) == 0) return true;
  Scan scan{input_opcode(x), gdk_x11_get_xatom_by_name_for_display(d, "_NET_WM_USER_TIME")};
  XEvent taken;
  XCheckIfEvent(x, &taken, look, reinterpret_cast<XPointer>(&scan));
  return !scan.others;
}

}  // namespace qel::view::backend::x_queue
