// block!: the buffer helpers, mold and form with their new lines and
// indentation, comparison, the modifying actions, path steps, copy and
// make/to; then find and select with their refinements, sort (with user
// comparators that raise, allocate and collect), the set operations, and a
// hash! whose table must follow every edit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/function.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/typeset.hpp"
#include "datatypes/word.hpp"
#include "datatypes/ownership.hpp"
#include "runtime/actions.hpp"
#include "runtime/collector.hpp"
#include "runtime/cycles.hpp"
#include "runtime/error.hpp"
#include "runtime/hash.hpp"
#include "runtime/memory.hpp"
#include "runtime/roots.hpp"
#include "runtime/stack.hpp"
#include "tests/unit/test_support.hpp"

namespace block_test {

using namespace qel;
using namespace qel::test;

namespace {

// Collections may run at any allocation (at every one under QEL_GC_STRESS).
class Blocks : public test::RuntimeTest {
 protected:
  void SetUp() override {
    // An outer frame, so that closing the frames a test opens never empties
    // the call stack (which would reset the arguments stack).
    stack::mark(1, 0, stack::FRAME_NATIVE);
    // Several tests end by checking that cycles::depth() is 0. Resetting here keeps an entry left
    // by an earlier test, for example one whose action raised midway, from being counted in this
    // one.
    cycles::reset();
  }
};

// The refinements of the actions the tables call, in their stack order.
const std::map<Action, std::vector<std::string>> kRefinements = {
    {ACT_find, {"part", "only", "case", "same", "any", "with", "skip", "last", "reverse", "tail", "match"}},
    {ACT_select, {"part", "only", "case", "same", "any", "with", "skip", "last", "reverse"}},
    {ACT_sort, {"case", "skip", "compare", "part", "all", "reverse", "stable"}},
    {ACT_append, {"part", "only", "dup"}},
    {ACT_insert, {"part", "only", "dup"}},
    {ACT_change, {"part", "only", "dup"}},
    {ACT_copy, {"part", "deep", "types"}},
    {ACT_take, {"part", "deep", "last"}},
};

// Calls the action's stack entry as the interpreter does: the arguments, then
// each refinement's flag and arguments. `refs` is Qel text of refinements,
// each followed by its arguments; the cells of `more` are further arguments of
// the last of them. The result is pushed in the caller's frame.
Cell* call(Action a, const std::vector<const Cell*>& args, const std::string& refs = "",
           const std::vector<const Cell*>& more = {}) {
  // at() throws for an action that has no row in the table. Actions such as put, trim and swap are
  // therefore called straight through their handlers in the tests below.
  const std::vector<std::string>& names = kRefinements.at(a);
  // Which refinements are given, and the positions in `given` of their arguments.
  Cell* given = load_all(refs);
  // One slot for each refinement of the action, in stack order. An empty optional means the
  // refinement was not given; a present but empty vector means it was given without arguments. The
  // two cases lead to different offsets later on.
  std::vector<std::optional<std::vector<u32>>> used(names.size());
  i32 last = -1;
  for (u32 i = 0; i < cell_count(given); ++i) {
    const Cell* c = cell_at(given, i);
    if (type_of(c) != TYPE_REFINEMENT) {
      EXPECT_GE(last, 0) << refs;
      if (last >= 0) used[size_t(last)]->push_back(i);
      continue;
    }
    auto it = std::find(names.begin(), names.end(), spelling(c));
    EXPECT_NE(it, names.end()) << spelling(c);
    // From here on, plain values belong to this refinement. After the loop `last` still names the
    // refinement written last in the text, which is the one that receives the cells of `more`.
    last = i32(it - names.begin());
    used[size_t(last)].emplace();
  }
  // An offset of -1 tells the action that the refinement was not given. The rest are filled in as
  // the flags are pushed.
  std::vector<i32> offsets(names.size(), -1);
  // The new frame makes stack::base the slot of the first argument, which the offsets are measured
  // from.
  stack::mark(2, 0, stack::FRAME_NATIVE);
  for (const Cell* c : args) stack::push_cell(c);
  for (size_t k = 0; k < names.size(); ++k) {
    if (!used[k]) continue;
    bool extra = i32(k) == last && !more.empty();
    Cell* flag = make_logic(stack::push(), true);
    // The offset points at the refinement's first argument, or at its flag when it has none. For
    // append with "/part 1 /dup 2" the two arguments take slots 0 and 1, the /part flag 2 and its
    // count 3, the /dup flag 4 and its count 5, so the offsets are 3, -1 and 5. For "/only" alone
    // the flag sits in slot 2 and the offset is 2.
    offsets[k] = i32(flag - stack::base) + (used[k]->empty() && !extra ? 0 : 1);
    for (u32 i : *used[k]) stack::push_cell(cell_at(given, i));
    if (extra) {
      for (const Cell* c : more) stack::push_cell(c);
    }
  }
  actions::entry(a)(offsets.data());
  // The action leaves its answer in the frame's first slot, over the series argument. It is copied
  // to a local before the frame is unwound, because only then can it be pushed into the caller's
  // frame.
  Cell result = *stack::base;
  stack::unwind();
  return stack::push_cell(&result);
}

// The action on a series given as text and a value (or none), in one line:
// its answer molded, or "!" and the id of the error it raised.
std::string run_with(Action a, const char* series, const Cell* value, const std::string& refs = "") {
  return attempt([&] {
    Cell* s = load(series);
    // Without a value only the series is pushed, so the refinement flags start at slot 1 instead
    // of 2. Sort is called this way.
    if (!value) return molded(call(a, {s}, refs));
    return molded(call(a, {s, value}, refs));
  });
}
// The same with the value given as text.
std::string run(Action a, const char* series, const char* value, const std::string& refs = "") {
  // The value is loaded here, outside the attempt in run_with, so an error from loading this text
  // does not come back as the answer of the action.
  return run_with(a, series, value ? load(value) : nullptr, refs);
}

}  // namespace

// ---- helpers --------------------------------------------------------------------------

TEST_F(Blocks, PositionsPastTheTail) {
  Cell* b = load("[1 2 3]");
  Cell* other = stack::push_cell(b);
  set_series_index(other, 3);
  block::clear_at(b, 1);  // another value sharing the buffer cut it
  // The length is plain subtraction without clamping: one cell is left and the index is 3, so 1 -
  // 3 gives -2. For the same reason is_tail, asked next, does not yet take the position for the
  // tail.
  EXPECT_EQ(block::length_from_index(other), -2);
  EXPECT_FALSE(block::is_tail(other));
  // Asking for the cells pulls the stale index back to the tail, from 3 to 1, which the next two
  // checks read. The checks above must come first, since they need the index as it was.
  EXPECT_EQ(block::head_cell(other), block::tail_cell(other));
  EXPECT_EQ(series_index(other), 1);
  EXPECT_TRUE(block::is_tail(other));
  // Index 5 lies far beyond the single remaining cell. Cloning from there has to give an empty
  // block and not a negative count of cells.
  Cell* beyond = stack::push_cell(b);
  set_series_index(beyond, 5);
  EXPECT_EQ(molded(block::clone(beyond, true, true)), "[]");
  EXPECT_TRUE(block::next(other)) << "next at the tail stays and answers true";
  EXPECT_EQ(series_index(other), 1);
  set_series_index(b, 0);
  // The block has one cell, so the step from 0 to 1 arrives at the tail, and the answer is true
  // just as it was for the value that already stood there.
  EXPECT_TRUE(block::next(b));
  EXPECT_EQ(series_index(b), 1);
}

TEST_F(Blocks, CloneFindWordSelectAndRemoveKey) {
  Cell* empty = load("[]");
  Cell* c = block::clone(empty, false, false);
  EXPECT_EQ(molded(c), "[]");
  EXPECT_EQ(mem::buffer_of(series_node(c))->size, 16u) << "room for one cell";

  // Deep: nested block! values get buffers of their own (with all_blocks the
  // parens and paths too); a hash! keeps sharing; headers stay.
  Cell* src = load("[a [b [c]] (d) x/y\n[e]]");
  Cell* h = load("[z]");
  // A hash! is made here by retagging a loaded block and then building a table over the same
  // buffer. The tag and the table belong together, so both are set before the value is used.
  set_type(h, TYPE_HASH);
  set_series_extra(h, hash::make(4, series_node(h), hash::KIND_BLOCK, 0));
  block::append_copy(src, h);
  // The nested blocks must get new buffers in both rounds. Parens and paths must do so only when
  // `all` is true, which is why those two checks compare their result with `all` itself.
  for (bool all : {false, true}) {
    Cell* d = block::clone(src, true, all);
    EXPECT_EQ(block::length_from_index(d), 6);
    mem::Buffer* sb = mem::buffer_of(series_node(src));
    mem::Buffer* db = mem::buffer_of(series_node(d));
    EXPECT_NE(series_node(&db->cells()[1]), series_node(&sb->cells()[1])) << "nested block";
    EXPECT_NE(series_node(&mem::buffer_of(series_node(&db->cells()[1]))->cells()[1]),
              series_node(&mem::buffer_of(series_node(&sb->cells()[1]))->cells()[1])) << "two levels down";
    EXPECT_EQ(series_node(&db->cells()[2]) != series_node(&sb->cells()[2]), all) << "paren";
    EXPECT_EQ(series_node(&db->cells()[3]) != series_node(&sb->cells()[3]), all) << "path";
    EXPECT_TRUE(has_new_line(db->cells() + 4));
    EXPECT_EQ(series_node(&db->cells()[5]), series_node(&sb->cells()[5])) << "hash!";
  }
  // A block that holds itself cannot be cloned deep.
  Cell* loop = load("[1]");
  // The appended cell refers to the buffer it is stored in, so following nested blocks downwards
  // would not end. The deep clone has to notice this and raise.
  block::append_copy(loop, loop);
  EXPECT_EQ(attempt([&] { return molded(block::clone(loop, true, false)); }), "!no-cycle");

  // find_word answers the cell after the word. Here b matches B when case is ignored and yields 2,
  // while c stands last with nothing after it, so it yields none just like the absent zz.
  Cell* kv = load("[a 1 B 2 c]");
  struct WordCase { const char* word; bool case_; const char* found; };
  for (WordCase w : {WordCase{"b", false, "2"}, WordCase{"b", true, "none"}, WordCase{"B", true, "2"},
                     WordCase{"c", false, "none"}, WordCase{"zz", false, "none"}}) {
    Cell word{TYPE_WORD, 0, symbol::make(w.word), u32(-1)};
    EXPECT_EQ(molded(block::find_word(kv, &word, w.case_)), w.found) << w.word << " " << w.case_;
  }
  Cell* pairs = load("[\"k\" 1 x 2 y]");
  Cell* key = load("\"K\"");
  EXPECT_EQ(molded(block::select_key(pairs, key)), "1");
  Cell* y = load("y");
  EXPECT_EQ(molded(block::select_key(pairs, y)), "none");
  // From index 2 the key "k" lies behind the position. The first removal, with its third argument
  // false, does not find it; with true it does, and `before` reports that the removed cell stood
  // ahead of the position, which a caller needs to correct an index.
  set_series_index(pairs, 2);
  bool before = true;
  EXPECT_FALSE(block::remove_key(pairs, key, false));
  EXPECT_TRUE(block::remove_key(pairs, key, true, &before));
  EXPECT_TRUE(before);
  EXPECT_TRUE(block::remove_key(pairs, y, false, &before));
  EXPECT_FALSE(before);
  set_series_index(pairs, 0);
  // Only the key's own cell is removed and its value stays. The cells "k" 1 x 2 y lose "k" and
  // then y, which leaves 1 x 2.
  EXPECT_EQ(molded(pairs), "[1 x 2]");
}

TEST_F(Blocks, AppendingAndInsertingHelpers) {
  Cell* b = load("[1 2]");
  // Inserting at the position also moves the block past what was inserted: x takes index 0 and the
  // position becomes 1, then a and b take 1 and 2 and it becomes 3. Appending works at the tail
  // wherever the position is.
  block::insert_value(b, load("x"), true, true);
  EXPECT_EQ(series_index(b), 1);
  block::insert_block(b, load("[a b]"));
  EXPECT_EQ(series_index(b), 3);
  block::append_block(b, load("[z]"));
  set_series_index(b, 0);
  EXPECT_EQ(molded(b), "[x a b 1 2 z]");
  // A block inserted into itself copies the cells it had.
  Cell* self = load("[1 2 3]");
  Cell* from = stack::push_cell(self);
  set_series_index(from, 1);
  // `from` shares the buffer and starts at 2, so its cells 2 and 3 go in at the head. The
  // insertion shifts those very cells to the right, so they must not be read from their old places
  // afterwards.
  block::insert_block(self, from);
  set_series_index(self, 0);
  EXPECT_EQ(molded(self), "[2 3 1 2 3]");
  // The stack forms.
  stack::mark(2, 0, stack::FRAME_NATIVE);
  Cell* target = stack::push_cell(load("[]"));
  stack::mark(3, 0, stack::FRAME_NATIVE);
  // The single 7 serves both calls below: append_last and insert_last each add it without
  // consuming it, which accounts for the two 7s in the result.
  make_integer(stack::push(), 7);
  block::append_last();
  block::insert_last();
  stack::unwind();
  make_integer(stack::push(), 9);
  // base is pointed at the block by hand, because append_next takes the block it works on from
  // there. Appending the 9 then completes the expected 7 7 9.
  stack::base = target;
  block::append_next();
  set_series_index(target, 0);
  EXPECT_EQ(molded(target), "[7 7 9]");
}

// ---- mold, form, compare ------------------------------------------------------------------

TEST_F(Blocks, MoldWritesNewLinesAndIndentation) {
  // `only` leaves out the outer brackets along with the line breaks next to them, and `flat`
  // writes spaces where the cells carry new-line marks. Each nesting level indents by four spaces,
  // but only if the first cell of the block starts a line: [a, new line, b] keeps b at the margin.
  struct Case { const char* text; bool only, flat; const char* mold; };
  const Case cases[] = {
      {"[a\nb]", false, false, "[a\nb]"},
      {"[\na b]", false, false, "[\n    a b\n]"},
      {"[x [\na b]]", false, false, "[x [\n    a b\n]]"},
      {"[\na [\nb]]", false, false, "[\n    a [\n        b\n    ]\n]"},
      {"[\na\nb]", true, false, "a\nb"},
      {"[\na\nb]", false, true, "[a b]"},
      {"[1 [2 (3 x/y)] 'w w: :w /w]", false, false, "[1 [2 (3 x/y)] 'w w: :w /w]"},
      {"[]", false, false, "[]"},
      {"[a b]", true, false, "a b"},
  };
  for (const Case& c : cases) {
    Cell* v = load(c.text);
    EXPECT_EQ(molded(v, {.only = c.only, .flat = c.flat}), c.mold) << c.text;
  }
  // A /part budget stops the cells once it is spent; at 0 before the first.
  Cell* v = load("[aaa bbb ccc]");
  // The budget counts characters of output, brackets and spaces included. Six are enough for the
  // bracket, aaa, the space and one letter of bbb, so a word may be cut in the middle.
  EXPECT_EQ(molded(v, {}, 6), "[aaa b");
  // The buffer's cell lives on the stack, where the collector can see it, since molding may
  // allocate and so start a collection.
  Cell* buf = make_none(stack::push());
  string::make_at(buf, 16, 1);
  Cell part = integer_cell(0);
  EXPECT_EQ(block::mold_each(v, buf, false, false, false, &part, 0, 0), 0);
  EXPECT_EQ(string::to_utf8(buf), "");
}

TEST_F(Blocks, CyclesFormAndSpaces) {
  Cell* b = load("[1 2]");
  // The block now holds itself as its last cell. Mold prints the inner occurrence as [...], with
  // the brackets of its own type, and form as a bare ellipsis, where both would otherwise recurse
  // without end.
  block::append_copy(b, b);
  EXPECT_EQ(molded(b), "[1 2 [...]]");
  EXPECT_EQ(formed(b), "1 2 ...");
  Cell* p = load("(1)");
  block::append_copy(p, p);
  EXPECT_EQ(molded(p), "(1 (...))");
  // Form drops the brackets and quotes of nested values and joins the parts with spaces, but a
  // path keeps its slash.
  EXPECT_EQ(formed(load("[1 \"a\" [b c] x/y]")), "1 a b c x/y");
  EXPECT_EQ(formed(load("[\"a^/\" b \"c^-\" d]")), "a\nb c\td") << "no space after a line feed or tab";
  // Each value entered while molding or forming must have been left again. A leftover entry would
  // make a later mold take an ordinary block for a cycle.
  EXPECT_EQ(cycles::depth(), 0u);
}

TEST_F(Blocks, Comparison) {
  // `want` is a sign, or the marker for values that cannot be ordered against each other. Equality
  // may answer at once when the lengths differ, while an ordering needs to know which side comes
  // first. The path pairs show that a path and a lit-path are incomparable for COMP_EQUAL but
  // match for COMP_FIND.
  struct Case { const char* a; const char* b; i32 op; i32 want; };
  const Case cases[] = {
      {"[1 2]", "[1 2 3]", COMP_EQUAL, 1},          // lengths differ: unequal at once
      {"[1 2]", "[1 2 3]", COMP_LESSER, -1},        // shorter orders first
      {"[1 \"a\"]", "[1 2]", COMP_LESSER, -1},      // string! (7) before integer! (11)
      {"[1]", "[]", COMP_SORT, 1},
      {"[]", "[1]", COMP_SORT, -1},                 // and the other way round
      {"[]", "[]", COMP_EQUAL, 0},
      {"[a b]", "[A b]", COMP_EQUAL, 0},
      {"[a b]", "[A b]", COMP_STRICT_EQUAL, 1},
      {"[a b]", "[a c]", COMP_SORT, -1},
      {"[a]", "(a)", COMP_EQUAL, COMPARE_INCOMPARABLE},
      {"a/b", "'a/b", COMP_EQUAL, COMPARE_INCOMPARABLE},
      {"a/b", "'a/b", COMP_FIND, 0},
      {"'a/b", "a/b", COMP_STRICT_EQUAL_WORD, 0},
  };
  for (const Case& c : cases) {
    Cell* a = load(c.a);
    Cell* b = load(c.b);
    i32 got = actions::handler<act::Compare>(a, ACT_compare)(a, b, c.op);
    // Only the sign of an ordering matters, so its size is reduced to -1, 0 or 1. The incomparable
    // marker is kept as it is, since reducing it would make it look like an ordinary result.
    if (got != COMPARE_INCOMPARABLE) got = (got > 0) - (got < 0);
    EXPECT_EQ(got, c.want) << c.a << " " << c.b << " op " << c.op;
  }
  // Blocks that hold each other compare without endless recursion.
  Cell* x = load("[1]");
  Cell* y = load("[1]");
  block::append_copy(x, y);
  block::append_copy(y, x);
  EXPECT_EQ(block::compare_each(x, y, COMP_EQUAL), 0);
  EXPECT_EQ(block::compare_each(x, x, COMP_SAME), 0);
  Cell* nx = stack::push_cell(x);
  // COMP_SAME asks for the same position as well as the same buffer. nx shares the buffer of x but
  // stands at index 1, so the two are not the same.
  set_series_index(nx, 1);
  EXPECT_EQ(block::compare_each(x, nx, COMP_SAME), -1);
  EXPECT_EQ(cycles::depth(), 0u);
}

// ---- modifying actions --------------------------------------------------------------------

TEST_F(Blocks, AppendInsertAndChange) {
  // `answer` is what the action returns and `whole` the series from its head afterwards. Append
  // answers the block, insert the position after the new cells, change the position after the
  // replaced part. For append and insert /part limits the cells taken from the value, whereas for
  // change it counts the cells of the series to replace: /part 1 with [a b] puts two cells in
  // place of one.
  struct Case { Action a; const char* series; const char* value; const char* refs; const char* answer; const char* whole; };
  const Case cases[] = {
      {ACT_append, "[1 2]", "[3 4]", "", "[1 2 3 4]", "[1 2 3 4]"},
      {ACT_append, "[1 2]", "[3 4]", "/only", "[1 2 [3 4]]", "[1 2 [3 4]]"},
      {ACT_append, "[]", "x", "/dup 3", "[x x x]", "[x x x]"},
      {ACT_append, "[]", "[a b]", "/part 1 /dup 2", "[a a]", "[a a]"},
      {ACT_append, "[1]", "[a b]", "/part -1", "[1 a b]", "[1 a b]"},
      {ACT_append, "[1]", "[a b]", "/part 9", "[1 a b]", "[1 a b]"},
      {ACT_append, "[1]", "[]", "", "[1]", "[1]"},
      {ACT_append, "[1]", "x", "/dup 0", "[1]", "[1]"},
      {ACT_insert, "[1 2]", "[a b]", "", "[1 2]", "[a b 1 2]"},
      {ACT_insert, "[1 2]", "[a b]", "/dup 2", "[1 2]", "[a b a b 1 2]"},
      {ACT_insert, "[1 2]", "x", "/only", "[1 2]", "[x 1 2]"},
      {ACT_change, "[1 2 3]", "[a b]", "", "[3]", "[a b 3]"},
      {ACT_change, "[1 2 3]", "[a b]", "/part 1", "[2 3]", "[a b 2 3]"},
      {ACT_change, "[1 2 3]", "[a b]", "/part 3", "[]", "[a b]"},
      {ACT_change, "[1 2 3]", "x", "/dup 2", "[3]", "[x x 3]"},
      {ACT_change, "[1 2 3]", "[]", "/part 2", "[3]", "[3]"},
  };
  for (const Case& c : cases) {
    std::string got = attempt([&] {
      Cell* s = load(c.series);
      Cell* r = call(c.a, {s, load(c.value)}, c.refs);
      // The result is a cell of its own, so moving the series back to its head does not disturb
      // the position that is molded as the answer.
      set_series_index(s, 0);
      return molded(r) + " | " + molded(s);
    });
    EXPECT_EQ(got, std::string(c.answer) + " | " + c.whole) << c.series << " " << c.value << " " << c.refs;
  }
  // A block given to itself: its cells as they were before the change.
  struct SelfCase { Action a; i32 target_index, source_index; const char* whole; };
  // Both values share one buffer. Take the change at index 1 with the whole block as value:
  // copying forward in place would write 1 over the 2 and then read that 1 again as the second
  // source cell, spreading 1s. The expected 1 1 2 3 needs the source cells as they were.
  for (SelfCase c : {SelfCase{ACT_append, 0, 0, "[1 2 3 1 2 3]"}, SelfCase{ACT_insert, 0, 1, "[2 3 1 2 3]"},
                     SelfCase{ACT_insert, 3, 0, "[1 2 3 1 2 3]"}, SelfCase{ACT_change, 0, 2, "[3 2 3]"},
                     SelfCase{ACT_change, 1, 0, "[1 1 2 3]"}}) {
    Cell* s = load("[1 2 3]");
    Cell* v = stack::push_cell(s);
    set_series_index(s, c.target_index);
    set_series_index(v, c.source_index);
    call(c.a, {s, v});
    set_series_index(s, 0);
    EXPECT_EQ(molded(s), c.whole) << c.a << " " << c.target_index << " " << c.source_index;
  }
}

TEST_F(Blocks, PutTakeTrimSwapAndPathSteps) {
  // A missing key is appended with its value, and a key standing last gains one. Putting "ABC"
  // where "abc" stands leaves the old string in place, because the two are equal when case is
  // ignored, yet the answer is still the value given. A block used as a key matches by content.
  struct PutCase { const char* block; const char* key; const char* value; const char* whole; };
  for (PutCase c : {PutCase{"[a 1]", "b", "2", "[a 1 b 2]"}, PutCase{"[a 1]", "a", "5", "[a 5]"},
                    PutCase{"[a]", "a", "5", "[a 5]"},
                    PutCase{"[k \"abc\"]", "k", "\"ABC\"", "[k \"abc\"]"},
                    PutCase{"[[x] 1]", "[x]", "2", "[[x] 2]"}}) {
    Cell* b = load(c.block);
    Cell* r = actions::handler<act::Put>(b, ACT_put)(b, load(c.key), load(c.value), false);
    EXPECT_EQ(molded(r), c.value);
    EXPECT_EQ(molded(b), c.whole) << c.block << " " << c.key;
  }
  // Without /part the taken cell itself is the answer, and with it a block is, even for a single
  // cell. /last /part 2 takes the two final cells in their original order, so it gives [2 3] and
  // not [3 2].
  struct TakeCase { const char* block; const char* refs; const char* answer; const char* left; };
  for (TakeCase c : {TakeCase{"[1 2 3]", "", "1", "[2 3]"}, TakeCase{"[1 2 3]", "/part 1", "[1]", "[2 3]"},
                     TakeCase{"[1 2 3]", "/last", "3", "[1 2]"}, TakeCase{"[]", "", "none", "[]"},
                     TakeCase{"[1 2 3]", "/last /part 2", "[2 3]", "[1]"}}) {
    Cell* b = load(c.block);
    EXPECT_EQ(molded(call(ACT_take, {b}, c.refs)), c.answer) << c.block << " " << c.refs;
    EXPECT_EQ(molded(b), c.left);
  }
  // take/deep copies the series it takes.
  Cell* nested = load("[[x] 2]");
  // The node is noted before the take, because afterwards the cell is no longer in the block to
  // compare with.
  u32 inner = series_node(&mem::buffer_of(series_node(nested))->cells()[0]);
  Cell* taken = call(ACT_take, {nested}, "/part 1 /deep");
  EXPECT_EQ(molded(taken), "[[x]]");
  EXPECT_NE(series_node(&mem::buffer_of(series_node(taken))->cells()[0]), inner);

  Cell* t = load("[1 #(none) 2 #(none) #(none)]");
  // With all options off, trim removes the none values wherever they stand, the one between 1 and
  // 2 included.
  actions::handler<act::Trim>(t, ACT_trim)(t, false, false, false, false, false, nullptr);
  EXPECT_EQ(molded(t), "[1 2]");

  Cell* x = load("[1 2]");
  Cell* y = load("[a b]");
  // Swap exchanges the cells at the two positions, here the 1 at the head of x with the b at index
  // 1 of y.
  set_series_index(y, 1);
  actions::handler<act::Binary>(x, ACT_swap)(x, y);
  set_series_index(y, 0);
  EXPECT_EQ(molded(x) + molded(y), "[b 2][a 1]");
  set_series_index(y, 2);
  actions::handler<act::Binary>(x, ACT_swap)(x, y);
  EXPECT_EQ(molded(x), "[b 2]") << "nothing at the tail";
  Cell n = integer_cell(1);
  EXPECT_EQ(attempt([&] { return molded(actions::handler<act::Binary>(x, ACT_swap)(x, &n)); }), "!invalid-arg");

  // A null `value` reads the step and any other writes it. A word selects the cell after its
  // match, ignoring case, and an integer selects by position from 1. Reading past the end gives
  // none, but writing there raises. Writing to an absent word raises another error than writing to
  // a word that has no cell after it.
  struct PathCase { const char* block; const char* element; const char* value; const char* answer; const char* whole; };
  const PathCase steps[] = {
      {"[c 10]", "c", nullptr, "10", "[c 10]"},
      {"[c 10]", "2", nullptr, "10", "[c 10]"},
      {"[c 10]", "3", nullptr, "none", "[c 10]"},
      {"[C 10]", "c", nullptr, "10", "[C 10]"},
      {"[\"k\" 10]", "\"k\"", nullptr, "10", "[\"k\" 10]"},
      {"[c 10]", "c", "5", "5", "[c 5]"},
      {"[c 10]", "1", "5", "5", "[5 10]"},
      {"[c 10]", "d", "5", "!bad-path-set", "[c 10]"},
      {"[x c]", "c", "5", "!out-of-range", "[x c]"},
      {"[c 10]", "9", "5", "!out-of-range", "[c 10]"},
  };
  for (const PathCase& c : steps) {
    Cell* b = load(c.block);
    std::string got = attempt([&] {
      PathStep step{nullptr, 1, true, false, false};
      Cell* v = c.value ? load(c.value) : nullptr;
      return molded(actions::eval_path(b, load(c.element), v, step));
    });
    EXPECT_EQ(got, c.answer) << c.block << "/" << c.element;
    // The block was loaded outside the attempt, so it can still be inspected after an error. A
    // write that raised must have left it unchanged.
    EXPECT_EQ(molded(b), c.whole);
  }
}

TEST_F(Blocks, CopyShallowDeepAndByType) {
  Cell* src = load("[\"a\" [b [c]] x/y 1]");
  // Looks at the i-th cell of the whole buffer, whatever the position of the block, and may only
  // be used on cells that hold a series.
  auto node_at = [](const Cell* b, u32 i) { return series_node(&mem::buffer_of(series_node(b))->cells()[i]); };
  // `types`, when given, is a typeset for the last refinement (/types).
  struct Case { const char* refs; bool text, block, inner, path; std::vector<Type> types = {}; };
  const Case cases[] = {
      {"", false, false, false, false},
      {"/deep", true, true, true, true},
      {"/types #(string!)", true, false, false, false},
      {"/types #(block!)", false, true, false, false},
      {"/deep /types #(block!)", false, true, true, false},
      {"/deep /types", false, true, true, true, {TYPE_BLOCK, TYPE_PATH}},
  };
  for (const Case& c : cases) {
    Cell* r = c.types.empty() ? call(ACT_copy, {src}, c.refs)
                              : call(ACT_copy, {src}, c.refs, {typeset_of(c.types)});
    // Whether a nested series is copied or shared, the contents mold alike. The difference shows
    // only in the nodes compared below.
    EXPECT_EQ(molded(r), molded(src)) << c.refs;
    EXPECT_EQ(node_at(r, 0) != node_at(src, 0), c.text) << c.refs;
    EXPECT_EQ(node_at(r, 1) != node_at(src, 1), c.block) << c.refs;
    EXPECT_EQ(series_node(&mem::buffer_of(node_at(r, 1))->cells()[1]) != series_node(&mem::buffer_of(node_at(src, 1))->cells()[1]),
              c.inner) << c.refs;
    EXPECT_EQ(node_at(r, 2) != node_at(src, 2), c.path) << c.refs;
  }
  EXPECT_EQ(molded(call(ACT_copy, {src}, "/part 2")), "[\"a\" [b [c]]]");
  Cell* loop = load("[1]");
  block::append_copy(loop, loop);
  EXPECT_EQ(attempt([&] { return molded(call(ACT_copy, {loop}, "/deep")); }), "!no-cycle");
  // The shallow copy has a buffer of its own whose second cell still refers to the original.
  // Molding therefore goes from the copy into the original and meets a cycle one level further
  // down than for the original itself.
  EXPECT_EQ(molded(call(ACT_copy, {loop})), "[1 [1 [...]]]");
  EXPECT_EQ(cycles::depth(), 0u);
}

TEST_F(Blocks, MakeAndTo) {
  Cell proto;
  make_datatype(&proto, TYPE_BLOCK);
  // Make takes a number as a size to reserve, and a negative one counts as nothing; to wraps the
  // number in a block. A string is refused by make but loaded as source text by to, so "1 [a] b"
  // gives three values.
  struct Case { bool make; const char* spec; const char* result; };
  const Case cases[] = {
      {true, "0", "[]"}, {true, "-5", "[]"}, {true, "[1 (2)]", "[1 (2)]"}, {true, "\"x\"", "!bad-make-arg"},
      {true, "x", "!bad-make-arg"}, {false, "5", "[5]"}, {false, "(1 2)", "[1 2]"}, {false, "x/y", "[x y]"},
      {false, "\"1 [a] b\"", "[1 [a] b]"},
  };
  for (const Case& c : cases) {
    std::string got = attempt([&] {
      Cell* spec = load(c.spec);
      return molded(c.make ? actions::make(&proto, spec) : actions::to(&proto, spec));
    });
    EXPECT_EQ(got, c.result) << c.make << " " << c.spec;
  }
  // A typeset keeps no order of insertion, so the datatypes come out in the set's own order and
  // not as they are listed here.
  EXPECT_EQ(molded(actions::to(&proto, typeset_of({TYPE_INTEGER, TYPE_BLOCK}))), "[block! integer!]");
  Cell* big = load("[]");
  // The 40 is a number of cells, so the buffer needs at least 40 times 16 bytes although the new
  // block is empty.
  EXPECT_GE(mem::buffer_of(series_node(actions::make(&proto, load("40"))))->size, 40u * 16);
  (void)big;
}

TEST_F(Blocks, OwnedBlocksReportTheirChanges) {
  ChangeEvents owned;
  // An event reads as its name, the index from 0 and the number of cells. The block stands at 1 of
  // three cells, so append reports index 3, the tail, while sort and trim report the two cells
  // from index 1. The counts before and after can differ: change with /part 1 announces one cell
  // and then reports the two it wrote.
  struct Case { const char* name; std::function<void(Cell*)> op; std::vector<std::string> events; };
  const Case cases[] = {
      {"append", [](Cell* b) { call(ACT_append, {b, load("[x y]")}); }, {"append 3 2", "appended 3 2"}},
      {"insert", [](Cell* b) { call(ACT_insert, {b, load("x")}, "/dup 3"); }, {"insert 1 3", "inserted 1 3"}},
      // One value at a time (the first may grow the block, the second finds room).
      {"append one", [](Cell* b) { call(ACT_append, {b, load("x")}); call(ACT_append, {b, load("y")}); },
       {"append 3 1", "appended 3 1", "append 4 1", "appended 4 1"}},
      {"insert one", [](Cell* b) { call(ACT_insert, {b, load("x")}); call(ACT_insert, {b, load("y")}); },
       {"insert 1 1", "inserted 1 1", "insert 1 1", "inserted 1 1"}},
      {"change", [](Cell* b) { call(ACT_change, {b, load("[x y]")}, "/part 1"); }, {"change 1 1", "changed 1 2"}},
      {"put", [](Cell* b) { actions::handler<act::Put>(b, ACT_put)(b, load("z"), load("9"), false); },
       {"put 1 1", "put-ed 1 1"}},
      // take/last names the last cell, the one that goes.
      {"take", [](Cell* b) { call(ACT_take, {b}, "/last"); }, {"take 2 1", "taken 2 1"}},
      {"trim", [](Cell* b) { actions::handler<act::Trim>(b, ACT_trim)(b, false, false, false, false, false, nullptr); },
       {"trim 1 2", "trimmed 1 2"}},
      {"sort", [](Cell* b) { call(ACT_sort, {b}); }, {"sort 1 2", "sorted 1 2"}},
      {"swap", [](Cell* b) { actions::handler<act::Binary>(b, ACT_swap)(b, load("[q]")); }, {"swap 1 1", "swaped 1 1"}},
  };
  for (const Case& c : cases) {
    Cell* b = load("[a z 1]");
    set_series_index(b, 1);
    ownership::bind_entry(b, owned.owner(), owned.field());
    // Cleared after the binding, so that just the events of the operation count. The comparison
    // covers the whole list, so a missing, repeated or misplaced event fails too.
    owned.events.clear();
    c.op(b);
    EXPECT_EQ(owned.events, c.events) << c.name;
  }
}

// ---- find and select ------------------------------------------------------------------

TEST_F(Blocks, FindWithEveryRefinement) {
  // A block value is searched as a run of cells and a datatype matches by type, unless /only asks
  // for the value itself. /tail answers the position after the match, or after its whole record
  // with /skip. /skip tests record starts only: in [a 1 b 2] with size 2 these are 0 and 2, so 1
  // is not found.
  struct Case { const char* block; const char* value; const char* refs; const char* answer; };
  const Case cases[] = {
      {"[1 2 3]", "3", "", "[3]"},
      {"[1 2 3]", "3", "/tail", "[]"},
      {"[1 2 3]", "[2 3]", "", "[2 3]"},
      {"[1 2 3]", "[2 3]", "/tail", "[]"},
      {"[1 [2 3] 2 3]", "[2 3]", "/only", "[[2 3] 2 3]"},
      {"[1 2 3]", "[2 4]", "", "none"},
      {"[1 2 3]", "[3 4]", "", "none"},
      {"[1 2 3]", "[]", "", "[1 2 3]"},
      {"[a 1 \"x\"]", "#(integer!)", "", "[1 \"x\"]"},
      {"[a #(integer!) 1]", "#(integer!)", "/only", "[integer! 1]"},
      {"[a 1 b 2]", "b", "/skip 2", "[b 2]"},
      {"[a 1 b 2]", "1", "/skip 2", "none"},
      {"[a 1 b 2]", "b", "/skip 2 /tail", "[]"},
      {"[a b c d]", "b", "/skip 0", "!out-of-range"},
      {"[a b c d]", "b", "/skip x", "!invalid-refine-arg"},
      {"[1 2 1]", "1", "/last", "[1]"},
      {"[1 2 1 2]", "1", "/last /tail", "[2]"},
      {"[1 2 1 2]", "[1 2]", "/last", "[1 2]"},
      // /last with /skip walks back over the records, from the last one's start.
      {"[a 1 b 2 a 3]", "a", "/last /skip 2", "[a 3]"},
      {"[a b 1 a b 2 x a b]", "[a b]", "/last /skip 3", "[a b 2 x a b]"},
      {"[a 1 b 2 a 3 a 4]", "a", "/last /skip 2 /part 6", "[a 3 a 4]"},
      {"[1 2 3 4]", "2", "/part 1", "none"},
      {"[1 2 3 4]", "1", "/part 1", "[1 2 3 4]"},
      {"[1 2 3 4]", "3", "/part 3", "[3 4]"},
      {"[1 2 3 4]", "4", "/part 3", "none"},
      {"[1 2 3 4]", "1", "/part 0", "none"},
      {"[1 2 3 4]", "1", "/part x", "!invalid-refine-arg"},
      {"[a A]", "A", "", "[a A]"},
      {"[a A]", "A", "/case", "[A]"},
      {"[a 'a]", "'a", "/case", "['a]"},
      {"[1 2 3]", "2", "/match", "none"},
      {"[1 2 3]", "1", "/match /tail", "[2 3]"},
      {"[1 2 3]", "[1 2]", "/match", "[1 2 3]"},
      {"[a b c d]", "[c d]", "/match", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(ACT_find, c.block, c.value, c.refs), c.answer) << c.block << " " << c.value << " " << c.refs;
  }
  EXPECT_EQ(run_with(ACT_find, "[a 1 \"x\"]", typeset_of({TYPE_STRING, TYPE_INTEGER})), "[1 \"x\"]");
  // From a position: at the tail nothing is found, unless searching back.
  struct AtCase { const char* block; i32 index; const char* value; const char* refs; const char* answer; };
  // A reverse search begins with the cell before the position: from index 2 of [1 2 1 3] the 1 at
  // index 2 is passed over and the one at 0 found. An index beyond the tail, such as 9, works like
  // the tail. With /skip 2 from index 6 the records tried start at 4, 2 and 0.
  const AtCase at[] = {
      {"[1 2 1]", 3, "1", "", "none"},
      {"[1 2 1]", 3, "1", "/reverse", "[1]"},
      {"[1 2 1]", 9, "1", "/reverse", "[1]"},
      {"[1 2 1 3]", 2, "1", "/reverse", "[1 2 1 3]"},
      {"[1 2 1 3]", 2, "1", "/reverse /tail", "[2 1 3]"},
      {"[1 2 3]", 0, "1", "/reverse", "none"},
      {"[1 2 3 1 2 3]", 5, "[1 2]", "/reverse", "[1 2 3]"},
      // /reverse with /skip walks back over the records before the position.
      {"[a 1 b 2 a 3]", 6, "a", "/reverse /skip 2", "[a 3]"},
      {"[a 1 b 2 a 3]", 4, "a", "/reverse /skip 2", "[a 1 b 2 a 3]"},
      {"[a 1 b 2 a 3]", 5, "a", "/reverse /skip 2", "none"},  // records at 3 and 1
      {"[a b 1 a b 2]", 6, "[a b]", "/reverse /skip 3", "[a b 2]"},
      {"[a b 1 a b 2]", 6, "[b 1]", "/reverse /skip 3", "none"},
      {"[1 2 3 4]", 1, "3", "/part 2", "[3 4]"},
      {"[x a 1 b 2 a 3]", 1, "a", "/last /skip 2", "[a 3]"},  // the records start at the position
  };
  for (const AtCase& c : at) {
    std::string got = attempt([&] {
      Cell* s = load(c.block);
      set_series_index(s, c.index);
      return molded(call(ACT_find, {s, load(c.value)}, c.refs));
    });
    EXPECT_EQ(got, c.answer) << c.block << " @" << c.index << " " << c.value << " " << c.refs;
  }
  // /part as a series of the same buffer, and of another one.
  Cell* s = load("[1 2 3 4]");
  Cell* limit = stack::push_cell(s);
  // A limit given as a series includes its own cell. At index 2 it admits starts at 0, 1 and 2,
  // just as /part 3 does in the table above, so 3 is found and 4 is not.
  set_series_index(limit, 2);
  Cell three = integer_cell(3), four = integer_cell(4);
  Cell* r = actions::handler<act::Find>(s, ACT_find)(s, &three, {.part = limit});
  EXPECT_EQ(molded(r), "[3 4]") << "the limit cell still counts as a start";
  r = actions::handler<act::Find>(s, ACT_find)(s, &four, {.part = limit});
  EXPECT_EQ(molded(r), "none");
}

TEST_F(Blocks, Select) {
  // Select answers the cell after the match, which for a block value is the one after the whole
  // run. A match at the end gives none. The last row finds the 1 by its type, and so answers the
  // datatype stored after it.
  struct Case { const char* block; const char* value; const char* refs; const char* answer; };
  const Case cases[] = {
      {"[a 1]", "a", "", "1"},
      {"[x a]", "a", "", "none"},
      {"[a b c]", "[a b]", "", "c"},
      {"[[a b] c]", "[a b]", "/only", "c"},
      {"[a 1 1 a b 2]", "a", "/skip 2", "1"},
      {"[a 1 b 2 a 3]", "a", "/last", "3"},
      {"[a 1 b 2 a 3]", "a", "/last /skip 2", "3"},
      {"[a 1 b 2 a 3]", "b", "/last /skip 2", "2"},
      {"[k 1 K 2]", "K", "/case", "2"},
      {"[1 #(integer!) 2]", "#(integer!)", "", "integer!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(ACT_select, c.block, c.value, c.refs), c.answer) << c.block << " " << c.value << " " << c.refs;
  }
}

// ---- sort ---------------------------------------------------------------------------------

TEST_F(Blocks, SortWithEveryRefinement) {
  // With /skip the records compare by their first cell, by the field /compare names counting from
  // 1, or by all fields with /all. The length must divide into whole records. /all and a numeric
  // /compare need /skip and exclude each other. An empty block is answered before these checks, as
  // the last row shows.
  struct Case { const char* block; const char* refs; const char* answer; };
  const Case cases[] = {
      {"[3 1 2]", "", "[1 2 3]"},
      {"[3 1 2]", "/reverse", "[3 2 1]"},
      {"[c A b a B]", "/stable", "[A a b B c]"},
      {"[c A b a B]", "/case", "[A B a b c]"},
      {"[a 3 b 1]", "/skip 2 /compare 2", "[b 1 a 3]"},
      {"[a 3 b 1 a 0]", "/skip 2 /stable", "[a 3 a 0 b 1]"},
      {"[a 3 b 1 a 0]", "/skip 2 /all", "[a 0 a 3 b 1]"},
      {"[a 3 b 1 a 0]", "/skip 2 /all /reverse", "[b 1 a 3 a 0]"},
      {"[4 3 2 1]", "/part 2", "[3 4 2 1]"},
      {"[4 3 2 1]", "/part 9", "[1 2 3 4]"},
      {"[4 3 2 1]", "/part 0", "[4 3 2 1]"},
      {"[1 a \"s\" 2 b]", "", "[\"s\" 1 2 a b]"},  // other types order by type id
      {"[1 2 3 4 5]", "/skip 3", "!invalid-refine-arg"},
      {"[1 2]", "/skip 0", "!invalid-refine-arg"},
      {"[1 2]", "/skip x", "!invalid-refine-arg"},
      {"[1 2]", "/all", "!bad-refines"},
      {"[1 2]", "/compare 1", "!bad-refines"},
      {"[1 2]", "/skip 2 /all /compare 1", "!bad-refines"},
      {"[1 2]", "/skip 2 /compare 3", "!out-of-range"},
      {"[1 2]", "/skip 2 /compare 0", "!out-of-range"},
      {"[1 2]", "/compare x", "!invalid-refine-arg"},
      {"[1 2]", "/part x", "!invalid-refine-arg"},
      {"[]", "/skip 0 /all", "[]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(ACT_sort, c.block, nullptr, c.refs), c.answer) << c.block << " " << c.refs;
  }
  // A negative /part sorts the cells before the position and answers the
  // block from the first of them; with too few cells before, nothing.
  struct AtCase { i32 index; const char* refs; const char* answer; const char* whole; };
  // From index 3 of [5 3 2 1 0], /part -2 covers the 3 and 2 at indexes 1 and 2. They become 2 3,
  // and the answer starts at index 1. From index 1 there is just one cell before, so nothing
  // moves.
  for (AtCase c : {AtCase{3, "/part -2", "[2 3 1 0]", "[5 2 3 1 0]"}, AtCase{1, "/part -2", "[5 3 2 1 0]", "[5 3 2 1 0]"},
                   AtCase{1, "", "[0 1 2 3]", "[5 0 1 2 3]"}}) {
    Cell* s = load("[5 3 2 1 0]");
    set_series_index(s, c.index);
    Cell* r = call(ACT_sort, {s}, c.refs);
    EXPECT_EQ(molded(r), c.answer) << c.index << " " << c.refs;
    set_series_index(s, 0);
    EXPECT_EQ(molded(s), c.whole);
  }
  Cell* s = load("[1 2]");
  set_series_index(s, 1);
  // Going back 5 from index 1 would lead to -4, so the position of the answer is held at the head.
  EXPECT_EQ(series_index(call(ACT_sort, {s}, "/part -5")), 0);
}

TEST_F(Blocks, StableSortKeepsEqualRecordsWithEveryRefinement) {
  // Records [key tag]: keys repeat; the tags tell equal records apart.
  std::mt19937 rng(99);
  std::string text = "[";
  std::vector<std::pair<i32, i32>> model;
  for (i32 i = 0; i < 300; ++i) {
    // Seven possible keys over 300 records guarantee many equal ones. The tag rises with the
    // original order, so equal keys must come out with rising tags.
    i32 key = i32(rng() % 7);
    model.push_back({key, i});
    text += std::to_string(key) + " " + std::to_string(i) + " ";
  }
  text += "]";
  const char* refinement_sets[] = {
      "/skip 2", "/skip 2 /reverse", "/skip 2 /compare 1", "/skip 2 /compare 1 /reverse", "/skip 2 /case",
      "/skip 2 /part 200", "/skip 2 /case /reverse /part 400",
  };
  for (const char* refs : refinement_sets) {
    // A fresh block for each set of refinements, as the sort works in place and the next round
    // would otherwise start from sorted records.
    Cell* s = load(text.c_str());
    std::string r = std::string(refs) + " /stable";
    call(ACT_sort, {s}, r);
    size_t records = model.size();
    size_t part = std::string(refs).find("/part ");
    // /part counts cells and a record has two, so /part 200 covers the first 100 records. Only
    // these are compared with the model.
    if (part != std::string::npos) records = size_t(std::stoi(std::string(refs).substr(part + 6))) / 2;
    bool reverse = std::string(refs).find("/reverse") != std::string::npos;
    std::vector<std::pair<i32, i32>> want(model.begin(), model.begin() + i64(records));
    // The reversed model uses the opposite comparison instead of turning a sorted list round.
    // Turning it round would also reverse the equal records, whereas a stable sort keeps their
    // original order in both directions.
    std::stable_sort(want.begin(), want.end(), [&](auto& x, auto& y) {
      return reverse ? x.first > y.first : x.first < y.first;
    });
    mem::Buffer* b = mem::buffer_of(series_node(s));
    std::vector<std::pair<i32, i32>> got;
    for (size_t i = 0; i < records; ++i) got.push_back({int_of(b->cells() + 2 * i), int_of(b->cells() + 2 * i + 1)});
    EXPECT_EQ(got, want) << refs;
  }
}

TEST_F(Blocks, UserComparatorThroughTheInterpreter) {
  // Without the double, a function! runs through the interpreter, its locals
  // filled after the two arguments. [a b /local t] [t: a t] answers its first
  // argument: the later of the two records compared, or with /reverse the
  // earlier one; true puts the first record after the second.
  Cell* spec = load("[a b /local t]");
  Cell* body = load("[t: a t]");
  function::push(spec, body, 0, 0, 0, 0);
  Cell* fn = stack::last();
  struct Case { const char* block; bool reverse; const char* sorted; };
  for (Case c : {Case{"[#(true) #(false)]", false, "[true false]"}, Case{"[#(false) #(true)]", false, "[true false]"},
                 Case{"[#(false) #(true)]", true, "[false true]"}, Case{"[#(true) #(false)]", true, "[false true]"}}) {
    Cell* s = load(c.block);
    // Each call of the comparator pushes arguments and leaves a result. The top must be back where
    // it was after the sort, or the stack would grow with the number of comparisons.
    Cell* top = stack::top;
    actions::handler<act::Sort>(s, ACT_sort)(s, false, nullptr, fn, nullptr, false, c.reverse, true);
    EXPECT_EQ(stack::top, top);
    EXPECT_EQ(molded(s), c.sorted) << c.block << " " << c.reverse;
  }
}

// ---- set operations --------------------------------------------------------------------------

TEST_F(Blocks, SetOperations) {
  // A `skip` of 0 stands for no /skip and is passed as a null pointer, while -1 is passed on and
  // must raise. With records of two only their first cells are compared and the first set's record
  // wins: the union of [a 1] and [a 2 b 3] keeps a 1. In the intersection row the a of the second
  // set is the second cell of its record, so it is no key.
  struct Case { i32 op; const char* a; const char* b; i32 skip; bool case_; const char* result; };
  const Case cases[] = {
      {OP_UNION, "[1 2]", "[2 3]", 0, false, "[1 2 3]"},
      {OP_INTERSECT, "[1 2]", "[2 3]", 0, false, "[2]"},
      {OP_EXCLUDE, "[1 2]", "[2 3]", 0, false, "[1]"},
      {OP_DIFFERENCE, "[1 2]", "[2 3]", 0, false, "[1 3]"},
      {OP_UNIQUE, "[1 1 2 1]", nullptr, 0, false, "[1 2]"},
      {OP_UNION, "[a 1]", "[a 2 b 3]", 2, false, "[a 1 b 3]"},
      {OP_INTERSECT, "[a 1 b 2]", "[b 5 c 6 1 a]", 2, false, "[b 2]"},
      {OP_UNIQUE, "[a 1 a 2 b 3 b]", nullptr, 2, false, "[a 1 b 3]"},
      {OP_UNION, "[a A]", "[b]", 0, false, "[a b]"},
      {OP_UNION, "[a A]", "[b]", 0, true, "[a A b]"},
      {OP_UNION, "[\"x\" \"X\"]", "[]", 0, false, "[\"x\"]"},
      {OP_UNION, "[[1] [1] [2]]", "[[2]]", 0, false, "[[1] [2]]"},
      {OP_EXCLUDE, "[[1] x [2]]", "[[2]]", 0, false, "[[1] x]"},
      {OP_UNION, "[1]", "[2]", -1, false, "!invalid-refine-arg"},
  };
  for (const Case& c : cases) {
    std::string got = attempt([&] {
      stack::mark(2, 0, stack::FRAME_NATIVE);
      load(c.a);  // the two sets are the frame's first two cells
      load(c.b ? c.b : "[]");
      Cell skip = integer_cell(c.skip);
      block::do_set_op(c.case_, c.skip ? &skip : nullptr, c.op);
      // The operation leaves its result in the frame's first cell, over the first set, so it is
      // molded before the frame is unwound.
      std::string s = molded(stack::base);
      stack::unwind();
      return s;
    });
    EXPECT_EQ(got, c.result) << c.op << " " << c.a << " " << (c.b ? c.b : "");
  }
}

// ---- hash! --------------------------------------------------------------------------------

TEST_F(Blocks, HashTableFollowsEveryEdit) {
  // A hash! value edited through the block and series handlers, against a
  // model: after each edit every key is found through the table where the
  // model has it first.
  Cell* h = load("[1 2 3 4 5 6 7 8]");
  set_type(h, TYPE_HASH);
  set_series_extra(h, hash::make(8, series_node(h), hash::KIND_BLOCK, 0));
  // The hash! value goes through the handlers of block!, so those must notice its type and keep
  // the table in step.
  auto handler = [](Action a) { return types::table[TYPE_BLOCK][a]; };
  std::mt19937 rng(3);
  // Each edit gets its own cell over the shared buffer. The handlers may move that cell's index,
  // while h stays at the head and goes on giving the full length.
  auto at = [&](i32 i) {
    Cell* v = stack::push_cell(h);
    set_series_index(v, i);
    return v;
  };
  for (int step = 0; step < 200; ++step) {
    i32 len = block::length_from_index(h);
    // An empty series has no cell to choose, and taking a remainder by 0 must be avoided, so the
    // index is then 0. The edits that need an existing cell also test `len` themselves.
    i32 i = len ? i32(rng() % u32(len)) : 0;
    // Twelve possible values for a short series make duplicates common. This matters because the
    // table must lead to the first of several equal cells, and an edit can change which one that
    // is.
    Cell x = integer_cell(i32(rng() % 12));
    Cell two = integer_cell(2);
    switch (rng() % 9) {
      case 0: reinterpret_cast<act::Insert>(handler(ACT_insert))(at(i), &x, -1, false, 2, false); break;
      case 1: reinterpret_cast<act::Insert>(handler(ACT_append))(at(i), &x, -1, false, 1, true); break;
      case 2: if (len) series::remove(at(i), &two, nullptr); break;
      case 3: series::reverse(at(i), nullptr, nullptr); break;
      case 4: if (len) series::take(at(i), &two, false, rng() % 2); break;
      case 5: if (len) series::poke(at(i), 1, nullptr, &x); break;
      case 6: { Cell* t = at(i32(rng() % u32(len + 1))); if (len) series::move(at(i), t, &two); break; }
      case 7: reinterpret_cast<act::Change>(handler(ACT_change))(at(i), &x, 1, true, 1); break;
      case 8: reinterpret_cast<act::Sort>(handler(ACT_sort))(at(i), false, nullptr, nullptr, nullptr, false,
                                                             rng() % 2, false); break;
    }
    // Drops the cells pushed during this step but keeps h, the first of them all, on the stack.
    // Otherwise 200 steps would pile up their positions and results.
    stack::top = h + 1;
    mem::Buffer* b = mem::buffer_of(series_node(h));
    std::vector<i32> model;
    // The model is read back from the buffer after the edit. The loop thus checks that the table
    // agrees with the cells, and not that the edit itself produced the right ones.
    for (const Cell* c = b->cells(); c < b->cell_tail(); ++c) model.push_back(int_of(c));
    for (i32 v = 0; v < 12; ++v) {
      Cell key = integer_cell(v);
      Cell* found = hash::get(series_extra(h), &key, 0, 1, COMP_EQUAL, false, false);
      auto first = std::find(model.begin(), model.end(), v);
      i32 want = first == model.end() ? -1 : i32(first - model.begin());
      i32 got = found ? i32(found - mem::buffer_of(series_node(h))->cells()) : -1;
      // An assertion and not an expectation, because once the table is wrong the later steps would
      // build on it and bury the first failing step under others.
      ASSERT_EQ(got, want) << "step " << step << " value " << v;
    }
  }
  // find on a hash! answers through its table, consistently with a block.
  Cell* blk = load("[a 1 b 2 a 3]");
  Cell* hv = stack::push_cell(blk);
  // The hash! gets a copy of the buffer, and the table is built after the node is set, so that it
  // refers to the cells of the copy and blk remains an ordinary block.
  set_series_node(hv, mem::copy_series_buffer(series_node(blk)));
  set_type(hv, TYPE_HASH);
  set_series_extra(hv, hash::make(6, series_node(hv), hash::KIND_BLOCK, 0));
  for (const char* refs : {"", "/skip 2", "/skip 2 /tail", "/last", "/last /tail", "/tail"}) {
    Cell* a = call(ACT_find, {blk, load("a")}, refs);
    std::string from_block = molded(a);
    // A copy of the cell is searched, so hv is still at its head for the next set of refinements
    // even if find moves the value it is given.
    Cell* hb = stack::push_cell(hv);
    Cell skip2 = integer_cell(2);
    Cell* r = reinterpret_cast<act::Find>(handler(ACT_find))(
        hb, load("a"),
        {.skip = std::string(refs).find("skip") != std::string::npos ? &skip2 : nullptr,
         .last = std::string(refs).find("last") != std::string::npos,
         .tail = std::string(refs).find("tail") != std::string::npos});
    // Retagged as a block so that both results mold in the same form, and a difference can only
    // come from the position found.
    set_type(r, TYPE_BLOCK);
    EXPECT_EQ(molded(r), from_block) << refs;
  }
}

}  // namespace block_test
