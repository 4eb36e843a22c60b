// The compiled form's compiler (eval/interpreter_compiled_ops.hpp): the
// cache of units, and the compiler that reads a block into operations.
#include "eval/interpreter_compiled_ops.hpp"

#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "datatypes/logic.hpp"
#include "datatypes/native.hpp"
#include "datatypes/object.hpp"
#include "datatypes/symbol.hpp"
#include "eval/interpreter_internal.hpp"
#include "eval/interrupt.hpp"
#include "eval/natives.hpp"
#include "eval/transfers.hpp"
#include "runtime/actions.hpp"
#include "runtime/code_epoch.hpp"
#include "runtime/collector.hpp"
#include "runtime/config.hpp"
#include "runtime/startup.hpp"
#include "runtime/words.hpp"
#include "platform/image_state.hpp"

namespace qel::interp::compiled {

// Made once and never destroyed: the units stay reachable to the end.
std::unordered_map<u64, Entry>& g_cache = *new std::unordered_map<u64, Entry>;

UnitGen g_unit_gen = 1;
QEL_IMAGE_KEEP(g_unit_gen);

namespace {
bool g_starting = false;
// Runs by the reference before a block of start-up or of the library is
// compiled: most of them run once or a few times a process (a script's
// loading, the start), where compiling costs more than it saves.
constexpr u8 LIBRARY_RUNS = 4;
}  // namespace

void set_starting(bool on) { g_starting = on; }

namespace {

// A table in front of the cache: one probe of a cache line finds the units
// in use. Sized for the bodies a program runs in turn: each object made from
// a prototype has its own copy of each method, and of the blocks nested in
// them, a body of its own run in turn with the other objects' (a loop over
// 2,000 objects runs some 10,000 blocks: a table of one entry a hash, with
// 8,192 of them, found 40 % of them; the cache's hash table costs a few
// hundred instructions and cache misses more). Four ways a set, each set one
// cache line, the last found put first; 32,768 entries, 512 KiB.
struct Front {
  u32 node = 0;
  // The block's index (below FRONT_STARTS) and a shared unit's binding of
  // it (below FRONT_BINDS): a block whose index or binding is past them is
  // found in the cache only.
  u32 start_bind = 0;
  Unit* unit = nullptr;
  u32 start() const { return start_bind >> FRONT_BIND_BITS; }
  u32 bind() const { return start_bind & (FRONT_BINDS - 1); }
  static constexpr u32 FRONT_BIND_BITS = 20;
  static constexpr u32 FRONT_BINDS = 1u << FRONT_BIND_BITS;
  static constexpr u32 FRONT_STARTS = 1u << (32 - FRONT_BIND_BITS);
};
static_assert(sizeof(Front) == 16);
constexpr u32 FRONT_WAYS = 4;
constexpr u32 FRONT_BITS = 13;
struct alignas(64) FrontSet {
  Front way[FRONT_WAYS];
};
FrontSet g_front[1u << FRONT_BITS];
inline FrontSet& front_set(u32 node, u32 start) {
  // (nodes are 4 bytes apart, and the bodies of one object's functions and
  // their nested blocks take nodes side by side: a multiplicative hash
  // spreads them)
  return g_front[((node >> 2) * 0x9E3779B1u + start * 0x85EBCA77u) >> (32 - FRONT_BITS)];
}
// The block's entry (null: none; an entry without a unit: the block is
// left to the reference).
inline Front* front_find(u32 node, u32 start) {
  FrontSet& set = front_set(node, start);
  for (Front& f : set.way) {
    if (f.node == node && f.start() == start) return &f;
  }
  return nullptr;
}
// The block's unit and binding put first in its set (no unit: the block is
// left to the reference, its entry the cache's until its node is freed).
void front_put(u32 node, u32 start, Unit* u, u32 bind) {
  if (start >= Front::FRONT_STARTS || bind >= Front::FRONT_BINDS) {
    if (Front* f = front_find(node, start)) *f = Front{};
    return;
  }
  FrontSet& set = front_set(node, start);
  u32 at = FRONT_WAYS - 1;
  for (u32 i = 0; i < FRONT_WAYS; ++i) {
    if (set.way[i].node == node && set.way[i].start() == start) {
      at = i;
      break;
    }
  }
  for (; at > 0; --at) set.way[at] = set.way[at - 1];
  set.way[0] = Front{node, (start << Front::FRONT_BIND_BITS) | bind, u};
}
}  // namespace

namespace {
// The units made from each block's cells, by the block's node: a write into
// one puts them back (code::written). Made once and never destroyed,
// as the cache.
std::unordered_map<u32, std::vector<Unit*>>& g_watch = *new std::unordered_map<u32, std::vector<Unit*>>;

void watch(Unit* u) {
  for (const UBlock& b : u->blocks) {
    if (std::find(u->watched.begin(), u->watched.end(), b.node) != u->watched.end()) continue;
    u->watched.push_back(b.node);
    g_watch[b.node].push_back(u);
    code::mark_unit_code(b.node);
  }
}

void unwatch(Unit* u) {
  for (u32 node : u->watched) {
    auto it = g_watch.find(node);
    if (it == g_watch.end()) continue;
    std::vector<Unit*>& units = it->second;
    units.erase(std::remove(units.begin(), units.end(), u), units.end());
    if (units.empty()) g_watch.erase(it);
  }
}
}  // namespace

void delete_unit(Unit* u) {
  unwatch(u);
  delete u;
}

// The unit leaves the cache (its code changed, or its block was freed).
namespace {
// The block's entry leaves the unit (each body a shared unit runs has one).
void clear_entry(const Unit* u, u32 node, u32 start) {
  Front* f = front_find(node, start);
  if (f && f->unit == u) *f = Front{};
  auto it = g_cache.find(key_of(node, start));
  if (it != g_cache.end() && it->second.unit == u) it->second.unit = nullptr;
}
}  // namespace

void retire(Unit* u) {
  if (u->retired) return;
  u->retired = true;
  forget_shape(u);
  ++g_unit_gen;
  const UBlock& b = u->blocks[0];
  clear_entry(u, b.node, b.start);
  for (const Binding& bb : u->bindings) {
    if (bb.live) clear_entry(u, bb.node, bb.start);
  }
  if (u->active == 0) delete_unit(u);
}

void retire_missed(Unit* u) {
  const UBlock& b = u->blocks[0];
  auto it = g_cache.find(key_of(b.node, b.start));
  if (it != g_cache.end() && it->second.unit == u) {
    if (it->second.missed >= MAX_MISSED) return;
    ++it->second.missed;
  }
  retire(u);
}

// Whether the unit's blocks still hold the cells it was made from.
bool unchanged(const Unit* u) {
  for (const UBlock& b : u->blocks) {
    const mem::Buffer* buf = buffer_of(b.node);
    if (buf->used() / sizeof(Cell) != b.count) return false;
    if (b.count > b.start &&
        std::memcmp(buf->cells() + b.start, b.cells.data(), (b.count - b.start) * sizeof(Cell)) != 0) {
      return false;
    }
  }
  return true;
}

// The unit's cells, checked after the code epoch moved: true when they are
// unchanged (the unit then takes the new epoch).
bool still_valid(Unit* u) {
  if (u->epoch == code::epoch) {
#if QEL_CHECKS
    sync_cells(u);
    // A writer into code that forgot to move the epoch.
    if (!unchanged(u)) {
      std::fprintf(stderr, "compiled code changed without the code epoch moving\n");
      std::abort();
    }
#endif
    return true;
  }
  if (u->changed) return false;
  sync_cells(u);
  if (!unchanged(u)) return false;
  u->epoch = code::epoch;
  return true;
}

void sweep_units() {
  for (auto it = g_cache.begin(); it != g_cache.end();) {
    Unit* u = it->second.unit;
    // A body a shared unit runs whose blocks were freed leaves it; when the
    // unit's cells are bound as that body's, they are bound as another's
    // (none: the unit goes).
    if (u && !u->bindings.empty()) {
      u32 bind = it->second.bind;
      if (!binding_live(u, bind)) {
        bool other = false;
        if (bind == u->bound && !u->active) {
          for (u32 i = 0; i < u->bindings.size() && !other; ++i) {
            if (i != bind && binding_live(u, i)) other = bind_unit(u, i);
          }
        }
        if (bind != u->bound) {
          drop_binding(u, bind);
          clear_entry(u, u32(it->first >> 32), u32(it->first));
        }
      }
      u = it->second.unit;
    }
    bool gone = !gc::is_marked(u32(it->first >> 32));
    if (u && !gone) {
      for (const UBlock& b : u->blocks) gone = gone || !gc::is_marked(b.node);
      if (gone) retire(u);
      ++it;
      continue;
    }
    if (gone) {
      if (u) retire(u);
      // (its node may be another block's next)
      if (Front* f = front_find(u32(it->first >> 32), u32(it->first))) *f = Front{};
      it = g_cache.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// ---- the compiler ---------------------------------------------------------------------

// The value a word's slot holds now, when the slot is one a compiled call
// may rely on (the global context, an object); null otherwise (no slot, a
// function's context on the stack, whose values change with every call).
const Cell* stable_value(const Cell* w) {
  u32 ctx = word::context_of(w);
  if (!ctx || word::index_of(w) < 0) return nullptr;
  if (ctx != g_global_ctx && context::record_on_stack(context::record_cell(ctx))) return nullptr;
  return plain_slot(w);
}


// Whether a block of the code can run inside the unit: its ops take the
// unit's rule for the current code (library code leaves the caller's), so
// only a block of the same kind, library code or not, is compiled into it.
inline bool same_code_kind(const Unit& u, const Cell* c) {
  return ((buffer_of(series_node(c))->flags & mem::SERIES_LIBRARY) != 0) == u.library;
}

struct Compiler {
  Unit& u;
  u32 nesting = 0;
  // The blocks inlined in the unit so far (parens, branches, walked
  // blocks, its own), by node and start: a block met again (shared by two
  // places, or holding itself) is entered as a block of its own, never
  // inlined again, so that the unit is no larger than the code it reads.
  std::unordered_set<u64> inlined;
  static u64 block_key(const Cell* block) {
    i32 start = series_index(block);
    return key_of(series_node(block), start < 0 ? 0 : u32(start));
  }
  bool inlined_already(const Cell* block) const { return inlined.count(block_key(block)) != 0; }
  // The parens a frameless expression is being read from, innermost last:
  // one that holds itself is no frameless expression.
  std::vector<u64> pure_parens;
  // The sets compiled so far that may run code (on-change*, a set-path).
  u32 code_sets = 0;
  // The statement compiled now skipped the right operand of an operator
  // the compiled code does not apply: where its word holds no operator when
  // it runs, the statement's values end before the cells compiled for.
  bool skipped = false;

  // A statement of block bi at pos: its values look for operators after
  // them even where no word follows them here when it skips an operand
  // (a statement of an inner block ends where its own code says).
  u32 statement(u32 bi, u32 pos) {
    bool outer = skipped;
    skipped = false;
    u32 p = expression(bi, pos, 0, 0);
    skipped = outer;
    return p;
  }

  u32 emit(const Op& op) {
    u.ops.push_back(op);
    return u32(u.ops.size() - 1);
  }
  u32 here() const { return u32(u.ops.size()); }

  u32 add_block(const Cell* value) {
    UBlock b;
    b.node = series_node(value);
    b.value = *value;
    b.value.header &= ~FLAG_NEW_LINE;
    const mem::Buffer* buf = buffer_of(b.node);
    b.count = buf->used() / sizeof(Cell);
    i32 start = series_index(value);
    b.start = start < 0 ? 0 : u32(start);
    if (b.start > b.count) b.start = b.count;
    b.cells.assign(buf->cells() + b.start, buf->cells() + b.count);
    u.blocks.push_back(std::move(b));
    return u32(u.blocks.size() - 1);
  }

  const Cell& cell(u32 bi, u32 pos) const { return u.blocks[bi].cells[pos - u.blocks[bi].start]; }

  // The field path of a path of words (at most MAX_PATH_WALK, from its
  // head), its cells kept with the unit's (a change to them is a change to
  // the code); ~0u for any other path.
  u32 field_path(const Cell& path) {
    if (series_index(&path) != 0) return ~0u;
    u32 pnode = series_node(&path);
    if (auto it = field_of_node.find(pnode); it != field_of_node.end()) return it->second;
    u32 n = buffer_of(pnode)->used() / sizeof(Cell);
    if (n < 2 || n > MAX_PATH_WALK) return ~0u;
    FieldPath f;
    f.length = n;
    for (u32 e = 0; e < n; ++e) {
      const Cell* el = buffer_of(pnode)->cells() + e;
      if (type_of(el) != TYPE_WORD) return ~0u;
      if (e) f.sym[e] = f.exact[e] = symbol::resolve(word::symbol_of(el));
    }
    f.head = buffer_of(pnode)->cells()[0];
    f.head.header &= ~FLAG_NEW_LINE;
    Cell p = path;
    add_block(&p);
    u.fields.push_back(f);
    field_of_node[pnode] = u32(u.fields.size() - 1);
    return u32(u.fields.size() - 1);
  }
  std::unordered_map<u32, u32> field_of_node;  // the field paths made, by their path's node

  // A set-path the compiled form sets itself: words and integers after its
  // head word (o/f:, a/b/c:, blk/2:, m/key:), at most MAX_PATH_WALK.
  static bool settable_path(const Cell& path) {
    if (series_index(&path) != 0) return false;
    const mem::Buffer* pb = buffer_of(series_node(&path));
    u32 n = pb->used() / sizeof(Cell);
    if (n < 2 || n > MAX_PATH_WALK || type_of(pb->cells()) != TYPE_WORD) return false;
    for (u32 e = 1; e < n; ++e) {
      Type t = type_of(pb->cells() + e);
      if (t != TYPE_WORD && t != TYPE_INTEGER) return false;
    }
    return true;
  }

  // Whether the path now reaches a function, at its end or on the way (a
  // function with refinements, select/case): a call, no data to compute
  // with. (The head word's slot is one a compiled call may rely on.)
  static bool names_function(const Cell& path) {
    u32 pnode = series_node(&path);
    u32 n = buffer_of(pnode)->used() / sizeof(Cell);
    const Cell* v = stable_value(buffer_of(pnode)->cells());
    for (u32 e = 1; v && e < n; ++e) {
      if (is_any_function(type_of(v))) return true;
      if (type_of(v) != TYPE_OBJECT) return false;
      u32 ctx = object::context_of(v);
      i32 i = context::find_word(ctx, word::symbol_of(buffer_of(pnode)->cells() + e), true);
      v = i >= 0 ? context::slot(ctx, u32(i)) : nullptr;
    }
    return v && is_any_function(type_of(v));
  }
  u32 count(u32 bi) const { return u.blocks[bi].count; }

  // Whether the function value is square-root, or the library's sqrt
  // routine: a frameless operand when its argument is one.
  static bool is_square_root(const Cell* v) {
    if (type_of(v) == TYPE_NATIVE) return native::index_of(v) == natives::N_square_root;
    if (type_of(v) != TYPE_ROUTINE) return false;
    const Cell* index = function::more_cell(v, function::MORE_NATIVE);
    return type_of(index) == TYPE_INTEGER && int_of(index) > 0 &&
           routines::entry(u32(int_of(index))) == &natives::square_root_routine;
  }

  // The type the function value tests when it is one of the library's type
  // predicates (a routine that answers whether its one argument is of a
  // type, whatever the argument), else -1.
  static i32 tested_type(const Cell* v) {
    if (type_of(v) != TYPE_ROUTINE) return -1;
    const Cell* index = function::more_cell(v, function::MORE_NATIVE);
    if (type_of(index) != TYPE_INTEGER || int_of(index) <= 0) return -1;
    return natives::tested_type(routines::entry(u32(int_of(index))));
  }

  // A frameless operand at pos (see PureExpr); *after: where it ends.
  bool pure_operand(u32 bi, u32 pos, PureOperand& o, u32 depth, u32* after) {
    if (pos >= count(bi)) return false;
    *after = pos + 1;
    Cell c = cell(bi, pos);
    switch (type_of(&c)) {
      case TYPE_WORD: {
        if (!word::context_of(&c) || word::index_of(&c) < 0) return false;
        const Cell* v = stable_value(&c);
        i32 tested = v ? tested_type(v) : -1;
        if (v && (is_square_root(v) || tested >= 0)) {
          // Its argument is an expression of its own, operators included.
          if (depth >= MAX_PURE_DEPTH) return false;
          Cell fn = *v;
          fn.header &= ~FLAG_NEW_LINE;
          i32 x = pure(bi, pos + 1, false, *after, depth + 1);
          if (x < 0) return false;
          o.kind = tested >= 0 ? PK_TYPE : PK_SQRT;
          o.type = u8(tested >= 0 ? tested : 0);
          o.expr = u32(x);
          o.c = fn;
          o.d = c;
          o.d.header &= ~FLAG_NEW_LINE;
          return true;
        }
        if (v && is_any_function(type_of(v))) return false;
        o.kind = PK_WORD;
        o.c = c;
        o.expr = word::context_of(&c) == g_global_ctx ? u32(word::index_of(&c)) : ~0u;
        return true;
      }
      case TYPE_PAREN: {
        if (depth >= MAX_PURE_DEPTH || !same_code_kind(u, &c)) return false;
        u64 key = block_key(&c);
        if (std::find(pure_parens.begin(), pure_parens.end(), key) != pure_parens.end()) return false;
        u32 pb = add_block(&c);
        if (u.blocks[pb].start >= count(pb)) return false;
        u32 end = 0;
        pure_parens.push_back(key);
        i32 x = pure(pb, u.blocks[pb].start, false, end, depth + 1);
        pure_parens.pop_back();
        if (x < 0 || end != count(pb)) return false;
        o.kind = PK_PAREN;
        o.expr = u32(x);
        return true;
      }
      case TYPE_PATH: {
        if (series_index(&c) == 0 && type_of(buffer_of(series_node(&c))->cells()) == TYPE_WORD &&
            buffer_of(series_node(&c))->used() / sizeof(Cell) >= 2 &&
            type_of(buffer_of(series_node(&c))->cells() + 1) == TYPE_WORD) {
          if (names_function(c)) return false;
          u32 f = field_path(c);
          if (f == ~0u) return false;
          o.kind = PK_FIELD;
          o.expr = f;
          return true;
        }
        u32 pb = add_block(&c);
        if (count(pb) != u.blocks[pb].start + 2) return false;
        const Cell& w = cell(pb, u.blocks[pb].start);
        const Cell& k = cell(pb, u.blocks[pb].start + 1);
        if (type_of(&w) != TYPE_WORD || type_of(&k) != TYPE_INTEGER || !word::context_of(&w)) return false;
        o.kind = PK_PICK;
        o.c = w;
        o.d = k;
        return true;
      }
      case TYPE_UNSET: case TYPE_SET_WORD: case TYPE_SET_PATH: case TYPE_GET_WORD: case TYPE_LIT_WORD:
      case TYPE_GET_PATH: case TYPE_LIT_PATH: case TYPE_OP: case TYPE_FUNCTION: case TYPE_ROUTINE:
      case TYPE_NATIVE: case TYPE_ACTION: case TYPE_ISSUE:
        return false;
      default:
        o.kind = PK_CONST;
        o.c = c;
        o.c.header &= ~FLAG_NEW_LINE;
        return true;
    }
  }

  // either, if or unless at pos with a frameless condition and literal
  // blocks, at least one of them a single frameless expression (the
  // expression's value when its block is chosen): the operand o, p past its
  // last block.
  bool pure_branch(u32 bi, u32 pos, PureOperand& o, u32& p) {
    if (pos >= count(bi)) return false;  // a set-word ending its block
    const Cell w = cell(bi, pos);  // a copy: add_block below grows the unit's blocks
    if (type_of(&w) != TYPE_WORD || !word::context_of(&w) || word::index_of(&w) < 0) return false;
    const Cell* v = stable_value(&w);
    if (!v || type_of(v) != TYPE_NATIVE) return false;
    u32 native = native::index_of(v);
    if (native != natives::N_either && native != natives::N_if_ && native != natives::N_unless) return false;
    u32 blocks = native == natives::N_either ? 2 : 1;
    u32 cond_end = 0;
    i32 cond = pure(bi, pos + 1, false, cond_end, 1);
    if (cond < 0 || cond_end + blocks > count(bi)) return false;
    i32 arms[2];
    for (u32 i = 0; i < blocks; ++i) {
      Cell b = cell(bi, cond_end + i);
      if (type_of(&b) != TYPE_BLOCK || !same_code_kind(u, &b)) return false;
      b.header &= ~FLAG_NEW_LINE;
      u32 pb = add_block(&b);
      u32 end = 0;
      arms[i] = u.blocks[pb].start < count(pb) ? pure(pb, u.blocks[pb].start, false, end, 1) : -1;
      if (arms[i] >= 0 && end != count(pb)) arms[i] = -1;
    }
    if (native == natives::N_if_) arms[1] = ARM_NONE;
    if (native == natives::N_unless) arms[1] = arms[0], arms[0] = ARM_NONE;
    if (arms[0] == -1 && arms[1] == -1) return false;
    o.kind = PK_BRANCH;
    o.expr = u32(cond);
    o.c = *v;
    o.c.header &= ~FLAG_NEW_LINE;
    o.d = w;
    o.d.header &= ~FLAG_NEW_LINE;
    o.arm[0] = arms[0];
    o.arm[1] = arms[1];
    p = cond_end + blocks;
    return true;
  }

  // case at pos with a literal block of frameless conditions, each followed
  // by a literal block of one frameless expression: the operand o, a branch
  // whose false arm is the case of the conditions after its own (none after
  // the last), p past case's block. The conditions and the chosen block run
  // as the native runs them (a false one passes over its block); a block or
  // condition of any other kind leaves the case to the framed form, whose
  // walk it must take from its first condition anyway.
  bool pure_case(u32 bi, u32 pos, PureOperand& o, u32& p) {
    if (pos + 1 >= count(bi)) return false;
    const Cell w = cell(bi, pos);  // (copies: add_block grows the unit's blocks)
    Cell walked = cell(bi, pos + 1);
    if (type_of(&w) != TYPE_WORD || !word::context_of(&w) || word::index_of(&w) < 0) return false;
    const Cell* v = stable_value(&w);
    if (!v || type_of(v) != TYPE_NATIVE || native::index_of(v) != natives::N_case_) return false;
    if (type_of(&walked) != TYPE_BLOCK || !same_code_kind(u, &walked)) return false;
    walked.header &= ~FLAG_NEW_LINE;
    u32 wb = add_block(&walked);
    std::vector<std::pair<i32, i32>> clauses;  // each condition and its block's expression
    for (u32 q = u.blocks[wb].start; q < count(wb);) {
      u32 cond_end = 0;
      i32 cond = pure(wb, q, false, cond_end, 2);
      if (cond < 0 || cond_end >= count(wb)) return false;
      Cell b = cell(wb, cond_end);
      if (type_of(&b) != TYPE_BLOCK || !same_code_kind(u, &b)) return false;
      b.header &= ~FLAG_NEW_LINE;
      u32 pb = add_block(&b);
      u32 end = 0;
      i32 arm = u.blocks[pb].start < count(pb) ? pure(pb, u.blocks[pb].start, false, end, 2) : -1;
      if (arm < 0 || end != count(pb)) return false;
      clauses.emplace_back(cond, arm);
      q = cond_end + 1;
    }
    if (clauses.empty()) return false;
    Cell native = *v;
    native.header &= ~FLAG_NEW_LINE;
    Cell word = w;
    word.header &= ~FLAG_NEW_LINE;
    // From the last condition back: each one's false arm is the rest.
    i32 rest = ARM_NONE;
    for (u32 k = u32(clauses.size()); k-- > 0;) {
      PureOperand clause;
      clause.kind = PK_BRANCH;
      clause.expr = u32(clauses[k].first);
      clause.c = native;
      clause.d = word;
      clause.arm[0] = clauses[k].second;
      clause.arm[1] = rest;
      if (k == 0) {
        o = clause;
        break;
      }
      PureExpr pe;
      pe.first = clause;
      u.pures.push_back(std::move(pe));
      rest = i32(u.pures.size() - 1);
    }
    p = pos + 2;
    return true;
  }

  // A frameless expression from pos: its operand and, unless prefix, the
  // operators after it; answers its index (or -1) and where it ends.
  i32 pure(u32 bi, u32 pos, bool prefix, u32& end, u32 depth = 0) {
    PureExpr pe;
    u32 p = pos + 1;
    u32 after = 0;
    if (depth == 0 && !prefix && (pure_branch(bi, pos, pe.first, p) || pure_case(bi, pos, pe.first, p))) {
      // A branch is a whole expression: no operator is applied after it.
      if (p < count(bi) && type_of(&cell(bi, p)) == TYPE_WORD) {
        const Cell* v = stable_value(&cell(bi, p));
        if (v && type_of(v) == TYPE_OP) return -1;
        pe.check_next = true;
        pe.next = cell(bi, p);
      }
      prefix = true;
    } else if (!pure_operand(bi, pos, pe.first, depth, &after)) {
      return -1;
    } else {
      p = after;
    }
    if (!prefix) {
      while (p < count(bi) && type_of(&cell(bi, p)) == TYPE_WORD) {
        Cell opword = cell(bi, p);
        const Cell* v = stable_value(&opword);
        if (!v || type_of(v) != TYPE_OP) break;
        PureStep step;
        step.op = *v;
        step.op.header &= ~FLAG_NEW_LINE;
        Cell fn = op_function(&step.op);
        step.fast = fast_op(&fn);
        step.opword = opword;
        step.opword.header &= ~FLAG_NEW_LINE;  // (one guard for the word wherever it stands)
        if (word::context_of(&opword) == g_global_ctx && word::index_of(&opword) >= 0) {
          step.global = u32(word::index_of(&opword));
        }
        if (!step.fast || !pure_operand(bi, p + 1, step.rhs, depth, &after)) return -1;
        pe.steps.push_back(step);
        p = after;
      }
      if (p < count(bi) && type_of(&cell(bi, p)) == TYPE_WORD) {
        pe.check_next = true;
        pe.next = cell(bi, p);
      }
    }
    end = p;
    u.pures.push_back(std::move(pe));
    u32 index = u32(u.pures.size() - 1);
    if (depth == 0) {
      u.pures[index].code_at = u32(u.pcode.size());
      guards_seen.clear();
      lower(index, true);
      u.pcode.push_back(PureInstr{P_END});
    }
    return i32(index);
  }

  // The flat code of a frameless expression (its parens' inline).
  void lower_operand(const PureOperand& o, bool rhs) {
    PureInstr in{P_K};
    in.c = o.c;
    switch (o.kind) {
      case PK_CONST: in.code = rhs ? P_RK : P_K; break;
      case PK_WORD:
        in.code = o.expr != ~0u ? (rhs ? P_RG : P_G) : (rhs ? P_RW : P_W);
        in.a = o.expr;
        break;
      case PK_PICK:
        in.code = rhs ? P_RPICK : P_PICK;
        in.d = o.d;
        break;
      case PK_FIELD:
        in.code = rhs ? P_RFIELD : P_FIELD;
        in.a = o.expr;
        break;
      case PK_PAREN:
        if (rhs) u.pcode.push_back(PureInstr{P_SAVE});
        lower(o.expr);
        if (rhs) u.pcode.push_back(PureInstr{P_TOR});
        return;
      case PK_SQRT:
        if (rhs) u.pcode.push_back(PureInstr{P_SAVE});
        guard_function(o);
        lower(o.expr);
        u.pcode.push_back(PureInstr{P_SQRT});
        if (rhs) u.pcode.push_back(PureInstr{P_TOR});
        return;
      case PK_TYPE: {
        if (rhs) u.pcode.push_back(PureInstr{P_SAVE});
        guard_function(o);
        lower(o.expr);
        PureInstr test{P_TYPE};
        test.k = o.type;
        u.pcode.push_back(test);
        if (rhs) u.pcode.push_back(PureInstr{P_TOR});
        return;
      }
      case PK_BRANCH: {
        // The native's word still names it, the condition, then each arm.
        const PureOperand* whole = whole_branch;
        whole_branch = nullptr;
        guard_function(o);
        lower(o.expr);
        u32 choose = u32(u.pcode.size());
        u.pcode.push_back(PureInstr{P_CHOOSE});
        // (the guards an arm checks are not checked on the other's way)
        std::vector<PureInstr> before = guards_seen;
        u32 jump = lower_arm(o.arm[0], whole);
        u.pcode[choose].a = jump + 1;
        u.pcode.push_back(PureInstr{P_JUMP});
        guards_seen = before;
        lower_arm(o.arm[1], whole);
        guards_seen = std::move(before);
        u.pcode[jump].a = u32(u.pcode.size());
        return;
      }
    }
    u.pcode.push_back(in);
  }
  // The guard of a branch's native word: a global's index, else ~0u (the
  // word is looked up).
  static u32 native_guard(const PureOperand& o) {
    return word::context_of(&o.d) == g_global_ctx ? u32(word::index_of(&o.d)) : ~0u;
  }
  // The guard that the word o.d still holds the function o.c.
  void guard_function(const PureOperand& o) {
    PureInstr g{};
    g.a = native_guard(o);
    g.code = g.a != ~0u ? P_GUARDG : P_GUARDW;
    g.c = o.c;
    g.d = o.d;
    guard(g);
  }
  // A guard (P_GUARDG, P_GUARDW), left out when the same one was already
  // checked on every way to here in this expression: nothing runs between
  // the two checks that could change the word.
  void guard(const PureInstr& g) {
    for (const PureInstr& seen : guards_seen) {
      if (seen.code == g.code && seen.a == g.a && std::memcmp(&seen.c, &g.c, sizeof(Cell)) == 0 &&
          std::memcmp(&seen.d, &g.d, sizeof(Cell)) == 0) {
        return;
      }
    }
    guards_seen.push_back(g);
    u.pcode.push_back(g);
  }
  // The guards checked so far on every way through the expression being lowered.
  std::vector<PureInstr> guards_seen;
  // A branch's arm (see PureOperand::arm); answers where the code goes on.
  // (whole: the branch, when it is a whole expression)
  u32 lower_arm(i32 arm, const PureOperand* whole) {
    if (arm >= 0) {
      lower(u32(arm));
    } else {
      PureInstr in{arm == ARM_NONE ? P_K : whole ? P_GIVEUP_KEPT : P_GIVEUP};
      make_none(&in.c);
      if (in.code == P_GIVEUP_KEPT) {
        in.a = native_guard(*whole);
        in.d = whole->d;
      }
      u.pcode.push_back(in);
    }
    return u32(u.pcode.size());
  }
  // The branch being lowered as a whole expression (its arms that give up
  // keep its condition), until its own code begins.
  const PureOperand* whole_branch = nullptr;
  static bool lone(const PureOperand& o) { return o.kind == PK_CONST || o.kind == PK_WORD; }
  static void bin_operand(const PureOperand& o, BinOperand& kind, u32& index, Cell& c) {
    c = o.c;
    if (o.kind == PK_CONST) kind = B_CONST;
    else if (o.expr != ~0u) kind = B_GLOBAL, index = o.expr;
    else kind = B_WORD;
  }
  // Whether the expression is one operator between two lone values.
  static bool bin_shaped(const PureExpr& pe) {
    return pe.steps.size() == 1 && lone(pe.first) && lone(pe.steps[0].rhs);
  }
  // The BinExpr of such an expression: its index in the unit's bins.
  u32 add_bin(const PureExpr& pe) {
    const PureStep& step = pe.steps[0];
    BinExpr b;
    bin_operand(pe.first, b.left, b.left_index, b.lc);
    bin_operand(step.rhs, b.right, b.right_index, b.rc);
    b.guard_global = step.global != ~0u;
    b.guard = step.global;
    b.fast = u8(step.fast);
    b.op = step.op;
    b.opword = step.opword;
    b.check_next = pe.check_next;
    b.next = pe.next;
    bool local = b.left == B_WORD && word::context_of(&b.lc) && word::index_of(&b.lc) >= 0;
    if ((local || b.left == B_GLOBAL) && b.right == B_CONST && type_of(&b.rc) == TYPE_INTEGER && b.guard_global) {
      b.word_int = true;
      b.word_direct = !b.check_next;
    }
    u.bins.push_back(b);
    return u32(u.bins.size() - 1);
  }
  // The BranchExpr of a whole branch expression whose condition and arms
  // allow it (else -1).
  i32 add_branch(const PureExpr& pe) {
    const PureOperand& o = pe.first;
    if (o.kind != PK_BRANCH || !pe.steps.empty() || !bin_shaped(u.pures[o.expr])) return -1;
    BranchExpr br;
    for (u32 i = 0; i < 2; ++i) {
      if (o.arm[i] == ARM_NONE) {
        br.arm[i] = A_NONE;
        continue;
      }
      if (o.arm[i] < 0) {
        br.arm[i] = A_GIVEUP;
        continue;
      }
      const PureExpr& a = u.pures[u32(o.arm[i])];
      if (a.steps.empty() && lone(a.first) && !a.check_next) {
        br.arm[i] = A_LONE;
        bin_operand(a.first, br.lone[i], br.index[i], br.c[i]);
      } else if (bin_shaped(a)) {
        br.arm[i] = A_BIN;
      } else {
        return -1;
      }
    }
    for (u32 i = 0; i < 2; ++i) {
      if (br.arm[i] == A_BIN) br.index[i] = add_bin(u.pures[u32(o.arm[i])]);
    }
    br.guard = native_guard(o);
    br.guard_global = br.guard != ~0u;
    br.native = o.c;
    br.word = o.d;
    br.cond = add_bin(u.pures[o.expr]);
    br.check_next = pe.check_next;
    br.next = pe.next;
    const BinExpr& cb = u.bins[br.cond];
    br.quick = br.guard_global && !br.check_next && cb.word_int && cb.left == B_WORD && !cb.check_next &&
               cb.fast >= 100;
    for (u32 i = 0; i < 2; ++i) {
      bool local = br.arm[i] == A_LONE && br.lone[i] == B_WORD && word::context_of(&br.c[i]) &&
                   word::index_of(&br.c[i]) >= 0;
      bool constant = br.arm[i] == A_LONE && br.lone[i] == B_CONST;
      if (br.arm[i] != A_GIVEUP && !local && !constant) br.quick = false;
    }
    u.branches.push_back(br);
    return i32(u.branches.size() - 1);
  }
  // top: the expression's own code (a paren's is lowered into its parent's).
  void lower(u32 index, bool top = false) {
    PureExpr pe = u.pures[index];  // a copy: the code grows
    if (top && bin_shaped(pe)) {
      u.pures[index].bin = i32(add_bin(pe));
      return;  // (run by eval_pure: no flat code)
    }
    if (top) {
      if (i32 b = add_branch(pe); b >= 0) {
        u.pures[index].branch = b;
        return;  // (run by eval_pure: no flat code)
      }
    }
    if (top && pe.first.kind == PK_BRANCH && pe.steps.empty()) whole_branch = &pe.first;
    lower_operand(pe.first, false);
    for (const PureStep& step : pe.steps) {
      PureInstr g{step.global != ~0u ? P_GUARDG : P_GUARDW};
      g.a = step.global;
      g.c = step.op;
      g.d = step.opword;
      guard(g);
      lower_operand(step.rhs, true);
      static constexpr PureCode by_op[] = {P_FADD, P_FSUB, P_FMUL, P_FDIV};
      bool arith = step.fast >= 1 && step.fast <= OP_DIV + 1;
      PureInstr comb{arith ? by_op[step.fast - 1] : step.fast >= 100 ? P_CMP : P_COMB};
      comb.k = u8(step.fast);
      u.pcode.push_back(comb);
    }
    if (pe.check_next) {
      PureInstr n{P_NEXTW};
      n.c = pe.next;
      u.pcode.push_back(n);
    }
  }

  // A block's statements: O_BLOCK, then each statement, then O_END (a
  // branch inlined in its conditional: O_BBLOCK and O_BEND).
  // (arg: a branch, the conditional's argument that holds it; 0 a paren)
  u32 block(const Cell* value, u8 flags, bool branch = false, u32 arg = 0) {
    inlined.insert(block_key(value));
    u32 bi = add_block(value);
    Op open{branch ? O_BBLOCK : O_BLOCK, flags, u16(bi), u.blocks[bi].start};
    open.e = arg;
    u32 at = emit(open);
    u32 pos = u.blocks[bi].start;
    ++nesting;
    bool all_pure = true;
    std::vector<PureStmt> pure_stmts;
    while (pos < count(bi)) {
      // The first statement needs no O_STMT: the block's opening did its part.
      u32 stmt = pos == u.blocks[bi].start ? here() : emit(Op{O_STMT, 0, 0, pos});
      if (flags & F_MAIN) {
        u.blocks[bi].stmt_pos.push_back(pos);
        u.blocks[bi].stmt_pc.push_back(pos == u.blocks[bi].start ? stmt : stmt + 1);
      }
      u32 pure_end = 0;
      if (all_pure) {
        PureStmt ps;
        ps.pc = stmt;
        Cell c = cell(bi, pos);
        i32 x;
        if (type_of(&c) == TYPE_SET_WORD) {
          x = pure(bi, pos + 1, false, pure_end);
          ps.set = true;
          ps.set_word = c;
          ps.set_word.header &= ~FLAG_NEW_LINE;
        } else if (type_of(&c) == TYPE_SET_PATH) {
          ps.field = field_path(c);
          x = ps.field == ~0u ? -1 : pure(bi, pos + 1, false, pure_end);
        } else {
          x = pure(bi, pos, false, pure_end);
        }
        if (x >= 0 && (ps.set || ps.field != ~0u) && set_feeds_next(c, bi, pure_end)) x = -1;
        if (x < 0) all_pure = false;
        ps.expr = u32(x);
        pure_stmts.push_back(ps);
      }
      u32 p = statement(bi, pos);
      if (p != pure_end) all_pure = false;
      pos = p > pos ? p : pos + 1;
      // Between statements only: O_END empties the frame after the last one.
      if (pos < count(bi)) emit(Op{O_NEXT, 0, 0, pos});
    }
    --nesting;
    // An empty block is one too: it answers unset, and nothing can look
    // while its frame would be open.
    if (all_pure) {
      u.blocks[bi].pure = std::move(pure_stmts);
      u.ops[at].flags |= F_PURE_BLOCK;
    }
    Op close{branch ? O_BEND : O_END, 0, u16(bi), pos};
    close.e = arg;
    u32 end = emit(close);
    u.ops[at].a = end;
    u.ops[at].b = end + 1;
    return at;
  }

  // Whether the word at end, right after a set's value, names the word the
  // set writes (a set-word's own, or a set-path's last): the set may make it
  // an operator, which the reference, looking at the word after the set is
  // made, then applies to the set's value, where the compiled forms look
  // before the set. Such a set looks at that word again after it is made.
  bool set_feeds_next(const Cell& set, u32 bi, u32 end) {
    if (end >= count(bi) || type_of(&cell(bi, end)) != TYPE_WORD) return false;
    const Cell* target = &set;
    if (type_of(&set) == TYPE_SET_PATH) {
      const mem::Buffer* pb = buffer_of(series_node(&set));
      u32 n = pb->used() / sizeof(Cell);
      if (!n) return false;
      target = pb->cells() + (n - 1);
      if (type_of(target) != TYPE_WORD) return false;
    }
    return symbol::resolve(word::symbol_of(target)) == symbol::resolve(word::symbol_of(&cell(bi, end)));
  }

  bool next_is_word(u32 bi, u32 p) { return p < count(bi) && type_of(&cell(bi, p)) == TYPE_WORD; }

  // Whether making the set may run code that re-binds other words: an
  // object's on-change* (a set-word bound to an object, a set-path's field
  // of one) or a paren in a set-path. A set-word bound to a function's
  // context or the global one only writes its slot.
  static bool set_may_run_code(const Cell& set) {
    if (type_of(&set) == TYPE_SET_PATH) return true;
    u32 ctx = word::context_of(&set);
    return ctx && ctx != g_global_ctx && context::kind_of(ctx) == context::KIND_OBJECT;
  }

  // What a path's words reach now: its head word's value, then the fields
  // of objects down to anything else (e: the element after it). Null when
  // the head is not a word or a field is missing.
  static const Cell* path_walk(const Cell& path, u32& e) {
    u32 pnode = series_node(&path);
    u32 pn = buffer_of(pnode)->used() / sizeof(Cell);
    i32 h = series_index(&path);
    if (h < 0 || u32(h) >= pn) return nullptr;
    const Cell* head = buffer_of(pnode)->cells() + h;
    if (type_of(head) != TYPE_WORD) return nullptr;
    const Cell* v = stable_value(head);
    for (e = u32(h) + 1; v && e < pn && type_of(v) == TYPE_OBJECT; ++e) {
      const Cell* el = buffer_of(pnode)->cells() + e;
      if (type_of(el) != TYPE_WORD) break;
      u32 ctx = object::context_of(v);
      i32 i = context::find_word(ctx, word::symbol_of(el), true);
      v = i >= 0 ? context::slot(ctx, u32(i)) : nullptr;
    }
    return v;
  }

  // How far an expression handed to the reference is expected to reach (a
  // guess: the compiled code after it checks where it really ended).
  u32 reach(u32 bi, u32 pos, bool prefix, u32 depth = 0) {
    if (pos >= count(bi) || depth > 32) return pos;
    const Cell& c = cell(bi, pos);
    u32 p = pos + 1;
    switch (type_of(&c)) {
      case TYPE_SET_WORD: case TYPE_SET_PATH:
        return reach(bi, p, false, depth + 1);
      case TYPE_WORD: case TYPE_PATH: {
        // A path: its head word, then fields of objects down to a function
        // (o/in/f), whose refinements (the elements after it) take
        // arguments of their own.
        u32 pnode = 0, e = 0, pn = 0;
        const Cell* v = nullptr;
        if (type_of(&c) == TYPE_PATH) {
          pnode = series_node(&c);
          pn = buffer_of(pnode)->used() / sizeof(Cell);
          v = path_walk(c, e);
        } else {
          v = stable_value(&c);
        }
        if (v && is_function_type(type_of(v))) {
          // (its arguments' description is made at its first call, or
          // here: that may allocate, and only nodes are kept across it)
          Cell fn = *v;
          u32 dn = spec_arguments(&fn);
          u32 n = buffer_of(dn)->used() / sizeof(Cell);
          // The main arguments (from 0), then those of each refinement
          // the path names, in the path's order.
          for (u32 from = 0;;) {
            u32 i = from;
            for (; i < n; ++i) {
              Cell d = buffer_of(dn)->cells()[i];
              if (type_of(&d) == TYPE_REFINEMENT) break;
              if (type_of(&d) != TYPE_TYPESET || arg_kind(&d) == ARG_RETURN) continue;
              p = arg_kind(&d) == ARG_NORMAL ? reach(bi, p, false, depth + 1) : p + 1;
            }
            if (e >= pn) break;
            const Cell* el = buffer_of(pnode)->cells() + e++;
            if (type_of(el) != TYPE_WORD) break;
            u32 sym = symbol::resolve(word::symbol_of(el));
            for (from = 0; from < n; ++from) {
              const Cell* d = buffer_of(dn)->cells() + from;
              if (type_of(d) == TYPE_REFINEMENT && symbol::resolve(word::symbol_of(d)) == sym) break;
            }
            if (from++ >= n) break;
          }
        }
        break;
      }
      default:
        break;
    }
    while (!prefix && p < count(bi) && type_of(&cell(bi, p)) == TYPE_WORD) {
      const Cell* v = stable_value(&cell(bi, p));
      if (!v || type_of(v) != TYPE_OP) break;
      p = reach(bi, p + 1, true, depth + 1);
    }
    return p;
  }

  // A path handed to the reference whose head word holds no object now, a
  // word of the global context or of an object (not a function's local,
  // which has no value until the call): it may hold one when the path runs
  // (a: pick objs i  a/step, the word set in the code before it), and the
  // unit made again then compiles the path as a call through its fields.
  // The generic op keeps the word (c) and asks to be told (b).
  void watch_head(Op& op, const Cell& path) {
    // (its head as the path is at: an empty path, or one past its tail, has
    // none)
    const mem::Buffer* b = buffer_of(series_node(&path));
    i32 at = series_index(&path);
    if (at < 0 || u32(at) >= b->used() / sizeof(Cell)) return;
    const Cell& head = b->cells()[at];
    if (type_of(&head) != TYPE_WORD || !word::context_of(&head) || word::index_of(&head) < 0) return;
    u32 ctx = word::context_of(&head);
    if (ctx != g_global_ctx && context::kind_of(ctx) != context::KIND_OBJECT) return;
    const Cell* v = stable_value(&head);
    if (v && type_of(v) == TYPE_OBJECT) return;
    op.c = head;
    op.c.header &= ~FLAG_NEW_LINE;
    op.b = 1;
  }

  // An expression handed to the reference as a whole.
  u32 generic(u32 bi, u32 pos, u8 flags, u16 k) {
    u32 at = emit(Op{O_GENERIC, flags, k, pos});
    u.ops[at].a = here();
    return reach(bi, pos, flags & F_PREFIX);
  }

  // One expression from pos (flags: F_SUB, F_PREFIX, F_ARG with k); answers
  // where it ends.
  u32 expression(u32 bi, u32 pos, u8 flags, u16 k) {
    if (pos >= count(bi) || nesting > MAX_NESTING) return generic(bi, pos, flags, k);
    Cell c = cell(bi, pos);
    // A frameless form first, when the expression has one (a lone value is
    // as cheap framed: no frame is opened for it).
    u32 pure_end = 0;
    if (type_of(&c) == TYPE_SET_WORD || type_of(&c) == TYPE_SET_PATH) {
      u32 field = type_of(&c) == TYPE_SET_PATH ? field_path(c) : ~0u;
      bool can = type_of(&c) == TYPE_SET_WORD || field != ~0u;
      i32 x = can && pos + 1 < count(bi) ? pure(bi, pos + 1, false, pure_end) : -1;
      u32 p, head = ~0u, framed = 0;
      if (x >= 0) {
        Op op{O_PURESET, flags, u16(x), pos};
        op.b = pure_end;
        op.e = field + 1;  // 0: a set-word
        op.c = c;
        op.c.header &= ~FLAG_NEW_LINE;
        head = emit(op);
        framed = here();
        p = expression_framed(bi, pos, flags, k, c);
        u.ops[head].a = here();
      } else {
        framed = here();
        p = expression_framed(bi, pos, flags, k, c);
      }
      // The reference looks at the word after the value again once the set
      // is made (not after an operator's right operand: its operator
      // combines first and looks after that). Its value's own look was made
      // before the set, which may make that word an operator: the set's
      // own word, or any word when the set may run code. The value may end
      // elsewhere than compiled (a word that holds a function only when it
      // runs, a function of other arguments): unless it is a lone literal,
      // a set that may run code looks where it really ended even when no
      // word follows it here (at a word bound to nothing, which names no
      // operator, when it ends where compiled).
      bool feeds = !(flags & F_PREFIX) && set_feeds_next(c, bi, p);
      bool lone_literal = here() == framed + 3 && (u.ops[framed + 1].code == O_CONST ||
                                                   u.ops[framed + 1].code == O_LITW || u.ops[framed + 1].code == O_GETW);
      bool look = next_is_word(bi, p) || !lone_literal;
      if (set_may_run_code(c)) ++code_sets;
      if (!(flags & F_PREFIX) && (feeds || (look && set_may_run_code(c)))) {
        Op op{O_NOOP, u8(flags & F_SUB), 0, p};
        if (next_is_word(bi, p)) {
          op.d = cell(bi, p);
        } else {
          op.d.header = TYPE_WORD;
          word::set_binding(&op.d, 0, -1);
        }
        u32 at = emit(op);
        u.ops[at].a = here();
        // (a frameless set ran no code: only a value that names an
        // operator itself needs the look)
        if (head != ~0u && !feeds) u.ops[head].a = here();
      }
      return p;
    } else {
      i32 x = pure(bi, pos, flags & F_PREFIX, pure_end);
      if (x >= 0) {
        const PureExpr& pe = u.pures[u32(x)];
        // (a branch as a statement: tried as the block's frameless
        // statement, or not at all)
        // (a lone pick is as cheap framed: O_PICK)
        if (!pe.steps.empty() || pe.first.kind == PK_PAREN || pe.first.kind == PK_SQRT ||
            pe.first.kind == PK_TYPE || (pe.first.kind == PK_PICK && !pick_path(c)) ||
            (pe.first.kind == PK_BRANCH && (flags & F_SUB))) {
          Op op{O_PURE, flags, u16(x), pos};
          op.b = pure_end;
          u32 head = emit(op);
          u32 p = expression_framed(bi, pos, flags, k, c);
          u.ops[head].a = here();
          return p;
        }
      }
    }
    return expression_framed(bi, pos, flags, k, c);
  }

  u32 expression_framed(u32 bi, u32 pos, u8 flags, u16 k, const Cell& c) {
    u32 at = here();
    u32 p = pos + 1;
    switch (type_of(&c)) {
      case TYPE_SET_WORD: {
        Op op{O_SET, flags, k, pos};
        op.c = c;
        op.c.header &= ~FLAG_NEW_LINE;
        emit(op);
        if (p < count(bi)) p = expression(bi, p, F_SUB, 0);
        Op done{O_SETDONE, flags, 0, pos};
        done.c = op.c;
        u.ops[at].b = emit(done);
        u.ops[at].a = here();
        return p;  // the value took the operators that follow
      }
      case TYPE_PAREN: {
        if (!same_code_kind(u, &c)) return generic(bi, pos, flags, k);
        Op op{O_PAREN, flags, k, pos};
        op.c = c;
        op.c.header &= ~FLAG_NEW_LINE;
        emit(op);
        // Its block follows, inlined (e), unless blocks nest too deep here or
        // it was inlined already (its unit is entered).
        u32 end = 0;
        if (nesting < MAX_NESTING && !inlined_already(&op.c)) {
          u.ops[at].e = 1;
          Cell b = op.c;
          end = u.ops[block(&b, 0, true)].a;
        }
        u.ops[at].b = emit(Op{O_PARENDONE, flags, 0, pos});
        if (end) u.ops[end].b = u.ops[at].b;
        break;
      }
      case TYPE_WORD: {
        const Cell* v = stable_value(&c);
        if (v && is_function_type(type_of(v))) {
          Cell fn = *v;
          return call(bi, pos, flags, k, c, fn);
        }
        // A local of the running function (an argument given a function):
        // compiled for what it holds now, and called for whatever function
        // of the same arguments it holds at each run.
        const Cell* local = v ? nullptr : plain_slot(&c);
        if (local && is_function_type(type_of(local))) {
          Cell fn = *local;
          fn.header &= ~FLAG_NEW_LINE;
          return call(bi, pos, flags, k, c, fn);
        }
        Op op{O_WORD, flags, k, pos};
        op.c = c;
        emit(op);
        if (v && type_of(v) == TYPE_OP) {  // raises at run time
          u.ops[at].a = here();
          return p;
        }
        break;
      }
      case TYPE_GET_WORD: {
        Op op{O_GETW, flags, k, pos};
        op.c = c;
        op.c.header = TYPE_WORD;
        emit(op);
        break;
      }
      case TYPE_LIT_WORD: {
        Op op{O_LITW, flags, k, pos};
        op.c = c;
        op.c.header &= ~FLAG_NEW_LINE;
        set_type(&op.c, TYPE_WORD);
        emit(op);
        break;
      }
      case TYPE_PATH: {
        u32 end = path_call(bi, pos, flags, k, c);
        if (end != NONE_POS) return end;
        if (pick_path(c)) {
          Op op{O_PICK, flags, k, pos};
          op.c = buffer_of(series_node(&c))->cells()[0];
          op.c.header &= ~FLAG_NEW_LINE;
          op.d = buffer_of(series_node(&c))->cells()[1];
          op.d.header &= ~FLAG_NEW_LINE;
          emit(op);
          break;
        }
        // A path that walks objects to a function the compiled call does
        // not make (refinements after it): the reference calls it, its
        // arguments counted to find where it ends.
        u32 walked = 0;
        const Cell* reached = path_walk(c, walked);
        if (!data_path(c) || (reached && is_function_type(type_of(reached)))) {
          u32 at = here();
          u32 end = generic(bi, pos, flags, k);
          watch_head(u.ops[at], c);
          return end;
        }
        Op op{O_GETPATH, flags, k, pos};
        op.c = c;
        op.c.header &= ~FLAG_NEW_LINE;
        op.b = field_path(c);
        emit(op);
        break;
      }
      case TYPE_FUNCTION: case TYPE_ROUTINE: case TYPE_NATIVE: case TYPE_ACTION: {
        u32 end = literal_call(bi, pos, flags, k, c);
        return end != NONE_POS ? end : generic(bi, pos, flags, k);
      }
      case TYPE_SET_PATH: {
        if (!settable_path(c)) return generic(bi, pos, flags, k);
        Op op{O_SETPATH, flags, k, pos};
        op.c = c;
        op.c.header &= ~FLAG_NEW_LINE;
        op.e = field_path(c);  // ~0u: the set is made as the reference makes it
        emit(op);
        if (p < count(bi)) p = expression(bi, p, F_SUB, 0);
        Op done{O_SETPATHDONE, flags, 0, pos};
        done.c = op.c;
        done.e = op.e;
        u.ops[at].b = emit(done);
        u.ops[at].a = here();
        return p;  // the value took the operators that follow
      }
      case TYPE_GET_PATH: case TYPE_LIT_PATH: case TYPE_ISSUE:
      case TYPE_OP: case TYPE_UNSET:
        return generic(bi, pos, flags, k);
      default: {
        Op op{O_CONST, flags, k, pos};
        op.c = c;
        op.c.header &= ~FLAG_NEW_LINE;
        emit(op);
        break;
      }
    }
    p = operators(bi, p, flags);
    u.ops[at].a = here();
    return p;
  }

  // The infix operators after a value at p (none with F_PREFIX).
  // (anyway: look after the value even when no word follows it here)
  u32 operators(u32 bi, u32 p, u8 flags, bool anyway = false) {
    if (flags & F_PREFIX) return p;
    u8 mode = flags & F_SUB;
    // (this expression's operators: its operands' own ops end elsewhere)
    std::vector<u32> own;
    while (p < count(bi) && type_of(&cell(bi, p)) == TYPE_WORD) {
      Cell opword = cell(bi, p);
      const Cell* v = stable_value(&opword);
      if (!v || type_of(v) != TYPE_OP) break;
      Cell slot = *v;
      Cell fn = op_function(&slot);
      int fast = fast_op(&fn);
      const CallShape* s = nullptr;
      if (fast) {
        spec_arguments(&fn);  // may allocate: nothing read from a buffer is kept
        s = infix_shape(&fn);
      }
      if (!s) {
        // An operator the compiled code does not apply: the look at its
        // word hands it and the operators after it to the reference, and
        // the code after them is compiled for where they end (else the
        // look after an enclosing call's value would be compiled at a cell
        // of the right operand, and missed). Where the word holds no
        // operator when it runs, the value ends at the word instead: the
        // values that enclose it look after them wherever they end.
        skipped = true;
        Op op{O_NOOP, mode, 0, p};
        op.d = opword;
        own.push_back(emit(op));
        p = reach(bi, p + 1, true);
        while (p < count(bi) && type_of(&cell(bi, p)) == TYPE_WORD) {
          const Cell* w = stable_value(&cell(bi, p));
          if (!w || type_of(w) != TYPE_OP) break;
          p = reach(bi, p + 1, true);
        }
        for (u32 i : own) u.ops[i].a = here();
        return p;
      }
      u32 ci = add_call(*s, fn);
      Op op{O_OP, mode, u16(fast), p};
      op.b = ci;
      op.c = slot;
      op.c.header &= ~FLAG_NEW_LINE;
      op.d = opword;
      u32 at = emit(op);
      own.push_back(at);
      p = expression(bi, p + 1, F_PREFIX | F_SUB, 0);
      Op done{O_OPDONE, mode, u16(fast), p};
      done.b = ci;
      u.ops[at].e = emit(done);
    }
    if (p < count(bi) && type_of(&cell(bi, p)) == TYPE_WORD) {
      Op op{O_NOOP, mode, 0, p};
      op.d = cell(bi, p);
      own.push_back(emit(op));
    } else if (anyway || skipped) {
      // (at a word bound to nothing, which names no operator, when the
      // value ends where compiled)
      Op op{O_NOOP, mode, 0, p};
      op.d.header = TYPE_WORD;
      word::set_binding(&op.d, 0, -1);
      own.push_back(emit(op));
    }
    for (u32 i : own) u.ops[i].a = here();
    return p;
  }

  u32 add_call(const CallShape& s, const Cell& fn) {
    CallInfo ci;
    switch (type_of(&fn)) {
      case TYPE_NATIVE: ci.kind = K_NATIVE; break;
      case TYPE_ACTION: ci.kind = K_ACTION; break;
      case TYPE_FUNCTION: ci.kind = K_FUNCTION; break;
      default: ci.kind = K_ROUTINE; break;
    }
    if (ci.kind == K_NATIVE || ci.kind == K_ACTION) ci.index = native::index_of(&fn);
    ci.desc = s.desc;
    ci.args = s.args;
    ci.native_refs = s.native_refs;
    ci.fill = s.fill;
    ci.fill_false = s.fill_false;
    ci.locals = s.locals;
    for (u32 i = 0; i < SHAPE_ARGS; ++i) {
      ci.word_index[i] = s.word_index[i];
      ci.accepts[i] = s.accepts[i];
    }
    ci.set_refs();
    u.calls.push_back(ci);
    return u32(u.calls.size() - 1);
  }

  // A call of the function fn, which the word at pos held.
  u32 call(u32 bi, u32 pos, u8 flags, u16 k, const Cell& word, const Cell& fn) {
    Type t = type_of(&fn);
    bool native_like = t == TYPE_NATIVE || t == TYPE_ACTION;
    u32 desc = spec_arguments(&fn);  // may allocate
    const CallShape& s = call_shape(desc, native_like);
    if (!s.usable) return generic(bi, pos, flags, k);
    u8 kinds[SHAPE_ARGS];
    std::memcpy(kinds, s.kind, sizeof kinds);
    bool all_evaluated = true;
    for (u32 a = 0; a < s.args; ++a) all_evaluated = all_evaluated && kinds[a] == ARG_NORMAL;
    u32 ci = add_call(s, fn);
    u.calls[ci].dyn_ok = all_evaluated;  // (call_with clears it when it inlines the native's blocks)
    return call_with(bi, pos, flags, k, word, fn, ci, kinds);
  }

  static constexpr u32 NONE_POS = ~0u;

  // A call of the function value the code holds at pos (as the library's
  // routines are placed in its bodies), its frame named as the reference
  // names it.
  u32 literal_call(u32 bi, u32 pos, u8 flags, u16 k, const Cell& value) {
    u32 at = 0;
    return value_call(bi, pos, flags, k, value, g_anon_word, O_LITCALL, [] {}, &at);
  }

  // The call of the function value fn, its frame named by the word given as
  // the reference names it; its op gets the code given. prepare runs once
  // the call's record is added, before its ops (what the op reads besides);
  // *at is where the op stands.
  template <class Prepare>
  u32 value_call(u32 bi, u32 pos, u8 flags, u16 k, Cell fn, const Cell& name, u8 code, Prepare prepare,
                 u32* at) {
    fn.header &= ~FLAG_NEW_LINE;
    Type t = type_of(&fn);
    u32 desc = spec_arguments(&fn);  // may allocate
    const CallShape& s = call_shape(desc, t == TYPE_NATIVE || t == TYPE_ACTION);
    if (!s.usable) return NONE_POS;
    u8 kinds[SHAPE_ARGS];
    std::memcpy(kinds, s.kind, sizeof kinds);
    u32 ci = add_call(s, fn);
    // A path through objects to a function may reach another function of
    // the same arguments (objects made alike each hold their own copy):
    // called as compiled (call_with clears it when it inlines the native's
    // blocks).
    if (code == O_PATHCALL) {
      bool all_evaluated = true;
      for (u32 a = 0; a < s.args; ++a) all_evaluated = all_evaluated && kinds[a] == ARG_NORMAL;
      u.calls[ci].dyn_ok = all_evaluated;
    }
    prepare();
    *at = here();
    u32 p = call_with(bi, pos, flags, k, name, fn, ci, kinds);
    u.ops[*at].code = code;
    return p;
  }

  // A path of words at its head whose head word may hold an object or an
  // event (what it holds is read at each run): a value read through fields.
  // A path of a bound word and an integer (O_PICK).
  static bool pick_path(const Cell& path) {
    if (type_of(&path) != TYPE_PATH || series_index(&path) != 0) return false;
    const mem::Buffer* pb = buffer_of(series_node(&path));
    if (pb->used() / sizeof(Cell) != 2) return false;
    const Cell* w = pb->cells();
    return type_of(w) == TYPE_WORD && word::context_of(w) && type_of(w + 1) == TYPE_INTEGER;
  }

  static bool data_path(const Cell& path) {
    if (series_index(&path) != 0) return false;
    const mem::Buffer* pb = buffer_of(series_node(&path));
    u32 n = pb->used() / sizeof(Cell);
    if (n < 2 || n > MAX_PATH_WALK) return false;
    for (u32 e = 0; e < n; ++e)
      if (type_of(pb->cells() + e) != TYPE_WORD) return false;
    const Cell* v = stable_value(pb->cells());
    return !v || type_of(v) == TYPE_OBJECT || type_of(v) == TYPE_EVENT;
  }

  // A path whose head word holds a native, an action or a function and
  // whose other elements are words naming distinct refinements of it: a call
  // with those refinements on, their arguments after the others, as the
  // reference takes them (a native finds them on the stack in the path's
  // order; a function's flag and argument slots are filled as each is
  // fetched). NONE_POS when the path is anything else (the reference runs
  // it).
  u32 path_call(u32 bi, u32 pos, u8 flags, u16 k, const Cell& path) {
    if (series_index(&path) != 0) return NONE_POS;
    u32 pnode = series_node(&path);
    u32 n = buffer_of(pnode)->used() / sizeof(Cell);
    if (n < 2 || n - 1 > MAX_PATH_REFS) return NONE_POS;
    Cell word = buffer_of(pnode)->cells()[0];
    if (type_of(&word) != TYPE_WORD) return NONE_POS;
    word.header &= ~FLAG_NEW_LINE;
    const Cell* v = stable_value(&word);
    if (v && type_of(v) == TYPE_OBJECT) return object_path_call(bi, pos, flags, k, path, word, *v);
    if (!v || (type_of(v) != TYPE_NATIVE && type_of(v) != TYPE_ACTION && type_of(v) != TYPE_FUNCTION)) {
      return NONE_POS;
    }
    Cell fn = *v;
    bool native_like = type_of(&fn) != TYPE_FUNCTION;
    u32 desc = spec_arguments(&fn);  // may allocate: the cells are read after it
    const CallShape& s = call_shape(desc, native_like);
    if (!s.usable) return NONE_POS;
    u8 kinds[SHAPE_ARGS];
    std::memcpy(kinds, s.kind, sizeof kinds);
    CallInfo extra;  // the refinements' arguments and positions
    u32 nargs = s.args, at = s.args;
    u32 dn = buffer_of(desc)->used() / sizeof(Cell);
    for (u32 e = 1; e < n; ++e) {
      const Cell* el = buffer_of(pnode)->cells() + e;
      if (type_of(el) != TYPE_WORD) return NONE_POS;
      u32 sym = symbol::resolve(word::symbol_of(el));
      // r: the refinement's rank; fill: the cells a function's frame holds
      // after its main arguments, up to the refinement's flag.
      u32 r = 0, wi = 0, di = 0, fill = 0;
      bool in_refs = false;
      for (; di < dn; ++di) {
        const Cell* d = buffer_of(desc)->cells() + di;
        if (type_of(d) == TYPE_TYPESET) {
          ++wi;
          if (in_refs && arg_kind(d) != ARG_RETURN) ++fill;
        }
        if (type_of(d) != TYPE_REFINEMENT) continue;
        ++wi;
        if (symbol::resolve(word::symbol_of(d)) == sym) break;
        ++r;
        ++fill;
        in_refs = true;
      }
      if (di == dn || r >= u32(MAX_REFINEMENTS) || s.args + fill + 1 + SHAPE_ARGS > 255) return NONE_POS;
      extra.ref_slot[extra.path_refs] = u8(s.args + fill);
      for (u32 j = 0; j < extra.path_refs; ++j) {
        if (extra.ref_index[j] == r) return NONE_POS;  // twice: the reference raises
      }
      extra.ref_index[extra.path_refs] = u8(r);
      extra.ref_at[extra.path_refs] = u8(at);
      ++extra.path_refs;
      for (++di; di < dn; ++di) {
        const Cell* d = buffer_of(desc)->cells() + di;
        if (type_of(d) != TYPE_TYPESET || arg_kind(d) == ARG_RETURN) break;
        if (nargs >= SHAPE_ARGS) return NONE_POS;
        kinds[nargs] = u8(arg_kind(d));
        extra.word_index[nargs] = u8(wi++);
        extra.accepts[nargs] = type_mask(d);
        ++nargs;
        ++at;
      }
    }
    u32 ci = add_call(s, fn);
    CallInfo& info = u.calls[ci];
    for (u32 a = s.args; a < nargs; ++a) {
      info.word_index[a] = extra.word_index[a];
      info.accepts[a] = extra.accepts[a];
    }
    info.args = u8(nargs);
    info.path_refs = extra.path_refs;
    info.fill_early = !native_like;
    std::memcpy(info.ref_index, extra.ref_index, sizeof info.ref_index);
    std::memcpy(info.ref_at, extra.ref_at, sizeof info.ref_at);
    std::memcpy(info.ref_slot, extra.ref_slot, sizeof info.ref_slot);
    info.set_refs();
    info.path_block = add_block(&path);  // the path's cells are checked as the code's are
    return call_with(bi, pos, flags, k, word, fn, ci, kinds);
  }

  // A path of words from the head word, which holds the object obj, through
  // objects to a function value at its end (o/f, system/view/platform/redraw):
  // the call of that value the reference makes after walking the path, its
  // frame named by the path's last word and its errors by the path. The
  // head word and every field on the way are read
  // again at run time and must still hold the values they hold now (the
  // path's cells are checked as the code's are).
  u32 object_path_call(u32 bi, u32 pos, u8 flags, u16 k, const Cell& path, const Cell& head,
                       const Cell& obj) {
    u32 pnode = series_node(&path);
    u32 n = buffer_of(pnode)->used() / sizeof(Cell);
    if (n > MAX_PATH_WALK) return NONE_POS;
    PathWalk w;
    w.head = head;
    w.length = n;
    w.values[0] = obj;
    for (u32 e = 1; e < n; ++e) {
      const Cell& parent = w.values[e - 1];
      Cell el = buffer_of(pnode)->cells()[e];
      if (type_of(&parent) != TYPE_OBJECT || type_of(&el) != TYPE_WORD) return NONE_POS;
      // The field as the object's path step finds it: the element's own
      // binding when it is to this object, else its spelling.
      u32 ctx = object::context_of(&parent);
      i32 bound = word::index_of(&el);
      i32 i = word::context_of(&el) == ctx && bound >= 0 && u32(bound) < context::word_count(ctx)
                  ? bound
                  : context::find_word(ctx, word::symbol_of(&el), true);
      const Cell* field = i >= 0 ? context::slot(ctx, u32(i)) : nullptr;
      if (!field) return NONE_POS;
      w.index[e] = u32(i);
      w.values[e] = *field;
      w.values[e].header &= ~FLAG_NEW_LINE;
    }
    Cell fn = w.values[n - 1];
    if (!is_function_type(type_of(&fn))) return NONE_POS;
    // The walk's index is taken before the arguments are compiled: a path
    // call among them adds walks of its own.
    u32 at = 0, walk = 0;
    Cell name = buffer_of(pnode)->cells()[n - 1];
    name.header &= ~FLAG_NEW_LINE;
    u32 p = value_call(bi, pos, flags, k, fn, name, O_PATHCALL, [&] {
      u.calls.back().path_block = add_block(&path);
      u.walks.push_back(w);
      walk = u32(u.walks.size() - 1);
    }, &at);
    if (p != NONE_POS) u.ops[at].e = walk;
    return p;
  }

  // Argument a of call ci from p, its type checked (kinds: how each
  // argument is taken); answers where it ends.
  u32 argument(u32 bi, u32 p, u32 ci, u32 a, const u8* kinds) {
    if (kinds[a] == ARG_NORMAL) {
      u32 first = here();
      p = expression(bi, p, F_SUB | F_ARG, u16(a));
      u8 code = u.ops[first].code;
      if (code == O_PURE) {
        // The frameless form checks the type itself and goes on after
        // the framed form's check.
        u.ops[first].flags |= F_CHECK;
        u.ops[first].accepts = u.calls[ci].accepts[a];
        u.ops[first].e = ci;
        u.ops[first].spare = a;
        u.ops[first].a = here() + 1;
      }
      if (here() == first + 1 && (code == O_CONST || code == O_WORD || code == O_GETW || code == O_LITW ||
                                  code == O_GETPATH || code == O_PICK)) {
        // A lone value checks its type itself. A literal of a type the
        // function takes needs no check (nor does it for another function a
        // dyn call makes: that takes those types too); what the reference
        // makes of the cell instead, once the code changed under it, is
        // checked (accepts, without F_CHECK).
        u64 accepts = u.calls[ci].accepts[a];
        if (code != O_CONST || !((accepts >> (u32(type_of(&u.ops[first].c)) & 63)) & 1))
          u.ops[first].flags |= F_CHECK;
        u.ops[first].accepts = accepts;
        u.ops[first].e = ci;
        return p;
      }
    } else {
      Op q{O_QUOTE, u8(kinds[a] == ARG_LITERAL ? F_LITERAL : 0), u16(a), p};
      q.e = ci;
      if (p < count(bi)) {
        q.c = cell(bi, p);
        Type qt = type_of(&q.c);
        if (kinds[a] == ARG_QUOTED && (qt == TYPE_PAREN || qt == TYPE_GET_WORD || qt == TYPE_GET_PATH)) {
          q.flags |= F_EVALUATES;
        }
      } else {
        q.flags |= F_EVALUATES;
      }
      q.flags |= F_CHECK;
      q.accepts = u.calls[ci].accepts[a];
      emit(q);
      return p + 1;
    }
    Op check{O_ARGCHECK, 0, u16(a), p};
    check.a = u32(u.calls[ci].accepts[a]);
    check.b = u32(u.calls[ci].accepts[a] >> 32);
    check.e = ci;
    emit(check);
    return p;
  }

  // The op (code) of a native at pos that reads its literal block itself:
  // c the block, a its block in the unit (read as the unit's code, never
  // inlined again).
  Op walk_op(OpCode code, u32 native, u32 pos, const Cell& block) {
    Op op{code, 0, u16(native), pos};
    op.c = block;
    inlined.insert(block_key(&op.c));
    op.a = add_block(&op.c);
    return op;
  }

  // case's walk of its literal block (the native's call ci at pos): each
  // condition, from where the one before ends and the cell after it (the
  // branch a false condition passes over) begins, then the branch it
  // chooses: a block, inlined in the case's call as a conditional's branch
  // (or entered, when it cannot be inlined here), or any other value,
  // evaluated as an expression. A true condition ends the walk with its
  // branch. ends: the ops that go on to the call's O_CALLDONE.
  void case_ops(u32 native, u32 ci, u32 pos, const Cell& walked, std::vector<u32>& ends) {
    Op w = walk_op(O_CASE, native, pos, walked);
    u32 wb = w.a;
    u32 case_at = emit(w);
    std::vector<u32> tests;
    ++nesting;
    for (u32 q = u.blocks[wb].start; q < count(wb);) {
      if (!tests.empty()) u.ops[tests.back()].a = here();
      // A condition that has a frameless form is tried so first, its value
      // left in the native's base as the framed form leaves it.
      u32 pure_end = 0, head = ~0u;
      if (i32 x = pure(wb, q, false, pure_end); x >= 0) {
        Op op{O_PURE, 0, u16(x), q};
        op.b = pure_end;
        head = emit(op);
      }
      emit(Op{O_WSTMT, 0, u16(native), q});
      u32 end = statement(wb, q);
      end = end > q ? end : q + 1;
      emit(Op{O_CCLOSE, 0, u16(native), end});
      u32 test = emit(Op{O_CTEST, 0, u16(native), end});
      if (head != ~0u) u.ops[head].a = test;
      tests.push_back(test);
      q = end + 1;
      if (end >= count(wb)) break;  // (no branch: the test raises)
      Cell branch = cell(wb, end);
      branch.header &= ~FLAG_NEW_LINE;
      if (type_of(&branch) != TYPE_BLOCK) {
        u.ops[test].b = CASE_VALUE;
        emit(Op{O_WSTMT, 0, u16(native), end});
        statement(wb, end);
        emit(Op{O_CANSWER, 0, 0, end});
      } else if (nesting < MAX_NESTING && same_code_kind(u, &branch) && !inlined_already(&branch)) {
        u.ops[test].b = CASE_INLINED;
        u32 at = block(&branch, 0, true, 1);
        u.ops[at].e = 0;  // (no argument holds the block)
        ends.push_back(u.ops[at].a);
      } else {
        u.ops[test].b = CASE_ENTERED;
        Op enter{O_CENTER, 0, 0, end};
        enter.c = branch;
        ends.push_back(emit(enter));
      }
    }
    --nesting;
    u.ops[tests.back()].a = emit(Op{O_CANSWER, 0, 1, pos});
    u.ops[case_at].e = emit(Op{O_WALKEND, 0, u16(native), pos});
    u.ops[case_at].spare = here();
    emit(Op{O_INVOKE, 0, u16(ci), pos});
  }

  // switch's block of cases (the native's call ci at pos): O_SWITCH, which
  // finds the branch the value chooses, then each block of the cases,
  // entered as the native runs it through a unit of its own that its op
  // keeps (inlined here, the guards its calls miss would count against
  // this unit), then the native's own call for another block. ends: the
  // ops that go on to the call's O_CALLDONE.
  void switch_ops(u32 native, u32 ci, u32 pos, const Cell& cases, std::vector<u32>& ends) {
    Op sw = walk_op(O_SWITCH, native, pos, cases);
    u32 wb = sw.a;
    sw.e = u32(u.switches.size());
    u.switches.emplace_back();
    u32 switch_at = emit(sw);
    u32 start = u.blocks[wb].start, n = count(wb) > start ? count(wb) - start : 0;
    std::vector<u32> canonical(n, 0), branch(n, 0);
    for (u32 i = 0; i < n; ++i) {
      Cell c = cell(wb, start + i);
      c.header &= ~FLAG_NEW_LINE;
      if (type_of(&c) != TYPE_BLOCK) {
        if (natives::switch_by_symbol(type_of(&c))) canonical[i] = symbol::resolve(word::symbol_of(&c));
        continue;
      }
      Op enter{O_CENTER, 0, 0, pos};
      enter.c = c;
      enter.e = 1;
      branch[i] = emit(enter);
      ends.push_back(branch[i]);
    }
    // A value found at a cell runs the first block after it.
    for (u32 i = n, next = 0; i-- > 0;) {
      if (branch[i]) next = branch[i];
      else branch[i] = next;
    }
    u.switches[sw.e] = SwitchTable{std::move(canonical), std::move(branch)};
    u.ops[switch_at].spare = here();
    emit(Op{O_INVOKE, 0, u16(ci), pos});
  }

  // The call's operations, for the call info ci (kinds: how each argument
  // is taken).
  u32 call_with(u32 bi, u32 pos, u8 flags, u16 k, const Cell& word, const Cell& fn, u32 ci, const u8* kinds) {
    Type t = type_of(&fn);
    Op op{O_CALL, flags, u16(ci), pos};
    op.c = fn;
    op.d = word;
    if (!frameless_candidate(fn, u.calls[ci])) op.gen_d = GAVE_UP_LIMIT;
    u32 at = emit(op);
    u32 p = pos + 1;
    u32 nargs = u.calls[ci].args;
    u32 arg_at[SHAPE_ARGS] = {};
    // A call through a path of refinements. A function's frame gets the
    // cells of all its refinements after its main arguments, then each
    // refinement named is turned on and its arguments fetched into their
    // slots, as the reference fills the frame. Before each refinement and
    // before the call, when arguments were fetched since the last look, the
    // path is checked: an argument may have changed it.
    u32 path_refs = u.calls[ci].path_refs;
    bool fills = u.calls[ci].fill_early;
    u32 main_args = path_refs ? u.calls[ci].ref_at[0] : nargs, next_ref = 0, looked = 0;
    auto look = [&](u32 a) {
      if (a == looked) return;
      looked = a;
      Op check{O_REFCHECK, 0, u16(ci), p};
      check.spare = next_ref;
      emit(check);
    };
    auto ref_boundary = [&](u32 a) {
      if (!path_refs || a < main_args) return;
      for (; next_ref < path_refs && u.calls[ci].ref_at[next_ref] == a; ++next_ref) {
        if (fills && next_ref == 0) emit(Op{O_REFS, 0, u16(ci), p});
        look(a);
        if (!fills) continue;
        Op on{O_REFON, 0, u16(ci), p};
        on.a = u.calls[ci].ref_slot[next_ref];
        emit(on);
      }
      if (a == nargs) look(a);
    };
    // The slot of argument a of a refinement (0: a main argument).
    auto ref_arg_slot = [&](u32 a) -> u32 {
      if (!fills || a < main_args) return 0;
      const CallInfo& c = u.calls[ci];
      u32 j = 0;
      while (j + 1 < c.path_refs && c.ref_at[j + 1] <= a) ++j;
      return c.ref_slot[j] + 1 + (a - c.ref_at[j]);
    };
    u32 sets_before = code_sets;
    for (u32 a = 0; a < nargs; ++a) {
      ref_boundary(a);
      arg_at[a] = p;
      p = argument(bi, p, ci, a, kinds);
      if (u32 slot = ref_arg_slot(a)) {
        // A refinement's argument moves into its slot once fetched and checked.
        Op mv{O_REFARG, 0, u16(ci), p};
        mv.a = slot;
        emit(mv);
      }
    }
    ref_boundary(nargs);
    u32 native = t == TYPE_NATIVE && !u.calls[ci].path_refs ? native::index_of(&fn) : 0;
    auto literal_block = [&](u32 a) {
      if (a >= nargs || arg_at[a] >= count(bi)) return false;
      const Cell* c = &cell(bi, arg_at[a]);
      return type_of(c) == TYPE_BLOCK && same_code_kind(u, c);
    };
    // A literal block to inline, unless inlined once already (the native
    // then runs it: it is entered as a block of its own).
    auto inlinable_block = [&](u32 a) { return literal_block(a) && !inlined_already(&cell(bi, arg_at[a])); };
    auto literal = [&](u32 a) {
      Cell c = cell(bi, arg_at[a]);
      c.header &= ~FLAG_NEW_LINE;
      return c;
    };
    // either, if and unless with literal blocks: the branches are inlined.
    u32 branch_blocks = 0;
    if (native == natives::N_either && nargs == 3) branch_blocks = 2;
    if ((native == natives::N_if_ || native == natives::N_unless) && nargs == 2) branch_blocks = 1;
    bool inline_branches = branch_blocks > 0 && nesting < MAX_NESTING;
    for (u32 i = 0; inline_branches && i < branch_blocks; ++i) inline_branches = inlinable_block(1 + i);
    // (the same block as both branches: the native runs it)
    if (inline_branches && branch_blocks == 2) {
      Cell first = literal(1), second = literal(2);
      inline_branches = block_key(&first) != block_key(&second);
    }
    // (taken before either is read: a branch holding the other enters it)
    for (u32 i = 0; inline_branches && i < branch_blocks; ++i) {
      Cell b = literal(1 + i);
      inlined.insert(block_key(&b));
    }
    // The loops with literal blocks: the blocks are inlined.
    i32 body_arg = -1, cond_arg = -1;
    switch (native) {
      case natives::N_loop: body_arg = 1; break;
      case natives::N_repeat: body_arg = 2; break;
      case natives::N_while_: body_arg = 1; cond_arg = 0; break;
      case natives::N_until: case natives::N_forever: body_arg = 0; break;
      case natives::N_foreach: case natives::N_remove_each: body_arg = 2; break;
      case natives::N_forall: body_arg = 1; break;
      default: break;
    }
    bool inline_loop = body_arg >= 0 && nesting < MAX_NESTING && literal_block(u32(body_arg)) &&
                       (cond_arg < 0 || literal_block(u32(cond_arg)));
    // any, all and reduce with a literal block that is not empty: its
    // expressions are inlined.
    auto walkable_block = [&]() {
      if (nargs != 1 || nesting >= MAX_NESTING || !inlinable_block(0)) return false;
      Cell b = literal(0);
      const mem::Buffer* bb = buffer_of(series_node(&b));
      i32 start = series_index(&b);
      return start >= 0 && u32(start) < bb->used() / sizeof(Cell);
    };
    bool inline_walk = (native == natives::N_any || native == natives::N_all || native == natives::N_reduce) &&
                       walkable_block();
    // case with a literal block that is not empty: its conditions and
    // branches are inlined.
    bool inline_case = native == natives::N_case_ && walkable_block();
    // switch with a literal block of cases: its case found in the unit.
    bool inline_switch = native == natives::N_switch_ && inlinable_block(1);
    // Inlined blocks run as this native runs them: no other function may be
    // called in its place.
    if (inline_branches || inline_loop || inline_walk || inline_case || inline_switch) u.calls[ci].dyn_ok = false;
    u32 branch_ends[2] = {0, 0};
    std::vector<u32> case_ends;  // the O_BENDs of case's inlined branches, case's and switch's O_CENTERs
    if (inline_branches) {
      // O_BRANCH, then each block's statements, which it jumps to.
      Op br{O_BRANCH, 0, u16(native), pos};
      br.c = literal(1);
      if (branch_blocks == 2) br.d = literal(2);
      u32 br_at = emit(br);
      Cell c = br.c, d = br.d;
      u32 first = block(&c, 0, true, 1);
      u.ops[br_at].a = first;
      branch_ends[0] = u.ops[first].a;
      if (branch_blocks == 2) {
        u32 second = block(&d, 0, true, 2);
        u.ops[br_at].b = second;
        branch_ends[1] = u.ops[second].a;
      }
    } else if (inline_loop) {
      // The loop steps: O_LOOP, O_LOOPNEXT, O_LOOPCOND, O_LOOPBACK,
      // O_LOOPDONE, then the native's own call for other blocks.
      Op lp{O_LOOP, 0, u16(native), pos};
      lp.c = literal(u32(body_arg));
      if (cond_arg >= 0) lp.d = literal(u32(cond_arg));
      u32 loop_at = emit(lp);
      emit(Op{O_LOOPNEXT, 0, u16(native), pos});
      emit(Op{O_LOOPCOND, 0, u16(native), pos});
      emit(Op{O_LOOPBACK, 0, u16(native), pos});
      u.ops[loop_at].e = emit(Op{O_LOOPDONE, 0, u16(native), pos});
      u.ops[loop_at].spare = here();
      emit(Op{O_INVOKE, 0, u16(ci), pos});
    } else if (inline_walk) {
      // O_WALK, then each expression between O_WSTMT and O_WTEST, then
      // O_WALKEND, then the native's own call for another block.
      Op w = walk_op(O_WALK, native, pos, literal(0));
      u32 wb = w.a;
      u32 walk_at = emit(w);
      // reduce of expressions that all have frameless forms (branches
      // apart) builds its block from them at once (each in its turn: the
      // first that gives up goes on framed from its O_WSTMT)
      std::vector<WalkPure> frameless;
      if (native == natives::N_reduce) {
        for (u32 q = u.blocks[wb].start; q < count(wb);) {
          u32 end = 0;
          i32 x = pure(wb, q, false, end);
          if (x < 0 || end <= q || u.pures[u32(x)].first.kind == PK_BRANCH) {
            frameless.clear();
            break;
          }
          frameless.push_back(WalkPure{u32(x), q, 0});
          q = end;
        }
      }
      ++nesting;
      u32 i = 0;
      for (u32 q = u.blocks[wb].start; q < count(wb); ++i) {
        u32 stmt = emit(Op{O_WSTMT, 0, u16(native), q});
        if (i < frameless.size() && frameless[i].pos == q) frameless[i].at = stmt;
        else frameless.clear();
        u32 end = statement(wb, q);
        q = end > q ? end : q + 1;
        emit(Op{O_WTEST, 0, u16(native), q});
        ++u.ops[walk_at].b;
      }
      --nesting;
      if (!frameless.empty() && frameless.size() == u.ops[walk_at].b) {
        u.ops[walk_at].flags |= F_PURE_BLOCK;
        u.ops[walk_at].accepts = u.walk_pures.size();
        u.walk_pures.insert(u.walk_pures.end(), frameless.begin(), frameless.end());
      }
      u.ops[walk_at].e = emit(Op{O_WALKEND, 0, u16(native), pos});
      u.ops[walk_at].spare = here();
      emit(Op{O_INVOKE, 0, u16(ci), pos});
    } else if (inline_case) {
      case_ops(native, ci, pos, literal(0), case_ends);
    } else if (inline_switch) {
      switch_ops(native, ci, pos, literal(1), case_ends);
    } else {
      emit(Op{O_INVOKE, 0, u16(ci), pos});
    }
    u32 done = emit(Op{O_CALLDONE, flags, u16(ci), pos});
    u.ops[at].b = done;
    for (u32 e : branch_ends) {
      if (e) u.ops[e].b = done;
    }
    for (u32 e : case_ends) u.ops[e].b = done;
    // An argument's set that ran code (on-change*) may have re-bound words
    // and made the arguments end elsewhere than compiled: the operators
    // after the call are looked for where they really end.
    p = operators(bi, p, flags, code_sets != sets_before);
    u.ops[at].a = here();
    return p;
  }

};

// Makes the unit for a block; null when the block is left to the reference.
Unit* compile(const Cell* block) {
  const mem::Buffer* buf = buffer_of(series_node(block));
  u32 n = buf->used() / sizeof(Cell);
  i32 start = series_index(block);
  if (n - u32(start < 0 ? 0 : start) > MAX_CELLS && u32(start < 0 ? 0 : start) < n) return nullptr;
  Unit* u = new Unit;
  u->library = (buf->flags & mem::SERIES_LIBRARY) != 0;
  Compiler c{*u};
  u32 at = 0;
  try {
    at = c.block(block, F_MAIN);
  } catch (...) {
    // Reading a descriptor may raise (a bad spec): the reference raises it
    // when it gets there.
    delete u;
    return nullptr;
  }
  watch(u);
  u->epoch = code::epoch;
  u->one_pure = (u->ops[at].flags & F_PURE_BLOCK) && u->blocks[0].pure.size() <= 1;
  // A call's and an operator's own index, which their records keep (read
  // where they open: a subtraction of op pointers is a division).
  for (u32 i = 0; i < u->ops.size(); ++i) {
    u8 code = u->ops[i].code;
    if (code == O_CALL || code == O_PATHCALL || code == O_LITCALL || code == O_OP) u->ops[i].spare = i;
  }
  mark_direct_calls(u);
  // A body that is one branch, a whole frameless expression, compiled
  // framed as the conditional's call (the op after the block's) whose
  // condition is a frameless expression: a call that gave up on the branch
  // hands its condition to that expression's op.
  if (u->one_pure && u->blocks[0].pure.size() == 1 && at == 0 && u->ops.size() > 3) {
    const PureStmt& ps = u->blocks[0].pure[0];
    const Op& call = u->ops[1];
    Op& cond = u->ops[KEPT_COND_OP];
    const PureExpr& pe = u->pures[ps.expr];
    if (!ps.set && ps.field == ~0u && pe.first.kind == PK_BRANCH && pe.steps.empty() && call.code == O_CALL &&
        type_of(&call.c) == TYPE_NATIVE &&
        native::index_of(&call.c) == native::index_of(&u->pures[ps.expr].first.c) && cond.code == O_PURE && cond.pos == call.pos + 1 &&
        call.pos == u->blocks[0].start) {
      cond.code = O_PUREKEPT;
      u->kept_cond = true;
    }
  }
  // The same for a body of one statement, that conditional, whose blocks
  // both need frames (no frameless run tries it): the call evaluates the
  // condition itself.
  if (!u->one_pure && at == 0 && u->ops.size() > 3 && u->blocks[0].stmt_pos.size() == 1) {
    const Op& call = u->ops[1];
    Op& cond = u->ops[KEPT_COND_OP];
    u32 native = call.code == O_CALL && type_of(&call.c) == TYPE_NATIVE ? native::index_of(&call.c) : 0;
    if ((native == natives::N_either || native == natives::N_if_ || native == natives::N_unless) &&
        cond.code == O_PURE && cond.pos == call.pos + 1 && call.pos == u->blocks[0].start) {
      cond.code = O_PUREKEPT;
      u->kept_cond = true;
      u->cond_first = true;
    }
  }
  // When, after the kept condition, the conditional's blocks are pushed as
  // they stand (lone literals, checked by nothing) and its branch op
  // follows, a call that gave up on the branch opens the body's frames and
  // chooses the block in one step (the kept mode of the body's O_BLOCK: the
  // runner's enter_kept_branch).
  if (u->kept_cond) {
    const Op& cond = u->ops[KEPT_COND_OP];
    u32 at_branch = cond.a, blocks = native::index_of(&u->ops[1].c) == natives::N_either ? 2 : 1;
    bool fits = cond.flags & F_SUB;
    for (u32 i = 0; fits && i < blocks; ++i) {
      const Op& arg = u->ops[at_branch];
      fits = arg.code == O_CONST && (arg.flags & F_SUB) && !(arg.flags & F_CHECK) && arg.pos == cond.b + i &&
             arg.a == at_branch + 1;
      ++at_branch;
    }
    if (fits && at_branch < u->ops.size()) {
      const Op& br = u->ops[at_branch];
      auto same_cell = [](Cell a, Cell b) {
        a.header &= ~FLAG_NEW_LINE;
        b.header &= ~FLAG_NEW_LINE;
        return std::memcmp(&a, &b, sizeof(Cell)) == 0;
      };
      // (the branch run without frames guards the conditional's word as
      // the call does: the slot it found is the one the call reads)
      // (the condition evaluated first guards the conditional's word itself)
      const PureOperand* be = u->cond_first ? nullptr : &u->pures[u->blocks[0].pure[0].expr].first;
      fits = br.code == O_BRANCH && br.k == native::index_of(&u->ops[1].c) &&
             same_cell(u->ops[cond.a].c, br.c) && (blocks == 1 || same_cell(u->ops[cond.a + 1].c, br.d)) &&
             (!be || (same_cell(be->d, u->ops[1].d) && same_cell(be->c, u->ops[1].c)));
      if (fits) u->kept_branch = at_branch;
    }
  }
  return u;
}

}  // namespace

namespace {

// The unit the cache holds for the block (bind: its binding of the block,
// for a shared unit), ready to run it: bound as the block is and its cells
// unchanged. Null when it is not: *gone when it left the block (its code
// changed), else it is busy running another body (the reference runs this
// one meanwhile).
// Whether the shared unit's binding is still the block's: not dropped, its
// slot not another body's since.
inline bool binds_block(const Unit* u, u32 bind, u32 node, u32 start) {
  const Binding& b = u->bindings[bind];
  return b.live && b.node == node && b.start == start;
}

Unit* ready(Unit* u, u32 bind, u32 node, u32 start, bool* gone) {
  if (u->bindings.empty()) {
    if (still_valid(u) || rebound_in_place(u)) return u;
    retire(u);
    *gone = true;
    return nullptr;
  }
  if (!binds_block(u, bind, node, start)) {
    *gone = true;
    return nullptr;
  }
  if (!bind_unit(u, bind)) return nullptr;
  if (still_valid(u)) return u;
  // (this body changed: it leaves the unit, which the others keep)
  if (u->changed || u->retired) {
    retire(u);
  } else {
    drop_binding(u, bind);
    clear_entry(u, node, start);
  }
  *gone = true;
  return nullptr;
}

constexpr u32 ALIKE_SHARED = 4;

// The body's shared unit, busy running another copy's body (recursion
// through copies: a walk over nodes made from one prototype): the body
// leaves it for another unit of its shape that no activation runs, joined
// or compiled from the body, while the shape has fewer units than it keeps.
// Null when there is none (the reference runs the body meanwhile).
Unit* idle_unit(const Cell* block, bool body, Unit* busy, u32 node, u32 start) {
  u64 shape = busy->shape;
  u64 key = key_of(node, start);
  if (!shape || busy->retired || g_cache[key].never) return nullptr;
  u32 bind = 0;
  Unit* u = shared_unit(block, shape, &bind, true, body || shape_units(shape) >= ALIKE_SHARED);
  if (!u) {
    Entry& e = g_cache[key];
    if (shape_full(shape) || e.made >= MAX_MADE) return nullptr;
    ++e.made;
    u = compile(block);  // may run the collector, which may change the cache
    if (!u) return nullptr;
    note_shape(u, shape);
  }
  Entry& e = g_cache[key];
  // (its binding in the busy unit goes: one unit a body)
  if (e.unit == busy) drop_binding(busy, e.bind);
  e.unit = u;
  e.bind = bind;
  front_put(node, start, u, bind);
  bool gone = false;
  return ready(u, bind, node, start, &gone);
}

// The unit for the block: the one in the cache while its code is unchanged,
// else a new one (a block whose code keeps changing, or that cannot be
// compiled, is left to the reference). A block that is a copy of another
// (a function's body copied into an object made from a prototype, or a
// branch or loop body nested in it, bound to other contexts) joins the
// other's unit, when it has one.
Unit* find_unit(const Cell* block, bool body) {
  u32 node = series_node(block);
  i32 idx = series_index(block);
  u32 start = idx < 0 ? 0 : u32(idx);
  bool gone = false;
  if (Front* f = front_find(node, start)) {
    if (!f->unit) return nullptr;
    // The common roads of ready's, in line: the unit found on the block's
    // last run, its code unchanged since; a shared one bound as this body
    // is, or switched to it when no activation runs it. (Checked builds
    // take them too, and compare the unit's cells as still_valid does.)
    Unit* u = f->unit;
    u32 bind = f->bind();
    auto found = [](Unit* u) {
      if (QEL_CHECKS) still_valid(u);
      return u;
    };
    if (u->bindings.empty()) {
      if (u->epoch == code::epoch) return found(u);
    } else if (binds_block(u, bind, node, start)) {
      if (u->bound == bind) {
        if (u->epoch == code::epoch) return found(u);
      } else if (!u->active && u->bindings[bind].epoch == code::epoch) {
        switch_binding(u, bind);
        return found(u);
      }
    }
    if (Unit* r = ready(u, bind, node, start, &gone)) return r;
    if (!gone) return idle_unit(block, body, u, node, start);
  }
  u64 key = key_of(node, start);
  Entry& e = g_cache[key];
  if (e.unit) {
    gone = false;
    if (Unit* u = ready(e.unit, e.bind, node, start, &gone)) {
      front_put(node, start, u, e.bind);
      return u;
    }
    if (!gone) return idle_unit(block, body, e.unit, node, start);
  }
  // (the entry stays where it is: the look-ups above added none)
  if (e.never) {
    front_put(node, start, nullptr, 0);
    return nullptr;
  }
  // Start-up's code and the library's are compiled at their run after
  // LIBRARY_RUNS: what a process runs once or twice (its start, the loading
  // of a script) costs no unit, and a library function in a loop costs a
  // few walks more.
  if (e.ran < LIBRARY_RUNS && (g_starting || (buffer_of(node)->flags & mem::SERIES_LIBRARY))) {
    ++e.ran;
    return nullptr;
  }
  if (e.made >= MAX_MADE) {
    e.never = true;
    front_put(node, start, nullptr, 0);
    return nullptr;
  }
  ++e.made;
  // A copy of a block that has a unit joins it. The same code bound to the
  // same contexts in a few places (two parens of one rule, run in turn)
  // keeps a unit of each, which no switch between them rewrites: a block
  // that is not a function's body joins a unit bound as it is only once its
  // shape has ALIKE_SHARED units (the blocks of many objects' methods).
  u64 shape = body_shape(block);
  u32 bind = 0;
  bool alike = body || (shape && shape_units(shape) >= ALIKE_SHARED);
  if (Unit* u = shape ? shared_unit(block, shape, &bind, false, alike) : nullptr) {
    e.unit = u;
    e.bind = bind;
    front_put(node, start, u, bind);
    gone = false;
    return ready(u, bind, node, start, &gone);
  }
  Unit* u = compile(block);  // may run the collector, which may change the cache
  Entry& made = g_cache[key];
  if (!u) {
    made.never = true;
    front_put(node, start, nullptr, 0);
    return nullptr;
  }
  made.unit = u;
  made.bind = 0;
  if (shape) note_shape(u, shape);
  front_put(node, start, u, 0);
  return u;
}

}  // namespace

Unit* unit_for(const Cell* block) { return find_unit(block, false); }
Unit* unit_for_body(const Cell* body) { return find_unit(body, true); }

Unit* ready_body_unit(const Cell* body) {
  u32 node = series_node(body);
  i32 idx = series_index(body);
  u32 start = idx < 0 ? 0 : u32(idx);
  const Front* f = front_find(node, start);
  Unit* u = f ? f->unit : nullptr;
  if (!u || u->retired || u->changed || u->epoch != code::epoch) return nullptr;
  if (u->bindings.empty()) return u;
  // (a shared unit bound as another copy's body: finding it binds it)
  return u->bound == f->bind() && binds_block(u, f->bind(), node, start) ? u : nullptr;
}

// A block walked expression by expression is made at its second walk: the
// blocks of data walked once (a print's, a reduce's of a copy) cost no unit.
Unit* unit_for_walk(const Cell* block) {
  u32 node = series_node(block);
  i32 idx = series_index(block);
  u32 start = idx < 0 ? 0 : u32(idx);
  if (!front_find(node, start)) {
    Entry& e = g_cache[key_of(node, start)];
    if (!e.unit && !e.walked) {
      e.walked = true;
      return nullptr;
    }
  }
  return unit_for(block);
}
Unit* unit_for_block(const Cell* block) { return unit_for(block); }

void forget_all() {
  for (auto& [key, entry] : g_cache) {
    if (entry.unit) retire(entry.unit);
    entry.made = 0;
  }
}

// Nodes moved (the collector emptied a node frame): the cache is keyed by
// node and units name their blocks by node, so every unit goes (the running
// ones once they end: their nodes did not move, see pin_running).
void forget_nodes() {
  forget_all();
  g_cache.clear();
  forget_shapes();
  for (FrontSet& set : g_front) set = FrontSet{};
}

}  // namespace qel::interp::compiled

namespace qel::code {

// A write into code: the epoch moves for what every compiled form relies
// on; the units made from a block only units rely on check its cells again
// at their next run (a shared unit, whichever body it runs), their epochs,
// and those of its bindings, put behind the code epoch, which stays.
void written(u32 node) {
  if (mem::buffer_of(node)->flags & mem::SERIES_COMPILED) {
    ++epoch;
    return;
  }
  auto it = interp::compiled::g_watch.find(node);
  if (it == interp::compiled::g_watch.end()) return;
  u32 behind = epoch - 1;
  for (interp::compiled::Unit* u : it->second) {
    u->epoch = behind;
    for (interp::compiled::Binding& b : u->bindings) b.epoch = behind;
  }
}

}  // namespace qel::code
