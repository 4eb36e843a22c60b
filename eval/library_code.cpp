#include "eval/library_code.hpp"

#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "datatypes/context.hpp"
#include "datatypes/object.hpp"
#include "datatypes/function.hpp"
#include "eval/interpreter.hpp"
#include "eval/interpreter_compiled.hpp"
#include "runtime/config.hpp"
#include "runtime/memory.hpp"

namespace qel::library {


namespace {

bool is_block_like(Type t) {
  return t == TYPE_BLOCK || t == TYPE_PAREN || t == TYPE_PATH || t == TYPE_LIT_PATH ||
         t == TYPE_SET_PATH || t == TYPE_GET_PATH;
}

// The library's values met from the global words: the blocks of the bodies
// (to mark) and every function-like value, named or held in a body, as the
// routines wired in place of placeholder words are (an op! is its
// function's).
struct Walk {
  std::unordered_set<u32> seen;
  std::unordered_set<u32> blocks;
  std::vector<Cell> callables;

  void block(u32 node) {
    if (!blocks.insert(node).second) return;
    u32 n = mem::buffer_of(node)->used() / sizeof(Cell);
    for (u32 k = 0; k < n; ++k) {
      Cell c = mem::buffer_of(node)->cells()[k];
      if (is_block_like(type_of(&c))) block(series_node(&c));
      else if (function::is_callable_cell(type_of(&c))) callables.push_back(c);
    }
  }

  void value(const Cell* v, int depth) {
    Type t = type_of(v);
    if (function::is_callable_cell(t)) callables.push_back(*v);
    if (t == TYPE_FUNCTION) {
      Cell body = *function::more_cell(v, function::MORE_BODY);
      if (type_of(&body) == TYPE_BLOCK) block(series_node(&body));
    } else if (t == TYPE_OBJECT && depth < 3) {
      u32 ctx = object::context_of(v);
      if (!seen.insert(ctx).second) return;
      u32 n = context::word_count(ctx);
      for (u32 i = 0; i < n; ++i) {
        Cell* s = context::slot(ctx, i);
        if (s) {
          Cell c = *s;
          value(&c, depth + 1);
        }
      }
    }
  }
};

}  // namespace

void mark_library_code() {
  Walk walk;
  u32 n = context::word_count(context::global);
  for (u32 i = 0; i < n; ++i) {
    Cell* s = context::slot(context::global, i);
    if (!s) continue;
    Cell c = *s;
    walk.value(&c, 0);
  }
  if (!std::getenv(config::TRACE_LIBRARY_ENV)) {
    // Code compiled before this point took the library's blocks for a script's.
    interp::compiled::forget_all();
    for (u32 node : walk.blocks) mem::buffer_of(node)->flags |= mem::SERIES_LIBRARY;
  }
  // A function's argument types are looked up by the words of its spec at its
  // first call, and kept. Looked up now, they are the library's datatypes and
  // typesets, whatever a script later sets `block!` or `series!` to. (Every
  // value met is held by the context or the body it was found in; making a
  // descriptor allocates, which is why the walk is done first.)
  for (const Cell& f : walk.callables) interp::spec_arguments(&f);
}

}  // namespace qel::library
