// The console terminal's routines. Each is the one definition of its work:
// the terminal's Qel code (library/console/terminal*.qel) calls it where
// a loop over every line above the view or the input line would cost a
// step of the evaluator a line at every key, or where Qel has no way to know
// (a character's width in cells, the part of the face a frame paints).
//
// _rows-up and _rows-down (in scroll-lines) walk the per-line row counts
// (the `nlines` vector) from a line towards older or newer lines until a
// number of rows is used up.
//
// _line-top (in input-line-y) adds the line heights from the view's top
// line to the input line; _pass-above (in paint) passes the lines wholly
// above the part of the console a frame paints, giving each its height.
//
// _row-of and _row-span (in long-rows, long-caret-row, long-row and
// add-lines) cut a long line into rows by its characters' widths
// (runtime/char_width.hpp) and its tab stops.
//
// _redraw-area (in redraw-input) asks for a part of the console face to be
// painted again at its window's next frame; _paint-area (in paint) answers
// the part the frame being painted covers.
#include "console/terminal_routines.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "datatypes/block.hpp"
#include "datatypes/float.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/point.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/vector.hpp"
#include "eval/library_routines.hpp"
#include "platform/image_state.hpp"
#include "runtime/api.hpp"
#include "runtime/char_width.hpp"
#include "runtime/error.hpp"
#include "runtime/memory.hpp"
#include "runtime/unicode.hpp"
#include "view/backend/entry.hpp"
#include "view/face.hpp"
#include "view/module.hpp"
#include "view/units.hpp"

namespace qel::console {

namespace {

// The entries of an integer vector (the `nlines` and `heights` vectors),
// read in place: valid until the next allocation.
struct Rows {
  const u8* head;  // line 1
  i64 count;       // lines from line 1 on
  u32 size;
  Type type;
  explicit Rows(const Cell* vec) {
    const mem::Buffer* b = mem::buffer_of(series_node(vec));
    size = b->unit();
    type = vector::element_type(vec);
    i64 first = std::max(series_index(vec), 0);
    i64 total = size ? i64(b->used() / size) : 0;
    count = std::max<i64>(total - first, 0);
    head = b->head_ptr() + first * size;
  }
  // The entry of line n, or false when there is no such line.
  bool of(i64 n, i64* out) const {
    if (n < 1 || n > count) return false;
    const u8* p = head + (n - 1) * size;
    if (size == 4 && type == TYPE_INTEGER) {
      i32 v;
      std::memcpy(&v, p, 4);
      *out = v;
    } else {
      *out = i64(vector::number_at(p, type, size));
    }
    return true;
  }
  // The entry of line n; a line the vector has no entry for raises.
  i64 at(i64 n) const {
    i64 v = 0;
    if (!of(n, &v)) fire(Err::script_past_end);
    return v;
  }
};

// The sum as the integer! it fits in, else as a float!.
Cell* number_at(Cell* out, i64 n) {
  if (n >= INT32_MIN && n <= INT32_MAX) return make_integer(out, i32(n));
  return make_float(out, double(n));
}

// An integer! or a float! argument as a number.
double number_of(const Cell* c) { return type_of(c) == TYPE_INTEGER ? integer::get(c) : float_::get(c); }

// _rows-up nlines n delta: while delta is at least 1 and n at least 1, takes
// the rows of line n from delta and steps n back by one; answers n by delta.
void rows_up() {
  i32 n = integer::get(api::arg(1));
  i32 delta = integer::get(api::arg(2));
  const Rows r(api::arg(0));
  i64 rows;
  while (delta >= 1 && n >= 1 && r.of(n, &rows)) {
    delta -= i32(rows);
    n -= 1;
  }
  pair::make_at(api::result(), n, delta);
  api::done();
}

// _rows-down nlines n delta last: while delta is below 0 and n not past
// last, adds the rows of line n to delta and steps n on by one; answers n by
// delta.
void rows_down() {
  i32 n = integer::get(api::arg(1));
  i32 delta = integer::get(api::arg(2));
  const i32 last = integer::get(api::arg(3));
  const Rows r(api::arg(0));
  i64 rows;
  while (delta < 0 && n <= last && r.of(n, &rows)) {
    delta += i32(rows);
    n += 1;
  }
  pair::make_at(api::result(), n, delta);
  api::done();
}

// _line-top heights top line-pos y limit: the top of line line-pos when the
// lines from top on, the first at y, are stacked by their heights; none
// when a line before it ends below limit, or when line-pos comes before
// top. A line on the way without a height raises.
void line_top() {
  const Rows heights(api::arg(0));
  const i64 top = integer::get(api::arg(1));
  const i64 line_pos = integer::get(api::arg(2));
  const double limit = number_of(api::arg(4));
  i64 y = integer::get(api::arg(3));
  for (i64 n = top; n < line_pos; ++n) {
    y += heights.at(n);
    if (double(y) > limit) {
      api::answer_none();
      return;
    }
  }
  if (line_pos < top) {
    api::answer_none();
    return;
  }
  number_at(api::result(), y);
  api::done();
}

// _pass-above nlines heights n y above limit line-h count: from line n with
// its top at y, while n is at most count, line n's height ends at or above
// `above` and its height as measured (line-h times its rows) ends at or
// above limit, line n takes that height and the walk goes on below it.
// Answers [n y last-y]: the line and the top where the walk stopped, and
// the top of the last line passed (y when none was). A line on the way
// without its rows or its height raises.
void pass_above() {
  Cell* heights = api::arg(1);
  const double above = number_of(api::arg(4));
  const double limit = number_of(api::arg(5));
  const i64 line_h = integer::get(api::arg(6));
  const i64 count = integer::get(api::arg(7));
  i64 n = integer::get(api::arg(2));
  i64 y = integer::get(api::arg(3));
  i64 last_y = y;
  while (n <= count) {
    if (!(double(y + Rows(heights).at(n)) <= above)) break;
    const i64 height = line_h * Rows(api::arg(0)).at(n);
    if (!(double(y + height) <= limit)) break;
    if (height < INT32_MIN || height > INT32_MAX) fire(Err::script_out_of_range, api::arg(6));
    // (as poke sets it: an owner of the vector is told; its handler may
    // move the buffers, which are read again above)
    Cell value;
    make_integer(&value, i32(height));
    series::poke(heights, i32(n), nullptr, &value);
    last_y = y;
    y += height;
    n += 1;
  }
  Cell* out = api::result();
  block::make_at(out, 3);
  // (numbers: a local cell needs no root)
  for (const i64 value : {n, y, last_y}) {
    Cell item;
    number_at(&item, value);
    block::append_copy(out, &item);
  }
  api::done();
}

// _redraw-area face y width: the face from y down painted again at its
// window's next frame, the rest kept, and of its width only the first
// `width` pixels (all of it for none); false when the face has no window
// of the GUI backend to take it (the caller then redraws the whole face).
void redraw_area() {
  const view::backend::Entries* m = view::module::load();
  double width = 0, height = 0;
  const Cell* size = view::face::facet(api::arg(0), view::face::SIZE);
  if (!m || !m->redraw_area || !size || !view::units::read_point(size, &width, &height)) {
    api::answer_logic(false);
    return;
  }
  const double y = number_of(api::arg(1));
  if (type_of(api::arg(2)) != TYPE_NONE) width = std::min(width, number_of(api::arg(2)));
  api::Values v(2);  // the rectangle's offset and size
  point::make_2d_at(v[0], 0, float(y));
  point::make_2d_at(v[1], float(width), float(height - y));
  api::answer_logic(m->redraw_area(api::arg(0), v[0], v[1]));
}

// _paint-area face: while the face's drawing paints a part of it only, that
// part as [offset size]; else none.
void paint_area() {
  const view::backend::Entries* m = view::module::load();
  if (!m || !m->painting_area) {
    api::answer_none();
    return;
  }
  api::set_result(m->painting_area(api::arg(0)));
}

// ---- long lines: rows cut by the characters' widths -------------------------------------

// The rows of a long line, from the text's position: each takes `cols`
// cells, a character as many as its width (char_width: two for a wide
// character, none for a combining mark), a tab those up to the next tab
// stop (every `tab` cells from the row's start: each row is laid out alone,
// in the console's tabs of that many columns), and a character that would
// pass its row's end begins the next row (one wider than a whole row stays
// alone in its row). A key at the prompt asks for the rows of the same text
// many times (their count, the caret's row, each row painted): the last
// text cut is kept, its characters' bytes compared at each call, with the
// offsets where its rows begin.
struct RowCut {
  u32 unit = 0;
  i32 cols = 0;
  i32 tab = 0;
  std::vector<u8> bytes;
  std::vector<i32> starts;  // row 0's (0) first
};
RowCut g_row_cut;
QEL_IMAGE_SKIP(g_row_cut);

// A text to cut into rows, from its position, and the cells of a row and
// of a tab stop.
struct RowText {
  const u8* p = nullptr;
  u32 unit = 1;
  i32 len = 0;
  i32 cols = 1;
  i32 tab = 1;
};

// The RowText of the arguments of _row-of and _row-span: the text, the
// cells of a row and of a tab stop (at least one each).
RowText row_text_of_args() {
  const Cell* text = api::arg(0);
  const mem::Buffer* b = mem::buffer_of(series_node(text));
  RowText t;
  t.unit = b->unit();
  t.len = i32(string::length_from_index(text));
  t.p = b->head_ptr() + u64(std::max(series_index(text), 0)) * t.unit;
  t.cols = std::max(integer::get(api::arg(1)), 1);
  t.tab = std::max(integer::get(api::arg(2)), 1);
  return t;
}

// Cuts the text into rows, as above: calls next_row with the offset of
// each row's first character past the first row's, and stops when it
// answers false.
template <class NextRow>
void cut_rows(const RowText& t, NextRow&& next_row) {
  // (Latin-1: the widths of its 256 characters, looked up once)
  static const std::array<u8, 256> narrow = [] {
    std::array<u8, 256> w{};
    for (u32 c = 0; c < 256; ++c) w[c] = u8(char_width(c));
    return w;
  }();
  i32 cells = 0;
  for (i32 k = 0; k < t.len; ++k) {
    const u32 c = t.unit == 1 ? t.p[k] : unicode::get_char(t.p + u64(k) * t.unit, t.unit);
    i32 w = c == '\t' ? t.tab - cells % t.tab : t.unit == 1 ? narrow[c] : char_width(c);
    if (cells + w > t.cols && cells > 0) {
      if (!next_row(k)) return;
      cells = 0;
      if (c == '\t') w = t.tab;
    }
    cells += w;
  }
}

// The offsets where the rows of the text of the arguments begin; its
// length in *len.
const std::vector<i32>& row_starts_of_args(i32* len) {
  const RowText t = row_text_of_args();
  *len = t.len;
  const std::size_t n = std::size_t(t.len) * t.unit;
  RowCut& cut = g_row_cut;
  if (cut.unit == t.unit && cut.cols == t.cols && cut.tab == t.tab && cut.bytes.size() == n &&
      !cut.starts.empty() && std::memcmp(cut.bytes.data(), t.p, n) == 0)
    return cut.starts;
  cut.unit = t.unit;
  cut.cols = t.cols;
  cut.tab = t.tab;
  cut.bytes.assign(t.p, t.p + n);
  cut.starts.assign(1, 0);
  cut_rows(t, [&](i32 k) {
    cut.starts.push_back(k);
    return true;
  });
  return cut.starts;
}

// _row-of text cols tab i: the row (from 0) of the long line holding its
// character at offset i (from 0), the first row before the text and the
// last past it.
void row_of() {
  i32 len = 0;
  const std::vector<i32>& starts = row_starts_of_args(&len);
  const i32 i = integer::get(api::arg(3));
  const auto after = std::upper_bound(starts.begin() + 1, starts.end(), i);
  make_integer(api::result(), i32(after - starts.begin()) - 1);
  api::done();
}

// _row-span text cols tab k: the offsets (from 0) of row k's first
// character and of the first after the row, as a pair; the text's length
// twice for a row past the last.
void row_span() {
  const i64 k = integer::get(api::arg(3));
  if (k == 0) {
    // The first row alone, neither kept nor compared with the text kept:
    // add-lines steps through a long printed line a row at a time, and
    // each row laid out alone is also the first of the text from it on.
    const RowText t = row_text_of_args();
    i32 end = t.len;
    cut_rows(t, [&](i32 at) {
      end = at;
      return false;
    });
    pair::make_at(api::result(), 0, end);
    api::done();
    return;
  }
  i32 len = 0;
  const std::vector<i32>& starts = row_starts_of_args(&len);
  const i64 rows = i64(starts.size());
  const bool in = k >= 0 && k < rows;
  const i32 start = in ? starts[std::size_t(k)] : len;
  const i32 end = in && k + 1 < rows ? starts[std::size_t(k + 1)] : len;
  pair::make_at(api::result(), start, end);
  api::done();
}

}  // namespace

void wire_terminal_routines() {
  const char* scroll = "gui-console-ctx terminal scroll-lines";
  library::wire(scroll, "_rows-up", "[nlines [vector!] n [integer!] delta [integer!]]", rows_up);
  library::wire(scroll, "_rows-down", "[nlines [vector!] n [integer!] delta [integer!] last [integer!]]",
                rows_down);
  library::wire("gui-console-ctx terminal input-line-y", "_line-top",
                "[heights [vector!] top [integer!] line-pos [integer!] y [integer!] limit [number!]]", line_top);
  library::wire("gui-console-ctx terminal paint", "_pass-above",
                "[nlines [vector!] heights [vector!] n [integer!] y [integer!] above [number!] limit [number!] "
                "line-h [integer!] count [integer!]]",
                pass_above);
  library::wire("gui-console-ctx terminal redraw-input", "_redraw-area",
                "[face [object!] y [number!] width [number! none!]]", redraw_area);
  library::wire("gui-console-ctx terminal paint", "_paint-area", "[face [object!]]", paint_area);
  const char* row_of_spec = "[text [string!] cols [integer!] tab [integer!] i [integer!]]";
  const char* row_span_spec = "[text [string!] cols [integer!] tab [integer!] k [integer!]]";
  library::wire("gui-console-ctx terminal long-rows", "_row-of", row_of_spec, row_of);
  library::wire("gui-console-ctx terminal long-caret-row", "_row-of", row_of_spec, row_of);
  library::wire("gui-console-ctx terminal long-row", "_row-span", row_span_spec, row_span);
  library::wire("gui-console-ctx terminal add-lines", "_row-span", row_span_spec, row_span);
}

}  // namespace qel::console
