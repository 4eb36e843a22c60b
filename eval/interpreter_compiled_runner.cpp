// The compiled form's runner (eval/interpreter_compiled_ops.hpp): the loop
// that runs a unit's operations, one record for each construct it has open,
// keeping frames, held blocks and the arguments stack as the reference
// routines do.
//
// Where nothing can look, it skips some of the reference's work. Each such
// shortcut is taken only while what it skips cannot be seen, and is pinned
// by tests that run the same code both ways (the files of tests/qel/ named,
// which run under the reference switch and traced too):
//
// - frameless expressions (O_PURE, O_PURESET, a block's F_PURE_BLOCK;
//   eval/interpreter_compiled_frameless.hpp)
//   taken: values and words holding data combined by operators on numbers (comparisons of strings too),
//          parens and picks of such, fields of objects, either, if, unless and case of such (their blocks
//          literal), as a statement, an argument, an operand, a set's value or a condition of case, the
//          stacks far from their ends
//   skips: the frames of the set, the parens, the operators and the block (a block whose frameless runs
//          keep giving up is no longer tried so: GAVE_UP_LIMIT)
//   pinned by: evaluator_short_paths.qel; evaluator_case.qel: a case that reads data without frames;
//              evaluator_compiled.qel: a block whose statements keep giving up
// - a body or block of one frameless statement run at once (run_one_pure)
//   taken: a call's body, a paren's or a loop's block that is one such statement (a block's unit whose
//          runs so keep giving up is no longer tried so: one_pure_gave_up)
//   skips: the block's frame, held block and record; for a body, binding the function's context
//   pinned by: evaluator_compiled.qel: a body of one frameless expression
// - branches in one step (BinExpr, BranchExpr, quick_branch)
//   taken: either, if, unless with a frameless condition and lone or frameless arms
//   skips: the conditional's frame and the chosen block's
//   pinned by: evaluator_compiled.qel: either, if and unless run without frames
// - frameless calls (frameless_call)
//   taken: a function whose body is one frameless statement, called with lone or frameless arguments of
//          types it takes (frameless_candidate)
//   skips: the call's frame, record and argument cells
//   pinned by: evaluator_compiled.qel: such a call whose arguments are lone values
// - a function a native calls back, at once (invoke_frameless)
//   taken: invoke (sort's comparator, any native's callback) of an untraced function without refinements
//          whose body is one frameless statement, its unit ready at the cache's front, its cells few
//   skips: the call's frame, its record and argument cells, binding the function's context, finding the unit
//   pinned by: evaluator_compiled.qel: functions a native calls back
// - the kept condition (O_PUREKEPT; the kept mode of O_BLOCK, enter_kept_branch; keep_condition)
//   taken: a body that is one conditional whose branch its call tried and gave up on at the chosen block
//   skips: evaluating the condition again; the body's first ops run as one step
//   pinned by: evaluator_compiled.qel: such a branch given up at its chosen block; a body that is one
//              conditional whose blocks both need frames
// - unwritten frames (O_BBLOCK, an inlined paren; the settler)
//   taken: a branch or a paren inlined in its construct's ops
//   skips: writing the frame's record until a reader settles it
//   pinned by: evaluator_compiled.qel: what is seen from inside a branch and a paren
// - two frames closed at once (close_body_call, close_branch_call, close_paren_block)
//   taken: a body, a branch or a paren ending with its value
//   skips: the steps between the block's close and its call's or paren's
//   pinned by: evaluator_compiled.qel: a body that ends with its value closes its frame
// - the next pass in the open frame (next_pass_open)
//   taken: a loop's body ending a pass when the loop's step only writes its word (loop's and forever's write
//          none) and no check is due
//   skips: closing and opening again the body's frame, record and held block
//   pinned by: evaluator_compiled.qel: a body goes on from pass to pass
// - reduce of frameless expressions (reduce_frameless)
//   taken: reduce's literal block of such expressions
//   skips: each expression's frame
//   pinned by: evaluator_any_all.qel: its lone values read at once
// - a native's walk in one run (eval_each, each_next)
//   taken: reduce, any, all and case walking a block they were handed again and again (its unit made at
//          its second walk), from an expression the unit begins, while no step changed its code
//   skips: finding the unit and entering it anew at each expression (the record, the run's state)
//   pinned by: evaluator_compiled.qel: blocks walked by natives
// - case inlined (O_CASE, O_CTEST; its chosen block as an O_BBLOCK)
//   taken: case with a literal block in compiled code, its word holding the native and its argument that block
//   skips: the native's walk in C++ (its steps, eval_each's run); the chosen block's frame written at once
//   pinned by: evaluator_case.qel
// - switch's case found in the unit (O_SWITCH; its chosen block entered by O_CENTER)
//   taken: switch with a literal block of cases in compiled code, its word holding the native, the value
//          a word or an integer, the block's code unchanged
//   skips: the native's scan (each case word's symbol resolved), and looking up the chosen block's unit
//   pinned by: evaluator_switch.qel
// - another function of the same arguments (fits_call, dyn records)
//   taken: a call's word, or a path call's path of objects (walk_function), now holding another function
//          taking as many evaluated arguments (an object made from the same prototype)
//   skips: handing the expression to the reference
//   pinned by: evaluator_compiled.qel: functions given as arguments; evaluator_prototypes.qel
// - natives called at once (O_CALL's e, direct_call_open)
//   taken: a native's or an action's call whose arguments are all constants, lit-words and words holding
//          data of types it takes, the code unchanged, the stacks far from their ends
//   skips: the call's record and the ops of its arguments, its invoke and its close
//   pinned by: evaluator_compiled.qel: natives whose arguments are all lone values
// - fields read and set in place (O_GETPATH, O_SETPATHDONE, PK_FIELD)
//   taken: a path of words through objects whose walk would only read, or only write the slot
//   skips: the path's walk on the arguments stack, and its frame
//   pinned by: evaluator_set_paths.qel; evaluator_path_calls.qel: paths of words read through objects
// - numbers combined at the operator (O_OPDONE)
//   taken: two integers, or numbers the action answers without raising
//   skips: the operator's native or action entry
//   pinned by: evaluator_compiled.qel: division, remainder and bitwise operators
//
// The layout the compiler gives this code is steered where it was measured
// to matter (instructions of bench/lang rows, callgrind): always_inline on
// the small helpers of the loop and of the frameless evaluators whose
// inlining the compiler would not choose itself in a function this large
// (without any of them a call of fib takes 7 % more instructions, a step of
// while 22 %, of the sum loop 27 %; each one kept moves some row by 1 % or
// more, alone or with the others); noinline on the uncommon roads, which
// stay out of the loop's registers; no global common subexpressions and no
// cross-jumping in the loop and the frameless flat code, so that each op
// keeps its own dispatch jump (without: 0.3 to 2.9 % more instructions).
#include "eval/interpreter_compiled_frameless.hpp"

#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <algorithm>
#include <array>
#include <unordered_map>
#include <vector>

#include "datatypes/logic.hpp"
#include "datatypes/native.hpp"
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

// A unit of one frameless statement entered as a block gave up on running
// so: one that keeps giving up (its statement a branch whose chosen block
// sets or calls) is run framed from then on, rather than have its framed
// form evaluate again what the frameless run evaluated. Give-ups are counted
// while each comes within GAVE_UP_GAP safe points of the one before (the
// interrupt countdown tells: nothing is counted on the road that ran): one
// that gives up now and then stays frameless.
constexpr int GAVE_UP_GAP = 4;
[[gnu::noinline]] void one_pure_gave_up(Unit* u) {
  int now = interrupt::countdown;
  int since = u->gave_up_at - now;  // (the countdown counts down, and starts again at its end)
  if (since < 0 || since > GAVE_UP_GAP) u->gave_up = 0;
  u->gave_up_at = now;
  if (++u->gave_up >= GAVE_UP_LIMIT / GAVE_UP_STEP) u->one_pure = false;
}

// R_NEXT: the expressions of a block a native walks (eval_each), each run
// alone in a frame of its own, the native's step taken between them: its
// record reads the block as a walk's does, and the run ends when the step
// decides the walk, or where the unit begins no expression. R_BRANCH: the record of a conditional's call while its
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

// Each record but a walk's belongs to an open frame; a walk's (eval_each)
// stays while its native's step runs code (case's branch) with no frame of
// its own, at most one for the native's call frame: the frames overflow
// first, at the depth the reference reaches.
constexpr u32 MAX_RECS = 2 * (stack::CALL_FRAMES + stack::FRAMES_RESERVE) + 64;
Rec* g_recs = nullptr;  // each process's own (init_process)
u32 g_nrec = 0;
QEL_IMAGE_SKIP(g_recs);
bool g_registered = false;  // the collector's callbacks are in
QEL_IMAGE_KEEP(g_registered);

// (checked: an overflow raised at the last record; else the caller found room)
template <bool checked = true>
inline Rec& push_rec(RecKind kind) {
  if (checked && g_nrec >= MAX_RECS) stack::overflow();
  Rec& r = g_recs[g_nrec++];
  r.kind = kind;
  return r;
}

// Writes the frame f as stack::mark opens a frame of the kind named by the
// word over the base prev.
inline void write_frame(stack::Frame* f, const Cell* word, u32 kind, Cell* prev) {
  f->header = kind;
  f->symbol = word_cell_symbol(word);
  f->prev_base = stack::index_of(prev);
  f->ctx = word_cell_context(word);
  f->fctx = 0;
  f->saved_values = 0;
}

// Opens a frame of the kind named by the word, as stack::mark does
// (checked: an overflow raised at the last slot; else the caller found
// room).
template <bool checked>
inline void open_frame(const Cell* word, u32 kind) {
  if (checked) {
    stack::mark(word, kind);
    return;
  }
  write_frame(stack::ctop++, word, kind, stack::base);
  stack::base = stack::top;
}

// A record made a branch's once the branch's block has its frame: the walk
// at the block's first statement, the current code kept to be put back at
// the branch's end, the locals those of the function it runs in.
inline void make_branch_rec(Rec& C, const Cell& walked, u32 done, const UBlock& b, u32 fctx, Cell* fbase) {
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
inline void close_branch_call(bool sub) {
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
inline void close_unbound_call(Cell* entry_top, bool sub) {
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
inline void close_paren_block(bool sub) {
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
inline void close_body_call(bool sub) {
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
inline void open_unwritten(u32 kind) {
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
[[gnu::always_inline]] inline Cell* slot_of(const Cell* w, const Rec& b) { return local_slot(w, b.fctx, b.fbase); }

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
inline void resumed(Unit* u) {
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
  // A walk of a native's (eval_each): its step, taken after each
  // expression of the run's own R_NEXT record; whether the step decided the
  // walk, and whether the last expression's frame was closed (a status
  // that left the run on its way out of the expression did not close it).
  EachStep each_step = nullptr;
  void* each_data = nullptr;
  bool each_done = false;
  bool each_closed = false;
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

// Whether v is a function whose argument descriptor its first call has not
// built yet (a function just copied into a new object): describe builds it
// as that call would, which may collect, so slots read before are read again.
inline bool undescribed(const Cell* v) {
  return is_function_type(type_of(v)) && type_of(more_cell(v, MORE_ARGS)) != TYPE_BLOCK;
}
[[gnu::noinline, gnu::cold]] void describe(const Cell* v) {
  Cell fn = *v;  // (the function stays reachable from the slot it was read from)
  spec_arguments(&fn);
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
inline void check_pushed(const Unit* u, const Op& op, const Op* ops, u32 arg) {
  Type got = type_of(stack::top - 1);
  if (!((op.accepts >> (u32(got) & 63)) & 1)) [[unlikely]] check_refused(u, u->calls[op.e], arg, got, ops);
}
inline void check_pushed(const Unit* u, const Op& op, const Op* ops) {
  check_pushed(u, op, ops, op.k);
}

// A native's or an action's call whose arguments are all lone values
// (O_CALL's e) runs at once when nothing the ops between the call and its
// O_INVOKE would do can differ from reading them here: every word holds
// data of a type the call takes, the unit's code is as compiled (its
// O_REFCHECKs pass), and the stacks have room for the function, the frame
// and the arguments. Nothing runs between those ops, so reading them all
// first decides as each would in its turn. The function, frame and
// arguments are then pushed as those ops push them, without the call's
// record: the call op closes the call itself. False, with nothing done:
// the ops run as compiled (and raise where the call would).
constexpr u32 DIRECT_ARGS = 4;
// What no lone word argument may hold: the ops raise, or call it.
constexpr u64 DIRECT_REFUSED = (u64(1) << TYPE_UNSET) | (u64(1) << TYPE_OP) | (u64(1) << TYPE_NATIVE) |
                               (u64(1) << TYPE_ACTION) | (u64(1) << TYPE_FUNCTION) | (u64(1) << TYPE_ROUTINE);
[[gnu::always_inline]] inline bool direct_call_open(const Unit* U, const Op& op, Rec& R, const Cell* fn) {
  if (stack::top + 1 + DIRECT_ARGS >= stack::end || stack::ctop >= stack::cend) return false;
  // The arguments are written above the top first: nothing reads those
  // cells, and the top moves over them only once all are in.
  Cell* out = stack::top + 1;
  for (const Op *a = &op + 1, *end = a + (op.e - 1); a < end; ++a) {
    u64 takes = (a->flags & F_CHECK) ? a->accepts : ~u64(0);
    if (a->code == O_WORD) {
      const Cell* v = slot_of(&a->c, R);
      if (!v || !(((takes & ~DIRECT_REFUSED) >> (u32(type_of(v)) & 63)) & 1)) return false;
      copy_without_marker(out++, v);
    } else if (a->code == O_NOOP) {
      // (the word after the argument names no operator now)
      const Cell* w = slot_of(&a->d, R);
      if (w && type_of(w) == TYPE_OP) return false;
    } else if (a->code == O_ARGCHECK) {
      takes = u64(a->a) | (u64(a->b) << 32);
      if (!((takes >> (u32(type_of(out - 1)) & 63)) & 1)) return false;
    } else if (a->code == O_REFCHECK) {
      if (U->retired || U->epoch != code::epoch) return false;
    } else {
      if (!((takes >> (u32(type_of(&a->c)) & 63)) & 1)) return false;
      std::memmove(out++, &a->c, sizeof(Cell));
    }
  }
  u32 n = u32(out - stack::top) - 1;
  QEL_STEP(compiled, 1 + n);
  R.pos += 1 + n;
  copy_cell(fn, stack::top);  // keeps the function reachable during the call
  write_frame(stack::ctop++, &op.d, stack::FRAME_INTERP, stack::base);
  stack::base = stack::top + 1;
  stack::top = out;
  return true;
}

}  // namespace

// Marks the calls direct_call_open can run: O_CALL of a native or an
// action, at most DIRECT_ARGS arguments, each one op of a lone value pushed
// at its own position (a word after it looked at by O_NOOP, its type then
// checked by O_ARGCHECK), O_REFCHECKs between them, then O_INVOKE and the
// call's O_CALLDONE.
void mark_direct_calls(Unit* u) {
  std::vector<Op>& ops = u->ops;
  for (u32 i = 0; i < ops.size(); ++i) {
    Op& op = ops[i];
    if (op.code != O_CALL) continue;
    const CallInfo& ci = u->calls[op.k];
    if ((ci.kind != K_NATIVE && ci.kind != K_ACTION) || ci.args > DIRECT_ARGS) continue;
    u32 done = op.b;
    if (done <= i + 1 || done >= ops.size() || ops[done].code != O_CALLDONE || ops[done - 1].code != O_INVOKE) continue;
    u32 a = 0;
    bool lone = true;
    for (u32 j = i + 1; lone && j + 1 < done; ++j) {
      const Op& x = ops[j];
      switch (x.code) {
        case O_REFCHECK: break;
        case O_NOOP: lone = a > 0 && x.pos == op.pos + 1 + a; break;
        case O_ARGCHECK: lone = a > 0 && x.k == a - 1; break;
        case O_CONST: case O_LITW: case O_WORD:
          lone = (x.flags & F_SUB) && x.k == a && x.pos == op.pos + 1 + a;
          ++a;
          break;
        default: lone = false;
      }
    }
    if (lone && a == ci.args) op.e = done - 1 - i;  // (1 + the ops before O_INVOKE)
  }
}

namespace {

// A native's refinements all off (-1): what a call of a function a word
// held hands the entry (such a call has no path to turn one on).
constexpr auto kRefsOff = [] {
  std::array<i32, MAX_REFINEMENTS> refs{};
  refs.fill(-1);
  return refs;
}();

// Runs a native's or an action's entry (an action answers no status: it
// raises or leaves its result).
[[gnu::always_inline]] inline Status run_entry(const CallInfo& ci, const i32* refs) {
  if (ci.kind == K_ACTION) {
    actions::entry(Action(ci.index))(refs);
    return 0;
  }
  return natives::entry(ci.index)(refs);
}

// The cells a function's frame holds for its refinements, all off: each
// flag false, each of their arguments none.
inline void push_fill(const CallInfo& ci) { detail::push_refinements_off(ci.fill, ci.fill_false); }

// Whether the head word of a path and every field on the way still hold
// the values the walk was compiled for.
[[gnu::always_inline]] inline bool walk_holds(const PathWalk& w, const Rec& b) {
  const Cell* v = slot_of(&w.head, b);
  if (!v || !same_value(v, &w.values[0])) return false;
  for (u32 e = 1; e < w.length; ++e) {
    v = context::slot(object::context_of(&w.values[e - 1]), w.index[e]);
    if (!v || !same_value(v, &w.values[e])) return false;
  }
  return true;
}

// The function the walk's path (its cells path) leads to now from the value
// its head word holds, when the reference's walk would only read on its way
// there (every step an object holding the field, not unset): objects made
// from one prototype each hold their own copies of its functions. Null
// otherwise.
const Cell* walk_function(const PathWalk& w, const UBlock& path, const Rec& b) {
  if (path.start != 0 || path.cells.size() < w.length) return nullptr;
  const Cell* v = slot_of(&w.head, b);
  for (u32 e = 1; v && e < w.length; ++e) {
    if (type_of(v) != TYPE_OBJECT) return nullptr;
    u32 ctx = object::context_of(v);
    i32 at = field_slot(ctx, symbol::resolve(word::symbol_of(&path.cells[e])));
    v = at < 0 ? nullptr : context::slot(ctx, u32(at));
    if (v && type_of(v) == TYPE_UNSET) return nullptr;
  }
  return v && is_function_type(type_of(v)) ? v : nullptr;
}

// The call op (O_CALL), whose word holds another function than compiled
// for, begun as a call of that one when it takes the call's arguments once
// its descriptor is built (a function never called yet): the expression's
// position passed, the function pushed. False otherwise. (Out of the
// runner's loop, as path_call_pushed: the uncommon road.)
[[gnu::noinline]] bool described_pushed(const Unit* U, const Op& op, Rec& R) {
  Cell* slot = slot_of(&op.d, R);
  if (!slot || !U->calls[op.k].dyn_ok || !undescribed(slot)) return false;
  describe(slot);
  slot = slot_of(&op.d, R);
  if (!slot || !fits_call(slot, U->calls[op.k])) return false;
  ++R.pos;
  stack::push_cell(slot);
  return true;
}

// The call op (O_PATHCALL), whose walk does not hold, begun as a call of
// the function its path leads to now, when that one takes the call's
// arguments (its descriptor built first when it was never called): the
// expression's position passed, the function pushed. False otherwise (also
// where the reference's walk would not find room on the arguments stack:
// it raises the overflow itself). (Out of the runner's loop, whose other
// operations it would cost registers.)
[[gnu::noinline]] bool path_call_pushed(const Unit* U, const Op& op, Rec& R) {
  if (!U->calls[op.k].dyn_ok) return false;
  const PathWalk& w = U->walks[op.e];
  const UBlock& path = U->blocks[U->calls[op.k].path_block];
  const Cell* fn = walk_function(w, path, R);
  if (fn && undescribed(fn)) {
    describe(fn);
    fn = walk_function(w, path, R);
  }
  if (!fn || !fits_call(fn, U->calls[op.k]) || stack::top + w.pushes() >= stack::end) return false;
  ++R.pos;
  stack::push_cell(fn);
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
      case natives::N_forever:  // (its step takes nothing)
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
  } else if (lop.k == natives::N_foreach) {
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
    st = run_entry(ci, ci.refs);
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

// A native's or an action's call answered st, its record gone (done: its
// O_CALLDONE): its frame closes as O_CALLDONE closes it (a native's frame
// binds no context: nothing to restore), and the operators that now follow
// the value are looked for where the code changed. Answers the status and
// the op gone on after (null with a status the frame did not take).
[[gnu::always_inline]] inline AfterValue close_native_call(Unit* U, const Op* ops, Rec& R, Status st, bool sub,
                                                           u32 done) {
  if (!st) {
    close_unbound_call(stack::base - 1, sub);
  } else if ((st = close_call(take_return(st), stack::base - 1, sub))) {
    return {st, nullptr};
  }
  const Op* at = ops + done;
  if (U->epoch != code::epoch || QEL_CHECKS) [[unlikely]] return after_value(U, ops, R, at);
  return {0, at};
}

// A path handed to the reference because its head word held no object when
// the unit was made (the compiler's watch_head): holding one now, it counts
// as a failed guard, the unit made again past MAX_MISSES of them compiling
// the path as a call through the object's fields.
[[gnu::noinline]] void head_seen(Unit* U, const Op& op, const Rec& R) {
  const Cell* v = slot_of(&op.c, R);
  if (v && type_of(v) == TYPE_OBJECT && !U->retired && ++U->misses == MAX_MISSES) retire_missed(U);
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

// The call's frame and record, its function pushed (op: its O_CALL,
// O_PATHCALL or O_LITCALL; dyn: the call calls another function than
// compiled for; B: the current block record; native: the function is no
// function!, which the frame's kind tells; checked: the overflows raised
// where the op raises them, else the caller found room).
// The record of the call op opens (as open_call).
inline void write_call_rec(Rec& C, Unit* U, u32 B, const Op& op, bool dyn) {
  C.dyn = dyn;
  C.unit = U;
  C.blk = B;
  C.done = op.b;
  C.sub = op.flags & F_SUB;
  C.op = op.spare;
  C.f = nullptr;
}

template <bool checked = true>
inline void open_call(Unit* U, u32 B, const Op& op, bool dyn, bool native) {
  QEL_STEP(compiled, 1);
  open_frame<checked>(&op.d, native ? stack::FRAME_INTERP : stack::FRAME_INTERP_FUNC);
  write_call_rec(push_rec<checked>(R_CALL), U, B, op, dyn);
}

// The argument of O_BRANCH's conditional that holds the block it runs, as
// the native chooses it by the condition c: none and false are false, any
// other value true, unset (which either refuses and if and unless take as
// true) by the natives' rule; -1 when it runs none (it answers none).
inline i32 branch_chosen(const Op& op, const Cell* c) {
  if (type_of(c) == TYPE_UNSET) return natives::chosen_branch(op.k);
  if (logic::is_false(c)) return op.k == natives::N_either ? 2 : op.k == natives::N_if_ ? -1 : 1;
  return op.k == natives::N_unless ? -1 : 1;
}

// The held entry of a block being entered (the current code kept under it):
// its index.
inline u32 hold_block(const Cell& block) {
  HeldEntry* e = g_held + g_held_count;
  e->block = block;
  e->saved_code = *g_current_code;
  return g_held_count++;
}

// The record O_BLOCK opens for op's block (see open_block), its held entry
// held.
inline void write_block_rec(Rec& N, Unit* U, const Op& op, u32 held, u32 outer, bool chain, bool owns, u32 fctx,
                            Cell* fbase, Unit* ret_unit, u32 ret_pc) {
  const UBlock& ub = U->blocks[op.k];
  N.held = held;
  N.unit = U;
  N.done = op.a;
  N.chain = chain;
  N.generic = false;
  N.owns = owns;
  N.node = ub.node;
  N.end = ub.count;
  N.pos = ub.start;
  N.blk = outer;
  N.fctx = fctx;
  N.fbase = fbase;
  N.ret_unit = ret_unit;
  N.ret_pc = ret_pc;
  if (owns) ++U->active;
}

// O_BLOCK's step: the block's frame, held entry and record (at its start,
// within the block record outer): the block value held, its value chained
// into the caller's base cell when chain, the locals of the function fctx at
// fbase, the code going on at ret_pc of ret_unit after it (null: back to
// C++); owns: the unit's own block, whose activation holds the unit.
// (checked: the overflows raised where the op raises them; else the caller
// found room)
template <bool checked = true>
inline Rec& open_block(Unit* U, const Op& op, u32 outer, const Cell& block, bool chain, bool owns, u32 fctx,
                       Cell* fbase, Unit* ret_unit, u32 ret_pc) {
  open_frame<checked>(&g_body_word, stack::FRAME_EVAL);
  if (checked && g_held_count >= MAX_HELD) stack::overflow();
  u32 held = hold_block(block);
  Rec& N = push_rec<checked>(R_BLOCK);
  write_block_rec(N, U, op, held, outer, chain, owns, fctx, fbase, ret_unit, ret_pc);
  return N;
}


// The kept mode of a body's block: its call tried the body's one conditional
// (Unit::kept_branch: its blocks follow the condition as lone literals) and
// gave up at the chosen block, keeping the condition (vm.kept), vm.entry_*
// set for the body, outer the caller's block record. The body's first ops
// take their steps at once: O_BLOCK opens the block; O_CALL of the
// conditional (its word was found holding the native by the branch that
// gave up, or by keep_condition, g_gave_up_native being its slot, and
// nothing ran since); O_PUREKEPT takes the condition; the O_CONSTs push
// the blocks; O_BRANCH chooses; then, when the chosen block opens its frame
// (statements that need it), its O_BBLOCK. Answers the pc of the op that
// follows them (vm.b: the current block record then); 0, nothing changed,
// when the ops must run one by one (too near the stacks' ends, where
// O_PUREKEPT evaluates the condition; a branch that runs no block).
[[gnu::noinline]] u32 enter_kept_branch(Vm& vm, Unit* U, u32 outer) {
  const Op* ops = U->ops.data();
  const Op& cop = ops[1];
  const Op& kop = ops[KEPT_COND_OP];
  const Op& brop = ops[U->kept_branch];
  u32 blocks = brop.k == natives::N_either ? 2 : 1;
  // Room for what the steps open and push, and for the room O_PUREKEPT asks
  // for once the two frames and the native are in: the steps below then
  // make none of the ops' checks.
  if (!(stack::top + 1 + PURE_CELLS < stack::end && stack::ctop + 2 + PURE_FRAMES < stack::cend) ||
      g_held_count + 1 >= MAX_HELD || g_nrec + 2 > MAX_RECS) {
    return 0;
  }
  i32 at = branch_chosen(brop, &vm.kept);
  if (at < 0) return 0;
  // (the two frames and records taken at once)
  Cell* top = stack::top;
  stack::Frame* f = stack::ctop;
  u32 n = g_nrec;
  Rec& N = g_recs[n];
  Rec& C = g_recs[n + 1];
  g_nrec = n + 2;
  stack::ctop = f + 2;
  // O_BLOCK
  write_frame(f, &g_body_word, stack::FRAME_EVAL, stack::base);
  u32 held = hold_block(vm.entry_block);
  N.kind = R_BLOCK;
  write_block_rec(N, U, ops[0], held, outer, vm.entry_chain, true, vm.entry_fctx, vm.entry_fbase,
                  vm.entry_ret_unit, vm.entry_ret_pc);
  if (!U->library) copy_cell(&g_held[held].block, g_current_code);
  // O_CALL (a native's: its frameless run is never tried)
  if (cop.gen_d < GAVE_UP_LIMIT) cop.gen_d = GAVE_UP_LIMIT;
  std::memcpy(top, g_gave_up_native, sizeof(Cell));
  write_frame(f + 1, &cop.d, stack::FRAME_INTERP, top);
  stack::base = top + 1;
  QEL_STEP(compiled, 1);
  C.kind = R_CALL;
  write_call_rec(C, U, n, cop, false);
  // O_PUREKEPT, then the O_CONSTs
  vm.kept_at = nullptr;
  QEL_STEP(compiled, 1 + U->pures[kop.k].steps.size());
  std::memcpy(top + 1, &vm.kept, sizeof(Cell));
  stack::top = top + 2;
  N.pos = kop.b;
  if (kop.flags & F_CHECK) check_pushed(U, kop, ops, kop.spare);
  QEL_STEP(compiled, blocks);
  std::memcpy(top + 2, &ops[kop.a].c, sizeof(Cell));
  if (blocks == 2) std::memcpy(top + 3, &ops[kop.a + 1].c, sizeof(Cell));
  stack::top = top + 2 + blocks;
  N.pos = kop.b + blocks;
  // O_BRANCH: the block pushed is the one the op holds.
  u32 pc = at == 1 ? brop.a : brop.b;
  vm.b = n;
  // O_BBLOCK, when it opens the block's frame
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

// Closes the frame on top (an expression's of case's walk), its value
// placed in the base below.
[[gnu::noinline]] void close_into_base() {
  Cell r = *stack::base;
  stack::unwind();
  place(&r, false);
}

// A block run as a native runs it, chaining its value, from the unit's code
// (which it may change).
[[gnu::noinline, gnu::cold]] Status run_block(Unit* U, const Cell* block) {
  Status st = eval_block(block, true);
  resumed(U);
  return st;
}

// The record of a walk of O_WALK's or O_CASE's block (op, at its index),
// within the block record B (outer its index), at the block's start.
[[gnu::always_inline]] inline Rec& push_walk_rec(Unit* U, const Op& op, u32 at, u32 outer, const Rec& B) {
  const UBlock& ub = U->blocks[op.a];
  Rec& W = push_rec(R_WALK);
  W.unit = U;
  W.done = op.e;
  W.blk = outer;
  W.op = at;
  W.generic = false;
  W.owns = false;
  W.held = B.held;
  W.node = ub.node;
  W.end = ub.count;
  W.pos = ub.start;
  W.fctx = B.fctx;
  W.fbase = B.fbase;
  W.walked = op.c;
  return W;
}

// O_CASE's step, its block the one the code holds: the walk's record
// (within the block record B, outer its index) at the block's first
// condition, and the cell the native keeps for the chosen branch's value
// pushed. Answers the record's index.
[[gnu::noinline]] u32 begin_case(Unit* U, const Op& op, u32 at, u32 outer, const Rec& B) {
  Rec& W = push_walk_rec(U, op, at, outer, B);
  W.in_cond = true;
  make_none(stack::push());
  return u32(&W - g_recs);
}

// O_CTEST's step (op), the condition's value in the native's base (its
// frame closed), W case's walk: a false condition passes over the cell
// after it; a true one chooses its branch (a value: evaluated in the walk);
// the rest is left to case_rest when the code changed or the condition
// ended elsewhere than compiled.
enum CaseStep { CASE_REST_READY, CASE_FALSE, CASE_CHOSEN };
[[gnu::noinline]] CaseStep case_test(Unit* U, const Op& op, Rec& W) {
  if (U->epoch != code::epoch) resumed(U);
  if (W.generic || W.pos != op.pos) return CASE_REST_READY;
  if (!natives::case_holds(W.pos, W.end)) return CASE_FALSE;
  if (op.b == CASE_VALUE) W.in_cond = false;
  return CASE_CHOSEN;
}

// What is left of case's walk W, as the native walks it (the code changed,
// or an expression ended elsewhere than compiled): from W.pos, the
// condition before it already evaluated into the native's base when ready.
// Leaves the answer in the base.
[[gnu::noinline, gnu::cold]] Status case_rest(Unit* U, Rec& W, bool ready) {
  Code code = code_of(W);
  for (;;) {
    if (!ready) {
      if (W.pos >= tail_of(code)) {
        make_none(stack::base);
        return 0;
      }
      Status st = eval_next(code, W.pos, false);
      resumed(U);
      if (st) return st;
    }
    ready = false;
    if (!natives::case_holds(W.pos, tail_of(code))) continue;
    Status st = natives::run_case_branch(code, W.pos);
    resumed(U);
    return st;
  }
}

// The branch switch's value chooses among O_SWITCH's cases (its block as
// compiled), found as the native finds it: the op that runs it, 0 for none,
// -1 for a value the native compares itself (other than words and
// integers: comparing it is the native's).
inline i32 switch_branch(const Unit* U, const Op& op, const Cell* value) {
  const SwitchTable& table = U->switches[op.e];
  Type t = type_of(value);
  u32 n = u32(table.branch.size());
  if (t == TYPE_BLOCK) return 0;
  const Cell* cases = U->blocks[op.a].cells.data();
  if (natives::switch_by_symbol(t)) {
    u32 canonical = symbol::resolve(word::symbol_of(value));
    for (u32 i = 0; i < n; ++i) {
      if (table.canonical[i] == canonical && type_of(cases + i) == t) return i32(table.branch[i]);
    }
    return 0;
  }
  if (t != TYPE_INTEGER) return -1;
  for (u32 i = 0; i < n; ++i) {
    if (type_of(cases + i) == t && int_of(cases + i) == int_of(value)) return i32(table.branch[i]);
  }
  return 0;
}

// O_SWITCH's step (out of the loop: its registers are the common ops'):
// the op the code goes on at.
[[gnu::noinline]] u32 switch_step(Unit* U, const Op& op, const Rec& R) {
  if (U->epoch != code::epoch) resumed(U);
  if (R.generic || !same_value(stack::base + 1, &op.c)) return op.spare;
  i32 to = switch_branch(U, op, stack::base);
  if (to < 0) return op.spare;
  if (to > 0) return u32(to);
  make_none(stack::base);
  stack::keep();
  return g_recs[g_nrec - 1].done;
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
      &&L_WTEST, &&L_WALKEND, &&L_SETPATH, &&L_SETPATHDONE, &&L_BBLOCK, &&L_BEND, &&L_PUREKEPT,
      &&L_CASE, &&L_CTEST, &&L_CENTER, &&L_CANSWER, &&L_CCLOSE, &&L_SWITCH};
  static_assert(sizeof kCode / sizeof kCode[0] == O_SWITCH + 1);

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
    const Cell* bp_ = &(block_);                                            \
    u32 r_ = (ret_);                                                        \
    Unit* c_ = (cache_);                                                    \
    if (!c_ || (gen_) != g_unit_gen || c_->epoch != code::epoch ||          \
        c_->blocks[0].node != series_node(bp_)) [[unlikely]] {              \
      Cell b_ = *bp_;                                                       \
      c_ = unit_for(&b_);                                                   \
      (cache_) = c_;                                                        \
      (gen_) = g_unit_gen;                                                  \
      if ((loop_) && c_) mark_loop_body(c_);                                \
      if (!c_) {                                                            \
        st = eval_block_general(&b_, chain_);                               \
        resumed(U);                                                         \
        if (st) PROPAGATE();                                                \
        AT(r_);                                                             \
      }                                                                     \
    }                                                                       \
    if (c_->one_pure) {                                                     \
      if (run_one_pure(c_, R ? R->fctx : 0, R ? R->fbase : nullptr, chain_)) { \
        AT(r_);                                                             \
      }                                                                     \
      one_pure_gave_up(c_);                                                 \
    }                                                                       \
    vm.entry_block = *bp_;                                                  \
    vm.entry_chain = chain_;                                                \
    vm.entry_fctx = R ? R->fctx : 0;                                        \
    vm.entry_fbase = R ? R->fbase : nullptr;                                \
    vm.entry_ret_unit = U;                                                  \
    vm.entry_ret_pc = r_;                                                   \
    GO(c_, 0);                                                              \
  }
#define ENTER(block_, chain_, ret_, cache_, gen_) ENTER_AS(block_, chain_, ret_, cache_, gen_, false)
  // A guard failed: after a few, the unit is made again from the code and
  // the values its words hold now (a few times at most).
#define MISSED()                                      \
  {                                                   \
    if (++U->misses == MAX_MISSES) retire_missed(U);  \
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
  if ((op.flags & F_PURE_BLOCK) && !(main && U->one_pure) && op.gen_d < GAVE_UP_LIMIT && room_for_pure()) {
    // The block's statements without its frame.
    u32 fctx = main ? vm.entry_fctx : R->fctx;
    Cell* fbase = main ? vm.entry_fbase : R->fbase;
    if (run_pure_block(U, ub, fctx, fbase, main ? vm.entry_chain : true, &resume_at)) {
      if (op.gen_d) [[unlikely]] --op.gen_d;
      st = 0;
      if (!main) AT(op.b);
      if (!vm.entry_ret_unit) return 0;
      GO(vm.entry_ret_unit, vm.entry_ret_pc);
    }
    op.gen_d += GAVE_UP_STEP;
  }
  Rec& N = open_block(U, op, B, main ? vm.entry_block : ub.value, main ? vm.entry_chain : true, main,
                      main ? vm.entry_fctx : R->fctx, main ? vm.entry_fbase : R->fbase,
                      main ? vm.entry_ret_unit : U, main ? vm.entry_ret_pc : op.b);
  SET_BLOCK(u32(&N - g_recs));
  if (N.pos >= N.end) {
    make_unset(stack::base);
    stack::keep();
    st = 0;
    AT(op.a);
  }
  if (!U->library) copy_cell(&g_held[N.held].block, g_current_code);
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
  if (R->kind == R_NEXT) {
    // the expression walked alone ended
    st = 0;
    if (vm.each_step) goto each_next;
    return 0;
  }
  if (R->pos < tail(*R)) {
    stack::reset();
    ++ip;
    NEXT();
  }
  st = 0;
  AT(R->done);
}

L_END: {
  if (R->kind == R_NEXT) {
    // the expression walked alone ended
    if (vm.each_step) goto each_next;
    return st;
  }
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

// An expression of a block a native walks (eval_each: R the run's own
// R_NEXT record, R->op the index of the expression's statement) ended: its
// frame closes as eval_next's, the native's step takes its value, and the
// next expression begins here where the unit begins one at the walk's
// position, while the compiled form may still run (else eval_each goes on
// by the reference's walk).
each_next: {
  vm.each_closed = true;
  st = close_frame(st, R->sub);
  if (st) return st;
  bool go_on = true;
  st = vm.each_step(vm.each_data, R->pos, &go_on);
  if (st) return st;
  if (!go_on) {
    vm.each_done = true;
    return 0;
  }
  resumed(U);  // (the step may have run code that changed this block: case's branch)
  const UBlock& ub = U->blocks[0];
  u32 i = R->op + 1;
  // (the step may have taken cells itself: case's branches)
  while (i < ub.stmt_pos.size() && ub.stmt_pos[i] < R->pos) ++i;
  if (R->generic || R->pos >= tail(*R) || i >= ub.stmt_pos.size() || ub.stmt_pos[i] != R->pos ||
      !compiled_allowed())
    return 0;
  vm.each_closed = false;
  R->op = i;
  stack::mark_interp(&g_body_word);
  AT(ub.stmt_pc[i]);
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
  if (op.b) [[unlikely]] head_seen(U, op, *R);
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
  if (!read && !read_data_path(&op.c, R->fctx, R->fbase, &v)) GENERIC_EXPR(op);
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
  if (!slot || !same_value(slot, &op.c)) {
    if (slot && U->calls[op.k].dyn_ok && fits_call(slot, U->calls[op.k])) {
      // Another function of the same arguments: called as compiled, its
      // own descriptor read where the call needs it.
      ++R->pos;
      stack::push_cell(slot);
      goto call_open_dyn;
    }
    if (described_pushed(U, op, *R)) goto call_open_dyn;
    MISSED();
    GENERIC_EXPR(op);
  }
  if (op.gen_d < GAVE_UP_LIMIT) [[unlikely]] {
    if (const Op* next = frameless_call(U, ops, op, *R)) {
      ip = next;
      NEXT();
    }
  }
  if (op.e && direct_call_open(U, op, *R, slot)) {
    // The call's O_INVOKE and O_CALLDONE, its record never made.
    const CallInfo& ci = U->calls[op.k];
    bool sub = op.flags & F_SUB;
    u32 done = op.b;
    st = run_entry(ci, ci.refs);
    AfterValue v = close_native_call(U, ops, *R, st, sub, done);
    st = v.st;
    if (st) PROPAGATE();
    ip = v.at + 1;
    NEXT();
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
    // The path leads to another function of the same arguments (an object
    // made from the same prototype): called as compiled, as O_CALL calls it.
    if (path_call_pushed(U, op, *R)) goto call_open_dyn;
    MISSED();
    GENERIC_EXPR(op);
  }
  // Where the reference's walk would not find room on the arguments stack,
  // it raises the overflow itself.
  if (stack::top + w.pushes() >= stack::end) [[unlikely]] GENERIC_EXPR(op);
  if (op.gen_d < GAVE_UP_LIMIT) {
    if (const Op* next = frameless_call(U, ops, op, *R)) {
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
// O_PATHCALL or O_LITCALL), the call calling the function compiled for or
// (dyn) another one. Two labels rather than a flag held across the loop: one
// register less for the allocator to find in every op.
call_open:
  open_call(U, B, *ip, false, type_of(stack::top - 1) != TYPE_FUNCTION);
  ++ip;
  NEXT();
call_open_dyn:
  open_call(U, B, *ip, true, type_of(stack::top - 1) != TYPE_FUNCTION);
  ++ip;
  NEXT();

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
    case K_NATIVE:
    case K_ACTION: st = run_entry(ci, refs); goto native_close;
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
      Unit* callee = cop.unit_c;
      // The unit of the last body the call ran, while no unit was retired
      // since: the function compiled for's (gen_c the units' generation),
      // known when the call calls that function; or one another function's
      // (a dyn call's, gen_c with DYN_UNIT), known for a dyn call when it is
      // this body's. (The body's cell is read where it is needed: a body of
      // one frameless statement that runs at once needs none.)
      Cell body;
      bool known;
      if (!C.dyn) {
        known = callee && cop.gen_c == g_unit_gen && callee->epoch == code::epoch;
        // (a shared unit may be bound as another copy's body since)
        if (known && !callee->bindings.empty()) {
          body = *more_cell(&fn, MORE_BODY);
          known = bound_to(callee, &body);
        }
      } else {
        body = *more_cell(&fn, MORE_BODY);
        // The generation first: a unit retired since may be freed, and
        // nothing else of it is read then.
        known = callee && (cop.gen_c & ~DYN_UNIT) == g_unit_gen && callee->epoch == code::epoch &&
                type_of(&body) == TYPE_BLOCK && callee->blocks[0].node == series_node(&body) &&
                i32(callee->blocks[0].start) == std::max(series_index(&body), 0);
      }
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
      if (!C.dyn) body = *more_cell(&fn, MORE_BODY);
      if (!known) {
        callee = type_of(&body) == TYPE_BLOCK ? unit_for_body(&body) : nullptr;
        cop.unit_c = callee;
        cop.gen_c = C.dyn ? g_unit_gen | DYN_UNIT : g_unit_gen;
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
      if (vm.kept_at && callee->kept_branch) {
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
native_close: {
  // The call's O_CALLDONE at once.
  bool sub = C.sub;
  u32 done = C.done;
  --g_nrec;
  AfterValue v = close_native_call(U, ops, *R, st, sub, done);
  st = v.st;
  if (st) PROPAGATE();
  ip = v.at + 1;
  NEXT();
}
}

L_BRANCH: {
  const Op& op = *ip;
  const Rec& C = g_recs[g_nrec - 1];
  i32 at = branch_chosen(op, stack::base);
  if (at < 0) {
    make_none(stack::base);
    stack::keep();
    st = 0;
    AT(C.done);
  }
  Cell branch = stack::base[at];
  const Cell* expected = at == 1 ? &op.c : &op.d;
  if (R->generic || !same_value(&branch, expected)) {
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
  if ((op.flags & F_PURE_BLOCK) && op.gen_d < GAVE_UP_LIMIT && room_for_pure()) {
    if (run_pure_block(U, ub, R->fctx, R->fbase, true, &resume_at)) {
      if (op.gen_d) [[unlikely]] --op.gen_d;
      st = 0;
      AT(ops[op.a].b);
    }
    op.gen_d += GAVE_UP_STEP;
  }
  // (a branch: the block as the conditional's argument holds it; a
  // paren's, or a branch of case, as the code holds it)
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
  if (!slot || !same_value(slot, &op.c)) {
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
    st = run_entry(ci, ci.refs);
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
    case K_NATIVE:
    case K_ACTION: st = run_entry(ci, refs); break;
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
  if (R->generic || !same_value(stack::base, &op.c)) AT(op.spare);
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
  Rec& W = push_walk_rec(U, op, u32(ip - ops), B, *R);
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
  if (ops[R->op].code == O_CASE) [[unlikely]] {
    // A status left a condition or a value branch: its frame closes, the
    // status goes on.
    st = close_frame(st, false);
    if (st || !R->in_cond) goto case_end;
    goto case_rest_ready;
  }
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
  if (ops[R->op].code == O_CASE) {
    st = case_rest(U, *R, false);
    goto case_end;
  }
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

  // ---- case with its block inlined (eval/natives_control.cpp) ----

L_CASE: {
  const Op& op = *ip;
  if (R->generic || !same_value(stack::base, &op.c)) AT(op.spare);
  SET_BLOCK(begin_case(U, op, u32(ip - ops), B, *R));
  ++ip;
  NEXT();
}

// A condition's value is in the native's base (its frame closed). A false
// one passes over the cell after it; a true one ends the walk with
// its branch, a block run by the case's call as a conditional's branch is
// (the walk's record gone), or a value evaluated in the walk.
L_CCLOSE: {
  close_into_base();
  ++ip;
  NEXT();
}

L_CTEST: {
  st = 0;
  switch (case_test(U, *ip, *R)) {
    case CASE_REST_READY: goto case_rest_ready;
    case CASE_FALSE: AT(ip->a);
    case CASE_CHOSEN: break;
  }
  if (ip->b != CASE_VALUE) {
    // the walk ends with the block: the case's call runs it as a
    // conditional's branch
    SET_BLOCK(R->blk);
    --g_nrec;
  }
  ++ip;
  NEXT();
}

// (a block met again in the unit, or switch's: run as the native runs it)
L_CENTER: {
  const Op& op = *ip;
  u32 done = op.b;
  if (op.e) ENTER(op.c, true, done, op.unit_c, op.gen_c);
  st = run_block(U, &op.c);
  if (st) PROPAGATE();
  AT(done);
}

// case answers the value branch's value (k 0: its frame closes), or none.
L_CANSWER: {
  if (ip->k == 0) close_into_base();
  else make_none(stack::base);
  st = 0;
  goto case_end;
}

// What is left of case's walk (R) as the native walks it, a condition's
// value in the native's base; then the walk ends, with a status that goes
// on, or with the value in the native's base as its answer.
case_rest_ready:
  st = case_rest(U, *R, true);
case_end:
  SET_BLOCK(R->blk);
  --g_nrec;
  if (st) PROPAGATE();
  stack::keep();
  AT(g_recs[g_nrec - 1].done);

// switch's value and block of cases are in the native's frame: the branch
// the value chooses runs as the native runs it (entered); no branch, and
// the call answers none. Any other block, or code changed
// since it was compiled, and the native runs as called.
L_SWITCH: {
  st = 0;
  AT(switch_step(U, *ip, *R));
}

  // ---- inlined loops: the loop natives' steps (eval/natives_loop.cpp) ----

L_LOOP: {
  const Op& op = *ip;
  Cell* args = stack::base;
  u32 native = op.k;
  // The blocks the loop runs must be the inlined ones.
  const Cell* body = args + loop_body_arg(native);
  if (R->generic || !same_value(body, &op.c) || (native == natives::N_while_ && !same_value(args, &op.d))) AT(op.spare);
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
  // most common, tested first; its body goes on at the next op, which it
  // knows without the tests of while and loop_back).
  bool plain = lop.k == natives::N_loop;
  if (plain) {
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
  u32 back = L.op + 1;
  if (!plain) {
    if (lop.k == natives::N_while_) {
      L.in_cond = true;
      ENTER(lop.d, true, L.op + 2, lop.unit_d, lop.gen_d);
    }
    back = loop_back(L.op, lop.k);
  }
  ENTER_AS(lop.c, true, back, lop.unit_c, lop.gen_c, true);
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

bool invoke_frameless(const Cell* fn, const Cell* args, u32 count, const detail::CallShape& shape, bool check_types,
                      Cell* out) {
  const Cell* body = more_cell(fn, MORE_BODY);
  if (type_of(body) != TYPE_BLOCK || shape.locals < 0) return false;
  const Unit* callee = ready_body_unit(body);
  if (!callee || !callee->one_pure) return false;
  u32 cells = shape.args + shape.fill + u32(shape.locals);
  if (cells > FRAMELESS_CELLS) return false;
  // (the cells and frames the call would push and open, and what the body's
  // pure run needs)
  if (!(stack::top + PURE_CELLS + count + cells + 2 < stack::end && stack::ctop + PURE_FRAMES + 2 < stack::cend)) {
    return false;
  }
  Cell v[FRAMELESS_CELLS];
  for (u32 k = 0; k < shape.args; ++k) {
    if (k < count) copy_cell(args + k, v + k);
    else make_none(v + k);
    if (check_types && !((shape.accepts[k] >> (u32(type_of(v + k)) & 63)) & 1)) return false;
  }
  fill_call_cells(v + shape.args, shape.fill, shape.fill_false, shape.locals);
  // The value and the slot it sets are found before anything is written:
  // the interrupt check, which the call makes before the body, may still
  // send the call its common way.
  Cell r;
  Cell* slot = nullptr;
  if (!eval_body_stmt(callee, function::context_of(fn), v, &r, &slot)) return false;
  if (!interrupt::poll_quiet()) return false;
  if (slot) *slot = r;
  QEL_STEP(compiled, 1);
  copy_cell(&r, out);
  return true;
}

Status run_kept(const Cell* block, bool chain, UnitCache& cache) {
  Unit* u = cache.unit;
  if (!u || cache.gen != g_unit_gen || u->epoch != code::epoch || !bound_to(u, block)) [[unlikely]] {
    u = cache.unit = unit_for(block);
    cache.gen = g_unit_gen;
    if (!u) return eval_block_general(block, chain);
  }
  return run(u, block, chain, 0, nullptr);
}

Status eval_each(Unit* u, const Code& code, u32& pos, bool sub, EachStep step, void* data) {
  const UBlock& ub = u->blocks[0];
  auto it = std::lower_bound(ub.stmt_pos.begin(), ub.stmt_pos.end(), pos);
  if (it == ub.stmt_pos.end() || *it != pos || code.end != ub.count || pos >= tail_of(code)) {
    return eval_each_reference(code, pos, sub, step, data);
  }
  u32 i = u32(it - ub.stmt_pos.begin());
  stack::mark_interp(&g_body_word);
  Rec& W = push_rec(R_NEXT);
  W.unit = u;
  W.done = 0;
  W.blk = NONE;
  W.generic = false;
  W.owns = false;
  W.sub = sub;
  W.op = i;
  W.node = code.node;
  W.end = code.end;
  W.pos = pos;
  W.fctx = 0;
  W.fbase = nullptr;
  W.walked = *code.block;
  ++u->active;
  Vm vm;
  vm.u = u;
  vm.pc = ub.stmt_pc[i];
  vm.st = 0;
  vm.b = g_nrec - 1;
  vm.base = g_nrec;  // the walk's own record is this run's
  vm.entry_ret_unit = nullptr;
  vm.each_step = step;
  vm.each_data = data;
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
  if (!vm.each_closed) {
    // (a status that left the expression: its frame closes as eval_next's)
    st = close_frame(st, sub);
    if (st) return st;
    bool go_on = true;
    if ((st = step(data, pos, &go_on)) || !go_on) return st;
  } else if (st || vm.each_done) {
    return st;
  }
  // (the walk goes on where the unit begins no expression, or the code changed)
  return eval_each_reference(code, pos, sub, step, data);
}

Status eval_next(Unit* u, const Code& code, u32& pos, bool sub) {
  // (a walk that its first expression decides)
  return eval_each(u, code, pos, sub, [](void*, u32&, bool* go_on) -> Status { *go_on = false; return 0; }, nullptr);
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