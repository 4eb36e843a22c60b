// The console's own copy of the library's words. The console engine (which
// runs the script named on the command line, reports what it raised and
// answers the failure that sets the exit status, or runs the prompt loop),
// the text console's history and completion, and every library function
// they call read the global words they name from a copy of the global
// context, refreshed when the engine starts: a script that sets `if`, `all`
// or `print` for its own use changes nothing that road does.
//
// The copy is made once the library has run (so the boot image holds it):
// the functions of the road are found from its roots by the words their
// bodies read, and the words of their bodies that name a global word are
// bound to the copy's slot of that word instead. A global word that the
// road itself sets (as a set-word, or as the lit-word that follows `set` or
// `unset`) stays global everywhere in it, so that what it writes and what it
// reads stay one slot.
#include "library/native/routines.hpp"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "datatypes/context.hpp"
#include "datatypes/function.hpp"
#include "datatypes/object.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "eval/interpreter.hpp"
#include "eval/library_routines.hpp"
#include "platform/image_state.hpp"
#include "runtime/api.hpp"
#include "runtime/code_epoch.hpp"
#include "runtime/memory.hpp"
#include "runtime/roots.hpp"
#include "runtime/startup.hpp"

namespace qel::library::native {

namespace {

// The objects whose functions begin the road.
const char* const kRoadRoots[] = {"system console", "text-console-ctx"};

// The copy, as an object value in a cell of the root block: its context has
// the global context's words (as many as there were once the library had
// run), each in the same slot as in the global context.
Cell* g_console_words = nullptr;
QEL_IMAGE_KEEP_REGION_POINTERS(g_console_words);
// The slots of the copy that the road reads, in order.
std::vector<u32> g_read_slots;
QEL_IMAGE_KEEP_VECTOR(g_read_slots);

// (a hash! is data, never code)
bool is_code_series(Type t) { return is_any_block_type(t) && t != TYPE_HASH; }
bool is_path_type(Type t) {
  return t == TYPE_PATH || t == TYPE_LIT_PATH || t == TYPE_SET_PATH || t == TYPE_GET_PATH;
}

// The functions of the road and the code series of their bodies.
struct Road {
  u32 words = 0;                       // the global words the copy has
  std::vector<u32> series;             // every code series of the bodies, once
  std::unordered_set<u32> seen;        // those series, and the bodies found
  std::vector<u32> bodies;             // bodies still to walk
  std::unordered_set<u32> paths;       // the series that are paths
  std::vector<Cell> callables;         // every function-like value met
  std::vector<bool> written;           // global words the road sets
  u32 set_symbol = symbol::resolve(symbol::make("set"));
  u32 unset_symbol = symbol::resolve(symbol::make("unset"));

  // The slot index of a word bound to the global context (looked up when
  // the word never was), or -1.
  i32 global_index(const Cell* w) const {
    i32 i = word::index_of(w);
    if (i < 0) i = context::find_word(context::global, word::symbol_of(w), true);
    return i;
  }

  void follow(const Cell* v) {
    if (!v || !function::is_callable_cell(type_of(v))) return;
    callables.push_back(*v);
    if (type_of(v) != TYPE_FUNCTION) return;
    const Cell* body = function::more_cell(v, function::MORE_BODY);
    if (type_of(body) == TYPE_BLOCK && seen.insert(series_node(body)).second) bodies.push_back(series_node(body));
  }

  // The value a word names, when it has one outside a call.
  const Cell* value_of(const Cell* w) const {
    u32 ctx = word::context_of(w);
    if (!ctx) return nullptr;
    if (ctx == context::global) {
      i32 i = global_index(w);
      return i < 0 ? nullptr : context::slot(ctx, u32(i));
    }
    i32 i = word::index_of(w);
    if (i < 0) i = context::find_word(ctx, word::symbol_of(w), true);
    return i < 0 ? nullptr : context::slot(ctx, u32(i));
  }

  // A path of words through objects to a function (text-console-ctx/f).
  void follow_path(u32 node) {
    const mem::Buffer* b = mem::buffer_of(node);
    u32 n = b->used() / sizeof(Cell);
    if (n == 0 || type_of(b->cells()) != TYPE_WORD) return;
    const Cell* v = value_of(b->cells());
    for (u32 k = 1; k < n && v; ++k) {
      const Cell* sel = b->cells() + k;
      if (type_of(v) != TYPE_OBJECT || type_of(sel) != TYPE_WORD) return;
      u32 ctx = object::context_of(v);
      i32 i = context::find_word(ctx, word::symbol_of(sel), true);
      v = i < 0 ? nullptr : context::slot(ctx, u32(i));
    }
    follow(v);
  }

  // `set` or `unset`, with or without refinements: what follows it is the
  // word it writes.
  bool sets(const Cell* c) const {
    if (is_path_type(type_of(c))) {
      if (type_of(c) != TYPE_PATH || mem::buffer_of(series_node(c))->used() == 0) return false;
      c = mem::buffer_of(series_node(c))->cells();
    }
    if (type_of(c) != TYPE_WORD) return false;
    u32 sym = symbol::resolve(word::symbol_of(c));
    return sym == set_symbol || sym == unset_symbol;
  }

  void walk(u32 node) {
    series.push_back(node);
    const mem::Buffer* b = mem::buffer_of(node);
    u32 n = b->used() / sizeof(Cell);
    for (u32 k = 0; k < n; ++k) {
      const Cell* c = b->cells() + k;
      Type t = type_of(c);
      if (is_code_series(t)) {
        u32 inner = series_node(c);
        if (is_path_type(t)) paths.insert(inner);
        if (seen.insert(inner).second) walk(inner);
        if (is_path_type(t)) follow_path(inner);
      } else if (t == TYPE_SET_WORD || (t == TYPE_LIT_WORD && k > 0 && sets(b->cells() + k - 1))) {
        if (word::context_of(c) != context::global) continue;
        i32 i = global_index(c);
        if (i >= 0 && u32(i) < words) written[u32(i)] = true;
      } else if (t == TYPE_WORD || t == TYPE_GET_WORD) {
        follow(value_of(c));
      } else if (function::is_callable_cell(t)) {
        callables.push_back(*c);  // (as a routine wired in place of a word)
      }
    }
  }

  void run() {
    while (!bodies.empty()) {
      u32 body = bodies.back();
      bodies.pop_back();
      walk(body);
    }
  }

  // Binds the words that read a global word to the copy's slot of it (in a
  // path, only its first word is read); answers the slots so read.
  std::vector<u32> bind_to(u32 copy) {
    std::vector<bool> read(words, false);
    for (u32 node : series) {
      code::changed(node);
      mem::Buffer* b = mem::buffer_of(node);
      u32 n = b->used() / sizeof(Cell);
      bool path = paths.count(node) != 0;
      for (u32 k = 0; k < n; ++k) {
        Cell* c = b->cells() + k;
        Type t = type_of(c);
        if ((t != TYPE_WORD && t != TYPE_GET_WORD) || word::context_of(c) != context::global) continue;
        if (path && k > 0) break;
        i32 i = global_index(c);
        if (i < 0 || u32(i) >= words || written[u32(i)]) continue;
        word::set_binding(c, copy, i);
        read[u32(i)] = true;
      }
      code::changed(node);
    }
    std::vector<u32> slots;
    for (u32 i = 0; i < words; ++i) {
      if (read[i]) slots.push_back(i);
    }
    return slots;
  }
};

// Copies the values of the global words the road reads into the copy, where
// they differ (most never do: the pages of the boot image that hold them stay
// unwritten).
void refresh() {
  u32 copy = object::context_of(g_console_words);
  // (both contexts keep their values in one series each, which nothing
  // here moves; the copy has no more slots than the global context)
  const Cell* from = context::slot(context::global, 0);
  Cell* to = context::slot(copy, 0);
  if (!from || !to) return;
  for (u32 i : g_read_slots) {
    if (std::memcmp(from + i, to + i, sizeof(Cell)) != 0) copy_cell(from + i, to + i);
  }
}

// _take-words: the engine's first step when it starts (its launch): the
// copy takes the values the global words have now (the consoles' own ask
// and input, the reports of a program...), before any script runs.
void take_words() {
  if (g_console_words) {
    refresh();
    // The functions a console set since (its own ask and input) get their
    // argument types now too, before a script can set string! to anything.
    u32 copy = object::context_of(g_console_words);
    for (u32 i : g_read_slots) {
      Cell v = *context::slot(copy, i);  // (making a descriptor may move the slots)
      if (function::is_callable_cell(type_of(&v))) interp::spec_arguments(&v);
    }
  }
  api::answer_unset();
}

}  // namespace

void seal_console_road() {
  wire("system console launch", "_take-words", "[]", take_words);
  u32 words = context::word_count(context::global);
  roots::LocalCell made;
  object::fill(made.get(), TYPE_OBJECT, context::make(words, false, false, context::global, context::KIND_OBJECT), 0,
               0);
  g_console_words = runtime::root_append();
  copy_cell(made.get(), g_console_words);
  // What allocates is done: the walk and the binding allocate nothing, so
  // the nodes they keep stay valid.
  Road road;
  road.words = words;
  road.written.assign(words, false);
  for (const char* root : kRoadRoots) {
    const Cell* o = value_at(root);
    if (!o || type_of(o) != TYPE_OBJECT) continue;
    u32 ctx = object::context_of(o);
    for (u32 i = 0, n = context::word_count(ctx); i < n; ++i) road.follow(context::slot(ctx, i));
  }
  road.run();
  g_read_slots = road.bind_to(object::context_of(g_console_words));
  refresh();
  // The argument types of a spec are looked up by their words when the
  // function is first called, and kept: looked up now, they are the
  // library's datatypes, not what a script set `word!` or `logic!` to.
  // (The functions met are all held by the contexts that named them.)
  for (const Cell& f : road.callables) interp::spec_arguments(&f);
}

}  // namespace qel::library::native
