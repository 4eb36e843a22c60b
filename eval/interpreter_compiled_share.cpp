// Units shared by copies of one body: a function copied into each object
// made from a prototype has a body of its own, a deep copy of the
// prototype's bound to the copy's context and object. Its code is the same
// but for those bindings, so one unit runs them all: its cells bound as the
// body running is, rebound (without compiling) when another copy's body
// runs, while no activation runs it (else that body goes to another unit of
// its shape: see idle_unit). The blocks nested in such a body that run as
// units of their own (a branch of a conditional inside a paren, a block
// handed to a native) are copies alike, and share a unit so too: a tree of
// objects made from one prototype costs one unit a block of its methods,
// not one a block of each object.
//
// A body joins a unit only when the two match cell for cell: the same
// types, spellings, slots and values, nested blocks alike, each word bound
// to a context the other body's word is bound to in the same slot, one
// context of the one to one of the other throughout, a function's to a
// function's and an object's to an object's (the global context and the
// others the code reads by slot only to themselves). The match is made once
// a body, and its contexts and blocks kept (a binding); the unit's cells,
// checked against the body's when the code epoch moved since, tell whether
// it still holds. What the unit assumed of the values its words hold its
// guards check at each run, as they do for the body it was compiled from:
// the unit answers as the copy's own would.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "datatypes/context.hpp"
#include "datatypes/word.hpp"
#include "eval/interpreter_compiled_ops.hpp"
#include "platform/image_state.hpp"
#include "runtime/code_epoch.hpp"
#include "runtime/collector.hpp"

namespace qel::interp::compiled {

namespace {

// The units made for bodies of each shape (body_shape), while they are in
// the cache, the last made first: a few, as bodies of different code may
// have the same shape. Made once and never destroyed, as the cache.
constexpr u32 SHAPE_UNITS = 16;
std::unordered_map<u64, std::vector<Unit*>>& g_shapes = *new std::unordered_map<u64, std::vector<Unit*>>;

// Longest body and deepest nesting a match walks: past them a copy's body
// is compiled as any other.
constexpr u32 MAX_SHARED_CELLS = 4096;
constexpr u32 MAX_SHARED_DEPTH = 16;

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
    // (the global context, which most words name, pairs with itself only:
    // no other context pairs with it, so it is not kept with the others)
    if (a == b && a == g_global_ctx) return true;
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

};

// Each cell of the unit that may name a context or a block: f(cell, kept),
// kept for the copies of its blocks' cells, which only the check of its
// code reads.
template <class F>
void each_cell(Unit& u, F&& f) {
  auto operand = [&](PureOperand& o) {
    f(o.c, false);
    f(o.d, false);
  };
  for (Op& op : u.ops) {
    f(op.c, false);
    f(op.d, false);
  }
  for (UBlock& b : u.blocks) {
    f(b.value, false);
    for (Cell& c : b.cells) f(c, true);
    for (PureStmt& s : b.pure) f(s.set_word, false);
  }
  for (PureExpr& e : u.pures) {
    operand(e.first);
    f(e.next, false);
    for (PureStep& s : e.steps) {
      f(s.opword, false);
      f(s.op, false);
      operand(s.rhs);
    }
  }
  for (PureInstr& p : u.pcode) {
    f(p.c, false);
    f(p.d, false);
  }
  for (BinExpr& e : u.bins) {
    f(e.lc, false);
    f(e.rc, false);
    f(e.op, false);
    f(e.opword, false);
    f(e.next, false);
  }
  for (BranchExpr& e : u.branches) {
    f(e.c[0], false);
    f(e.c[1], false);
    f(e.native, false);
    f(e.word, false);
    f(e.next, false);
  }
  for (PathWalk& w : u.walks) {
    f(w.head, false);
    for (Cell& v : w.values) f(v, false);
  }
  for (FieldPath& fp : u.fields) f(fp.head, false);
}

// Where the unit's cells name the contexts and blocks a binding gives: the
// word of each such cell (a word's context, a block's node) and of each of
// its blocks' nodes, with the index of the id in the binding's ids
// (patches); the copies of its blocks' cells apart (cell_patches), rebound
// only when read.
void find_patches(Unit& u) {
  std::vector<u32> ids(u.ids_of(u.bound), u.ids_of(u.bound) + u.nids);
  auto index = [&](u32 id, u32 from, u32 to) {
    for (u32 i = from; i < to; ++i) {
      if (ids[i] == id) return i;
    }
    return ~0u;
  };
  std::vector<Patch> run, kept;
  each_cell(u, [&](Cell& c, bool cells) {
    Type t = type_of(&c);
    u32 i = ~0u;
    u32* at = nullptr;
    if (is_any_word_type(t)) {
      u32 ctx = word::context_of(&c);
      if (ctx && ctx != g_global_ctx) i = index(ctx, 0, u.ctx_ids);
      // (the cell is the unit's own: its words are written as set_context would)
      at = const_cast<u32*>(word::context_slot(&c));
    } else if (is_any_block_type(t) && t != TYPE_HASH) {
      i = index(series_node(&c), u.ctx_ids, u32(ids.size()));
      at = const_cast<u32*>(series_node_slot(&c));
    }
    if (i != ~0u) (cells ? kept : run).push_back(Patch{at, i});
  });
  for (UBlock& b : u.blocks) {
    u32 i = index(b.node, u.ctx_ids, u32(ids.size()));
    if (i != ~0u) run.push_back(Patch{&b.node, i});
  }
  // (in the order of their addresses: rebinding writes the unit's memory
  // from start to end)
  // Padded to whole groups of REBIND_STEP with writes into a word of the
  // unit's own: the pass then has no remainder to branch on.
  auto order = [&](std::vector<Patch>& all) {
    std::sort(all.begin(), all.end(), [](const Patch& a, const Patch& b) { return a.at < b.at; });
    while (all.size() % REBIND_STEP) all.push_back(Patch{&u.spare_patch, 0});
  };
  order(u.patches = std::move(run));
  order(u.cell_patches = std::move(kept));
  u.cells_bound = u.bound;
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
  std::vector<Unit*>& units = g_shapes[shape];
  units.insert(units.begin(), u);
  if (units.size() > SHAPE_UNITS) units.pop_back();
}

void forget_shape(const Unit* u) {
  if (!u->shape) return;
  auto it = g_shapes.find(u->shape);
  if (it == g_shapes.end()) return;
  std::vector<Unit*>& units = it->second;
  units.erase(std::remove(units.begin(), units.end(), u), units.end());
  if (units.empty()) g_shapes.erase(it);
}

void forget_shapes() { g_shapes.clear(); }

u32 shape_units(u64 shape) {
  auto it = g_shapes.find(shape);
  return it == g_shapes.end() ? 0 : u32(it->second.size());
}

bool shape_full(u64 shape) { return shape_units(shape) >= SHAPE_UNITS; }

namespace {

// The body's binding in the unit, when it matches the unit's cells as bound
// now (~0u: it does not). Unless alike, a block bound to the same contexts
// as the unit's does not join it (see find_unit).
u32 join(Unit* src, const Cell* body, bool alike) {
  if (src->retired || src->changed || !still_valid(src)) return ~0u;
  sync_cells(src);
  const UBlock& main = src->blocks[0];
  i32 idx = series_index(body);
  u32 node = series_node(body);
  if (u32(idx < 0 ? 0 : idx) != main.start || node == main.node) return ~0u;
  if ((buffer_of(main.node)->flags & mem::SERIES_LIBRARY) != (buffer_of(node)->flags & mem::SERIES_LIBRARY))
    return ~0u;
  Match m;
  m.nodes.emplace_back(main.node, node);
  if (!m.cells_match(main.cells.data(), u32(main.cells.size()), node, main.start, 0)) return ~0u;
  // Every other block of the unit (inlined ones, paths) is one of the body's
  // nested blocks, matched above.
  for (const UBlock& b : src->blocks) {
    bool found = false;
    for (auto [x, y] : m.nodes) found = found || x == b.node;
    if (!found) return ~0u;
  }
  if (!alike && std::all_of(m.ctxs.begin(), m.ctxs.end(), [](auto& p) { return p.first == p.second; })) return ~0u;
  // The first body to join: the unit's own binding is its body's, the
  // contexts and blocks in the order the match found them.
  if (src->bindings.empty()) {
    for (auto [x, y] : m.ctxs) src->ids.push_back(x);
    for (auto [x, y] : m.nodes) src->ids.push_back(x);
    src->nids = u32(src->ids.size());
    src->ctx_ids = u32(m.ctxs.size());
    src->bound = 0;
    src->bindings.push_back(Binding{main.node, main.start, code::epoch, true});
    find_patches(*src);
  }
  // (a match walks the unit's cells in one order: the same contexts and
  // blocks, found in the same order, each paired with the body's)
  u32 n = src->nids;
  if (m.ctxs.size() != src->ctx_ids || m.ctxs.size() + m.nodes.size() != n) return ~0u;
  std::vector<u32> ids;
  ids.reserve(n);
  const u32* bound = src->ids_of(src->bound);
  for (u32 i = 0; i < n; ++i) {
    auto [x, y] = i < src->ctx_ids ? m.ctxs[i] : m.nodes[i - src->ctx_ids];
    if (x != bound[i]) return ~0u;
    ids.push_back(y);
  }
  for (u32 i = src->ctx_ids; i < n; ++i) code::mark_compiled(ids[i]);
  // (not the slot of a dropped binding the cells are still bound as: its
  // ids tell what they are bound to)
  u32 at;
  auto free = std::find_if(src->free_bindings.begin(), src->free_bindings.end(), [&](u32 i) { return i != src->bound; });
  if (free != src->free_bindings.end()) {
    at = *free;
    src->free_bindings.erase(free);
  } else {
    at = u32(src->bindings.size());
    src->bindings.emplace_back();
    src->ids.resize(src->ids.size() + n);
  }
  src->bindings[at] = Binding{node, main.start, code::epoch, true};
  std::copy(ids.begin(), ids.end(), src->ids.begin() + size_t(at) * n);
  return at;
}

}  // namespace

Unit* shared_unit(const Cell* body, u64 shape, u32* bind, bool idle, bool alike) {
  auto it = g_shapes.find(shape);
  if (it == g_shapes.end()) return nullptr;
  for (Unit* src : it->second) {
    if (idle && src->active) continue;
    u32 at = join(src, body, alike);
    if (at != ~0u) {
      *bind = at;
      return src;
    }
  }
  return nullptr;
}

bool bind_unit(Unit* u, u32 bind) {
  if (u->bound == bind) return true;
  if (u->active) return false;
  switch_binding(u, bind);
  return true;
}

void sync_cells(Unit* u) {
  if (u->cells_bound == u->bound) return;
  rebind(u->cell_patches, u->ids_of(u->bound));
  u->cells_bound = u->bound;
}

void drop_binding(Unit* u, u32 bind) {
  Binding& b = u->bindings[bind];
  if (!b.live) return;
  // (its slot may be another body's next: the cells' copies bound as it is
  // are bound as none)
  if (u->cells_bound == bind) u->cells_bound = ~0u;
  b.live = false;
  u->free_bindings.push_back(bind);
  // (its cells stay bound as they are, by its ids, kept until the slot is
  // another body's; what the ops keep of the unit is found again)
  ++g_unit_gen;
}

bool binding_live(const Unit* u, u32 bind) {
  if (!u->bindings[bind].live) return false;
  const u32* ids = u->ids_of(bind);
  for (u32 i = u->ctx_ids; i < u->nids; ++i) {
    if (!gc::is_marked(ids[i])) return false;
  }
  return true;
}

}  // namespace qel::interp::compiled

namespace qel::interp::compiled {

namespace {

// A unit whose code calls nothing and combines nothing (sets of lone
// values, make's spec of constants) runs no faster than the reference does:
// rebinding it at each binding would cost more than it saves, so it is made
// again, and past a few times left to the reference, as any changed code.
bool rebinding_pays(const Unit* u) {
  if (!u->calls.empty()) return true;
  for (const PureExpr& e : u->pures) {
    if (!e.steps.empty() || e.bin >= 0 || e.branch >= 0) return true;
  }
  for (const Op& op : u->ops) {
    if (op.code == O_OP || op.code == O_PAREN || op.code == O_GETPATH || op.code == O_PICK) return true;
  }
  return false;
}

}  // namespace

// A block bound anew in place (make binding its spec block to each new
// object, bind of a block to another object): its words name other object
// contexts, the rest of its cells is as it was. The unit keeps its ops and
// has its cells bound so too, as a shared unit's are rebound to a copy's
// body, instead of being made again at each new binding.
bool rebound_in_place(Unit* u) {
  if (u->changed || u->retired || u->active || !u->bindings.empty()) return false;
  if (!u->words_found && !rebinding_pays(u)) return false;
  // Old context to new, one for one (a context left as it was pairs with
  // itself, so that no cell of it is rebound with the others); a few pairs
  // at most.
  constexpr u32 MAX_PAIRS = 8;
  u32 from[MAX_PAIRS], to[MAX_PAIRS], pairs = 0;
  auto pair = [&](u32 a, u32 b) {
    for (u32 k = 0; k < pairs; ++k) {
      if (from[k] == a || to[k] == b) return from[k] == a && to[k] == b;
    }
    if (pairs == MAX_PAIRS) return false;
    if (a != b && (!a || !b || context::kind_of(a) != context::KIND_OBJECT ||
                   context::kind_of(b) != context::KIND_OBJECT)) {
      return false;
    }
    from[pairs] = a;
    to[pairs++] = b;
    return true;
  };
  bool moved = false;
  for (const UBlock& b : u->blocks) {
    const mem::Buffer* buf = buffer_of(b.node);
    if (buf->used() / sizeof(Cell) != b.count) return false;
    const Cell* live = buf->cells() + b.start;
    for (u32 i = 0, n = u32(b.cells.size()); i < n; ++i) {
      const Cell& was = b.cells[i];
      const Cell& now = live[i];
      bool word = is_any_word_type(type_of(&was));
      if (std::memcmp(&was, &now, sizeof(Cell)) == 0) {
        if (word && word::context_of(&was) && !pair(word::context_of(&was), word::context_of(&now))) return false;
        continue;
      }
      if (!word || was.header != now.header || word::symbol_of(&was) != word::symbol_of(&now) ||
          word::index_of(&was) != word::index_of(&now) || !pair(word::context_of(&was), word::context_of(&now))) {
        return false;
      }
      moved = true;
    }
  }
  if (!moved) return false;
  // The unit's word cells bound to an object, found at its first rebinding
  // and grouped by their context (its cells stay where they are: the unit
  // is not shared, so nothing else rebinds them).
  if (!u->words_found) {
    std::vector<std::pair<u32, Cell*>> found;
    each_cell(*u, [&](Cell& c, bool) {
      if (!is_any_word_type(type_of(&c))) return;
      u32 ctx = word::context_of(&c);
      if (ctx && context::kind_of(ctx) == context::KIND_OBJECT) found.emplace_back(ctx, &c);
    });
    std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto [ctx, c] : found) {
      if (u->word_groups.empty() || u->word_groups.back().first != ctx) {
        u->word_groups.emplace_back(ctx, u32(u->word_cells.size()));
      }
      u->word_cells.push_back(c);
    }
    u->words_found = true;
  }
  // Each group once, by the context it named before: pairs may swap two
  // contexts (the words of the one now naming the other and back), and a
  // group rebound by one pair is not the next pair's to rebind.
  for (u32 g = 0, n = u32(u->word_groups.size()); g < n; ++g) {
    u32 k = 0;
    while (k < pairs && from[k] != u->word_groups[g].first) ++k;
    if (k == pairs || from[k] == to[k]) continue;
    u32 end = g + 1 < n ? u->word_groups[g + 1].second : u32(u->word_cells.size());
    for (u32 i = u->word_groups[g].second; i < end; ++i) word::set_context(u->word_cells[i], to[k]);
    u->word_groups[g].first = to[k];
  }
  u->epoch = code::epoch;
  return true;
}

}  // namespace qel::interp::compiled
