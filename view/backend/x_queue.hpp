// What waits in the X connection, looked at without GDK translating it.
#pragma once

namespace qel::view::backend::x_queue {

// Whether GDK's own queue is empty and every event the X connection has
// delivered (read now, without blocking) is a key's release, or the notice
// of the user time GDK sets on a window at each key press. Such events are
// left where they are, untranslated: GDK translates every event it takes,
// and a release's translation (the keyboard map's look-ups) would
// otherwise come between a typed key and its paint. False when the display
// is not X11's.
bool only_releases_and_user_time_wait();

}  // namespace qel::view::backend::x_queue
