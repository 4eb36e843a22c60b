#include "view/backend/x_queue.hpp"

// (X11's headers define short macros such as None and Status: this file is
// kept out of unity builds, see CMakeLists.txt)
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <deque>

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

// The times of key presses GDK was given without one (see hold_user_times),
// oldest first: the key's hardware code and its server time. (An entry a
// press left that was never taken, were there one, goes past kHeldTimes.)
struct HeldTime {
  unsigned keycode;
  Time time;
};
std::deque<HeldTime>& g_held_times = *new std::deque<HeldTime>();
constexpr std::size_t kHeldTimes = 64;
bool g_holding_times = false;

// Before GDK translates an input extension's key press (its data already
// fetched for the filters): the time is kept and taken out of the event.
GdkFilterReturn hold_time(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* e = static_cast<XEvent*>(xevent);
  if (e->type != GenericEvent || g_input_opcode <= 0 || e->xcookie.extension != g_input_opcode ||
      e->xcookie.evtype != XI_KeyPress || !e->xcookie.data)
    return GDK_FILTER_CONTINUE;
  auto* key = static_cast<XIDeviceEvent*>(e->xcookie.data);
  // (a press on a window GDK does not know, or on one it destroyed whose
  // end the server has not yet told, is dropped untranslated: its time
  // would be left behind)
  if (key->time == CurrentTime) return GDK_FILTER_CONTINUE;
  GdkWindow* w = gdk_x11_window_lookup_for_display(gdk_display_get_default(), key->event);
  if (!w || gdk_window_is_destroyed(w)) return GDK_FILTER_CONTINUE;
  if (g_held_times.size() >= kHeldTimes) g_held_times.pop_front();
  g_held_times.push_back({unsigned(key->detail), key->time});
  key->time = CurrentTime;
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void hold_user_times() {
  GdkDisplay* d = gdk_display_get_default();
  if (g_holding_times || !d || !GDK_IS_X11_DISPLAY(d) || !input_opcode(GDK_DISPLAY_XDISPLAY(d))) return;
  g_holding_times = true;
  gdk_window_add_filter(nullptr, hold_time, nullptr);
}

guint32 restore_time(GdkEvent* e) {
  // (a press a program made, with no time of its own, takes no real
  // press's held time)
  if (e->type != GDK_KEY_PRESS || e->key.send_event || e->key.time != GDK_CURRENT_TIME || g_held_times.empty())
    return 0;
  auto it = std::find_if(g_held_times.begin(), g_held_times.end(),
                         [&](const HeldTime& h) { return h.keycode == e->key.hardware_keycode; });
  if (it == g_held_times.end()) return 0;
  auto time = guint32(it->time);
  g_held_times.erase(g_held_times.begin(), it + 1);
  e->key.time = time;
  return time;
}

void set_user_time(GdkWindow* top, guint32 time) {
  if (!GDK_IS_X11_WINDOW(top) || gdk_window_is_destroyed(top)) return;
  gdk_x11_window_set_user_time(top, time);
}

namespace {
// The X connection when GDK's own queue is empty (null when it is not, or
// the display is not X11's), and in `queued` the events the connection has
// delivered: read now, without blocking, as GDK reads when it takes events
// (what was asked goes out first, then all the server has sent is read).
Display* x_waiting(int* queued) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  if (GdkEvent* first = gdk_display_peek_event(d)) {
    gdk_event_free(first);
    return nullptr;
  }
  Display* x = GDK_DISPLAY_XDISPLAY(d);
  *queued = XEventsQueued(x, QueuedAfterFlush);
  return x;
}

// The fixes extension's first event number (its notice that a selection
// changed owner, which GTK asks for); -1 before it is asked, 0 when the
// server has none.
int g_fixes_event = -1;

struct SelectionScan {
  int fixes_event;
  bool others = false;  // an event that is no selection's nor a property change
};

// Looks at each queued event and takes none.
Bool look_selection(Display*, XEvent* e, XPointer arg) {
  auto* scan = reinterpret_cast<SelectionScan*>(arg);
  if (e->type != SelectionRequest && e->type != SelectionClear && e->type != SelectionNotify &&
      e->type != PropertyNotify && !(scan->fixes_event && e->type == scan->fixes_event))
    scan->others = true;
  return False;
}
}  // namespace

bool only_selection_waits() {
  int queued = 0;
  Display* x = x_waiting(&queued);
  if (!x || queued == 0) return false;
  if (g_fixes_event < 0) {
    int opcode = 0, event = 0, error = 0;
    g_fixes_event = XQueryExtension(x, "XFIXES", &opcode, &event, &error) ? event : 0;
  }
  SelectionScan scan{g_fixes_event};
  XEvent taken;
  XCheckIfEvent(x, &taken, look_selection, reinterpret_cast<XPointer>(&scan));
  return !scan.others;
}

bool only_releases_and_user_time_wait() {
  int queued = 0;
  Display* x = x_waiting(&queued);
  if (!x) return false;
  if (queued == 0) return true;
  Scan scan{input_opcode(x), gdk_x11_get_xatom_by_name_for_display(gdk_display_get_default(), "_NET_WM_USER_TIME")};
  XEvent taken;
  XCheckIfEvent(x, &taken, look, reinterpret_cast<XPointer>(&scan));
  return !scan.others;
}

}  // namespace qel::view::backend::x_queue
