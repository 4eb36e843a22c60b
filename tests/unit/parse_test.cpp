// PARSE internals that scripts cannot see: the rules and input stacks that
// every run shares are back at their entry state however a run ends (a match,
// an error of the engine, an error from a paren, an error from a nested run
// started in a paren, inside nested `into` inputs), and the arguments and call
// stacks with them. A fused rule's words, watched by their slots, are looked
// at again when the collector emptied a node frame during a paren.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "datatypes/context.hpp"
#include "datatypes/native.hpp"
#include "datatypes/object.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "eval/lexer.hpp"
#include "eval/interpreter.hpp"
#include "eval/natives.hpp"
#include "eval/parse.hpp"
#include "runtime/collector.hpp"
#include "runtime/error.hpp"
#include "runtime/memory.hpp"
#include "runtime/roots.hpp"
#include "runtime/stack.hpp"
#include "runtime/startup.hpp"
#include "tests/unit/test_support.hpp"

namespace parse_test {

using namespace qel;
using namespace qel::test;

namespace {

class ParseTest : public test::RuntimeTest {
 protected:
  static void SetUpTestSuite() {
    // The unit tests run without the boot program: give the word `parse`
    // its native, with a spec whose arguments take any type (the datatype
    // words of the full spec have no values here).
    Cell* saved = stack::top;
    Cell* spec = load("[input rules /case /part length /trace callback]");
    Cell v = *native::push(spec, natives::N_parse, TYPE_NATIVE);
    Cell w = *intern_word("parse");
    word::set(&w, &v);
    stack::top = saved;
  }
  struct Outcome {
    std::optional<Err> error;
    Cell value{};
  };

  // Evaluates the source in a catch frame; the stacks must be as they were.
  Outcome eval(const std::string& source) {
    Outcome o;
    Cell* base = stack::base;
    Cell* top = stack::top;
    stack::Frame* ctop = stack::ctop;
    roots::LocalCell code;
    stack::mark_catch(intern_word("test"));
    try {
      lexer::load_source(code.get(), source.data(), source.size());
      interp::eval_block_or_throw(code.get(), false);
      o.value = *stack::last();
      stack::unwind();
    } catch (const Transfer&) {
      runtime::rt.thrown = 0;
      o.error = error::id_of(stack::last());
      stack::ctop = ctop;
      stack::base = base;
    }
    stack::top = top;
    EXPECT_EQ(stack::ctop, ctop) << source;
    EXPECT_EQ(parse::rules_depth(), 0u) << source;
    EXPECT_EQ(parse::inputs_depth(), 0u) << source;
    return o;
  }
};

TEST_F(ParseTest, StacksAreBackAtEntryAfterEveryWayOut) {
  std::string many_a = "\"" + std::string(6000, 'a') + "\"";
  struct Case {
    std::string source;
    std::optional<Err> error;
  } cases[] = {
      {"parse \"aa\" [some \"a\"]", std::nullopt},
      {"parse [[[x]]] [into [into ['x]]]", std::nullopt},
      {"left: [left \"a\" | \"a\"] parse \"aa\" left", Err::script_parse_infinite},
      {"deep: [\"a\" deep | end] parse " + many_a + " deep", Err::script_parse_stack},
      {"parse \"a\" [\"a\" (no-such-word)]", Err::script_no_value},
      {"parse \"ab\" [\"a\" (parse \"x\" left) \"b\"]", Err::script_parse_infinite},
      {"parse [[\"x\"]] [into [into [\"x\" (no-such-word)]]]", Err::script_no_value},
      {"parse [[1]] [into [(parse [[2]] [into [(no-such-word)]])]]", Err::script_no_value},
      {"parse [[1]] [into [some [collect set c [keep skip]] (no-such-word)]]",
       Err::script_no_value},
      {"parse \"ab\" [keep skip]", Err::script_parse_keep},
  };
  for (const Case& c : cases) {
    Outcome o = eval(c.source);
    EXPECT_EQ(o.error, c.error) << c.source << " raised "
                                << (o.error ? err_info(*o.error).word : "nothing");
    if (!c.error) {
      EXPECT_EQ(type_of(&o.value), TYPE_LOGIC) << c.source;
    }
  }
  // And the engine still works afterwards.
  Outcome o = eval("parse [a [b]] ['a into ['b]]");
  ASSERT_FALSE(o.error);
  EXPECT_EQ(type_of(&o.value), TYPE_LOGIC);
  EXPECT_TRUE(logic_of(&o.value));
}

// The object's values node before the frame was emptied: kept off the
// native stack, where it would keep its frame from being emptied.
u32 g_values_before = 0;

// The position of a node in its frame.
u32 node_position(u32 node) {
  return (node - mem::at<mem::NodeFrame>(mem::node_frame_of(node))->nodes_offset()) / 4;
}

// Nodes left in the frame new nodes are taken from.
u32 nodes_left() {
  const mem::NodeFrame* f = mem::at<mem::NodeFrame>(mem::record.node_current);
  return f->capacity - f->used;
}

// An object made so that its context's node is the last of a full node frame
// (which the collector never empties) and its values' node the first of the
// next frame (which it empties): the nodes taken for an object are counted on
// a first one, then the frame is filled with series the holder keeps up to
// that count. Answers what went wrong, or nothing.
std::string object_over_two_frames(Cell* holder, Cell* spec, Cell*& object) {
  make_series(holder, TYPE_BLOCK, mem::alloc_cells(8));  // the first frame after start-up opens
  u32 first = mem::record.node_current;
  u32 start = node_position(mem::at<mem::NodeFrame>(first)->free_head);
  Cell* probe = make_as(TYPE_OBJECT, spec);
  u32 ctx = object::context_of(probe);
  u32 values = context::record_values(context::record_cell(ctx));
  if (mem::node_frame_of(ctx) != first || mem::node_frame_of(values) != first) return "the probe left the frame";
  if (node_position(values) < node_position(ctx)) return "an object's values node is taken before its context's";
  u32 before_context = node_position(ctx) - start;  // nodes taken before the context's
  while (nodes_left() > before_context + 1) {
    Cell* c = mem::alloc_tail_cell(series_node(holder));
    make_series(c, TYPE_BINARY, mem::alloc_bytes(4));
  }
  object = make_as(TYPE_OBJECT, spec);
  ctx = object::context_of(object);
  values = context::record_values(context::record_cell(ctx));
  if (mem::node_frame_of(ctx) != first || nodes_left() == 0 || mem::node_frame_of(values) == first) {
    return "the object's nodes do not lie over two frames";
  }
  return "";
}

// A fused block whose atom is a character held by an object's word: the form
// kept with the block's plan watches the word's slot through the node of the
// object's values. Between two runs (no node moves while a run is under
// way) the collector moves that node, but not the context's, so the block's
// cells and its plan stay as they were; the word then takes another
// character: the second run must see it, not compare the slot of the node
// that was moved and freed. In a process of its own, since start-up ends
// there.
TEST_F(ParseTest, AWatchedWordIsLookedAtAgainAfterItsValuesNodeMoved) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string why;
        // Made in start-up's frames, which stay.
        if (eval("rules: [some [d]]").error) why += "the rules could not be made\n";
        Cell* spec = load("[d: #\"a\"]");
        gc::startup_done(symbol::count());
        gc::enabled = false;  // no cycle but empty_a_node_frame's
        gc::stress = true;    // (every frame made after start-up may be emptied)
        mem::keep_node_frames(true);
        roots::LocalCell holder;
        Cell* object = nullptr;
        why += object_over_two_frames(holder.get(), spec, object);
        u32 ctx = object::context_of(object);
        g_values_before = context::record_values(context::record_cell(ctx));
        Cell rules = *intern_word("rules");
        context::bind_block(ctx, word::get(&rules), false);
        auto parsed = [&](const char* source) {
          Outcome o = eval(source);
          if (o.error) return std::string("raised ") + err_info(*o.error).word;
          return std::string(type_of(&o.value) == TYPE_LOGIC && logic_of(&o.value) ? "true" : "false");
        };
        if (parsed("parse \"aaa\" rules") != "true") why += "the first run did not match\n";
        if (!empty_a_node_frame()) why += "no node frame was emptied\n";
        if (object::context_of(object) != ctx) why += "the context's node moved\n";
        if (context::record_values(context::record_cell(ctx)) == g_values_before) why += "the values' node stayed\n";
        Cell b = char_cell(u32('b'));
        copy_cell(&b, context::slot(ctx, u32(context::find_word(ctx, symbol::make("d"), true))));
        std::string second = parsed("parse \"bbb\" rules");
        if (second != "true") why += "the second run answered " + second + " (the old character kept)\n";
        std::fputs(why.c_str(), stderr);
        std::exit(why.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace

}  // namespace parse_test
