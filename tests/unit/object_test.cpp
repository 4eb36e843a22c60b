// object!: make, copy, merge, reflect, class ids, form and mold, comparison,
// path access, set and construct, and the on-change* and on-deep-change*
// events (the handlers' bodies call a native that records their frames;
// make's evaluation is a stand-in for the interpreter's).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/bitset.hpp"
#include "datatypes/context.hpp"
#include "datatypes/function.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/native.hpp"
#include "datatypes/object.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/api.hpp"
#include "eval/natives.hpp"
#include "datatypes/ownership.hpp"
#include "runtime/actions.hpp"
#include "runtime/collector.hpp"
#include "runtime/error.hpp"
#include "runtime/hash.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"
#include "tests/unit/test_support.hpp"

namespace object_test {

using namespace qel;
using namespace qel::test;

namespace {

// ---- stand-ins for the interpreter --------------------------------------------------

// One call of a change handler: the frame's word and cells.
struct Call {
  // Symbol name of the handler's frame, which tells an on-change* event from an on-deep-change*
  // one.
  std::string name;
  // Context carried by the handler's frame. The tests compare it with the context of the object
  // that owns the handler.
  u32 owner_ctx;
  // Copies of the handler's argument and local cells, in slot order. They are copied because the
  // stack region is given up once the handler returns, while the tests read them afterwards.
  std::vector<Cell> frame;
};
// Events in the order they fired. SetUp empties the list, and tests empty it again after setup
// assignments that fire handlers themselves. A push may reallocate the vector, so a reference into
// it must not be used after a further event.
std::vector<Call> g_calls;
std::function<void()> g_during_call;  // runs inside each handler call when set

// A native that the handlers' bodies call: it records the handler's frame,
// which lies below the frame of the handler's body and its own.
interp::Status record_call(const i32*) {
  // ctop points one past the newest frame, so the three frames from the top down are this native,
  // the body that called it, and the handler. The fixed offsets hold only while the body calls the
  // native directly, as handler_function arranges.
  const stack::Frame* self = stack::ctop - 1;
  const stack::Frame* body = stack::ctop - 2;
  const stack::Frame* handler = stack::ctop - 3;
  // A frame's prev_base is the offset of the base that was in force before it was entered. The
  // body's prev_base therefore marks the handler's first cell and the native's marks the end of
  // the handler's cells. With offsets 10 and 13, three cells are copied: word, old and new.
  g_calls.push_back({std::string(symbol::name(handler->symbol)), handler->ctx,
                     std::vector<Cell>(stack::bottom + body->prev_base, stack::bottom + self->prev_base)});
  // The hook runs after the call is recorded and before the handler returns, so it sees the object
  // exactly as it stands at the moment of the event.
  if (g_during_call) g_during_call();
  // A native leaves its result in the cell at stack::base. The events ignore what the handler
  // answers, so none will do.
  make_none(stack::base);
  return 0;
}

// A change handler with the spec, whose body records its calls.
Cell* handler_function(const char* spec) { return make_function(spec, "[record-handler-call]"); }

// Cells that a paren holding the integer k stands for in a spec evaluated by
// `evaluate` (functions and objects the tests made beforehand).
std::vector<const Cell*> g_fixtures;

// Evaluates what make needs of a spec: set-words (in a row) take the value
// after them, a paren (k) standing for fixture k.
void evaluate(const Cell* block) {
  // The node is kept rather than a cell pointer, because storing values can move buffers. The loop
  // looks the buffer up again through the node in each pass and works on a copy of the cell.
  u32 node = series_node(block);
  std::vector<Cell> pending;
  for (u32 i = u32(series_index(block)); i < mem::buffer_of(node)->used() / sizeof(Cell); ++i) {
    Cell c = mem::buffer_of(node)->cells()[i];
    // In a: b: 1 both set-words wait in pending, then both take 1. A set-word at the end of the
    // block with no value after it is dropped, so its field keeps what it had.
    if (type_of(&c) == TYPE_SET_WORD) {
      pending.push_back(c);
      continue;
    }
    // The paren must start with an integer that indexes g_fixtures, as there is no bounds check:
    // (1) takes the second fixture. The cell is copied, so a fixture that is a series or an object
    // is shared, not duplicated.
    if (type_of(&c) == TYPE_PAREN) {
      c = *g_fixtures[u32(int_of(mem::buffer_of(series_node(&c))->cells()))];
    }
    // Each word is written through its own binding, so the spec must already be bound to the new
    // object when this runs. Words used as values are not looked up: c: d stores the word d
    // itself.
    for (Cell& w : pending) context::set(&w, &c, word::context_of(&w), true);
    pending.clear();
  }
}

// Fixture that swaps the evaluation service for evaluate and gives the word record-handler-call
// its native. The state shared by the helpers is reset before each test, so events and fixtures do
// not leak from one test into the next.
class ObjectTest : public test::RuntimeTest {
 protected:
  void SetUp() override {
    // The static initialiser registers the native once per process and later tests reuse the id.
    // The word below is set again for every test, since it needs a native value made in that
    // test's runtime.
    static u32 id = natives::add(record_call);
    eval_ = api::services.do_block;
    Cell w = word_cell("record-handler-call");
    word::set(&w, native::push(load("[]"), id, TYPE_NATIVE));
    // Must come after the original pointer was saved in eval_, or TearDown would put evaluate back
    // instead of the real service.
    api::services.do_block = evaluate;
    g_calls.clear();
    g_fixtures.clear();
    g_during_call = nullptr;
  }
  void TearDown() override {
    api::services.do_block = eval_;
    g_during_call = nullptr;
    // The entries are plain pointers to cells owned elsewhere, so they are dropped before the
    // cells they name can go away.
    g_fixtures.clear();
  }

 private:
  void (*eval_)(const Cell* block) = nullptr;
};

// ---- objects -----------------------------------------------------------------------------

// make object! from a spec whose parens (k) stand for the fixtures given.
Cell* make_object(const char* spec, std::vector<const Cell*> fixtures = {}) {
  // Replaces the fixtures of the previous call, even with an empty list. The pointers have to stay
  // valid until object::make returns, because evaluate reads them while the spec is run.
  g_fixtures = std::move(fixtures);
  Cell proto;
  make_datatype(&proto, TYPE_OBJECT);
  return object::make(&proto, load(spec));
}

// Makes an object from an existing one as prototype. The fixtures are replaced in the same way as
// in make_object, so the numbers in the spec's parens start again at 0.
Cell* make_from(Cell* proto, const char* spec, std::vector<const Cell*> fixtures = {}) {
  g_fixtures = std::move(fixtures);
  return object::make(proto, load(spec));
}

// The value of the field (nullptr when absent).
Cell* field(const Cell* obj, const char* name) {
  // The field is looked up by symbol and the result points straight into the context's values.
  // Making or copying objects can move those values, so callers fetch the pointer again instead of
  // keeping it across such a call.
  Cell w = word_cell(name);
  i32 i = context::find_word(object::context_of(obj), word::symbol_of(&w), true);
  return i < 0 ? nullptr : context::slot(object::context_of(obj), u32(i));
}

// Assigns the field as a set-word does (firing on-change*).
void assign(const Cell* obj, const char* name, const Cell* value) {
  // The word has to be bound first, because context::set finds the slot through the binding. A
  // missing field fails the ASSERT, which leaves this helper but not the calling test.
  Cell w = word_cell(name);
  ASSERT_GE(context::bind_word(object::context_of(obj), &w), 0);
  context::set(&w, value, object::context_of(obj), true);
}

// The handler frame of a recorded call, as the test reads it.
const Cell& arg(u32 call, u32 i) { return g_calls.at(call).frame.at(i); }

// ---- make, copy and class ids ---------------------------------------------------------

TEST_F(ObjectTest, ClassIdsFollowWhetherWordsWereAdded) {
  Cell* o = make_object("[a: 1 b: 2]");
  i32 id = object::class_of(o);
  EXPECT_GT(id, 0);
  EXPECT_EQ(int_of(field(o, "a")), 1);
  EXPECT_EQ(int_of(reflect(o, "class")), id);

  // The spec names no new word, so the class id stays the same although the object has a context
  // of its own. Field a becomes 5 here and remains 1 in the prototype.
  Cell* same = make_from(o, "[a: 5]");  // only existing words
  EXPECT_EQ(object::class_of(same), id);
  EXPECT_EQ(int_of(field(same, "a")), 5);
  EXPECT_EQ(int_of(field(o, "a")), 1);
  EXPECT_NE(object::context_of(same), object::context_of(o));

  // Field c is new, so the object has the prototype's two words plus one and gets a different
  // class id.
  Cell* more = make_from(o, "[c: 3]");
  EXPECT_NE(object::class_of(more), id);
  EXPECT_EQ(context::word_count(object::context_of(more)), 3u);

  EXPECT_EQ(object::class_of(object::copy(o, false)), id);
  // construct with a prototype keeps the prototype's class id even though z is a new word. This
  // differs from make, which gave a new id for the added c above.
  EXPECT_EQ(object::class_of(object::construct(load("[z: 1]"), o, false)), id);
  Cell* fresh = object::construct(load("[z: 1]"), nullptr, false);
  EXPECT_NE(object::class_of(fresh), id);
  // Ids are handed out in rising order, so an object made later without a prototype has the larger
  // one.
  EXPECT_GT(object::class_of(fresh), object::class_of(more));

  Cell proto;
  make_datatype(&proto, TYPE_OBJECT);
  Cell one = integer_cell(1);
  // caught answers the raised error, or nothing when none was raised. The ASSERT before each use
  // of r keeps the test from reading an error that is not there.
  auto r = caught([&] { object::make(&proto, &one); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::syntax_malconstruct);
  EXPECT_EQ(int_of(&r->arg1), 1);
  // Assignments while the spec is evaluated are not reported as changes.
  EXPECT_EQ(cell_count(reflect(o, "changed")), 0u);
}

TEST_F(ObjectTest, MakeFromAPrototypeCopiesItsBlocksAndLeavesItsCodeBound) {
  // The word a inside code is also a field, so making the object binds it at both depths. That
  // binding is what the copy must redirect without touching the prototype.
  Cell* p = make_object("[a: 1 code: [a [a]] text: \"x\"]");
  Cell* code = field(p, "code");
  ASSERT_EQ(type_of(code), TYPE_BLOCK);
  EXPECT_EQ(word::context_of(cell_at(code, 0)), object::context_of(p));
  Cell* c = make_from(p, "[a: 2]");
  Cell* copy = field(c, "code");
  // The outer and the nested block must both be new. If the inner one were shared, rebinding it
  // for the new object would also change the prototype's code.
  EXPECT_NE(series_node(copy), series_node(field(p, "code")));
  EXPECT_NE(series_node(cell_at(copy, 1)), series_node(cell_at(field(p, "code"), 1)));
  // The new object's code refers to it, at every depth ...
  EXPECT_EQ(word::context_of(cell_at(copy, 0)), object::context_of(c));
  EXPECT_EQ(word::context_of(cell_at(cell_at(copy, 1), 0)), object::context_of(c));
  // ... and the prototype's still refers to the prototype.
  Cell* original = field(p, "code");
  EXPECT_EQ(word::context_of(cell_at(original, 0)), object::context_of(p));
  EXPECT_EQ(word::context_of(cell_at(cell_at(original, 1), 0)), object::context_of(p));
  EXPECT_NE(series_node(field(c, "text")), series_node(field(p, "text")));
}

TEST_F(ObjectTest, MakeWithAnObjectSpecMergesItsWordsAndValues) {
  // b exists in both objects, c and f only in the spec object. The merge therefore has four words
  // (a, b, c, f), keeps a from o1 and takes b from o2.
  Cell* o1 = make_object("[a: 1 b: [x]]");
  Cell* fn = make_function("[]", "[c]");
  Cell* o2 = make_object("[b: [y] c: 3 f: (0)]", {fn});
  Cell* m = object::make(o1, o2);
  EXPECT_NE(object::class_of(m), object::class_of(o1));  // words were added
  EXPECT_EQ(context::word_count(object::context_of(m)), 4u);
  EXPECT_EQ(int_of(field(m, "a")), 1);
  EXPECT_EQ(int_of(field(m, "c")), 3);
  Cell* b = field(m, "b");
  EXPECT_NE(series_node(b), series_node(field(o2, "b")));  // a copy of o2's block
  EXPECT_EQ(spelling(cell_at(b, 0)), "y");
  Cell* f = field(m, "f");
  ASSERT_EQ(type_of(f), TYPE_FUNCTION);
  EXPECT_NE(function::more_of(f), function::more_of(field(o2, "f")));  // remade for the new object
  // The word c in the function's body must refer to the merged object's c, not to the one in o2.
  // That is why the function is remade instead of its cell being copied.
  EXPECT_EQ(word::context_of(cell_at(function::more_cell(f, function::MORE_BODY), 0)), object::context_of(m));

  // The capital A matches the existing a whatever the case, so no word is added and the class id
  // is kept.
  Cell* o3 = make_object("[A: 7]");
  Cell* kept = object::make(o1, o3);
  EXPECT_EQ(object::class_of(kept), object::class_of(o1));
  EXPECT_EQ(int_of(field(kept, "a")), 7);
}

TEST_F(ObjectTest, CopyRemakesFunctionsAndCopiesDeepOnRequest) {
  Cell* inner = make_object("[i: 1]");
  // The body has one word for a field and one for an argument. Copying the object must move the
  // binding of n to the new object, and that of x to the remade function's own context.
  Cell* fn = make_function("[x]", "[n x]");
  Cell* o = make_object("[n: 1 f: (0) inner: (1) s: [1 2]]", {fn, inner});

  Cell* c = object::copy(o, false);
  EXPECT_NE(object::context_of(c), object::context_of(o));
  Cell* f = field(o, "f");  // read after the copy, which may move the values
  Cell* cf = field(c, "f");
  EXPECT_NE(function::more_of(cf), function::more_of(f));
  Cell* body = function::more_cell(cf, function::MORE_BODY);
  EXPECT_EQ(word::context_of(cell_at(body, 0)), object::context_of(c));   // n: the copy's field
  EXPECT_EQ(word::context_of(cell_at(body, 1)), function::context_of(cf));  // x: the argument
  // A copy that is not deep still shares series and inner objects with its source. Functions are
  // the exception, because their bodies have to reach the copy's fields.
  EXPECT_EQ(series_node(field(c, "s")), series_node(field(o, "s")));
  EXPECT_EQ(object::context_of(field(c, "inner")), object::context_of(inner));

  Cell* d = object::copy(o, true);
  EXPECT_NE(series_node(field(d, "s")), series_node(field(o, "s")));
  EXPECT_NE(object::context_of(field(d, "inner")), object::context_of(inner));
  EXPECT_EQ(int_of(field(field(d, "inner"), "i")), 1);

  // An object met again inside itself cannot be copied deep.
  Cell* loop = make_object("[me: none]");
  // Field me now holds the object itself. A deep copy would come back to it without end and raises
  // an error, while a shallow copy just takes over the reference.
  assign(loop, "me", loop);
  EXPECT_EQ(raised([&] { object::copy(loop, true); }), Err::internal_no_cycle);
  EXPECT_NE(object::context_of(object::copy(loop, false)), object::context_of(loop));

  Cell part = integer_cell(1);
  // The copy action is called directly with a part value. An object has no meaning for it, so the
  // call raises an error naming the refinement.
  auto r = caught([&] {
    Cell* result = make_none(stack::push());
    actions::handler<act::Copy>(o, ACT_copy)(o, result, &part, false, nullptr);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_invalid_refine_arg);
  EXPECT_EQ(spelling(&r->arg1), "part");

  // A function with no body block can be stored in an object, but copying that object has to
  // remake the function from its body, and so fails.
  function::push(load("[]"), nullptr, 0, 0, 0, 0);
  Cell* bodiless = stack::last();
  Cell* holder = make_object("[g: (0)]", {bodiless});
  EXPECT_EQ(raised([&] { object::copy(holder, false); }), Err::script_bad_func_def);
}

// ---- reflect, modify ------------------------------------------------------------------

TEST_F(ObjectTest, Reflect) {
  Cell* o = make_object("[a: 1 w: b p: x/y]");
  Cell* words = reflect(o, "words");
  ASSERT_EQ(cell_count(words), 3u);
  EXPECT_EQ(spelling(cell_at(words, 1)), "w");
  EXPECT_EQ(word::context_of(cell_at(words, 1)), object::context_of(o));
  Cell* values = reflect(o, "values");
  ASSERT_EQ(cell_count(values), 3u);
  EXPECT_EQ(int_of(cell_at(values, 0)), 1);
  EXPECT_EQ(type_of(cell_at(values, 1)), TYPE_WORD);
  Cell* body = reflect(o, "body");
  // Three fields give six cells, a set-word and a value for each. The word b and the path x/y come
  // out as lit-word and lit-path, so they stay distinct from words and paths meant to be
  // evaluated.
  ASSERT_EQ(cell_count(body), 6u);
  const Type types[] = {TYPE_SET_WORD, TYPE_INTEGER, TYPE_SET_WORD, TYPE_LIT_WORD, TYPE_SET_WORD,
                        TYPE_LIT_PATH};
  for (u32 i = 0; i < 6; ++i) EXPECT_EQ(type_of(cell_at(body, i)), types[i]) << i;
  EXPECT_FALSE(logic::flag(reflect(o, "owner")));
  EXPECT_FALSE(logic::flag(reflect(o, "events?")));

  Cell two = integer_cell(2);
  // An assignment after creation marks its field as changed, so reflecting changed answers one
  // word, a.
  assign(o, "a", &two);
  Cell* changed = reflect(o, "changed");
  ASSERT_EQ(cell_count(changed), 1u);
  EXPECT_EQ(spelling(cell_at(changed, 0)), "a");
  Cell field_word = word_cell("changed");
  Cell none;
  make_none(&none);
  // Modifying changed to none clears the marks. Another value, such as the integer 2 below, is
  // refused.
  actions::handler<act::Modify>(o, ACT_modify)(o, &field_word, &none, false);
  EXPECT_EQ(cell_count(reflect(o, "changed")), 0u);
  auto modify = actions::handler<act::Modify>(o, ACT_modify);
  auto r = caught([&] { modify(o, &field_word, &two, false); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_invalid_arg);
  EXPECT_EQ(raised([&] { reflect(o, "spec"); }), Err::internal_not_done);
}

// ---- form and mold ----------------------------------------------------------------------

TEST_F(ObjectTest, FormAndMold) {
  Cell* empty = make_object("[]");
  EXPECT_EQ(molded(empty), "make object! []");
  EXPECT_EQ(formed(empty), "");

  // c holds the word d unevaluated, which is why it molds as 'd.
  Cell* o = make_object("[a: 1 b: \"x\" c: d]");
  EXPECT_EQ(molded(o), "make object! [\n    a: 1\n    b: \"x\"\n    c: 'd\n]");
  EXPECT_EQ(formed(o), "a: 1\nb: \"x\"\nc: 'd");
  EXPECT_EQ(molded(o, {.flat = true}), "make object! [a: 1 b: \"x\" c: 'd]");
  // With only, the make object! wrapper goes and the indentation goes with it, leaving the same
  // text that form gives.
  EXPECT_EQ(molded(o, {.only = true}), "a: 1\nb: \"x\"\nc: 'd");

  Cell* inner = make_object("[b: 2]");
  Cell* outer = make_object("[a: 1 o: (0)]", {inner});
  EXPECT_EQ(molded(outer),
            "make object! [\n    a: 1\n    o: make object! [\n        b: 2\n    ]\n]");

  Cell* fn = handler_function("[word old new]");
  Cell* watched = make_object("[a: 1 on-change*: (0)]", {fn});
  // Handler fields are left out of mold and form unless all is set. An object whose single field
  // is a handler therefore molds like an empty one.
  EXPECT_EQ(molded(watched), "make object! [\n    a: 1\n]");
  EXPECT_EQ(formed(watched), "a: 1");
  std::string with_handlers = molded(watched, {.all = true});
  EXPECT_NE(with_handlers.find("on-change*: func [word old new]"), std::string::npos);
  Cell* only_handler = make_object("[on-change*: (0)]", {fn});
  EXPECT_EQ(molded(only_handler), "make object! []");

  Cell* loop = make_object("[me: none]");
  assign(loop, "me", loop);
  EXPECT_EQ(molded(loop), "make object! [\n    me: make object! [...]\n]");
  EXPECT_EQ(formed(loop), "me: make object! [...]");

  // With a part limit the walk stops once the budget is spent.
  Cell* long_one = make_object("[a: 1 b: 2 c: 3 d: 4]");
  // In the molded layout the opening line takes 15 characters with its newline and the indentation
  // 4 more. The limit of 20 is thus used up at the first field, and the walk must stop before it
  // reaches c.
  std::string cut = printed(long_one, true, {}, 20);
  EXPECT_EQ(cut.find("c:"), std::string::npos);
}

// ---- compare -----------------------------------------------------------------------------

TEST_F(ObjectTest, Compare) {
  Cell* o1 = make_object("[a: 1 b: 2]");
  Cell* o2 = make_object("[a: 1 b: 2]");
  Cell* o3 = make_object("[a: 1 b: 3]");
  Cell* fewer = make_object("[a: 1]");
  Cell* other_name = make_object("[a: 1 c: 2]");
  Cell* word_value = make_object("[a: 1 b: x]");
  Cell* lit_value = make_object("[a: 1 b: 'x]");
  Cell f;
  make_float(&f, 2.0);
  Cell* float_value = make_object("[a: 1 b: (0)]", {&f});
  EXPECT_TRUE(actions::compare(o1, o2, COMP_EQUAL));
  // Equality looks at words and values, while COMP_SAME asks for the very same object. Two objects
  // made from equal specs are equal but not the same.
  EXPECT_FALSE(actions::compare(o1, o2, COMP_SAME));
  EXPECT_TRUE(actions::compare(o1, o1, COMP_SAME));
  EXPECT_FALSE(actions::compare(o1, o3, COMP_EQUAL));
  EXPECT_TRUE(actions::compare(o1, o3, COMP_LESSER));
  EXPECT_TRUE(actions::compare(o1, fewer, COMP_LESSER));  // more words order first
  // Both objects have two fields with the values 1 and 2. They differ only in the name of the
  // second word, which is enough to make them unequal.
  EXPECT_FALSE(actions::compare(o1, other_name, COMP_EQUAL));
  // Equality is loose about the type of a value: the word x equals the lit-word 'x, and below the
  // integer 2 equals the float 2.0.
  EXPECT_TRUE(actions::compare(word_value, lit_value, COMP_EQUAL));
  EXPECT_TRUE(actions::compare(o1, float_value, COMP_EQUAL));
  Cell one = integer_cell(1);
  // A value of another type compares as unequal instead of raising an error.
  EXPECT_FALSE(actions::compare(o1, &one, COMP_EQUAL));
  EXPECT_TRUE(actions::compare(make_object("[]"), make_object("[]"), COMP_EQUAL));

  // Objects that contain themselves compare without looping.
  Cell* l1 = make_object("[me: none]");
  Cell* l2 = make_object("[me: none]");
  assign(l1, "me", l1);
  assign(l2, "me", l2);
  EXPECT_TRUE(actions::compare(l1, l2, COMP_EQUAL));
}

// ---- path access, select, put ------------------------------------------------------------

TEST_F(ObjectTest, PathAccess) {
  Cell* fn = handler_function("[word old new]");
  Cell* o = make_object("[a: 1 u: none on-change*: (0)]", {fn});
  // This assignment fires on-change* too, so the recorded calls are cleared afterwards. Otherwise
  // the count of one below would be two.
  assign(o, "u", &values::unset_cell);
  g_calls.clear();
  Cell* path = load("o/a");
  // The element is a copy on the stack, and evaluating the path binds that cell to the object it
  // was found in.
  Cell* element = stack::push_cell(cell_at(path, 1));
  PathStep step{path, 1, true, false, false};

  EXPECT_EQ(int_of(actions::eval_path(o, element, nullptr, step)), 1);
  EXPECT_EQ(word::context_of(element), object::context_of(o));  // rebound to the object
  Cell nine = integer_cell(9);
  // Passing a value turns the path access into an assignment. It goes through the same event as a
  // set-word, with old value 1 and new value 9.
  actions::eval_path(o, element, &nine, step);
  EXPECT_EQ(int_of(field(o, "a")), 9);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(int_of(&arg(0, 1)), 1);
  EXPECT_EQ(int_of(&arg(0, 2)), 9);

  Cell u = word_cell("u");
  auto r = caught([&] { actions::eval_path(o, &u, nullptr, step); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_unset_path);
  // A word the object lacks raises an error here, whereas select answers none for the same word.
  Cell absent = word_cell("zz");
  r = caught([&] { actions::eval_path(o, &absent, nullptr, step); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_invalid_path);
  EXPECT_EQ(spelling(&r->arg1), "zz");
  Cell two = integer_cell(2);
  EXPECT_EQ(raised([&] { actions::eval_path(o, &two, nullptr, step); }),
            Err::script_invalid_path);
  // self cannot be assigned through a path, although the object's context has a slot for it.
  Cell self = word_cell("self");
  EXPECT_EQ(raised([&] { actions::eval_path(o, &self, &two, step); }),
            Err::script_invalid_path);

  auto select = [&](Cell* key) {
    auto handler = actions::handler<act::Find>(o, ACT_select);
    return handler(o, key, {});
  };
  // select takes a lit-word and ignores case, so 'A finds field a, which was set to 9 above.
  Cell a = word_cell("A", TYPE_LIT_WORD);
  EXPECT_EQ(int_of(select(&a)), 9);
  EXPECT_TRUE(is_none(select(&absent)));
  r = caught([&] { select(&two); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_invalid_type);
  EXPECT_EQ(datatype_of(&r->arg1), TYPE_INTEGER);

  auto put = [&](Cell* key, Cell* value) {
    return actions::handler<act::Put>(o, ACT_put)(o, key, value, false);
  };
  g_calls.clear();
  Cell key = word_cell("a", TYPE_SET_WORD);
  put(&key, &two);
  EXPECT_EQ(int_of(field(o, "a")), 2);
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(raised([&] { put(&two, &two); }), Err::script_invalid_key_type);
  // put does not add words: a name the object lacks is an error, not a new field.
  EXPECT_EQ(raised([&] { put(&absent, &two); }), Err::script_invalid_path);
}

// ---- on-change* ------------------------------------------------------------------------

TEST_F(ObjectTest, AnObjectWithoutHandlersCallsNothing) {
  Cell* o = make_object("[a: 1]");
  // Zero means the object has no handler information, so assignments have no event to fire.
  EXPECT_EQ(object::on_set_of(o), 0u);
  Cell two = integer_cell(2);
  assign(o, "a", &two);
  EXPECT_EQ(int_of(field(o, "a")), 2);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(ObjectTest, OnChangeGetsTheWordOfTheObjectTheOldAndTheNewValue) {
  Cell* fn = handler_function("[word old new]");
  Cell* o = make_object("[a: 1 on-change*: (0)]", {fn});
  EXPECT_TRUE(logic::flag(reflect(o, "events?")));
  EXPECT_TRUE(g_calls.empty());  // nothing fires while the object is made
  Cell* derived = make_from(o, "[a: 2]");
  EXPECT_TRUE(g_calls.empty());  // nor while one is made from it
  EXPECT_NE(object::on_set_of(derived), 0u);
  // The hook checks the order of the steps: the new value is already in the field when the handler
  // runs, and the old one reaches it only as an argument.
  Cell five = integer_cell(5);
  g_during_call = [&] { EXPECT_EQ(int_of(field(o, "a")), 5); };  // stored before the call
  assign(o, "a", &five);
  ASSERT_EQ(g_calls.size(), 1u);
  const Call& c = g_calls[0];
  EXPECT_EQ(c.name, "on-change*");
  EXPECT_EQ(c.owner_ctx, object::context_of(o));
  ASSERT_EQ(c.frame.size(), 3u);
  EXPECT_EQ(spelling(&c.frame[0]), "a");
  EXPECT_EQ(word::context_of(&c.frame[0]), object::context_of(o));
  EXPECT_EQ(int_of(&c.frame[1]), 1);
  EXPECT_EQ(int_of(&c.frame[2]), 5);

  // A word bound elsewhere reaches the handler bound to the object.
  g_during_call = nullptr;
  Cell global_a = word_cell("a");
  Cell* old_value = stack::push_cell(&five);
  Cell* new_value = stack::push_cell(&five);
  Cell* w = stack::push_cell(&global_a);
  // Fires the event without storing anything. The handler receives a word bound to the object at
  // index 0, even though the word passed in was bound elsewhere.
  object::fire_on_change(o, w, old_value, new_value);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(word::context_of(&arg(1, 0)), object::context_of(o));
  EXPECT_EQ(word::index_of(&arg(1, 0)), 0);
}

TEST_F(ObjectTest, OnChangeFramesHoldTheHandlersLocalsAndNoticeAReplacedHandler) {
  Cell* plain = handler_function("[word old new]");
  Cell* with_locals = handler_function("[word old new /local x y]");
  Cell* wider = handler_function("[word old new extra /only]");
  Cell* o = make_object("[a: 1 on-change*: (0)]", {plain});
  Cell one = integer_cell(1);
  assign(o, "a", &one);
  ASSERT_EQ(g_calls.back().frame.size(), 3u);
  Cell* info = mem::buffer_of(object::on_set_of(o))->cells();
  // The packed value holds the handler's slot in the upper 16 bits and its number of extra cells
  // in the lower ones. on-change* is the second field, slot 1, so with no locals the value is
  // 65536.
  EXPECT_EQ(object::handler_packed(info), 1u << 16);  // slot 1, no locals
  // The second cell of the information belongs to on-deep-change*, which this object does not
  // define.
  EXPECT_EQ(object::handler_packed(mem::buffer_of(object::on_set_of(o))->cells() + 1), object::NO_HANDLER);

  // Replaced without firing; the next assignment counts its locals.
  Cell handler = word_cell("on-change*");
  context::bind_word(object::context_of(o), &handler);
  // The last argument false stores the new handler without an event. The stored count is therefore
  // still that of the old handler until the next assignment compares the specs.
  context::set(&handler, with_locals, object::context_of(o), false);
  assign(o, "a", &one);
  const std::vector<Cell>& frame = g_calls.back().frame;
  // Three arguments plus the refinement /local and its two words make six cells. The refinement's
  // cell is a logic value and the local words start as none.
  ASSERT_EQ(frame.size(), 6u);
  EXPECT_EQ(type_of(&frame[3]), TYPE_LOGIC);
  EXPECT_TRUE(is_none(&frame[4]));
  EXPECT_TRUE(is_none(&frame[5]));
  // The information is read again through its node, since the assignment may have moved or remade
  // it. Slot 1 with three extra cells packs to 65539.
  info = mem::buffer_of(object::on_set_of(o))->cells();
  EXPECT_EQ(object::handler_packed(info), (1u << 16) | 3u);
  EXPECT_EQ(object::handler_spec(info), function::spec_of(with_locals));

  // A handler taking more than the three arguments still gets every slot.
  context::set(&handler, wider, object::context_of(o), false);
  assign(o, "a", &one);
  const std::vector<Cell>& wide = g_calls.back().frame;
  // The spec has three standard arguments, then extra and /only, hence five cells. The extra
  // argument is none and the refinement is a logic value.
  ASSERT_EQ(wide.size(), 5u);
  EXPECT_TRUE(is_none(&wide[3]));
  EXPECT_EQ(type_of(&wide[4]), TYPE_LOGIC);

  // A handler word holding no function.
  Cell seven = integer_cell(7);
  // A handler word that holds no function is noticed when the event fires, and the error carries
  // the value found there, 7.
  context::set(&handler, &seven, object::context_of(o), false);
  auto r = caught([&] { assign(o, "a", &one); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_invalid_obj_evt);
  EXPECT_EQ(int_of(&r->arg1), 7);
}

TEST_F(ObjectTest, HandlerWordsMustHoldFunctionsWhenTheObjectIsMade) {
  Cell seven = integer_cell(7);
  auto r = caught([&] { make_object("[a: 1 on-change*: (0)]", {&seven}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_bad_field_set);
  EXPECT_EQ(spelling(&r->arg1), "on-change*");
  EXPECT_EQ(datatype_of(&r->arg2), TYPE_INTEGER);
}

TEST_F(ObjectTest, FireAfterSlotStores) {
  Cell* fn = handler_function("[word old new]");
  Cell* o = make_object("[a: 1 on-change*: (0)]", {fn});
  Cell a = word_cell("a");
  context::bind_word(object::context_of(o), &a);
  // A slot store that pushed the old value above the new one.
  Cell two = integer_cell(2), one = integer_cell(1);
  // The two stores leave 2 below and 1 on top. fire_on_word reads the top as the old value, so the
  // handler sees a change from 1 to 2.
  stack::push_cell(&two);
  stack::push_cell(&one);
  object::fire_on_word(&a);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(int_of(&arg(0, 1)), 1);
  EXPECT_EQ(int_of(&arg(0, 2)), 2);
  // Reads the same two cells the other way round, so 2 is the old value and 1 the new. It relies
  // on the first call leaving both on the stack.
  object::fire_on_top(o, &a);  // old below, new on top
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(int_of(&arg(1, 1)), 2);
  EXPECT_EQ(int_of(&arg(1, 2)), 1);
}

// ---- on-deep-change* ----------------------------------------------------------------------

Cell* watched_object() {
  // Builds the object for the deep events. Its handler takes seven arguments, which is the number
  // of cells recorded for each event, and its block, string and bitset fields are the series it
  // watches.
  Cell* fn = handler_function("[owner word target action new index part]");
  Cell* bits = bitset::make(stack::push_cell(make_integer(stack::push(), 16)), true);
  return make_object("[b: [1 2] s: \"ab\" bits: (1) on-deep-change*: (0)]", {fn, bits});
}

TEST_F(ObjectTest, OnDeepChangeRunsForOwnedSeries) {
  Cell* o = watched_object();
  EXPECT_TRUE(logic::flag(reflect(o, "owner")));
  Cell* b = field(o, "b");
  // Making an object with on-deep-change* marks the series in its fields as owned. The flag sits
  // on the series buffer, so it holds for other cells that refer to the same series as well.
  EXPECT_TRUE(mem::buffer_of(series_node(b))->flags & mem::SERIES_OWNED);
  EXPECT_TRUE(mem::buffer_of(series_node(field(o, "s")))->flags & mem::SERIES_OWNED);

  Cell action = word_cell("append");
  Cell three = integer_cell(3);
  Cell* target = stack::push_cell(b);
  // check answers whether the series has an owner to report to. Action, new value, index and part
  // are passed on to the handler after the owner, the field's word and the target.
  EXPECT_TRUE(ownership::check(target, &action, &three, 2, 1));
  ASSERT_EQ(g_calls.size(), 1u);
  const Call& c = g_calls[0];
  EXPECT_EQ(c.name, "on-deep-change*");
  ASSERT_EQ(c.frame.size(), 7u);
  EXPECT_EQ(object::context_of(&c.frame[0]), object::context_of(o));
  EXPECT_EQ(spelling(&c.frame[1]), "b");
  EXPECT_EQ(series_node(&c.frame[2]), series_node(b));
  EXPECT_EQ(spelling(&c.frame[3]), "append");
  EXPECT_EQ(int_of(&c.frame[4]), 3);
  EXPECT_EQ(int_of(&c.frame[5]), 2);
  EXPECT_EQ(int_of(&c.frame[6]), 1);
  // Without a new value the handler gets none.
  EXPECT_TRUE(ownership::check(target, &action, nullptr, 0, 0));
  EXPECT_TRUE(is_none(&arg(1, 4)));

  // Released series report nothing.
  Cell owned = word_cell("owned");
  Cell none;
  make_none(&none);
  // Setting owned to none releases the object's series. After that check answers false and the
  // number of recorded calls stays at two.
  actions::handler<act::Modify>(o, ACT_modify)(o, &owned, &none, false);
  EXPECT_FALSE(mem::buffer_of(series_node(b))->flags & mem::SERIES_OWNED);
  EXPECT_FALSE(ownership::check(target, &action, nullptr, 0, 0));
  EXPECT_EQ(g_calls.size(), 2u);
  // And "owner" makes them owned again.
  Cell owner_word = word_cell("owner");
  actions::handler<act::Modify>(o, ACT_modify)(o, &owner_word, &none, false);
  EXPECT_TRUE(ownership::check(target, &action, nullptr, 0, 0));
}

// Runs real series actions on a watched object and checks both events of each: one before the
// change, one after it, with the action's name in two forms.
TEST_F(ObjectTest, SeriesActionsReportBeforeAndAfterTheChange) {
  Cell three = integer_cell(3), one = integer_cell(1);
  struct Case {
    const char* field;
    std::function<void(Cell*)> act;
    const char* before;
    const char* after;
    i32 index, part;  // of the first event
    bool new_value;   // the first event carries 3
  };
  // Indexes count from 0. Appending to [1 2] reports index 2, the tail, and part 1; poking
  // position 2 reports index 1; clearing reports index 0 and part 2, the whole of [1 2] or "ab".
  const Case cases[] = {
      {"b",
       [&](Cell* v) {
         actions::handler<act::Insert>(v, ACT_append)(v, &three, -1, false, 1, true);
       },
       "append", "appended", 2, 1, true},
      {"b", [&](Cell* v) { actions::handler<act::Poke>(v, ACT_poke)(v, 2, &one, &three); },
       "poke", "poked", 1, 1, true},
      {"b", [&](Cell* v) { actions::handler<act::Remove>(v, ACT_remove)(v, nullptr, nullptr); },
       "remove", "removed", 0, 1, false},
      {"b", [&](Cell* v) { actions::handler<act::Unary>(v, ACT_clear)(v); },
       "clear", "cleared", 0, 2, false},
      {"s", [&](Cell* v) { actions::handler<act::Unary>(v, ACT_clear)(v); },
       "clear", "cleared", 0, 2, false},
      {"bits",
       [&](Cell* v) {
         actions::handler<act::Insert>(v, ACT_insert)(v, &three, -1, false, 1, false);
       },
       "insert", "inserted", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    g_calls.clear();
    // A new object for each case keeps the changes of one action from altering the index and part
    // expected of the next.
    Cell* o = watched_object();
    Cell* target = stack::push_cell(field(o, c.field));
    // The first event comes before the change, the second after it.
    std::vector<bool> changed;
    Cell* before = stack::push_cell(field(o, c.field));
    std::string was = molded(before);
    // Each event compares the field's current text with the text from before the action. The
    // result has to be false for the first event and true for the second.
    g_during_call = [&] { changed.push_back(molded(field(o, c.field)) != was); };
    c.act(target);
    // The hook refers to variables of this loop pass, so it must be cleared before they go out of
    // scope.
    g_during_call = nullptr;
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(changed, (std::vector<bool>{false, true}));
    EXPECT_EQ(object::context_of(&arg(0, 0)), object::context_of(o));
    EXPECT_EQ(spelling(&arg(0, 1)), c.field);
    EXPECT_EQ(series_node(&arg(0, 2)), series_node(target));
    EXPECT_EQ(spelling(&arg(0, 3)), c.before);
    EXPECT_EQ(spelling(&arg(1, 3)), c.after);
    if (c.new_value) {
      EXPECT_EQ(int_of(&arg(0, 4)), 3);
    } else {
      EXPECT_TRUE(is_none(&arg(0, 4)));
    }
    EXPECT_EQ(int_of(&arg(0, 5)), c.index);
    EXPECT_EQ(int_of(&arg(0, 6)), c.part);
  }
}

TEST_F(ObjectTest, DeepEventsNeedOnSetInfoAndSkipNonFunctions) {
  Cell* plain = make_object("[b: [1]]");
  Cell w = word_cell("b");
  Cell* target = stack::push_cell(field(plain, "b"));
  Cell action = word_cell("append");
  // A deep event needs the handler information that comes with a handler field. This object has
  // none, so firing raises an error that carries the object.
  auto r = caught([&] { object::fire_on_deep_change(plain, &w, target, &action, nullptr, 0, 0); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_invalid_obj_evt);
  EXPECT_EQ(object::context_of(&r->arg1), object::context_of(plain));

  Cell* o = watched_object();
  Cell handler = word_cell("on-deep-change*");
  context::bind_word(object::context_of(o), &handler);
  Cell seven = integer_cell(7);
  context::set(&handler, &seven, object::context_of(o), false);
  // A deep handler slot that holds no function is skipped silently, unlike on-change*, where the
  // same situation raises an error.
  EXPECT_FALSE(raised([&] { object::fire_on_deep_change(o, &w, target, &action, nullptr, 0, 0); }));
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(ObjectTest, OwnedByAnotherObject) {
  Cell* outer = watched_object();
  Cell* inner = make_object("[items: [1 2]]");
  Cell* spec = load("[(0) w]");
  // The paren just reserves a cell in the block, which the outer object then fills. The block
  // names the new owner and the word to report with.
  copy_cell(outer, cell_at(spec, 0));
  Cell owned = word_cell("owned");
  // With a block as the value, the series of inner are given to the object named in it. Their
  // events then run the outer object's handler, although inner defines none.
  actions::handler<act::Modify>(inner, ACT_modify)(inner, &owned, spec, false);
  Cell* items = stack::push_cell(field(inner, "items"));
  Cell* owner = ownership::owner_of(series_node(items));
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(object::context_of(owner), object::context_of(outer));
  Cell action = word_cell("append");
  EXPECT_TRUE(ownership::check(items, &action, nullptr, 0, 0));
  EXPECT_EQ(object::context_of(&g_calls.back().frame[0]), object::context_of(outer));
  // owned takes a block or none in these calls; an integer is refused.
  Cell one = integer_cell(1);
  EXPECT_EQ(raised([&] {
              actions::handler<act::Modify>(inner, ACT_modify)(inner, &owned, &one, false);
            }),
            Err::script_invalid_arg);
}

// ---- set and construct ------------------------------------------------------------------

TEST_F(ObjectTest, SetValues) {
  struct Case {
    const char* value;
    bool any, only, some;
    std::optional<Err> error;
    const char* result;  // the object molded /only /flat
  };
  // With fewer values than fields the rest become none, and surplus values are ignored. With some,
  // a none leaves its field alone, so b stays 0. With only, the block is not spread out and each
  // field gets it whole.
  const Case cases[] = {
      {"[1 2]", false, false, false, {}, "a: 1 b: 2 c: none"},
      {"[1 2 3 4]", false, false, false, {}, "a: 1 b: 2 c: 3"},
      {"[1 #(none) 3]", false, false, true, {}, "a: 1 b: 0 c: 3"},
      {"[1 2]", false, true, false, {}, "a: [1 2] b: [1 2] c: [1 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Cell* o = make_object("[a: 0 b: 0 c: 0]");
    Cell* v = load(c.value);
    auto r = caught([&] { object::set_values(o, v, c.any, c.only, c.some); });
    EXPECT_EQ(raised_id(r), c.error);
    EXPECT_EQ(molded(o, {.only = true, .flat = true}), c.result);
  }

  // An unset value stops everything before the first assignment, unless any.
  Cell* o = make_object("[a: 0 b: 0]");
  Cell* v = load("[1 2]");
  // The unset value is second, yet a must still be 0 after the error: the values are checked
  // before the first field is written. With any, the same block is accepted and b becomes unset.
  make_unset(cell_at(v, 1));
  auto r = caught([&] { object::set_values(o, v, false, false, false); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_need_value);
  EXPECT_EQ(spelling(&r->arg1), "b");
  EXPECT_EQ(int_of(field(o, "a")), 0);
  object::set_values(o, v, true, false, false);
  EXPECT_EQ(int_of(field(o, "a")), 1);
  EXPECT_TRUE(is_unset(field(o, "b")));

  // From an object: the fields of the same names, whatever their case.
  Cell* from = make_object("[B: 5 z: 6]");
  // B matches b, z has no counterpart and is ignored, and a is not in the source object, so it
  // keeps its 1.
  object::set_values(o, from, false, false, false);
  EXPECT_EQ(int_of(field(o, "b")), 5);
  EXPECT_EQ(int_of(field(o, "a")), 1);

  // Each assignment fires on-change*, except that of a handler word (which
  // takes none here, past the block's end).
  Cell* fn = handler_function("[word old new]");
  Cell* watched = make_object("[a: 0 b: 0 on-change*: (0)]", {fn});
  Cell* two = load("[1 2]");
  object::set_values(watched, two, false, false, false);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(spelling(&arg(1, 0)), "b");
  EXPECT_EQ(int_of(&arg(1, 2)), 2);
  // The handler word counts as changed although its assignment fired no event, so three words are
  // marked against two recorded calls.
  EXPECT_EQ(cell_count(reflect(watched, "changed")), 3u);
  EXPECT_TRUE(is_none(field(watched, "on-change*")));
}

TEST_F(ObjectTest, ConstructTakesValuesUnevaluated) {
  // Covers the value forms in one spec: b: c: x gives both fields the word x, the words none, true
  // and off become real values, 'w stays a lit-word, and h: with nothing after it becomes none.
  Cell* spec = load("[a: 1 b: c: x d: none e: true f: off g: 'w h:]");
  Cell* o = object::construct(spec, nullptr, false);
  EXPECT_EQ(int_of(field(o, "a")), 1);
  EXPECT_EQ(type_of(field(o, "b")), TYPE_WORD);
  EXPECT_EQ(spelling(field(o, "c")), "x");
  EXPECT_TRUE(is_none(field(o, "d")));
  EXPECT_EQ(type_of(field(o, "e")), TYPE_LOGIC);
  EXPECT_TRUE(logic::flag(field(o, "e")));
  EXPECT_FALSE(logic::flag(field(o, "f")));
  EXPECT_EQ(type_of(field(o, "g")), TYPE_LIT_WORD);
  EXPECT_TRUE(is_none(field(o, "h")));
  EXPECT_EQ(object::on_set_of(o), 0u);

  // With the last argument true the words are kept as they are, so none and true remain words
  // instead of being turned into values.
  Cell* kept = object::construct(load("[d: none e: true]"), nullptr, true);
  EXPECT_EQ(type_of(field(kept, "d")), TYPE_WORD);
  EXPECT_EQ(type_of(field(kept, "e")), TYPE_WORD);

  // The prototype's fields are carried over into the new object. z is added there alone, so
  // looking it up in o still finds nothing.
  Cell* with = object::construct(load("[z: 2]"), o, false);
  EXPECT_EQ(int_of(field(with, "a")), 1);
  EXPECT_EQ(int_of(field(with, "z")), 2);
  EXPECT_EQ(field(o, "z"), nullptr);
}

// ---- start-up helpers -------------------------------------------------------------------

TEST_F(ObjectTest, PrebuiltContextsBecomeObjects) {
  u32 ctx = context::make(2, false, true, 0, context::KIND_OBJECT);
  Cell* holder = stack::push();
  *holder = Cell{TYPE_OBJECT, ctx, 0, 0};  // keeps the context reachable
  i32 added = -1;
  Cell a = word_cell("a"), handler = word_cell("on-change*");
  // Adds the two words in order, so a gets slot 0 and on-change* slot 1. The handler's slot number
  // passed to make_on_set below depends on this order.
  context::find_in_node(ctx, word::symbol_of(&a), true, &added);
  context::find_in_node(ctx, word::symbol_of(&handler), true, &added);
  // The given id goes into both the object cell and the context's self slot, and the fields start
  // out unset.
  Cell* o = object::push_with_id(ctx, 406);
  EXPECT_EQ(object::class_of(o), 406);
  EXPECT_TRUE(is_unset(context::slot(ctx, 0)));
  EXPECT_EQ(object::class_of(context::self_slot(ctx)), 406);
  Cell* fn = handler_function("[word old new /local x]");
  // Written directly into the slot, so no event fires and no handler information exists until
  // make_on_set builds it.
  copy_cell(fn, context::slot(ctx, 1));
  stack::push_cell(o);
  // Works on the object on top of the stack, hence the push before it. The handler is in slot 1
  // with two extra cells, /local and x, which packs to 65538; -1 says there is no deep handler.
  object::make_on_set(1, 2, -1, 0);
  Cell* made = stack::last();
  EXPECT_EQ(object::handler_packed(mem::buffer_of(object::on_set_of(made))->cells()), (1u << 16) | 2u);
  // The object cell and the self slot must share one block of handler information, so events fired
  // through either find the same handler.
  EXPECT_EQ(object::on_set_of(context::self_slot(ctx)), object::on_set_of(made));
  EXPECT_FALSE(object::has_deep_handler(made));
}

}  // namespace

}  // namespace object_test
