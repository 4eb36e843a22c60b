// Frameless evaluation in the compiled form (eval/interpreter_compiled_ops.hpp):
// what the runner does without opening the frames, records and held blocks
// the reference would open, where nothing can look at them. Expressions of
// values and words holding data combined by operators on numbers, parens
// and picks of such, and branches of them (PureExpr), run as a tree of one
// operator between two lone values (BinExpr), a branch of such (BranchExpr)
// or flat code (PureInstr); a block of such statements runs without its
// frame; a call of a function whose body is one such statement runs without
// its frame, record or argument cells (frameless_call); reduce of a block
// of such expressions builds its block at once; a path of words through
// objects is read, or set, in the slots its fields were found in last.
//
// Each gives up, having changed nothing, where it would do more than the
// reference does without being seen (raise, run other code, allocate, come
// near the stacks' ends): the runner's framed ops then take the expression
// from its start. Only the runner (eval/interpreter_compiled_runner.cpp)
// includes it: compiled there, the runner's loop calls them knowing the
// registers each uses, and inlines the hot ones.
#pragma once

#include <cmath>
#include <cstring>

#include "datatypes/context.hpp"
#include "datatypes/event.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/object.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/symbol.hpp"
#include "eval/interpreter_compiled_ops.hpp"
#include "eval/interrupt.hpp"
#include "eval/natives.hpp"
#include "eval/step_count.hpp"
#include "runtime/code_epoch.hpp"
#include "runtime/hash.hpp"
#include "platform/image_state.hpp"

namespace qel::interp::compiled {

namespace {


// Whether the reference would find room on both stacks for what it opens and
// pushes while evaluating a frameless statement: near the ends the framed
// form takes over, so that a stack overflow comes exactly where it always
// does. A frameless statement opens at most a block's frame, a set-word's
// frame and, per nested paren, an operator's frame and the paren's two
// frames (the operators of each level closed before the next opens), and
// pushes a few cells per level.
constexpr i64 PURE_FRAMES = 3 * MAX_PURE_DEPTH + 8;
constexpr i64 PURE_CELLS = 8 * MAX_PURE_DEPTH + 32;
inline bool room_for_pure() {
  // (compared as addresses: a count of frames would be a division)
  return stack::top + PURE_CELLS < stack::end && stack::ctop + PURE_FRAMES < stack::cend;
}

// Where a frameless expression reads its words: the global context's
// values (which cannot move while it runs: it allocates nothing), and the
// locals of the running function.
struct Env {
  const Cell* globals;
  u32 nglobals;
  u32 fctx;
  Cell* fbase;
};
inline Env env_of(u32 fctx, Cell* fbase) {
  const mem::Buffer* b = buffer_of(g_global_values);
  return Env{b->cells(), b->used() / u32(sizeof(Cell)), fctx, fbase};
}
inline const Cell* env_slot(const Env& e, const Cell* w, u32 global) {
  if (global != ~0u) return global < e.nglobals ? e.globals + global : nullptr;
  u32 ctx = word::context_of(w);
  i32 idx = word::index_of(w);
  if (ctx && ctx == e.fctx && idx >= 0) return e.fbase + idx;
  return plain_slot(w);
}

// The slot of a word for code running with the function fctx's locals at
// fbase: a global one and a local of that function directly, the rest as the
// reference finds it (null: the context module's).
[[gnu::always_inline]] inline Cell* local_slot(const Cell* w, u32 fctx, Cell* fbase) {
  u32 ctx = word::context_of(w);
  i32 idx = word::index_of(w);
  if (ctx == g_global_ctx && ctx && idx >= 0) return global_slot(idx);
  if (ctx && ctx == fctx && idx >= 0) return fbase + idx;
  return plain_slot(w);
}

// Whether two cells hold the same value (the new-line marker aside), as two
// 8-byte compares.
[[gnu::always_inline]] inline bool same_value(const Cell* a, const Cell* b) {
  static_assert(sizeof(Cell) == 16);
  u64 a0, a1, b0, b1;
  std::memcpy(&a0, a, 8);
  std::memcpy(&a1, reinterpret_cast<const char*>(a) + 8, 8);
  std::memcpy(&b0, b, 8);
  std::memcpy(&b1, reinterpret_cast<const char*>(b) + 8, 8);
  return (((a0 ^ b0) & ~u64(FLAG_NEW_LINE)) | (a1 ^ b1)) == 0;
}

// The types a frameless operand refuses: a word holding them is not data
// (the reference would call it, or raise).
constexpr u64 NOT_DATA = (1ull << TYPE_UNSET) | (1ull << TYPE_OP) | (1ull << TYPE_FUNCTION) |
                         (1ull << TYPE_ROUTINE) | (1ull << TYPE_NATIVE) | (1ull << TYPE_ACTION);
inline bool is_data(const Cell* v) { return !((NOT_DATA >> (u32(type_of(v)) & 63)) & 1); }

// ---- fields of objects --------------------------------------------------------------

// Whether the cell at element e's hint in the object's words (wb) is still
// a spelling of its word; that spelling is kept for the next time.
[[gnu::always_inline]] inline bool hint_names(const mem::Buffer* wb, const FieldPath& f, u32 e) {
  u32 hint = f.hint[e];
  if (hint >= wb->used() / sizeof(Cell)) return false;
  u32 sym = word::symbol_of(wb->cells() + hint);
  if (sym != f.exact[e]) {
    if (symbol::resolve(sym) != f.sym[e]) return false;
    f.exact[e] = sym;
  }
  return true;
}

// Element e's value slot in the object context ctx where the path found
// it last, when that slot still holds a spelling of its word and the
// context keeps its values in a series of its own: the value cell, *word
// its word cell (word null: not asked for); null otherwise (field_lookup
// then answers). The common case, read with the context's record fetched
// once. A context of the layout whose words were last seen to hold the
// element there holds it there too: its words are not read unless asked
// for (objects made from one spec share a layout, each its own words).
[[gnu::always_inline]] inline Cell* field_at_hint(u32 ctx, const FieldPath& f, u32 e, Cell** word) {
  const Cell* rec = context::record_cell(ctx);
  u32 values = context::record_values(rec);
  if (!values || context::record_on_stack(rec)) return nullptr;
  if (word) {
    const mem::Buffer* wb = buffer_of(hash::record(context::record_table(rec))->block);
    const mem::Buffer* vb = buffer_of(values);
    u32 hint = f.hint[e];
    if (hint >= vb->used() / sizeof(Cell) || !hint_names(wb, f, e)) return nullptr;
    *word = wb->cells() + hint;
    return vb->cells() + hint;
  }
  const mem::Buffer* vb = buffer_of(values);
  u32 hint = f.hint[e];
  if (hint >= vb->used() / sizeof(Cell)) return nullptr;
  u32 layout = context::record_layout(rec);
  if (layout && layout == f.layout[e]) return vb->cells() + hint;
  if (!hint_names(buffer_of(hash::record(context::record_table(rec))->block), f, e)) return nullptr;
  f.layout[e] = layout;
  return vb->cells() + hint;
}

// The slot of element e of the field path in the object context ctx, as the
// object's path step finds it: tried where it was found last, then looked
// up by name; -1 when the object has no such word.
inline i32 field_index(u32 ctx, const FieldPath& f, u32 e) {
  u32 words = hash::record(context::record_table(context::record_cell(ctx)))->block;
  if (hint_names(buffer_of(words), f, e)) return i32(f.hint[e]);
  i32 i = context::find_word(ctx, f.sym[e], true);
  if (i >= 0) {
    f.hint[e] = u32(i);
    f.layout[e] = 0;
    f.exact[e] = word::symbol_of(context::symbol_cell(ctx, u32(i)));
  }
  return i;
}


// The value slot of element e as field_index finds it, *word its word
// cell, or null (no such field, or a slot the context module would have
// to make).
[[gnu::noinline]] Cell* field_lookup(u32 ctx, const FieldPath& f, u32 e, Cell** word) {
  i32 i = field_index(ctx, f, e);
  Cell* slot = i < 0 ? nullptr : context::slot(ctx, u32(i));
  if (slot && word) *word = context::symbol_cell(ctx, u32(i));
  return slot;
}


// The value slot of element e (its object's context ctx) and its word
// cell (word null: not asked for), or null.
[[gnu::always_inline]] inline Cell* field_slot_of(u32 ctx, const FieldPath& f, u32 e, Cell** word) {
  Cell* slot = field_at_hint(ctx, f, e, word);
  return slot ? slot : field_lookup(ctx, f, e, word);
}

// The object the path's fields up to the last one lead to, from the head
// word's value, or null when the walk would do more than read (a value
// that is no object on the way, a field missing or unset).
[[gnu::always_inline]] inline const Cell* field_parent(const FieldPath& f, const Cell* head) {
  if (!head || type_of(head) != TYPE_OBJECT) return nullptr;
  const Cell* o = head;
  for (u32 e = 1; e + 1 < f.length; ++e) {
    o = field_slot_of(object::context_of(o), f, e, nullptr);
    if (!o || type_of(o) != TYPE_OBJECT) return nullptr;
  }
  return o;
}

// The field's value as the reference's walk reads it when that walk only
// reads (every step an object, the field there and not unset): out, or
// false (nothing done).
[[gnu::always_inline]] inline bool field_read(const FieldPath& f, const Cell* head, Cell* out) {
  const Cell* o = field_parent(f, head);
  if (!o) return false;
  const Cell* v = field_slot_of(object::context_of(o), f, f.length - 1, nullptr);
  if (!v || type_of(v) == TYPE_UNSET) return false;
  *out = *v;
  return true;
}

// field_read out of line, for the runner's loop: inlined there, it costs
// the loop's other operations registers.
[[gnu::noinline]] bool field_read_apart(const FieldPath& f, const Cell* head, Cell* out) {
  return field_read(f, head, out);
}

// The slot a set of the field writes when the reference's set would only
// write it (every step an object, the field there, the object without
// change handlers), marked assigned as the object's set marks it; null
// otherwise (nothing done). head: the head word's value, read now.
inline Cell* field_target(const FieldPath& f, const Cell* head) {
  const Cell* o = field_parent(f, head);
  if (!o || object::on_set_of(o)) return nullptr;
  u32 ctx = object::context_of(o);
  if (context::kind_of(ctx) != context::KIND_OBJECT) return nullptr;
  Cell* word;
  Cell* slot = field_slot_of(ctx, f, f.length - 1, &word);
  if (slot) word->header |= context::WORD_ASSIGNED;
  return slot;
}
// ---- expressions --------------------------------------------------------------------

// The cell a path of a word holding the value v (null: none) and the
// integer index picks, when the reference's path answers it without running
// anything (it cannot raise for a cell of a block in range that holds data):
// else null.
[[gnu::always_inline]] inline const Cell* picked_cell(const Cell* v, const Cell* index) {
  if (!v || type_of(v) != TYPE_BLOCK) return nullptr;
  i32 k = int_of(index);
  if (k == 0) return nullptr;
  i64 p = i64(series_index(v)) + k + (k > 0 ? -1 : 0);
  const mem::Buffer* vb = buffer_of(series_node(v));
  if (p < 0 || p >= i64(vb->used() / sizeof(Cell))) return nullptr;
  const Cell* r = vb->cells() + p;
  if (is_function_type(type_of(r)) || type_of(r) == TYPE_UNSET) return nullptr;
  return r;
}

[[gnu::always_inline]] inline bool bin_operand(const Env& env, BinOperand kind, u32 index, const Cell* c,
                                              Cell* out) {
  const Cell* v;
  if (kind == B_CONST) {
    *out = *c;
    return true;
  }
  if (kind == B_GLOBAL) {
    if (index >= env.nglobals) return false;
    v = env.globals + index;
  } else {
    v = env_slot(env, c, ~0u);
    if (!v) return false;
  }
  if (!is_data(v)) return false;
  copy_without_marker(out, v);
  return true;
}

// Whether the word of an operator or native still holds the value compiled
// for it (a global one by its index).
[[gnu::always_inline]] inline bool word_holds(const Env& env, bool global, u32 index, const Cell* word,
                                             const Cell* value) {
  const Cell* slot = global ? (index < env.nglobals ? env.globals + index : nullptr) : env_slot(env, word, ~0u);
  return slot && same_value(slot, value);
}

// Whether the expression may end here: with check_next, the word after it
// does not hold an operator (which would take the value as its left side).
[[gnu::always_inline]] inline bool may_end(const Env& env, bool check_next, const Cell* next) {
  if (!check_next) return true;
  const Cell* v = env_slot(env, next, ~0u);
  return v && type_of(v) != TYPE_OP;
}

// One operator between two lone values.
[[gnu::always_inline]] inline bool eval_bin(const BinExpr& b, const Env& env, Cell* out) {
  Cell l, r;
  if (!bin_operand(env, b.left, b.left_index, &b.lc, &l)) return false;
  if (!word_holds(env, b.guard_global, b.guard, &b.opword, &b.op)) return false;
  if (!bin_operand(env, b.right, b.right_index, &b.rc, &r)) return false;
  if (type_of(&l) != TYPE_INTEGER || type_of(&r) != TYPE_INTEGER || !integer_combine(b.fast, &l, &r)) {
    Cell v;
    if (!plain_combine(b.fast, &l, &r, &v)) return false;
    l = v;
  }
  if (!may_end(env, b.check_next, &b.next)) return false;
  *out = l;
  return true;
}

// A pick of a word holding a block and an integer, as the reference's path
// answers it without a frame (it cannot raise for a cell in range; a cell
// written on a new line is left to it: a frameless value carries no marker).
// (out of line, it answers the cell rather than writing it: the flat code's
// operands are then never passed by their address)
[[gnu::noinline]] const Cell* pure_pick(const PureInstr& in, const Env& env) {
  const Cell* r = picked_cell(env_slot(env, &in.c, ~0u), &in.d);
  return !r || (r->header & FLAG_NEW_LINE) ? nullptr : r;
}

// A word and an integer (BinExpr::word_int) combined from the word's slot,
// as the general road below answers them; false (out unchanged) when that
// road must answer (another function's frame, a word holding another type,
// the operator's word re-bound, an overflow).
[[gnu::always_inline]] inline bool eval_word_int(const BinExpr& b, const Env& env, Cell* out) {
  const Cell* v;
  if (b.left == B_GLOBAL) {
    if (b.left_index >= env.nglobals) return false;
    v = env.globals + b.left_index;
  } else {
    if (word::context_of(&b.lc) != env.fctx) return false;
    v = env.fbase + word::index_of(&b.lc);
  }
  if (type_of(v) != TYPE_INTEGER || b.guard >= env.nglobals || !same_value(env.globals + b.guard, &b.op) ||
      !may_end(env, b.check_next, &b.next)) {
    return false;
  }
  return integer_result(b.fast, int_of(v), int_of(&b.rc), out);
}

// The cell a lone operand reads: the value itself, or the slot of its word
// (a global one by its index) when that holds data; null otherwise (the
// expression gives up).
[[gnu::always_inline]] inline const Cell* bin_ref(const Env& env, BinOperand kind, u32 index, const Cell* c) {
  const Cell* v;
  if (kind == B_CONST) return c;
  if (kind == B_GLOBAL) {
    if (index >= env.nglobals) return nullptr;
    v = env.globals + index;
  } else {
    v = env_slot(env, c, ~0u);
    if (!v) return nullptr;
  }
  return is_data(v) ? v : nullptr;
}

// eval_bin with the operands read where they lie: two integers are
// combined from their slots at once, neither cell copied.
[[gnu::always_inline]] inline bool eval_bin_in_place(const BinExpr& b, const Env& env, Cell* out) {
  if (b.word_int && eval_word_int(b, env, out)) return true;
  const Cell* l = bin_ref(env, b.left, b.left_index, &b.lc);
  if (!l || !word_holds(env, b.guard_global, b.guard, &b.opword, &b.op)) return false;
  const Cell* r = bin_ref(env, b.right, b.right_index, &b.rc);
  if (!r || !may_end(env, b.check_next, &b.next)) return false;
  if (type_of(l) == TYPE_INTEGER && type_of(r) == TYPE_INTEGER && integer_result(b.fast, int_of(l), int_of(r), out))
    return true;
  Cell v;
  if (!plain_combine(b.fast, l, r, &v)) return false;
  *out = v;
  return true;
}

// The condition of the last branch (run in one step, or as a whole
// expression's flat code) that gave up at its chosen block (g_gave_up:
// whether one did since it was cleared), and the slot of the conditional's
// word then read.
bool g_gave_up = false;
Cell g_gave_up_cond;
const Cell* g_gave_up_native = nullptr;


// A branch run in one step: the native's word still names it, the
// condition is chosen as P_CHOOSE chooses it, then the arm gives the value.
[[gnu::always_inline]] inline bool eval_branch(const Unit* u, const BranchExpr& b, const Env& env, Cell* out) {
  const Cell* native = b.guard_global ? (b.guard < env.nglobals ? env.globals + b.guard : nullptr)
                                      : env_slot(env, &b.word, ~0u);
  if (!native || !same_value(native, &b.native)) return false;
  Cell c;
  if (!eval_bin_in_place(u->bins[b.cond], env, &c) || type_of(&c) == TYPE_UNSET) return false;
  u32 i = logic::is_false(&c) ? 1 : 0;
  Cell v;
  switch (b.arm[i]) {
    case A_GIVEUP:
      g_gave_up = true;
      g_gave_up_cond = c;
      g_gave_up_native = native;
      return false;
    case A_NONE:
      make_none(&v);
      break;
    case A_LONE: {
      // (a local of the running function read from its slot at once)
      const Cell* w = &b.c[i];
      if (b.lone[i] == B_WORD && word::context_of(w) && word::context_of(w) == env.fctx && word::index_of(w) >= 0) {
        const Cell* s = env.fbase + word::index_of(w);
        if (!is_data(s)) return false;
        copy_without_marker(&v, s);
      } else if (!bin_operand(env, b.lone[i], b.index[i], w, &v)) {
        return false;
      }
      break;
    }
    case A_BIN:
      if (!eval_bin_in_place(u->bins[b.index[i]], env, &v)) return false;
      break;
  }
  if (!may_end(env, b.check_next, &b.next)) return false;
  *out = v;
  return true;
}

// The operands of the flat code: a global word's value, another word's, a
// field's, as data (false: the expression gives up).
[[gnu::always_inline]] inline bool global_operand(const Env& env, const PureInstr* p, Cell* to) {
  if (p->a >= env.nglobals) return false;
  const Cell* v = env.globals + p->a;
  if (!is_data(v)) return false;
  copy_without_marker(to, v);
  return true;
}
[[gnu::always_inline]] inline bool word_operand(const Env& env, const PureInstr* p, Cell* to) {
  const Cell* v = env_slot(env, &p->c, ~0u);
  if (!v || !is_data(v)) return false;
  copy_without_marker(to, v);
  return true;
}
[[gnu::always_inline]] inline bool field_operand(const Unit* u, const Env& env, const PureInstr* p, Cell* to) {
  const FieldPath& f = u->fields[p->a];
  if (!field_read(f, env_slot(env, &f.head, ~0u), to) || !is_data(to)) return false;
  to->header &= ~FLAG_NEW_LINE;
  return true;
}


// Runs a frameless expression's flat code.
// (Tail merging would fold the jumps back into one.)
[[gnu::optimize("no-crossjumping")]] bool eval_code(const Unit* u, const PureInstr* p, const Env& env, Cell* out) {
  // Each instruction goes on to the next through a jump of its own, which
  // the processor predicts far better than one shared jump.
  static const void* const labels[] = {
      &&L_K,     &&L_G,     &&L_W,     &&L_PICK,   &&L_RK,    &&L_RG,  &&L_RW,     &&L_RPICK,
      &&L_FIELD, &&L_RFIELD, &&L_SAVE, &&L_TOR,    &&L_GUARDG, &&L_GUARDW, &&L_COMB, &&L_NEXTW,
      &&L_END,   &&L_CHOOSE, &&L_JUMP,  &&L_GIVEUP, &&L_SQRT,
      &&L_FADD,  &&L_FSUB,  &&L_FMUL,  &&L_FDIV, &&L_TYPE, &&L_GIVEUP_KEPT, &&L_CMP};
  static_assert(sizeof(labels) / sizeof(labels[0]) == P_CMP + 1);
#define PURE_DISPATCH() goto* labels[p->code]
#define PURE_NEXT() \
  do {              \
    ++p;            \
    PURE_DISPATCH(); \
  } while (0)
  Cell acc, r{};  // (r set before any read; the compiler cannot see that everywhere)
  Cell saved[MAX_PURE_DEPTH + 2];
  u32 sp = 0;
  PURE_DISPATCH();
L_K:
  acc = p->c;
  PURE_NEXT();
L_RK:
  r = p->c;
  PURE_NEXT();
// (the value into acc or r: a handler each, so that no branch chooses)
L_G:
  if (!global_operand(env, p, &acc)) return false;
  PURE_NEXT();
L_RG:
  if (!global_operand(env, p, &r)) return false;
  PURE_NEXT();
L_W:
  if (!word_operand(env, p, &acc)) return false;
  PURE_NEXT();
L_RW:
  if (!word_operand(env, p, &r)) return false;
  PURE_NEXT();
L_PICK:
  if (const Cell* c = pure_pick(*p, env)) {
    acc = *c;
  } else {
    return false;
  }
  PURE_NEXT();
L_RPICK:
  if (const Cell* c = pure_pick(*p, env)) {
    r = *c;
  } else {
    return false;
  }
  PURE_NEXT();
L_FIELD:
  if (!field_operand(u, env, p, &acc)) return false;
  PURE_NEXT();
L_RFIELD:
  if (!field_operand(u, env, p, &r)) return false;
  PURE_NEXT();
L_SAVE:
  saved[sp++] = acc;
  PURE_NEXT();
L_TOR:
  r = acc;
  acc = saved[--sp];
  PURE_NEXT();
L_GUARDG:
  if (p->a >= env.nglobals || !same_value(env.globals + p->a, &p->c)) return false;
  PURE_NEXT();
L_GUARDW: {
  const Cell* v = env_slot(env, &p->d, ~0u);
  if (!v || !same_value(v, &p->c)) return false;
  PURE_NEXT();
}
// + - * / with both operands floats: the double operation, as plain_combine
// answers it; any other operands go the general way.
L_FADD:
  if (type_of(&acc) != TYPE_FLOAT || type_of(&r) != TYPE_FLOAT) goto L_COMB;
  make_float(&acc, float_of(&acc) + float_of(&r));
  PURE_NEXT();
L_FSUB:
  if (type_of(&acc) != TYPE_FLOAT || type_of(&r) != TYPE_FLOAT) goto L_COMB;
  make_float(&acc, float_of(&acc) - float_of(&r));
  PURE_NEXT();
L_FMUL:
  if (type_of(&acc) != TYPE_FLOAT || type_of(&r) != TYPE_FLOAT) goto L_COMB;
  make_float(&acc, float_of(&acc) * float_of(&r));
  PURE_NEXT();
L_FDIV:
  if (type_of(&acc) != TYPE_FLOAT || type_of(&r) != TYPE_FLOAT) goto L_COMB;
  make_float(&acc, float_of(&acc) / float_of(&r));
  PURE_NEXT();
L_COMB:
  if (type_of(&acc) != TYPE_INTEGER || type_of(&r) != TYPE_INTEGER || !integer_combine(p->k, &acc, &r)) {
    Cell v;
    if (!plain_combine(p->k, &acc, &r, &v)) return false;
    acc = v;
  }
  PURE_NEXT();
L_CMP:
  if (type_of(&acc) != TYPE_INTEGER || type_of(&r) != TYPE_INTEGER || !integer_combine(p->k, &acc, &r)) {
    Cell v;
    if (!plain_compare(p->k, &acc, &r, &v)) return false;
    acc = v;
  }
  PURE_NEXT();
L_NEXTW: {
  const Cell* v = env_slot(env, &p->c, ~0u);
  if (!v || type_of(v) == TYPE_OP) return false;
  PURE_NEXT();
}
L_END:
  *out = acc;
  return true;
L_CHOOSE:
  // none and false choose the false arm, any other value the true
  // one, as the natives choose; unset (which either refuses) is left
  // to them.
  if (type_of(&acc) == TYPE_UNSET) return false;
  if (logic::is_false(&acc)) {
    p = u->pcode.data() + p->a;
    PURE_DISPATCH();
  }
  PURE_NEXT();
L_JUMP:
  p = u->pcode.data() + p->a;
  PURE_DISPATCH();
L_GIVEUP:
  return false;
L_GIVEUP_KEPT:
  // (the arm's first instruction: acc is still the condition)
  g_gave_up = true;
  g_gave_up_cond = acc;
  g_gave_up_native = env_slot(env, &p->d, p->a);
  return false;
L_SQRT:
  // As the function answers an integer or a float (a negative one's
  // root is NaN); any other argument is left to its call to refuse.
  if (type_of(&acc) == TYPE_FLOAT) make_float(&acc, std::sqrt(float_of(&acc)));
  else if (type_of(&acc) == TYPE_INTEGER) make_float(&acc, std::sqrt(double(int_of(&acc))));
  else return false;
  PURE_NEXT();
L_TYPE:
  // (the predicates take any value, unset too: none raises)
  make_logic(&acc, type_of(&acc) == Type(p->k));
  PURE_NEXT();
#undef PURE_NEXT
#undef PURE_DISPATCH
}
// A quick branch (BranchExpr::quick) as eval_branch answers it, while its
// words are where they were compiled to be (the condition's word and each
// arm's word the running function's locals, the condition's an integer): 1 its
// value in out, 0 none (it gave up, the native's word holds another value,
// or the chosen arm's local holds no data); -1 when eval_branch must answer.
[[gnu::always_inline]] inline int quick_branch(const Unit* u, const BranchExpr& b, const Env& env, Cell* out) {
  if (b.guard >= env.nglobals || !same_value(env.globals + b.guard, &b.native)) return 0;
  const BinExpr& c = u->bins[b.cond];
  if (word::context_of(&c.lc) != env.fctx) return -1;
  const Cell* v = env.fbase + word::index_of(&c.lc);
  if (type_of(v) != TYPE_INTEGER || c.guard >= env.nglobals || !same_value(env.globals + c.guard, &c.op)) return -1;
  i32 l = int_of(v), r = int_of(&c.rc);
  bool yes = integer_compare(c.fast, l, r);
  u32 i = yes ? 0 : 1;
  if (b.arm[i] == A_GIVEUP) {
    g_gave_up = true;
    make_logic(&g_gave_up_cond, yes);
    g_gave_up_native = env.globals + b.guard;
    return 0;
  }
  const Cell* w = &b.c[i];
  if (b.lone[i] == B_CONST) {
    *out = *w;
    return 1;
  }
  if (word::context_of(w) != env.fctx) return -1;
  const Cell* s = env.fbase + word::index_of(w);
  if (!is_data(s)) return 0;
  copy_without_marker(out, s);
  return 1;
}

// Any other branch run in one step.
[[gnu::noinline]] bool run_branch_general(const Unit* u, const BranchExpr& b, const Env& env, Cell* out) {
  return eval_branch(u, b, env, out);
}


// A branch run in one step, out of line (eval_code's own entry costs more;
// eval_pure is the only road to it). A quick one's road needs few
// registers: the general one, which saves many, is a call of its own.
[[gnu::noinline]] bool run_branch(const Unit* u, u32 i, const Env& env, Cell* out) {
  const BranchExpr& b = u->branches[i];
  if (b.quick) {
    if (int q = quick_branch(u, b, env, out); q >= 0) return q;
  }
  return run_branch_general(u, b, env, out);
}

// eval_bin for a word and an integer (n - 1, i < 10: BinExpr::word_int), a
// global or a local of the running function, the operator's word a global
// one: while the word holds an integer and no word must be looked at after
// it, the two are combined from its slot at once, reading the global values
// only for the word and the operator's guard (the common case of a
// function's arguments and a loop's test, without the view of all the words
// that eval_bin builds first); anything else (an overflow too) as eval_bin
// answers it.
[[gnu::always_inline]] inline bool eval_bin_word(const BinExpr& b, u32 fctx, Cell* fbase, Cell* out) {
  if (b.word_direct) {
    const mem::Buffer* g = buffer_of(g_global_values);
    u32 n = g->used() / u32(sizeof(Cell));
    const Cell* v = b.left == B_GLOBAL ? (b.left_index < n ? g->cells() + b.left_index : nullptr)
                    : word::context_of(&b.lc) == fctx ? fbase + word::index_of(&b.lc)
                                                      : nullptr;
    if (v && type_of(v) == TYPE_INTEGER && b.guard < n && same_value(g->cells() + b.guard, &b.op) &&
        integer_result(b.fast, int_of(v), int_of(&b.rc), out)) {
      return true;
    }
  }
  return eval_bin(b, env_of(fctx, fbase), out);
}

// Runs frameless expression i: its value in out, or false (nothing changed).
// (word: an operator between a word and an integer is taken at once, by
// eval_bin_word; else by eval_bin, the smaller code)
template <bool word = true>
[[gnu::always_inline]] inline bool eval_pure(const Unit* u, u32 i, u32 fctx, Cell* fbase, Cell* out) {
  const PureExpr& pe = u->pures[i];
  bool done = pe.bin >= 0      ? (word ? eval_bin_word(u->bins[u32(pe.bin)], fctx, fbase, out)
                                       : eval_bin(u->bins[u32(pe.bin)], env_of(fctx, fbase), out))
              : pe.branch >= 0 ? run_branch(u, u32(pe.branch), env_of(fctx, fbase), out)
                               : eval_code(u, u->pcode.data() + pe.code_at, env_of(fctx, fbase), out);
  if (done) QEL_STEP(compiled, 1 + pe.steps.size());  // the value and each operator's operand
  return done;
}

// ---- statements and blocks -------------------------------------------------------------

// The slot a set-word writes when setting it only writes that slot (as
// plain_target answers): a global word's and a local's of the running
// function (a function's context is no object) found directly.
[[gnu::always_inline]] inline Cell* set_target(const Cell* w, u32 fctx, Cell* fbase) {
  u32 ctx = word::context_of(w);
  i32 idx = word::index_of(w);
  if (ctx == g_global_ctx && ctx && idx >= 0) return global_slot(idx);
  if (ctx && ctx == fctx && idx >= 0) return fbase + idx;
  return plain_target(w);
}

// The slot of the word or field a frameless statement sets, when setting it
// only writes that slot (*slot null: the statement sets nothing); false
// otherwise.
[[gnu::always_inline]] inline bool pure_target(const Unit* u, const PureStmt& ps, u32 fctx, Cell* fbase,
                                               Cell** slot) {
  if (ps.set) {
    *slot = set_target(&ps.set_word, fctx, fbase);
  } else if (ps.field != ~0u) {
    const FieldPath& f = u->fields[ps.field];
    *slot = field_target(f, env_slot(env_of(fctx, fbase), &f.head, ~0u));
  } else {
    *slot = nullptr;
    return true;
  }
  return *slot != nullptr;
}

// Sets the word or field a frameless statement sets to its value r, when
// that only writes a slot; false (nothing done) otherwise.
[[gnu::always_inline]] inline bool pure_store(const Unit* u, const PureStmt& ps, u32 fctx, Cell* fbase,
                                              const Cell* r) {
  Cell* slot;
  if (!pure_target(u, ps, fctx, fbase, &slot)) return false;
  if (slot) *slot = *r;
  return true;
}

// A unit whose block is one frameless statement (or none), run without entering it
// (its result placed as closing the block's frame would leave it); false,
// nothing done, when it cannot run so.
// fctx, fbase: the running function's context and its values.
[[gnu::always_inline]] inline bool run_one_pure(const Unit* c, u32 fctx, Cell* fbase, bool chain) {
  if (!room_for_pure()) return false;
  Cell r;
  if (c->blocks[0].pure.empty()) {
    make_unset(&r);  // an empty block
  } else {
    const PureStmt& ps = c->blocks[0].pure[0];
    if (!eval_pure(c, ps.expr, fctx, fbase, &r)) return false;
    if (!pure_store(c, ps, fctx, fbase, &r)) return false;
  }
  Cell* at = stack::top;
  if (++stack::top >= stack::end) stack::overflow();
  *at = r;
  if (chain) *stack::base = r;
  return true;
}

// A block's statements run without its frame (F_PURE_BLOCK) as far as they
// can: true when all ran, their value placed as closing the block's frame
// would leave it; else *resume is the statement the framed form goes on
// from (0: from the start).
[[gnu::always_inline]] inline bool run_pure_block(const Unit* u, const UBlock& ub, u32 fctx, Cell* fbase, bool chain,
                                                  u32* resume) {
  Cell r;
  make_unset(&r);
  u32 n = u32(ub.pure.size()), i = 0;
  for (; i < n; ++i) {
    const PureStmt& ps = ub.pure[i];
    if (!eval_pure<false>(u, ps.expr, fctx, fbase, &r)) break;
    if (!pure_store(u, ps, fctx, fbase, &r)) break;
  }
  if (i < n) {
    *resume = i ? ub.pure[i].pc : 0;
    return false;
  }
  Cell* at = stack::top;
  if (++stack::top >= stack::end) stack::overflow();
  *at = r;
  if (chain) *stack::base = r;
  return true;
}

// ---- calls, reduce and paths -----------------------------------------------------------



// The slot of the field named sym (canonical) in the context, tried first
// where a path found that name last: objects made from one prototype keep
// their words in the same slots.
u32 g_field_hints[256];
QEL_IMAGE_KEEP(g_field_hints);
inline i32 field_slot(u32 ctx, u32 sym) {
  u32& hint = g_field_hints[sym & 255];
  if (hint < context::word_count(ctx) && symbol::resolve(word::symbol_of(context::symbol_cell(ctx, hint))) == sym)
    return i32(hint);
  i32 i = context::find_word(ctx, sym, true);
  if (i >= 0) hint = u32(i);
  return i;
}

// Runs frameless expression i as eval_pure does; the flat code of a lone
// value (a constant or a global word's value, perhaps with the look that the
// word after it names no operator), as reduce's blocks of data hold them, is
// run here without eval_code's entry, which costs more than the read.
[[gnu::always_inline]] inline bool eval_lone(const Unit* u, u32 i, const Env& env, Cell* out) {
  const PureExpr& pe = u->pures[i];
  if (pe.bin < 0 && pe.branch < 0) {
    const PureInstr* p = u->pcode.data() + pe.code_at;
    const PureInstr* end = p + (p[1].code == P_NEXTW ? 2 : 1);
    if (end->code == P_END && (p->code == P_K || p->code == P_G)) {
      Cell v;
      if (p->code == P_K) v = p->c;
      else if (!global_operand(env, p, &v)) return false;
      if (p + 1 != end) {
        // (as P_NEXTW looks: the word's slot, a local of the running
        // function or any other word's; written out rather than through
        // env_slot, since one more inlined copy of that changes which of
        // execute's own the compiler inlines)
        const Cell* w = &p[1].c;
        u32 ctx = word::context_of(w);
        i32 idx = word::index_of(w);
        const Cell* next = ctx && ctx == env.fctx && idx >= 0 ? env.fbase + idx : plain_slot(w);
        if (!next || type_of(next) == TYPE_OP) return false;
      }
      *out = v;
      QEL_STEP(compiled, 1);
      return true;
    }
  }
  return eval_pure<false>(u, i, env.fctx, env.fbase, out);
}


// The value a path of words reaches through objects and events, and a
// pair's x or y, read as the reference's walk reads it; false when the
// walk would do more than read (a field missing or unset, another kind of
// value on the way, a function it would call, too little room on the
// arguments stack for the cells it pushes): the reference then takes the
// path from its start, which nothing here has changed.
bool read_data_path(const Cell* path, u32 fctx, Cell* fbase, Cell* out) {
  u32 node = series_node(path);
  u32 n = buffer_of(node)->used() / sizeof(Cell);
  // The walk pushes two cells an element and each step's value: where that
  // would not fit, the reference raises the overflow itself.
  if (n < 2 || n > MAX_PATH_WALK || stack::end - stack::top <= i64(3 * n)) return false;
  Cell head = buffer_of(node)->cells()[0];
  if (type_of(&head) != TYPE_WORD) return false;
  const Cell* vp = local_slot(&head, fctx, fbase);
  if (!vp) return false;
  Cell cur = *vp;
  for (u32 i = 1; i < n; ++i) {
    // Read at each step: an event's field may allocate, and the buffer move.
    if (i >= buffer_of(node)->used() / sizeof(Cell)) return false;
    Cell el = buffer_of(node)->cells()[i];
    if (type_of(&el) != TYPE_WORD) return false;
    if (type_of(&cur) == TYPE_OBJECT) {
      u32 ctx = object::context_of(&cur);
      i32 at = field_slot(ctx, symbol::resolve(word::symbol_of(&el)));
      const Cell* f = at < 0 ? nullptr : context::slot(ctx, u32(at));
      if (!f || type_of(f) == TYPE_UNSET) return false;
      cur = *f;
    } else if (type_of(&cur) == TYPE_EVENT) {
      u32 index = event::field_index(&el);
      if (!index) return false;
      Cell ev = cur;
      event::get_field(&ev, index, &cur);
    } else if (type_of(&cur) == TYPE_PAIR) {
      // (a size's or an offset's x or y: the reference's walk answers the integer)
      i32 f = pair::field_of(&el);
      if (!f) return false;
      make_integer(&cur, f == 1 ? pair::x(&cur) : pair::y(&cur));
    } else {
      return false;
    }
    if (is_any_function(type_of(&cur))) return false;
  }
  *out = cur;
  return true;
}

// reduce of a literal block whose expressions all have frameless forms
// (O_WALK with F_PURE_BLOCK): its new block pushed, the expressions run
// into it in order without the frames the native opens for each, until one
// gives up. Answers how many ran: the framed walk goes on from there (~0u
// when too near the stacks' ends: nothing done, the new block not made).
[[gnu::noinline]] u32 reduce_frameless(const Unit* U, const Op& op, u32 fctx, Cell* fbase) {
  Cell* out = stack::top;
  make_none(stack::push());
  if (!room_for_pure()) {
    stack::pop(1);
    return ~0u;
  }
  // (as many cells as the block has expressions, as the framed walk makes it)
  natives::reduce_begin(out, op.b);
  const WalkPure* wp = U->walk_pures.data() + op.accepts;
  for (u32 i = 0; i < op.b; ++i) {
    Cell r;
    // (the globals' buffer read again for each: an append may have moved it)
    if (!eval_lone(U, wp[i].expr, env_of(fctx, fbase), &r)) return i;
    copy_without_marker(mem::alloc_tail_cell(series_node(out)), &r);
  }
  return op.b;
}

// The cells of a function's frame after its arguments, as a call with no
// refinement pushes them, written from at: each refinement's flag false and
// its arguments none (fill, fill_false), then the locals (the first false,
// the others none).
[[gnu::always_inline]] inline void fill_call_cells(Cell* at, u32 fill, u64 fill_false, i32 locals) {
  for (u32 k = 0; k < fill; ++k, ++at) {
    if ((fill_false >> k) & 1) make_logic(at, false);
    else make_none(at);
  }
  if (locals > 0) {
    make_logic(at++, false);
    for (i32 l = 1; l < locals; ++l) make_none(at++);
  }
}

// The value of the body of one frameless statement (or none) of the
// function whose context is ctx and whose cells are at v, in r, and the
// slot it sets (null: none), nothing written yet; false when it gives up.
[[gnu::always_inline]] inline bool eval_body_stmt(const Unit* callee, u32 ctx, Cell* v, Cell* r, Cell** slot) {
  if (callee->blocks[0].pure.empty()) {
    make_unset(r);
    return true;
  }
  const PureStmt& ps = callee->blocks[0].pure[0];
  return eval_pure(callee, ps.expr, ctx, v, r) && pure_target(callee, ps, ctx, v, slot);
}

// A call of the function cop holds (the slot or path still holds it) whose
// body is one frameless statement, with arguments that are all lone values,
// words holding data, picks or frameless expressions, each of a type the function
// takes: it runs with no frame, record or argument cell at all. Nothing can
// look at them: the arguments and the body neither raise nor run other code
// nor allocate, the interrupt check is not due (else it runs where the
// framed call polls), and both stacks have room for what the framed call
// would open (near their ends it takes the call, so that an overflow comes
// where it always does). The function's cells (its arguments, refinements
// off, locals none) are built in C++ locals, which the body reads as it
// reads a frame before its context is bound. Answers the op after the
// call's O_CALLDONE, its value placed and R.pos (the block record's: R.fctx
// and R.fbase the running function's context and locals) past its
// arguments; null,
// nothing changed, when the framed call must run (which then evaluates the
// arguments again: a call whose function's body is not one frameless
// statement, or gives up often, is no longer tried).
template <class Record>
[[gnu::noinline]] const Op* frameless_call(const Unit* U, const Op* ops, const Op& cop, Record& R) {
  u32 pos = cop.pos + 1;
  Cell v[FRAMELESS_CELLS];
  // (the compiler let only a frameless candidate try: gen_d)
  const Cell* fn = &cop.c;
  const Unit* callee = cop.unit_c;
  const CallInfo& ci = U->calls[cop.k];
  u32 cells = ci.args + ci.fill + u32(ci.locals);
  const Op* a = &cop + 1;
  Cell r;
  Cell* slot = nullptr;
  u32 callee_ctx;
  // The unit of the function's own body (gen_c without DYN_UNIT): the call
  // has not run yet, its unit made then; or a unit was retired since, which
  // may have been this one, and freed: not read.
  if (!callee || cop.gen_c != g_unit_gen) return nullptr;
  if (!callee->one_pure) goto never;
  if (callee->epoch != code::epoch) return nullptr;
  // (a shared unit bound as another copy's body: the framed call binds it)
  if (!callee->bindings.empty() && !bound_to(callee, more_cell(fn, MORE_BODY))) return nullptr;
  // (the framed call's frame and cells, and what the body's pure run needs)
  if (!(stack::top + PURE_CELLS + cells + 2 < stack::end && stack::ctop + PURE_FRAMES + 2 < stack::cend)) return nullptr;
  for (u32 k = 0; k < ci.args; ++k) {
    if (a->pos != pos) return nullptr;  // (the code changed)
    switch (a->code) {
      case O_PURE:
        if (!(a->flags & F_CHECK)) goto never;
        if (!eval_pure<false>(U, a->k, R.fctx, R.fbase, v + k)) goto gave_up;
        pos = a->b;
        a = ops + a->a;
        break;
      case O_CONST:
        v[k] = a->c;
        ++pos;
        ++a;
        break;
      case O_WORD: case O_GETW: {
        const Cell* vp = local_slot(&a->c, R.fctx, R.fbase);
        if (!vp || (a->code == O_WORD && !is_data(vp))) goto gave_up;
        if (a->code == O_WORD) copy_without_marker(&v[k], vp); else v[k] = *vp;
        ++pos;
        ++a;
        break;
      }
      default: {
        // (a pick as the frameless pick takes it: a value with a new-line
        // marker goes framed)
        if (a->code != O_PICK) goto never;
        const Cell* r = picked_cell(local_slot(&a->c, R.fctx, R.fbase), &a->d);
        if (!r || (r->header & FLAG_NEW_LINE)) goto gave_up;
        v[k] = *r;
        ++pos;
        ++a;
        break;
      }
    }
    if (!((ci.accepts[k] >> (u32(type_of(v + k)) & 63)) & 1)) goto gave_up;
  }
  // (the call's O_INVOKE follows its arguments, its O_CALLDONE that)
  if (a->code != O_INVOKE || a + 1 != ops + cop.b) goto never;
  fill_call_cells(v + ci.args, ci.fill, ci.fill_false, ci.locals);
  // The body's value and the slot it sets are found before anything is
  // written: the interrupt check, which the framed call makes before the
  // body, may still send the call there.
  // (written out rather than through eval_body_stmt: that changes which of
  // this function's own the compiler keeps in registers, a call of f 1 in a
  // loop 1.5 % more instructions)
  callee_ctx = function::context_of(fn);
  if (callee->blocks[0].pure.empty()) {
    make_unset(&r);
  } else {
    const PureStmt& ps = callee->blocks[0].pure[0];
    if (!eval_pure(callee, ps.expr, callee_ctx, v, &r) || !pure_target(callee, ps, callee_ctx, v, &slot)) {
      goto gave_up;
    }
  }
  if (!interrupt::poll_quiet()) return nullptr;
  if (slot) *slot = r;
  if (cop.gen_d) --cop.gen_d;
  QEL_STEP(compiled, 1);
  place(&r, cop.flags & F_SUB, true);
  R.pos = pos;
  return a + 2;
gave_up:
  cop.gen_d += GAVE_UP_STEP;
  return nullptr;
never:
  cop.gen_d = GAVE_UP_LIMIT;
  return nullptr;
}

}  // namespace

}  // namespace qel::interp::compiled
