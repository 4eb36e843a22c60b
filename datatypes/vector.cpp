/*
 * Numbers are kept packed in a series buffer whose unit is the element size, while the cell holds
 * the index, the series node and the element type. Elements are found by position from the buffer
 * head, decoded to an i64 or a double, worked on, and encoded again at the vector's own size.
 * Insertion and change take their values through one path: collect, check them all, shift the
 * bytes, then store one by one. Arithmetic runs on the two cells at the frame base and leaves its
 * result in the first. The init function puts the handlers into an action table and hands element
 * access and block conversion to the series and block code as hooks.
 */
#include "datatypes/vector.hpp"
#include "datatypes/word.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "runtime/actions.hpp"
#include "runtime/error.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"

namespace qel::vector {

namespace {

using mem::buffer_of;

bool is_float_type(Type t) { return t == TYPE_FLOAT || t == TYPE_PERCENT; }
bool is_element_type(Type t) {
  return t == TYPE_CHAR || t == TYPE_INTEGER || t == TYPE_FLOAT || t == TYPE_PERCENT;
}
// These sizes decide two things that must agree: what h_make gives a vector whose spec names no
// type, and which vectors h_mold may write without type and size.
u32 default_size(Type t) { return t == TYPE_CHAR || t == TYPE_INTEGER ? 4 : 8; }

// Turns an element size into a shift count, so byte and element positions convert without a
// division. A size outside 1, 2, 4 and 8 would be treated as 1.
inline u32 shift(u32 size) { return size == 8 ? 3 : size == 4 ? 2 : size == 2 ? 1 : 0; }
// Counts elements from the buffer head, whatever the cell's index is: 24 used bytes with a unit of
// 4 give 24 >> 2 = 6.
inline i32 total(const Cell* v) {
  const mem::Buffer* b = buffer_of(series_node(v));
  return i32(b->used() >> shift(b->unit()));
}
// Takes i from the buffer head, not from the index, and checks no bound. The pointer goes straight
// into the buffer, so work it out again after anything that may grow or move the series.
inline u8* element_at(const Cell* v, u32 i) {
  const mem::Buffer* b = buffer_of(series_node(v));
  return b->head_ptr() + (u64(i) << shift(b->unit()));
}
// The stored index may lie past the tail once elements have been removed through another cell on
// the same node; here it then counts as the tail, leaving nothing to read.
inline i32 clamped_index(const Cell* v) { return std::clamp(series_index(v), 0, total(v)); }

[[noreturn]] void raise_type(Err id, Type t) {
  Cell type;
  make_datatype(&type, t);
  fire(id, &type);
}

[[noreturn]] void bad_make(const Cell* spec) {
  Cell type, s = *spec;
  make_datatype(&type, TYPE_VECTOR);
  fire(Err::script_bad_make_arg, &type, &s);
}

[[noreturn]] void bad_field(const Cell* spec) {
  Cell s = *spec;
  fire(Err::script_invalid_spec_field, &s);
}

// The raw element as an integer or a double. Integer elements are
// sign-extended; char! elements are zero-extended, so that every code point
// a 1- or 2-byte element holds reads back as itself (sign-extended, a byte
// 0xFF would be the invalid char -1).
i64 read_int(const u8* p, u32 size, Type type) {
  bool unsigned_ = type == TYPE_CHAR;
  switch (size) {
    case 1: return unsigned_ ? i64(p[0]) : i64(std::int8_t(p[0]));
    case 2: {
      std::uint16_t x;
      std::memcpy(&x, p, 2);
      return unsigned_ ? i64(x) : i64(std::int16_t(x));
    }
    // Four bytes are read as a signed i32 for char! too, which is harmless for code points, as the
    // highest, 0x10FFFF, leaves the sign bit clear.
    default: { i32 x; std::memcpy(&x, p, 4); return x; }
  }
}
double read_float(const u8* p, u32 size) {
  if (size == 4) { float f; std::memcpy(&f, p, 4); return double(f); }
  double d;
  std::memcpy(&d, p, 8);
  return d;
}
// The size must be at most 4, since only a u32 is copied from. Higher bits are dropped without an
// error: 300 (0x12C) stored in one byte becomes 0x2C, which reads back as 44.
void write_int(u8* p, u32 size, i64 x) {
  u32 w = u32(x);
  std::memcpy(p, &w, size);  // the low bytes (little-endian)
}
void write_float(u8* p, u32 size, double d) {
  if (size == 4) { float f = float(d); std::memcpy(p, &f, 4); return; }
  std::memcpy(p, &d, 8);
}

// Treats whatever is not an integer! or char! as a float, so callers must have made sure that the
// value is a number.
double number_of(const Cell* c) {
  Type t = type_of(c);
  return t == TYPE_INTEGER || t == TYPE_CHAR ? double(int_of(c)) : float_of(c);
}

// The values an insertion or change takes: the cells of a block from its
// index (at most part), or the one value. Scalars only, so copies are safe.
std::vector<Cell> values_of(const Cell* value, i32 part) {
  std::vector<Cell> out;
  Type t = type_of(value);
  if (t == TYPE_BLOCK || t == TYPE_PAREN || t == TYPE_HASH) {
    // With an index past the tail n is negative and the list stays empty. A negative part means no
    // limit, while a part of 0 takes nothing.
    i32 n = series::total(value) - std::max(series_index(value), 0);
    if (part >= 0) n = std::min(n, part);
    const Cell* c = buffer_of(series_node(value))->cells() + std::max(series_index(value), 0);
    for (i32 i = 0; i < n; ++i) out.push_back(c[i]);
  } else {
    out.push_back(*value);
  }
  return out;
}

// Stricter than check_class: the type must match exactly, so an integer! is refused for char!
// elements and a percent! for float! ones.
void check_element(const Cell* v, const Cell* value) {
  if (type_of(value) != element_type(v)) fire(Err::script_invalid_arg, value);
}

// What insertion and change take: a value no vector holds (no number) is of
// a type not allowed here; a number of the other class is an invalid argument.
void check_insertion(const Cell* v, const Cell* value) {
  if (!is_element_type(type_of(value))) raise_type(Err::script_invalid_type, type_of(value));
  check_class(v, value);
}

// Opens a gap of count elements at element position at (moving the rest up).
void open_gap(Cell* v, u32 at, u32 count) {
  u32 size = element_size(v);
  u64 bytes = u64(count) * size;
  if (bytes > 0x7FFFFFFF) fire(Err::internal_no_memory);
  // The old length is read before the tail grows, because it tells how many elements have to move.
  // With 5 elements of 4 bytes, a gap of 3 at position 2 adds 12 bytes and moves elements 2 to 4
  // up to positions 5 to 7.
  u32 old = u32(total(v));
  mem::alloc_tail_bytes(series_node(v), u32(bytes));
  // The address is taken after the allocation, so it is right even if growing moved the buffer.
  // Source and target can overlap, hence memmove. The gap keeps its old bytes until the caller
  // fills it.
  u8* p = element_at(v, at);
  std::memmove(p + bytes, p, std::size_t(old - at) * size);
}

// ---- make -----------------------------------------------------------------------------

Type type_named(const Cell* word) {
  if (type_of(word) != TYPE_WORD) return TYPE_NO_TYPE;
  // Both symbols are resolved before they are compared, so an alias of a type name is accepted as
  // well. A type whose name symbol is still 0 is passed over.
  u32 sym = symbol::resolve(word::symbol_of(word));
  for (Type t : {TYPE_CHAR, TYPE_INTEGER, TYPE_FLOAT, TYPE_PERCENT}) {
    u32 name = types::names[t].symbol;
    if (name && symbol::resolve(name) == sym) return t;
  }
  return TYPE_NO_TYPE;
}

// Accepts a number as the count, a block of plain values, or a block that starts with a type word,
// as in [integer! 16 5 [1 2]]: type, bits, then a count, a block of values or both. The first
// phase only settles type, size, count and init; the vector is built after that.
Cell* h_make(Cell*, Cell* spec_in, Type) {
  Cell* spec = stack::push_cell(spec_in);
  Type st = type_of(spec);
  Type type = TYPE_INTEGER;
  u32 size = 4;
  i64 count = -1;  // given count, -1 when none
  Cell* init = nullptr;
  if (st == TYPE_INTEGER || st == TYPE_FLOAT) {
    count = st == TYPE_INTEGER ? int_of(spec) : i64(float_of(spec));
    if (st == TYPE_FLOAT && !(std::fabs(float_of(spec)) < 2147483648.0)) fire(Err::script_out_of_range, spec);
  } else if (st == TYPE_BLOCK || st == TYPE_PAREN) {
    i32 n = series::total(spec) - std::max(series_index(spec), 0);
    // Each call pushes a copy of the spec's item on the stack, so a pointer such as c or init does
    // not point into the spec's buffer and stays usable through later calls.
    auto item = [&](i32 k) -> Cell* {
      return stack::push_cell(buffer_of(series_node(spec))->cells() + std::max(series_index(spec), 0) + k);
    };
    if (n > 0 && type_of(item(0)) == TYPE_WORD) {
      if (n < 2) bad_make(spec);
      type = type_named(item(0));
      if (type == TYPE_NO_TYPE) bad_make(spec);
      i32 k = 1;
      Cell* c = item(k);
      if (type == TYPE_PERCENT) {
        // Any size given is taken as 64; an integer alone is the count.
        size = 8;
        // The integer is a size only if something follows it. [percent! 64 [10%]] skips the 64 and
        // takes the block, whereas [percent! 5] leaves k at the 5, which is then read as the
        // count.
        if (type_of(c) == TYPE_INTEGER && k + 1 < n) ++k;
      } else {
        if (type_of(c) != TYPE_INTEGER) bad_field(spec);
        i32 bits = int_of(c);
        // The bits must suit the type's class, which keeps integer and char elements at 4 bytes or
        // fewer, as read_int and write_int need.
        bool ok = is_float_type(type) ? (bits == 32 || bits == 64)
                                       : (bits == 8 || bits == 16 || bits == 32);
        if (!ok) bad_make(spec);
        size = u32(bits / 8);
        ++k;
      }
      if (k >= n) bad_field(spec);
      c = item(k);
      if (type_of(c) == TYPE_INTEGER) {
        count = int_of(c);
        ++k;
        if (k < n && type_of(c = item(k)) == TYPE_BLOCK) init = c;
      } else if (type_of(c) == TYPE_BLOCK) {
        init = c;
      } else {
        bad_field(spec);
      }
    } else {
      // Without a type word the spec itself is the list of values and its first value fixes the
      // type. An empty block keeps the defaults set above, integer! of 4 bytes.
      init = spec;
      if (n > 0) {
        Cell* first = item(0);
        type = type_of(first);
        if (!is_element_type(type)) raise_type(Err::script_invalid_type, type);
        size = default_size(type);
      }
    }
  } else {
    fire(Err::internal_not_done);
  }
  i32 given = init ? std::max(series::total(init) - std::max(series_index(init), 0), 0) : 0;
  // The room covers the larger of the count and the values given, and at least one element. It is
  // capped to fit a u32; make_at then refuses a byte total that is too large.
  i64 room = std::max<i64>(std::max<i64>(count, given), 1);
  Cell* out = make_at(stack::push(), u32(std::min<i64>(room, 0x7FFFFFFF)), type, size);
  if (init) {
    for (i32 i = 0; i < given; ++i) {
      // The value is found anew through the node on each pass and copied. Since rs_append wants
      // the exact element type, [1 2.0] fails at its second value, the first having made the
      // vector integer!.
      Cell value = buffer_of(series_node(init))->cells()[std::max(series_index(init), 0) + i];
      rs_append(out, &value);
    }
  }
  // A count above the number of values pads the tail with zero bytes, which read as 0, 0.0 or code
  // point 0. A count of 5 with 2 values adds 3 elements; a count below the number of values cuts
  // nothing off.
  if (count > given) {
    u64 bytes = u64(count - given) * size;
    u8* p = mem::alloc_tail_bytes(series_node(out), u32(bytes));
    std::memset(p, 0, bytes);
  }
  return out;
}

// ---- form and mold -------------------------------------------------------------------

i32 write_element(const Cell* v, u32 i, Cell* buffer, bool mold, i32 budget) {
  stack::Mark mark;
  u32 size = element_size(v);
  const u8* p = element_at(v, i);
  switch (element_type(v)) {
    case TYPE_CHAR: {
      Cell* c = make_char(stack::push(), u32(read_int(p, size, TYPE_CHAR)));
      budget = mold ? actions::mold(c, buffer, false, false, false, nullptr, budget, 0)
                    : actions::form(c, buffer, nullptr, budget);
      break;
    }
    case TYPE_INTEGER:
      budget = string::write_ascii(buffer, integer::form_signed(i32(read_int(p, size, TYPE_INTEGER))), budget);
      break;
    case TYPE_FLOAT: {
      auto mode = size == 4 ? float_text::FORM_FLOAT32 : float_text::FORM_FLOAT;
      float_text::Text t = float_::form(read_float(p, size), mode);
      budget = string::write_ascii_n(buffer, t.chars, t.length, budget);
      break;
    }
    default: {
      // A percent element is scaled by 100 for its text, so a stored 0.25 is formatted from 25.
      float_text::Text t = float_::form(read_float(p, size) * 100.0, float_text::FORM_PERCENT);
      budget = string::write_ascii_n(buffer, t.chars, t.length, budget);
      break;
    }
  }
  return budget;
}

i32 write_elements(const Cell* v, Cell* buffer, bool mold, Cell* part, i32 budget) {
  for (i32 i = clamped_index(v); i < total(v); ++i) {
    // The budget matters only when a part was asked for, and it is tested between elements, not
    // within one.
    if (part && budget <= 0) break;
    if (i > clamped_index(v)) budget = string::write_ascii(buffer, " ", budget);
    budget = write_element(v, u32(i), buffer, mold, budget);
  }
  return budget;
}

i32 h_form(Cell* v, Cell* buffer, Cell* part, i32 budget) {
  return write_elements(v, buffer, false, part, budget);
}

i32 h_mold(Cell* v, Cell* buffer, bool only, bool, bool, Cell* part, i32 budget, i32) {
  if (!only) budget = string::write_ascii(buffer, "make vector! [", budget);
  // The short layout is used only if h_make would work out the same type and size from the first
  // value. An empty vector has no first value, so type and size are written out for it, as they
  // are for any size but the default: make vector! [integer! 8 [1 2]].
  bool plain = length_from_index(v) > 0 && element_size(v) == default_size(element_type(v));
  if (plain) {
    budget = write_elements(v, buffer, true, part, budget);
    return only ? budget : string::write_ascii(buffer, "]", budget);
  }
  budget = string::write_ascii(buffer, types::name_of(element_type(v)), budget);
  budget = string::write_ascii(buffer, " ", budget);
  budget = string::write_ascii(buffer, integer::form_signed(i32(element_size(v) * 8)), budget);
  budget = string::write_ascii(buffer, " [", budget);
  budget = write_elements(v, buffer, true, part, budget);
  return string::write_ascii(buffer, only ? "]" : "]]", budget);
}

// ---- compare ----------------------------------------------------------------------------

i32 h_compare(Cell* a, Cell* b, i32 op) {
  if (type_of(b) != TYPE_VECTOR) return COMPARE_INCOMPARABLE;
  // Only the element types must agree, not the sizes. Each side is decoded with its own size, so a
  // 1-byte 5 equals a 4-byte 5.
  if (element_type(a) != element_type(b)) fire(Err::script_not_same_type);
  bool same = series_node(a) == series_node(b) && series_index(a) == series_index(b);
  if (op == COMP_SAME) return same ? 0 : 1;
  if (same) return 0;
  i32 la = length_from_index(a), lb = length_from_index(b);
  bool equality = op == COMP_EQUAL || op == COMP_NOT_EQUAL || op == COMP_STRICT_EQUAL ||
                  op == COMP_EQUAL_NO_CASE;
  // For plain equality a difference in length settles the answer before any element is read; the
  // ordering codes still need the elements.
  if (equality && la != lb) return 1;
  i32 ia = clamped_index(a), ib = clamped_index(b);
  bool floats = is_float_type(element_type(a));
  for (i32 k = 0; k < std::min(la, lb); ++k) {
    const u8* pa = element_at(a, u32(ia + k));
    const u8* pb = element_at(b, u32(ib + k));
    if (floats) {
      // A NaN differs from everything, itself included, and gives 1 here; two cells with the same
      // node and index have already been answered as equal above.
      double x = read_float(pa, element_size(a)), y = read_float(pb, element_size(b));
      if (x != y) return x < y ? -1 : 1;
    } else {
      i64 x = read_int(pa, element_size(a), element_type(a)), y = read_int(pb, element_size(b), element_type(b));
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// ---- insert and change --------------------------------------------------------------------

Cell* h_insert(Cell* v, Cell* value, i32 part, bool, i32 dup, bool append) {
  std::vector<Cell> values = values_of(value, part);
  // All values are checked before the buffer is touched, so a bad value in the middle of a block
  // leaves the vector as it was.
  for (const Cell& c : values) check_insertion(v, &c);
  if (values.empty() || dup < 1) return v;
  // The whole list is repeated dup times: two values with a dup of 3 make 6 elements, and k modulo
  // 2 picks them in the order 1 2 1 2 1 2.
  u64 count = u64(values.size()) * u64(dup);
  if (count * element_size(v) > 0x7FFFFFFF) fire(Err::internal_no_memory);
  if (series_index(v) > total(v)) set_series_index(v, total(v));
  u32 at = append ? u32(total(v)) : u32(clamped_index(v));
  string::OwnerNotice notice(v, append ? series::Event::append : series::Event::insert,
                             append ? series::Event::appended : series::Event::inserted, value,
                             i32(at), i32(count));
  // The owner's handler may have changed the vector.
  at = append ? u32(total(v)) : std::min(at, u32(total(v)));
  open_gap(v, at, u32(count));
  for (u64 k = 0; k < count; ++k) set_value(v, at + u32(k), &values[k % values.size()]);
  notice.done(i32(at), i32(count));
  // An append answers the vector at its head, an insertion just behind the new elements. When
  // there is nothing to insert, the early return above leaves the index alone.
  if (append) set_series_index(v, 0);
  else set_series_index(v, i32(at + count));
  return v;
}

Cell* h_change(Cell* v, Cell* value, i32 part, bool, i32 dup) {
  std::vector<Cell> values = values_of(value, -1);
  for (const Cell& c : values) check_insertion(v, &c);
  if (series_index(v) > total(v)) set_series_index(v, total(v));
  // A dup below 1 counts as 1 here, whereas h_insert then does nothing. An empty block makes
  // written 0, so with a part the call just removes elements.
  u64 written = u64(values.size()) * u64(std::max(dup, 1));
  if (written * element_size(v) > 0x7FFFFFFF) fire(Err::internal_no_memory);
  u32 at = u32(clamped_index(v));
  u32 avail = u32(total(v)) - at;
  // Without a part as many elements are replaced as are written, but no more than there are up to
  // the tail. At the tail avail is 0, so all values go into a new gap and the vector grows.
  u32 replaced = part >= 0 ? std::min(u32(part), avail) : u32(std::min<u64>(written, avail));
  bool fired = series::notify(v, series::Event::change, value, i32(at), i32(replaced));
  if (written > replaced) {
    open_gap(v, at + replaced, u32(written - replaced));
  } else if (written < replaced) {
    mem::Buffer* b = buffer_of(series_node(v));
    u32 size = element_size(v);
    u8* p = element_at(v, at);
    // Closes the space left over when fewer values come in than go out. With 5 elements, at 1, 3
    // replaced and 2 written, the one element behind position 3 moves down to position 3 and the
    // tail drops by one element, leaving 4.
    std::memmove(p + written * size, p + u64(replaced) * size,
                 std::size_t(u32(total(v)) - at - replaced) * size);
    b->tail -= u32(replaced - written) * size;
  }
  for (u64 k = 0; k < written; ++k) set_value(v, at + u32(k), &values[k % values.size()]);
  if (fired) series::notify(v, series::Event::changed, value, i32(at), i32(written));
  set_series_index(v, i32(at + written));
  return v;
}

// ---- find, select, sort ----------------------------------------------------------------

// The number a find looks for, or false when the value is no number.
bool wanted_number(const Cell* value, double* out) {
  Type t = type_of(value);
  if (!is_element_type(t)) return false;
  *out = number_of(value);
  return true;
}

double element_number(const Cell* v, u32 i) {
  return number_at(element_at(v, i), element_type(v), element_size(v));
}

// The position of the element equal to the value that find answers, or -1.
i64 find_position(Cell* v, Cell* value, Cell* part, Cell* skip, bool last, bool reverse,
                  bool match) {
  double want;
  if (!wanted_number(value, &want)) return -1;
  i64 t = total(v), index = clamped_index(v);
  i64 end = t;
  if (part) {
    if (type_of(part) != TYPE_INTEGER) fire(Err::script_invalid_arg, part);
    // The range runs from the index and is held between index and tail, so a negative part gives
    // an empty range. The reverse search below does not use this end; it walks from just before
    // the index to the head.
    end = std::clamp<i64>(index + int_of(part), index, t);
  }
  i64 step = 1;
  if (skip) {
    if (type_of(skip) != TYPE_INTEGER || int_of(skip) < 1) fire(Err::script_invalid_arg, skip);
    step = int_of(skip);
  }
  auto hit = [&](i64 i) { return element_number(v, u32(i)) == want; };
  if (match) return index < end && hit(index) ? index : -1;
  if (reverse) {
    for (i64 i = index - 1; i >= 0; i -= step) if (hit(i)) return i;
  } else if (last) {
    // Starts at the last position that a forward search with this step would also visit. With
    // index 0, end 9 and step 3 that is 8 / 3 * 3 = 6, then 3 and 0.
    for (i64 i = index + (end - 1 - index) / step * step; i >= index; i -= step) if (hit(i)) return i;
  } else {
    for (i64 i = index; i < end; i += step) if (hit(i)) return i;
  }
  return -1;
}

Cell* h_find(Cell* v, Cell* value, const act::FindOptions& o) {
  i64 at = find_position(v, value, o.part, o.skip, o.last, o.reverse, o.match);
  if (at < 0) return make_none(stack::push());
  Cell* out = stack::push_cell(v);
  // With tail or match the answer stands behind the element found, otherwise on it. The pushed
  // copy shares the series node and only the copy's index changes.
  set_series_index(out, i32(at + (o.tail || o.match ? 1 : 0)));
  return out;
}

Cell* h_select(Cell* v, Cell* value, const act::FindOptions& o) {
  // Passes false for match, so this is always a search. The answer is the element right after the
  // hit, and a hit on the last element gives none.
  i64 at = find_position(v, value, o.part, o.skip, o.last, o.reverse, false);
  if (at < 0 || at + 1 >= total(v)) return make_none(stack::push());
  return get_value(v, u32(at + 1));
}

// One element taken without /part is answered as a value.
Cell* h_take(Cell* v, Cell* part, bool deep, bool last) {
  Cell* taken = series::take(v, part, deep, last);
  if (part || type_of(taken) != TYPE_VECTOR || length_from_index(taken) != 1) return taken;
  return get_value(taken, 0);
}

// ---- element-wise arithmetic ----------------------------------------------------------------

i64 int_op(i64 x, i64 y, i32 op) {
  switch (op) {
    case OP_ADD: return i64(u32(x) + u32(y));  // wraps in 32 bits
    case OP_SUB: return i64(u32(x) - u32(y));
    case OP_MUL: return i64(u32(x) * u32(y));
    default: return integer::do_math_op(i32(x), i32(y), op, nullptr);
  }
}

double float_op(double x, double y, i32 op) {
  switch (op) {
    case OP_OR: case OP_AND: case OP_XOR: raise_type(Err::script_invalid_type, TYPE_FLOAT);
    default: return float_::do_math_op(x, y, op);
  }
}

// The two operands lie at the frame base; the result replaces the first.
Cell* math(Cell* left, Cell* right, i32 op) {
  Type lt = element_type(left);
  bool floats = is_float_type(lt);
  if (type_of(right) == TYPE_VECTOR) {
    if (element_type(right) != lt) fire(Err::script_not_same_type);
    // The result has the shorter length, counted from each index, and the wider element size: 5
    // one-byte elements with 3 four-byte ones make 3 four-byte elements.
    i32 n = std::min(length_from_index(left), length_from_index(right));
    u32 size = std::max(element_size(left), element_size(right));
    Cell* out = make_at(stack::push(), u32(std::max(n, 1)), lt, size);
    mem::alloc_tail_bytes(series_node(out), u32(n) * size);
    i32 il = clamped_index(left), ir = clamped_index(right);
    for (i32 k = 0; k < n; ++k) {
      const u8* a = element_at(left, u32(il + k));
      const u8* b = element_at(right, u32(ir + k));
      u8* r = element_at(out, u32(k));
      if (floats) {
        write_float(r, size, float_op(read_float(a, element_size(left)),
                                      read_float(b, element_size(right)), op));
      } else {
        write_int(r, size, int_op(read_int(a, element_size(left), lt), read_int(b, element_size(right), lt), op));
      }
    }
    // The left cell now refers to the new series at index 0, which is how the result reaches the
    // frame base.
    copy_cell(out, left);
    return left;
  }
  Type rt = type_of(right);
  // A float or percent vector takes any of the three number types, an integer or char vector only
  // an integer!.
  bool number = floats ? (rt == TYPE_INTEGER || rt == TYPE_FLOAT || rt == TYPE_PERCENT)
                       : rt == TYPE_INTEGER;
  if (!number) fire(Err::internal_not_done);
  double d = number_of(right);
  // Adding or subtracting 0, and multiplying or dividing by 1, change nothing.
  if (((op == OP_ADD || op == OP_SUB) && d == 0) || ((op == OP_MUL || op == OP_DIV) && d == 1)) {
    return left;
  }
  u32 size = element_size(left);
  // Starts at the index, so elements before it keep their values.
  for (i32 i = clamped_index(left); i < total(left); ++i) {
    u8* p = element_at(left, u32(i));
    if (floats) write_float(p, size, float_op(read_float(p, size), d, op));
    else write_int(p, size, int_op(read_int(p, size, lt), int_of(right), op));
  }
  return left;
}

// The action handlers: the operands at the frame base. A number on the left
// (handed on by the number's own handler) takes the vector's place for the
// operations whose operands may trade places.
void math_at_base(i32 op) {
  Cell* left = stack::base;
  Cell* right = left + 1;
  if (type_of(left) != TYPE_VECTOR) {
    // These three give different results when the operands trade places, so a number on the left
    // is refused: 10 - v raises an error, while 10 + v is worked out as v + 10.
    if (op == OP_SUB || op == OP_DIV || op == OP_REM) raise_type(Err::script_invalid_type, type_of(left));
    Cell t = *left;
    copy_cell(right, left);
    copy_cell(&t, right);
  }
  math(left, right, op);
  stack::keep();
}

#define QEL_VECTOR_OP(name, code) \
  void name() { math_at_base(code); }
QEL_VECTOR_OP(h_add, OP_ADD)
QEL_VECTOR_OP(h_subtract, OP_SUB)
QEL_VECTOR_OP(h_multiply, OP_MUL)
QEL_VECTOR_OP(h_divide, OP_DIV)
QEL_VECTOR_OP(h_remainder, OP_REM)
QEL_VECTOR_OP(h_or, OP_OR)
QEL_VECTOR_OP(h_and, OP_AND)
QEL_VECTOR_OP(h_xor, OP_XOR)
#undef QEL_VECTOR_OP

}  // namespace

u32 element_size(const Cell* v) { return buffer_of(series_node(v))->unit(); }

// The product is taken in 64 bits so that the limit test sees the true size. A count of 0 still
// gets room for one element, but the vector starts empty either way.
Cell* make_at(Cell* cell, u32 count, Type type, u32 size) {
  u64 bytes = u64(std::max<u32>(count, 1)) * size;
  if (bytes > 0x7FFFFFFF) fire(Err::internal_no_memory);
  u32 node = mem::alloc_series_unit(std::max<u32>(count, 1), size);
  make_series(cell, TYPE_VECTOR, node, 0, type);
  return cell;
}

Cell* value_at(Cell* out, const u8* p, Type type, u32 size) {
  switch (type) {
    case TYPE_CHAR: return make_char(out, u32(read_int(p, size, TYPE_CHAR)));
    case TYPE_INTEGER: return make_integer(out, i32(read_int(p, size, TYPE_INTEGER)));
    case TYPE_FLOAT: return make_float(out, read_float(p, size));
    // A percent has the same payload as a float, so only the type in the header is changed.
    default: return set_type(make_float(out, read_float(p, size)), TYPE_PERCENT);
  }
}

double number_at(const u8* p, Type type, u32 size) {
  return is_float_type(type) ? read_float(p, size) : double(read_int(p, size, type));
}

// The pushed cell is the caller's to drop; to_block pops it after each element.
Cell* get_value(const Cell* v, u32 i) {
  Cell* out = stack::push();
  return value_at(out, element_at(v, i), element_type(v), element_size(v));
}

// Converts between the number classes without complaint: an integer goes into a float element as a
// double, and 2.7 goes into an integer element as 2. Callers that must refuse this run check_class
// or check_element first. The position is not checked and must lie below the element count.
void set_value(const Cell* v, u32 i, const Cell* value) {
  Type t = type_of(value);
  if (!is_element_type(t)) raise_type(Err::script_invalid_type, t);
  u32 size = element_size(v);
  u8* p = element_at(v, i);
  if (is_float_type(element_type(v))) write_float(p, size, number_of(value));
  else write_int(p, size, t == TYPE_INTEGER || t == TYPE_CHAR ? i64(int_of(value)) : i64(float_of(value)));
}

void check_class(const Cell* v, const Cell* value) {
  Type e = element_type(v), t = type_of(value);
  // The class test reads as one choice: float-like elements need a float-like value, the others a
  // char! or integer!. So an integer! is refused for a float! vector here, though set_value could
  // convert it.
  if (is_float_type(e) ? !is_float_type(t) : t != TYPE_CHAR && t != TYPE_INTEGER) {
    fire(Err::script_invalid_arg, value);
  }
  // A char! element of 4 bytes holds the whole integer: it must be a code
  // point (one of 1 or 2 bytes reads back its low bytes, always one).
  if (e == TYPE_CHAR && t == TYPE_INTEGER && element_size(v) == 4 &&
      (int_of(value) < 0 || int_of(value) > 0x10FFFF)) {
    fire(Err::script_out_of_range, value);
  }
}

void rs_append(Cell* v, const Cell* value) {
  check_element(v, value);
  // The value is copied before the buffer grows, so it need not stay readable where it was. The
  // old element count is the position of the new element.
  Cell copy = *value;
  u32 at = u32(total(v));
  mem::alloc_tail_bytes(series_node(v), element_size(v));
  set_value(v, at, &copy);
}

i32 length_from_index(const Cell* v) { return std::max(total(v) - std::max(series_index(v), 0), 0); }

void to_block(const Cell* v_in, Cell* out) {
  stack::Mark mark;
  Cell* v = stack::push_cell(v_in);
  i32 n = length_from_index(v);
  // The block is built in a stack cell and copied to out at the end, so out may be the very cell
  // the vector was read from.
  Cell* block = block::make_at(stack::push(), n);
  for (i32 k = 0; k < n; ++k) {
    // Each element passes through one stack cell that is popped again, so the stack does not grow
    // with the vector's length.
    Cell* e = get_value(v, u32(clamped_index(v) + k));
    *mem::alloc_tail_cell(series_node(block)) = *e;
    stack::pop(1);
  }
  copy_cell(block, out);
}

void init() {
  // Through these hooks series and block code can work on vector elements without knowing their
  // layout.
  series::vector_get = get_value;
  series::vector_set = set_value;
  block::vector_to_block = to_block;
  ActionTable t;  // the string's, but for these
  t.make = h_make;
  t.to = nullptr;
  t.form = h_form;
  t.mold = h_mold;
  t.compare = h_compare;
  // A null entry takes the action away from vector!, whereas an entry not named in this function
  // keeps the string! handler.
  t.set_path = nullptr;
  t.absolute = nullptr; t.negate = nullptr; t.power = nullptr; t.round = nullptr;
  t.even_q = nullptr; t.odd_q = nullptr; t.complement = nullptr;
  t.add = h_add; t.subtract = h_subtract; t.multiply = h_multiply; t.divide = h_divide;
  t.remainder = h_remainder; t.and_t = h_and; t.or_t = h_or; t.xor_t = h_xor;
  // One function serves both; its append argument tells which of the two was asked for.
  t.append = h_insert; t.insert = h_insert; t.change = h_change; t.take = h_take;
  t.find = h_find; t.select = h_select;
  t.put = nullptr; t.swap = nullptr; t.trim = nullptr;
  t.create = nullptr; t.close = nullptr; t.delete_ = nullptr; t.open = nullptr;
  t.open_q = nullptr; t.query = nullptr; t.read = nullptr; t.rename = nullptr;
  t.update = nullptr; t.write = nullptr;
  types::register_datatype({TYPE_VECTOR, TYPE_STRING, "vector!", t});
}

}  // namespace qel::vector
