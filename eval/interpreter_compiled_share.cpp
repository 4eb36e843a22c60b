// Units shared by copies of one body: a function copied into each object
// made from a prototype has a body of its own, a deep copy of the
// prototype's bound to the copy's context and object. Its code is the same
// but for those bindings, so its unit is the prototype's unit with each of
// its cells bound as the copy's are, made without compiling.
//
// A copy's unit is made only when the two bodies match cell for cell: the
// same types, spellings, slots and values, nested blocks alike, each word
// bound to a context the other body's word is bound to in the same slot,
// one context of the one to one of the other throughout, a function's to a
// function's and an object's to an object's (the global context and the
// others the code reads by slot only to themselves). What the unit then
// assumed of the values its words hold its guards check at each run, as
// they do for the body it was compiled from: the unit answers as the copy's
// own would.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "datatypes/context.hpp"
#include "datatypes/word.hpp"
#include "eval/interpreter_compiled_ops.hpp"
#include "platform/image_state.hpp"
#include "runtime/code_epoch.hpp"

namespace qel::interp::compiled {

namespace {

// The last unit made for a body of each shape (body_shape), while it is in
// the cache. Made once and never destroyed, as the cache.
std::unordered_map<u64, Unit*>& g_shapes = *new std::unordered_map<u64, Unit*>;

// Longest body and deepest nesting a match walks: past them a copy's body
// is compiled as any other.
constexpr u32 MAX_SHARED_CELLS = 4096;
constexpr u32 MAX_SHARED_DEPTH = 16;

// Runs by the reference before the copy of a body takes a copy of the unit
// of the body it copies: a program that makes many objects calls most of
// their methods a few times, where a unit each would cost more memory, read
// again for each object, than it saves; a long lived object's methods run
// compiled. The runs are counted in a small table, where bodies run in turn
// take each other's places: only those that run often keep their count.
constexpr u32 COPY_RUNS = 64;
constexpr u32 COPY_SLOTS = 1024;
struct CopyRuns {
  u32 node = 0, start = 0, runs = 0;
  bool copy = false;  // another body of its shape has a unit, and it has none of its own
};
CopyRuns g_copy_runs[COPY_SLOTS];
QEL_IMAGE_KEEP(g_copy_runs);

constexpr u32 SHAPE_CELLS = 8;

inline u64 mix(u64 h, u64 v) { return (h ^ v) * 0x100000001b3ull; }

// What two bodies that match share of a cell: its type, a word's spelling
// and slot, a block's index.
inline u64 cell_shape(const Cell* c) {
  Type t = type_of(c);
  if (is_any_word_type(t)) return (u64(word::symbol_of(c)) << 32) ^ u64(u32(word::index_of(c))) ^ (u64(t) << 56);
  if (is_any_block_type(t) && t != TYPE_HASH) return u64(t) ^ (u64(u32(series_index(c))) << 8);
  return u64(t);
}

// The pairs of contexts and of nested blocks two bodies were found to
// match by, each a one-to-one map.
struct Match {
  std::vector<std::pair<u32, u32>> ctxs, nodes;
  u32 cells = 0;

  // Whether a of the one pairs with b of the other (the pair kept when new).
  static bool pair(std::vector<std::pair<u32, u32>>& map, u32 a, u32 b, bool* known) {
    for (auto [x, y] : map) {
      if (x == a || y == b) {
        *known = true;
        return x == a && y == b;
      }
    }
    *known = false;
    map.emplace_back(a, b);
    return true;
  }

  bool context(u32 a, u32 b) {
    bool known;
    if (a == b) return pair(ctxs, a, b, &known);
    if (!a || !b) return false;
    u32 kind = context::kind_of(a);
    if (kind != context::kind_of(b) || (kind != context::KIND_FUNCTION && kind != context::KIND_OBJECT)) return false;
    return pair(ctxs, a, b, &known);
  }

  // The cells of the unit's block (from, count of them) against the copy's
  // (its series node from start).
  bool cells_match(const Cell* from, u32 count, u32 node, u32 start, u32 depth) {
    const mem::Buffer* b = buffer_of(node);
    if (b->used() / sizeof(Cell) != start + count) return false;
    if ((cells += count) > MAX_SHARED_CELLS) return false;
    for (u32 i = 0; i < count; ++i) {
      if (!cell(from[i], buffer_of(node)->cells()[start + i], depth)) return false;
    }
    return true;
  }

  bool cell(const Cell& a, const Cell& b, u32 depth) {
    if (a.header != b.header) return false;
    Type t = type_of(&a);
    if (is_any_word_type(t)) {
      return word::symbol_of(&a) == word::symbol_of(&b) && word::index_of(&a) == word::index_of(&b) &&
             context(word::context_of(&a), word::context_of(&b));
    }
    if (is_any_block_type(t) && t != TYPE_HASH) {
      if (series_index(&a) != series_index(&b)) return false;
      bool known;
      if (!pair(nodes, series_node(&a), series_node(&b), &known)) return false;
      if (known) return true;
      if (depth >= MAX_SHARED_DEPTH) return false;
      // (nothing allocates while the two are matched: the cells stay put)
      const mem::Buffer* ab = buffer_of(series_node(&a));
      return cells_match(ab->cells(), ab->used() / sizeof(Cell), series_node(&b), 0, depth + 1);
    }
    return std::memcmp(&a, &b, sizeof(Cell)) == 0;
  }

  static u32 find(const std::vector<std::pair<u32, u32>>& map, u32 a) {
    for (auto [x, y] : map) {
      if (x == a) return y;
    }
    return a;
  }

  // The cell as the copy's body holds it.
  void rebind(Cell& c) const {
    Type t = type_of(&c);
    if (is_any_word_type(t)) {
      word::set_context(&c, find(ctxs, word::context_of(&c)));
    } else if (is_any_block_type(t) && t != TYPE_HASH) {
      set_series_node(&c, find(nodes, series_node(&c)));
    }
  }
  void rebind(PureOperand& o) const {
    rebind(o.c);
    rebind(o.d);
  }
};

// Every cell of the unit, bound as the copy's body is.
void rebind_unit(Unit& u, const Match& m) {
  for (Op& op : u.ops) {
    m.rebind(op.c);
    m.rebind(op.d);
    // (the units of the blocks an op runs are found again; a call's count of
    // frameless runs given up is kept)
    op.unit_c = nullptr;
    op.unit_d = nullptr;
    op.gen_c = 0;
    if (op.code != O_CALL && op.code != O_PATHCALL && op.code != O_LITCALL && op.code != O_OP) op.gen_d = 0;
  }
  for (UBlock& b : u.blocks) {
    b.node = Match::find(m.nodes, b.node);
    m.rebind(b.value);
    for (Cell& c : b.cells) m.rebind(c);
    for (PureStmt& s : b.pure) m.rebind(s.set_word);
  }
  for (PureExpr& e : u.pures) {
    m.rebind(e.first);
    m.rebind(e.next);
    for (PureStep& s : e.steps) {
      m.rebind(s.opword);
      m.rebind(s.op);
      m.rebind(s.rhs);
    }
  }
  for (PureInstr& p : u.pcode) {
    m.rebind(p.c);
    m.rebind(p.d);
  }
  for (BinExpr& e : u.bins) {
    m.rebind(e.lc);
    m.rebind(e.rc);
    m.rebind(e.op);
    m.rebind(e.opword);
    m.rebind(e.next);
  }
  for (BranchExpr& e : u.branches) {
    m.rebind(e.c[0]);
    m.rebind(e.c[1]);
    m.rebind(e.native);
    m.rebind(e.word);
    m.rebind(e.next);
  }
  for (PathWalk& w : u.walks) {
    m.rebind(w.head);
    for (Cell& v : w.values) m.rebind(v);
  }
  for (FieldPath& f : u.fields) m.rebind(f.head);
}

}  // namespace

u64 body_shape(const Cell* body) {
  const mem::Buffer* b = buffer_of(series_node(body));
  u32 n = b->used() / sizeof(Cell);
  i32 start = series_index(body);
  u32 from = start < 0 ? 0 : u32(start);
  // (its length and first cells tell most bodies apart: a match checks the rest)
  u64 h = mix(0xcbf29ce484222325ull, n - std::min(from, n));
  for (u32 i = from; i < n && i < from + SHAPE_CELLS; ++i) h = mix(h, cell_shape(b->cells() + i));
  return h | 1;  // (0: no shape)
}

void note_shape(Unit* u, u64 shape) {
  u->shape = shape;
  g_shapes[shape] = u;
}

void forget_shape(const Unit* u) {
  if (!u->shape) return;
  auto it = g_shapes.find(u->shape);
  if (it != g_shapes.end() && it->second == u) g_shapes.erase(it);
}

void forget_shapes() {
  g_shapes.clear();
  for (CopyRuns& c : g_copy_runs) c = CopyRuns{};
}

bool copy_waits(const Cell* body) {
  u32 node = series_node(body);
  i32 idx = series_index(body);
  u32 start = idx < 0 ? 0 : u32(idx);
  CopyRuns& c = g_copy_runs[((node >> 3) ^ (node >> 13) ^ start) & (COPY_SLOTS - 1)];
  if (c.node != node || c.start != start) {
    auto it = g_shapes.find(body_shape(body));
    bool copy = it != g_shapes.end() && it->second->blocks[0].node != node && !has_own_unit(node, start);
    c = CopyRuns{node, start, 0, copy};
  }
  return c.copy && ++c.runs <= COPY_RUNS;
}

Unit* shared_unit(const Cell* body, u64 shape) {
  auto it = g_shapes.find(shape);
  if (it == g_shapes.end()) return nullptr;
  Unit* src = it->second;
  if (src->retired || src->changed || !still_valid(src)) return nullptr;
  const UBlock& main = src->blocks[0];
  i32 idx = series_index(body);
  if (u32(idx < 0 ? 0 : idx) != main.start || series_node(body) == main.node) return nullptr;
  if ((buffer_of(main.node)->flags & mem::SERIES_LIBRARY) != (buffer_of(series_node(body))->flags & mem::SERIES_LIBRARY))
    return nullptr;
  Match m;
  m.nodes.emplace_back(main.node, series_node(body));
  if (!m.cells_match(main.cells.data(), u32(main.cells.size()), series_node(body), main.start, 0)) return nullptr;
  // Every other block of the unit (inlined ones, paths) is one of the body's
  // nested blocks, matched above.
  for (const UBlock& b : src->blocks) {
    bool found = false;
    for (auto [x, y] : m.nodes) found = found || x == b.node;
    if (!found) return nullptr;
  }
  Unit* u = new Unit(*src);
  u->active = 0;
  u->misses = 0;
  u->retired = false;
  u->changed = false;
  rebind_unit(*u, m);
  for (const UBlock& b : u->blocks) code::mark_compiled(b.node);
  u->epoch = code::epoch;
  return u;
}

}  // namespace qel::interp::compiled
