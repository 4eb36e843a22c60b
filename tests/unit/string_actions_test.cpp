// The string! datatype: registration, make and to, comparison, path access,
// append/insert/change, swap, take, trim, the set operations, find, select,
// sort, the PARSE matching tests, form and mold; and a randomised run of
// string actions against a plain std::u32string model.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "datatypes/context.hpp"
#include "datatypes/function.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/native.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "eval/interpreter.hpp"
#include "eval/natives.hpp"
#include "datatypes/ownership.hpp"
#include "runtime/actions.hpp"
#include "runtime/casefold.hpp"
#include "runtime/collector.hpp"
#include "runtime/error.hpp"
#include "runtime/hash.hpp"
#include "runtime/memory.hpp"
#include "runtime/roots.hpp"
#include "runtime/stack.hpp"
#include "runtime/unicode.hpp"
#include "tests/unit/test_support.hpp"

namespace string_actions_test {

using namespace qel;
using namespace qel::test;

namespace {

class StringActions : public test::RuntimeTest {};

template <class F>
F handler(Type t, Action a) {
  return reinterpret_cast<F>(types::table[t][a]);
}

// A string-like value on the stack holding the text in the given unit (0:
// the narrowest that holds it).
Cell* str(const std::u32string& text, u32 unit = 0, Type t = TYPE_STRING, i32 index = 0) {
  u32 widest = 0;
  for (char32_t c : text) widest = std::max<u32>(widest, c);
  if (!unit) unit = unicode::unit_for(widest);
  Cell* s = make_none(stack::push());
  make_text(s, text, unit, 1);
  set_type(s, t);
  set_series_index(s, index);
  return s;
}

Cell* bin(const std::vector<u8>& bytes) {
  return str(std::u32string(bytes.begin(), bytes.end()), 1, TYPE_BINARY);
}

Cell* chr(u32 cp) { return make_char(stack::push(), cp); }
Cell* num(i32 v) { return make_integer(stack::push(), v); }

// The actions through the registered handlers.
Cell* append(Cell* s, Cell* v, i32 part = -1, i32 dup = 1) {
  return handler<act::Insert>(TYPE_STRING, ACT_append)(s, v, part, false, dup, true);
}
Cell* insert(Cell* s, Cell* v, i32 part = -1, i32 dup = 1) {
  return handler<act::Insert>(TYPE_STRING, ACT_insert)(s, v, part, false, dup, false);
}
Cell* change(Cell* s, Cell* v, i32 part = -1, i32 dup = 1) {
  return handler<act::Change>(TYPE_STRING, ACT_change)(s, v, part, false, dup);
}
struct FindOpts {
  Cell* part = nullptr;
  bool case_ = false, same = false, any = false;
  Cell* skip = nullptr;
  bool last = false, reverse = false, tail = false, match = false;
};
Cell* find(Cell* s, Cell* v, FindOpts o = {}) {
  return handler<act::Find>(TYPE_STRING, ACT_find)(
      s, v, {.part = o.part, .case_ = o.case_, .same = o.same, .any = o.any, .skip = o.skip,
             .last = o.last, .reverse = o.reverse, .tail = o.tail, .match = o.match});
}
Cell* select(Cell* s, Cell* v, FindOpts o = {}) {
  return handler<act::Find>(TYPE_STRING, ACT_select)(
      s, v, {.part = o.part, .case_ = o.case_, .same = o.same, .any = o.any, .skip = o.skip,
             .last = o.last, .reverse = o.reverse});
}
struct SortOpts {
  bool case_ = false;
  Cell* skip = nullptr;
  Cell* compare = nullptr;
  Cell* part = nullptr;
  bool all = false, reverse = false, stable = false;
};
Cell* sort(Cell* s, SortOpts o = {}) {
  return handler<act::Sort>(TYPE_STRING, ACT_sort)(s, o.case_, o.skip, o.compare, o.part, o.all,
                                                   o.reverse, o.stable);
}
struct TrimOpts {
  bool head = false, tail = false, auto_ = false, lines = false, all = false;
  Cell* with = nullptr;
};
Cell* trim(Cell* s, TrimOpts o = {}) {
  return handler<act::Trim>(TYPE_STRING, ACT_trim)(s, o.head, o.tail, o.auto_, o.lines, o.all, o.with);
}

// The index of a find answer, or -1 for none.
i32 found_at(const Cell* r) { return type_of(r) == TYPE_NONE ? -1 : series_index(r); }

std::u32string fold(std::u32string s) {
  for (char32_t& c : s) c = casefold::upper(c);
  return s;
}

}  // namespace

TEST_F(StringActions, RegistrationOwnNoneAndInheritedSlots) {
  auto slot = [](Type t, Action a) { return types::table[t][a]; };
  EXPECT_STREQ(types::name_of(TYPE_STRING), "string!");
  for (Action a : {ACT_make, ACT_to, ACT_form, ACT_mold, ACT_compare, ACT_append, ACT_find,
                   ACT_sort, ACT_trim, ACT_take, ACT_swap}) {
    EXPECT_NE(slot(TYPE_STRING, a), nullptr) << int(a);
  }
  for (Action a : {ACT_set_path, ACT_add, ACT_xor_t, ACT_put, ACT_create, ACT_delete_, ACT_open,
                   ACT_write}) {
    EXPECT_EQ(slot(TYPE_STRING, a), nullptr) << int(a);
  }
  // Navigation comes from series!.
  for (Action a : {ACT_next, ACT_length_q, ACT_copy, ACT_remove, ACT_modify}) {
    EXPECT_EQ(slot(TYPE_STRING, a), slot(TYPE_SERIES, a)) << int(a);
  }
}

TEST_F(StringActions, MakeAndTo) {
  auto make = [](Cell* spec, Type t = TYPE_STRING) {
    Cell* proto = make_datatype(stack::push(), t);
    return actions::make(proto, spec);
  };
  auto to = [](Cell* spec, Type t = TYPE_STRING) {
    Cell* proto = make_datatype(stack::push(), t);
    return actions::to(proto, spec);
  };
  Cell* m = make(num(100));
  EXPECT_EQ(type_of(m), TYPE_STRING);
  EXPECT_TRUE(code_points(m).empty());
  EXPECT_GE(mem::buffer_of(series_node(m))->size, 100u);
  EXPECT_EQ(type_of(make(num(3), TYPE_FILE)), TYPE_FILE);
  for (double bad : {-1.0, 3e9, std::nan("")}) {
    EXPECT_EQ(raised([&] { make(make_float(stack::push(), bad)); }), Err::script_out_of_range) << bad;
  }
  EXPECT_EQ(raised([&] { make(num(-1)); }), Err::script_out_of_range);
  EXPECT_EQ(raised([&] { to(make_none(stack::push())); }), Err::script_bad_to_arg);

  // Any-string: a copy from the index, of the requested type.
  Cell* src = str(U"abcd", 0, TYPE_STRING, 1);
  Cell* f = to(src, TYPE_FILE);
  EXPECT_EQ(type_of(f), TYPE_FILE);
  EXPECT_EQ(code_points(f), U"bcd");
  EXPECT_NE(series_node(f), series_node(src));
  // A block: the elements' forms with nothing between.
  Cell* words = block_of({word_cell("alpha"), word_cell("beta"), word_cell("gamma")});
  EXPECT_EQ(code_points(to(words)), U"alphabetagamma");
  EXPECT_EQ(code_points(make(words)), U"alphabetagamma");
  // Other values: their form.
  EXPECT_EQ(code_points(to(chr(0xE9))), U"\u00E9");
  EXPECT_EQ(code_points(to(num(-42))), U"-42");
  // binary!: UTF-8 from the index; bytes that do not decode raise.
  Cell* b = bin({'x', 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80});
  set_series_index(b, 1);
  Cell* decoded = to(b);
  EXPECT_EQ(code_points(decoded), U"\u20AC\U0001F600");
  EXPECT_EQ(unit_of(decoded), 4u);
  EXPECT_EQ(raised([&] { to(bin({'a', 0xC3, 0x28})); }), Err::access_invalid_utf8);
  EXPECT_EQ(raised([&] { to(bin({0xED, 0xA0, 0x80})); }), Err::access_invalid_utf8) << "a surrogate";
}

TEST_F(StringActions, Comparison) {
  struct Case {
    std::u32string a;
    u32 ua;
    std::u32string b;
    u32 ub;
    i32 op;
    i32 expect;
  };
  const std::vector<Case> cases = {
      {U"abc", 1, U"abc", 4, COMP_EQUAL, 0},         // units do not matter
      {U"\u00E9t\u00E9", 1, U"\u00C9T\u00C9", 2, COMP_EQUAL, 0},  // Latin-1 folds too
      {U"abc", 1, U"ABC", 1, COMP_STRICT_EQUAL, 1},
      {U"abc", 1, U"ABC", 1, COMP_CASE_SORT, 1},     // 'a' after 'A'
      {U"abc", 1, U"ABD", 1, COMP_LESSER, -1},
      {U"abd", 1, U"ABC", 1, COMP_GREATER, 1},
      {U"ab", 1, U"abc", 1, COMP_LESSER, -1},        // the shorter is the lesser
      {U"abc", 1, U"ab", 1, COMP_LESSER, 1},
      {U"ab", 1, U"abc", 1, COMP_EQUAL, 1},
      {U"\U00010428", 4, U"\U00010400", 4, COMP_EQUAL, 0},  // astral case pair
      {U"\U00010428", 4, U"\U00010400", 4, COMP_STRICT_EQUAL, 1},
      {U"", 1, U"", 2, COMP_EQUAL, 0},
  };
  for (const Case& c : cases) {
    Cell* a = str(c.a, c.ua);
    Cell* b = str(c.b, c.ub);
    EXPECT_EQ(string::compare(a, b, c.op), c.expect) << utf8(c.a) << " " << utf8(c.b) << " op " << c.op;
  }
  // Prefix mode: a starts with b.
  Cell* hello = str(U"Hello");
  EXPECT_EQ(string::compare(hello, str(U"HEL"), COMP_EQUAL, true), 0);
  EXPECT_EQ(string::compare(hello, str(U"HEL"), COMP_STRICT_EQUAL, true), 1);
  EXPECT_EQ(string::compare(hello, str(U"Hello!"), COMP_EQUAL, true), 1);
  EXPECT_EQ(string::compare(hello, str(U""), COMP_EQUAL, true), 0);
  EXPECT_EQ(string::compare(hello, str(U""), COMP_EQUAL_NO_CASE, true), 1);

  // Through the action: another string type is equal by = only.
  Cell* s = str(U"path");
  Cell* f = str(U"PATH", 0, TYPE_FILE);
  EXPECT_TRUE(actions::compare(s, f, COMP_EQUAL));
  EXPECT_FALSE(actions::compare(s, f, COMP_STRICT_EQUAL));
  EXPECT_EQ(raised([&] { actions::compare(s, f, COMP_LESSER); }), Err::script_invalid_compare);
  EXPECT_FALSE(actions::compare(s, num(1), COMP_EQUAL));
  // A string is the same as itself only at the same index.
  Cell* s2 = stack::push_cell(s);
  EXPECT_TRUE(actions::compare(s, s2, COMP_SAME));
  set_series_index(s2, 1);
  EXPECT_FALSE(actions::compare(s, s2, COMP_SAME));
}

TEST_F(StringActions, AppendInsertChange) {
  // Appending a char! of 300 to ASCII widens to 2-byte units; the answer is at the head.
  Cell* s = str(U"abc", 0, TYPE_STRING, 2);
  Cell* r = append(s, chr(300));
  EXPECT_EQ(series_index(r), 0);
  EXPECT_EQ(whole_text(s), U"abc\u012C");
  EXPECT_EQ(unit_of(s), 2u);
  // A char is written in the target's unit, widening it only when the code
  // point needs it (twice: the first append may grow the buffer, the second
  // finds room at the tail).
  struct CharCase { u32 unit; char32_t c; u32 unit_after; };
  for (const CharCase& c : {CharCase{1, U'!', 1}, CharCase{1, U'\u00E9', 2}, CharCase{2, U'!', 2},
                            CharCase{2, U'\U0001F600', 4}, CharCase{4, U'\u20AC', 4}}) {
    s = str(U"ab", c.unit);
    append(s, chr(c.c));
    append(s, chr(c.c));
    EXPECT_EQ(whole_text(s), std::u32string(U"ab") + c.c + c.c);
    EXPECT_EQ(unit_of(s), c.unit_after) << u32(c.c);
  }
  // A block appends the forms of its elements; a tag! its text in angle brackets.
  s = str(U"x");
  append(s, block_of({word_cell("one"), word_cell("two"), word_cell("three")}));
  EXPECT_EQ(whole_text(s), U"xonetwothree");
  s = str(U"");
  append(s, str(U"b", 0, TYPE_TAG));
  EXPECT_EQ(whole_text(s), U"<b>");
  append(s, str(U"i", 0, TYPE_TAG), 2);  // the part counts the brackets
  EXPECT_EQ(whole_text(s), U"<b><i");
  // /part and /dup, with a wider source.
  s = str(U"-");
  append(s, str(U"\U0001F600xyz"), 2, 3);
  EXPECT_EQ(whole_text(s), U"-\U0001F600x\U0001F600x\U0001F600x");
  EXPECT_EQ(unit_of(s), 4u);
  // A string appended to itself.
  s = str(U"ab\u00E9");
  append(s, s);
  EXPECT_EQ(whole_text(s), U"ab\u00E9ab\u00E9");
  EXPECT_EQ(unit_of(s), 1u) << "copying keeps Latin-1 in 1-byte units";
  // A source is taken from its index; one whose index is past its tail adds nothing.
  s = str(U"ab");
  Cell* source = str(U"wxyz");
  set_series_index(source, 2);
  append(s, source);
  EXPECT_EQ(whole_text(s), U"abyz");
  set_series_index(source, 9);
  append(s, source);
  EXPECT_EQ(whole_text(s), U"abyz");
  EXPECT_EQ(series_index(s), 0);

  // insert: the index ends after the material; at the tail, at the new tail.
  s = str(U"ad", 0, TYPE_STRING, 1);
  insert(s, str(U"bc"));
  EXPECT_EQ(whole_text(s), U"abcd");
  EXPECT_EQ(series_index(s), 3);
  set_series_index(s, 4);
  insert(s, chr('!'), -1, 3);
  EXPECT_EQ(whole_text(s), U"abcd!!!");
  EXPECT_EQ(series_index(s), 7);
  // Inserting a string into itself, from a shared buffer.
  s = str(U"0123", 0, TYPE_STRING, 2);
  Cell* from = stack::push_cell(s);
  set_series_index(from, 1);
  insert(s, from, 2);
  EXPECT_EQ(whole_text(s), U"011223");
  EXPECT_EQ(series_index(s), 4);

  // change: without /part as many as written; /part 0 inserts; at the tail appends.
  s = str(U"abcdef", 0, TYPE_STRING, 1);
  change(s, str(U"XY"));
  EXPECT_EQ(whole_text(s), U"aXYdef");
  EXPECT_EQ(series_index(s), 3);
  change(s, str(U"--"), 0);
  EXPECT_EQ(whole_text(s), U"aXY--def");
  change(s, chr(0x20AC), 10);  // the part is cut to what is left
  EXPECT_EQ(whole_text(s), U"aXY--\u20AC");
  EXPECT_EQ(series_index(s), 6);
  change(s, str(U"end"), -1, 2);
  EXPECT_EQ(whole_text(s), U"aXY--\u20ACendend");
  s = str(U"abcdef", 0, TYPE_STRING, 1);
  change(s, str(U"XYZW"), 2);  // longer than what it replaces: the rest moves up
  EXPECT_EQ(whole_text(s), U"aXYZWdef");

  // A size that does not fit raises before anything changes.
  s = str(U"ab");
  EXPECT_EQ(raised([&] { append(s, str(U"xy"), -1, 0x40000000); }), Err::internal_no_memory);
  EXPECT_EQ(whole_text(s), U"ab");
}

TEST_F(StringActions, SwapAndTake) {
  auto swap = [](Cell* a, Cell* b) { return handler<act::Binary>(TYPE_STRING, ACT_swap)(a, b); };
  Cell* a = str(U"abc");
  Cell* b = str(U"\u20ACx");
  swap(a, b);
  EXPECT_EQ(whole_text(a), U"\u20ACbc");
  EXPECT_EQ(whole_text(b), U"ax");
  Cell* empty = str(U"");
  swap(empty, a);
  EXPECT_EQ(whole_text(a), U"\u20ACbc");
  EXPECT_TRUE(whole_text(empty).empty());
  auto r = caught([&] { swap(a, num(1)); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_invalid_arg);
  EXPECT_EQ(int_of(&r->arg1), 1);
  // A binary! takes bytes only: nothing changes when the code point does not fit.
  Cell* bytes = bin({1, 2});
  EXPECT_EQ(raised([&] { swap(a, bytes); }), Err::script_out_of_range);
  EXPECT_EQ(whole_text(a), U"\u20ACbc");
  EXPECT_EQ(whole_text(bytes), std::u32string(U"\x01\x02"));

  auto take = [](Cell* s, Cell* part = nullptr, bool last = false) {
    return handler<act::Take>(TYPE_STRING, ACT_take)(s, part, false, last);
  };
  Cell* s = str(U"\u00E9bc");
  Cell* t = take(s);
  EXPECT_EQ(type_of(t), TYPE_CHAR);
  EXPECT_EQ(char_of(t), 0xE9u);
  EXPECT_EQ(whole_text(s), U"bc");
  t = take(s, nullptr, true);
  EXPECT_EQ(char_of(t), u32('c'));
  t = take(s, num(5));
  EXPECT_EQ(type_of(t), TYPE_STRING) << "with /part the answer is a series, even of one unit";
  EXPECT_EQ(code_points(t), U"b");
  EXPECT_EQ(type_of(take(s)), TYPE_NONE);
  t = handler<act::Take>(TYPE_STRING, ACT_take)(bin({0xFF, 1}), nullptr, false, false);
  EXPECT_EQ(type_of(t), TYPE_INTEGER);
  EXPECT_EQ(int_of(t), 255);
}

TEST_F(StringActions, Trim) {
  struct Case {
    std::u32string in;
    TrimOpts opts;
    std::u32string out;
  };
  const std::vector<Case> cases = {
      {U"  a  b  ", {}, U"a  b"},
      {U" \t \t", {}, U""},
      {U"text  \n", {}, U"text\n"},  // one line feed stays
      {U"  line1  \n  line2  \n\n", {}, U"line1\nline2\n"},
      {U"\u3000a\u00A0\u2003", {}, U"a"},  // Unicode spaces
      {U" a \t\nb\t", {}, U"a\nb"},       // spaces and tabs before a line feed go
      {U"  a  ", {.head = true}, U"a  "},
      {U"  a  ", {.tail = true}, U"  a"},
      {U" \n a \n ", {.head = true, .tail = true}, U"a"},
      {U"  one \t\n two   three  ", {.lines = true}, U"one two three"},
      {U" a b\tc\nd\r ", {.all = true}, U"abcd"},
  };
  for (const Case& c : cases) {
    Cell* s = str(c.in);
    EXPECT_EQ(whole_text(trim(s, c.opts)), c.out) << utf8(c.in);
  }
  Cell* s = str(U"xaXbxc\u20AC");
  trim(s, {.with = chr('x')});
  EXPECT_EQ(whole_text(s), U"aXbc\u20AC");
  trim(s, {.with = str(U"\u20ACabcdef")});  // more than four code points
  EXPECT_EQ(whole_text(s), U"X");
  trim(s, {.with = str(U"")});
  EXPECT_EQ(whole_text(s), U"X");
  // From the index only.
  s = str(U"  a  ", 0, TYPE_STRING, 1);
  trim(s);
  EXPECT_EQ(whole_text(s), U" a");
  EXPECT_EQ(raised([&] { trim(s, {.auto_ = true}); }), Err::internal_not_done);
  EXPECT_EQ(raised([&] { trim(s, {.with = block_of({})}); }), Err::script_invalid_arg);
}

TEST_F(StringActions, SetOperations) {
  struct Case {
    i32 op;
    std::u32string a, b;
    bool case_;
    i32 skip;
    std::u32string out;
  };
  const std::vector<Case> cases = {
      {OP_UNIQUE, U"aAbBa\u00E9\u00C9", U"", false, 0, U"ab\u00E9"},
      {OP_UNIQUE, U"aAbBa", U"", true, 0, U"aAbB"},
      {OP_UNION, U"abc", U"CDe", false, 0, U"abcDe"},
      {OP_INTERSECT, U"abcd", U"DBx", false, 0, U"bd"},
      {OP_EXCLUDE, U"abcd", U"DBx", false, 0, U"ac"},
      {OP_DIFFERENCE, U"abcd", U"DBx", false, 0, U"acx"},
      {OP_DIFFERENCE, U"abcd", U"DBx", true, 0, U"abcdDBx"},
      // Records of two: the first code point decides, the whole record is kept.
      {OP_UNIQUE, U"a1b2a3c", U"", false, 2, U"a1b2c"},
      {OP_INTERSECT, U"a1b2c3", U"b9", false, 2, U"b2"},
  };
  for (const Case& c : cases) {
    stack::init();
    str(c.a);
    str(c.b);
    Cell* skip = c.skip ? num(c.skip) : nullptr;
    string::do_set_op(c.op, c.case_, skip);
    EXPECT_EQ(stack::top, stack::base + 1);
    EXPECT_EQ(series_index(stack::base), 0);
    EXPECT_EQ(code_points(stack::base), c.out) << c.op << " " << utf8(c.a) << " " << utf8(c.b);
  }
  stack::init();
  str(U"abc", 0, TYPE_FILE);
  str(U"bcd");
  string::do_set_op(OP_UNION, false, nullptr);
  EXPECT_EQ(type_of(stack::base), TYPE_FILE);
  auto r = caught([] { string::do_set_op(OP_UNIQUE, false, num(0)); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_invalid_refine_arg);
  EXPECT_EQ(type_of(&r->arg1), TYPE_WORD);
}

TEST_F(StringActions, PathAccess) {
  auto path = [](Cell* s, Cell* element, Cell* value = nullptr) {
    PathStep step{nullptr, 0, true, false, false};
    return handler<act::EvalPath>(TYPE_STRING, ACT_eval_path)(s, element, value, step);
  };
  Cell* s = str(U"key=v;abc");
  EXPECT_EQ(char_of(path(s, num(2))), u32('e'));
  EXPECT_EQ(type_of(path(s, num(20))), TYPE_NONE);
  path(s, num(1), chr('K'));
  EXPECT_EQ(whole_text(s), U"Key=v;abc");
  EXPECT_EQ(raised([&] { path(s, num(0), chr('x')); }), Err::script_out_of_range);
  // Other elements select; setting writes where selecting reads.
  EXPECT_EQ(char_of(path(s, chr('='))), u32('v'));
  EXPECT_EQ(char_of(path(s, str(U"KEY="))), u32('v'));
  path(s, str(U"key="), chr('w'));
  EXPECT_EQ(whole_text(s), U"Key=w;abc") << "the key itself is left alone";
  EXPECT_EQ(raised([&] { path(s, str(U"zz"), chr('w')); }), Err::script_bad_path_set);
  EXPECT_EQ(raised([&] { path(s, str(U"abc"), chr('w')); }), Err::script_bad_path_set) << "at the tail";
  Cell w = word_cell("key");
  EXPECT_EQ(raised([&] { path(s, stack::push_cell(&w)); }), Err::script_invalid_path);
}

TEST_F(StringActions, Find) {
  struct Case {
    std::u32string series;
    i32 index;
    std::u32string value;  // a string, or a char! when value_is_char
    bool value_is_char;
    FindOpts opts;
    i32 part, skip;  // -1: absent
    i32 expect;
  };
  const std::vector<Case> cases = {
      {U"", 0, U"a", true, {}, -1, -1, -1},
      {U"", 0, U"a", true, {.reverse = true}, -1, -1, -1},
      {U"abcabc", 0, U"c", true, {}, -1, -1, 2},
      {U"abcabc", 0, U"C", true, {}, -1, -1, 2},
      {U"abcabc", 0, U"C", true, {.case_ = true}, -1, -1, -1},
      {U"abcabc", 0, U"C", true, {.same = true}, -1, -1, -1},
      {U"abcabc", 0, U"c", true, {.tail = true}, -1, -1, 3},
      {U"axbxcx", 0, U"b", true, {.tail = true}, -1, 2, 4},   // after the record
      {U"axbxcx", 0, U"x", true, {}, -1, 2, -1},              // only record starts
      {U"abab", 0, U"ab", false, {.last = true}, -1, -1, 2},
      // /last with /skip: back over the records from the last one that can
      // hold the whole match.
      {U"a1b2a3", 0, U"a", true, {.last = true}, -1, 2, 4},
      {U"xa1b2a3", 1, U"a", true, {.last = true}, -1, 2, 5},
      {U"a1b2a3a4", 0, U"a", true, {.last = true}, 6, 2, 4},
      {U"ab1ab2xab", 0, U"ab", false, {.last = true}, -1, 3, 3},
      {U"abab", 4, U"ab", false, {.reverse = true}, -1, -1, 2},
      {U"abab", 3, U"ab", false, {.reverse = true}, -1, -1, 0},  // must end before the index
      // /reverse with /skip: back over the records before the index, from the
      // nearest one that leaves room for the whole match.
      {U"a1b2a3", 6, U"a", true, {.reverse = true}, -1, 2, 4},
      {U"a1b2a3", 4, U"a", true, {.reverse = true}, -1, 2, 0},
      {U"a1b2a3", 5, U"a", true, {.reverse = true}, -1, 2, -1},
      {U"ab1ab2", 6, U"ab", false, {.reverse = true}, -1, 3, 3},
      {U"ab1ab2", 5, U"ab", false, {.reverse = true}, -1, 3, -1},
      {U"xab1ab", 6, U"ab", false, {.reverse = true}, -1, 2, 4},
      {U"abab", 0, U"BA", false, {.tail = true}, -1, -1, 3},
      {U"abab", 0, U"b", true, {.match = true}, -1, -1, -1},
      {U"abab", 0, U"AB", false, {.tail = true, .match = true}, -1, -1, 2},
      {U"abcdef", 0, U"ef", false, {}, 5, -1, -1},  // must end inside the part
      {U"abcdef", 0, U"ef", false, {}, 6, -1, 4},
      {U"abcdef", 0, U"a", true, {}, 0, -1, -1},
      {U"a\u00E9A\u00C9", 0, U"\u00C9", true, {}, -1, -1, 1},
      {U"x\U00010428", 0, U"\U00010400", false, {}, -1, -1, 1},
      {U"abc", 0, U"", false, {}, -1, -1, -1},  // the empty pattern matches nothing
      {U"abc", 3, U"c", true, {}, -1, -1, -1},
  };
  for (const Case& c : cases) {
    stack::init();
    Cell* s = str(c.series, 0, TYPE_STRING, c.index);
    Cell* v = c.value_is_char ? chr(c.value[0]) : str(c.value);
    FindOpts o = c.opts;
    if (c.part >= 0) o.part = num(c.part);
    if (c.skip >= 0) o.skip = num(c.skip);
    EXPECT_EQ(found_at(find(s, v, o)), c.expect) << utf8(c.series) << " / " << utf8(c.value);
  }
  // Values of other kinds: word spellings, formed values, bitsets.
  stack::init();
  Cell* s = str(U"x <b> 42 Print");
  Cell w = word_cell("print");
  EXPECT_EQ(found_at(find(s, stack::push_cell(&w))), 9);
  EXPECT_EQ(found_at(find(s, num(42))), 6);
  if (types::registered(TYPE_TAG)) {
    EXPECT_EQ(found_at(find(s, str(U"b", 0, TYPE_TAG))), 2);
  }
  Cell* bits = make_none(stack::push());
  make_series(bits, TYPE_BITSET, mem::alloc_bytes(16));
  mem::Buffer* bb = mem::buffer_of(series_node(bits));
  std::memset(bb->head_ptr(), 0, 8);
  bb->head_ptr()['4' / 8] |= u8(0x80 >> ('4' % 8));
  bb->tail = bb->head + 8;  // code points 0-63
  EXPECT_EQ(found_at(find(s, bits)), 6);
  bb->flags |= mem::SERIES_BITS_NOT;  // beyond its bits a negated bitset holds everything
  EXPECT_EQ(found_at(find(s, bits)), 0) << "x lies beyond the stored bits";
  // A part given as a position of the same series; errors.
  Cell* end = stack::push_cell(s);
  set_series_index(end, 5);
  EXPECT_EQ(found_at(find(s, chr('4'), {.part = end})), -1);
  EXPECT_EQ(found_at(find(s, chr('b'), {.part = end})), 3);
  auto r = caught([&] { find(s, chr('b'), {.part = str(U"x <b>")}); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, Err::script_invalid_refine_arg);
  EXPECT_EQ(type_of(&r->arg1), TYPE_WORD);
  EXPECT_EQ(raised([&] { find(s, chr('b'), {.skip = num(0)}); }), Err::script_out_of_range);
  EXPECT_EQ(raised([&] { find(s, chr('b'), {.any = true}); }), Err::internal_not_done);
  EXPECT_EQ(raised([&] { find(s, bin({'x'})); }), Err::script_invalid_arg);
  // In a binary! integers are bytes and nothing folds.
  Cell* b = bin({'a', 'A', 200});
  auto bfind = handler<act::Find>(TYPE_STRING, ACT_find);
  EXPECT_EQ(found_at(bfind(b, num(200), {})), 2);
  EXPECT_EQ(found_at(bfind(b, bin({'A'}), {})), 1);
}

TEST_F(StringActions, Select) {
  Cell* s = str(U"a=1;bb=22;<t>x;15y");
  auto sel = [&](Cell* v, FindOpts o = {}) {
    Cell* r = select(s, v, o);
    return type_of(r) == TYPE_NONE ? U'\0' : char32_t(char_of(r));
  };
  EXPECT_EQ(sel(chr('=')), U'1');
  EXPECT_EQ(sel(str(U"BB=")), U'2');
  EXPECT_EQ(sel(str(U"BB="), {.case_ = true}), U'\0');
  EXPECT_EQ(sel(chr('='), {.last = true}), U'2');
  // A formed value is passed over whole: the unit after the match.
  if (types::registered(TYPE_TAG)) {
    EXPECT_EQ(sel(str(U"t", 0, TYPE_TAG)), U'x');
  }
  EXPECT_EQ(sel(num(15)), U'y');
  EXPECT_EQ(sel(chr('y')), U'\0') << "the last character has nothing after it";
  Cell* r = handler<act::Find>(TYPE_STRING, ACT_select)(bin({1, 2, 3}), num(2), {});
  EXPECT_EQ(type_of(r), TYPE_INTEGER);
  EXPECT_EQ(int_of(r), 3);
}

TEST_F(StringActions, Sort) {
  struct Case {
    std::u32string in;
    u32 unit;
    SortOpts opts;
    std::u32string out;
  };
  // The same order whatever the unit width: '_' (5F) sorts after the letters'
  // upper case (41-5A) in every width.
  const std::vector<Case> cases = {
      {U"b_Aa", 1, {.stable = true}, U"Aab_"},
      {U"b_Aa", 2, {.stable = true}, U"Aab_"},
      {U"b_Aa", 4, {.stable = true}, U"Aab_"},
      {U"\u00E9b\u00C9a", 1, {.stable = true}, U"ab\u00E9\u00C9"},
      {U"\u00E9b\u00C9a", 2, {.stable = true}, U"ab\u00E9\u00C9"},
      {U"bBaA", 1, {.case_ = true}, U"ABab"},
      {U"bBaA", 1, {.reverse = true, .stable = true}, U"bBaA"},
      {U"b2a1c0", 1, {}, U"012abc"},
  };
  for (const Case& c : cases) {
    stack::init();
    Cell* s = str(c.in, c.unit);
    sort(s, c.opts);
    EXPECT_EQ(whole_text(s), c.out) << utf8(c.in) << " unit " << c.unit;
  }
  // /stable keeps equal records in their order, with and without /case.
  stack::init();
  Cell* s = str(U"bAaBcAab");
  sort(s, {.stable = true});
  EXPECT_EQ(whole_text(s), U"AaAabBbc");
  s = str(U"b1a2a1b0a0", 1);
  sort(s, {.case_ = true, .skip = num(2), .stable = true});
  EXPECT_EQ(whole_text(s), U"a2a1a0b1b0");
  // Records, a compare offset and whole records.
  s = str(U"b1a2a1c0");
  sort(s, {.skip = num(2), .compare = num(2)});
  EXPECT_EQ(whole_text(s).substr(0, 2), U"c0");
  EXPECT_EQ(whole_text(s).substr(6), U"a2");
  s = str(U"b1a2a1c0");
  sort(s, {.skip = num(2), .all = true});
  EXPECT_EQ(whole_text(s), U"a1a2b1c0");
  // /part: a count, a position, or the units before the index.
  s = str(U"dcba");
  sort(s, {.part = num(2)});
  EXPECT_EQ(whole_text(s), U"cdba");
  s = str(U"dcba", 0, TYPE_STRING, 3);
  Cell* r = sort(s, {.part = num(-2)});
  EXPECT_EQ(whole_text(s), U"dbca");
  EXPECT_EQ(series_index(r), 1);
  s = str(U"dcba", 0, TYPE_STRING, 2);
  sort(s, {.part = num(-5)});
  EXPECT_EQ(whole_text(s), U"cdba");
  EXPECT_EQ(series_index(s), 0);
  // Errors.
  s = str(U"abc");
  EXPECT_EQ(raised([&] { sort(s, {.skip = num(2)}); }), Err::script_invalid_refine_arg);
  EXPECT_EQ(raised([&] { sort(s, {.skip = num(4)}); }), Err::script_invalid_refine_arg);
  EXPECT_EQ(raised([&] { sort(s, {.all = true}); }), Err::script_bad_refines);
  EXPECT_EQ(raised([&] { sort(s, {.skip = num(3), .compare = num(4)}); }), Err::script_out_of_range);
  EXPECT_EQ(raised([&] { sort(s, {.compare = num(1)}); }), Err::script_bad_refines);
  EXPECT_EQ(raised([&] { sort(s, {.compare = str(U"x")}); }), Err::script_invalid_refine_arg);
  EXPECT_EQ(whole_text(s), U"abc");
  // A binary! folds only the letters A-Z (to a-z) unless /case.
  Cell* b = bin({'b', '_', 'A', 0xE9, 0xC9});
  handler<act::Sort>(TYPE_STRING, ACT_sort)(b, false, nullptr, nullptr, nullptr, false, false, true);
  EXPECT_EQ(whole_text(b), std::u32string(U"_Ab\u00C9\u00E9"));
}

// A function! comparator: [a b] [lesser? a b], the native written into
// the body as a value. It needs a running evaluator with that native.
TEST_F(StringActions, SortWithAFunctionComparator) {
  if (!interp::current_code() || !natives::entry(natives::N_lesser_q)) {
    GTEST_SKIP() << "the evaluator is not started";
  }
  Cell a = word_cell("a"), b = word_cell("b");
  Cell* nspec = block_of({word_cell("value1"), word_cell("value2")});
  Cell lesser = *native::push(nspec, natives::N_lesser_q, TYPE_NATIVE);
  Cell* spec = block_of({a, b});
  Cell* body = block_of({lesser, a, b});
  function::push(spec, body, 0, 0, 0, 0);
  Cell* fn = stack::last();
  ASSERT_EQ(type_of(fn), TYPE_FUNCTION);
  struct Case {
    std::u32string in;
    SortOpts opts;
    std::u32string out;
  };
  const std::vector<Case> cases = {
      {U"dbca€", {}, U"abcd€"},
      {U"dbca", {.reverse = true}, U"dcba"},
      {U"b2a9a1", {.all = true}, U"a1a9b2"},  // whole records as strings
  };
  for (const Case& c : cases) {
    Cell* text_ = str(c.in);
    SortOpts o = c.opts;
    o.compare = fn;
    if (o.all) o.skip = num(2);
    std::optional<Err> e = raised([&] { sort(text_, o); });
    if (e == Err::internal_not_done) GTEST_SKIP() << "lesser? is not built yet";
    EXPECT_EQ(e, std::nullopt);
    EXPECT_EQ(whole_text(text_), c.out) << utf8(c.in);
  }
}

TEST_F(StringActions, ParseMatching) {
  Cell* s = str(U"<Tag>rest");
  EXPECT_TRUE(string::match(s, str(U"tag", 0, TYPE_TAG), COMP_EQUAL));
  EXPECT_FALSE(string::match(s, str(U"tag", 0, TYPE_TAG), COMP_STRICT_EQUAL));
  EXPECT_FALSE(string::match(s, str(U"ta", 0, TYPE_TAG), COMP_EQUAL)) << "> must follow";
  EXPECT_TRUE(string::match(s, str(U"<TAG"), COMP_EQUAL));
  EXPECT_TRUE(string::match(s, chr('<'), COMP_STRICT_EQUAL));
  Cell* rest = str(U"rest", 0, TYPE_STRING, 0);
  EXPECT_TRUE(string::match(rest, chr('R'), COMP_EQUAL));
  EXPECT_FALSE(string::match(rest, chr('R'), COMP_STRICT_EQUAL));
  EXPECT_FALSE(string::match(rest, num(1), COMP_EQUAL));
  EXPECT_FALSE(string::match(str(U""), chr('a'), COMP_EQUAL));
  EXPECT_FALSE(string::tag_like(str(U"<ab"), str(U"ab", 0, TYPE_TAG)));
}

TEST_F(StringActions, MoldAndForm) {
  struct Case {
    std::u32string in;
    bool all;
    std::string out;
  };
  const std::vector<Case> cases = {
      {U"", false, "\"\""},
      {U"a\"b", false, "{a\"b}"},
      {std::u32string(49, 'x'), false, "\"" + std::string(49, 'x') + "\""},
      {std::u32string(50, 'x'), false, "{" + std::string(50, 'x') + "}"},
      {U"a\nb\nc", false, "\"a^/b^/c\""},
      {U"a\nb\nc\nd", false, "{a^/b^/c^/d}"},
      {std::u32string(U"\t\0\x1B^\x7F\x1E", 6), false, "\"^-^@^[^^^~^(1E)\""},
      {U"\x1E{\"^", false, "{^(1E)^{\"^^}"},  // in braces: the quote as it is, the caret doubled
      {U"\u00E9\u0096", false, "\"\u00E9^(96)\""},
      {U"\u00E9\U0001F600", true, "\"^(E9)^(1F600)\""},
      {U"a{b", false, "\"a{b\""},        // braces need no escape between quotes
      {U"{\"", false, "{^{\"}"},        // an opening brace never closed
      {U"}\"", false, "{^}\"}"},        // a closing brace never opened
      {U"{a}\"", false, "{{a}\"}"},
      {U"{{}\"", false, "{^{^{^}\"}"},   // once one brace is unbalanced, every later { is escaped
      {U"}{}\"", false, "{^}{}\"}"},
  };
  for (const Case& c : cases) {
    stack::init();
    EXPECT_EQ(molded(str(c.in), {.all = c.all}), c.out) << utf8(c.in);
    EXPECT_EQ(molded(str(c.in, 4), {.all = c.all}), c.out) << "unit 4: " << utf8(c.in);
  }
  stack::init();
  Cell* s = str(U"ab\u20AC", 0, TYPE_STRING, 1);
  EXPECT_EQ(formed(s), "b\u20AC");
  set_series_index(s, 3);
  EXPECT_EQ(formed(s), "");
  // With a /part budget: the text ends after that many units; the answer is
  // the budget less what was written.
  s = str(U"abcdef");
  Cell* out = string::make_at(make_none(stack::push()), 16);
  Cell* limit = num(3);
  EXPECT_EQ(string::mold(s, out, false, false, false, limit, 3, 0), 3 - 5);
  EXPECT_EQ(code_points(out), U"\"abc\"");
  out = string::make_at(make_none(stack::push()), 16);
  EXPECT_EQ(string::form(s, out, limit, 3), 0);
  EXPECT_EQ(code_points(out), U"abc");
}

TEST_F(StringActions, OwnedStringsTellTheirOwnerBeforeAndAfter) {
  ChangeEvents events;
  Cell* s = str(U"b a");
  ownership::bind_entry(s, events.owner(), events.field());
  Cell* other = str(U"xy");

  struct Step {
    std::function<void()> run;
    std::vector<std::string> events;
  };
  const std::vector<Step> steps = {
      {[&] { append(s, chr('!')); }, {"append 3 1", "appended 3 1"}},
      {[&] { set_series_index(s, 1); insert(s, str(U"--")); }, {"insert 1 2", "inserted 1 2"}},
      {[&] { set_series_index(s, 0); change(s, chr('B')); }, {"change 0 1", "changed 0 1"}},
      {[&] { set_series_index(s, 0); handler<act::Binary>(TYPE_STRING, ACT_swap)(s, other); },
       {"swap 0 1", "swaped 0 1"}},
      {[&] { trim(s, {.with = chr('-')}); }, {"trim 0 6", "trimmed 0 6"}},
      {[&] { sort(s); }, {"sort 0 4", "sorted 0 4"}},
      {[&] {
         PathStep step{nullptr, 0, true, false, false};
         handler<act::EvalPath>(TYPE_STRING, ACT_eval_path)(s, num(1), chr('z'), step);
       },
       {"poke 0 1", "poked 0 1"}},
      // A whole string is told of like a char.
      {[&] { append(s, str(U"?")); }, {"append 4 1", "appended 4 1"}},
      // A series nobody owns tells nobody.
      {[&] { append(other, chr('!')); }, {}},
  };
  for (const Step& step : steps) {
    events.events.clear();
    step.run();
    EXPECT_EQ(events.events, step.events) << utf8(whole_text(s));
  }
  EXPECT_EQ(whole_text(s), U"z!ax?");
}

// Random actions on one string against a std::u32string model: append,
// insert and change (with /part and /dup, from other strings of any unit and
// from the string itself), take, trim/with, find in every direction, select,
// comparison and stable sorting; the text and the index are checked after
// every step, and the unit must hold the widest code point.
TEST_F(StringActions, RandomisedAgainstAModel) {
  const std::u32string alphabet = U"aAbBzZ_ \u00E9\u00C9\u00DF\u00FF\u0178\u03A9\u03C9\u20AC"
                                  U"\U00010428\U00010400\U0001F600";
  std::mt19937 rng(20240611);
  auto pick = [&](u32 n) { return u32(rng() % n); };
  auto random_text = [&](u32 max_len) {
    std::u32string t;
    for (u32 n = pick(max_len + 1); n; --n) t.push_back(alphabet[pick(u32(alphabet.size()))]);
    return t;
  };
  auto folded_find = [](const std::u32string& hay, const std::u32string& needle, size_t from, bool case_) {
    std::u32string h = case_ ? hay : fold(hay), n = case_ ? needle : fold(needle);
    return h.find(n, from);
  };

  for (int round = 0; round < 40; ++round) {
    stack::init();
    std::u32string model = random_text(12);
    size_t index = 0;
    Cell* s = str(model, 0 == pick(2) ? 0 : 4);
    for (int step = 0; step < 60; ++step) {
      Cell* saved = stack::top;
      set_series_index(s, i32(index));
      u32 op = pick(10);
      std::u32string v = random_text(5);
      Cell* value = str(v, pick(3) == 0 ? 4 : 0);  // at times a wider source than needed
      i32 part = pick(3) == 0 ? i32(pick(4)) : -1;
      u32 dup = 1 + pick(3);
      switch (op) {
        case 0: {  // append
          std::u32string add = part >= 0 ? v.substr(0, size_t(part)) : v;
          for (u32 k = 0; k < dup; ++k) model += add;
          append(s, value, part, i32(dup));
          index = 0;
          break;
        }
        case 1: {  // insert at the index
          std::u32string add = part >= 0 ? v.substr(0, size_t(part)) : v;
          std::u32string run;
          for (u32 k = 0; k < dup; ++k) run += add;
          model.insert(index, run);
          insert(s, value, part, i32(dup));
          index += run.size();
          break;
        }
        case 2: {  // change at the index
          std::u32string run;
          for (u32 k = 0; k < dup; ++k) run += v;
          size_t cut = std::min(part >= 0 ? size_t(part) : run.size(), model.size() - index);
          model.replace(index, cut, run);
          change(s, value, part, i32(dup));
          index += run.size();
          break;
        }
        case 3: {  // insert a part of the string into itself
          size_t from = pick(u32(model.size()) + 1);
          Cell* self = stack::push_cell(s);
          set_series_index(self, i32(from));
          std::u32string add = model.substr(from, part >= 0 ? size_t(part) : std::u32string::npos);
          model.insert(index, add);
          insert(s, self, part);
          index += add.size();
          break;
        }
        case 4: {  // take one from the index
          Cell* t = handler<act::Take>(TYPE_STRING, ACT_take)(s, nullptr, false, false);
          if (index < model.size()) {
            ASSERT_EQ(type_of(t), TYPE_CHAR);
            ASSERT_EQ(char32_t(char_of(t)), model[index]);
            model.erase(index, 1);
          } else {
            ASSERT_EQ(type_of(t), TYPE_NONE);
          }
          break;
        }
        case 5: {  // trim/with one code point
          char32_t c = alphabet[pick(u32(alphabet.size()))];
          std::u32string rest = model.substr(index);
          std::erase(rest, c);
          model = model.substr(0, index) + rest;
          trim(s, {.with = chr(c)});
          break;
        }
        case 6: {  // find forward, /last, /reverse, with and without /case
          bool case_ = pick(2), last = pick(2);
          std::u32string needle = v.empty() ? U"a" : v.substr(0, 1 + pick(2));
          Cell* n = str(needle);
          i32 got = found_at(find(s, n, {.case_ = case_, .last = last}));
          i64 expect = -1;
          for (size_t p = index; p + needle.size() <= model.size(); ++p) {
            if (folded_find(model, needle, p, case_) == p) {
              expect = i64(p);
              if (!last) break;
            }
          }
          ASSERT_EQ(got, expect) << "find " << utf8(needle) << " in " << utf8(model) << " at " << index;
          got = found_at(find(s, n, {.case_ = case_, .reverse = true}));
          expect = -1;
          for (size_t p = 0; p + needle.size() <= index; ++p) {
            if (folded_find(model, needle, p, case_) == p) expect = i64(p);
          }
          ASSERT_EQ(got, expect) << "find/reverse " << utf8(needle) << " in " << utf8(model);
          Cell* sel = select(s, n, {.case_ = case_});
          size_t at = folded_find(model, needle, index, case_);
          if (at == std::u32string::npos || at + needle.size() >= model.size()) {
            ASSERT_EQ(type_of(sel), TYPE_NONE);
          } else {
            ASSERT_EQ(char32_t(char_of(sel)), model[at + needle.size()]);
          }
          break;
        }
        case 7: {  // compare with another text
          std::u32string other = pick(2) ? random_text(4) : model.substr(index);
          Cell* o = str(other);
          std::u32string a = fold(model.substr(index)), b = fold(other);
          i32 expect = a == b ? 0 : (a < b ? -1 : 1);
          ASSERT_EQ(string::compare(s, o, COMP_LESSER), expect);
          ASSERT_EQ(string::compare(s, o, COMP_EQUAL), a == b ? 0 : 1);
          break;
        }
        case 8: {  // stable sort from the index
          bool case_ = pick(2);
          std::stable_sort(model.begin() + i64(index), model.end(), [&](char32_t x, char32_t y) {
            return case_ ? x < y : casefold::upper(x) < casefold::upper(y);
          });
          sort(s, {.case_ = case_, .stable = true});
          break;
        }
        default:  // move the index
          index = pick(u32(model.size()) + 1);
          set_series_index(s, i32(index));
          break;
      }
      ASSERT_EQ(whole_text(s), model) << "round " << round << " step " << step << " op " << op;
      ASSERT_EQ(series_index(s), i32(index)) << "op " << op;
      u32 widest = 0;
      for (char32_t c : model) widest = std::max<u32>(widest, c);
      ASSERT_GE(unit_of(s), unicode::unit_for(widest));
      stack::top = saved;
    }
  }
}

}  // namespace string_actions_test
