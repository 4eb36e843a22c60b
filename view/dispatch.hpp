// The event dispatcher's routines: what `system/view/awake` can tell in C++
// without running any Qel code, so that an event that only passes through
// the standard event functions and faces without actors costs no calls.
//
// _quiet-handlers answers true when every global event function would let
// the event go on unchanged (each is one of the standard functions, for a
// face and an event type it leaves alone), so that none needs to run.
// _climb answers the face the event bubbles to from a face: the nearest
// parent whose actors facet is an object, skipping the parents without
// actors (whose level of the dispatch only passes the answer of the level
// above on); none when no such parent is left. Both look only, and both
// stand aside under the evaluator's reference switch (answering false and
// the face's own parent), so that the differential passes run the Qel code
// whole, and while a global word the code they stand for reads (if, all,
// do-safe, ...) holds another value than the library gave it.
#pragma once

#include "runtime/cell.hpp"

namespace qel::view::dispatch {

// The console's own actors that act on a key-down event in one case only:
// the look-up (do-actor's and the climb's) takes such an actor, while it is
// the function noted here, as none for the other key-down events, so that
// the common key costs no call of it.
enum QuietWhen : u32 {
  QUIET_UNLESS_ALT,       // acts only with Alt held (the console face's)
  QUIET_UNLESS_KEY_WORD,  // acts only for a key that is no character (its window's F12)
  QUIET_COUNT
};
void keep_quiet_actor(QuietWhen when, const Cell* actor);

// Whether system/view/awake, as the library made it, would do nothing for
// the event and answer none: no global event function would act on it, the
// capture is off, and neither its face nor any face above it has an actor
// that would do anything for it (a key-down of a typed character at the
// console: its own key-down actors act only on Alt and F12). The event's
// caller then need not call awake. False (the caller calls it) under the
// evaluator's reference switch, while a trace runs, and whenever the
// look-ups above cannot tell without running Qel code.
//
// An actor can also be taken as one that would do nothing but answer
// done (the dispatch then goes no further up: awake answers done, into
// *answer as its symbol; 0 for none): the console's timer actor at an idle
// tick, as the check its owner registers (set_idle_actor) tells.
//
// An actor can also have a stand-in its owner registers
// (set_actor_stand_in), which does in C++ what calling the actor would do,
// for the events it takes: given the actor and the event once the look-ups
// above found nothing else to run and no face above to climb to, it
// answers true having done the actor's work (what awake would answer into
// *answer: 0 for a value that is no word), or false having changed
// nothing (awake then runs).
bool unheard(const Cell* event, u32* answer);
void set_idle_actor(bool (*idle)(const Cell* actor, const Cell* event));
void set_actor_stand_in(bool (*stand_in)(const Cell* actor, const Cell* event, u32* answer));

// A watch on library code that a short-cut stands for: the functions, a
// deep copy of each one's body (a program may edit a body in place), and
// the global words the bodies read with their values then (a program that
// sets one sees the code run again). Kept in two root cells; the bodies are
// compared again only once the code epoch has moved.
// The last comparison of such bodies (also of the dispatch's own kept
// bodies): the code epoch it was made at, whether one was made since the
// functions were noted, and its answer.
struct CodeCheck {
  u32 epoch;
  bool done;
  bool same;
};
// Notes the functions (cells that do not move: rooted scratch) into the
// two root cells at roots.
void note_code(Cell* roots, const Cell* const* fns, u32 count);
// Whether the values (count of them, null for a missing one) are the very
// functions noted, in that order, their bodies unedited, and the global
// words their bodies read hold the values noted. Allocates nothing.
bool code_as_noted(const Cell* roots, const Cell* const* now, u32 count, CodeCheck& check);

// Puts the routines into `system/view/awake` once it exists, and takes note
// of the standard event functions once `system/view/handlers` holds them
// (start-up calls it after each library source from the view's on).
void wire();

}  // namespace qel::view::dispatch
