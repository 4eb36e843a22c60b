/*
 * Gives unset!, none!, logic! and datatype! their action handlers, along with the shared constant
 * cells and the truth tests. Each init puts its handlers in a table and registers it under the
 * type code. Form and mold handlers take the remaining character limit and return what is left of
 * it, so successive writes can be chained. Compare handlers return 0 for equal and
 * COMPARE_INCOMPARABLE where the operator or the other operand's type gives no answer.
 */
#include "datatypes/logic.hpp"

#include "datatypes/string.hpp"
#include "runtime/random.hpp"
#include "runtime/actions.hpp"
#include "runtime/error.hpp"
#include "runtime/stack.hpp"

namespace qel {

namespace values {
// Word 1 carries the logic! flag, so the true and false cells differ only there.
const Cell unset_cell{TYPE_UNSET, 0, 0, 0};
const Cell none_cell{TYPE_NONE, 0, 0, 0};
const Cell true_cell{TYPE_LOGIC, 1, 0, 0};
const Cell false_cell{TYPE_LOGIC, 0, 0, 0};
}  // namespace values

namespace {


// Ordering operators such as COMP_LESSER are left out, so the compare handlers that test with this
// answer incomparable for them.
bool equality_or_sort(i32 op) {
  return op == COMP_EQUAL || op == COMP_NOT_EQUAL || op == COMP_STRICT_EQUAL || op == COMP_SORT ||
         op == COMP_CASE_SORT || op == COMP_SAME || op == COMP_EQUAL_NO_CASE;
}

// ---- unset! ----

Cell* unset_make(Cell*, Cell*, Type) { return unset::push(); }
// An unset value forms as no text at all, so the limit comes back unspent; mold does write a word
// for it.
i32 unset_form(Cell*, Cell*, Cell*, i32 limit) { return limit; }
i32 unset_mold(Cell*, Cell* buf, bool, bool all, bool, Cell*, i32 limit, i32) {
  return all ? string::write_ascii(buf, "#(unset)", limit) : string::write_ascii(buf, "unset", limit);
}
i32 unset_compare(Cell*, Cell* v2, i32 op) {
  if (type_of(v2) != TYPE_UNSET) return COMPARE_INCOMPARABLE;
  return equality_or_sort(op) ? 0 : COMPARE_INCOMPARABLE;
}

// ---- none! ----

Cell* none_make(Cell*, Cell*, Type) { return none::push(); }
i32 none_form(Cell*, Cell* buf, Cell*, i32 limit) { return string::write_ascii(buf, "none", limit); }
i32 none_mold(Cell*, Cell* buf, bool, bool all, bool, Cell*, i32 limit, i32) {
  return all ? string::write_ascii(buf, "#(none)", limit) : string::write_ascii(buf, "none", limit);
}
i32 none_compare(Cell*, Cell* v2, i32 op) {
  if (type_of(v2) != TYPE_NONE) return COMPARE_INCOMPARABLE;
  return equality_or_sort(op) ? 0 : COMPARE_INCOMPARABLE;
}
// The cast only satisfies the handler signature. The cell is a shared constant, so callers must
// copy it and never write through the pointer.
Cell* none_answer(Cell*) { return const_cast<Cell*>(&values::none_cell); }
Cell* none_find(Cell*, Cell*, const act::FindOptions&) {
  return const_cast<Cell*>(&values::none_cell);
}
// Negative, so it cannot be confused with 0, the length of something empty.
i32 none_length(Cell*) { return -1; }
Cell* none_remove(Cell*, Cell*, Cell*) { return const_cast<Cell*>(&values::none_cell); }
Cell* none_take(Cell*, Cell*, bool, bool) { return const_cast<Cell*>(&values::none_cell); }

// ---- logic! ----

Cell* logic_to(Cell*, Cell* spec, Type) {
  // Only none! converts to false here. Integer 0 therefore gives true through to, but false
  // through make, which tests numbers against zero first.
  Type t = type_of(spec);
  if (t == TYPE_LOGIC) return spec;
  return logic::push(t != TYPE_NONE);
}

Cell* logic_make(Cell* proto, Cell* spec, Type type) {
  switch (type_of(spec)) {
    case TYPE_INTEGER: return logic::push(int_of(spec) != 0);
    case TYPE_FLOAT: case TYPE_PERCENT: {
      double d = float_of(spec);
      return logic::push(d != 0.0);  // NaN != 0.0 is true
    }
    default: return logic_to(proto, spec, type);
  }
}

Cell* logic_random(Cell* value, bool seed, bool secure, bool) {
  if (seed) {
    // The seed is the flag itself, 0 or 1, so a logic! value can select just two seeds.
    random::seed(i32(logic::flag(value)));
    return unset::push();
  }
  i32 n = secure ? random::secure() : random::next();
  // For n spread evenly over 0 to 0x7FFFFFFF this is an even split: 0x40000000 values lie on each
  // side.
  return logic::push(n > 0x3FFFFFFF);
}

i32 logic_form(Cell* v, Cell* buf, Cell*, i32 limit) {
  return logic::flag(v) ? string::write_ascii(buf, "true", limit) : string::write_ascii(buf, "false", limit);
}
i32 logic_mold(Cell* v, Cell* buf, bool, bool all, bool, Cell* arg, i32 limit, i32) {
  if (!all) return logic_form(v, buf, arg, limit);
  return logic::flag(v) ? string::write_ascii(buf, "#(true)", limit) : string::write_ascii(buf, "#(false)", limit);
}
i32 logic_compare(Cell* v1, Cell* v2, i32 op) {
  if (type_of(v2) != TYPE_LOGIC) return COMPARE_INCOMPARABLE;
  if (!equality_or_sort(op)) return COMPARE_INCOMPARABLE;
  // False against true gives 0 - 1 = -1, so false sorts before true; equal flags give 0.
  return i32(logic::flag(v1)) - i32(logic::flag(v2));
}
Cell* logic_complement(Cell* v) {
  // Flips the argument's own cell and returns it, without pushing a new one.
  logic::set_flag(v, !logic::flag(v));
  return v;
}

// and~, or~, xor~: the second argument must be logic! too.
void logic_bitwise(int op) {
  Cell* a = stack::base;
  Cell* b = stack::base + 1;
  // The error needs three cells: the current call, the type actually found and the name of
  // argument 1, the operand after the base.
  if (type_of(b) != TYPE_LOGIC) {
    Cell call, type, name;
    stack::get_call(&call);
    make_datatype(&type, type_of(b));
    error::arg_word(1, &name);
    fire(Err::script_expect_arg, &call, &type, &name);
  }
  bool x = logic::flag(a), y = logic::flag(b);
  // The result overwrites the base cell. Any code other than OP_AND and OP_OR is taken as xor, so
  // true with true gives false.
  logic::set_flag(a, op == OP_AND ? x && y : op == OP_OR ? x || y : x != y);
}
void logic_and() { logic_bitwise(OP_AND); }
void logic_or() { logic_bitwise(OP_OR); }
void logic_xor() { logic_bitwise(OP_XOR); }

// ---- datatype! ----

i32 datatype_form(Cell* v, Cell* buf, Cell*, i32 limit) {
  // A code of TYPE_SLOTS or above uses entry 0 rather than reading past the table. An entry
  // without a name writes nothing.
  const TypeName& n = types::names[datatype_of(v) < TYPE_SLOTS ? datatype_of(v) : 0];
  if (!n.name) return limit;
  return string::write_ascii_n(buf, n.name, n.length, limit);
}
i32 datatype_mold(Cell* v, Cell* buf, bool, bool all, bool, Cell*, i32 limit, i32) {
  const TypeName& n = types::names[datatype_of(v) < TYPE_SLOTS ? datatype_of(v) : 0];
  if (!n.name) return limit;
  if (all) limit = string::write_ascii(buf, "#(", limit);
  // One character more than form takes from the same name: where the stored length stops before
  // the "!", form writes logic and mold writes logic!.
  limit = string::write_ascii_n(buf, n.name, n.length + 1, limit);
  if (all) limit = string::write_ascii(buf, ")", limit);
  return limit;
}
i32 datatype_compare(Cell* v1, Cell* v2, i32 op) {
  if (op == COMP_EQUAL || op == COMP_NOT_EQUAL || op == COMP_STRICT_EQUAL || op == COMP_SAME ||
      op == COMP_EQUAL_NO_CASE) {
    // An operand that is not a datatype! counts as unequal here, not incomparable. The 1 means
    // only "different" and gives no order, which is why the sort operators are excluded above.
    return (type_of(v2) == TYPE_DATATYPE && datatype_of(v2) == datatype_of(v1)) ? 0 : 1;
  }
  return COMPARE_INCOMPARABLE;
}

}  // namespace

namespace unset {
Cell* push() { return make_unset(stack::push()); }
void init() {
  types::register_datatype({TYPE_UNSET, TYPE_NO_TYPE, "unset!",
                            {.make = unset_make, .to = unset_make, .form = unset_form,
                             .mold = unset_mold, .compare = unset_compare}});
}
}  // namespace unset

namespace none {
Cell* push() { return make_none(stack::push()); }
void init() {
  // Select shares none_find because the answer is none whatever key or options are given.
  types::register_datatype({TYPE_NONE, TYPE_NO_TYPE, "none!",
                            {.make = none_make, .to = none_make, .form = none_form,
                             .mold = none_mold, .compare = none_compare, .clear = none_answer,
                             .find = none_find, .length_q = none_length, .remove = none_remove,
                             .select = none_find, .take = none_take}});
}
}  // namespace none

namespace logic {
Cell* push(bool b) { return make_logic(stack::push(), b); }

bool true_value(const Cell* c, bool check, const Cell* name) {
  switch (type_of(c)) {
    case TYPE_NONE: return false;
    case TYPE_LOGIC: return logic_of(c);
    case TYPE_UNSET:
      if (check) fire(Err::script_no_value, name);
      return true;
    default: return true;
  }
}

bool true_base() {
  // Tested first because is_false counts only none! and logic! false, so an unset base would
  // otherwise pass as true.
  if (type_of(stack::base) == TYPE_UNSET) fire(Err::script_no_return);
  return !is_false(stack::base);
}

void init() {
  types::register_datatype({TYPE_LOGIC, TYPE_NO_TYPE, "logic!",
                            {.make = logic_make, .random = logic_random, .to = logic_to,
                             .form = logic_form, .mold = logic_mold, .compare = logic_compare,
                             .and_t = logic_and, .complement = logic_complement,
                             .or_t = logic_or, .xor_t = logic_xor}});
}
}  // namespace logic

namespace datatype_type {
void init() {
  types::register_datatype({TYPE_DATATYPE, TYPE_NO_TYPE, "datatype!",
                            {.form = datatype_form, .mold = datatype_mold,
                             .compare = datatype_compare}});
}
}  // namespace datatype_type

}  // namespace qel
