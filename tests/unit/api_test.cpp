// The native API: invoke roots what it is given before anything allocates,
// leaves the stack as it found it, and answers its result where asked;
// Values scopes drop what was pushed inside them.
#include <gtest/gtest.h>

#include "datatypes/native.hpp"
#include "datatypes/word.hpp"
#include "runtime/actions.hpp"
#include "runtime/api.hpp"
#include "runtime/collector.hpp"
#include "runtime/error.hpp"
#include "tests/unit/test_support.hpp"

namespace api_test {

using namespace qel;
using namespace qel::test;

namespace {

class ApiTest : public RuntimeTest {
 protected:
  void SetUp() override { stack::mark(1, 0, stack::FRAME_NATIVE); }
};

// Collects at every allocation for its lifetime.
struct Stress {
  Guard collecting;
  bool saved = gc::stress;
  Stress() { gc::stress = true; }
  ~Stress() { gc::stress = saved; }
};

TEST_F(ApiTest, InvokeRootsItsInputsAndLeavesTheStackAsItWas) {
  // [a b] [b]: the arguments are blocks made just
  // before and held only in C++ locals: invoke copies them onto the stack
  // before its first allocation (the argument descriptor, the frame).
  Cell* fn = make_function("[a b]", "[b]");
  api::Values out(1);
  Stress stress;
  Cell args[2] = {*load("[1 2]"), *load("[\"three\" [4]]")};
  stack::pop(2);  // the loaded blocks now live only in the locals
  Cell* top = stack::top;
  ASSERT_EQ(api::invoke(fn, args, 2, out[0]), 0u);
  EXPECT_EQ(stack::top, top);
  EXPECT_EQ(molded(out[0]), "[\"three\" [4]]");
  // Missing arguments are none.
  ASSERT_EQ(api::invoke(fn, args, 1, out[0]), 0u);
  EXPECT_TRUE(is_none(out[0]));
}

TEST_F(ApiTest, TypesAreCheckedUnlessAskedNotToAndFinalArgumentsCanBeReadBack) {
  // The datatype words are set by the boot program, which tests do not run.
  Cell integer_word = word_cell("integer!"), integer_type = datatype_cell(TYPE_INTEGER);
  word::set(&integer_word, &integer_type);
  Cell* fn = make_function("[a [integer!]]", "[a: 5]");
  api::Values out(2);
  Cell text = *load("\"x\"");
  EXPECT_EQ(raised([&] { api::invoke(fn, &text, 1, out[0]); }), Err::script_expect_arg);
  api::CallOptions o;
  o.check_types = false;
  o.args_after = out[1];
  ASSERT_EQ(api::invoke(fn, &text, 1, out[0], o), 0u);
  EXPECT_EQ(int_of(out[0]), 5);
  EXPECT_EQ(int_of(out[1]), 5) << "the argument slot as the function left it";
}

Cell logic_cell(bool on) {
  Cell c;
  make_logic(&c, on);
  return c;
}

TEST_F(ApiTest, RefinementsCanBeGivenAsLogicValuesFollowedByTheirArguments) {
  // The slots of the function's frame are read back: a, p, x, q, y (the
  // result, a, is left in the first).
  Cell* fn = make_function("[a /p x /q y]", "[a]");
  api::Values out(6);
  api::CallOptions o;
  o.refinements = true;
  const Cell one = integer_cell(1), two = integer_cell(2), three = integer_cell(3);
  const Cell on = logic_cell(true), off = logic_cell(false);
  struct Case {
    Cell given[5];
    const char* slots;
  };
  const Case cases[] = {
      {{one, on, two, off, three}, "[1 true 2 false none]"},  // the argument of one that is off is passed over
      {{one, off, two, on, three}, "[1 false none true 3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slots);
    o.args_after = out[1];
    ASSERT_EQ(api::invoke(fn, c.given, 5, out[0], o), 0u);
    EXPECT_EQ(molded(block_of({*out[1], *out[2], *out[3], *out[4], *out[5]})), c.slots);
  }
  o.args_after = nullptr;
  // Values missing at the end: the refinements off, their arguments none.
  const Cell short_given[2] = {one, on};
  ASSERT_EQ(api::invoke(make_function("[a /p x /q y]", "[x]"), short_given, 2, out[0], o), 0u);
  EXPECT_TRUE(is_none(out[0]));
  ASSERT_EQ(api::invoke(make_function("[a /p x /q y]", "[q]"), short_given, 2, out[0], o), 0u);
  EXPECT_EQ(molded(out[0]), "false");
  // A refinement's value must be a logic!.
  const Cell bad[3] = {one, two, three};
  auto r = caught([&] { api::invoke(fn, bad, 3, out[0], o); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_expect_arg);
  EXPECT_EQ(molded(&r->arg3), "p");
  // Without the option the values are the leading arguments alone.
  const Cell plain[3] = {one, on, two};
  o.refinements = false;
  o.args_after = out[1];
  ASSERT_EQ(api::invoke(fn, plain, 3, out[0], o), 0u);
  EXPECT_EQ(molded(block_of({*out[1], *out[2], *out[3]})), "[1 false none]");
}

TEST_F(ApiTest, AnActionGetsTheRefinementsGivenWhereItsEntryReadsThem) {
  // copy, its spec's types left to the table's
  Cell* fn = native::push(load("[value /part length /deep /types kinds]"), ACT_copy, TYPE_ACTION);
  api::Values out(1);
  api::CallOptions o;
  o.refinements = true;
  Cell text = *load("\"abcdef\"");
  Cell part[6] = {text, logic_cell(true), integer_cell(2), logic_cell(false), logic_cell(false), none_cell()};
  ASSERT_EQ(api::invoke(fn, part, 6, out[0], o), 0u);
  EXPECT_EQ(molded(out[0]), "\"ab\"");
  Cell whole[3] = {text, logic_cell(false), integer_cell(2)};
  ASSERT_EQ(api::invoke(fn, whole, 3, out[0], o), 0u);
  EXPECT_EQ(molded(out[0]), "\"abcdef\"");
}

TEST_F(ApiTest, ValuesDropWhatWasPushedInsideThem) {
  Cell* top = stack::top;
  {
    api::Values v(2);
    EXPECT_TRUE(is_none(v[0]) && is_none(v[1]));
    make_integer(stack::push(), 1);  // a callee's pushed answer
    EXPECT_EQ(stack::top, top + 3);
  }
  EXPECT_EQ(stack::top, top);
}

}  // namespace

}  // namespace api_test
