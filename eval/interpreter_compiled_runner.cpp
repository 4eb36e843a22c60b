// The compiled form's runner (eval/interpreter_compiled_ops.hpp): the loop
// that runs a unit's operations, keeping frames, held blocks and the
// arguments stack as the reference routines do.
#include "eval/interpreter_compiled_ops.hpp"
#include "eval/step_count.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "datatypes/event.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/native.hpp"
#include "datatypes/object.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/symbol.hpp"
#include "eval/interpreter_internal.hpp"
#include "eval/interrupt.hpp"
#include "eval/natives.hpp"
#include "eval/transfers.hpp"
#include "runtime/actions.hpp"
#include "runtime/code_epoch.hpp"
#include "runtime/collector.hpp"
#include "runtime/config.hpp"
#include "runtime/hash.hpp"
#include "runtime/startup.hpp"
#include "runtime/words.hpp"
#include "platform/image_state.hpp"

namespace qel::interp::compiled {

namespace {

// ---- the runner -------------------------------------------------------------------------

// R_NEXT: one expression of a walked block (eval_next), run alone: its
// record reads the block as a walk's does, and the run ends with the
// expression. R_BRANCH: the record of a conditional's call while its
// inlined branch runs, read as the branch's block record (its code in
// walked, as a walk's).
enum RecKind : u8 { R_BLOCK, R_SET, R_PAREN, R_CALL, R_INFIX, R_LOOP, R_WALK, R_NEXT, R_BRANCH };
constexpr u32 NONE = ~0u;

// What a construct being run keeps: one record a frame, on a stack of their
// own. The construct's closing op (done) takes a status passing through it.
struct Rec {
  RecKind kind;
  bool sub;      // the mode of the construct's expression
  bool chain;    // blocks: the result is also copied into the caller's base
  bool generic;  // blocks: the code changed: read it as the reference does
  bool owns;     // blocks: the unit's own block, whose activation holds the unit
  u32 done;      // the closing op
  Unit* unit;    // whose ops run the construct
  u32 blk;       // blocks: the enclosing block record; others: the current block record
  u32 op;        // calls and operators: the op that opened them
  // blocks
  u32 node, end, pos, held;
  u32 fctx;      // the function whose locals are at fbase (0: none)
  Cell* fbase;
  Unit* ret_unit;  // where the code goes on after the block (null: back to C++)
  u32 ret_pc;
  union {
    // calls of compiled functions: the frame whose context is bound (a
    // return sent as an exception lands there)
    stack::Frame* f;
    // walks (any, all): the block walked, kept reachable while the walk
    // runs (its code may drop it); the walk reads it as a block record's
    // code (node, end, pos, generic, fctx, fbase) but opens no frame for it
    Cell walked;
  };
  union {
    // loops: the loop frame (from the call-stack bottom: what break and
    // continue name), the passes made and to make, whether the condition or
    // the body is running, and a break or continue that landed as a transfer
    struct {
      u32 me;
      i32 count, passes;
      bool in_cond, landed, landed_break;
    };
    // branches: the current code when the branch began, put back at its end
    // (a branch's record is a conditional's call's, never a loop's)
    Cell saved_code;
  };
  // loops: the cells their native keeps below the loop frame (from the
  // stack's bottom), and remove-each's last step (where it began, the
  // elements it visited); whether a break (or no pass) ended the loop
  u32 cells;
  i32 at, visited;
  bool broke;
  // calls: the function called is not the one compiled for but one of the
  // same arguments (CallInfo::dyn_ok), whose descriptor the call reads
  bool dyn;
};
static_assert(std::is_trivially_copyable_v<Rec>);
// A record's index is scaled at every op that reads the running record: a
// power of two keeps that a shift.
static_assert(sizeof(Rec) == 128);

constexpr u32 MAX_RECS = stack::CALL_FRAMES + stack::FRAMES_RESERVE + 64;
Rec* g_recs = nullptr;  // each process's own (init_process)
u32 g_nrec = 0;
QEL_IMAGE_SKIP(g_recs);
bool g_registered = false;  // the collector's callbacks are in
QEL_IMAGE_KEEP(g_registered);

inline Rec& push_rec(RecKind kind) {
  if (g_nrec >= MAX_RECS) stack::overflow();
  Rec& r = g_recs[g_nrec++];
  r.kind = kind;
  return r;
}

// A record made a branch's once the branch's block has its frame: the walk
// at the block's first statement, the current code kept to be put back at
// the branch's end, the locals those of the function it runs in.
[[gnu::always_inline]] inline void make_branch_rec(Rec& C, const Cell& walked, u32 done, const UBlock& b, u32 fctx,
                                                   Cell* fbase) {
  C.kind = R_BRANCH;
  C.walked = walked;
  C.saved_code = *g_current_code;
  C.done = done;
  C.generic = false;
  C.node = b.node;
  C.end = b.count;
  C.pos = b.start;
  C.fctx = fctx;
  C.fbase = fbase;
}

// The record of the value expression of a set-word or set-path op (its b:
// the op that makes the set).
inline void push_set_rec(Unit* u, u32 blk, const Op& op) {
  Rec& S = push_rec(R_SET);
  S.unit = u;
  S.blk = blk;
  S.done = op.b;
  S.sub = op.flags & F_SUB;
}

// The lowest frame opened unwritten since the settler last ran: every
// unwritten frame lies at or above it, so the settler reads no frame below.
stack::Frame* g_lowest_unwritten = nullptr;

// The settler (stack::settle): the frames of inlined branches were opened
// with their kind and base only; their records are written as the
// reference writes a block's frame (stack::mark_eval).
void write_unwritten_frames() {
  stack::unsettled = nullptr;
  u32 sym = word_cell_symbol(&g_body_word), ctx = word_cell_context(&g_body_word);
  stack::Frame* from = std::max(g_lowest_unwritten, stack::cbottom);
  g_lowest_unwritten = nullptr;
  for (stack::Frame* f = from; f < stack::ctop; ++f) {
    if (!(f->header & stack::FRAME_UNWRITTEN)) continue;
    f->header &= ~stack::FRAME_UNWRITTEN;
    f->symbol = sym;
    f->ctx = ctx;
    f->fctx = 0;
    f->saved_values = 0;
  }
}

// A branch's block ended with its value (at the base): its frame and the
// conditional's below it close, and the value is placed as the
// conditional's call places its result, as closing the block's frame
// (stack::unwind_last_copy) and then the call's (close_call) leave them in
// two steps. (The conditional's frame lies on the frame of the block it is
// in, never the stack's first.)
[[gnu::always_inline]] inline void close_branch_call(bool sub) {
  Cell result = *stack::base;
  stack::Frame* f = stack::ctop - 2;  // the conditional's frame, then the block's
  Cell* entry_top = stack::bottom + f[1].prev_base - 1;
  stack::ctop = f;
  stack::base = stack::bottom + f->prev_base;
  stack::top = entry_top;
  place(&result, sub, true);
}

// Closes the frame on top, an operator's the runner opened (no context is
// bound to it: nothing to restore), after it answered no status: the
// result is placed as close_call places it.
[[gnu::always_inline]] inline void close_unbound_call(Cell* entry_top, bool sub) {
  Cell result = *stack::base;
  stack::Frame* f = --stack::ctop;
  stack::base = f == stack::cbottom ? stack::bottom : stack::bottom + f->prev_base;
  stack::top = entry_top;
  place(&result, sub, true);
}

// A paren's block ended with its value (at the base): its frame and the
// paren's below it close, and the value is placed as the paren's
// O_PARENDONE places it, as closing the block's frame
// (stack::unwind_last_copy) and then the paren's (close_frame_done) leave
// them in two steps.
[[gnu::always_inline]] inline void close_paren_block(bool sub) {
  Cell result = *stack::base;
  stack::Frame* f = stack::ctop - 2;  // the paren's frame, then the block's
  stack::ctop = f;
  if (f == stack::cbottom) {
    stack::base = stack::top = stack::bottom;
  } else {
    stack::top = stack::bottom + f[1].prev_base;
    stack::base = stack::bottom + f->prev_base;
  }
  place(&result, sub);
}

// A function's body ended with its value (at the base): the body's frame
// and the call's below it close, and the value is placed as the call's
// O_CALLDONE places it, as closing the body's frame
// (stack::unwind_last_copy) and then the call's (close_call) leave them in
// two steps.
[[gnu::always_inline]] inline void close_body_call(bool sub) {
  Cell result = *stack::base;
  stack::Frame* f = stack::ctop - 2;  // the call's frame, then the body's
  Cell* entry_top = stack::bottom + f[1].prev_base - 1;
  stack::ctop = f;
  if ((f->header & stack::KIND_MASK) == stack::FRAME_FUNCTION && f->fctx) stack::restore_context(f);
  stack::base = f == stack::cbottom ? stack::bottom : stack::bottom + f->prev_base;
  stack::top = entry_top;
  place(&result, sub, true);
}

// Opens a frame of the kind (stack::mark_eval's or mark_interp's) with its
// kind and base written, its record left to the settler.
[[gnu::always_inline]] inline void open_unwritten(u32 kind) {
  if (stack::ctop >= stack::cend) stack::overflow();
  stack::Frame* f = stack::ctop++;
  f->header = kind | stack::FRAME_UNWRITTEN;
  f->prev_base = stack::index_of(stack::base);
  stack::base = stack::top;
  if (!stack::unsettled || f < g_lowest_unwritten) g_lowest_unwritten = f;
  stack::unsettled = write_unwritten_frames;
}

// The code a block record runs, as the reference routines take it.
inline Code code_of(const Rec& r) {
  return Code{r.kind >= R_WALK ? &r.walked : &g_held[r.held].block, r.node, r.end};
}
inline u32 tail(const Rec& r) {
  if (!r.generic) return r.end;
  u32 n = buffer_of(r.node)->used() / sizeof(Cell);
  return n < r.end ? n : r.end;
}

// The slot of a word: a global one and a local of the running function
// directly, the rest as the reference finds it (null: the context module's).
[[gnu::always_inline]] inline Cell* slot_of(const Cell* w, const Rec& b) {
  u32 ctx = word::context_of(w);
  i32 idx = word::index_of(w);
  if (ctx == g_global_ctx && ctx && idx >= 0) return global_slot(idx);
  if (ctx && ctx == b.fctx && idx >= 0) return b.fbase + idx;
  return plain_slot(w);
}

// ---- frameless expressions ----------------------------------------------------------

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

// ---- fields of objects --------------------------------------------------------------

// The slot of element e of the field path in the object context ctx, as the
// object's path step finds it: tried where it was found last, then looked
// up by name; -1 when the object has no such word.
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

inline i32 field_index(u32 ctx, const FieldPath& f, u32 e) {
  u32 words = hash::record(context::record_table(context::record_cell(ctx)))->block;
  if (hint_names(buffer_of(words), f, e)) return i32(f.hint[e]);
  i32 i = context::find_word(ctx, f.sym[e], true);
  if (i >= 0) {
    f.hint[e] = u32(i);
    f.exact[e] = word::symbol_of(context::symbol_cell(ctx, u32(i)));
  }
  return i;
}

// Element e's value slot in the object context ctx where the path found
// it last, when that slot still holds a spelling of its word and the
// context keeps its values in a series of its own: the value cell, *word
// its word cell; null otherwise (field_lookup then answers). The common
// case, read with the context's record fetched once.
[[gnu::always_inline]] inline Cell* field_at_hint(u32 ctx, const FieldPath& f, u32 e, Cell** word) {
  const Cell* rec = context::record_cell(ctx);
  u32 values = context::record_values(rec);
  if (!values || context::record_on_stack(rec)) return nullptr;
  const mem::Buffer* wb = buffer_of(hash::record(context::record_table(rec))->block);
  const mem::Buffer* vb = buffer_of(values);
  u32 hint = f.hint[e];
  if (hint >= vb->used() / sizeof(Cell) || !hint_names(wb, f, e)) return nullptr;
  *word = wb->cells() + hint;
  return vb->cells() + hint;
}

// The value slot of element e as field_index finds it, *word its word
// cell, or null (no such field, or a slot the context module would have
// to make).
[[gnu::noinline]] Cell* field_lookup(u32 ctx, const FieldPath& f, u32 e, Cell** word) {
  i32 i = field_index(ctx, f, e);
  Cell* slot = i < 0 ? nullptr : context::slot(ctx, u32(i));
  if (slot) *word = context::symbol_cell(ctx, u32(i));
  return slot;
}

// The value slot of element e (its object's context ctx) and its word
// cell, or null.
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
  Cell* word;
  for (u32 e = 1; e + 1 < f.length; ++e) {
    o = field_slot_of(object::context_of(o), f, e, &word);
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
  Cell* word;
  const Cell* v = field_slot_of(object::context_of(o), f, f.length - 1, &word);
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

// Whether two cells hold the same value (the new-line marker aside), as two
// 8-byte compares.
inline bool same_value(const Cell* a, const Cell* b) {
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

// A pick of a word holding a block and an integer, as the reference's path
// answers it without a frame (it cannot raise for a cell in range; a cell
// written on a new line is left to it: a frameless value carries no marker).
inline bool pure_pick(const PureInstr& in, const Env& env, Cell* out) {
  const Cell* r = picked_cell(env_slot(env, &in.c, ~0u), &in.d);
  if (!r || (r->header & FLAG_NEW_LINE)) return false;
  *out = *r;
  return true;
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
      &&L_FADD,  &&L_FSUB,  &&L_FMUL,  &&L_FDIV, &&L_TYPE, &&L_GIVEUP_KEPT};
  static_assert(sizeof(labels) / sizeof(labels[0]) == P_GIVEUP_KEPT + 1);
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
  if (!pure_pick(*p, env, &acc)) return false;
  PURE_NEXT();
L_RPICK:
  if (!pure_pick(*p, env, &r)) return false;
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

// Whether two cells hold the same value (the new-line marker aside).
inline bool same(const Cell* a, const Cell* b) { return same_value(a, b); }

// The code of the unit changed: its activations read the rest of their code
// as the reference does, and the next entry makes a new unit.
void code_changed(Unit* u) {
  for (u32 i = 0; i < g_nrec; ++i) {
    RecKind k = g_recs[i].kind;
    if ((k == R_BLOCK || k >= R_WALK) && g_recs[i].unit == u) g_recs[i].generic = true;
  }
  u->changed = true;
  retire(u);
}

// After anything that may have run other code: the unit's cells are checked
// when the code epoch moved.
[[gnu::always_inline]] inline void resumed(Unit* u) {
  if (u->epoch != code::epoch || QEL_CHECKS) {
    if (!still_valid(u)) code_changed(u);
  }
}

// A call's argument was taken unevaluated from another cell than compiled
// for (an argument before it, handed to the reference, ended elsewhere): the
// call now ends elsewhere too, and operators may follow its value where the
// ops after it look for none (an evaluated argument takes the operators
// after it, one taken as it is does not). The unit is taken as code that
// changed: its running records read the rest of their code as the reference
// does, and with its epoch put behind (where a changed unit keeps it) the
// look after each call's value applies the operators that follow it. (The
// calls find their bodies' units again: a body of one frameless statement
// known to its call would run without that look.)
[[gnu::noinline]] void taken_elsewhere(Unit* u) {
  code_changed(u);
  u->epoch = code::epoch - 1;
  ++g_unit_gen;
}

// The run's state, kept across a transfer caught in run().
struct Vm {
  Unit* u;
  u32 pc;
  Status st;
  u32 b;         // the current block record
  u32 base;      // the records below belong to runs further out
  // the block a unit's O_BLOCK opens next (its own block)
  Cell entry_block;
  bool entry_chain;
  u32 entry_fctx;
  Cell* entry_fbase;
  Unit* entry_ret_unit;
  u32 entry_ret_pc;
  // A call that gave up on its body's branch: the O_PUREKEPT of the
  // condition, in the frame at kept_base, takes kept (a logic! value)
  // instead of evaluating it again, when the code gets there next.
  const Op* kept_at = nullptr;
  Cell* kept_base = nullptr;
  Cell kept{};
};

// Drops the records from the top down to n, as the reference's unwinding
// does with its C++ frames: held blocks let go, the current code put back,
// and no condition kept for a frame that may be gone.
void drop_records(Vm& vm, u32 n) {
  vm.kept_at = nullptr;
  while (g_nrec > n) {
    const Rec& r = g_recs[--g_nrec];
    if (r.kind == R_BRANCH) *g_current_code = r.saved_code;
    if (r.kind != R_BLOCK) continue;
    *g_current_code = g_held[r.held].saved_code;
    g_held_count = r.held;
    if (r.owns) release(r.unit);
  }
}

// What the errors of the call that op opened name: the path it was made
// from, as written, or the word that names its frame.
inline const Cell* call_error_name(const Unit* u, const Op& op) {
  u32 path = u->calls[op.k].path_block;
  return path ? &u->blocks[path].value : &op.d;
}

[[noreturn, gnu::cold]] void refuse_arg(const CallInfo& ci, u32 k, Type got, const Cell* fn, const Cell* word) {
  Cell type, w = spec_word_for(fn, ci.word_index[k]);
  make_datatype(&type, got);
  fire(Err::script_expect_arg, word, &type, &w);
}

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

// The value a path of words reaches through objects and events, and a
// pair's x or y, read as the reference's walk reads it; false when the
// walk would do more than read (a field missing or unset, another kind of
// value on the way, a function it would call, too little room on the
// arguments stack for the cells it pushes): the reference then takes the
// path from its start, which nothing here has changed.
bool read_data_path(const Cell* path, const Rec& R, Cell* out) {
  u32 node = series_node(path);
  u32 n = buffer_of(node)->used() / sizeof(Cell);
  // The walk pushes two cells an element and each step's value: where that
  // would not fit, the reference raises the overflow itself.
  if (n < 2 || n > MAX_PATH_WALK || stack::end - stack::top <= i64(3 * n)) return false;
  Cell head = buffer_of(node)->cells()[0];
  if (type_of(&head) != TYPE_WORD) return false;
  const Cell* vp = slot_of(&head, R);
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

// The shape of the function a call whose record is dyn calls (pushed below
// its frame's base): built already, when the call was made.
inline const CallShape& called_shape() {
  const Cell* fn = stack::base - 1;
  Type t = type_of(fn);
  return call_shape(series_node(more_cell(fn, MORE_ARGS)), t == TYPE_NATIVE || t == TYPE_ACTION);
}

// Whether the function v takes the arguments of the call ci compiled for
// another one (ci.dyn_ok): as many, all evaluated, each of every type the
// compiled call's takes (a check that passes for the one passes for the
// other; one that fails asks v's descriptor), its descriptor built.
inline bool fits_call(const Cell* v, const CallInfo& ci) {
  Type t = type_of(v);
  if (!is_function_type(t)) return false;
  const Cell* desc = more_cell(v, MORE_ARGS);
  if (type_of(desc) != TYPE_BLOCK) return false;
  const CallShape& s = call_shape(series_node(desc), t == TYPE_NATIVE || t == TYPE_ACTION);
  if (!s.usable || s.args != ci.args) return false;
  for (u32 a = 0; a < s.args; ++a) {
    if (s.kind[a] != ARG_NORMAL || (ci.accepts[a] & ~s.accepts[a])) return false;
  }
  return true;
}

// Argument k of a call, of a type the compiled call does not take: refused,
// unless the call is dyn and the function called takes it.
[[gnu::noinline, gnu::cold]] void check_refused(const Unit* u, const CallInfo& ci, u32 k, Type got,
                                                const Op* ops) {
  const Cell* name = call_error_name(u, ops[g_recs[g_nrec - 1].op]);
  if (g_recs[g_nrec - 1].dyn) check_shape_arg(called_shape(), k, got, stack::base - 1, name);
  else refuse_arg(ci, k, got, stack::base - 1, name);
}

// The type check of a call's argument that op pushed (a lone value).
// (The call's function lies below its frame: the stack is never empty here,
// and the argument is the cell under the top.)
[[gnu::always_inline]] inline void check_pushed(const Unit* u, const Op& op, const Op* ops, u32 arg) {
  Type got = type_of(stack::top - 1);
  if (!((op.accepts >> (u32(got) & 63)) & 1)) [[unlikely]] check_refused(u, u->calls[op.e], arg, got, ops);
}
[[gnu::always_inline]] inline void check_pushed(const Unit* u, const Op& op, const Op* ops) {
  check_pushed(u, op, ops, op.k);
}

// A native's refinements all off (-1): what a call of a function a word
// held hands the entry (such a call has no path to turn one on).
constexpr auto kRefsOff = [] {
  std::array<i32, MAX_REFINEMENTS> refs{};
  refs.fill(-1);
  return refs;
}();

// The cells a function's frame holds for its refinements, all off: each
// flag false, each of their arguments none.
inline void push_fill(const CallInfo& ci) {
  for (u32 k = 0; k < ci.fill; ++k) {
    if ((ci.fill_false >> k) & 1) make_logic(stack::push(), false);
    else make_none(stack::push());
  }
}

// Whether the head word of a path and every field on the way still hold
// the values the walk was compiled for.
inline bool walk_holds(const PathWalk& w, const Rec& b) {
  const Cell* v = slot_of(&w.head, b);
  if (!v || !same(v, &w.values[0])) return false;
  for (u32 e = 1; e < w.length; ++e) {
    v = context::slot(object::context_of(&w.values[e - 1]), w.index[e]);
    if (!v || !same(v, &w.values[e])) return false;
  }
  return true;
}

// What a call whose record is dyn calls, read from the function's own
// descriptor when the call is made (nothing reads it once the function runs).
CallInfo g_called;

// The argument of a loop native that holds the body its loop op inlined.
inline u32 loop_body_arg(u32 native) {
  switch (native) {
    case natives::N_loop: case natives::N_while_: case natives::N_forall: return 1;
    case natives::N_repeat: case natives::N_foreach: case natives::N_remove_each: return 2;
    default: return 0;
  }
}

// The arguments of the loop native whose loop frame the record holds.
inline Cell* loop_args(const Rec& L) { return stack::bottom + stack::cbottom[L.me].prev_base; }

// The most cells a frameless call gives its function (arguments,
// refinements and locals).
constexpr u32 FRAMELESS_CELLS = 16;
// A call whose frameless runs gave up this often more than they ran (each
// giving up counts GAVE_UP_STEP, each run one back) is no longer tried so:
// its function's body mostly needs its frame.
constexpr u32 GAVE_UP_STEP = 4;
constexpr u32 GAVE_UP_LIMIT = 64;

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
// call's O_CALLDONE, its value placed and R.pos past its arguments; null,
// nothing changed, when the framed call must run (which then evaluates the
// arguments again: a call whose function's body is not one frameless
// statement, or gives up often, is no longer tried).
[[gnu::noinline]] const Op* frameless_call(const Unit* U, const Op* ops, const Op& cop, Rec& R, u32 pos) {
  Cell v[FRAMELESS_CELLS];
  const Cell* fn = &cop.c;
  const Unit* callee = cop.unit_c;
  const CallInfo& ci = U->calls[cop.k];
  u32 cells = ci.args + ci.fill + u32(ci.locals);
  const Op* a = &cop + 1;
  Cell r;
  Cell* slot = nullptr;
  u32 fctx;
  const Cell* body;
  if (type_of(fn) != TYPE_FUNCTION || (fn->header & (FLAG_TRACE | FLAG_NO_TRACE)) || ci.kind != K_FUNCTION ||
      ci.fill_early || ci.locals < 0 || cells > FRAMELESS_CELLS) {
    goto never;
  }
  // (the call has not run yet: its unit is made then; or a unit was retired
  // since, which may have been this one, and freed: not read)
  if (!callee || cop.gen_c != g_unit_gen) return nullptr;
  if (!callee->one_pure) goto never;
  if (callee->epoch != code::epoch) return nullptr;
  body = more_cell(fn, MORE_BODY);
  if (type_of(body) != TYPE_BLOCK || callee->blocks[0].node != series_node(body) ||
      i32(callee->blocks[0].start) != std::max(series_index(body), 0)) {
    return nullptr;
  }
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
        const Cell* vp = slot_of(&a->c, R);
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
        const Cell* r = picked_cell(slot_of(&a->c, R), &a->d);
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
  {
    Cell* at = v + ci.args;
    for (u32 k = 0; k < ci.fill; ++k, ++at) {
      if ((ci.fill_false >> k) & 1) make_logic(at, false);
      else make_none(at);
    }
    if (ci.locals > 0) {
      make_logic(at++, false);
      for (i32 l = 1; l < ci.locals; ++l) make_none(at++);
    }
  }
  // The body's value and the slot it sets are found before anything is
  // written: the interrupt check, which the framed call makes before the
  // body, may still send the call there.
  fctx = function::context_of(fn);
  if (callee->blocks[0].pure.empty()) {
    make_unset(&r);
  } else {
    const PureStmt& ps = callee->blocks[0].pure[0];
    if (!eval_pure(callee, ps.expr, fctx, v, &r) || !pure_target(callee, ps, fctx, v, &slot)) goto gave_up;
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

// The body of an inlined loop (loop, repeat, foreach) that ended its pass
// normally goes on to the next pass without closing its frame, record and
// held entry: reopened, they would hold exactly what they hold now (the same
// frame at the same depth and base, the same block, the same code saved
// under it). Between two passes the reference closes them, copies the
// body's value into the loop frame's base cell, takes the loop's step (sets
// the word), polls for an interrupt and opens them again; nothing looks at
// them meanwhile when the step only writes the word's slot and the poll
// runs no check. Those are tested first, changing nothing: any other pass
// (the last, a step that may run code, a check due, changed code, a unit
// found again) closes the body and takes the loop's own ops. Answers true
// when the next pass begins (N.pos at the block's start).
// Where a loop's body goes on after a pass: until and remove-each look at
// its value first (O_LOOPBACK), any other loop takes its next step at once
// (O_LOOPNEXT).
[[gnu::always_inline]] inline u32 loop_back(u32 loop_op, u32 native) {
  return loop_op + (native == natives::N_until || native == natives::N_remove_each ? 3 : 1);
}

// A unit found as a loop's body: marked when its passes can go on in the
// frame its block opens (see loop_body).
[[gnu::noinline]] void mark_loop_body(Unit* u) {
  u->loop_body = !u->one_pure && !(u->ops[0].flags & F_PURE_BLOCK) && u->blocks[0].start < u->blocks[0].count;
}

[[gnu::always_inline]] inline bool next_pass_open(Unit* U, Rec& N) {
  if (g_nrec < 2 || &N != g_recs + g_nrec - 1) return false;
  Rec& L = g_recs[g_nrec - 2];
  // (the loops taken here go on from their next step: see loop_back)
  if (L.kind != R_LOOP || N.ret_unit != L.unit || N.ret_pc != L.op + 1) return false;
  const Op& lop = L.unit->ops[L.op];
  // (what the unit itself must be, loop_body says)
  if (lop.unit_c != U || lop.gen_c != g_unit_gen || U->epoch != code::epoch || L.unit->epoch != code::epoch) {
    return false;
  }
  // (loop, the most common, tested apart: one test instead of the switch)
  Cell* slot = nullptr;
  Cell word;
  bool plain = lop.k == natives::N_loop;
  if (plain) {
    if (L.passes == L.count) return false;
  } else {
    switch (lop.k) {
      case natives::N_repeat:
        if (L.passes >= L.count || !(slot = set_target(loop_args(L), N.fctx, N.fbase))) return false;
        break;
      case natives::N_foreach:
        if (!natives::walk_next_word(loop_args(L), stack::bottom + L.cells, L.count, &word) ||
            !(slot = set_target(&word, N.fctx, N.fbase))) {
          return false;
        }
        break;
      default:
        return false;
    }
  }
  if (!interrupt::poll_quiet()) return false;
  // The body's value into the loop frame's base cell, the body's frame emptied.
  copy_cell(stack::base, stack::bottom + (stack::ctop - 1)->prev_base);
  stack::reset();
  if (plain) {
    ++L.passes;
  } else if (lop.k == natives::N_repeat) {
    Cell* args = loop_args(L);
    *slot = *make_integer(args + 1, ++L.passes);
  } else {
    *slot = *natives::walk_next_cell(loop_args(L), stack::bottom + L.cells, L.count, &word);
  }
  if (!U->library) copy_cell(&g_held[N.held].block, g_current_code);
  N.pos = U->blocks[0].start;
  return true;
}

// What a call whose record is dyn calls: the function's own descriptor says
// it (no refinements from a path, nothing filled early).
[[gnu::noinline]] const CallInfo* called_info() {
  CallInfo& called = g_called;
  const Cell* fn = stack::base - 1;
  const CallShape& s = called_shape();
  switch (type_of(fn)) {
    case TYPE_NATIVE: called.kind = K_NATIVE; break;
    case TYPE_ACTION: called.kind = K_ACTION; break;
    case TYPE_FUNCTION: called.kind = K_FUNCTION; break;
    default: called.kind = K_ROUTINE; break;
  }
  if (called.kind == K_NATIVE || called.kind == K_ACTION) called.index = native::index_of(fn);
  called.native_refs = s.native_refs;
  called.dyn_ok = true;
  called.fill = s.fill;
  called.fill_false = s.fill_false;
  called.locals = s.locals;
  return &called;
}

// Statements of a block that its compiled code did not reach (an expression
// ended elsewhere than compiled, or the code changed), run as the reference
// runs them (out of the runner's loop: the uncommon road).
[[gnu::noinline]] Status run_rest(Unit* U, Rec& R) {
  Status st = 0;
  stack::reset();
  Code code = code_of(R);
  while (R.pos < tail_of(code)) {
    if (!U->library) set_series_index(g_current_code, i32(R.pos));
    st = eval_expression(code, R.pos);
    if (st) break;
    if (R.pos < tail_of(code)) stack::reset();
  }
  resumed(U);
  return st;
}

// The operators after a value, as the reference applies them (out of the
// runner's loop, as generic_expr).
[[gnu::noinline]] Status generic_rest(Unit* U, Rec& R, const Op& op) {
  bool sub = (op.flags & F_SUB) != 0;
  Cell* entry = sub ? stack::top - 1 : stack::base;
  Status st = expression_rest(code_of(R), R.pos, {.sub = sub}, entry);
  resumed(U);
  return st;
}

// An infix operator's right operand is in (op: its O_OPDONE, the
// operator's record on top): the operator combines its operands and its
// frame closes, as O_OPDONE does. Answers the status.
Status infix_done(Unit* U, const Op* ops, const Op& op) {
  const Rec& I = g_recs[g_nrec - 1];
  const Op& oop = ops[I.op];
  bool sub = I.sub;
  --g_nrec;
  Cell* l = stack::base;
  const CallInfo& ci = U->calls[op.b];
  Type rt = type_of(l + 1);
  if (!((ci.accepts[1] >> (u32(rt) & 63)) & 1)) {
    Cell fn = op_function(&oop.c);
    refuse_arg(ci, 1, rt, &fn, &oop.d);
  }
  Status st = 0;
  if (type_of(l) == TYPE_INTEGER && rt == TYPE_INTEGER && integer_combine(op.k, l, l + 1)) {
    // (two integers combined where the left one lies)
  } else if (Cell r; plain_combine(op.k, l, l + 1, &r)) {
    *l = r;
  } else {
    if (ci.kind == K_ACTION) actions::entry(Action(ci.index))(ci.refs);
    else st = natives::entry(ci.index)(ci.refs);
    resumed(U);
  }
  return close_call(take_return(st), stack::base, sub);
}

// A call's or a paren's value is in place (at: its O_CALLDONE or
// O_PARENDONE) and the code epoch moved while it ran: the unit's cells are
// checked, and when they changed, the infix operators that now follow the
// value are applied as the reference applies them. The compiled code looks
// for them only where a word followed the value (O_OP, O_NOOP): a call
// that cut its own code may leave one after it in place of a literal, a
// set-word or the tail. The value of an operator's right operand takes
// none: its operator combines first (its O_OPDONE, which then is the op
// the code goes on after) and the operators after that value are looked
// for. (A unit whose cells changed keeps its epoch behind, so its running
// records always come here.) Answers the status and the op gone on after.
struct AfterValue {
  Status st;
  const Op* at;
};
[[gnu::noinline]] AfterValue after_value(Unit* U, const Op* ops, Rec& R, const Op* at) {
  resumed(U);
  if (!R.generic) return {0, at};
  if ((at->flags & F_PREFIX) && at[1].code == O_OPDONE) {
    ++at;
    if (Status st = infix_done(U, ops, *at)) return {st, at};
  }
  if ((at->flags & F_PREFIX) || at[1].code == O_OP || at[1].code == O_NOOP) return {0, at};
  return {generic_rest(U, R, *at), at};
}

// An expression handed to the reference (op: the expression's first op),
// kept out of the runner's loop: it is the uncommon road, and its code there
// would cost the common ops their registers. Answers the expression's status
// and the op the code goes on at.
//
// The reference's expression may end elsewhere than the ops after it were
// compiled for (a word re-bound to a function of other arguments, one
// taking its argument unevaluated, a value): those ops look again where the
// next expression or operator begins, but no op follows an operator's right
// operand where a word did not follow it at compile time, and the
// operators that now follow it would be left to a statement of their own.
// So an operand that ended elsewhere is combined by its operator here, and
// the operators that follow are applied as the reference applies them (as
// after_value does where the code changed).
[[gnu::noinline]] AfterValue generic_expr(Unit* U, const Op* ops, Rec& R, const Op& op) {
  Code code = code_of(R);
  if ((op.flags & F_ARG) && R.pos >= tail_of(code)) {
    const Rec& C = g_recs[g_nrec - 1];
    const CallInfo& ci = U->calls[ops[C.op].k];
    Cell w = spec_word_for(stack::base - 1, C.dyn ? called_shape().word_index[op.k] : ci.word_index[op.k]);
    fire(Err::script_no_arg, call_error_name(U, ops[C.op]), &w);
  }
  const Op* at = ops + op.a;
  Status st = eval_expression(code, R.pos, {.prefix = (op.flags & F_PREFIX) != 0, .sub = (op.flags & F_SUB) != 0});
  resumed(U);
  if (st) return {st, at};
  if ((op.flags & F_CHECK) || op.accepts) check_pushed(U, op, ops);
  if ((op.flags & F_PREFIX) && at->code == O_OPDONE && (R.pos != at->pos || R.generic)) [[unlikely]] {
    if ((st = infix_done(U, ops, *at))) return {st, at};
    if (at[1].code != O_OP && at[1].code != O_NOOP) st = generic_rest(U, R, *at);
    return {st, at + 1};
  }
  return {0, at};
}

// A call whose body's branch gave up at its chosen block (the condition
// kept, vm.entry_* set for the body, outer the caller's block record): the
// body's first ops run here at once (O_BLOCK, the conditional's O_CALL, its
// kept condition, its blocks as lone literals, O_BRANCH): the body's frame,
// held block and record, the conditional's frame and record, its arguments
// pushed, written directly and left exactly as the ops one by one leave
// them; then, when the chosen block opens its frame (statements that
// need it), its O_BBLOCK too. Answers the pc of the op that follows them
// (vm.b: the current block record then), the kept
// condition taken; 0, nothing changed, when the ops must run themselves
// (too near the stacks' ends).
// The conditional's word was found holding its native by the branch that
// just gave up, or by keep_condition (g_gave_up_native: its slot, which
// O_CALL would read), and nothing ran since. Cold: its call then stays out of the
// loop's hot code, which g++ otherwise lays out an instruction a step worse
// for other ops (a call of a function, append in a loop).
[[gnu::noinline, gnu::cold]] u32 enter_kept_branch(Vm& vm, Unit* U, u32 outer) {
  if (!U->kept_branch) return 0;
  const Op* ops = U->ops.data();
  const Op& bop = ops[0];
  const Op& cop = ops[1];
  const Op& kop = ops[KEPT_COND_OP];
  const Op& brop = ops[U->kept_branch];
  u32 blocks = brop.k == natives::N_either ? 2 : 1;
  // Room for what the ops open and push, and for the kept condition's
  // test of room, made when the two frames and the function are in: the
  // frames, records and cells below are written without the tests the
  // ops make one by one.
  Cell* top = stack::top;
  stack::Frame* f = stack::ctop;
  if (!(top + 1 + PURE_CELLS < stack::end && f + 2 + PURE_FRAMES < stack::cend) ||
      g_held_count + 1 >= MAX_HELD || g_nrec + 2 > MAX_RECS) {
    return 0;
  }
  // The condition chooses a block (a logic! value, kept as such).
  bool chosen_false = logic::is_false(&vm.kept);
  i32 at = chosen_false ? (brop.k == natives::N_either ? 2 : brop.k == natives::N_if_ ? -1 : 1)
                        : (brop.k == natives::N_unless ? -1 : 1);
  if (at < 0) return 0;
  const UBlock& ub = U->blocks[bop.k];
  // O_BLOCK: the body's frame (its base the top), held block and record
  f[0].header = stack::FRAME_EVAL;
  f[0].symbol = word_cell_symbol(&g_body_word);
  f[0].prev_base = stack::index_of(stack::base);
  f[0].ctx = word_cell_context(&g_body_word);
  f[0].fctx = 0;
  f[0].saved_values = 0;
  u32 held = g_held_count++;
  HeldEntry* e = g_held + held;
  e->block = vm.entry_block;
  e->saved_code = *g_current_code;
  u32 n = g_nrec;
  Rec& N = g_recs[n];
  Rec& C = g_recs[n + 1];
  g_nrec = n + 2;
  N.kind = R_BLOCK;
  N.unit = U;
  N.done = bop.a;
  N.chain = vm.entry_chain;
  N.generic = false;
  N.owns = true;
  N.held = held;
  N.node = ub.node;
  N.end = ub.count;
  N.blk = outer;
  ++U->active;
  N.fctx = vm.entry_fctx;
  N.fbase = vm.entry_fbase;
  N.ret_unit = vm.entry_ret_unit;
  N.ret_pc = vm.entry_ret_pc;
  if (!U->library) copy_cell(&e->block, g_current_code);
  // O_CALL of the conditional (a native: its frameless run is never tried):
  // the native pushed, the conditional's frame above it, its record
  if (cop.gen_d < GAVE_UP_LIMIT) cop.gen_d = GAVE_UP_LIMIT;
  // (g_gave_up_native holds the native the branch compared it with, never a
  // function: the frame is FRAME_INTERP)
  std::memcpy(top, g_gave_up_native, sizeof(Cell));
  f[1].header = stack::FRAME_INTERP;
  f[1].symbol = word_cell_symbol(&cop.d);
  f[1].prev_base = stack::index_of(top);
  f[1].ctx = word_cell_context(&cop.d);
  f[1].fctx = 0;
  f[1].saved_values = 0;
  stack::ctop = f + 2;
  stack::base = top + 1;
  C.kind = R_CALL;
  C.dyn = false;
  C.unit = U;
  C.blk = n;
  C.done = cop.b;
  C.sub = cop.flags & F_SUB;
  C.op = cop.spare;
  C.f = nullptr;
  // its kept condition, then its blocks
  vm.kept_at = nullptr;
  QEL_STEP(compiled, 2 + U->pures[kop.k].steps.size());
  std::memcpy(top + 1, &vm.kept, sizeof(Cell));
  stack::top = top + 2;
  N.pos = kop.b;
  if (kop.flags & F_CHECK) check_pushed(U, kop, ops, kop.spare);
  QEL_STEP(compiled, blocks);
  std::memcpy(top + 2, &ops[kop.a].c, sizeof(Cell));
  if (blocks == 2) std::memcpy(top + 3, &ops[kop.a + 1].c, sizeof(Cell));
  stack::top = top + 2 + blocks;
  N.pos = kop.b + blocks;
  // O_BRANCH: the block just pushed is the one the op holds.
  u32 pc = at == 1 ? brop.a : brop.b;
  vm.b = n;
  // Its O_BBLOCK, when it opens the block's frame: the frame opened, the
  // conditional's record made the block's (the branch's block as the
  // conditional's argument holds it).
  const Op& bb = ops[pc];
  const UBlock& cb = U->blocks[bb.k];
  if ((bb.flags & F_PURE_BLOCK) || !bb.e || cb.start >= cb.count) return pc;
  Cell walked = top[1 + bb.e];
  open_unwritten(stack::FRAME_EVAL);
  make_branch_rec(C, walked, bb.a, cb, N.fctx, N.fbase);
  if (!U->library) copy_cell(&C.walked, g_current_code);
  vm.b = n + 1;
  return pc + 1;
}

// A body that is one conditional whose blocks need frames (Unit::cond_first),
// its call's frame open and context bound: its condition is evaluated as its
// op would evaluate it once the body's and the conditional's frames are open
// (it can neither raise nor run other code, and nothing can look at those
// frames meanwhile), the conditional's word found still holding its native.
// A logic! value is kept for the body, as a frameless run that gave up on
// the branch keeps it; anything else leaves the body to its ops.
[[gnu::noinline]] void keep_condition(Vm& vm, Unit* callee, u32 fctx, Cell* fbase) {
  const Op& cop = callee->ops[1];
  const Op& kop = callee->ops[KEPT_COND_OP];
  if (!callee->kept_branch || !room_for_pure()) return;
  Env env = env_of(fctx, fbase);
  const Cell* native = env_slot(env, &cop.d, ~0u);
  if (!native || !same_value(native, &cop.c)) return;
  Cell c;
  if (!eval_pure<false>(callee, kop.k, fctx, fbase, &c) || type_of(&c) != TYPE_LOGIC) return;
  g_gave_up_native = native;
  vm.kept_at = callee->ops.data() + KEPT_COND_OP;
  vm.kept_base = fbase;
  vm.kept = c;
}

// The loop. Answers when the run's own block ends. Each op ends by going to
// the next one's code (one indirect jump an op). Compiled without global
// common subexpression elimination and cross-jumping, which would merge
// those jumps into a few shared ones and move loads across the ops: each op
// keeps its own jump, predicted from that op alone.
[[gnu::optimize("no-gcse", "no-crossjumping")]] Status execute(Vm& vm) {
  Unit* U = vm.u;
  const Op* ops = U->ops.data();
  const Op* ip = ops + vm.pc;
  Status st = vm.st;
  u32 B = vm.b;
  Rec* R = B == NONE ? nullptr : g_recs + B;  // the current block's record

  static const void* const kCode[] = {
      &&L_BLOCK, &&L_STMT, &&L_NEXT, &&L_END, &&L_CONST, &&L_WORD, &&L_GETW, &&L_LITW, &&L_PICK,
      &&L_GENERIC, &&L_SETWORD, &&L_PAREN, &&L_CALL, &&L_SETDONE, &&L_PARENDONE, &&L_ARGCHECK,
      &&L_INVOKE, &&L_BRANCH, &&L_CALLDONE, &&L_OP, &&L_OPDONE, &&L_NOOP, &&L_PURE, &&L_PURESET,
      &&L_QUOTE, &&L_LOOP, &&L_LOOPNEXT, &&L_LOOPCOND, &&L_LOOPBACK, &&L_LOOPDONE, &&L_PATHCALL,
      &&L_GETPATH, &&L_LITCALL, &&L_REFS, &&L_REFON, &&L_REFARG, &&L_REFCHECK, &&L_WALK, &&L_WSTMT,
      &&L_WTEST, &&L_WALKEND, &&L_SETPATH, &&L_SETPATHDONE, &&L_BBLOCK, &&L_BEND, &&L_PUREKEPT};
  static_assert(sizeof kCode / sizeof kCode[0] == O_PUREKEPT + 1);

#define NEXT() goto* kCode[ip->code]
#define GO(unit, pc)          \
  {                           \
    U = (unit);               \
    ops = U->ops.data();      \
    ip = ops + (pc);          \
    NEXT();                   \
  }
#define AT(pc)                \
  {                           \
    ip = ops + (pc);          \
    NEXT();                   \
  }
#define SET_BLOCK(b)                                \
  {                                                 \
    B = (b);                                        \
    R = B == NONE ? nullptr : g_recs + B;           \
  }
  // On a status: the innermost construct's closing op takes it; with no
  // construct of this run left, the run answers it.
#define PROPAGATE()                             \
  {                                             \
    if (g_nrec == vm.base) return st;           \
    const Rec& top_ = g_recs[g_nrec - 1];       \
    resumed(top_.unit);                         \
    GO(top_.unit, top_.done);                   \
  }
  // The frame of a construct whose record was just dropped closes with the
  // status (sub: its value was to be pushed): a status it does not take goes
  // on, else the run goes on with the next op.
#define CLOSE_FRAME_NEXT(sub)         \
  {                                   \
    st = close_frame(st, sub);        \
    if (st) PROPAGATE();              \
    ++ip;                             \
    NEXT();                           \
  }
  // An expression handed to the reference (op: the expression's first op).
#define GENERIC_EXPR(op)                                  \
  {                                                       \
    AfterValue v_ = generic_expr(U, ops, *R, (op));       \
    st = v_.st;                                           \
    if (st) PROPAGATE();                                  \
    ip = v_.at;                                           \
    NEXT();                                               \
  }
  // A block the code runs (a paren, a branch, a loop's body): its own unit,
  // run from here, the code going on at ret_ after it. A block of one
  // frameless statement runs at once. (loop_: the block is a loop's body,
  // and its unit, when found, is marked so.)
#define ENTER_AS(block_, chain_, ret_, cache_, gen_, loop_)                 \
  {                                                                         \
    Cell b_ = (block_);                                                     \
    u32 r_ = (ret_);                                                        \
    Unit* c_ = (cache_);                                                    \
    if (!c_ || (gen_) != g_unit_gen || c_->epoch != code::epoch) {          \
      c_ = unit_for(&b_);                                                   \
      (cache_) = c_;                                                        \
      (gen_) = g_unit_gen;                                                  \
      if ((loop_) && c_) mark_loop_body(c_);                                \
    }                                                                       \
    if (c_ && c_->one_pure && run_one_pure(c_, R ? R->fctx : 0, R ? R->fbase : nullptr, chain_)) AT(r_); \
    if (!c_) {                                                              \
      st = eval_block_general(&b_, chain_);                                 \
      resumed(U);                                                           \
      if (st) PROPAGATE();                                                  \
      AT(r_);                                                               \
    }                                                                       \
    vm.entry_block = b_;                                                    \
    vm.entry_chain = chain_;                                                \
    vm.entry_fctx = R ? R->fctx : 0;                                        \
    vm.entry_fbase = R ? R->fbase : nullptr;                                \
    vm.entry_ret_unit = U;                                                  \
    vm.entry_ret_pc = r_;                                                   \
    GO(c_, 0);                                                              \
  }
#define ENTER(block_, chain_, ret_, cache_, gen_) ENTER_AS(block_, chain_, ret_, cache_, gen_, false)
  // A guard failed: after a few, the unit is made again from the code and
  // the values its words hold now.
#define MISSED()                                \
  {                                             \
    if (++U->misses == MAX_MISSES) retire(U);   \
  }
  // The operators after a value, as the reference applies them.
#define GENERIC_REST(op)                                  \
  {                                                       \
    const Op& gop_ = (op);                                \
    u32 end_ = gop_.a;                                    \
    st = generic_rest(U, *R, gop_);                       \
    if (st) PROPAGATE();                                  \
    AT(end_);                                             \
  }

  NEXT();

L_BLOCK: {
  const Op& op = *ip;
  const UBlock& ub = U->blocks[op.k];
  bool main = op.flags & F_MAIN;
  u32 resume_at = 0;  // a statement the framed form goes on from
  // (a unit of one such statement was tried so wherever it is entered)
  if ((op.flags & F_PURE_BLOCK) && !(main && U->one_pure) && room_for_pure()) {
    // The block's statements without its frame.
    u32 fctx = main ? vm.entry_fctx : R->fctx;
    Cell* fbase = main ? vm.entry_fbase : R->fbase;
    if (run_pure_block(U, ub, fctx, fbase, main ? vm.entry_chain : true, &resume_at)) {
      st = 0;
      if (!main) AT(op.b);
      if (!vm.entry_ret_unit) return 0;
      GO(vm.entry_ret_unit, vm.entry_ret_pc);
    }
  }
  stack::mark_eval(&g_body_word);
  if (g_held_count >= MAX_HELD) stack::overflow();
  HeldEntry* e = g_held + g_held_count;
  e->block = main ? vm.entry_block : ub.value;
  e->saved_code = *g_current_code;
  u32 outer = B;
  Rec& N = push_rec(R_BLOCK);
  N.held = g_held_count++;
  N.unit = U;
  N.done = op.a;
  N.chain = main ? vm.entry_chain : true;
  N.generic = false;
  N.owns = main;
  N.node = ub.node;
  N.end = ub.count;
  N.pos = ub.start;
  N.blk = outer;
  if (main) {
    ++U->active;
    N.fctx = vm.entry_fctx;
    N.fbase = vm.entry_fbase;
    N.ret_unit = vm.entry_ret_unit;
    N.ret_pc = vm.entry_ret_pc;
  } else {
    N.fctx = R->fctx;
    N.fbase = R->fbase;
    N.ret_unit = U;
    N.ret_pc = op.b;
  }
  SET_BLOCK(u32(&N - g_recs));
  if (N.pos >= N.end) {
    make_unset(stack::base);
    stack::keep();
    st = 0;
    AT(op.a);
  }
  if (!U->library) copy_cell(&e->block, g_current_code);
  if (resume_at) {
    // The statements before it ran without the frame.
    N.pos = ops[resume_at].pos;
    AT(resume_at);
  }
  ++ip;
  NEXT();
}

L_STMT: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) {
    st = 0;
    AT(R->done);  // O_END runs what is left
  }
  if (!U->library) set_series_index(g_current_code, i32(op.pos));
  ++ip;
  NEXT();
}

L_NEXT: {
  if (R->kind == R_NEXT) return 0;  // the expression walked alone ended
  if (R->pos < tail(*R)) {
    stack::reset();
    ++ip;
    NEXT();
  }
  st = 0;
  AT(R->done);
}

L_END: {
  if (R->kind == R_NEXT) return st;  // the expression walked alone ended
  // A loop's body goes on to its next pass in the frame it has open.
  if (U->loop_body && !st && R->owns && !R->generic && R->pos >= R->end && next_pass_open(U, *R)) AT(1);
  if (!st && R->pos < tail(*R)) [[unlikely]] st = run_rest(U, *R);
  st = take_return(st);
  Unit* ret_unit = R->ret_unit;
  u32 ret_pc = R->ret_pc;
  if (!st && R->chain && ret_unit && ret_unit->epoch == code::epoch && !QEL_CHECKS &&
      ret_unit->ops[ret_pc].code == O_CALLDONE) {
    // A function's body ended (its block chains its value): its frame and
    // its call's close at once, and the call's O_CALLDONE is done here.
    *g_current_code = g_held[R->held].saved_code;
    g_held_count = R->held;
    Unit* own = R->owns ? R->unit : nullptr;
    SET_BLOCK(R->blk);
    bool sub = g_recs[g_nrec - 2].sub;
    g_nrec -= 2;
    close_body_call(sub);
    if (own) release(own);
    U = ret_unit;
    ops = U->ops.data();
    ip = ops + ret_pc + 1;
    NEXT();
  }
  if (st) stack::unwind();
  else if (R->chain) stack::unwind_last_copy();
  else stack::unwind_last();
  *g_current_code = g_held[R->held].saved_code;
  g_held_count = R->held;
  Unit* own = R->owns ? R->unit : nullptr;
  SET_BLOCK(R->blk);
  --g_nrec;
  if (own) release(own);
  if (st) PROPAGATE();
  if (!ret_unit) return 0;
  U = ret_unit;
  ops = U->ops.data();
  ip = ops + ret_pc;
  // (the block ran other code that wrote code: the op it returns to, an
  // O_CALLDONE among them, looks after the value as it comes)
  if (U->epoch != code::epoch || QEL_CHECKS) [[unlikely]] resumed(U);
  NEXT();
}

L_CONST: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_EXPR(op);
  QEL_STEP(compiled, 1);
  place(&op.c, op.flags & F_SUB);
  ++R->pos;
  if (op.flags & F_CHECK) check_pushed(U, op, ops);
  ++ip;
  NEXT();
}

L_WORD: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_EXPR(op);
  Cell* vp = slot_of(&op.c, *R);
  if (!vp) vp = word_value(&op.c);
  switch (type_of(vp)) {
    case TYPE_UNSET: ++R->pos; fire(Err::script_no_value, &op.c);
    case TYPE_OP: ++R->pos; fire(Err::script_no_op_arg, &op.c);
    case TYPE_FUNCTION: case TYPE_ROUTINE: case TYPE_NATIVE: case TYPE_ACTION:
      MISSED();
      GENERIC_EXPR(op);
    default:
      break;
  }
  QEL_STEP(compiled, 1);
  place(vp, op.flags & F_SUB, true);
  ++R->pos;
  if (op.flags & F_CHECK) check_pushed(U, op, ops);
  ++ip;
  NEXT();
}

L_GETW: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_EXPR(op);
  QEL_STEP(compiled, 1);
  ++R->pos;
  Cell v = *word_value(&op.c);
  place(&v, op.flags & F_SUB);
  if (op.flags & F_CHECK) check_pushed(U, op, ops);
  ++ip;
  NEXT();
}

L_LITW: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_EXPR(op);
  QEL_STEP(compiled, 1);
  ++R->pos;
  place(&op.c, op.flags & F_SUB);
  if (op.flags & F_CHECK) check_pushed(U, op, ops);
  ++ip;
  NEXT();
}

L_GENERIC: {
  const Op& op = *ip;
  GENERIC_EXPR(op);
}

L_GETPATH: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_EXPR(op);
  Cell v;
  // Objects all the way: the slots where the fields were found last.
  const FieldPath& f = U->fields[op.b];
  bool read = stack::end - stack::top > i64(3 * f.length) && field_read_apart(f, slot_of(&f.head, *R), &v) &&
              !is_any_function(type_of(&v));
  if (!read && !read_data_path(&op.c, *R, &v)) GENERIC_EXPR(op);
  QEL_STEP(compiled, 1);
  ++R->pos;
  place(&v, op.flags & F_SUB, true);
  if (op.flags & F_CHECK) check_pushed(U, op, ops);
  ++ip;
  NEXT();
}

L_PICK: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_EXPR(op);
  // (the reference's walk pushes cells for the path: where they would not
  // fit, it raises the overflow itself)
  const Cell* r = stack::end - stack::top > 6 ? picked_cell(slot_of(&op.c, *R), &op.d) : nullptr;
  if (!r) GENERIC_EXPR(op);
  QEL_STEP(compiled, 1);
  ++R->pos;
  place(r, op.flags & F_SUB);  // (its new-line marker kept, as the reference's path keeps it)
  if (op.flags & F_CHECK) check_pushed(U, op, ops);
  ++ip;
  NEXT();
}

L_SETWORD: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_EXPR(op);
  QEL_STEP(compiled, 1);
  ++R->pos;
  stack::mark_interp(&op.c);
  stack::push_cell(&op.c);
  if (R->pos >= tail(*R)) fire(Err::script_need_value, &op.c);
  push_set_rec(U, B, op);
  ++ip;
  NEXT();
}

L_SETDONE: {
  const Op& op = *ip;
  bool sub = g_recs[g_nrec - 1].sub;
  --g_nrec;
  if (st) CLOSE_FRAME_NEXT(sub);
  Cell* v = stack::last();
  if (type_of(v) == TYPE_UNSET) fire(Err::script_need_value, &op.c);
  Cell result = *v;
  if (Cell* slot = set_target(&op.c, R->fctx, R->fbase)) {
    *slot = result;
  } else {
    Cell w = op.c;
    word::set(&w, &result);
    resumed(U);
  }
  stack::unwind();
  place(&result, sub);
  ++ip;
  NEXT();
}

L_PAREN: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_EXPR(op);
  QEL_STEP(compiled, 1);
  ++R->pos;
  if (op.e) {
    // Its block follows (O_BBLOCK): the frame's record is the settler's.
    open_unwritten(stack::FRAME_INTERP);
  } else {
    stack::mark_interp(&g_body_word);
  }
  Rec& P = push_rec(R_PAREN);
  P.unit = U;
  P.blk = B;
  P.done = op.b;
  P.sub = op.flags & F_SUB;
  if (op.e) {
    // Its O_BBLOCK at once when that opens the block's frame: the frame
    // opened over the paren's, the paren's record made the block's.
    const Op& bb = ip[1];
    const UBlock& ub = U->blocks[bb.k];
    if (!(bb.flags & F_PURE_BLOCK) && ub.start < ub.count) {
      open_unwritten(stack::FRAME_EVAL);
      make_branch_rec(P, ub.value, bb.a, ub, R->fctx, R->fbase);
      SET_BLOCK(g_nrec - 1);
      if (!U->library) copy_cell(&P.walked, g_current_code);
      ip += 2;
      NEXT();
    }
    ++ip;
    NEXT();
  }
  ENTER(op.c, true, op.b, op.unit_c, op.gen_c);
}

L_PARENDONE: {
  bool sub = g_recs[g_nrec - 1].sub;
  --g_nrec;
  if (!st) {
    // (close_frame's common case, without its call)
    close_frame_done(sub);
    if (R->generic) [[unlikely]] {
      AfterValue v = after_value(U, ops, *R, ip);
      ip = v.at;
      st = v.st;
      if (st) PROPAGATE();
    }
    ++ip;
    NEXT();
  }
  CLOSE_FRAME_NEXT(sub);
}

L_CALL: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_EXPR(op);
  Cell* slot = slot_of(&op.d, *R);
  if (!slot || !same(slot, &op.c)) {
    if (slot && U->calls[op.k].dyn_ok && fits_call(slot, U->calls[op.k])) {
      // Another function of the same arguments: called as compiled, its
      // own descriptor read where the call needs it.
      ++R->pos;
      stack::push_cell(slot);
      goto call_open_dyn;
    }
    MISSED();
    GENERIC_EXPR(op);
  }
  if (op.gen_d < GAVE_UP_LIMIT) [[unlikely]] {
    if (const Op* next = frameless_call(U, ops, op, *R, op.pos + 1)) {
      ip = next;
      NEXT();
    }
  }
  ++R->pos;
  stack::push_cell(slot);  // keeps the function reachable during the call
  goto call_open;
}

L_PATHCALL: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_EXPR(op);
  const PathWalk& w = U->walks[op.e];
  if (!walk_holds(w, *R)) {
    MISSED();
    GENERIC_EXPR(op);
  }
  // Where the reference's walk would not find room on the arguments stack,
  // it raises the overflow itself.
  if (stack::top + w.pushes() >= stack::end) [[unlikely]] GENERIC_EXPR(op);
  if (op.gen_d < GAVE_UP_LIMIT) {
    if (const Op* next = frameless_call(U, ops, op, *R, op.pos + 1)) {
      ip = next;
      NEXT();
    }
  }
  ++R->pos;
  stack::push_cell(&op.c);  // keeps the function reachable during the call
  goto call_open;
}

L_LITCALL: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_EXPR(op);
  ++R->pos;
  stack::push_cell(&op.c);  // keeps the function reachable during the call
  goto call_open;
}

// The call's frame and record, its function pushed (ip: its O_CALL,
// O_PATHCALL or O_LITCALL; dyn: the call calls another function than
// compiled for). Two labels rather than a flag held across the loop: one
// register less for the allocator to find in every op.
#define CALL_OPEN(dyn_)                                              \
  {                                                                  \
    QEL_STEP(compiled, 1);                                           \
    const Op& op = *ip;                                              \
    stack::mark(&op.d, type_of(stack::top - 1) == TYPE_FUNCTION      \
                           ? stack::FRAME_INTERP_FUNC                \
                           : stack::FRAME_INTERP);                   \
    Rec& C = push_rec(R_CALL);                                       \
    C.dyn = (dyn_);                                                  \
    C.unit = U;                                                      \
    C.blk = B;                                                       \
    C.done = op.b;                                                   \
    C.sub = op.flags & F_SUB;                                        \
    C.op = op.spare;                                                 \
    C.f = nullptr;                                                   \
    ++ip;                                                            \
    NEXT();                                                          \
  }
call_open:
  CALL_OPEN(false);
call_open_dyn:
  CALL_OPEN(true);
#undef CALL_OPEN

L_ARGCHECK: {
  const Op& op = *ip;
  u64 accepts = u64(op.a) | (u64(op.b) << 32);
  Type got = type_of(stack::top - 1);  // (as check_pushed reads it)
  if (!((accepts >> (u32(got) & 63)) & 1)) [[unlikely]] check_refused(U, U->calls[op.e], op.k, got, ops);
  ++ip;
  NEXT();
}

L_INVOKE: {
  Rec& C = g_recs[g_nrec - 1];
  const Op& cop = ops[C.op];
  // A native's refinements as the call made them (the unit, which holds
  // them, outlives the call); all off for a call of what a word held.
  const CallInfo* cip;
  const i32* refs;
  if (C.dyn) [[unlikely]] {
    cip = called_info();
    refs = kRefsOff.data();
  } else {
    cip = &U->calls[cop.k];
    refs = cip->refs;
  }
  const CallInfo& ci = *cip;
  if (ci.kind != K_NATIVE && ci.kind != K_ACTION) {
    if (!ci.fill_early) push_fill(ci);
    if (ci.locals > 0) {
      make_logic(stack::push(), false);
      for (i32 l = 1; l < ci.locals; ++l) make_none(stack::push());
    }
  }
  st = 0;
  switch (ci.kind) {
    case K_NATIVE: st = natives::entry(ci.index)(refs); break;
    case K_ACTION: actions::entry(Action(ci.index))(refs); break;
    case K_ROUTINE: {
      Cell fn = *(stack::base - 1);
      call_routine(&fn);
      break;
    }
    case K_FUNCTION: {
      Cell fn = *(stack::base - 1);
      if (fn.header & (FLAG_TRACE | FLAG_NO_TRACE)) {
        st = call_function(&fn, 0, &cop.d, 0);
        break;
      }
      Cell body = *more_cell(&fn, MORE_BODY);
      Unit* callee = cop.unit_c;
      // (a call that may call other functions than compiled for caches the
      // unit of the last body it ran)
      bool known = callee && cop.gen_c == g_unit_gen && callee->epoch == code::epoch &&
                   type_of(&body) == TYPE_BLOCK &&
                   !(ci.dyn_ok && (callee->blocks[0].node != series_node(&body) ||
                                   i32(callee->blocks[0].start) != std::max(series_index(&body), 0)));
      // A body of one frameless statement whose unit is known runs at once,
      // before the context is bound: it reads the arguments from the frame,
      // and nothing can look at the context while it runs.
      vm.kept_at = nullptr;
      if (known && callee->one_pure) {
        interrupt::poll();
        g_gave_up = false;
        if (run_one_pure(callee, function::context_of(&fn), stack::base, true)) {
          // Its O_CALLDONE at once: nothing ran but the frameless body.
          bool sub = C.sub;
          u32 done = C.done;
          --g_nrec;
          close_call(0, stack::base - 1, sub);
          AT(done + 1);
        }
        // Nothing runs between here and the condition's op: it would find
        // the same value.
        if (g_gave_up && callee->kept_cond && type_of(&g_gave_up_cond) == TYPE_LOGIC) {
          vm.kept_at = callee->ops.data() + KEPT_COND_OP;
          vm.kept_base = stack::base;
          vm.kept = g_gave_up_cond;
        }
      }
      // The context is bound first: the body's unit, made at its first
      // call, sees what the arguments hold (a function given as one).
      stack::Frame* f = bind_frame_context(function::context_of(&fn));
      if (!known) {
        callee = type_of(&body) == TYPE_BLOCK ? unit_for_body(&body) : nullptr;
        cop.unit_c = callee;
        cop.gen_c = g_unit_gen;
        if (!callee) {
          st = run_function(&fn, f, &cop.d);
          break;
        }
      }
      // The body runs here: its block's record follows the call's (a body
      // of one frameless statement runs at once).
      if (!known || !callee->one_pure) {
        interrupt::poll();
        if (callee->one_pure && run_one_pure(callee, f->fctx, stack::base, true)) AT(C.done);
        if (known && callee->cond_first) keep_condition(vm, callee, f->fctx, stack::base);
      }
      C.f = f;
      vm.entry_block = body;
      vm.entry_chain = true;
      vm.entry_fctx = f->fctx;
      vm.entry_fbase = stack::base;
      vm.entry_ret_unit = U;
      vm.entry_ret_pc = C.done;
      if (vm.kept_at) {
        if (u32 pc = enter_kept_branch(vm, callee, C.blk)) {
          U = callee;
          ops = U->ops.data();
          SET_BLOCK(vm.b);
          AT(pc);
        }
      }
      GO(callee, 0);
    }
  }
  AT(C.done);
}

L_BRANCH: {
  const Op& op = *ip;
  const Rec& C = g_recs[g_nrec - 1];
  // The condition chosen here: none and false are false, any other value
  // true; unset (which either refuses and if and unless take as true) by the
  // natives' rule.
  i32 at = type_of(stack::base) != TYPE_UNSET
               ? (logic::is_false(stack::base) ? (op.k == natives::N_either ? 2 : op.k == natives::N_if_ ? -1 : 1)
                                               : (op.k == natives::N_unless ? -1 : 1))
               : natives::chosen_branch(op.k);
  if (at < 0) {
    make_none(stack::base);
    stack::keep();
    st = 0;
    AT(C.done);
  }
  Cell branch = stack::base[at];
  const Cell* expected = at == 1 ? &op.c : &op.d;
  if (R->generic || !same(&branch, expected)) {
    // Another block than the code holds (its code changed): as the native runs it.
    u32 done = C.done;
    st = eval_block(&branch, true);
    resumed(U);
    AT(done);
  }
  AT(expected == &op.c ? op.a : op.b);
}

// A branch inlined in its conditional, run as the native runs the block
// (eval_block, chained): a block whose statements are all frameless runs
// without its frame; else its frame is opened, the record of the
// conditional's call serving as the block's record. The frame's slot, kind
// and base are written, the rest left to the settler: no reader finds it
// unwritten (stack::settle).
L_BBLOCK: {
  const Op& op = *ip;
  const UBlock& ub = U->blocks[op.k];
  u32 resume_at = 0;  // a statement the framed form goes on from
  if ((op.flags & F_PURE_BLOCK) && room_for_pure() && run_pure_block(U, ub, R->fctx, R->fbase, true, &resume_at)) {
    st = 0;
    AT(ops[op.a].b);
  }
  // (a branch: the block as the conditional's argument holds it)
  Cell value = op.e ? stack::base[op.e] : ub.value;
  open_unwritten(stack::FRAME_EVAL);
  Rec& C = g_recs[g_nrec - 1];
  make_branch_rec(C, value, op.a, ub, R->fctx, R->fbase);
  SET_BLOCK(g_nrec - 1);
  if (C.pos >= C.end) {
    make_unset(stack::base);
    stack::keep();
    st = 0;
    AT(op.a);
  }
  if (!U->library) copy_cell(&C.walked, g_current_code);
  if (resume_at) {
    // The statements before it ran without the frame.
    C.pos = ops[resume_at].pos;
    AT(resume_at);
  }
  ++ip;
  NEXT();
}

// The branch ends: its frame closes as O_END closes a block's, and the
// record is the conditional's call's again (b: its O_CALLDONE, which takes
// a status).
L_BEND: {
  const Op& op = *ip;
  Rec& C = *R;
  if (!st && C.pos < tail(C)) [[unlikely]] st = run_rest(U, C);
  st = take_return(st);
  if (st) stack::unwind();
  *g_current_code = C.saved_code;
  SET_BLOCK(C.blk);
  if (!st) {
    // The O_CALLDONE or O_PARENDONE that follows, at once: the record goes,
    // the conditional's call or the paren closes with the block's value
    // (the block's frame closed with it).
    bool sub = C.sub;
    bool changed = C.generic;  // the block's code (the unit's) changed
    --g_nrec;
    if (op.e) {
      close_branch_call(sub);
      resumed(U);
    } else {
      close_paren_block(sub);
    }
    if (changed) [[unlikely]] {
      AfterValue v = after_value(U, ops, *R, ops + op.b);
      ip = v.at;
      st = v.st;
      if (st) PROPAGATE();
      ++ip;
      NEXT();
    }
    AT(op.b + 1);
  }
  if (op.e) {
    C.kind = R_CALL;
    C.f = nullptr;
  } else {
    C.kind = R_PAREN;
  }
  C.done = op.b;
  AT(op.b);
}

L_CALLDONE: {
  bool sub = g_recs[g_nrec - 1].sub;
  --g_nrec;
  st = close_call(take_return(st), stack::base - 1, sub);
  if (st) PROPAGATE();
  if (U->epoch != code::epoch || QEL_CHECKS) [[unlikely]] {
    AfterValue v = after_value(U, ops, *R, ip);
    ip = v.at;
    st = v.st;
    if (st) PROPAGATE();
  }
  ++ip;
  NEXT();
}

L_OP: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_REST(op);
  Cell* slot = slot_of(&op.d, *R);
  if (!slot || !same(slot, &op.c)) {
    MISSED();
    GENERIC_REST(op);
  }
  ++R->pos;
  bool sub = op.flags & F_SUB;
  Cell* entry_top = sub ? stack::top - 1 : stack::base;
  Cell left = *entry_top;
  stack::top = entry_top;
  // (the reference pushes the left operand before it opens the operator's
  // frame: where there is no room for it, the overflow names the frame
  // around the operator)
  if (entry_top + 1 >= stack::end) stack::overflow();
  stack::mark(&op.d, stack::FRAME_INTERP);
  copy_cell(&left, stack::top++);
  const CallInfo& ci = U->calls[op.b];
  if (!((ci.accepts[0] >> (u32(type_of(&left)) & 63)) & 1)) {
    Cell fn = op_function(&op.c);
    refuse_arg(ci, 0, type_of(&left), &fn, &op.d);
  }
  if (R->pos >= tail(*R)) [[unlikely]] {
    Cell fn = op_function(&op.c);
    Cell w = spec_word_for(&fn, ci.word_index[1]);
    fire(Err::script_no_arg, &op.d, &w);
  }
  Rec& I = push_rec(R_INFIX);
  I.unit = U;
  I.blk = B;
  I.done = op.e;
  I.sub = sub;
  I.op = op.spare;
  ++ip;
  NEXT();
}

L_OPDONE: {
  const Op& op = *ip;
  const Rec& I = g_recs[g_nrec - 1];
  const Op& oop = ops[I.op];
  bool sub = I.sub;
  --g_nrec;
  if (st) {
    st = close_call(take_return(st), stack::base, sub);
    PROPAGATE();
  }
  Cell* l = stack::base;
  const CallInfo& ci = U->calls[op.b];
  Type rt = type_of(l + 1);
  if (!((ci.accepts[1] >> (u32(rt) & 63)) & 1)) {
    Cell fn = op_function(&oop.c);
    refuse_arg(ci, 1, rt, &fn, &oop.d);
  }
  if (type_of(l) == TYPE_INTEGER && rt == TYPE_INTEGER && integer_combine(op.k, l, l + 1)) {
    // (two integers combined where the left one lies)
  } else if (Cell r; plain_combine(op.k, l, l + 1, &r)) {
    *l = r;
  } else {
    if (ci.kind == K_ACTION) actions::entry(Action(ci.index))(ci.refs);
    else st = natives::entry(ci.index)(ci.refs);
    resumed(U);
    st = close_call(take_return(st), stack::base, sub);
    if (st) PROPAGATE();
    ++ip;
    NEXT();
  }
  close_unbound_call(stack::base, sub);
  ++ip;
  NEXT();
}

L_NOOP: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_REST(op);
  Cell* slot = slot_of(&op.d, *R);
  if (slot && type_of(slot) == TYPE_OP) GENERIC_REST(op);
  ++ip;
  NEXT();
}

L_PURE: {
  const Op& op = *ip;
  if (!R->generic && R->pos == op.pos && room_for_pure()) {
    Cell r;
    if (eval_pure(U, op.k, R->fctx, R->fbase, &r)) {
      place(&r, op.flags & F_SUB);
      R->pos = op.b;
      if (op.flags & F_CHECK) check_pushed(U, op, ops, op.spare);  // spare: the argument
      AT(op.a);
    }
  }
  ++ip;
  NEXT();
}

L_PUREKEPT: {
  const Op& op = *ip;
  if (vm.kept_at == ip) {
    vm.kept_at = nullptr;
    if (!R->generic && R->pos == op.pos && R->fbase == vm.kept_base && room_for_pure()) {
      QEL_STEP(compiled, 1 + U->pures[op.k].steps.size());
      place(&vm.kept, op.flags & F_SUB);
      R->pos = op.b;
      if (op.flags & F_CHECK) check_pushed(U, op, ops, op.spare);
      AT(op.a);
    }
  }
  goto L_PURE;
}

L_PURESET: {
  const Op& op = *ip;
  if (!R->generic && R->pos == op.pos && room_for_pure()) {
    Cell r;
    if (eval_pure<false>(U, op.k, R->fctx, R->fbase, &r)) {
      PureStmt ps{op.k, 0};
      if (op.e) ps.field = op.e - 1;
      else ps.set = true, ps.set_word = op.c;
      if (pure_store(U, ps, R->fctx, R->fbase, &r)) {
        place(&r, op.flags & F_SUB);
        R->pos = op.b;
        AT(op.a);
      }
    }
  }
  ++ip;
  NEXT();
}

L_SETPATH: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos) GENERIC_EXPR(op);
  QEL_STEP(compiled, 1);
  ++R->pos;
  // (a missing value is refused before the frame opens, where a set-word
  // refuses it inside its frame: as the reference does each)
  if (R->pos >= tail(*R)) fire(Err::script_need_value, &op.c);
  stack::mark_interp(&g_set_path_word);
  push_set_rec(U, B, op);
  ++ip;
  NEXT();
}

L_SETPATHDONE: {
  const Op& op = *ip;
  bool sub = g_recs[g_nrec - 1].sub;
  --g_nrec;
  if (st) CLOSE_FRAME_NEXT(sub);
  Cell v = *stack::last();
  // An object's field: written in place when that is all the set does (the
  // path's cells unchanged since it was compiled).
  if (op.e != ~0u && !U->retired && U->epoch == code::epoch) {
    const FieldPath& f = U->fields[op.e];
    if (Cell* slot = field_target(f, slot_of(&f.head, *R))) {
      copy_cell(&v, slot);
      stack::unwind();
      place(&v, sub);
      ++ip;
      NEXT();
    }
  }
  // Anything else as the reference sets it.
  copy_cell(&v, stack::base);
  stack::keep();
  Cell path = op.c;
  u32 node = series_node(&path);
  Code path_code{&path, node, u32(buffer_of(node)->used() / sizeof(Cell))};
  u32 unused = 0;
  st = eval_path(&path, path_code, unused, true, false, false, false);
  resumed(U);
  if (st) CLOSE_FRAME_NEXT(sub);
  close_with(&v, sub);
  ++ip;
  NEXT();
}

L_QUOTE: {
  const Op& op = *ip;
  if (R->generic || R->pos != op.pos || (op.flags & F_EVALUATES)) {
    const CallInfo& ci = U->calls[op.e];
    Code code = code_of(*R);
    if (R->pos >= tail_of(code)) {
      // As the reference fetches an argument at the end of the code.
      if (!(op.flags & F_LITERAL) && ((ci.accepts[op.k] >> TYPE_UNSET) & 1)) {
        make_unset(stack::push());
        check_pushed(U, op, ops);
        ++ip;
        NEXT();
      }
      Cell w = spec_word_for(stack::base - 1, ci.word_index[op.k]);
      fire(Err::script_no_arg, call_error_name(U, ops[g_recs[g_nrec - 1].op]), &w);
    }
    bool moved = !R->generic && R->pos != op.pos;
    st = fetch_unevaluated(code, R->pos, (op.flags & F_LITERAL) ? ARG_LITERAL : ARG_QUOTED);
    resumed(U);
    if (st) PROPAGATE();
    check_pushed(U, op, ops);
    if (moved) [[unlikely]] taken_elsewhere(U);
    ++ip;
    NEXT();
  }
  stack::push_cell(&op.c);
  ++R->pos;
  check_pushed(U, op, ops);
  ++ip;
  NEXT();
}

  // ---- a function's refinements named by the path of its call ----

L_REFS: {
  push_fill(U->calls[ip->k]);
  ++ip;
  NEXT();
}

L_REFON: {
  make_logic(stack::base + ip->a, true);
  ++ip;
  NEXT();
}

L_REFARG: {
  Cell v = *stack::last();
  stack::pop(1);
  copy_cell(&v, stack::base + ip->a);
  ++ip;
  NEXT();
}

L_REFCHECK: {
  const Op& op = *ip;
  if (!U->retired && U->epoch == code::epoch) [[likely]] {
    ++ip;
    NEXT();
  }
  Rec& C = g_recs[g_nrec - 1];
  const Op& cop = ops[C.op];
  const CallInfo& ci = U->calls[cop.k];
  const UBlock& pb = U->blocks[ci.path_block];
  const mem::Buffer* buf = buffer_of(pb.node);
  u32 len = buf->used() / sizeof(Cell);
  if (len == pb.count && std::memcmp(buf->cells(), pb.cells.data(), len * sizeof(Cell)) == 0) {
    ++ip;
    NEXT();
  }
  // The path changed while the call's arguments were fetched: its
  // refinements from the spare-th on are taken as the reference takes them
  // (its length read after the main arguments), and the call made here.
  u32 taken = op.spare;
  bool seen[MAX_REFINEMENTS] = {};
  i32 refs[MAX_REFINEMENTS];
  for (u32 k = 0; k < ci.native_refs; ++k) refs[k] = -1;
  for (u32 j = 0; j < taken; ++j) {
    seen[ci.ref_index[j]] = true;
    refs[ci.ref_index[j]] = ci.ref_at[j];
  }
  Cell fn = *(stack::base - 1);
  Cell path = pb.value;
  st = path_refinements_from(&fn, code_of(*R), R->pos, &path, taken == 0 ? len : pb.count, 1 + taken, seen,
                             refs);
  resumed(U);
  if (st) PROPAGATE();
  switch (ci.kind) {
    case K_NATIVE: st = natives::entry(ci.index)(refs); break;
    case K_ACTION: actions::entry(Action(ci.index))(refs); break;
    default:
      if (ci.locals > 0) {
        make_logic(stack::push(), false);
        for (i32 l = 1; l < ci.locals; ++l) make_none(stack::push());
      }
      st = call_function(&fn, 0, &cop.d, 0);
      break;
  }
  AT(C.done);
}

  // ---- any and all with their block inlined (eval/natives_control.cpp) ----

L_WALK: {
  const Op& op = *ip;
  if (R->generic || !same(stack::base, &op.c)) AT(op.spare);
  u32 from = ~0u;  // reduce: the expression the framed walk begins at, its block made
  if (op.flags & F_PURE_BLOCK) {
    from = reduce_frameless(U, op, R->fctx, R->fbase);
    if (from == op.b) {
      // (the new block, pushed, is the native's answer)
      copy_cell(stack::top - 1, stack::base);
      stack::keep();
      st = 0;
      AT(g_recs[g_nrec - 1].done);
    }
  }
  const UBlock& ub = U->blocks[op.a];
  u32 outer = B;
  Rec& W = push_rec(R_WALK);
  W.unit = U;
  W.done = op.e;
  W.blk = outer;
  W.op = u32(ip - ops);
  W.generic = false;
  W.owns = false;
  W.held = R->held;
  W.node = ub.node;
  W.end = ub.count;
  W.pos = ub.start;
  W.fctx = R->fctx;
  W.fbase = R->fbase;
  W.walked = op.c;
  if (op.k == natives::N_reduce) {
    if (from != ~0u) {
      // The frameless expressions before it are in the new block, pushed.
      W.cells = u32(stack::top - 1 - stack::bottom);
      const WalkPure& wp = U->walk_pures[op.accepts + from];
      W.pos = wp.pos;
      SET_BLOCK(u32(&W - g_recs));
      AT(wp.at);
    }
    // reduce's new block, in the cell it pushes for it
    Cell* out = stack::top;
    make_none(stack::push());
    W.cells = u32(out - stack::bottom);
    // As many cells as the block has expressions (a block built of calls
    // holds far fewer values than cells); the new block grows if the walk
    // leaves the compiled form and finds more.
    natives::reduce_begin(out, op.b);
  }
  SET_BLOCK(u32(&W - g_recs));
  ++ip;
  NEXT();
}

L_WSTMT: {
  if (R->generic || R->pos != ip->pos) goto walk_rest;
  stack::mark_interp(&g_body_word);
  ++ip;
  NEXT();
}

L_WTEST: {
  // The expression's frame closes, its value in the native's base (reduce:
  // pushed, appended to the new block, dropped).
  Cell r = *stack::base;
  stack::unwind();
  st = 0;
  if (ip->k == natives::N_reduce) {
    place(&r, true);
    natives::reduce_append(stack::bottom + R->cells);
    stack::pop(1);
    ++ip;
    NEXT();
  }
  place(&r, false);
  bool falsy = logic::is_false(stack::base);
  if (ip->k == natives::N_any ? !falsy : falsy) goto walk_decided;
  ++ip;
  NEXT();
}

L_WALKEND: {
  if (st) {
    // A status left an expression: its frame closes, the status goes on.
    bool reduce = ops[R->op].k == natives::N_reduce;
    st = close_frame(st, reduce);
    if (st) {
      SET_BLOCK(R->blk);
      --g_nrec;
      PROPAGATE();
    }
    if (reduce) {
      natives::reduce_append(stack::bottom + R->cells);
      stack::pop(1);
      goto walk_rest;
    }
    bool falsy = logic::is_false(stack::base);
    if (ops[R->op].k == natives::N_any ? !falsy : falsy) goto walk_decided;
  }
  goto walk_rest;
}

// What is left of the walk, as the native walks it (the code changed, or
// an expression ended elsewhere than compiled): from R->pos to the tail.
walk_rest: {
  u32 native = ops[R->op].k;
  bool any_ = native == natives::N_any;
  Code code = code_of(*R);
  while (R->pos < tail_of(code)) {
    st = eval_next(code, R->pos, native == natives::N_reduce);
    resumed(U);
    if (st) {
      SET_BLOCK(R->blk);
      --g_nrec;
      PROPAGATE();
    }
    if (native == natives::N_reduce) {
      natives::reduce_append(stack::bottom + R->cells);
      stack::pop(1);
      continue;
    }
    bool falsy = logic::is_false(stack::base);
    if (any_ ? !falsy : falsy) goto walk_decided;
  }
  // The block ran out: any answers none, all its last value, reduce its
  // new block.
  if (any_) make_none(stack::base);
  if (native == natives::N_reduce) copy_cell(stack::bottom + R->cells, stack::base);
  stack::keep();
  SET_BLOCK(R->blk);
  --g_nrec;
  st = 0;
  AT(g_recs[g_nrec - 1].done);
}

// A value decided the walk: any answers it, all none.
walk_decided: {
  if (ops[R->op].k == natives::N_all) make_none(stack::base);
  stack::keep();
  SET_BLOCK(R->blk);
  --g_nrec;
  st = 0;
  AT(g_recs[g_nrec - 1].done);
}

  // ---- inlined loops: the loop natives' steps (eval/natives_loop.cpp) ----

L_LOOP: {
  const Op& op = *ip;
  Cell* args = stack::base;
  u32 native = op.k;
  // The blocks the loop runs must be the inlined ones.
  const Cell* body = args + loop_body_arg(native);
  if (R->generic || !same(body, &op.c) || (native == natives::N_while_ && !same(args, &op.d))) AT(op.spare);
  i32 count = 0;
  u32 cells = 0;
  switch (native) {
    case natives::N_loop: case natives::N_repeat: {
      Cell* n = native == natives::N_loop ? args : args + 1;
      count = natives::loop_count(n);
      if (native == natives::N_repeat) make_integer(args + 1, count);
      if (count < 1) {
        make_none(stack::base);
        stack::keep();
        st = 0;
        AT(g_recs[g_nrec - 1].done);
      }
      break;
    }
    case natives::N_foreach: case natives::N_remove_each:
      // The walk's cells (its copy of the series, its words), below the loop frame.
      count = natives::walk_begin(args, native == natives::N_foreach);
      cells = u32(stack::top - 2 - stack::bottom);
      break;
    case natives::N_forall:
      natives::forall_begin(args);
      cells = u32(stack::top - 1 - stack::bottom);
      break;
    default:
      break;
  }
  stack::mark_loop(words::cell(words::W_BODY_TAG));
  make_unset(stack::push());
  Rec& L = push_rec(R_LOOP);
  L.unit = U;
  L.done = op.e;
  L.blk = B;
  L.op = u32(ip - ops);
  L.me = u32(stack::ctop - 1 - stack::cbottom);
  L.count = count;
  L.passes = 0;
  L.cells = cells;
  L.in_cond = false;
  L.landed = false;
  L.broke = false;
  if (native == natives::N_forall && !natives::forall_any(stack::bottom + cells)) {
    L.broke = true;  // no pass: the word is left as it is
    goto loop_exit;
  }
  ++ip;
  NEXT();
}

L_LOOPNEXT: {
  Rec& L = g_recs[g_nrec - 1];
  const Op& lop = ops[L.op];
  // The loop's step, as its native takes it before each pass (loop, the
  // most common, tested first).
  if (lop.k == natives::N_loop) {
    if (L.passes == L.count) goto loop_exit;
    ++L.passes;
  } else switch (lop.k) {
    case natives::N_repeat: {
      if (L.passes >= L.count) goto loop_exit;
      // The word is written as a set-word would be when that is all setting
      // it does; otherwise the native's pass sets it (it may run code).
      Cell* args = loop_args(L);
      if (Cell* slot = set_target(args, R->fctx, R->fbase)) {
        *slot = *make_integer(args + 1, ++L.passes);
        break;
      }
      natives::repeat_pass(args, ++L.passes);
      resumed(U);
      break;
    }
    case natives::N_foreach: {
      Cell* args = loop_args(L);
      Cell* cells = stack::bottom + L.cells;
      Cell word;
      if (const Cell* element = natives::walk_next_cell(args, cells, L.count, &word)) {
        if (Cell* slot = set_target(&word, R->fctx, R->fbase)) {
          *slot = *element;
        } else {
          word::set(&word, element);
          resumed(U);
        }
        break;
      }
      i32 visited = natives::walk_step(args, cells, L.count);
      resumed(U);
      if (!visited) goto loop_exit;
      break;
    }
    case natives::N_remove_each: {
      Cell* cells = stack::bottom + L.cells;
      L.at = series_index(cells);
      L.visited = natives::walk_step(loop_args(L), cells, L.count);
      resumed(U);
      if (!L.visited) goto loop_exit;
      break;
    }
    case natives::N_forall:
      if (L.passes++ > 0) {
        bool more = natives::forall_next(loop_args(L), stack::bottom + L.cells);
        resumed(U);
        if (!more) goto loop_exit;
      }
      break;
    default:
      break;
  }
  interrupt::poll();
  stack::keep();
  if (lop.k == natives::N_while_) {
    L.in_cond = true;
    ENTER(lop.d, true, L.op + 2, lop.unit_d, lop.gen_d);
  }
  ENTER_AS(lop.c, true, loop_back(L.op, lop.k), lop.unit_c, lop.gen_c, true);
}

L_LOOPCOND: {
  Rec& L = g_recs[g_nrec - 1];
  L.in_cond = false;
  if (!logic::true_base()) goto loop_exit;
  stack::keep();
  ENTER_AS(ops[L.op].c, true, loop_back(L.op, ops[L.op].k), ops[L.op].unit_c, ops[L.op].gen_c, true);
}

L_LOOPBACK: {
  // (only until and remove-each come here: see loop_back)
  Rec& L = g_recs[g_nrec - 1];
  u32 native = ops[L.op].k;
  if (native == natives::N_until) {
    if (logic::true_base()) goto loop_exit;
  } else if (native == natives::N_remove_each) {
    // A truthy body removes the elements just visited.
    if (logic::true_base()) {
      natives::remove_visited(stack::bottom + L.cells, L.at, L.visited);
      resumed(U);
    }
  }
  AT(L.op + 1);  // the next pass
}

L_LOOPDONE: {
  Rec& L = g_recs[g_nrec - 1];
  bool brk;
  if (L.landed) {
    L.landed = false;
    brk = L.landed_break;
  } else if ((st == THROW_BREAK || st == THROW_CONTINUE) && u32(pending_target) == L.me) {
    brk = st == THROW_BREAK;
    if (brk) take_pending_value(stack::base);
    else make_unset(stack::base);
    stack::keep();
    st = 0;
  } else {
    // Any other status goes on, the loop frame closed.
    stack::unwind();
    --g_nrec;
    PROPAGATE();
  }
  // A break or continue in while's condition would aim at the loop.
  if (L.in_cond) fire(Err::throw_while_cond);
  if (brk) {
    L.broke = true;
    goto loop_exit;
  }
  AT(L.op + 1);
}

loop_exit: {
  // The loop frame closes: its base cell (the last body value, or the break
  // value) is the native's result; while answers unset, remove-each that
  // ran to its end its series, forall that ran to its end sets its word back
  // to the series at its start first.
  const Rec& L = g_recs[g_nrec - 1];
  switch (ops[L.op].k) {
    case natives::N_while_:
      stack::unwind();
      make_unset(stack::base);
      break;
    case natives::N_remove_each:
      if (L.broke) {
        stack::unwind_last_copy();
      } else {
        stack::unwind();
        copy_cell(stack::base + 1, stack::base);
      }
      break;
    case natives::N_forall:
      if (!L.broke) {
        natives::forall_end(loop_args(L), stack::bottom + L.cells);
        resumed(U);
      }
      stack::unwind_last_copy();
      break;
    default:
      stack::unwind_last_copy();
      break;
  }
  stack::keep();
  --g_nrec;
  st = 0;
  AT(g_recs[g_nrec - 1].done);
}

#undef NEXT
#undef GO
#undef AT
#undef SET_BLOCK
#undef PROPAGATE
#undef CLOSE_FRAME_NEXT
#undef GENERIC_EXPR
#undef GENERIC_REST
#undef ENTER
#undef ENTER_AS
#undef MISSED
}

}  // namespace

namespace {

// Runs the run's ops until its own code ends, taking the transfers that
// land on its records.
Status run_vm(Vm& vm) {
  for (;;) {
    try {
      return execute(vm);
    } catch (const Transfer& t) {
      // A return or exit sent as an exception lands on the call of a
      // compiled function whose frame it names (as run_function_body's catch
      // takes it); anything else leaves the run, its records dropped.
      // A break or continue sent that way lands on an inlined loop whose
      // frame it names (as the loop native's catch takes it).
      u32 i = g_nrec;
      for (; i > vm.base; --i) {
        const Rec& r = g_recs[i - 1];
        if (r.kind == R_CALL && r.f && landed_return(t, r.f)) break;
        if (r.kind == R_LOOP && (t.code == THROW_BREAK || t.code == THROW_CONTINUE) &&
            stack::ctop > stack::cbottom && u32(stack::ctop - 1 - stack::cbottom) == r.me) {
          break;
        }
      }
      drop_records(vm, i);
      if (i == vm.base) throw;
      runtime::rt.thrown = 0;
      Rec& C = g_recs[i - 1];
      if (C.kind == R_LOOP) {
        C.landed = true;
        C.landed_break = t.code == THROW_BREAK;
        if (!C.landed_break) make_unset(stack::base);
      }
      stack::keep();
      vm.u = C.unit;
      vm.pc = C.done;
      vm.st = 0;
      vm.b = C.blk;
    } catch (...) {
      drop_records(vm, vm.base);
      throw;
    }
  }
}

}  // namespace

Status run(Unit* u, const Cell* block, bool chain, u32 fctx, Cell* fbase) {
  Vm vm;
  vm.u = u;
  vm.pc = 0;
  vm.st = 0;
  vm.b = NONE;
  vm.base = g_nrec;
  vm.entry_block = *block;
  vm.entry_chain = chain;
  vm.entry_fctx = fctx;
  vm.entry_fbase = fbase;
  vm.entry_ret_unit = nullptr;
  vm.entry_ret_pc = 0;
  if (u->one_pure && run_one_pure(u, fctx, fbase, chain)) return 0;
  return run_vm(vm);
}

Status run_kept(const Cell* block, bool chain, UnitCache& cache) {
  Unit* u = cache.unit;
  if (!u || cache.gen != g_unit_gen || u->epoch != code::epoch) [[unlikely]] {
    u = cache.unit = unit_for(block);
    cache.gen = g_unit_gen;
    if (!u) return eval_block_general(block, chain);
  }
  return run(u, block, chain, 0, nullptr);
}

Status eval_next(Unit* u, const Code& code, u32& pos, bool sub) {
  const UBlock& ub = u->blocks[0];
  auto it = std::lower_bound(ub.stmt_pos.begin(), ub.stmt_pos.end(), pos);
  if (it == ub.stmt_pos.end() || *it != pos || code.end != ub.count) return eval_next_reference(code, pos, sub);
  u32 pc = ub.stmt_pc[u32(it - ub.stmt_pos.begin())];
  stack::mark_interp(&g_body_word);
  Rec& W = push_rec(R_NEXT);
  W.unit = u;
  W.done = 0;
  W.blk = NONE;
  W.generic = false;
  W.owns = false;
  W.node = code.node;
  W.end = code.end;
  W.pos = pos;
  W.fctx = 0;
  W.fbase = nullptr;
  W.walked = *code.block;
  ++u->active;
  Vm vm;
  vm.u = u;
  vm.pc = pc;
  vm.st = 0;
  vm.b = g_nrec - 1;
  vm.base = g_nrec;  // the expression's own record is this run's
  vm.entry_ret_unit = nullptr;
  Status st;
  try {
    st = run_vm(vm);
  } catch (...) {
    drop_records(vm, vm.base - 1);
    release(u);
    throw;
  }
  pos = g_recs[g_nrec - 1].pos;
  --g_nrec;
  release(u);
  return close_frame(st, sub);
}

namespace {
template <class T>
void pin_all(const std::vector<T>& v) {
  gc::pin_words(v.data(), v.size() * sizeof(T));
}

// Running compiled code names nodes in its records and in the units it runs
// (blocks, the cells read from them, values its guards compare, descriptors),
// where the collector cannot rewrite them: those nodes stay where they are.
// The blocks that walks run are marked: nothing else may hold them.
void pin_running() {
  for (u32 i = 0; i < g_nrec; ++i) {
    if (g_recs[i].kind >= R_WALK) gc::mark_cell(&g_recs[i].walked);
    if (g_recs[i].kind == R_BRANCH) gc::mark_cell(&g_recs[i].saved_code);
  }
  if (!gc::moving_planned() || g_nrec == 0) return;
  gc::pin_words(g_recs, g_nrec * sizeof(Rec));
  std::vector<const Unit*> seen;
  for (u32 i = 0; i < g_nrec; ++i) {
    // (every record names the unit whose ops it runs, which is running)
    const Unit* u = g_recs[i].unit;
    if (!u || std::find(seen.begin(), seen.end(), u) != seen.end()) continue;
    seen.push_back(u);
    {
      pin_all(u->ops);
      pin_all(u->blocks);
      for (const UBlock& b : u->blocks) {
        pin_all(b.cells);
        pin_all(b.pure);
      }
      pin_all(u->calls);
      pin_all(u->pures);
      for (const PureExpr& e : u->pures) pin_all(e.steps);
      pin_all(u->pcode);
      pin_all(u->bins);
      pin_all(u->branches);
      pin_all(u->walks);
    }
  }
}
}  // namespace

void init_process() {
  if (!g_recs) {
    g_recs = static_cast<Rec*>(std::malloc(sizeof(Rec) * MAX_RECS));
    if (!g_recs) runtime::sys_quit(1);
  }
  g_nrec = 0;
}

void init() {
  if (!g_registered) {
    gc::add_sweep_callback(sweep_units);
    gc::add_moved_callback(forget_nodes);
    gc::add_mark_callback(pin_running);
    g_registered = true;
  }
  init_process();
}

}  // namespace qel::interp::compiled