#include "datatypes/context.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/object.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/actions.hpp"
#include "runtime/collector.hpp"
#include "runtime/code_epoch.hpp"
#include "runtime/cycles.hpp"
#include "runtime/error.hpp"
#include "runtime/hash.hpp"
#include "runtime/memory.hpp"
#include "runtime/roots.hpp"
#include "runtime/stack.hpp"
#include "runtime/startup.hpp"
#include "platform/image_state.hpp"

namespace qel::context {

u32 global = 0;
u32 self_symbol = 0;
ChangeHook on_change = nullptr;
QEL_IMAGE_KEEP(global);
QEL_IMAGE_KEEP(self_symbol);
QEL_IMAGE_KEEP_POINTERS(on_change);

namespace {

using mem::Buffer;
using mem::buffer_of;

Cell g_variant;  // a case variant's word cell answered outside start-up
u32 g_layout_numbers = 0;  // the last layout given (record_layout)
QEL_IMAGE_KEEP(g_layout_numbers);  // the boot image's contexts keep theirs
QEL_IMAGE_SKIP(g_variant);  // scratch

void mark_global() {
  if (global) gc::mark_context(global);
}

inline u32 cell_count(u32 node) { return buffer_of(node)->used() / sizeof(Cell); }

// The cell a stack-based context's value i lives in during a call.
inline Cell* frame_cell(const Cell* rec, u32 i) { return stack::bottom + (record_values(rec) - 1) + i; }

// Makes sure the values series holds slot i (growing with unset cells).
Cell* ensure_slot(u32 ctx, u32 i) {
  u32 values = record_values(record_of(ctx));
  while (cell_count(values) <= i) make_unset(mem::alloc_tail_cell(values));
  return buffer_of(values)->cells() + i;
}

bool is_self(u32 sym) {
  return self_symbol && symbol::valid(sym) && symbol::resolve(sym) == symbol::resolve(self_symbol);
}

void mark_assigned(u32 ctx, u32 i) {
  if (kind_of(ctx) == KIND_OBJECT && i < word_count(ctx)) symbol_cell(ctx, i)->header |= WORD_ASSIGNED;
}

bool is_bindable_series(Type t) {
  return t == TYPE_BLOCK || t == TYPE_PAREN || t == TYPE_PATH || t == TYPE_LIT_PATH ||
         t == TYPE_SET_PATH || t == TYPE_GET_PATH || t == TYPE_HASH;
}

Cell* root_copy(const Cell* w) {
  Cell* c = runtime::root_append();
  copy_cell(w, c);
  return c;
}

}  // namespace

// A context record met as a value keeps its word table and its values.
void mark_record(const Cell* rec) {
  if (record_table(rec)) gc::mark_table_at(record_table_slot(rec));
  if (record_values(rec) && !record_on_stack(rec)) gc::mark_series_at(record_values_slot(rec));
}

void init() {
  gc::set_mark_rule(TYPE_CONTEXT, mark_record);
  types::register_datatype({TYPE_CONTEXT, TYPE_NO_TYPE, "context!", {}});
}

void init_global() {
  if (global) return;
  global = make(4000, false, false, 0, KIND_GLOBAL);
  gc::add_mark_callback(mark_global);
}

// ---------------------------------------------------------------------------------
// The record

Cell* record_of(u32 ctx) { return buffer_of(ctx)->cells(); }
Cell* self_slot(u32 ctx) { return buffer_of(ctx)->cells() + 1; }

bool is_context(u32 node) {
  if (!node || !mem::node_target(node)) return false;
  Buffer* b = buffer_of(node);
  return b->unit() == 16 && b->used() >= 2 * sizeof(Cell) && type_of(b->cells()) == TYPE_CONTEXT;
}

bool on_stack(u32 ctx) { return record_of(ctx)->header & ON_STACK; }
bool has_values(u32 ctx) { return record_values(record_of(ctx)) != 0; }
u32 table_of(u32 ctx) { return record_table(record_of(ctx)); }
u32 words_of(u32 ctx) { return hash::record(table_of(ctx))->block; }
u32 word_count(u32 ctx) { return cell_count(words_of(ctx)); }
Cell* symbol_cell(u32 ctx, u32 i) { return buffer_of(words_of(ctx))->cells() + i; }

// ---------------------------------------------------------------------------------
// Making

u32 make(u32 n, bool stacked, bool self, u32 source, u32 kind) {
  if (n == 0) n = 1;
  roots::NodeRoot hold_source(&source);
  u32 ctx = mem::alloc_cells(2);
  roots::NodeRoot hold(&ctx);
  Buffer* b = buffer_of(ctx);
  Cell* rec = b->cells();
  rec->header = TYPE_CONTEXT | (kind << KIND_SHIFT) | (stacked ? ON_STACK : 0) | (self ? HAS_SELF : 0);
  clear_payload(rec);
  make_unset(rec + 1);
  b->tail = b->head + 2 * sizeof(Cell);
  u32 words = source ? cell_count(words_of(source)) : 0;
  // The values are made next to the record: reading a field goes from the
  // one to the other, and objects made in turn each take a few lines.
  if (!stacked) {
    u32 values = mem::alloc_cells(n > words ? n : words);
    Buffer* vb = buffer_of(values);
    for (u32 i = 0; i < words; ++i) make_unset(vb->cells() + i);
    vb->tail = vb->head + words * sizeof(Cell);
    set_record_values(record_of(ctx), values);
  }
  u32 table;
  if (source) {
    u32 block = mem::copy_series_buffer(words_of(source));
    roots::NodeRoot hold_block(&block);
    table = hash::copy(table_of(source), block);
    Cell* w = buffer_of(block)->cells();
    for (u32 i = 0; i < words; ++i) word::set_context(&w[i], ctx);
  } else {
    table = hash::make(n, 0, hash::KIND_SYMBOL, 2);
  }
  set_record_table(record_of(ctx), table);
  // The copy of the source's table shares its layout (the source takes one
  // when it has none yet). A number is never given twice: once all are
  // given, tables that have none keep none, and are read at each look-up.
  if (source) {
    Cell* from = record_of(source);
    if (!record_layout(from) && g_layout_numbers < ~0u) set_record_layout(from, ++g_layout_numbers);
    set_record_layout(record_of(ctx), record_layout(from));
  }
  return ctx;
}

u32 make_from_spec(const Cell* spec_in, bool stacked, bool self, u32 kind) {
  roots::LocalCell spec;
  copy_cell(spec_in, spec.get());
  u32 node = series_node(spec.get());
  i32 from = series_index(spec.get()) < 0 ? 0 : series_index(spec.get());
  auto counts = [](Type t) {
    return t == TYPE_WORD || t == TYPE_GET_WORD || t == TYPE_LIT_WORD || t == TYPE_REFINEMENT;
  };
  u32 n = 0;
  for (u32 i = u32(from); i < cell_count(node); ++i) n += counts(type_of(buffer_of(node)->cells() + i));
  u32 ctx = make(n, stacked, self, 0, kind);
  roots::NodeRoot hold(&ctx);
  for (u32 i = u32(from); i < cell_count(node); ++i) {
    Cell w = buffer_of(node)->cells()[i];
    if (counts(type_of(&w))) bind_or_add(ctx, &w);
  }
  return ctx;
}

u32 clone(Cell* value, u32 kind) {
  u32 source = object::context_of(value);
  const Cell* rec = record_of(source);
  bool stacked = rec->header & ON_STACK;
  bool self = rec->header & HAS_SELF;
  u32 n = word_count(source);
  roots::NodeRoot hold_source(&source);
  u32 ctx = make(n, stacked, self, source, kind);
  roots::NodeRoot hold(&ctx);
  if (!stacked && has_values(source)) {
    u32 from = record_values(record_of(source));
    u32 to = record_values(record_of(ctx));
    u32 count = cell_count(from);
    while (cell_count(to) < count) mem::alloc_tail_cell(to);
    for (u32 i = 0; i < count; ++i) copy_cell(buffer_of(from)->cells() + i, buffer_of(to)->cells() + i);
  }
  object::set_context(value, ctx);
  return ctx;
}

// ---------------------------------------------------------------------------------
// Words

i32 find_word(u32 ctx, u32 sym, bool ignore_case) {
  return hash::find_word(table_of(ctx), sym, ignore_case, 0, nullptr);
}

i32 find_in_node(u32 ctx, u32 sym, bool ignore_case, i32* out) {
  i32 i = hash::find_word(table_of(ctx), sym, ignore_case, ctx, out);
  // A word added: the table is no copy of its source's any more.
  if (i < 0) set_record_layout(record_of(ctx), 0);
  return i;
}

i32 bind_or_add(u32 ctx, const Cell* word) {
  u32 sym = word::symbol_of(word);
  i32 added = -1;
  i32 i = find_in_node(ctx, sym, true, &added);
  if (i >= 0) return i;
  if (!on_stack(ctx) && has_values(ctx)) ensure_slot(ctx, u32(added));
  return added;
}

Cell* add_word(u32 ctx, const Cell* word, const Cell* value_in) {
  if (find_word(ctx, word::symbol_of(word), true) >= 0) return nullptr;
  stack::Mark mark;
  Cell* value = stack::push_cell(value_in);  // the value may lie in a buffer that moves
  i32 i = bind_or_add(ctx, word);
  Cell* s = nullptr;
  if (!on_stack(ctx) && has_values(ctx)) s = copy_cell(value, ensure_slot(ctx, u32(i)));
  return s;
}

void put(u32 ctx, const Cell* word, const Cell* value_in) {
  stack::Mark mark;
  Cell* value = stack::push_cell(value_in);
  i32 i = bind_or_add(ctx, word);
  copy_cell(value, writable_slot(ctx, u32(i)));
}

Cell* find_or_add(u32 sym, bool ignore_case, bool keep_spelling) {
  i32 i = find_word(global, sym, ignore_case);
  // A case variant never gets a slot of its own: it shares its class's slot.
  if (i < 0 && !ignore_case) i = find_word(global, sym, true);
  if (i < 0) {
    i32 added = -1;
    find_in_node(global, sym, false, &added);
    ensure_slot(global, u32(added));
    return symbol_cell(global, u32(added));
  }
  Cell* w = symbol_cell(global, u32(i));
  if (keep_spelling && word::symbol_of(w) != sym) {
    g_variant = *w;
    word::set_symbol(&g_variant, sym);
    return &g_variant;
  }
  return w;
}

Cell* add_global(u32 sym) {
  Cell* w = find_or_add(sym, false, true);
  return runtime::boot_flag ? root_copy(w) : w;
}

Cell* get_or_add_global(u32 ctx, u32 sym) {
  if (ctx && ctx != global) {
    i32 i = find_word(ctx, sym, false);
    if (i >= 0) return symbol_cell(ctx, u32(i));
  }
  return add_global(sym);
}

Cell* word_cell(u32 sym, u32 ctx) {
  if (!ctx || on_stack(ctx)) ctx = global;
  i32 i = find_word(ctx, sym, true);
  if (i < 0) return nullptr;
  return slot(ctx, u32(i));
}

// ---------------------------------------------------------------------------------
// Values

Cell* value_cell(const Cell* word, u32 ctx) {
  i32 index = word::index_of(word);
  if (index < 0) {
    if (is_self(word::symbol_of(word)) && word::context_of(word)) return self_slot(word::context_of(word));
    Cell w = *word;
    fire(Err::script_no_value, &w);
  }
  const Cell* rec = record_of(ctx);
  if (!record_values(rec)) {
    Cell w = *word;
    fire(Err::script_not_in_context, &w);
  }
  if (rec->header & ON_STACK) return frame_cell(rec, u32(index));
  if (u32(index) >= word_count(ctx)) {  // not a slot of this context
    Cell w = *word;
    fire(Err::script_no_value, &w);
  }
  return ensure_slot(ctx, u32(index));
}

namespace {

// set for every case but an existing slot of a plain context.
[[gnu::noinline]] Cell* set_general(Cell* word, const Cell* value_in, u32 ctx, bool fire_change) {
  stack::Mark mark;
  // The value may lie in a buffer that moves when the word is added or its
  // slot is made: it is pushed before either allocates.
  Cell* value = stack::push_cell(value_in);
  if (word::index_of(word) < 0 || u32(word::index_of(word)) >= word_count(ctx)) {
    i32 i = find_word(ctx, word::symbol_of(word), false);
    if (i < 0) i = bind_or_add(ctx, word);
    word::set_index(word, i);
  }
  u32 index = u32(word::index_of(word));
  if (!has_values(ctx)) {
    Cell w = *word;
    fire(Err::script_not_defined, &w);
  }
  if (on_stack(ctx)) {
    Cell* s = frame_cell(record_of(ctx), index);
    copy_cell(value, s);
    return s;
  }
  Cell* s = ensure_slot(ctx, index);
  if (kind_of(ctx) == KIND_OBJECT) {
    mark_assigned(ctx, index);
    const Cell* self = self_slot(ctx);
    Type st = type_of(self);
    if (fire_change && on_change && (st == TYPE_OBJECT || st == TYPE_PORT) && object::on_set_of(self) != 0) {
      Cell* object = stack::push_cell(self);
      Cell* w = stack::push_cell(word);
      Cell* old = stack::push_cell(s);
      copy_cell(value, s);
      on_change(object, w, old, value);
      return ensure_slot(ctx, index);
    }
  }
  copy_cell(value, s);
  return s;
}

// A word bound to an existing slot of a running function's context (on the
// stack) or of an object: written in place, an object's slot marked
// assigned; an object watched by on-change* and everything else take the
// general path.
[[gnu::noinline]] Cell* set_in_frame_or_object(Cell* word, const Cell* value_in, u32 ctx, bool fire_change) {
  const Cell* rec = record_of(ctx);
  u32 values = record_values(rec);
  u32 index = u32(word::index_of(word));
  u32 words = hash::record(record_table(rec))->block;
  if (values && index < cell_count(words)) {
    if (record_on_stack(rec)) return copy_cell(value_in, frame_cell(rec, index));
    if (((rec->header >> KIND_SHIFT) & 3u) == KIND_OBJECT && index < cell_count(values)) {
      const Cell* self = rec + 1;
      Type st = type_of(self);
      if (!(fire_change && on_change && (st == TYPE_OBJECT || st == TYPE_PORT) && object::on_set_of(self) != 0)) {
        buffer_of(words)->cells()[index].header |= WORD_ASSIGNED;
        return copy_cell(value_in, buffer_of(values)->cells() + index);
      }
    }
  }
  return set_general(word, value_in, ctx, fire_change);
}

}  // namespace

// The commonest case is kept small so that it costs no more than a call: a
// word bound to an existing slot of a context that is neither an object
// (assignment marks, on-change*) nor on the stack. Nothing here allocates,
// so the value is copied straight in. (Such a context's values never
// outnumber its words: they are made as many, and grow only to the slot of
// one of its words, whose words never shrink; an index below the values'
// count is a word's.)
Cell* set(Cell* word, const Cell* value_in, u32 ctx, bool fire_change) {
  const Cell* rec = record_of(ctx);
  u32 values = record_values(rec);
  u32 index = u32(word::index_of(word));
  if (values && !record_on_stack(rec) && ((rec->header >> KIND_SHIFT) & 3u) != KIND_OBJECT &&
      index < cell_count(values)) {
    return copy_cell(value_in, buffer_of(values)->cells() + index);
  }
  return set_in_frame_or_object(word, value_in, ctx, fire_change);
}

// ---------------------------------------------------------------------------------
// Binding

i32 bind_word(u32 ctx, Cell* word) {
  i32 i = find_word(ctx, word::symbol_of(word), true);
  if (i >= 0) word::set_binding(word, ctx, i);
  return i;
}

namespace {

// Walks the words of a block from its index, recursing into blocks, parens,
// paths and hash! values (a block met again on the way down is skipped), and
// hands each word-family cell to bind(cell, type). bind must not allocate:
// the block's cells stay where they are.
// (enter(node, from, tail) is told of each series as the walk enters it.)
struct NoEnter {
  void operator()(u32, u32, u32) const {}
};

template <class Bind, class Enter>
void walk_words(const Cell* block, Bind& bind, Enter& enter) {
  u32 node = series_node(block);
  if (!node || cycles::find(node)) return;
  cycles::push(node);
  code::changed(node);  // its words are bound anew (runtime/code_epoch.hpp)
  i32 from = series_index(block) < 0 ? 0 : series_index(block);
  Buffer* b = buffer_of(node);
  u32 n = b->used() / sizeof(Cell);
  enter(node, u32(from), n);
  for (u32 i = u32(from); i < n; ++i) {
    Cell* c = b->cells() + i;
    Type t = type_of(c);
    if (is_bindable_series(t)) {
      walk_words(c, bind, enter);
    } else if (t >= TYPE_WORD && t <= TYPE_REFINEMENT) {
      bind(c, t);
    }
  }
  cycles::pop();
}

template <class Bind>
void walk_words(const Cell* block, Bind& bind) {
  const NoEnter enter;
  walk_words(block, bind, enter);
}

// Canonical symbol -> (1 + rank of the context, slot index) of the contexts of
// the running bind_block_first; 0 for a symbol none of them holds. Entries are
// set for the pass and cleared after it, so the table is all zeros between
// passes and costs nothing to start one.
std::vector<u64> g_bind_slots;
QEL_IMAGE_SKIP(g_bind_slots);  // all zeros between passes
// The symbols set in g_bind_slots by the running pass (one pass runs at a
// time: binding runs no code), kept with its room so that a pass allocates
// nothing.
std::vector<u32> g_bind_set;
QEL_IMAGE_SKIP(g_bind_set);  // empty between passes

// The table's entry for a canonical symbol, the table grown to hold it.
u64& bind_slot(u32 canonical) {
  if (canonical >= g_bind_slots.size()) {
    g_bind_slots.resize(std::max<std::size_t>(canonical + 1, 2 * g_bind_slots.size()), 0);
  }
  return g_bind_slots[canonical];
}

class SlotTable {
 public:
  SlotTable(const u32* contexts, u32 count) {
    for (u32 r = 0; r < count; ++r) {
      u32 ctx = contexts[r];
      u32 words = words_of(ctx);
      u32 n = cell_count(words);
      for (u32 i = 0; i < n; ++i) {
        u32 s = symbol::resolve(word::symbol_of(buffer_of(words)->cells() + i));
        u64& e = bind_slot(s);
        if (e) continue;  // an earlier context holds it
        e = (u64(r + 1) << 32) | i;
        g_bind_set.push_back(s);
      }
    }
  }
  ~SlotTable() {
    for (u32 s : g_bind_set) g_bind_slots[s] = 0;
    g_bind_set.clear();
  }
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;

  u64 find(u32 canonical) const { return canonical < g_bind_slots.size() ? g_bind_slots[canonical] : 0; }
};

}  // namespace

namespace {

// bind_block; bound(cell, index) is told of each word it binds.
template <class Enter, class Bound>
void bind_block_in(u32 ctx, const Cell* block, bool self, Enter& enter, Bound& bound) {
  u32 self_canon = self && self_symbol ? symbol::resolve(self_symbol) : 0;
  // A context with no more words than the block has values (an object's
  // body, which names each field it makes) is looked up through a slot table
  // made once for the pass, a vector index a word; a larger one through its
  // hash, word by word.
  u32 node = series_node(block);
  i32 from = series_index(block) < 0 ? 0 : series_index(block);
  u32 values = node ? cell_count(node) : 0;
  if (values > u32(from) && word_count(ctx) <= values - u32(from)) {
    SlotTable slots(&ctx, 1);
    auto bind = [&](Cell* c, Type t) {
      u32 s = symbol::resolve(word::symbol_of(c));
      if (self_canon && t == TYPE_WORD && s == self_canon) {
        word::set_binding(c, ctx, -1);
        bound(c, -1);
      } else if (u64 e = slots.find(s)) {
        word::set_binding(c, ctx, i32(u32(e)));
        bound(c, i32(u32(e)));
      }
    };
    walk_words(block, bind, enter);
    return;
  }
  auto bind = [&](Cell* c, Type t) {
    u32 sym = word::symbol_of(c);
    if (self_canon && t == TYPE_WORD && symbol::valid(sym) && symbol::resolve(sym) == self_canon) {
      word::set_binding(c, ctx, -1);
      bound(c, -1);
    } else if (i32 i = bind_word(ctx, c); i >= 0) {
      bound(c, i);
    }
  };
  walk_words(block, bind, enter);
}

// The most cells a bind plan keeps.
constexpr std::size_t PLAN_CELLS = 512;

}  // namespace

void bind_block(u32 ctx, const Cell* block, bool self) {
  const NoEnter enter;
  auto bound = [](Cell*, i32) {};
  bind_block_in(ctx, block, self, enter, bound);
}

void BindPlan::bind(u32 ctx, const Cell* block) {
  segments_.clear();
  cells_.clear();
  words_.clear();
  // A walk with series on the cycle stack skips them: it is not recorded.
  layout_ = record_layout(record_of(ctx));
  if (!layout_ || cycles::depth() != 0) {
    bind_block(ctx, block, true);
    return;
  }
  // (the plan is kept only once whole: a walk may raise)
  std::vector<Segment> walked;
  std::vector<std::pair<Cell*, i32>> bound_cells;
  std::size_t total = 0;
  auto enter = [&](u32 node, u32 from, u32 tail) {
    u32 count = tail > from ? tail - from : 0;
    walked.push_back({node, from, count, 0});
    total += count;
  };
  auto bound = [&](Cell* c, i32 index) { bound_cells.emplace_back(c, index); };
  bind_block_in(ctx, block, true, enter, bound);
  // Nothing allocated since the walk: the cells it bound are where they were.
  bool keep = total <= PLAN_CELLS && !walked.empty();
  for (std::size_t i = 0; keep && i < walked.size(); ++i) {
    for (std::size_t j = 0; keep && j < i; ++j) keep = walked[j].node != walked[i].node;
  }
  if (!keep) return;
  segments_ = std::move(walked);
  for (Segment& g : segments_) {
    g.first = u32(cells_.size());
    const Cell* c = buffer_of(g.node)->cells() + g.from;
    cells_.insert(cells_.end(), c, c + g.count);
  }
  for (const auto& [c, index] : bound_cells) {
    for (u32 k = 0; k < segments_.size(); ++k) {
      const Segment& g = segments_[k];
      const Cell* start = buffer_of(g.node)->cells() + g.from;
      if (c >= start && c < start + g.count) {
        words_.push_back({g.first + u32(c - start), k, index});
        break;
      }
    }
  }
}

bool BindPlan::replay(u32 ctx, const Cell* block) {
  if (segments_.empty() || record_layout(record_of(ctx)) != layout_ || cycles::depth() != 0) return false;
  u32 from = series_index(block) < 0 ? 0 : u32(series_index(block));
  if (series_node(block) != segments_[0].node || from != segments_[0].from) return false;
  // Each series after the first is named by a cell of one before it, found
  // equal to its record: it is alive, and the walk would enter it in turn.
  for (const Segment& g : segments_) {
    const Buffer* b = buffer_of(g.node);
    if (b->used() / sizeof(Cell) != g.from + g.count) return false;
    // (a series walked with no cell of its own after its index has none
    // kept to compare: cells_ may have no data at all)
    if (g.count && std::memcmp(b->cells() + g.from, cells_.data() + g.first, g.count * sizeof(Cell)) != 0)
      return false;
  }
  for (const Segment& g : segments_) code::changed(g.node);
  for (const Bound& w : words_) {
    const Segment& g = segments_[w.segment];
    Cell* c = buffer_of(g.node)->cells() + g.from + (w.cell - g.first);
    word::set_binding(c, ctx, w.index);
    cells_[w.cell] = *c;
  }
  return true;
}

void bind_block_first(const u32* contexts, u32 count, u32 self_ctx, const Cell* block) {
  u32 self_rank = 0;  // 1 + the rank of self_ctx, 0 without one
  for (u32 r = 0; r < count && self_ctx; ++r) {
    if (contexts[r] == self_ctx) {
      self_rank = r + 1;
      break;
    }
  }
  u32 self_canon = self_rank && self_symbol ? symbol::resolve(self_symbol) : 0;
  // e: (1 + rank of the first context holding the word, its slot), 0 for none
  auto bind_entry = [&](Cell* c, Type t, u32 s, u64 e) {
    u32 rank = u32(e >> 32);
    if (self_canon && t == TYPE_WORD && s == self_canon && (rank == 0 || rank >= self_rank)) {
      word::set_binding(c, self_ctx, -1);
    } else if (rank) {
      word::set_binding(c, contexts[rank - 1], i32(u32(e)));
    }
  };
  // A body with fewer words than the contexts have (a remade method of an
  // object with many fields) looks each word up in the contexts' hashes: a
  // slot table of every word of the contexts would cost more than the
  // look-ups it spares.
  u32 words = 0, context_words = 0;
  auto tally = [&](Cell*, Type) { ++words; };
  walk_words(block, tally);
  for (u32 r = 0; r < count; ++r) context_words += word_count(contexts[r]);
  if (words * count < context_words) {
    auto bind = [&](Cell* c, Type t) {
      u32 sym = word::symbol_of(c);
      u64 e = 0;
      for (u32 r = 0; r < count && !e; ++r) {
        i32 i = find_word(contexts[r], sym, true);
        if (i >= 0) e = (u64(r + 1) << 32) | u32(i);
      }
      bind_entry(c, t, symbol::resolve(sym), e);
    };
    walk_words(block, bind);
    return;
  }
  SlotTable slots(contexts, count);
  auto bind = [&](Cell* c, Type t) {
    u32 s = symbol::resolve(word::symbol_of(c));
    bind_entry(c, t, s, slots.find(s));
  };
  walk_words(block, bind);
}

namespace {

// Objects with more words than this bind their methods word by word through
// bind_block_first, which chooses between the table and the hashes by the
// size of each body.
constexpr u32 METHOD_TABLE_WORDS = 64;

// The entries of the object's words that a function's words cover while its
// body is bound (MethodBinding::bind), put back after.
struct MethodCovered {
  u32 symbol;
  u64 entry;
};
std::vector<MethodCovered> g_method_covered;
QEL_IMAGE_SKIP(g_method_covered);  // empty between passes

}  // namespace

MethodBinding::MethodBinding(u32 object_ctx)
    : object_ctx_(object_ctx), table_(word_count(object_ctx) <= METHOD_TABLE_WORDS) {
  if (!table_) return;
  u32 words = words_of(object_ctx);
  u32 n = cell_count(words);
  for (u32 i = 0; i < n; ++i) {
    u32 s = symbol::resolve(word::symbol_of(buffer_of(words)->cells() + i));
    u64& e = bind_slot(s);
    if (e) continue;  // a case variant of an earlier word
    e = (u64(2) << 32) | i;
    g_bind_set.push_back(s);
  }
}

MethodBinding::~MethodBinding() {
  for (u32 s : g_bind_set) g_bind_slots[s] = 0;
  g_bind_set.clear();
}

// One body's binding: the function's words go over the object's (rank 1
// before rank 2) while it is open, and the entries they covered come back
// when it closes, however it closes (a copy of the body may raise).
class MethodBinding::Body {
 public:
  Body(u32 fn_ctx, u32 object_ctx)
      : fn_ctx_(fn_ctx), object_ctx_(object_ctx), self_canon_(self_symbol ? symbol::resolve(self_symbol) : 0) {
    std::vector<MethodCovered>& covered = g_method_covered;
    covered.clear();
    u32 words = words_of(fn_ctx);
    u32 n = cell_count(words);
    for (u32 i = 0; i < n; ++i) {
      u32 s = symbol::resolve(word::symbol_of(buffer_of(words)->cells() + i));
      u64& e = bind_slot(s);
      if (e >> 32 == 1) continue;  // a case variant of an earlier word
      covered.push_back({s, e});
      e = (u64(1) << 32) | i;
    }
  }
  ~Body() {
    for (const MethodCovered& c : g_method_covered) g_bind_slots[c.symbol] = c.entry;
    g_method_covered.clear();
  }
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  void operator()(Cell* c, Type t) const {
    u32 s = symbol::resolve(word::symbol_of(c));
    u64 e = s < g_bind_slots.size() ? g_bind_slots[s] : 0;
    u32 rank = u32(e >> 32);
    if (self_canon_ && t == TYPE_WORD && s == self_canon_ && rank != 1) {
      word::set_binding(c, object_ctx_, -1);
    } else if (rank) {
      word::set_binding(c, rank == 1 ? fn_ctx_ : object_ctx_, i32(u32(e)));
    }
  }

  // block::clone_visiting's visit: the words of a copied series. The blocks
  // nested in it come copied on their own; a hash! value, which the copy
  // shares with its source, is bound in place once the copy is whole, as
  // bind would bind it walking the copy.
  static void visit(void* state, Cell* first, Cell* end) {
    Body& b = *static_cast<Body*>(state);
    for (Cell* c = first; c < end; ++c) {
      Type t = type_of(c);
      if (t >= TYPE_WORD && t <= TYPE_REFINEMENT) b(c, t);
      else if (t == TYPE_HASH) b.hashes_.push_back(*c);
    }
  }
  void bind_hashes() {
    for (const Cell& h : hashes_) walk_words(&h, *this);
  }

 private:
  u32 fn_ctx_, object_ctx_, self_canon_;
  std::vector<Cell> hashes_;
};

void MethodBinding::bind(u32 fn_ctx, const Cell* body) {
  if (!table_) {
    u32 order[2] = {fn_ctx, object_ctx_};
    bind_block_first(order, 2, object_ctx_, body);
    return;
  }
  Body b(fn_ctx, object_ctx_);
  walk_words(body, b);
}

Cell* MethodBinding::clone_bound(u32 fn_ctx, const Cell* body) {
  if (!table_) {
    Cell* copy = block::clone(body, true, true);
    bind(fn_ctx, copy);
    return copy;
  }
  Body b(fn_ctx, object_ctx_);
  Cell* copy = block::clone_visiting(body, true, &Body::visit, &b);
  b.bind_hashes();
  return copy;
}

bool collect_set_words(u32 ctx, const Cell* block_in) {
  roots::LocalCell block;
  copy_cell(block_in, block.get());
  roots::NodeRoot hold(&ctx);
  u32 node = series_node(block.get());
  u32 before = word_count(ctx);
  i32 from = series_index(block.get()) < 0 ? 0 : series_index(block.get());
  for (u32 i = u32(from); i < cell_count(node); ++i) {
    Cell w = buffer_of(node)->cells()[i];
    // A word the context holds already (a prototype's field set again) is
    // found without the adding look-up's table root and growth check.
    if (type_of(&w) == TYPE_SET_WORD && find_word(ctx, word::symbol_of(&w), true) < 0) bind_or_add(ctx, &w);
  }
  return word_count(ctx) > before;
}

// ---------------------------------------------------------------------------------
// Slots for compiled code

Cell* writable_slot(u32 ctx, u32 i) {
  if (!has_values(ctx)) {
    Cell w;
    if (i < word_count(ctx)) w = *symbol_cell(ctx, i);
    else make_none(&w);
    fire(Err::script_not_defined, &w);
  }
  if (on_stack(ctx)) return frame_cell(record_of(ctx), i);
  return ensure_slot(ctx, i);
}

Cell* push_value(u32 ctx, u32 i) {
  Cell* s = writable_slot(ctx, i);
  return stack::push_cell(s);
}

Cell* swap_slot(u32 ctx, u32 i) {
  Cell* s = writable_slot(ctx, i);
  Cell* top = stack::last();
  Cell* old = stack::push_cell(s);
  copy_cell(top, s);
  mark_assigned(ctx, i);
  return old;
}

Cell* store_slot(u32 ctx, u32 i) {
  Cell* s = writable_slot(ctx, i);
  copy_cell(stack::last(), s);
  mark_assigned(ctx, i);
  return s;
}

}  // namespace qel::context
