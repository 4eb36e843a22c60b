// The operations of the compiled form (eval/interpreter_compiled.hpp) and
// the units that hold them: what the compiler makes and the runner runs.
// Internal to eval/interpreter_compiled_*.cpp.
#pragma once

#include <vector>

#include "eval/interpreter_compiled.hpp"
#include "eval/interpreter_internal.hpp"

namespace qel::interp::compiled {

using namespace detail;

// ---- units ------------------------------------------------------------------------

enum OpCode : u8 {
  // blocks
  O_BLOCK,      // opens a block: frame, held block, current code (k: the unit's block; a: its O_END; b: where the code goes on after it)
  O_STMT,       // a statement begins at pos
  O_NEXT,       // a statement ended: the frame is emptied when more follows, else on to O_END
  O_END,        // the block ends (statements left over run as the reference runs them)
  // the first value of an expression at pos (a: the op after the whole expression)
  O_CONST,      // c, placed as it is
  O_WORD,       // c: a word compiled as data
  O_GETW,       // c: the word of a get-word
  O_LITW,       // c: the word of a lit-word, placed as it is
  O_PICK,       // a path of the word c and the integer d: a pick of the block the word holds, of data
  O_GENERIC,    // the expression as the reference evaluates it (b: a path whose head word c may come to hold an object)
  O_SET,        // c: a set-word; its value's expression follows (b: its O_SETDONE)
  O_PAREN,      // its block follows (b: its O_PARENDONE)
  O_CALL,       // c: the function the word d held; k: its call; the arguments follow (b: its O_CALLDONE)
  // (O_CALL, e: a native's or an action's call whose arguments are all lone
  // values read without running code (O_CONST, O_LITW, O_WORD; O_NOOP,
  // O_ARGCHECK and O_REFCHECK between them), which the call op runs at once
  // when it can (direct_call_open): 1 + the ops between the call and its
  // O_INVOKE; 0 for any other call)
  // the ends of constructs
  O_SETDONE,
  O_PARENDONE,
  O_ARGCHECK,   // k: the argument just fetched is of a type the function takes
  O_INVOKE,     // the arguments are in: the call runs
  O_BRANCH,     // either, if, unless with literal blocks (k: the native; c, d: the blocks; a, b: their O_BBLOCKs)
  O_CALLDONE,
  // infix operators after a value (a: the op after the whole expression)
  O_OP,         // pos: the word d naming the operator c (k: its operation; b: its call); the right operand follows (e: its O_OPDONE)
  O_OPDONE,
  O_NOOP,       // pos: the word d follows the value: when it names an operator now, the reference applies it
  // frameless forms, each followed by the framed form it falls back to (a: the op after that)
  O_PURE,       // k: a frameless expression from pos to b
  O_PURESET,    // c: a set-word whose value is the frameless expression k, from pos to b
  // arguments taken without evaluation
  O_QUOTE,      // c: the cell at pos, pushed as it is (k: the argument; flags: F_LITERAL or not; e: its call)
  // loops whose blocks are inlined, in the loop native's frame (k: the native;
  // c, d: the body and condition blocks; a, b: their O_BLOCKs; e: O_LOOPDONE;
  // spare: the native's O_INVOKE, taken when the blocks are not these)
  O_LOOP,
  O_LOOPNEXT,   // a pass begins
  O_LOOPCOND,   // while's condition ran
  O_LOOPBACK,   // the body of until or remove-each ran
  O_LOOPDONE,   // a status or a transfer reached the loop frame
  // O_CALL for a path of words through objects to the function c (e: its
  // PathWalk); d: the name the call's frame takes
  O_PATHCALL,
  // the first value of an expression: c, a path of words read through objects
  // and events to a value that is no function (the reference takes any other)
  O_GETPATH,
  // O_CALL for a function value that the code holds itself (d: the name the
  // call's frame takes); the code epoch guards it
  O_LITCALL,
  // a function's call through a path of refinements (k: its call): the
  // cells for its refinements pushed after the main arguments (O_REFS), a
  // refinement's flag turned on (O_REFON, a: its slot from the base), an
  // argument of it just fetched moved from the top into its slot (O_REFARG)
  O_REFS,
  O_REFON,
  O_REFARG,
  // a call through a path of refinements (k: its call), after arguments
  // that may have run other code: the path must still hold its cells, else
  // the refinements from the spare-th on are taken as the reference takes
  // them and the call is made from here
  O_REFCHECK,
  // any, all and reduce with a literal block (k: the native): its
  // expressions are inlined, each in a frame of its own, its result tested
  // in the native's base (any, all) or appended to the new block (reduce)
  // (c: the block; a: its block in the unit; b: its expressions, the
  // capacity of reduce's new block; e: O_WALKEND; spare: the native's
  // O_INVOKE, taken when the block is not this one; reduce, F_PURE_BLOCK:
  // its expressions all have frameless forms, walk_pures[accepts] on)
  O_WALK,
  O_WSTMT,      // an expression of the block begins at pos
  O_WTEST,      // its value is tested (or appended)
  O_WALKEND,    // the block ran out, or a status reached the walk
  // a set-path of words (and integers) after its head word: c, its field
  // path e; its value's expression follows (b: its O_SETPATHDONE)
  O_SETPATH,
  O_SETPATHDONE,
  // a branch of O_BRANCH, or a paren's block, inlined after it: its
  // statements run in the record of the conditional's call or the paren,
  // the block's frame opened with its kind and base only (the settler
  // writes the rest when someone looks). k: the block; a: its O_BEND; b,
  // at O_BEND: the O_CALLDONE or O_PARENDONE that follows; e: the argument
  // of the conditional that holds the block (0: a paren's, or a branch of
  // case, whose O_BEND's e is 1: it closes as a conditional's branch)
  O_BBLOCK,
  O_BEND,
  // O_PURE for the condition of a function body's branch that the call tried
  // in one step and gave up on (its chosen block needs frames): the
  // condition then found is taken instead of evaluated again
  O_PUREKEPT,
  // case with a literal block (k: the native), its conditions and the
  // branches they choose inlined: O_CASE begins the walk (as O_WALK: c the
  // block, a its block in the unit, e O_WALKEND, spare the native's
  // O_INVOKE), each condition runs between O_WSTMT and O_CCLOSE, O_CTEST tests it, then the
  // branch it chooses: a block inlined (O_BBLOCK, its e 0: the block is
  // the one the code holds; its O_BEND's e 1: closed as a conditional's
  // branch is) or entered
  // (O_CENTER), or a value (between O_WSTMT and O_CANSWER)
  O_CASE,
  // the condition's value is tested (pos: where it ends; a: the next
  // condition's first op, or the O_CANSWER for none; b: the branch that
  // follows, CASE_VALUE, CASE_INLINED or CASE_ENTERED); a condition that
  // has a frameless form begins with its O_PURE, which goes on at O_CTEST
  O_CTEST,
  // case's block branch that is not inlined, or switch's, run as the
  // native runs it (c: the block; b: the call's O_CALLDONE; e 1: entered
  // through the block's unit, kept in unit_c)
  O_CENTER,
  // case answers: the value just evaluated (k 0: its frame closes), or
  // none (k 1: no condition held)
  O_CANSWER,
  O_CCLOSE,     // a condition's frame closes, its value in the native's base
  // switch with a literal block of cases (k: the native; c: the block; a:
  // its block in the unit; e: its SwitchTable), the value and the block in
  // the native's frame: the branch the value chooses is entered (each block
  // of the cases an O_CENTER after it, its e 1); spare: the native's
  // O_INVOKE, taken when the block is not this one, its code changed, or
  // the value is of a kind compared only by the native
  O_SWITCH,
};
enum CaseBranch : u32 { CASE_VALUE, CASE_INLINED, CASE_ENTERED };

// What O_SWITCH reads of its block of cases, cell by cell from the block's
// start: a word's canonical symbol (0: no word), and the op of the branch a
// value found there runs (0: none, no block follows it).
struct SwitchTable {
  std::vector<u32> canonical;
  std::vector<u32> branch;
};

// Operation flags.
constexpr u8 F_SUB = 1;     // the value is pushed (an argument or operand), else left in the base cell
constexpr u8 F_PREFIX = 2;  // no infix operator is applied after the value (an operand)
constexpr u8 F_ARG = 4;     // a call's argument k: at the end of the code, no-arg
constexpr u8 F_MAIN = 8;    // O_BLOCK: the unit's own block (the others are inlined: parens, branches)
constexpr u8 F_LITERAL = 16;  // O_QUOTE: the argument is taken as it is, whatever it is
constexpr u8 F_EVALUATES = 32;  // O_QUOTE: the cell was one the argument evaluates (paren, get-word, get-path)
constexpr u8 F_CHECK = 64;      // a call's argument k (call e) of a lone value: its type is checked here
constexpr u8 F_PURE_BLOCK = 128;  // O_BLOCK: its statements can all run without its frame

struct Op {
  u8 code;
  u8 flags;
  u16 k;
  u32 pos;
  u32 a = 0, b = 0, e = 0;
  u32 spare = 0;  // (O_CALL, O_PATHCALL, O_LITCALL, O_OP: the op's own index)
  // F_CHECK: the types the argument takes, as a mask (also set, without
  // F_CHECK, on a literal argument of a type taken: checked only when the
  // reference evaluates the expression instead)
  u64 accepts = 0;
  Cell c{}, d{};
  // The units of the blocks c and d (or of the called function's body), found
  // at their first run, valid while no unit was retired since (gen_c, gen_d).
  mutable Unit* unit_c = nullptr;
  mutable Unit* unit_d = nullptr;
  // (calls, which have no block d: gen_d counts how often a frameless run of
  // the call gave up, past a few of which the call always takes its frame;
  // blocks and branches (O_BLOCK, O_BBLOCK) count so their frameless runs;
  // gen_c with DYN_UNIT: unit_c is the unit of another function's body, which
  // the call called in place of c)
  mutable UnitGen gen_c = 0, gen_d = 0;
};
constexpr UnitGen DYN_UNIT = UnitGen(1) << 63;

// The longest path of objects a call or a field is compiled for.
constexpr u32 MAX_PATH_WALK = 8;

// A statement of a block that runs without its frame: a frameless
// expression, set into a word when set_word is one, or into an object's
// field when field is a field path.
struct PureStmt {
  u32 expr;
  u32 pc;         // its O_STMT, where the framed form of the block goes on
  bool set = false;
  Cell set_word{};
  u32 field = ~0u;
};

// A path of words from a head word through objects to a field (b/vx,
// o/in/x), read or set. The slot each element names is looked for first
// where it was found last: objects made alike keep their words in the same
// slots.
struct FieldPath {
  Cell head{};
  u32 length = 0;                  // the path's elements, head included
  u32 sym[MAX_PATH_WALK] = {};                 // each element's canonical symbol (from 1)
  mutable u32 exact[MAX_PATH_WALK] = {};       // the symbol found at the hint (a spelling of sym)
  mutable u32 hint[MAX_PATH_WALK] = {};        // where each element's slot was found last
  // the layout (context record_layout) of the context whose words were
  // last seen to hold the element at its hint (0: none)
  mutable u32 layout[MAX_PATH_WALK] = {};
};

// A block whose code a unit runs: its series from start to count (the
// length it had when it was read: a block grown since runs only as far as
// it was read), the cells it held then, and the value that runs it.
struct UBlock {
  u32 node = 0;
  u32 start = 0;
  u32 count = 0;
  Cell value{};
  std::vector<Cell> cells;  // cells[i] is the cell at start + i
  // Statements that can all run without the block's frame (none: the block
  // always opens its frame).
  std::vector<PureStmt> pure;
  // The unit's own block: where each statement begins, in order, and the op
  // its code begins with (an expression walked alone begins there).
  std::vector<u32> stmt_pos, stmt_pc;
};

// A frameless expression: values and words holding data, combined by
// arithmetic and comparison operators on numbers, and parens and picks
// of such. It can neither raise an error nor run other code, so nothing can
// see the frames the reference would open for it: it runs without them, far
// enough from the stacks' ends that they would not overflow, or gives up
// having changed nothing (the framed form then takes the expression).
// PK_BRANCH: either, if or unless with a frameless condition and literal
// blocks, as a whole expression; a block that is one frameless expression
// gives its value, any other makes the expression give up when chosen. case
// of frameless conditions and blocks of one frameless expression each is
// such a branch whose false arm is the case of the conditions after its own.
// PK_SQRT: square-root or sqrt of a frameless expression (its argument takes
// the operators after it), given up on any value but an integer or a float.
// PK_TYPE: a type predicate (none?, block?, ...) of a frameless expression
// (its argument takes the operators after it too).
enum PureKind : u8 { PK_CONST, PK_WORD, PK_PAREN, PK_PICK, PK_FIELD, PK_BRANCH, PK_SQRT, PK_TYPE };
constexpr i32 ARM_NONE = -2;  // a branch's arm that answers none (if's, unless' missing block)
struct PureOperand {
  PureKind kind;
  u8 type = 0;   // type predicates: the type tested
  u32 expr = 0;  // parens: the expression inside; words of the global context: their index (else ~0);
                 // fields: the field path; branches: the condition; square roots, type
                 // predicates: the argument
  Cell c{};      // the value, the word, or the word of a pick; branches, square roots, type
                 // predicates: the function
  Cell d{};      // picks: the integer; branches, square roots, type predicates: the word naming
                 // the function
  // branches: the expression run when the condition is true, then when it is
  // false (ARM_NONE: none; -1: the expression gives up)
  i32 arm[2] = {-1, -1};
};
struct PureStep {
  int fast;      // the operation (fast_op)
  u32 global = ~0u;  // the index of the operator's word in the global context (else ~0)
  Cell opword;   // the word naming the operator
  Cell op;       // the op! value its slot held
  PureOperand rhs;
};
struct PureExpr {
  PureOperand first;
  std::vector<PureStep> steps;
  bool check_next = false;  // a word follows: it must not name an operator now
  Cell next{};
  u32 code_at = 0;          // where its flat code begins (PureInstr)
  i32 bin = -1;             // one operator between two lone values: its BinExpr
  i32 branch = -1;          // a branch run in one step: its BranchExpr
};

// The flat code a frameless expression runs: a value in acc, the right
// operand of each operator in r (the parens' values kept on a small stack).
enum PureCode : u8 {
  P_K, P_G, P_W, P_PICK,        // acc = a constant, a global word's value, another word's, a pick
  P_RK, P_RG, P_RW, P_RPICK,    // r = the same
  P_FIELD, P_RFIELD,            // acc, r = a field read through objects (field path a)
  P_SAVE, P_TOR,                // a paren as right operand: acc kept, then r = acc and acc back
  P_GUARDG, P_GUARDW,           // the operator's word (global or not) still holds the op! c
  P_COMB,                       // acc = acc (operation k) r
  P_NEXTW,                      // the word c that follows names no operator now
  P_END,
  P_CHOOSE,                     // acc is a branch's condition: on false or none, on at a; given up on
                                // unset (left to the native's rule); any other value goes on
  P_JUMP,                       // on at a
  P_GIVEUP,                     // the expression cannot run without frames
  P_SQRT,                       // acc = the square root of acc, an integer or a float (else given up on)
  // P_COMB for + - * / (k: the operation), done at once when both operands are floats
  P_FADD, P_FSUB, P_FMUL, P_FDIV,
  P_TYPE,                       // acc = whether acc is of the type k
  // P_GIVEUP for an arm of a branch that is a whole expression: acc holds
  // the condition that chose it, kept with the slot of the native's word d
  // (a: its global index, else ~0u) as the call of a body of that one
  // statement keeps them (for the runner's enter_kept_branch)
  P_GIVEUP_KEPT,
  // P_COMB for a comparison: two integers at once, two strings or a float
  // and a number by their compare actions (plain_compare)
  P_CMP,
};

// A frameless expression of one operator between two lone values (a value,
// or a word holding data), the most common kind, run in one step.
enum BinOperand : u8 { B_CONST, B_GLOBAL, B_WORD };
struct BinExpr {
  BinOperand left, right;
  bool guard_global;    // the operator's word is a global one (index guard)
  bool check_next;
  u8 fast;
  // A global word, or a word bound to a function's context (by index), on
  // the left of a global operator, an integer on the right (n - 1, i < 10):
  // while the word holds an integer (a local: while the running function's
  // context is the word's), the two are combined at once from its slot.
  bool word_int = false;
  // word_int, and no word to look at after the expression (eval_bin_word)
  bool word_direct = false;
  u32 left_index = 0, right_index = 0, guard = 0;
  Cell lc{}, rc{};      // the values, or the words
  Cell op{}, opword{};
  Cell next{};
};
// A branch (PK_BRANCH) as a whole frameless expression whose condition is
// one operator between two lone values and whose arms each give a lone
// value, one such operator, none, or give up: run in one step, without the
// flat code's loop.
enum ArmKind : u8 { A_GIVEUP, A_NONE, A_LONE, A_BIN };
struct BranchExpr {
  bool guard_global;   // the native's word is a global one (index guard)
  bool check_next;
  u32 guard = 0;
  u32 cond = 0;        // the condition's BinExpr
  ArmKind arm[2];      // when the condition is true, then when false
  BinOperand lone[2];  // A_LONE: the operand's kind
  u32 index[2] = {};   // A_LONE: a global's index; A_BIN: its BinExpr
  Cell c[2]{};         // A_LONE: the value, or the word
  Cell native{}, word{};
  Cell next{};
  // The native's word a global one, no word to look at after the branch, its
  // condition a comparison of a local of the function with an integer
  // (BinExpr::word_int, nothing looked at after it either), each arm a local
  // of the function, a constant or giving up: the common test of a
  // recursive function, run by the shortest road (quick_branch).
  bool quick = false;
};
struct PureInstr {
  PureCode code;
  u8 k = 0;
  u32 a = 0;  // global words: the index
  Cell c{}, d{};
};

enum CallKind : u8 { K_NATIVE, K_ACTION, K_FUNCTION, K_ROUTINE };
constexpr u32 MAX_PATH_REFS = 4;

// What a call compiled for a function value needs of its descriptor.
struct CallInfo {
  CallKind kind = K_NATIVE;
  u32 index = 0;          // natives and actions: the entry
  u32 desc = 0;           // the descriptor's node
  u8 args = 0;
  u8 native_refs = 0;
  u8 fill = 0;
  u64 fill_false = 0;
  i32 locals = 0;
  u8 word_index[SHAPE_ARGS] = {};
  u64 accepts[SHAPE_ARGS] = {};
  // A native's call through a path: the refinements it turns on, in the
  // path's order, and where each one's arguments begin (from the base).
  u8 path_refs = 0;
  u8 ref_index[MAX_PATH_REFS] = {};
  u8 ref_at[MAX_PATH_REFS] = {};
  // A function's call through a path: each refinement's flag slot (from the
  // base); its refinements' cells are pushed by O_REFS, not at the call.
  u8 ref_slot[MAX_PATH_REFS] = {};
  // Natives and actions: the refinement arguments the call hands the entry,
  // all off but those its path turns on (set_refs makes them from the
  // fields above once they are final).
  i32 refs[MAX_REFINEMENTS] = {};
  void set_refs() {
    for (u32 k = 0; k < MAX_REFINEMENTS; ++k) refs[k] = -1;
    for (u32 j = 0; j < path_refs; ++j) refs[ref_index[j]] = ref_at[j];
  }
  bool fill_early = false;
  // A call of the function a word held, with its arguments all evaluated
  // and nothing inlined: when the word holds another function taking as
  // many arguments, all evaluated, that function is called instead (its
  // own descriptor read at the call).
  bool dyn_ok = false;
  u32 path_block = 0;  // a call through a path: the path's block in the unit
};

// A call whose function's body is one frameless statement may run without
// its frame (the runner's frameless_call): at most FRAMELESS_CELLS cells
// given to the function (arguments, refinements and locals). One whose
// frameless runs gave up this often more than they ran (each giving up
// counts GAVE_UP_STEP in its op's gen_d, each run one back) is no longer
// tried so: its function's body mostly needs its frame. A call that cannot
// run so starts at the limit: the compiler asks frameless_candidate. A block
// whose statements all have frameless forms counts its runs so too: one that
// keeps giving up (a branch whose chosen block sets or calls) would have its
// framed form evaluate again all that its frameless run evaluated.
constexpr u32 FRAMELESS_CELLS = 16;
constexpr u32 GAVE_UP_STEP = 4;
constexpr u32 GAVE_UP_LIMIT = 64;
// Whether a call of the function value fn (its call info ci) can run without
// its frame: a function! without trace attributes, whose refinements' cells
// the call pushes itself (no path filling them early), its locals counted,
// and its cells few.
inline bool frameless_candidate(const Cell& fn, const CallInfo& ci) {
  return type_of(&fn) == TYPE_FUNCTION && !(fn.header & (FLAG_TRACE | FLAG_NO_TRACE)) && ci.kind == K_FUNCTION &&
         !ci.fill_early && ci.locals >= 0 && ci.args + ci.fill + u32(ci.locals) <= FRAMELESS_CELLS;
}

// The walk of a path through objects to a function (o/f, a/b/c/f) that a
// call was compiled for: the head word, and the values it and each field
// on the way held, the field of path element e (from 1) being slot index[e]
// of the object values[e - 1]. The reference walks it on the arguments
// stack: two cells an element and one a selector, pushed before the call.
struct PathWalk {
  Cell head{};
  u32 length = 0;  // the path's elements, head included
  u32 index[MAX_PATH_WALK] = {};
  Cell values[MAX_PATH_WALK] = {};
  u32 pushes() const { return 3 * length - 1; }
};

// An expression of reduce's literal block (O_WALK) that runs without
// frames: its frameless form, where it begins and its O_WSTMT (where the
// framed walk goes on when it gives up).
struct WalkPure {
  u32 expr = 0;
  u32 pos = 0;
  u32 at = 0;
};

// A word of a shared unit's cell that names a context or a block (a word's
// context, a block's node), and the index of that id in a binding's ids.
struct Patch {
  u32* at;
  u32 index;
};

// A body a shared unit runs (a copy of the body it was compiled from, or
// that body itself): its block, the code epoch its cells were last found to
// match the unit's at. What the unit's cells are bound to when it runs
// this body, its ids, the unit keeps (Unit::ids_of).
struct Binding {
  u32 node = 0, start = 0;
  u32 epoch = 0;
  bool live = false;
};

struct Unit {
  std::vector<Op> ops;
  std::vector<UBlock> blocks;  // blocks[0]: the unit's own block
  std::vector<CallInfo> calls;
  std::vector<PureExpr> pures;
  std::vector<PureInstr> pcode;
  std::vector<BinExpr> bins;
  std::vector<BranchExpr> branches;
  std::vector<PathWalk> walks;
  std::vector<FieldPath> fields;
  std::vector<WalkPure> walk_pures;
  std::vector<SwitchTable> switches;
  u32 epoch = 0;     // the code epoch its cells were last found unchanged at
  u32 active = 0;    // activations running it
  u32 misses = 0;    // guards that failed (a word holding another value than compiled for)
  bool retired = false;  // left out of the cache: deleted when no activation runs it
  // Its cells changed while it ran: it never takes a new epoch again (even
  // when its cells are written back), so that every look after a value
  // takes the slow road and finds the running records generic.
  bool changed = false;
  // Its block is one statement (or none) that can run without the block's
  // frame; cleared when, entered as a block (a loop's body, a branch), that
  // run kept giving up (gave_up: give-ups in a row, close together; the
  // interrupt countdown at the last, gave_up_at).
  bool one_pure = false;
  u32 gave_up = 0;
  int gave_up_at = 0;
  bool library = false;  // library code: its blocks leave the caller's code as the current code
  // Found as an inlined loop's body whose block opens its frame and has a
  // statement (not one frameless statement, not a block run without its
  // frame): its end tries to go on to the next pass in the frame it has open.
  bool loop_body = false;
  // Its block is one branch (a whole frameless expression) whose framed form
  // begins with the conditional's call: its condition's op, KEPT_COND_OP, is
  // O_PUREKEPT.
  bool kept_cond = false;
  // With kept_cond, when the conditional's blocks follow the condition as
  // lone literals: its O_BRANCH (else 0).
  u32 kept_branch = 0;
  // With kept_cond, a body that is not one frameless statement (both blocks
  // need frames): the call evaluates the condition (KEPT_COND_OP's
  // expression) itself before entering the body.
  bool cond_first = false;
  // Its block's shape (body_shape), by which copies of the block (a
  // function's body and the blocks nested in it, copied into objects made
  // from a prototype) find it (0: none).
  u64 shape = 0;
  // The bodies it runs, when copies of its body share it (none: only its
  // own): its cells are bound as bindings[bound]'s body's are, the contexts
  // and blocks they name that binding's ids (ctx_ids of them contexts).
  // Rebound to another body only while no activation runs it. Slots of
  // bindings dropped are reused (free_bindings), but for the one the cells
  // are bound as. The ids of binding i are ids[i * nids] on: the contexts,
  // then the blocks, in the order the first body's match found them (a
  // dropped binding keeps them until its slot is another body's).
  std::vector<Binding> bindings;
  std::vector<u32> free_bindings;
  std::vector<u32> ids;
  u32 nids = 0;
  u32 ctx_ids = 0;
  u32 bound = 0;
  const u32* ids_of(u32 bind) const { return ids.data() + size_t(bind) * nids; }
  // Where its cells (and its blocks' nodes) name one of the bound ids: the
  // words rebinding writes, each with the index of its id. The copies of its
  // blocks' cells, which the check of its code reads (and switch's cases, by
  // type and integer only, which no rebinding changes), are rebound when the
  // check reads them (sync_cells): they are bound as bindings[cells_bound]'s
  // body's are.
  std::vector<Patch> patches;
  std::vector<Patch> cell_patches;
  u32 cells_bound = 0;
  u32 spare_patch = 0;  // what padding patches write
  // The nodes of the blocks it was made from, whose writers put it back
  // (code::written): its blocks' nodes as compiled, which a shared unit's
  // rebinding changes.
  std::vector<u32> watched;
  // Its word cells bound to an object, found at its first rebinding in
  // place (rebound_in_place), by context: the context and where its cells
  // begin.
  std::vector<Cell*> word_cells;
  std::vector<std::pair<u32, u32>> word_groups;
  bool words_found = false;
};

// Whether the unit runs the block as its cells are bound now: a shared
// unit's may be bound as another copy's body. What an op keeps of a unit it
// checks so (the generation tells only that the unit is still there).
inline bool bound_to(const Unit* u, const Cell* block) {
  const UBlock& b = u->blocks[0];
  i32 idx = series_index(block);
  return b.node == series_node(block) && b.start == u32(idx < 0 ? 0 : idx);
}
// The words at the patches rebound to the ids now: one pass, no test a
// patch (an id two bindings have alike is written again as it was). Patches
// come padded to whole groups of REBIND_STEP.
constexpr u32 REBIND_STEP = 4;
inline void rebind(const std::vector<Patch>& patches, const u32* now) {
  const Patch* p = patches.data();
  const Patch* end = p + patches.size();
  for (; p != end; p += REBIND_STEP) {
    static_assert(REBIND_STEP == 4);
    *p[0].at = now[p[0].index];
    *p[1].at = now[p[1].index];
    *p[2].at = now[p[2].index];
    *p[3].at = now[p[3].index];
  }
}

// The shared unit, which no activation runs, bound as another of its
// bindings' bodies is. The epoch the body it ran was last checked at stays
// with its binding; the copies of its blocks' cells wait until the code is
// checked (sync_cells); what the units' ops keep of this one they check it
// is bound to the body they run (bound_to).
inline void switch_binding(Unit* u, u32 bind) {
  Binding& from = u->bindings[u->bound];
  if (from.live) from.epoch = u->epoch;
  rebind(u->patches, u->ids_of(bind));
  u->bound = bind;
  u->epoch = u->bindings[bind].epoch;
}

inline constexpr u32 KEPT_COND_OP = 2;  // the block's op, the call's, then the condition's

// ---- the cache of units ---------------------------------------------------------------

struct Entry {
  Unit* unit = nullptr;
  u32 bind = 0;      // a shared unit's binding of the block
  u16 made = 0;      // units made for the block (changed code makes a new one)
  u8 ran = 0;  // start-up's and the library's blocks: runs by the reference so far
  bool walked = false;  // the block was walked once (by the reference)
  bool never = false;  // the block is left to the reference
  u8 missed = 0;  // units of the block retired for their failed guards
};
constexpr u32 MAX_MADE = 8;      // a block whose code keeps changing stays with the reference
constexpr u32 MAX_MISSES = 64;   // failed guards after which a unit is made again
constexpr u32 MAX_MISSED = 2;    // units made again so, after which the last one stays
constexpr u32 MAX_CELLS = 100000;  // longer blocks (data run once, mostly) stay with the reference
constexpr u32 MAX_NESTING = 48;  // blocks inlined in blocks (parens, branches)

inline u64 key_of(u32 node, u32 start) { return (u64(node) << 32) | start; }

// The deepest nesting of parens a frameless expression is made of.
constexpr u32 MAX_PURE_DEPTH = 8;

// Moves on whenever a unit is retired or a shared unit's binding dropped:
// the units ops keep are found again.
extern UnitGen g_unit_gen;

// The unit leaves the cache (its code changed, or its block was freed).
void retire(Unit* u);
// The unit's guards failed MAX_MISSES times: it leaves the cache, to be made
// again from the values its words hold now, unless its block's units were
// made again so MAX_MISSED times already (the words keep changing): it then
// stays, each failed guard handing its expression to the reference.
void retire_missed(Unit* u);
void delete_unit(Unit* u);

// Marks the unit's calls that the call op runs at once (O_CALL's e).
void mark_direct_calls(Unit* u);

inline void release(Unit* u) {
  if (--u->active == 0 && u->retired) delete_unit(u);
}

// The unit's cells, checked after the code epoch moved: true when they are
// unchanged (the unit then takes the new epoch).
bool still_valid(Unit* u);
// The unit the cache holds at once for a function's body when it runs that
// body as it stands (its code unchanged, bound as the body is), found
// without changing anything: no unit made, joined, bound or retired (null:
// unit_for_body finds it).
Unit* ready_body_unit(const Cell* body);

// The unit for the block: the one in the cache while its code is unchanged,
// else a new one (null: the block is left to the reference).
Unit* unit_for(const Cell* block);

// Copies of a block (the bodies of functions copied into objects made from
// a prototype, and the blocks nested in them) share its unit: body_shape is
// what two such blocks have alike (0: never); shared_unit finds a unit
// compiled for a block of that shape whose cells the block given matches,
// and adds the block to its bindings (null: none, or the blocks differ;
// *bind: the binding; idle: only a unit no activation runs; alike: also a
// unit whose cells are bound to the same contexts as the block's, which
// only a function's body joins). note_shape makes a body's unit one its shape finds
// (the last SHAPE_UNITS of them); forget_shape drops it (the unit left the
// cache); forget_shapes drops all; shape_units tells how many units the
// shape has, shape_full that it has as many as it keeps.
u64 body_shape(const Cell* body);
Unit* shared_unit(const Cell* body, u64 shape, u32* bind, bool idle, bool alike);
void note_shape(Unit* u, u64 shape);
void forget_shape(const Unit* u);
void forget_shapes();
u32 shape_units(u64 shape);
bool shape_full(u64 shape);
// The shared unit's cells bound as the binding's body's are (false: an
// activation runs it, bound as it is). The generation stays: what the
// units' ops keep of it they check with bound_to.
bool bind_unit(Unit* u, u32 bind);
// The copies of the shared unit's blocks' cells bound as the unit is, before
// they are compared with its blocks.
void sync_cells(Unit* u);
// The binding is dropped (its body changed or was freed); moves g_unit_gen.
void drop_binding(Unit* u, u32 bind);
// The unit's blocks were bound anew in place, their words now naming other
// object contexts, one for one: its cells are bound so too and it takes the
// code epoch (false: they changed otherwise, or the unit cannot be rebound).
bool rebound_in_place(Unit* u);
// Whether the blocks the binding names all survived the collection.
bool binding_live(const Unit* u, u32 bind);

// The collector's callbacks: units of freed blocks leave the cache; nodes
// moved, so every unit goes.
void sweep_units();
void forget_nodes();

// The function an op! value was made from, as a call takes it.
inline Cell op_function(const Cell* op) {
  Cell fn = *op;
  set_type(&fn, Type((op->header >> 16) & 0xFF));
  fn.header &= 0xFF;
  return fn;
}

}  // namespace qel::interp::compiled
