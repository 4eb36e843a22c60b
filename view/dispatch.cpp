#include "view/dispatch.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/event.hpp"
#include "datatypes/function.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/object.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/api.hpp"
#include "runtime/code_epoch.hpp"
#include "eval/interpreter.hpp"
#include "eval/library_routines.hpp"
#include "runtime/memory.hpp"
#include "runtime/startup.hpp"
#include "view/face.hpp"
#include "view/system_view.hpp"
#include "platform/image_state.hpp"

namespace qel::view::dispatch {

namespace {

// The standard event functions, in the order events.qel inserts them, and
// the event types each one acts on; for any other type it answers none or
// the event it was given, having done nothing.
enum Standard : u32 { S_DRAGGING, S_DEBUG, S_ENTER, S_RADIO, S_REACTORS, S_FIELD_SYNC, S_TAB, STANDARD_COUNT };
const char* const kStandardNames[STANDARD_COUNT] = {"dragging", "debug",      "enter", "radio",
                                                    "reactors", "field-sync", "tab"};

// The functions found under those names once the handlers held them all
// (cells of the root block, which never move); null before.
Cell* g_standard = nullptr;
bool g_wired = false, g_actor_wired = false;
QEL_IMAGE_KEEP_REGION_POINTERS(g_standard);
QEL_IMAGE_KEEP(g_wired);
QEL_IMAGE_KEEP(g_actor_wired);

u32 g_options = 0, g_parent = 0, g_actors = 0, g_type = 0, g_radio = 0, g_drag_on = 0;  // canonical symbols
QEL_IMAGE_KEEP(g_options);
QEL_IMAGE_KEEP(g_drag_on);
QEL_IMAGE_KEEP(g_parent);
QEL_IMAGE_KEEP(g_actors);
QEL_IMAGE_KEEP(g_type);
QEL_IMAGE_KEEP(g_radio);

// The value of the object's field: read at the face! position when the
// word there is the one asked for, else looked up by name; nullptr when the
// object has no such word. Allocates nothing.
const Cell* field(const Cell* obj, u32 index, u32 sym) { return system_view::member(obj, sym, index); }

// The global word system, bound (a cell of the root block, which the
// collector keeps up to date), and the fields of system/view that
// _find-actor reads, as a path through them reads them.
Cell* g_system_word = nullptr;
u32 g_view = 0, g_debug = 0, g_evt_names = 0;
u32 g_view_hint = 0, g_debug_hint = 0, g_names_hint = 0;
QEL_IMAGE_KEEP_REGION_POINTERS(g_system_word);
QEL_IMAGE_KEEP(g_view);
QEL_IMAGE_KEEP(g_debug);
QEL_IMAGE_KEEP(g_evt_names);
QEL_IMAGE_KEEP(g_view_hint);
QEL_IMAGE_KEEP(g_debug_hint);
QEL_IMAGE_KEEP(g_names_hint);

const Cell* value_of(const Cell* word);

const Cell* view_field(u32& hint, u32 sym) {
  if (!g_system_word) return nullptr;
  return system_view::member(system_view::member(value_of(g_system_word), g_view, g_view_hint), sym, hint);
}

bool same_function(const Cell* a, const Cell* b) {
  return type_of(a) == TYPE_FUNCTION && type_of(b) == TYPE_FUNCTION &&
         function::context_of(a) == function::context_of(b) && function::spec_of(a) == function::spec_of(b) &&
         function::more_of(a) == function::more_of(b);
}

// The event's key when it is a character, else 0 (a key word, none). May
// allocate (an OS event's key word).
u32 key_char(const Cell* ev) {
  Cell key;
  event::get_field(ev, event::F_KEY, &key);
  return type_of(&key) == TYPE_CHAR ? char_of(&key) : 0;
}

// Whether the block holds, from its index on, a word of any type whose
// canonical symbol is sym. Allocates nothing.
bool holds_word(const Cell* block, u32 sym) {
  const mem::Buffer* b = mem::buffer_of(series_node(block));
  i32 n = i32(b->used() / sizeof(Cell));
  for (i32 i = series_index(block) < 0 ? 0 : series_index(block); i < n; ++i) {
    const Cell* c = b->cells() + i;
    if (is_any_word_type(type_of(c)) && symbol::resolve(word::symbol_of(c)) == sym) return true;
  }
  return false;
}

// Whether the standard function k lets an event of this type go on unchanged
// for the face, with system/view/debug? as given and key the event's key
// character (for key and key-down events).
bool leaves_alone(u32 k, u32 type, u32 key, const Cell* face, const Cell* debug) {
  switch (k) {
    // Tab acts on the Tab key only, Enter on Return and line feed only.
    case S_TAB: return type != event::KEY_DOWN || key != '\t';
    case S_ENTER: return type != event::KEY || (key != '\r' && key != '\n');
    case S_FIELD_SYNC: return type != event::CHANGE;
    case S_REACTORS:
      for (u32 t : {event::CHANGE, event::ENTER, event::UNFOCUS, event::FOCUS, event::MOVE, event::MOVING,
                    event::RESIZE, event::RESIZING, event::SELECT})
        if (type == t) return false;
      return true;
    case S_RADIO: {
      // A click acts on a face whose type is the word radio; a type that
      // is no plain word is left to the function itself.
      if (type != event::CLICK) return true;
      const Cell* t = field(face, face::TYPE, g_type);
      return t && type_of(t) == TYPE_WORD && symbol::resolve(word::symbol_of(t)) != g_radio;
    }
    case S_DEBUG: return logic::is_false(debug);
    case S_DRAGGING: {
      // It acts only for a face whose options block may name a drag: one
      // that holds the word drag-on (of any word type, in any case, where
      // select might find it). A block without it (the console's options)
      // selects none.
      const Cell* options = field(face, face::OPTIONS, g_options);
      return options && (type_of(options) != TYPE_BLOCK || !holds_word(options, g_drag_on));
    }
    default: return false;
  }
}

// The global words that the Qel code a short-cut stands for reads (the
// functions it calls: if, all, do-safe, ...), with their values when that
// code was noted: a program that sets one of them sees the code run again.
// Root cells, each a block of pairs (the word's slot in the global context
// as an integer, its value then); none while nothing is noted, or when a
// body was too deep to walk (the short-cut then never runs). Words are taken
// as the code reads them: words and get-words, and a path's head, in the
// bodies and in every block, paren and path inside them; a set-word or
// lit-word's value is not read by its evaluation, nor a path's later words.
// g_quiet_words: do-actor's, the quiet actors' and do-safe's bodies
// (do-actor's look-up); g_awake_words: awake's (the climb); g_plain_words:
// awake's, do-safe's and the standard event functions' (_plain,
// _quiet-handlers).
Cell* g_quiet_words = nullptr;
Cell* g_awake_words = nullptr;
Cell* g_plain_words = nullptr;
// (and the bodies of those functions, edited in place or not: below)
bool bodies_as_noted();
QEL_IMAGE_KEEP_REGION_POINTERS(g_quiet_words);
QEL_IMAGE_KEEP_REGION_POINTERS(g_awake_words);
QEL_IMAGE_KEEP_REGION_POINTERS(g_plain_words);

// Adds to slots the global slots of the words the series reads, from its
// index (in a path: its head, and the get-words and parens after it). False
// when blocks nest too deep (or cycle). Allocates nothing.
bool global_words(const Cell* series, std::vector<u32>& slots, int depth) {
  if (depth > 64) return false;
  Type st = type_of(series);
  bool path = st == TYPE_PATH || st == TYPE_SET_PATH || st == TYPE_GET_PATH || st == TYPE_LIT_PATH;
  const mem::Buffer* b = mem::buffer_of(series_node(series));
  i32 n = i32(b->used() / sizeof(Cell)), first = std::max(series_index(series), 0);
  for (i32 i = first; i < n; ++i) {
    const Cell* c = b->cells() + i;
    Type t = type_of(c);
    bool head = !path || (i == first && st != TYPE_LIT_PATH);
    if (t == TYPE_GET_WORD || (t == TYPE_WORD && head)) {
      if (word::context_of(c) != context::global) continue;
      i32 at = word::index_of(c);
      if (at < 0) at = context::find_word(context::global, symbol::resolve(word::symbol_of(c)), true);
      if (at >= 0 && std::find(slots.begin(), slots.end(), u32(at)) == slots.end()) slots.push_back(u32(at));
    } else if (is_any_block_type(t) && t != TYPE_HASH && (!path || t == TYPE_PAREN)) {
      if (!global_words(c, slots, depth + 1)) return false;
    }
  }
  return true;
}

// Notes in the root cell watch the global words the bodies of the functions
// read, with their values now; words unset now are left out (the names of
// fields and event types in the bodies' data): code that read one would
// raise, and no short-cut stands for code that raises.
void note_words(Cell* watch, const Cell* const* fns, u32 count) {
  std::vector<u32> slots;
  bool ok = true;
  for (const Cell* fn : std::span(fns, count)) {
    if (type_of(fn) != TYPE_FUNCTION) continue;
    const Cell* body = function::more_cell(fn, function::MORE_BODY);
    if (type_of(body) == TYPE_BLOCK) ok = ok && global_words(body, slots, 0);
  }
  if (!ok) {
    make_none(watch);
    return;
  }
  std::erase_if(slots, [](u32 at) { return type_of(context::slot(context::global, at)) == TYPE_UNSET; });
  block::make_at(watch, i32(2 * slots.size()));
  for (u32 at : slots) {
    Cell index, value = *context::slot(context::global, at);
    make_integer(&index, i32(at));
    block::append_copy(watch, &index);
    block::append_copy(watch, &value);
  }
}

void note_words(Cell* watch, std::initializer_list<const Cell*> fns) {
  note_words(watch, std::data(fns), u32(fns.size()));
}

// Whether the words noted in watch hold the values they held then.
// Allocates nothing.
bool words_as_noted(const Cell* watch) {
  if (!watch || type_of(watch) != TYPE_BLOCK) return false;
  const mem::Buffer* b = mem::buffer_of(series_node(watch));
  const Cell* c = b->cells();
  const Cell* end = c + b->used() / sizeof(Cell);
  const Cell* values = context::slot(context::global, 0);  // (the global context's slots lie in one series)
  u64 differ = 0;  // (the cells compared as two words each, the differences gathered)
  for (; c < end; c += 2) {
    u64 now[2], then[2];
    std::memcpy(now, values + int_of(c), sizeof now);
    std::memcpy(then, c + 1, sizeof then);
    differ |= (now[0] ^ then[0]) | (now[1] ^ then[1]);
  }
  return differ == 0;
}

// Whether every global event function would let the event go on unchanged
// for the face, with system/view/debug? as given.
bool handlers_quiet(const Cell* handlers, const Cell* face, const Cell* ev, const Cell* debug) {
  if (type_of(handlers) != TYPE_BLOCK || type_of(face) != TYPE_OBJECT || type_of(ev) != TYPE_EVENT ||
      !words_as_noted(g_plain_words) || !bodies_as_noted())
    return false;
  u32 type = event::type_code(ev);
  // Read before the handlers' cells are: it may allocate.
  u32 key = type == event::KEY || type == event::KEY_DOWN ? key_char(ev) : 0;
  const mem::Buffer* b = mem::buffer_of(series_node(handlers));
  i32 first = series_index(handlers) < 0 ? 0 : series_index(handlers);
  i32 n = i32(b->used() / sizeof(Cell)) - first;
  if (n <= 0) return true;
  if (!g_standard || n % 2) return false;
  // Each insertion goes first: the handlers hold the standard functions in
  // the reverse of their order, which is tried first.
  u32 expected = STANDARD_COUNT - 1;
  for (i32 i = first + 1; i < first + n; i += 2, expected = expected ? expected - 1 : STANDARD_COUNT - 1) {
    const Cell* fn = b->cells() + i;
    u32 k = expected;
    if (!same_function(fn, g_standard + k)) {
      k = 0;
      while (k < STANDARD_COUNT && !same_function(fn, g_standard + k)) ++k;
    }
    if (k == STANDARD_COUNT || !leaves_alone(k, type, key, face, debug)) return false;
  }
  return true;
}

// _quiet-handlers handlers face event debug?
void quiet_handlers() {
  api::answer_logic(!interp::reference && handlers_quiet(api::arg(0), api::arg(1), api::arg(2), api::arg(3)));
}

// The value of a word bound to a slot of a context that holds its values,
// or nullptr (another word, an unset value): the caller then leaves the
// reading to the code, which raises what it raises.
const Cell* value_of(const Cell* word) {
  if (!is_any_word_type(type_of(word)) || !word::context_of(word) || word::index_of(word) < 0) return nullptr;
  const Cell* v = context::slot(word::context_of(word), u32(word::index_of(word)));
  return v && type_of(v) != TYPE_UNSET ? v : nullptr;
}

// Whether the dispatch needs no step before the face's actor, the words
// (bound as in awake's body) read now: the face is an object, every global
// event function would let the event go on unchanged, and the capture is
// off. The words' values are copied, as the handlers' check may allocate.
bool plain_steps(const Cell* handlers_word, const Cell* debug_word, const Cell* capturing_word,
                 const Cell* face, const Cell* ev) {
  const Cell* handlers = value_of(handlers_word);
  const Cell* debug = value_of(debug_word);
  const Cell* capturing = value_of(capturing_word);
  if (!handlers || !debug || !capturing || type_of(face) != TYPE_OBJECT || !logic::is_false(capturing))
    return false;
  Cell h = *handlers, d = *debug;
  return handlers_quiet(&h, face, ev, &d);
}

// _plain event 'face 'handlers 'debug? 'capturing?: true, the event's face
// set into the word face, when the dispatch needs no step before the face's
// actor: the event's face is an object, every global event function would
// let the event go on unchanged, and the capture is off. False (also under
// the reference switch) leaves those steps to the code, which reads the
// words again.
void plain() {
  const Cell* ev = api::arg(0);
  if (interp::reference || type_of(ev) != TYPE_EVENT) {
    api::answer_logic(false);
    return;
  }
  // The face first: an OS event's field may allocate.
  Cell face;
  event::get_field(ev, event::F_FACE, &face);
  if (!plain_steps(api::arg(2), api::arg(3), api::arg(4), &face, ev)) {
    api::answer_logic(false);
    return;
  }
  Cell word = *api::arg(1);
  word::set(&word, &face);
  api::answer_logic(true);
}

// What select answered in system/view/evt-names for the event type words
// looked up last: the name's word type and symbol, TYPE_NONE for no name.
// The answers stand while evt-names is the same series, at the same index,
// as when they were taken (a copy of it kept in a root cell, so that its
// node stays its own), and the code epoch has not moved: the series is
// marked as code, so that any write into it moves the epoch.
struct NameAnswer {
  u32 type_sym;
  Type type_word_type;
  Type name_type;
  u32 name_sym;
};
struct NameMemo {
  u32 epoch;
  u32 count;
  NameAnswer answers[8];
};
NameMemo g_name_memo{};
QEL_IMAGE_SKIP(g_name_memo);  // taken again from the first event on
Cell* g_names_kept = nullptr;  // the evt-names series the answers were taken from
QEL_IMAGE_KEEP_REGION_POINTERS(g_names_kept);

// Whether the memo's answers stand for the evt-names series names.
bool memo_stands(const Cell* names) {
  return g_names_kept && g_name_memo.epoch == code::epoch && type_of(g_names_kept) == type_of(names) &&
         series_node(g_names_kept) == series_node(names) && series_index(g_names_kept) == series_index(names) &&
         code::is_compiled(series_node(names));
}

// The memo's answer for the type word, or null.
const NameAnswer* memo_answer(const Cell* names, const Cell* type) {
  if (!memo_stands(names)) return nullptr;
  u32 sym = word::symbol_of(type);
  for (u32 i = 0; i < g_name_memo.count; ++i) {
    const NameAnswer& a = g_name_memo.answers[i];
    if (a.type_sym == sym && a.type_word_type == type_of(type)) return &a;
  }
  return nullptr;
}

// Notes select's answer (none, or a word of a type) for the type word.
void memo_note(const Cell* names, const Cell* type, const Cell* name) {
  if (!g_names_kept) return;
  if (!memo_stands(names)) {
    code::mark_compiled(series_node(names));
    copy_cell(names, g_names_kept);
    g_name_memo.epoch = code::epoch;
    g_name_memo.count = 0;
  }
  NameAnswer a{word::symbol_of(type), type_of(type), type_of(name),
               type_of(name) == TYPE_NONE ? 0u : word::symbol_of(name)};
  u32 n = g_name_memo.count;
  if (n < std::size(g_name_memo.answers)) {
    g_name_memo.answers[n] = a;
    g_name_memo.count = n + 1;
  } else {
    // (the oldest answer makes room)
    for (u32 i = 1; i < n; ++i) g_name_memo.answers[i - 1] = g_name_memo.answers[i];
    g_name_memo.answers[n - 1] = a;
  }
}

// Actors of the console's own that act on a key-down event in one case
// only and otherwise answer none, having done nothing but read the event:
// the console face's (Alt with a letter) and its window's (a key that is no
// character: F12). The console notes them when it makes them
// (keep_quiet_actor); root cells, none until then.
Cell* g_quiet_actors = nullptr;
QEL_IMAGE_KEEP_REGION_POINTERS(g_quiet_actors);
// The library's do-actor, and the global word do-actor (root cells): a level
// the climb passes is one whose do-actor call would answer none.
Cell* g_do_actor = nullptr;
Cell* g_do_actor_word = nullptr;
QEL_IMAGE_KEEP_REGION_POINTERS(g_do_actor);
QEL_IMAGE_KEEP_REGION_POINTERS(g_do_actor_word);

// The bodies of the functions whose code the short-cuts stand for, as they
// were when noted: deep copies (blocks, parens and paths; root cells, the
// actors' in QuietWhen order, then do-actor's, do-safe's, awake's and the
// standard event functions'), for a program may edit a function's body in
// place. The function each copy was taken from is the root cell that keeps
// it already (a quiet actor's, do-actor's, a standard function's, the last
// noted once the others are: g_standard_noted), or for do-safe and awake
// one of g_body_fns's two (noted_fn). The bodies
// are compared with them again only once the code epoch has moved: every
// series of a body compared is marked as code, so that a write into it
// moves the epoch.
constexpr u32 QUIET_DO_ACTOR = QUIET_COUNT, QUIET_DO_SAFE = QUIET_COUNT + 1, QUIET_AWAKE = QUIET_COUNT + 2,
              QUIET_STANDARD = QUIET_COUNT + 3, QUIET_KEPT = QUIET_STANDARD + STANDARD_COUNT;
static_assert(QUIET_AWAKE == QUIET_DO_SAFE + 1, "g_body_fns holds do-safe, then awake");
Cell* g_quiet_bodies = nullptr;
Cell* g_body_fns = nullptr;
bool g_standard_noted = false;
QEL_IMAGE_KEEP_REGION_POINTERS(g_quiet_bodies);
QEL_IMAGE_KEEP_REGION_POINTERS(g_body_fns);
QEL_IMAGE_KEEP(g_standard_noted);
// (done is cleared when a function is noted: it is compared again)
CodeCheck g_bodies_check{};
QEL_IMAGE_KEEP(g_bodies_check);

// Takes the root cells of the kept bodies and of do-safe and awake, once.
void keep_roots() {
  if (g_quiet_bodies) return;
  g_quiet_bodies = runtime::root_append();
  for (u32 i = 1; i < QUIET_KEPT; ++i) runtime::root_append();
  g_body_fns = runtime::root_append();
  runtime::root_append();
}

// The function noted in slot k (null when none was).
const Cell* noted_fn(u32 k) {
  if (k < QUIET_COUNT) return g_quiet_actors ? g_quiet_actors + k : nullptr;
  if (k == QUIET_DO_ACTOR) return g_do_actor;
  if (k >= QUIET_STANDARD) return g_standard_noted ? g_standard + (k - QUIET_STANDARD) : nullptr;
  return g_body_fns ? g_body_fns + (k - QUIET_DO_SAFE) : nullptr;
}

// Keeps a deep copy of the body of the function noted in slot k (the
// function in its root cell already).
void keep_body(u32 k) {
  keep_roots();
  g_bodies_check.done = false;
  const Cell* fn = noted_fn(k);
  if (!fn || type_of(fn) != TYPE_FUNCTION) {
    make_none(g_quiet_bodies + k);
    return;
  }
  Cell body = *function::more_cell(fn, function::MORE_BODY);
  if (type_of(&body) != TYPE_BLOCK) {
    make_none(g_quiet_bodies + k);
    return;
  }
  stack::Mark scratch;  // the copy
  copy_cell(block::clone(&body, true, true), g_quiet_bodies + k);
}

// Whether the series of now holds, from its index, the cells that the
// copy kept holds: a block, paren or path as one with the same cells
// (compared the same way), every other cell bit for bit. Marks each series
// of now it reads as code. Allocates nothing.
bool same_code(const Cell* now, const Cell* kept) {
  u32 node = series_node(now);
  code::mark_compiled(node);
  const mem::Buffer* b = mem::buffer_of(node);
  const mem::Buffer* k = mem::buffer_of(series_node(kept));
  i32 n = i32(b->used() / sizeof(Cell)), from = std::clamp(series_index(now), 0, n);
  if (u32(n - from) != k->used() / sizeof(Cell)) return false;
  for (i32 i = 0; i < n - from; ++i) {
    const Cell* c = b->cells() + from + i;
    const Cell* d = k->cells() + i;
    Type t = type_of(c);
    if (is_any_block_type(t) && t != TYPE_HASH) {
      if (c->header != d->header || !same_code(c, d)) return false;
    } else if (std::memcmp(c, d, sizeof(Cell)) != 0) {
      return false;
    }
  }
  return true;
}

// Whether the function noted in slot k holds the body the copy kept (true
// when no function was noted there).
bool body_as_noted(u32 k) {
  const Cell* fn = noted_fn(k);
  if (!fn || type_of(fn) != TYPE_FUNCTION) return true;
  const Cell* kept = g_quiet_bodies + k;
  const Cell* body = function::more_cell(fn, function::MORE_BODY);
  if (type_of(kept) != TYPE_BLOCK || type_of(body) != TYPE_BLOCK) return type_of(kept) == type_of(body);
  return same_code(body, kept);
}

// Whether system/view/awake is still the function whose body is kept (the
// climb stands for its calls of awake/with).
bool awake_as_noted() {
  const Cell* now = system_view::field("awake");
  return now && g_body_fns && same_function(now, noted_fn(QUIET_AWAKE));
}

// Whether the noted functions still have the bodies they had when noted;
// compared again only when the code epoch has moved since.
bool bodies_as_noted() {
  if (g_bodies_check.done && g_bodies_check.epoch == code::epoch) return g_bodies_check.same;
  bool same = g_quiet_bodies;
  for (u32 k = 0; k < QUIET_KEPT && same; ++k) same = body_as_noted(k);
  g_bodies_check = CodeCheck{code::epoch, true, same};
  return same;
}

// Whether the actor is one of those and the event one it does nothing for:
// a key-down event without Alt for the console face's, with a character
// key (or none) for the window's; never while a trace runs (the call's
// events), nor when do-actor is no longer the library's, nor when one of
// them, or do-actor, has had its body edited.
bool quiet_actor(const Cell* actor, const Cell* ev) {
  if (!g_quiet_actors || !ev || type_of(ev) != TYPE_EVENT || event::type_code(ev) != event::KEY_DOWN ||
      interp::tracing())
    return false;
  const Cell* now = value_of(g_do_actor_word);
  if (!now || !same_function(now, g_do_actor)) return false;
  bool quiet;
  if (same_function(actor, g_quiet_actors + QUIET_UNLESS_ALT))
    quiet = !(event::bits_of(ev) & event::FLAG_ALT);
  else if (same_function(actor, g_quiet_actors + QUIET_UNLESS_KEY_WORD))
    quiet = !event::special_key(ev);
  else
    return false;
  return quiet && bodies_as_noted();
}

// The look-up of do-actor for a face and an event type word (the face's
// actors object, the actor's name for the type in system/view/evt-names, the
// function under that name) when it can tell its outcome without raising
// and with system/view/debug? off: FOUND (the actor into actor), NONE when
// the look-up finds none (or an actor that would do nothing for the event
// ev, which may be null); UNKNOWN when it cannot tell (a field missing or
// unset, a name that select on an object refuses, debug? on). The actors
// object is copied before the name's select, so that no pointer into the
// face's values is kept across it.
enum Lookup { UNKNOWN, NONE, FOUND };
Lookup lookup_actor(const Cell* face, const Cell* type, const Cell* ev, Cell* actor_out) {
  if (type_of(face) != TYPE_OBJECT || type_of(type) != TYPE_WORD || !words_as_noted(g_quiet_words)) return UNKNOWN;
  const Cell* debug = view_field(g_debug_hint, g_debug);
  if (!debug || !(type_of(debug) == TYPE_NONE || (type_of(debug) == TYPE_LOGIC && logic::is_false(debug))))
    return UNKNOWN;
  const Cell* actors_slot = field(face, face::ACTORS, g_actors);
  if (!actors_slot || type_of(actors_slot) == TYPE_UNSET) return UNKNOWN;
  if (type_of(actors_slot) != TYPE_OBJECT) return NONE;
  Cell actors_cell = *actors_slot;  // its context, a node, stays where it is
  const Cell* actors = &actors_cell;
  const Cell* names = view_field(g_names_hint, g_evt_names);
  if (!names || (type_of(names) != TYPE_HASH && type_of(names) != TYPE_BLOCK)) return UNKNOWN;
  Cell name;
  if (const NameAnswer* a = memo_answer(names, type)) {
    if (a->name_type == TYPE_NONE) return NONE;
    word::fill(&name, a->name_type, a->name_sym);  // (only its symbol is read below)
  } else {
    Cell names_cell = *names;  // select may allocate
    {
      stack::Mark scratch;  // select's answer and its scratch cells
      Cell* series = stack::push_cell(&names_cell);
      Cell* key = stack::push_cell(type);
      name = *block::select(series, key, act::FindOptions{});
    }
    Type t = type_of(&name);
    if (t == TYPE_NONE || t == TYPE_WORD || t == TYPE_SET_WORD || t == TYPE_GET_WORD || t == TYPE_LIT_WORD)
      memo_note(&names_cell, type, &name);
  }
  Type nt = type_of(&name);
  if (nt == TYPE_NONE || (nt == TYPE_LOGIC && logic::is_false(&name))) return NONE;
  if (nt != TYPE_WORD && nt != TYPE_SET_WORD && nt != TYPE_GET_WORD && nt != TYPE_LIT_WORD) return UNKNOWN;
  const Cell* actor = object::get_word_cell(actors, &name);
  Type at = type_of(actor);
  if (at != TYPE_FUNCTION && at != TYPE_NATIVE && at != TYPE_ACTION && at != TYPE_ROUTINE && at != TYPE_OP) return NONE;
  // (an actor that would answer none for the event, doing nothing, is
  // looked up as none)
  if (quiet_actor(actor, ev)) return NONE;
  if (actor_out) *actor_out = *actor;
  return FOUND;
}

// _find-actor face type event 'actor: do-actor's look-up in one step: true,
// the word set to the actor; false when the look-up finds none (or an actor
// that would answer none for the event, doing nothing); none when it cannot
// tell (and under the reference switch): the Qel look-up then runs, raising
// or printing as it does.
void find_actor() {
  Cell fn;
  Lookup l = interp::reference ? UNKNOWN : lookup_actor(api::arg(0), api::arg(1), api::arg(2), &fn);
  if (l == UNKNOWN) {
    api::answer_none();
    return;
  }
  if (l == FOUND) {
    Cell word = *api::arg(3);
    word::set(&word, &fn);
  }
  api::answer_logic(l == FOUND);
}

// Whether the climb can stand for awake's calls of awake/with for this
// event: not a close (handled at every level), and awake, do-actor and the
// words they read as the library left them.
bool climb_stands(const Cell* ev) {
  return !interp::reference && type_of(ev) == TYPE_EVENT && event::type_code(ev) != event::CLOSE &&
         words_as_noted(g_awake_words) && awake_as_noted() && bodies_as_noted();
}

// The climb from the face in up (a copy, updated at each step: no pointer
// into a child's values is kept across the look-up; its context, a node,
// stays): true when it passed the top with no actor of the event waiting
// there, else false with up the face to dispatch to. A cycle of parents is
// left to the Qel code, which reports the overflow.
bool climb_past_top(Cell* up, const Cell* ev, const Cell* type) {
  for (int depth = 0; depth < 64 && type_of(up) == TYPE_OBJECT; ++depth) {
    const Cell* actors = field(up, face::ACTORS, g_actors);
    const Cell* parent = field(up, face::PARENT, g_parent);
    if (!actors || !parent) return false;
    Cell next = *parent;
    // a level whose actors hold none for the event only passes the
    // answer from above on, as one without actors does
    if (type_of(actors) == TYPE_OBJECT && lookup_actor(up, type, ev, nullptr) != NONE) return false;
    if (type_of(&next) != TYPE_OBJECT) return true;
    *up = next;
  }
  return false;
}

// _climb parent event: the parent itself, or the first face above it whose
// level of the dispatch does more than pass the answer from above on: one
// whose actors object holds the event's actor, or that the look-up cannot
// tell about, or whose actors facet is missing; none when no such face is
// left.
void climb() {
  Cell up = *api::arg(0);
  const Cell* ev = api::arg(1);
  if (climb_stands(ev)) {
    Cell type;  // the type word do-actor is given
    event::get_field(ev, event::F_TYPE, &type);
    if (climb_past_top(&up, ev, &type)) {
      api::answer_none();
      return;
    }
  }
  api::answer(&up);
}

// The words awake gives _plain (handlers, debug?, capturing?: root cells,
// bound as in awake's body), taken from its body when it is noted; none
// before.
Cell* g_plain_args = nullptr;
QEL_IMAGE_KEEP_REGION_POINTERS(g_plain_args);

// Takes from awake's body the words it gives _plain: the lit-words
// 'handlers 'debug? 'capturing? in a row (the call's routine stands in the
// body in place of its name).
bool find_plain_args(const Cell* block, const u32 (&names)[3], int depth) {
  if (depth > 64) return false;
  const mem::Buffer* b = mem::buffer_of(series_node(block));
  i32 n = i32(b->used() / sizeof(Cell));
  for (i32 i = std::max(series_index(block), 0); i < n; ++i) {
    const Cell* c = b->cells() + i;
    Type t = type_of(c);
    if (i + 2 < n) {
      i32 k = 0;
      while (k < 3 && type_of(c + k) == TYPE_LIT_WORD && symbol::resolve(word::symbol_of(c + k)) == names[k]) ++k;
      if (k == 3) {
        for (k = 0; k < 3; ++k) copy_cell(c + k, g_plain_args + k);
        return true;
      }
    }
    if ((t == TYPE_BLOCK || t == TYPE_PAREN) && find_plain_args(c, names, depth + 1)) return true;
  }
  return false;
}
void take_plain_args(const Cell* body) {
  if (!g_plain_args) {
    g_plain_args = runtime::root_append();
    for (u32 k = 1; k < 3; ++k) runtime::root_append();
  }
  for (u32 k = 0; k < 3; ++k) make_none(g_plain_args + k);
  const u32 names[3] = {symbol::resolve(symbol::make("handlers")), symbol::resolve(symbol::make("debug?")),
                        symbol::resolve(symbol::make("capturing?"))};
  if (type_of(body) == TYPE_BLOCK) find_plain_args(body, names, 0);
}

// Notes the standard functions once the handlers hold every one of them.
void take_standard() {
  const Cell* handlers = system_view::field("handlers");
  if (!handlers || type_of(handlers) != TYPE_BLOCK) return;
  u32 found[STANDARD_COUNT] = {};
  u32 node = series_node(handlers);
  u32 n = mem::buffer_of(node)->used() / sizeof(Cell);
  for (u32 k = 0; k < STANDARD_COUNT; ++k) {
    u32 sym = symbol::resolve(symbol::make(kStandardNames[k]));
    for (u32 i = 0; i + 1 < n; i += 2) {
      const Cell* name = mem::buffer_of(node)->cells() + i;
      if (type_of(name) == TYPE_WORD && symbol::resolve(word::symbol_of(name)) == sym) {
        found[k] = i + 1;
        break;
      }
    }
    if (!found[k] || type_of(mem::buffer_of(node)->cells() + found[k]) != TYPE_FUNCTION) return;
  }
  // Kept in the root block, whose cells never move.
  Cell* cells = runtime::root_append();
  for (u32 k = 1; k < STANDARD_COUNT; ++k) runtime::root_append();
  for (u32 k = 0; k < STANDARD_COUNT; ++k) copy_cell(mem::buffer_of(node)->cells() + found[k], cells + k);
  g_standard = cells;
}

// Notes the global words do-actor's, the quiet actors' and do-safe's bodies
// read (an actor looked up as none is a do-safe call the dispatch skips).
// (do-safe's: the one whose body is kept)
void note_quiet_words() {
  if (!g_quiet_words) g_quiet_words = runtime::root_append();
  Cell none;
  make_none(&none);
  note_words(g_quiet_words, {g_do_actor ? g_do_actor : &none, g_quiet_actors ? g_quiet_actors : &none,
                             g_quiet_actors ? g_quiet_actors + 1 : &none,
                             g_body_fns ? noted_fn(QUIET_DO_SAFE) : &none});
}

}  // namespace

void keep_quiet_actor(QuietWhen when, const Cell* actor) {
  if (!g_quiet_actors) {
    g_quiet_actors = runtime::root_append();
    for (u32 k = 1; k < QUIET_COUNT; ++k) runtime::root_append();
  }
  // The words' values are the library's, noted when it was loaded: a
  // program that has set one since turns the short-cut off here for good,
  // rather than have its value taken for the library's.
  bool stood = !g_quiet_words || words_as_noted(g_quiet_words);
  copy_cell(actor, g_quiet_actors + when);
  keep_body(when);
  if (stood) note_quiet_words();
  else make_none(g_quiet_words);
}

void note_code(Cell* roots, const Cell* const* fns, u32 count) {
  for (u32 k = 0; k < count; ++k)
    if (type_of(fns[k]) != TYPE_FUNCTION || type_of(function::more_cell(fns[k], function::MORE_BODY)) != TYPE_BLOCK) {
      make_none(roots);
      make_none(roots + 1);
      return;
    }
  note_words(roots + 1, fns, count);
  // Each function, then its body's copy.
  block::make_at(roots, i32(2 * count));
  for (u32 k = 0; k < count; ++k) {
    Cell fn = *fns[k], none;
    make_none(&none);
    block::append_copy(roots, &fn);
    block::append_copy(roots, &none);
  }
  for (u32 k = 0; k < count; ++k) {
    stack::Mark scratch;  // the copy
    Cell body = *function::more_cell(block::cell_at(roots, 2 * k), function::MORE_BODY);
    Cell copy = *block::clone(&body, true, true);
    copy_cell(&copy, block::cell_at(roots, 2 * k + 1));
  }
}

bool code_as_noted(const Cell* roots, const Cell* const* now, u32 count, CodeCheck& check) {
  if (type_of(roots) != TYPE_BLOCK || !words_as_noted(roots + 1)) return false;
  const mem::Buffer* b = mem::buffer_of(series_node(roots));
  if (b->used() / sizeof(Cell) != 2 * count) return false;
  for (u32 k = 0; k < count; ++k)
    if (!now[k] || !same_function(now[k], b->cells() + 2 * k)) return false;
  if (check.done && check.epoch == code::epoch) return check.same;
  bool same = true;
  for (u32 k = 0; k < count && same; ++k) {
    const Cell* kept = b->cells() + 2 * k + 1;
    const Cell* body = function::more_cell(b->cells() + 2 * k, function::MORE_BODY);
    same = type_of(kept) == TYPE_BLOCK && type_of(body) == TYPE_BLOCK && same_code(body, kept);
  }
  check = CodeCheck{code::epoch, true, same};
  return same;
}

namespace {
// The check an actor's owner registered (none before).
bool (*g_idle_actor)(const Cell* actor, const Cell* event) = nullptr;
QEL_IMAGE_KEEP_POINTERS(g_idle_actor);
bool (*g_stand_in)(const Cell* actor, const Cell* event, u32* answer) = nullptr;
QEL_IMAGE_KEEP_POINTERS(g_stand_in);
u32 g_done = 0;  // the canonical symbol done
QEL_IMAGE_KEEP(g_done);
}  // namespace

void set_actor_stand_in(bool (*stand_in)(const Cell* actor, const Cell* event, u32* answer)) {
  g_stand_in = stand_in;
}

void set_idle_actor(bool (*idle)(const Cell* actor, const Cell* event)) {
  g_idle_actor = idle;
  g_done = symbol::resolve(symbol::make("done"));
}

bool unheard(const Cell* event_in, u32* answer) {
  *answer = 0;
  if (interp::reference || interp::tracing() || !g_plain_args || type_of(event_in) != TYPE_EVENT ||
      !climb_stands(event_in))
    return false;
  api::Values v(4);  // the event, its face, its type word, the actor a stand-in runs for
  copy_cell(event_in, v[0]);
  event::get_field(v[0], event::F_FACE, v[1]);
  if (!plain_steps(g_plain_args, g_plain_args + 1, g_plain_args + 2, v[1], v[0])) return false;
  event::get_field(v[0], event::F_TYPE, v[2]);
  // (face/actors and face/parent read as awake's paths read them: a face
  // without one raises there)
  const Cell* actors = field(v[1], face::ACTORS, g_actors);
  if (!actors || type_of(actors) == TYPE_UNSET) return false;
  bool done = false;  // the actor would answer done, having done nothing
  bool stand_in = false;  // the actor's work is left to its stand-in
  if (type_of(actors) == TYPE_OBJECT) {
    Cell actor;  // (a function: its nodes stay)
    switch (lookup_actor(v[1], v[2], v[0], &actor)) {
      case NONE: break;
      case FOUND:
        if (g_idle_actor && g_idle_actor(&actor, v[0])) {
          done = true;
          break;
        }
        if (!g_stand_in) return false;
        copy_cell(&actor, v[3]);
        stand_in = true;
        break;
      default: return false;
    }
  }
  const Cell* parent = field(v[1], face::PARENT, g_parent);
  if (!parent || type_of(parent) == TYPE_UNSET) return false;
  // (done ends the dispatch at this face: no face above is given the event)
  if (done) {
    *answer = g_done;
    return true;
  }
  Cell up = *parent;
  if (type_of(&up) == TYPE_OBJECT && !climb_past_top(&up, v[0], v[2])) return false;
  // (the climb reads only, and the stand-in changes no face's actors nor
  // parent: awake's climb after the actor finds what it found before)
  return !stand_in || g_stand_in(v[3], v[0], answer);
}

void wire() {
  if (!g_wired) {
    const Cell* awake = system_view::field("awake");
    if (!awake || type_of(awake) != TYPE_FUNCTION) return;
    g_options = symbol::resolve(symbol::make("options"));
    g_parent = symbol::resolve(symbol::make("parent"));
    g_actors = symbol::resolve(symbol::make("actors"));
    g_type = symbol::resolve(symbol::make("type"));
    g_radio = symbol::resolve(symbol::make("radio"));
    g_drag_on = symbol::resolve(symbol::make("drag-on"));
    library::wire("system view awake", "_quiet-handlers", "[handlers face event debug]", quiet_handlers);
    library::wire("system view awake", "_climb", "[parent event]", climb);
    library::wire("system view awake", "_plain", "[event face handlers debug? capturing?]", plain);
    g_wired = true;
  }
  if (!g_actor_wired) {
    const Cell* do_actor = word::get_value_cell(intern_word("do-actor"));
    if (do_actor && type_of(do_actor) == TYPE_FUNCTION) {
      g_view = symbol::resolve(symbol::make("view"));
      g_debug = symbol::resolve(symbol::make("debug?"));
      g_evt_names = symbol::resolve(symbol::make("evt-names"));
      Cell system = *intern_word("system");
      g_system_word = runtime::root_append();
      copy_cell(&system, g_system_word);
      library::wire("do-actor", "_find-actor", "[face type event actor]", find_actor);
      g_names_kept = runtime::root_append();
      g_do_actor = runtime::root_append();
      copy_cell(do_actor, g_do_actor);
      keep_body(QUIET_DO_ACTOR);
      Cell word = *intern_word("do-actor");
      g_do_actor_word = runtime::root_append();
      copy_cell(&word, g_do_actor_word);
      g_actor_wired = true;
    }
  }
  if (!g_standard) take_standard();
  // The words' values as the library leaves them: noted again after each of
  // its sources, the last of which sets the last of them.
  if (g_standard) {
    // (each copied as soon as read: the look-ups may allocate)
    Cell fns[2];
    const Cell* do_safe = word::get_value_cell(intern_word("do-safe"));
    if (do_safe) fns[1] = *do_safe;
    const Cell* awake = system_view::field("awake");
    if (awake) fns[0] = *awake;
    if (awake && do_safe) {
      if (!g_plain_words) {
        g_plain_words = runtime::root_append();
        g_awake_words = runtime::root_append();
      }
      // (the functions kept before their bodies' copies allocate)
      keep_roots();
      // (do-safe's and awake's cells, in their slots' order)
      copy_cell(fns + 1, g_body_fns);
      copy_cell(fns, g_body_fns + 1);
      g_standard_noted = true;
      for (u32 k = QUIET_DO_SAFE; k < QUIET_KEPT; ++k) keep_body(k);
      take_plain_args(g_quiet_bodies + QUIET_AWAKE);
      const Cell* kept_awake = noted_fn(QUIET_AWAKE);
      note_words(g_plain_words, {kept_awake, noted_fn(QUIET_DO_SAFE), g_standard + S_DRAGGING,
                                 g_standard + S_DEBUG, g_standard + S_ENTER, g_standard + S_RADIO,
                                 g_standard + S_REACTORS, g_standard + S_FIELD_SYNC, g_standard + S_TAB});
      note_words(g_awake_words, {kept_awake});
    }
  }
  if (g_actor_wired) note_quiet_words();
}

}  // namespace qel::view::dispatch
