// The console terminal's routines: what it does for every printed line, in
// C++ (library/console/terminal.qel keeps everything else, and is the
// definition: each routine does exactly what that code does, or nothing).
//
// _rows-up and _rows-down walk the per-line row counts (the `nlines` vector)
// from a line towards older or newer lines until a number of rows is used
// up, as scrolling and keeping the end of the output in view do.
//
// _move-face (in update-caret) moves the caret's window at each key as
// setting its offset does (face!'s on-change*, then show), without running
// the two;
// _redraw-area and _paint-area (in redraw-input and paint) let a key at the
// prompt paint the input line again, and nothing above it nor right of the
// text box; _pass-above (in
// paint) and _line-top (in input-line-y) walk the line heights from the top
// line to it, as those functions' loops do, once a key.
//
// _row-of and _row-span (in long-rows, long-caret-row and long-row) cut a
// long line into rows by its characters' widths (runtime/char_width.hpp),
// which the Qel code has no other way to know, and its tab stops; add-lines cuts a very long
// printed line into lines with _row-span alike.
//
// _add-row (in add-line), _end-in-view (in reset-top) and _print-line (in
// vprint) do the work of those functions for the common printed line: one
// that takes one row (printable ASCII narrower than the box in a monospaced
// font), added to a buffer that drops at most its oldest line and needs no
// compaction, with no selection to follow. For anything else, and under the
// evaluator's reference switch (so that the differential passes run the Qel
// code), they answer that they did nothing, having changed nothing, and the
// Qel code runs.
//
// _type-key (in press-key) does press-key's work for the common key, a
// printable character typed into a one-row input line; idle_tick tells the
// event dispatch (view/dispatch.hpp) when the console's timer actor would
// do nothing at a tick. Both stand only while the functions whose code they
// stand for are the library's, unedited.
//
// _paint-input (in paint) paints the frame such a key asks for, the input
// line drawn again below the lines above it, as paint's code would, under
// the same kind of guards.
#include "console/terminal_routines.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "datatypes/bitset.hpp"
#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/event.hpp"
#include "datatypes/float.hpp"
#include "datatypes/function.hpp"
#include "datatypes/integer.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/map.hpp"
#include "datatypes/object.hpp"
#include "datatypes/ownership.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/point.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/vector.hpp"
#include "datatypes/word.hpp"
#include "runtime/api.hpp"
#include "runtime/char_width.hpp"
#include "runtime/code_epoch.hpp"
#include "runtime/unicode.hpp"
#include "eval/interpreter.hpp"
#include "eval/library_routines.hpp"
#include "runtime/memory.hpp"
#include "runtime/stack.hpp"
#include "runtime/startup.hpp"
#include "platform/image_state.hpp"
#include "view/backend/entry.hpp"
#include "view/dispatch.hpp"
#include "view/face.hpp"
#include "view/module.hpp"
#include "view/units.hpp"

namespace qel::console {

namespace {

// The row counts of the lines (the `nlines` vector), read in place: valid
// until the next allocation.
struct Rows {
  const u8* head;  // line 1
  i64 count;       // lines from line 1 on
  u32 size;
  Type type;
  explicit Rows(const Cell* nlines) {
    const mem::Buffer* b = mem::buffer_of(series_node(nlines));
    size = b->unit();
    type = vector::element_type(nlines);
    i64 first = std::max(series_index(nlines), 0);
    i64 total = size ? i64(b->used() / size) : 0;
    count = std::max<i64>(total - first, 0);
    head = b->head_ptr() + first * size;
  }
  // Rows of line n, or false when there is no such line.
  bool of(i32 n, i32* rows) const {
    if (n < 1 || n > count) return false;
    const u8* p = head + i64(n - 1) * size;
    if (size == 4) std::memcpy(rows, p, 4);
    else *rows = i32(vector::number_at(p, type, size));
    return true;
  }
};

bool rows_of(const Cell* nlines, i32 n, i32* rows) { return Rows(nlines).of(n, rows); }

// _rows-up nlines n delta: while delta is at least 1 and n at least 1, takes
// the rows of line n from delta and steps n back by one; answers n by delta.
void walk_up(const Cell* nlines, i32& n, i32& delta) {
  const Rows r(nlines);
  i32 rows;
  while (delta >= 1 && n >= 1 && r.of(n, &rows)) {
    delta -= rows;
    n -= 1;
  }
}
void rows_up() {
  i32 n = integer::get(api::arg(1));
  i32 delta = integer::get(api::arg(2));
  walk_up(api::arg(0), n, delta);
  pair::make_at(api::result(), n, delta);
  api::done();
}

// _rows-down nlines n delta last: while delta is below 0 and n not past
// last, adds the rows of line n to delta and steps n on by one; answers n by
// delta.
void walk_down(const Cell* nlines, i32 last, i32& n, i32& delta) {
  const Rows r(nlines);
  i32 rows;
  while (delta < 0 && n <= last && r.of(n, &rows)) {
    delta += rows;
    n += 1;
  }
}
void rows_down() {
  i32 n = integer::get(api::arg(1));
  i32 delta = integer::get(api::arg(2));
  walk_down(api::arg(0), integer::get(api::arg(3)), n, delta);
  pair::make_at(api::result(), n, delta);
  api::done();
}

// The terminal's words the routines read or set.
enum Word {
  LINES, NLINES, HEIGHTS, FLAGS, SELECTS, MAX_LINES, FULL, TOP, LINE_POS, LINE_CNT,
  SCREEN_CNT, SCREEN_CNT_SAVED, PAGE_CNT, LINE_H, CHAR_W, BOX, SCROLL_Y, PRIN, NEWLINE,
  REDRAW_CNT, PAD_LEFT, LINE, POS, UNDO_STACK, REDO_STACK, ASK, IME_OPEN, MONOSPACE, NON_PRINTABLE,
  COLOR, PAINT_CMDS, FOREGROUND, MOUSE_UP, LINE_Y, WORD_COUNT
};
const char* const kWordNames[WORD_COUNT] = {
    "lines", "nlines", "heights", "flags", "selects", "max-lines", "full?", "top", "line-pos",
    "line-cnt", "screen-cnt", "screen-cnt-saved", "page-cnt", "line-h", "char-width", "box",
    "scroll-y", "prin?", "newline?", "redraw-cnt", "pad-left", "line", "pos", "undo-stack",
    "redo-stack", "ask?", "ime-open?", "monospace?", "non-printable", "color?", "paint-cmds",
    "foreground", "mouse-up?", "line-y"};
u32 g_symbols[WORD_COUNT];
QEL_IMAGE_KEEP(g_symbols);

// The slot of the word in the context, or null (valid until the next
// allocation). `index` remembers where the word was found last: a context's
// words keep their places, and the word found there is checked, so that
// another context passed later is looked up afresh.
Cell* cached_slot(u32 ctx, u32 symbol, i32& index) {
  const mem::Buffer* words = mem::buffer_of(context::words_of(ctx));
  if (index < 0 || u32(index) >= words->used() / sizeof(Cell) ||
      word::symbol_of(words->cells() + index) != symbol) {
    index = context::find_word(ctx, symbol, true);
    if (index < 0) return nullptr;
  }
  return context::slot(ctx, u32(index));
}

// The terminal's slot indexes: bind_term finds (or checks) them all at the
// start of a routine, term_slot then reads them (no Qel code runs in
// between to add words).
i32 g_indexes[WORD_COUNT];
u32 g_words;  // the words block of the terminal's context (a node: it stays)
QEL_IMAGE_KEEP(g_indexes);
QEL_IMAGE_KEEP(g_words);
bool bind_term(u32 ctx) {
  g_words = context::words_of(ctx);
  const mem::Buffer* words = mem::buffer_of(g_words);
  const u32 count = words->used() / sizeof(Cell);
  for (int k = 0; k < WORD_COUNT; ++k) {
    i32& i = g_indexes[k];
    if (i < 0 || u32(i) >= count || word::symbol_of(words->cells() + i) != g_symbols[k]) {
      i = context::find_word(ctx, g_symbols[k], true);
      if (i < 0) return false;
      words = mem::buffer_of(context::words_of(ctx));
    }
    if (!context::slot(ctx, u32(i))) return false;
  }
  return true;
}
Cell* term_slot(u32 ctx, Word k) { return context::slot(ctx, u32(g_indexes[k])); }
// The slot, to be set: the word is marked assigned, as setting it in Qel does.
Cell* term_out(u32 ctx, Word k) {
  (mem::buffer_of(g_words)->cells() + g_indexes[k])->header |= context::WORD_ASSIGNED;
  return term_slot(ctx, k);
}

// The object's field (a slot cell), or null when the value is no object or
// has no such field.
struct Field {
  u32 symbol = 0;
  i32 index = -1;
  Cell* of(const Cell* object) {
    return object && type_of(object) == TYPE_OBJECT
               ? cached_slot(object::context_of(object), symbol, index)
               : nullptr;
  }

};
Field g_text, g_size, g_position, g_max_size, g_state, g_visible, g_console;
Field g_offset, g_pane, g_on_change, g_view, g_auto_sync, g_debug, g_reactivity, g_relations;
Field g_platform, g_update_view, g_rate, g_draw_face, g_metrics, g_data;
Cell g_face_proto;  // the word `face!`
Cell g_show;        // the word `show`
// The functions setting a face's offset runs, as the library made them (in
// root cells): show, face!'s face-changed and system/view/platform/update-view.
// Also the view platform's draw-face and text-box-metrics, which a key's
// paint calls (_paint-input).
enum LibraryFn { FN_SHOW, FN_FACE_CHANGED, FN_UPDATE_VIEW, FN_DRAW_FACE, FN_TEXT_BOX_METRICS, FN_COUNT };
Cell* g_library_fns[FN_COUNT] = {};
// The offset facet's bit in a face's changed-facet mask (face!'s facet-bits),
// 0 when the library gave none.
i32 g_offset_bit = 0;
QEL_IMAGE_KEEP_REGION_POINTERS(g_library_fns);
QEL_IMAGE_KEEP(g_offset_bit);
QEL_IMAGE_KEEP(g_platform);
QEL_IMAGE_KEEP(g_update_view);
QEL_IMAGE_KEEP(g_draw_face);
QEL_IMAGE_KEEP(g_metrics);
QEL_IMAGE_KEEP(g_data);
QEL_IMAGE_KEEP(g_rate);
QEL_IMAGE_KEEP(g_show);
QEL_IMAGE_KEEP(g_offset);
QEL_IMAGE_KEEP(g_pane);
QEL_IMAGE_KEEP(g_on_change);
QEL_IMAGE_KEEP(g_view);
QEL_IMAGE_KEEP(g_auto_sync);
QEL_IMAGE_KEEP(g_debug);
QEL_IMAGE_KEEP(g_reactivity);
QEL_IMAGE_KEEP(g_relations);
QEL_IMAGE_KEEP(g_face_proto);
Field g_columns;  // system/console/size (the box's size is g_size)
Cell g_system;  // the word `system`
QEL_IMAGE_KEEP(g_text);
QEL_IMAGE_KEEP(g_size);
QEL_IMAGE_KEEP(g_position);
QEL_IMAGE_KEEP(g_max_size);
QEL_IMAGE_KEEP(g_state);
QEL_IMAGE_KEEP(g_visible);
QEL_IMAGE_KEEP(g_console);
QEL_IMAGE_KEEP(g_columns);
QEL_IMAGE_KEEP(g_system);

// Entries from the series' position (0 when it lies past the tail).
i32 entries(const Cell* series) {
  const mem::Buffer* b = mem::buffer_of(series_node(series));
  u32 unit = type_of(series) == TYPE_BLOCK ? u32(sizeof(Cell)) : b->unit();
  i32 total = unit ? i32(b->used() / unit) : 0;
  return std::max(total - std::max(series_index(series), 0), 0);
}

// The cell at a block's position plus i, or null past its tail.
Cell* block_at(const Cell* block, i32 i) {
  return i < entries(block) ? mem::buffer_of(series_node(block))->cells() + std::max(series_index(block), 0) + i
                            : nullptr;
}

bool integer_vector(const Cell* c) {
  return type_of(c) == TYPE_VECTOR && vector::element_type(c) == TYPE_INTEGER;
}

// The integer in the slot, or false.
bool integer_in(const Cell* slot, i32* out) {
  if (!slot || type_of(slot) != TYPE_INTEGER) return false;
  *out = integer::get(slot);
  return true;
}

// An integer or a float argument as a number, or false.
bool number_in(const Cell* c, double* out) {
  if (type_of(c) == TYPE_INTEGER) *out = integer::get(c);
  else if (type_of(c) == TYPE_FLOAT) *out = float_::get(c);
  else return false;
  return true;
}

// _pass-above nlines heights n y above limit line-h count (in paint): the
// loop that passes the lines wholly above the painted part, in one call.
// From line n with its top at y, while n is at most count, line n's height
// ends at or above `above` and its new height (line-h times its rows) ends
// at or above limit: line n takes that height, and the walk goes on below
// it. Answers [n y last-y] (the line and the top where the walk stopped, the
// top of the last line passed, or y when none was), or none, having changed
// nothing, when the loop must run in Qel: under the reference switch, and
// where the Qel code would raise (a line past a vector's end, a sum beyond
// integer!) or another value than an integer would change a result.
// The walk of _pass-above from line `first` with its top at y0, reading
// only: the line and the top where it stopped and the top of the last line
// passed; false where the loop must run in Qel.
bool plan_above(const Cell* nlines, const Cell* heights, i32 first, i32 y0, double above, double limit, i32 line_h,
                i32 count, i32* n_out, i32* y_out, i32* last_y_out) {
  if (ownership::owner_of(series_node(heights))) return false;
  const Rows rows(nlines), tall(heights);
  i32 n = first;
  i64 y = y0, last_y = y0;
  i32 r = 0, h = 0;
  while (n <= count) {
    if (!tall.of(n, &h)) return false;
    if (y + h > INT32_MAX || y + h < INT32_MIN) return false;
    if (!(double(y + h) <= above)) break;
    if (!rows.of(n, &r)) return false;
    const i64 nh = i64(line_h) * r;
    if (nh > INT32_MAX || nh < INT32_MIN || y + nh > INT32_MAX || y + nh < INT32_MIN) return false;
    if (!(double(y + nh) <= limit)) break;
    last_y = y;
    y += nh;
    n += 1;
  }
  *n_out = n;
  *y_out = i32(y);
  *last_y_out = i32(last_y);
  return true;
}

// The heights of the lines the walk passed (first to n - 1): line-h times
// their rows. (An integer needs no root, and storing one allocates nothing:
// the vectors stay where rows reads them.)
void apply_above(const Cell* nlines, const Cell* heights, i32 first, i32 n, i32 line_h) {
  const Rows rows(nlines);
  const u32 from = u32(std::max(series_index(heights), 0));
  i32 r = 0;
  for (i32 k = first; k < n; ++k) {
    rows.of(k, &r);
    Cell height;
    make_integer(&height, line_h * r);
    vector::set_value(heights, from + u32(k - 1), &height);
  }
}

void pass_above() {
  const Cell* nlines = api::arg(0);
  const Cell* heights = api::arg(1);
  double above = 0, limit = 0;
  i32 n = 0, y = 0, last_y = 0;
  if (interp::reference || !integer_vector(nlines) || !integer_vector(heights) ||
      type_of(api::arg(2)) != TYPE_INTEGER || type_of(api::arg(3)) != TYPE_INTEGER ||
      !number_in(api::arg(4), &above) || !number_in(api::arg(5), &limit) ||
      type_of(api::arg(6)) != TYPE_INTEGER || type_of(api::arg(7)) != TYPE_INTEGER ||
      !plan_above(nlines, heights, integer::get(api::arg(2)), integer::get(api::arg(3)), above, limit,
                  integer::get(api::arg(6)), integer::get(api::arg(7)), &n, &y, &last_y)) {
    api::answer_none();
    return;
  }
  apply_above(nlines, heights, integer::get(api::arg(2)), n, integer::get(api::arg(6)));
  Cell* out = api::result();
  block::make_at(out, 3);
  // (integers: a local cell needs no root)
  for (const i32 value : {n, y, last_y}) {
    Cell item;
    make_integer(&item, value);
    block::append_copy(out, &item);
  }
  api::done();
}

// _line-top heights top line-pos y limit (in input-line-y): the top of line
// line-pos when the lines from top on, the first at y, are stacked by their
// heights; none when a line before it ends below limit, or when line-pos
// comes before top. Answers false, having done nothing, when the walk must
// run in Qel (as _pass-above refuses).
// The walk itself: the top (TOP_AT, into out), none, or TOP_UNKNOWN where
// the Qel loop must run.
enum Top { TOP_UNKNOWN, TOP_NONE, TOP_AT };
Top top_of_line(const Cell* heights, i32 top, i32 line_pos, i32 y0, double limit, i32* out) {
  i64 y = y0;
  const Rows tall(heights);
  i32 h = 0;
  for (i32 n = top; n < line_pos; ++n) {
    if (!tall.of(n, &h)) return TOP_UNKNOWN;
    y += h;
    if (y > INT32_MAX || y < INT32_MIN) return TOP_UNKNOWN;
    if (double(y) > limit) return TOP_NONE;
  }
  if (line_pos < top) return TOP_NONE;
  *out = i32(y);
  return TOP_AT;
}
void line_top() {
  const Cell* heights = api::arg(0);
  double limit = 0;
  i32 y = 0;
  Top found = TOP_UNKNOWN;
  if (!interp::reference && integer_vector(heights) && type_of(api::arg(1)) == TYPE_INTEGER &&
      type_of(api::arg(2)) == TYPE_INTEGER && type_of(api::arg(3)) == TYPE_INTEGER &&
      number_in(api::arg(4), &limit))
    found = top_of_line(heights, integer::get(api::arg(1)), integer::get(api::arg(2)),
                        integer::get(api::arg(3)), limit, &y);
  if (found == TOP_UNKNOWN) api::answer_logic(false);
  else if (found == TOP_NONE) api::answer_none();
  else make_integer(api::result(), y), api::done();
}

// Whether the text from its position takes one row of a box `width` pixels
// wide in a monospaced font of characters `char_width` wide.
bool one_row(const Cell* text, double char_width, i32 width) {
  u32 n = string::length_from_index(text);
  if (double(n) * char_width > double(width)) return false;
  u32 from = u32(std::max(series_index(text), 0));
  const mem::Buffer* b = mem::buffer_of(series_node(text));
  if (b->unit() == 1) {
    const u8* p = b->head_ptr() + from;
    for (u32 k = 0; k < n; ++k)
      if (p[k] < 0x20 || p[k] > 0x7E) return false;
    return true;
  }
  for (u32 k = 0; k < n; ++k) {
    u32 c = string::char_at(text, from + k);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The terminal's state as the routines need it, read and checked; every
// type the Qel code would not handle alike sends the work back to it.
struct Term {
  u32 ctx = 0;
  i32 len = 0, max_lines = 0, top = 0, line_pos = 0, line_cnt = 0, screen_cnt = 0, saved = 0,
      page_cnt = 0, line_h = 0;
  bool full = false;
  double char_width = 0;
  i32 box_width = 0;
};

bool read_term(const Cell* object, Term& t) {
  t.ctx = object::context_of(object);
  if (!bind_term(t.ctx)) return false;
  Cell* w[WORD_COUNT];
  for (int k = 0; k < WORD_COUNT; ++k)
    if (!(w[k] = term_slot(t.ctx, Word(k)))) return false;
  const Type cw = type_of(w[CHAR_W]);
  if (!integer_in(w[MAX_LINES], &t.max_lines) || !integer_in(w[TOP], &t.top) ||
      !integer_in(w[LINE_POS], &t.line_pos) || !integer_in(w[LINE_CNT], &t.line_cnt) ||
      !integer_in(w[SCREEN_CNT], &t.screen_cnt) || !integer_in(w[SCREEN_CNT_SAVED], &t.saved) ||
      !integer_in(w[PAGE_CNT], &t.page_cnt) || !integer_in(w[LINE_H], &t.line_h) ||
      type_of(w[LINES]) != TYPE_BLOCK || type_of(w[SELECTS]) != TYPE_BLOCK ||
      type_of(w[FULL]) != TYPE_LOGIC || (cw != TYPE_INTEGER && cw != TYPE_FLOAT) ||
      !integer_vector(w[NLINES]) || !integer_vector(w[HEIGHTS]) || !integer_vector(w[FLAGS]) ||
      type_of(w[SCROLL_Y]) != TYPE_INTEGER)
    return false;
  t.len = entries(w[LINES]);
  if (entries(w[NLINES]) != t.len || entries(w[HEIGHTS]) != t.len || entries(w[FLAGS]) != t.len)
    return false;
  const Cell* size = g_size.of(w[BOX]);
  if (!size || type_of(size) != TYPE_PAIR || !g_text.of(w[BOX])) return false;
  t.box_width = pair::x(size);
  t.full = logic::flag(w[FULL]);
  t.char_width = cw == TYPE_FLOAT ? float_::get(w[CHAR_W]) : double(integer::get(w[CHAR_W]));
  return true;
}

void set_integer(u32 ctx, Word k, i32 n) { integer::make_at(term_out(ctx, k), n); }

// ---- adding a line of one row (add-line and calc-last-line) -------------------------------

// What adding the line changes, when the fast path takes it.
struct Added {
  i32 top, line_pos, line_cnt, screen_cnt, saved;
  bool drop, full;
};

bool plan_add(const Term& t, const Cell* str, bool mono, Added& a) {
  if (!mono || !one_row(str, t.char_width, t.box_width)) return false;
  if (entries(term_slot(t.ctx, SELECTS)) != 0) return false;
  const i32 cap = std::max(1, t.max_lines);
  a.top = t.top;
  a.line_pos = t.line_pos;
  a.line_cnt = t.line_cnt;
  // Full when the capacity is reached: a capacity raised since lets the
  // buffer grow again.
  a.drop = t.len >= cap;
  a.full = a.drop || t.len + 1 >= cap;
  if (a.drop) {
    // One line goes, and the window stays short of its compaction.
    i32 rows;
    const Cell* lines = term_slot(t.ctx, LINES);
    if (t.len - cap + 1 > 1 || t.len < 1 || series_index(lines) + 1 > cap ||
        !rows_of(term_slot(t.ctx, NLINES), 1, &rows))
      return false;
    a.line_cnt -= rows;
    a.top = std::max(1, a.top - 1);
    a.line_pos -= 1;
  }
  a.line_cnt += 1;
  a.saved = a.line_cnt;
  a.screen_cnt = std::min(a.line_cnt, t.page_cnt);
  return true;
}

// Appends the line (a string no one else holds) and its entries.
void apply_add(const Term& t, const Cell* line, const Added& a) {
  api::Values v(4);  // lines, nlines, heights, flags, once the oldest line went
  for (int k = 0; k < 4; ++k) {
    copy_cell(term_slot(t.ctx, Word(LINES + k)), v[k]);
    if (a.drop) set_series_index(v[k], series_index(v[k]) + 1);
  }
  // Appending allocates: every slot is looked up again afterwards.
  block::append_copy(v[0], line);
  Cell n;
  make_integer(&n, 0);
  vector::rs_append(v[3], &n);
  make_integer(&n, t.line_h);
  vector::rs_append(v[2], &n);
  make_integer(&n, 1);
  vector::rs_append(v[1], &n);
  for (int k = 0; k < 4; ++k) copy_cell(v[k], term_out(t.ctx, Word(LINES + k)));
  make_logic(term_out(t.ctx, FULL), a.full);
  set_integer(t.ctx, TOP, a.top);
  set_integer(t.ctx, LINE_POS, a.line_pos);
  set_integer(t.ctx, LINE_CNT, a.line_cnt);
  set_integer(t.ctx, SCREEN_CNT_SAVED, a.saved);
  set_integer(t.ctx, SCREEN_CNT, a.screen_cnt);
  // The box holds the line measured last (set quietly: no on-change*, no
  // assigned mark).
  copy_cell(line, g_text.of(term_slot(t.ctx, BOX)));
}

// ---- keeping the end in view (reset-top and the scroll-lines it calls) -----------------------

// Whether reset-top can run here: the scroller's position and max-size are
// integers, and the rows of the last line a whole number of rows. `moves`
// tells whether scroll-lines sets the scroller's position (to `position`).
bool end_check(const Cell* scroller, i32 page_cnt, i32 line_h, i32 last_height, bool* moves,
               i32* position) {
  i32 max_size, now;
  if (!integer_in(g_max_size.of(scroller), &max_size) ||
      !integer_in(g_position.of(scroller), &now) || line_h <= 0 ||
      (line_h - last_height) % line_h != 0)
    return false;
  const i32 delta = page_cnt - 1;
  const i32 end = max_size - page_cnt + 1;
  const bool stays = (delta > 0 && end <= 1) || (delta < 0 && line_h == last_height);
  *position = std::max(1, std::min(end, end - delta));
  *moves = !stays && now != *position;
  return true;
}

// scroll-lines's walk by delta rows (positive towards older lines) from
// line n, scroll_y pixels into it (a whole number of rows), in a terminal
// of `last` lines: the new n and scroll_y; false when a line's rows are
// missing (the walk then changes nothing).
bool scroll_view(const Cell* nlines, i32 last, i32 delta, i32 line_h, i32& n, i32& scroll_y) {
  i32 rows = 0;
  if (delta > 0) {
    if (!rows_of(nlines, n, &rows)) return false;
    delta = delta + scroll_y / line_h + rows;
    scroll_y = 0;
    walk_up(nlines, n, delta);
    if (delta <= 0) {
      n += 1;
      if (delta < 0) scroll_y = delta * line_h;
    }
    if (n < 1) {
      n = 1;
      scroll_y = 0;
    }
  } else {
    delta = scroll_y / line_h + delta;
    scroll_y = 0;
    walk_down(nlines, last, n, delta);
    if (delta > 0) {
      n -= 1;
      rows_of(nlines, n, &rows);
      scroll_y = (delta - rows) * line_h;
    }
    if (n > last) {
      n = last;
      scroll_y = 0;
    }
  }
  return true;
}

// reset-top once end_check said yes, on the terminal as it now is: the last
// line at the top, then scroll-lines by a page less one row from the end.
// Setting the scroller's position runs its on-change*; what scroll-lines
// reads next is read afresh after it (the words must still hold integers
// and series, else the view stays with the last line at the top).
void end_apply(u32 ctx, const Cell* scroller_in, bool moves, i32 position) {
  api::Values v(3);  // the scroller, the word position, its new value
  copy_cell(scroller_in, v[0]);
  const i32 len = entries(term_slot(ctx, LINES));
  const i32 page_cnt = integer::get(term_slot(ctx, PAGE_CNT));
  i32 line_h = integer::get(term_slot(ctx, LINE_H));
  const i32 end = integer::get(g_max_size.of(v[0])) - page_cnt + 1;
  i32 last_height = 0;
  rows_of(term_slot(ctx, HEIGHTS), len, &last_height);
  set_integer(ctx, TOP, len);
  set_integer(ctx, SCROLL_Y, line_h - last_height);
  i32 delta = page_cnt - 1;
  const bool stays = (delta > 0 && end <= 1) || (delta < 0 && line_h == last_height);
  if (stays) return;
  if (moves) {
    word::make_at(g_position.symbol, v[1]);
    context::bind_word(object::context_of(v[0]), v[1]);
    make_integer(v[2], position);
    word::set(v[1], v[2]);
    if (!bind_term(ctx)) return;
  }
  if (delta == 0) return;
  const Cell* lines = term_slot(ctx, LINES);
  const Cell* nlines = term_slot(ctx, NLINES);
  i32 n, scroll_y;
  if (type_of(lines) != TYPE_BLOCK || !integer_vector(nlines) ||
      !integer_in(term_slot(ctx, TOP), &n) || !integer_in(term_slot(ctx, SCROLL_Y), &scroll_y) ||
      !integer_in(term_slot(ctx, LINE_H), &line_h) || line_h <= 0 || scroll_y % line_h != 0)
    return;
  if (!scroll_view(nlines, entries(lines), delta, line_h, n, scroll_y)) return;
  set_integer(ctx, SCROLL_Y, scroll_y);
  set_integer(ctx, TOP, n);
}

// Where reset-top leaves the view (its top line and scroll-y) when the
// scroller stays where it is (end_check answered that it does not move),
// for a terminal of len lines whose last is last_height high: as end_apply
// sets them, reading only.
void end_view(const Cell* nlines, i32 len, i32 page_cnt, i32 line_h, i32 last_height, i32 end, i32& n,
              i32& scroll_y) {
  n = len;
  scroll_y = line_h - last_height;
  const i32 delta = page_cnt - 1;
  const bool stays = (delta > 0 && end <= 1) || (delta < 0 && line_h == last_height);
  if (stays || delta == 0 || line_h <= 0 || scroll_y % line_h != 0) return;
  i32 top = n, y = scroll_y;
  if (scroll_view(nlines, len, delta, line_h, top, y)) {
    n = top;
    scroll_y = y;
  }
}

// Whether reset-top moves the view at all (with lines, and the text taller
// than the console or the buffer full).
bool end_moves(i32 len, i32 saved, i32 page_cnt, bool full) {
  return len > 0 && (saved > page_cnt || full);
}

// ---- the routines -------------------------------------------------------------------------------

// _add-row terminal str monospace?: add-line and its calc-last-line for a
// line of one row; false, having changed nothing, for anything else.
void add_row() {
  Term t;
  Added a;
  bool done = !interp::reference && read_term(api::arg(0), t) &&
              plan_add(t, api::arg(1), !logic::is_false(api::arg(2)), a);
  if (done) apply_add(t, api::arg(1), a);
  api::answer_logic(done);
}

// _end-in-view terminal scroller: reset-top; false, having changed nothing,
// for what the routine does not take (see end_check).
void end_in_view() {
  Term t;
  if (interp::reference || type_of(api::arg(1)) != TYPE_OBJECT || !read_term(api::arg(0), t)) {
    api::answer_logic(false);
    return;
  }
  if (!end_moves(t.len, t.saved, t.page_cnt, t.full)) {
    api::answer_logic(true);
    return;
  }
  i32 last_height = 0, position;
  bool moves;
  rows_of(term_slot(t.ctx, HEIGHTS), t.len, &last_height);
  if (!end_check(api::arg(1), t.page_cnt, t.line_h, last_height, &moves, &position)) {
    api::answer_logic(false);
    return;
  }
  end_apply(t.ctx, api::arg(1), moves, position);
  api::answer_logic(true);
}

// _print-line terminal str lf? console win scroller monospace?: vprint for
// a complete line of one row printed after complete output, when the
// console has its window shown and the oldest line at most goes. Answers 0
// having changed nothing for anything else; else 1, or 2 when a repaint is
// due now (the caller repaints: the repaint count is left for it); 3 when
// the line is added but the scroller's max-size must follow it (the caller
// then runs the rest of calc-top, and the repaint rule); 4 when the view
// followed the line, setting the scroller's position, and the repaint rule
// remains.
void print_line() {
  Term t;
  Added a;
  const Cell* str = api::arg(1);
  const Cell* console = api::arg(3);
  const Cell* win = api::arg(4);
  const Cell* scroller = api::arg(5);
  auto refuse = [] { make_integer(api::result(), 0), api::done(); };
  if (interp::reference || !logic::flag(api::arg(2)) || !read_term(api::arg(0), t)) return refuse();
  // The console has its window, shown (else vprint drops or shows).
  const Cell* state = g_state.of(console);
  if (!state || type_of(state) != TYPE_BLOCK) return refuse();
  if (type_of(win) == TYPE_OBJECT) {
    const Cell* visible = g_visible.of(win);
    if (!visible || logic::is_false(visible)) return refuse();
  }
  // A complete line after complete output, short enough to be kept whole.
  const Cell* prin = term_slot(t.ctx, PRIN);
  i32 redraw_cnt, max_size;
  if (!logic::is_false(prin) || !integer_in(term_slot(t.ctx, REDRAW_CNT), &redraw_cnt))
    return refuse();
  const Cell* size = g_columns.of(g_console.of(word::get_value_cell(&g_system)));
  if (!size || type_of(size) != TYPE_PAIR) return refuse();
  const i32 cols = pair::x(size);
  const u32 length = string::length_from_index(str);
  if (length > 100000 || (cols >= 1 && i64(length) >= 30 * i64(cols))) return refuse();
  if (!plan_add(t, str, !logic::is_false(api::arg(6)), a)) return refuse();
  // calc-top after it, when the scroller's max-size stays and the view
  // follows the end without moving the scroller; else the caller does that.
  const i32 d = a.screen_cnt + 1 - t.page_cnt;
  const bool reset = d >= 0 && end_moves(t.len + (a.drop ? 0 : 1), a.saved, t.page_cnt, a.full);
  bool moves = false;
  i32 position = 0;
  const bool follow = integer_in(g_max_size.of(scroller), &max_size) &&
                      max_size == a.line_cnt - 1 + t.page_cnt &&
                      (!reset || end_check(scroller, t.page_cnt, t.line_h, t.line_h, &moves, &position));

  api::Values line(2);  // the text, its copy
  copy_cell(str, line[0]);
  series::copy(line[0], line[1], nullptr, false, nullptr);
  apply_add(t, line[1], a);
  make_logic(term_out(t.ctx, NEWLINE), true);
  make_logic(term_out(t.ctx, PRIN), false);
  if (!follow) {
    make_integer(api::result(), 3);
    api::done();
    return;
  }
  if (a.screen_cnt < t.page_cnt) set_integer(t.ctx, SCREEN_CNT, std::min(t.page_cnt, a.screen_cnt + 1));
  if (reset) end_apply(t.ctx, api::arg(5), moves, position);
  if (reset && moves) {
    // The scroller's on-change* ran: the caller reads the repaint count.
    make_integer(api::result(), 4);
    api::done();
    return;
  }
  const bool repaint = redraw_cnt > 20;
  if (!repaint) set_integer(t.ctx, REDRAW_CNT, redraw_cnt + 1);
  make_integer(api::result(), repaint ? 2 : 1);
  api::done();
}

// _redraw-area terminal face y long? (in redraw-input): the console face
// from y down painted again at its window's next frame, the rest kept; false
// when the face has no window of the GUI backend to take it (the caller
// redraws the whole face through the view platform). The columns right of
// the text box (from pad-left on, the box's width), where the scroll bar
// stands, are left out: the lines wrap within the box, so a key changes
// nothing there, and the toolkit then draws no scroll bar again. A long
// line's rows are as wide as their characters, which in a proportional font
// (or where a wide character's glyph is wider than two columns) pass the
// box: with the input line long (long?, as long-line? answers it), or the
// terminal's words not as this code reads them, the whole width is painted.
void redraw_area() {
  const view::backend::Entries* m = view::module::load();
  double width = 0, height = 0, y = 0, pad = 0;
  const Cell* size = g_size.of(api::arg(1));
  if (!m || !m->redraw_area || !size || !view::units::read_point(size, &width, &height) ||
      !number_in(api::arg(2), &y)) {
    api::answer_logic(false);
    return;
  }
  Term t;
  if (read_term(api::arg(0), t) && number_in(term_slot(t.ctx, PAD_LEFT), &pad) &&
      logic::is_false(api::arg(3)))
    width = std::min(width, pad + t.box_width);
  api::Values v(2);  // the rectangle's offset and size
  point::make_2d_at(v[0], 0, float(y));
  point::make_2d_at(v[1], float(width), float(height - y));
  api::answer_logic(m->redraw_area(api::arg(1), v[0], v[1]));
}

// ---- a typed character (press-key) ------------------------------------------------------

// The terminal's functions that press-key runs for a typed character or a
// Backspace, and the calls it makes (their names, the slots where they were
// found last).
enum KeyFn {
  KF_PRESS_KEY, KF_CALC_TOP, KF_CALC_LAST_LINE, KF_FOLLOW_LAST_LINE, KF_RESET_TOP, KF_REDRAW_INPUT,
  KF_INPUT_LINE_Y, KF_LONG_LINE, KF_ONE_ROW, KF_DELETE_TEXT, KF_DELETE_SELECTED, KF_TEXT_SELECTED, KF_COUNT
};
const char* const kKeyFnNames[KF_COUNT] = {"press-key",    "calc-top",        "calc-last-line",
                                           "follow-last-line", "reset-top",   "redraw-input",
                                           "input-line-y", "long-line?",      "one-row?",
                                           "delete-text",  "delete-selected", "text-selected?"};
u32 g_key_fn_symbols[KF_COUNT];
i32 g_key_fn_indexes[KF_COUNT];
QEL_IMAGE_KEEP(g_key_fn_symbols);
QEL_IMAGE_KEEP(g_key_fn_indexes);
// Those functions and the global words their bodies read, as the library
// left them (two root cells: view::dispatch::note_code), and the last
// comparison of their bodies.
Cell* g_key_code = nullptr;
QEL_IMAGE_KEEP_REGION_POINTERS(g_key_code);
view::dispatch::CodeCheck g_key_check{};
QEL_IMAGE_SKIP(g_key_check);  // compared again from the first key on

// Whether the bitset holds no printable ASCII character (as the terminal's
// non-printable does): find then finds one of them in a text of printable
// ASCII only, in either case.
bool no_printable_in(const Cell* bits) {
  if (type_of(bits) != TYPE_BITSET) return false;
  for (u32 c = 0x20; c <= 0x7E; ++c)
    if (bitset::member(bits, c)) return false;
  return true;
}

// Whether the text, from its position, is printable ASCII only.
bool printable_ascii(const Cell* text) {
  const u32 n = string::length_from_index(text);
  const u32 from = u32(std::max(series_index(text), 0));
  for (u32 k = 0; k < n; ++k) {
    const u32 c = string::char_at(text, from + k);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// _type-key terminal event caret scroller console (at the head of
// press-key, and in the console face's key actor's stand-in, key_stand_in):
// what press-key does for a printable ASCII character typed at
// the prompt (its insertion into the input line at the caret, the undo
// entry, the caret's step, calc-top and redraw-input), or for a Backspace
// (Ctrl+H too) with a character before the caret (delete-text/backward:
// that character taken out, [pos taken] into the undo stack, the caret a
// character back), when that is all it does: a prompt waits, no output came after it, no input method is open,
// nothing is selected, the caret does not blink, the input line is the last
// line and stays one row of a monospaced font, the view stays where it is
// and the input line's top is in the console; the functions press-key runs
// and the global words they read are the library's, their bodies unedited,
// and the series it changes have no owner. Answers true, having done it (the
// input line and what lies below it painted again at the next frame);
// false, having changed nothing, for anything else, and under the
// evaluator's reference switch or a trace: press-key's code then runs.
bool typed_key(const Cell* term, const Cell* ev, const Cell* caret, const Cell* scroller, const Cell* console) {
  if (interp::reference || interp::tracing() || !g_key_code || type_of(ev) != TYPE_EVENT ||
      event::type_code(ev) != event::KEY)
    return false;
  Cell key;  // (first: an OS event's field may allocate)
  event::get_field(ev, event::F_KEY, &key);
  if (type_of(&key) != TYPE_CHAR) return false;
  const u32 typed = char_of(&key);
  const bool back = typed == 0x08;
  if (!back && (typed < 0x20 || typed > 0x7E)) return false;
  Term t;
  if (!read_term(term, t)) return false;
  const Cell* fns[KF_COUNT];
  for (u32 k = 0; k < KF_COUNT; ++k) fns[k] = cached_slot(t.ctx, g_key_fn_symbols[k], g_key_fn_indexes[k]);
  if (!view::dispatch::code_as_noted(g_key_code, fns, KF_COUNT, g_key_check)) return false;
  // The prompt's state.
  const Cell* line = term_slot(t.ctx, LINE);
  const Cell* lines = term_slot(t.ctx, LINES);
  const Cell* undo = term_slot(t.ctx, UNDO_STACK);
  const Cell* redo = term_slot(t.ctx, REDO_STACK);
  const Cell* nlines = term_slot(t.ctx, NLINES);
  const Cell* heights = term_slot(t.ctx, HEIGHTS);
  const Cell* rate = g_rate.of(caret);
  const Cell* console_size = g_size.of(console);
  const Cell* ask = term_slot(t.ctx, ASK);
  i32 pos = 0;
  if (type_of(ask) != TYPE_LOGIC || !logic::flag(ask) || !logic::is_false(term_slot(t.ctx, IME_OPEN)) ||
      t.line_pos != t.len || t.len < 1 || entries(term_slot(t.ctx, SELECTS)) != 0 || !rate ||
      !logic::is_false(rate) || type_of(line) != TYPE_STRING || !integer_in(term_slot(t.ctx, POS), &pos) ||
      pos < (back ? 1 : 0) || pos > entries(line) || type_of(undo) != TYPE_BLOCK || type_of(redo) != TYPE_BLOCK ||
      type_of(scroller) != TYPE_OBJECT || !console_size || type_of(console_size) != TYPE_PAIR)
    return false;
  for (const Cell* series : {line, undo, redo, nlines, heights})
    if (ownership::owner_of(series_node(series))) return false;
  if (back && series_index(line) < 0) return false;
  // The input line is the last line, at most at its position; the new text
  // (the last line with the character, or without the one taken) takes one
  // row, and is not long.
  const Cell* last = block_at(lines, t.len - 1);
  if (type_of(last) != TYPE_STRING || series_node(last) != series_node(line) ||
      series_index(last) > series_index(line))
    return false;
  const i64 length = i64(string::length_from_index(last)) + (back ? -1 : 1);
  const Cell* size = g_columns.of(g_console.of(word::get_value_cell(&g_system)));
  const i32 cols = size && type_of(size) == TYPE_PAIR ? pair::x(size) : 0;
  if (length >= (cols >= 1 ? 30 * i64(cols) : 100000)) return false;
  if (logic::is_false(term_slot(t.ctx, MONOSPACE)) || !(double(length) * t.char_width <= double(t.box_width)) ||
      !no_printable_in(term_slot(t.ctx, NON_PRINTABLE)) || !printable_ascii(last))
    return false;
  i32 rows = 0, height = 0;
  if (!rows_of(nlines, t.len, &rows) || rows != 1 || !rows_of(heights, t.len, &height) || height != t.line_h)
    return false;
  // calc-top: line-cnt stays; screen-cnt and screen-cnt-saved follow it.
  const i32 saved = t.line_cnt;
  const i32 screen_cnt = std::min(t.line_cnt, t.page_cnt);
  // reset-top, when the end shows: it must leave the view where it is.
  const bool reset = screen_cnt - t.page_cnt >= 0 && end_moves(t.len, saved, t.page_cnt, t.full);
  if (reset) {
    i32 position = 0, top = 0, scroll_y = 0, max_size = 0;
    bool moves = false;
    if (!end_check(scroller, t.page_cnt, t.line_h, height, &moves, &position) || moves ||
        !integer_in(g_max_size.of(scroller), &max_size))
      return false;
    end_view(nlines, t.len, t.page_cnt, t.line_h, height, max_size - t.page_cnt + 1, top, scroll_y);
    if (top != t.top || scroll_y != integer::get(term_slot(t.ctx, SCROLL_Y))) return false;
  }
  // redraw-input: the input line's top in the console, and the part from
  // it down asked for (before anything changes: a face without a window to
  // take it leaves the key to the code).
  i32 y = 0;
  double pad = 0;
  if (top_of_line(heights, t.top, t.line_pos, integer::get(term_slot(t.ctx, SCROLL_Y)), pair::y(console_size),
                  &y) != TOP_AT ||
      !number_in(term_slot(t.ctx, PAD_LEFT), &pad))
    return false;
  const view::backend::Entries* m = view::module::load();
  double width = 0, full_height = 0;
  if (!m || !m->redraw_area || !view::units::read_point(console_size, &width, &full_height)) return false;
  {
    api::Values v(2);  // the rectangle's offset and size
    point::make_2d_at(v[0], 0, float(y));
    point::make_2d_at(v[1], float(std::min(width, pad + t.box_width)), float(full_height - y));
    if (!m->redraw_area(console, v[0], v[1])) return false;
  }
  // The key: the character into the line at the caret, [pos 1] into the
  // undo stack at its position, the caret a character on; or the character
  // before the caret copied (as copy/part copies it) and taken out of the
  // line, [pos taken] into the undo stack, the caret a character back. Then
  // the redo stack emptied. (Each allocation may move the buffers: the
  // slots are read again after it.)
  api::Values v(3);  // the undo stack, its entry's two values
  if (back) {
    --pos;
    api::Values at(2);  // the line at the caret, the part
    copy_cell(term_slot(t.ctx, LINE), at[0]);
    set_series_index(at[0], series_index(at[0]) + pos);
    make_integer(at[1], 1);
    series::copy(at[0], v[2], at[1], false, nullptr);
    clear_new_line(v[2]);  // (a value reduce puts in a block starts no new line)
    series::remove(at[0], at[1], nullptr);
  } else {
    const Cell* text = term_slot(t.ctx, LINE);
    string::insert_char_at(series_node(text), u32(std::max(series_index(text), 0) + pos), typed);
    make_integer(v[2], 1);
  }
  {
    copy_cell(term_slot(t.ctx, UNDO_STACK), v[0]);
    make_integer(v[1], pos);
    code::changed(series_node(v[0]));
    block::insert_value(v[0], v[2], false, false);
    block::insert_value(v[0], v[1], false, false);
    code::changed(series_node(v[0]));
  }
  {
    Cell redo_stack = *term_slot(t.ctx, REDO_STACK);
    block::clear_from_index(&redo_stack);
    code::changed(series_node(&redo_stack));
  }
  set_integer(t.ctx, POS, back ? pos : pos + 1);
  set_integer(t.ctx, LINE_CNT, t.line_cnt);
  set_integer(t.ctx, SCREEN_CNT_SAVED, saved);
  set_integer(t.ctx, SCREEN_CNT, screen_cnt);
  if (reset) {
    set_integer(t.ctx, TOP, t.top);
    set_integer(t.ctx, SCROLL_Y, integer::get(term_slot(t.ctx, SCROLL_Y)));
  }
  // The box holds the line measured last (set quietly).
  copy_cell(block_at(term_slot(t.ctx, LINES), t.len - 1), g_text.of(term_slot(t.ctx, BOX)));
  return true;
}

void type_key() {
  api::answer_logic(typed_key(api::arg(0), api::arg(1), api::arg(2), api::arg(3), api::arg(4)));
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

// _row-of text cols tab i (in long-rows and long-caret-row): the row (from
// 0) of the long line holding its character at offset i (from 0), the first
// row before the text and the last past it.
void row_of() {
  i32 len = 0;
  const std::vector<i32>& starts = row_starts_of_args(&len);
  const i32 i = integer::get(api::arg(3));
  const auto after = std::upper_bound(starts.begin() + 1, starts.end(), i);
  make_integer(api::result(), i32(after - starts.begin()) - 1);
  api::done();
}

// _row-span text cols tab k (in long-row and add-lines): the offsets (from
// 0) of row k's first character and of the first after the row, as a pair;
// the text's length twice for a row past the last.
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

// ---- moving the caret (update-caret) -----------------------------------------------------

// Whether two blocks of a handler (its spec or body) hold the same values,
// their words bound alike: to one context, or each to its own object or
// function context (a face's on-change* is face!'s, copied and bound to the
// face when it was made).
bool same_handler_block(const Cell* a, const Cell* b, const u32 (&ctx_a)[2], const u32 (&ctx_b)[2]) {
  if (type_of(a) != TYPE_BLOCK || type_of(b) != TYPE_BLOCK) return false;
  const i32 n = entries(a);
  if (n != entries(b)) return false;
  const Cell* x = mem::buffer_of(series_node(a))->cells() + std::max(series_index(a), 0);
  const Cell* y = mem::buffer_of(series_node(b))->cells() + std::max(series_index(b), 0);
  for (i32 i = 0; i < n; ++i) {
    const Type t = type_of(x + i);
    if (t != type_of(y + i) || !is_any_word_type(t) ||
        symbol::resolve(word::symbol_of(x + i)) != symbol::resolve(word::symbol_of(y + i)))
      return false;
    const u32 cx = word::context_of(x + i), cy = word::context_of(y + i);
    if (cx != cy && !(cx == ctx_a[0] && cy == ctx_b[0]) && !(cx == ctx_a[1] && cy == ctx_b[1])) return false;
  }
  return true;
}

// Whether the face's on-change* is face!'s.
bool standard_on_change(const Cell* face) {
  const Cell* proto = word::get_value_cell(&g_face_proto);
  if (!proto || type_of(proto) != TYPE_OBJECT || !object::on_set_of(face)) return false;
  const Cell* mine = g_on_change.of(face);
  const Cell* theirs = g_on_change.of(proto);
  if (!mine || !theirs || type_of(mine) != TYPE_FUNCTION || type_of(theirs) != TYPE_FUNCTION) return false;
  const u32 a[2] = {object::context_of(face), function::context_of(mine)};
  const u32 b[2] = {object::context_of(proto), function::context_of(theirs)};
  Cell spec_a, spec_b;
  make_series(&spec_a, TYPE_BLOCK, function::spec_of(mine));
  make_series(&spec_b, TYPE_BLOCK, function::spec_of(theirs));
  return same_handler_block(&spec_a, &spec_b, a, b) &&
         same_handler_block(function::more_cell(mine, function::MORE_BODY),
                            function::more_cell(theirs, function::MORE_BODY), a, b);
}

// Whether the value is the very function kept in the cell (the same spec
// and body: a copy of the function cell, not a function made alike).
bool same_function(const Cell* value, const Cell* kept) {
  return value && kept && type_of(value) == type_of(kept) && function::is_callable_cell(type_of(kept)) &&
         function::spec_of(value) == function::spec_of(kept) && function::more_of(value) == function::more_of(kept);
}

// Whether what setting the face's offset calls is still what the library
// made: the function its on-change* (face!'s) calls, show, and
// system/view/platform/update-view. A program that replaced one sees it
// called.
bool library_functions_kept(const Cell* face, const Cell* view) {
  const Cell* body = function::more_cell(g_on_change.of(face), function::MORE_BODY);
  const Cell* handler = type_of(body) == TYPE_BLOCK ? block_at(body, 0) : nullptr;
  return handler && type_of(handler) == TYPE_WORD && word::context_of(handler) &&
         same_function(word::get_value_cell(handler), g_library_fns[FN_FACE_CHANGED]) &&
         same_function(word::get_value_cell(&g_show), g_library_fns[FN_SHOW]) &&
         same_function(g_update_view.of(g_platform.of(view)), g_library_fns[FN_UPDATE_VIEW]);
}

// _move-face face offset (in update-caret): `face/offset: offset` for a face
// whose change goes straight to its window: a realised face with face!'s
// on-change*, no pane, no change waiting in its state and an offset that is
// a pair, while system/view syncs at once (auto-sync? on, debug? off), no
// reaction is defined and face-changed, show and update-view are the
// library's own. face-changed then only marks the offset changed and show
// applies it (update-view), which is what is done here. False, having
// changed nothing, for anything else, and under the evaluator's reference
// switch or a trace (whose events those calls make): the Qel code sets the
// facet.
// Whether _move-face takes the face (see above), for any pair as its new
// offset.
bool move_ready(const Cell* face) {
  const view::backend::Entries* m = view::module::load();
  const Cell* view = g_view.of(word::get_value_cell(&g_system));
  const Cell* sync = g_auto_sync.of(view);
  const Cell* debug = g_debug.of(view);
  const Cell* relations = g_relations.of(g_reactivity.of(word::get_value_cell(&g_system)));
  const Cell* offset = g_offset.of(face);
  const Cell* pane = g_pane.of(face);
  const Cell* state = g_state.of(face);
  const Cell* handle = state && type_of(state) == TYPE_BLOCK ? block_at(state, 0) : nullptr;
  const Cell* mask = handle ? block_at(state, 1) : nullptr;
  const Cell* queue = mask ? block_at(state, 2) : nullptr;
  return !(interp::reference || interp::tracing() || !g_offset_bit || !m || !m->update_face || !offset ||
           type_of(offset) != TYPE_PAIR || !sync || type_of(sync) != TYPE_LOGIC || !logic::flag(sync) || !debug ||
           !logic::is_false(debug) || !relations || type_of(relations) != TYPE_BLOCK || entries(relations) != 0 ||
           !pane || !logic::is_false(pane) || !queue || logic::is_false(handle) || type_of(mask) != TYPE_INTEGER ||
           integer::get(mask) != 0 ||
           !(type_of(queue) == TYPE_NONE || (type_of(queue) == TYPE_BLOCK && entries(queue) == 0)) ||
           !standard_on_change(face) || !library_functions_kept(face, view));
}

// `face/offset: to` for a face move_ready takes.
void move_apply(Cell* face, const Cell* to) {
  Cell* offset = g_offset.of(face);
  const bool moved = pair::x(offset) != pair::x(to) || pair::y(offset) != pair::y(to);
  // (the word is marked assigned, as setting it in Qel does)
  (object::get_values_cell(object::context_of(face), u32(g_offset.index)))->header |= context::WORD_ASSIGNED;
  copy_cell(to, offset);
  if (moved) {
    integer::make_at(block_at(g_state.of(face), 1), g_offset_bit);
    view::module::load()->update_face(face);
  }
}

void move_face() {
  const bool done = type_of(api::arg(1)) == TYPE_PAIR && move_ready(api::arg(0));
  if (done) move_apply(api::arg(0), api::arg(1));
  api::answer_logic(done);
}

// _quiet-key-actors console window (in setup-faces): notes the console
// face's and its window's key-down actors, as setup-faces leaves them, for
// the actors' look-up (view/dispatch.hpp).
void quiet_key_actors() {
  if (type_of(api::arg(0)) == TYPE_FUNCTION)
    view::dispatch::keep_quiet_actor(view::dispatch::QUIET_UNLESS_ALT, api::arg(0));
  if (type_of(api::arg(1)) == TYPE_FUNCTION)
    view::dispatch::keep_quiet_actor(view::dispatch::QUIET_UNLESS_KEY_WORD, api::arg(1));
  api::answer_none();
}

// _paint-area face (in paint): while the face's drawing paints a part of it
// only, that part as [offset size]; else none.
void paint_area() {
  const view::backend::Entries* m = view::module::load();
  if (!m || !m->painting_area) {
    api::answer_none();
    return;
  }
  api::set_result(m->painting_area(api::arg(0)));
}

// Keeps what _move-face compares with: the functions setting a face's
// offset calls, as the library left them, and the offset facet's bit from
// face!'s facet-bits (in the context of its face-changed).
void keep_library_functions() {
  for (Cell*& c : g_library_fns) {
    if (!c) c = runtime::root_append();
    make_none(c);
  }
  g_offset_bit = 0;
  const Cell* system = word::get_value_cell(&g_system);
  copy_cell(word::get_value_cell(&g_show), g_library_fns[FN_SHOW]);
  const Cell* platform = g_platform.of(g_view.of(system));
  const Cell* update_view = g_update_view.of(platform);
  if (update_view) copy_cell(update_view, g_library_fns[FN_UPDATE_VIEW]);
  const Cell* draw_face = g_draw_face.of(platform);
  if (draw_face) copy_cell(draw_face, g_library_fns[FN_DRAW_FACE]);
  const Cell* metrics = g_metrics.of(platform);
  if (metrics) copy_cell(metrics, g_library_fns[FN_TEXT_BOX_METRICS]);
  const Cell* on_change = g_on_change.of(word::get_value_cell(&g_face_proto));
  if (!on_change || type_of(on_change) != TYPE_FUNCTION) return;
  const Cell* body = function::more_cell(on_change, function::MORE_BODY);
  const Cell* handler = type_of(body) == TYPE_BLOCK ? block_at(body, 0) : nullptr;
  if (!handler || type_of(handler) != TYPE_WORD || !word::context_of(handler)) return;
  copy_cell(word::get_value_cell(handler), g_library_fns[FN_FACE_CHANGED]);
  const u32 ctx = word::context_of(handler);
  const u32 name = symbol::make("facet-bits");
  const Cell* key = intern_word("offset");
  const i32 i = context::find_word(ctx, name, true);
  const Cell* bits = i >= 0 ? context::slot(ctx, u32(i)) : nullptr;
  const Cell* bit = bits && type_of(bits) == TYPE_MAP ? map::find_value(bits, key, map::MODE_EQUAL) : nullptr;
  if (bit && type_of(bit) == TYPE_INTEGER) g_offset_bit = integer::get(bit);
}

// ---- the console's idle timer tick --------------------------------------------------------

// The console face's on-time actor, terminal/on-time and show-work, as the
// library left them (two root cells: view::dispatch::note_code), the last
// comparison of their bodies, and the words the tick reads, bound as in the
// actor's body (caret, caret-rate, terminal, show-work) and show-work's
// (work-start): root cells, none until noted.
enum TickWord { TW_CARET, TW_CARET_RATE, TW_TERMINAL, TW_SHOW_WORK, TW_WORK_START, TW_COUNT };
const char* const kTickWordNames[TW_COUNT] = {"caret", "caret-rate", "terminal", "show-work", "work-start"};
Cell* g_tick_code = nullptr;
Cell* g_tick_words = nullptr;
QEL_IMAGE_KEEP_REGION_POINTERS(g_tick_code);
QEL_IMAGE_KEEP_REGION_POINTERS(g_tick_words);
view::dispatch::CodeCheck g_tick_check{};
QEL_IMAGE_SKIP(g_tick_check);  // compared again from the first tick on
Field g_on_time, g_enabled, g_scrolling, g_redraw_cnt, g_ask, g_terminal;
QEL_IMAGE_KEEP(g_on_time);
QEL_IMAGE_KEEP(g_enabled);
QEL_IMAGE_KEEP(g_scrolling);
QEL_IMAGE_KEEP(g_redraw_cnt);
QEL_IMAGE_KEEP(g_ask);
QEL_IMAGE_KEEP(g_terminal);
Cell g_gui;  // the word gui-console-ctx
QEL_IMAGE_KEEP(g_gui);

// The value of a bound word, or null (unbound, unset).
const Cell* bound_value(const Cell* word) {
  const Cell* v = is_any_word_type(type_of(word)) ? word::get_value_cell(word) : nullptr;
  return v && type_of(v) != TYPE_UNSET ? v : nullptr;
}

// Copies into out the first word named sym that the block (or a paren or
// path in it) holds; false when it holds none.
bool first_word(const Cell* block, u32 sym, Cell* out, int depth) {
  if (depth > 64) return false;
  const mem::Buffer* b = mem::buffer_of(series_node(block));
  const i32 n = i32(b->used() / sizeof(Cell));
  for (i32 i = std::max(series_index(block), 0); i < n; ++i) {
    const Cell* c = b->cells() + i;
    const Type t = type_of(c);
    if ((t == TYPE_WORD || t == TYPE_GET_WORD) && symbol::resolve(word::symbol_of(c)) == sym) {
      copy_cell(c, out);
      return true;
    }
    if ((t == TYPE_BLOCK || t == TYPE_PAREN || t == TYPE_PATH) && first_word(c, sym, out, depth + 1)) return true;
  }
  return false;
}

// Whether the console face's on-time actor would do nothing at this tick
// but answer done: it is the library's, with terminal/on-time and
// show-work (their bodies unedited, the global words they read as the
// library left them), and the caret needs no blink rate again (it is
// disabled, blinks already, or has no rate to take), no repaint is
// pending nor a selection scrolling, and no command has run for long
// enough to show in the title (none runs, or a prompt waits). Never under
// the evaluator's reference switch.
bool idle_tick(const Cell* actor, const Cell* ev) {
  if (interp::reference || !g_tick_words || type_of(ev) != TYPE_EVENT || event::type_code(ev) != event::TIME)
    return false;
  const Cell* terminal = bound_value(g_tick_words + TW_TERMINAL);
  if (!terminal || type_of(terminal) != TYPE_OBJECT) return false;
  const Cell* now[3] = {actor, g_on_time.of(terminal), bound_value(g_tick_words + TW_SHOW_WORK)};
  if (!view::dispatch::code_as_noted(g_tick_code, now, 3, g_tick_check)) return false;
  const Cell* caret = bound_value(g_tick_words + TW_CARET);
  const Cell* caret_rate = bound_value(g_tick_words + TW_CARET_RATE);
  const Cell* enabled = g_enabled.of(caret);
  const Cell* rate = g_rate.of(caret);
  if (!caret_rate || !enabled || !rate) return false;
  if (!logic::is_false(enabled) && type_of(rate) == TYPE_NONE && !logic::is_false(caret_rate)) return false;
  i32 scrolling = 0, redraw = 0;
  if (!integer_in(g_scrolling.of(terminal), &scrolling) || scrolling != 0 ||
      !integer_in(g_redraw_cnt.of(terminal), &redraw) || redraw != 0)
    return false;
  const Cell* work = bound_value(g_tick_words + TW_WORK_START);
  if (!work) return false;
  if (logic::is_false(work)) return true;
  const Cell* ask = g_ask.of(g_terminal.of(word::get_value_cell(&g_gui)));
  return ask && !logic::is_false(ask);
}

// Keeps `n` root cells in a row at `cells`, made at the first call, and
// sets them to none: where a road's notes of the library's code are kept.
void fresh_roots(Cell*& cells, u32 n) {
  if (!cells) {
    cells = runtime::root_append();
    for (u32 k = 1; k < n; ++k) runtime::root_append();
  }
  for (u32 k = 0; k < n; ++k) make_none(cells + k);
}

// The console face's actor named `name` (console/actors/<name> in the
// console's context), or null when it is no function.
const Cell* console_actor(const char* name) {
  Field console{symbol::make("console")}, actors{symbol::make("actors")}, which{symbol::make(name)};
  const Cell* actor = which.of(actors.of(console.of(word::get_value_cell(&g_gui))));
  return actor && type_of(actor) == TYPE_FUNCTION ? actor : nullptr;
}

// Sets words[k], for k from `from` up to `to`, to the first word named
// names[k] in fn's body, bound as it is there; false when one is missing.
bool bind_body_words(const Cell* fn, const char* const* names, u32 from, u32 to, Cell* words) {
  for (u32 k = from; k < to; ++k)
    if (!first_word(function::more_cell(fn, function::MORE_BODY), symbol::resolve(symbol::make(names[k])),
                    words + k, 0))
      return false;
  return true;
}

// The values of `count` noted words into v; false when one is unbound or
// unset (the library's code then runs).
bool words_values(const Cell* words, u32 count, api::Values& v) {
  for (u32 k = 0; k < count; ++k) {
    const Cell* value = bound_value(words + k);
    if (!value) return false;
    copy_cell(value, v[k]);
  }
  return true;
}

// Notes a console actor stood in for, with the terminal function its
// stand-in takes the place of: the actor named `actor_name` into code (two
// root cells: view::dispatch::note_code), words[0] (the actor's `terminal`)
// bound as in the actor's body and words[1 .. count) as in that function's
// (the terminal's slot `fn_symbol`); nothing noted, the words none, when one
// of them is missing.
void note_actor(const char* actor_name, u32 fn_symbol, i32& fn_index, const char* const* names, u32 count,
                Cell*& code, Cell*& words, view::dispatch::CodeCheck& check) {
  fresh_roots(code, 2);
  fresh_roots(words, count);
  api::Values fns(2);  // the actor, the function
  const Cell* actor = console_actor(actor_name);
  if (!actor) return;
  copy_cell(actor, fns[0]);
  const Cell* term = bind_body_words(fns[0], names, 0, 1, words) ? bound_value(words) : nullptr;
  const Cell* fn = term && type_of(term) == TYPE_OBJECT ? cached_slot(object::context_of(term), fn_symbol, fn_index)
                                                         : nullptr;
  if (fn && type_of(fn) == TYPE_FUNCTION) {
    copy_cell(fn, fns[1]);
    if (bind_body_words(fns[1], names, 1, count, words)) {
      const Cell* one[1] = {fns[0]};
      view::dispatch::note_code(code, one, 1);
      check = view::dispatch::CodeCheck{};
      return;
    }
  }
  for (u32 j = 0; j < count; ++j) make_none(words + j);
}

// Notes what idle_tick compares with, once the console's actors are made.
void keep_tick_code() {
  fresh_roots(g_tick_code, 2);
  fresh_roots(g_tick_words, TW_COUNT);
  api::Values fns(3);
  const Cell* actor = console_actor("on-time");
  if (!actor) return;
  copy_cell(actor, fns[0]);
  if (!bind_body_words(fns[0], kTickWordNames, 0, TW_WORK_START, g_tick_words)) return;
  const Cell* terminal = bound_value(g_tick_words + TW_TERMINAL);
  const Cell* on_time = g_on_time.of(terminal);
  const Cell* show = bound_value(g_tick_words + TW_SHOW_WORK);
  if (!on_time || !show || type_of(show) != TYPE_FUNCTION) return;
  copy_cell(on_time, fns[1]);
  copy_cell(show, fns[2]);
  if (!bind_body_words(fns[2], kTickWordNames, TW_WORK_START, TW_COUNT, g_tick_words)) return;
  const Cell* list[3] = {fns[0], fns[1], fns[2]};
  view::dispatch::note_code(g_tick_code, list, 3);
  g_tick_check = view::dispatch::CodeCheck{};
}

// Notes in the two root cells at `code` (made at the first call) the
// terminal's functions a road compares with, as the library left them:
// `count` of them, each found by `find` in the terminal's context (none
// noted when the terminal or one of them is missing); the last comparison,
// `check`, starts again.
void note_terminal_code(Cell*& code, view::dispatch::CodeCheck& check, u32 count,
                        const Cell* (*find)(u32 ctx, u32 k)) {
  fresh_roots(code, 2);
  const Cell* gui = word::get_value_cell(intern_word("gui-console-ctx"));
  if (!gui || type_of(gui) != TYPE_OBJECT) return;
  Field terminal{symbol::make("terminal")};
  const Cell* term = terminal.of(gui);
  if (!term || type_of(term) != TYPE_OBJECT) return;
  const u32 ctx = object::context_of(term);
  api::Values fns(count);
  for (u32 k = 0; k < count; ++k) {
    const Cell* fn = find(ctx, k);
    if (!fn) return;
    copy_cell(fn, fns[k]);
  }
  std::vector<const Cell*> list(count);
  for (u32 k = 0; k < count; ++k) list[k] = fns[k];
  view::dispatch::note_code(code, list.data(), count);
  check = view::dispatch::CodeCheck{};
}

// Notes what _type-key compares with: the terminal's functions a typed
// character runs, as the library left them.
void keep_key_code() {
  note_terminal_code(g_key_code, g_key_check, KF_COUNT, [](u32 ctx, u32 k) -> const Cell* {
    return cached_slot(ctx, g_key_fn_symbols[k], g_key_fn_indexes[k]);
  });
}

// ---- a key's frame (paint) ------------------------------------------------------------

// The terminal's functions a key's frame runs (paint, and what it calls for
// the input line), the global caret-to-offset, and the slots where they were
// found last.
enum PaintFn { PF_PAINT, PF_UPDATE_CARET, PF_LONG_LINE, PF_SHOWN_TEXT, PF_ONE_ROW, PF_CARET_TO_OFFSET, PF_COUNT };
const char* const kPaintFnNames[PF_COUNT] = {"paint",      "update-caret", "long-line?",
                                             "shown-text", "one-row?",     "caret-to-offset"};
u32 g_paint_fn_symbols[PF_COUNT];
i32 g_paint_fn_indexes[PF_COUNT];
QEL_IMAGE_KEEP(g_paint_fn_symbols);
QEL_IMAGE_KEEP(g_paint_fn_indexes);
Cell g_caret_to_offset;  // the word `caret-to-offset`
QEL_IMAGE_KEEP(g_caret_to_offset);
// Those functions and the global words their bodies read, as the library
// left them (two root cells), and the last comparison of their bodies.
Cell* g_paint_code = nullptr;
QEL_IMAGE_KEEP_REGION_POINTERS(g_paint_code);
view::dispatch::CodeCheck g_paint_check{};
QEL_IMAGE_SKIP(g_paint_check);  // compared again from the first frame on

// A number converted as `to integer!` converts it (toward zero), or false
// where it would raise.
bool truncated(double v, i32* out) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
  *out = i32(v);
  return true;
}

// What paint does for the frame a key at the prompt asks for, when that is
// all it does: the frame paints the part of the console from the input line
// down (_paint-area), the lines above it are passed as _pass-above passes
// them, and the input line, the last line, is the one line left: one row
// of printable ASCII in a monospaced font, not hidden, with no colours and
// no selection to mark; its row count stays; a prompt waits, and the caret
// shows, stays in the console and moves as _move-face moves it. paint, the
// functions it calls for that line and caret-to-offset are the library's,
// their bodies unedited, as are the view platform's draw-face and
// text-box-metrics. The line is drawn with paint's draw block by draw-face,
// the caret placed by the offset text-box-metrics answers (asked first: the
// box's text is all it reads, and a caret the code would hide leaves the
// frame to it), and paint's words set as its code sets them. True, having
// done it; false, having changed nothing, for anything else, and under the
// evaluator's reference switch or a trace: paint's code then runs. The
// terminal, the caret, the console and focused? as paint's words hold them
// (values that stay where they are: arguments or rooted cells).
bool paint_frame(const Cell* terminal, Cell* caret, const Cell* console, const Cell* focused) {
  const view::backend::Entries* m = view::module::load();
  if (interp::reference || interp::tracing() || !g_paint_code || !m || !m->painting_area) return false;
  Term t;
  if (!read_term(terminal, t)) return false;
  const Cell* fns[PF_COUNT];
  for (u32 k = 0; k < PF_CARET_TO_OFFSET; ++k)
    fns[k] = cached_slot(t.ctx, g_paint_fn_symbols[k], g_paint_fn_indexes[k]);
  fns[PF_CARET_TO_OFFSET] = word::get_value_cell(&g_caret_to_offset);
  if (!view::dispatch::code_as_noted(g_paint_code, fns, PF_COUNT, g_paint_check)) return false;
  const Cell* platform = g_platform.of(g_view.of(word::get_value_cell(&g_system)));
  if (!same_function(g_draw_face.of(platform), g_library_fns[FN_DRAW_FACE]) ||
      !same_function(g_metrics.of(platform), g_library_fns[FN_TEXT_BOX_METRICS]))
    return false;
  // The part painted: its top is `above` (as paint reads it).
  double above = 0;
  {
    stack::Mark scratch;
    const Cell* area = m->painting_area(console);
    const Cell* offset = type_of(area) == TYPE_BLOCK ? block_at(area, 0) : nullptr;
    double x = 0;
    if (!offset || type_of(offset) != TYPE_POINT2D || !view::units::read_point(offset, &x, &above)) return false;
  }
  // The state paint reads.
  const Cell* console_size = g_size.of(console);
  const Cell* cmds = term_slot(t.ctx, PAINT_CMDS);
  const Cell* box = term_slot(t.ctx, BOX);
  const Cell* data = g_data.of(box);
  const Cell* lines = term_slot(t.ctx, LINES);
  const Cell* line = term_slot(t.ctx, LINE);
  const Cell* ask = term_slot(t.ctx, ASK);
  const Cell* enabled = g_enabled.of(caret);
  i32 scroll_y = 0, pad = 0, pos = 0, flag = 0;
  if (!console_size || type_of(console_size) != TYPE_PAIR || type_of(cmds) != TYPE_BLOCK || entries(cmds) < 5 ||
      ownership::owner_of(series_node(cmds)) || type_of(box) != TYPE_OBJECT ||
      !view::face::is_type(box, "rich-text") || !data || type_of(data) != TYPE_BLOCK ||
      entries(data) != 0 || t.line_h <= 0 || t.line_pos != t.len || t.len < 1 ||
      !integer_in(term_slot(t.ctx, SCROLL_Y), &scroll_y) || !integer_in(term_slot(t.ctx, PAD_LEFT), &pad) ||
      !logic::is_false(term_slot(t.ctx, COLOR)) || entries(term_slot(t.ctx, SELECTS)) > 2 ||
      type_of(ask) != TYPE_LOGIC || !logic::flag(ask) || type_of(line) != TYPE_STRING ||
      !integer_in(term_slot(t.ctx, POS), &pos) || !enabled || logic::is_false(enabled) || !move_ready(caret))
    return false;
  const i32 limit = pair::y(console_size);
  // The walk past the lines above the painted part (read first) must stop
  // at the input line, which the part takes.
  const Cell* nlines = term_slot(t.ctx, NLINES);
  i32 n = 0, y = 0, last_y = 0, h = 0, r = 0;
  if (!plan_above(nlines, term_slot(t.ctx, HEIGHTS), t.top, scroll_y, above, double(limit), t.line_h, t.len, &n,
                  &y, &last_y) ||
      n != t.len || !Rows(term_slot(t.ctx, HEIGHTS)).of(n, &h) || double(i64(y) + h) <= above ||
      !Rows(nlines).of(n, &r) || r != 1 || i64(y) + t.line_h > INT32_MAX)
    return false;
  // The input line: one row, shown as it is.
  const Cell* text = block_at(lines, t.len - 1);
  if (!text || type_of(text) != TYPE_STRING || !Rows(term_slot(t.ctx, FLAGS)).of(t.len, &flag) || flag != 0)
    return false;
  const i64 length = string::length_from_index(text);
  const Cell* size = g_columns.of(g_console.of(word::get_value_cell(&g_system)));
  const i32 cols = size && type_of(size) == TYPE_PAIR ? pair::x(size) : 0;
  if (length >= (cols >= 1 ? 30 * i64(cols) : 100000) || logic::is_false(term_slot(t.ctx, MONOSPACE)) ||
      !(double(length) * t.char_width <= double(t.box_width)) || !no_printable_in(term_slot(t.ctx, NON_PRINTABLE)) ||
      !printable_ascii(text))
    return false;
  const i64 caret_at = i64(pos) + series_index(line) + 1;
  if (caret_at > INT32_MAX || caret_at < INT32_MIN) return false;
  const i32 input_y = y;
  // The box takes the line (quietly, as paint sets it) and the draw block
  // its values; then the caret's offset in the box, unless update-caret
  // exits before asking, and the line drawn. A caret the code would hide,
  // or an error of either call, puts back the box's text and the block's
  // cells and leaves the frame to the code (which raises the error where
  // its own call does).
  const bool place = !logic::is_false(term_slot(t.ctx, MOUSE_UP)) && !logic::is_false(focused);
  api::Values v(7);  // the box's text and the block's three cells before, a function, an answer, the block
  Cell to;
  copy_cell(g_text.of(term_slot(t.ctx, BOX)), v[0]);
  copy_cell(term_slot(t.ctx, PAINT_CMDS), v[6]);
  const u32 node = series_node(v[6]);
  const u32 at = u32(std::max(series_index(v[6]), 0));
  auto cmd = [&](u32 k) { return mem::buffer_of(node)->cells() + at + k; };
  for (u32 k : {1u, 3u, 4u}) copy_cell(cmd(k), v[k == 1 ? 1 : k == 3 ? 2 : 3]);
  auto put_back = [&] {
    copy_cell(v[0], g_text.of(term_slot(t.ctx, BOX)));
    code::changed(node);
    copy_cell(v[1], cmd(1));
    copy_cell(v[2], cmd(3));
    copy_cell(v[3], cmd(4));
    code::changed(node);
  };
  copy_cell(block_at(term_slot(t.ctx, LINES), t.len - 1), g_text.of(term_slot(t.ctx, BOX)));
  code::changed(node);
  copy_cell(term_slot(t.ctx, FOREGROUND), cmd(1));
  copy_cell(term_slot(t.ctx, BOX), cmd(4));
  pair::make_at(cmd(3), pad, y);
  code::changed(node);
  const stack::Snapshot frames;  // (an error leaves the evaluator's frames as they were at its call)
  try {
    if (place) {
      copy_cell(g_metrics.of(g_platform.of(g_view.of(word::get_value_cell(&g_system)))), v[4]);
      api::Values args(3);  // the box, the caret's index, the metric
      copy_cell(term_slot(t.ctx, BOX), args[0]);
      make_integer(args[1], i32(caret_at));
      make_integer(args[2], 0);
      api::check(api::invoke(v[4], args[0], 3, v[5]));
      double ox = 0, oy = 0;
      i32 cx = 0, cy = 0;
      const double caret_y = view::units::read_point(v[5], &ox, &oy) ? oy + input_y : -1;
      const Cell* console_size_now = g_size.of(console);
      if (type_of(v[5]) != TYPE_POINT2D || !console_size_now || type_of(console_size_now) != TYPE_PAIR ||
          !(caret_y >= 0 && caret_y < double(pair::y(console_size_now))) || !truncated(ox + pad, &cx) ||
          !truncated(caret_y, &cy)) {
        put_back();
        return false;
      }
      pair::make_at(&to, cx, cy);
    }
    copy_cell(g_draw_face.of(g_platform.of(g_view.of(word::get_value_cell(&g_system)))), v[4]);
    api::Values args(2);  // the console, the draw block
    copy_cell(console, args[0]);
    copy_cell(v[6], args[1]);
    api::check(api::invoke(v[4], args[0], 2, v[5]));
  } catch (...) {
    frames.restore();
    put_back();
    return false;
  }
  // The walk's heights.
  apply_above(term_slot(t.ctx, NLINES), term_slot(t.ctx, HEIGHTS), t.top, n, t.line_h);
  // The line's measures, and the words paint sets after its loop.
  {
    Cell height;
    make_integer(&height, t.line_h);
    const Cell* heights = term_slot(t.ctx, HEIGHTS);
    vector::set_value(heights, u32(std::max(series_index(heights), 0)) + u32(n - 1), &height);
  }
  last_y = y;
  y += t.line_h;
  set_integer(t.ctx, LINE_CNT, t.line_cnt);
  set_integer(t.ctx, LINE_Y, last_y);
  const i32 rows = y / t.line_h;
  set_integer(t.ctx, SCREEN_CNT_SAVED, rows);
  set_integer(t.ctx, SCREEN_CNT, rows > t.page_cnt ? t.page_cnt : rows);
  // update-caret/at/long input-y false.
  if (place) move_apply(caret, &to);
  return true;
}

// _paint-input terminal caret console focused? (at the head of paint):
// paint_frame, with the values paint's words hold.
void paint_input() { api::answer_logic(paint_frame(api::arg(0), api::arg(1), api::arg(2), api::arg(3))); }

// Notes what _paint-input compares with: the functions a key's frame runs,
// as the library left them.
void keep_paint_code() {
  note_terminal_code(g_paint_code, g_paint_check, PF_COUNT, [](u32 ctx, u32 k) -> const Cell* {
    return k == PF_CARET_TO_OFFSET ? word::get_value_cell(&g_caret_to_offset)
                                   : cached_slot(ctx, g_paint_fn_symbols[k], g_paint_fn_indexes[k]);
  });
}

// ---- the console face's key actor, stood in for ---------------------------------------

// The console face's on-key actor, as the library made it (two root cells:
// view::dispatch::note_code), the last comparison of its body, and the
// words it and press-key read, bound as in their bodies: the actor's
// `terminal`, press-key's `self`, `caret`, `scroller` and `console` (root
// cells, none until noted); the symbol stop, press-key's answer for a key it
// took.
enum KeyActorWord { KW_TERMINAL, KW_SELF, KW_CARET, KW_SCROLLER, KW_CONSOLE, KW_COUNT };
const char* const kKeyActorWordNames[KW_COUNT] = {"terminal", "self", "caret", "scroller", "console"};
Cell* g_key_actor_code = nullptr;
Cell* g_key_actor_words = nullptr;
QEL_IMAGE_KEEP_REGION_POINTERS(g_key_actor_code);
QEL_IMAGE_KEEP_REGION_POINTERS(g_key_actor_words);
view::dispatch::CodeCheck g_key_actor_check{};
QEL_IMAGE_SKIP(g_key_actor_check);  // compared again from the first key on
u32 g_stop = 0;
QEL_IMAGE_KEEP(g_stop);

// The stand-in of that actor (view/dispatch.hpp), for a key event: the
// actor calls terminal/press-key, whose first step, _type-key, takes the
// common key (typed_key), press-key then answering stop, and so do the
// actor, do-actor and awake. The actor must be the one noted, its body
// unedited, and its terminal press-key's own (typed_key compares press-key
// with the library's); false, having changed nothing, when typed_key
// leaves the key to press-key's code (awake then runs, and press-key's
// _type-key refuses it again).
bool key_stand_in(const Cell* actor, const Cell* ev, u32* answer) {
  if (interp::reference || interp::tracing() || !g_key_actor_words) return false;
  const Cell* now[1] = {actor};
  if (!view::dispatch::code_as_noted(g_key_actor_code, now, 1, g_key_actor_check)) return false;
  api::Values v(KW_COUNT);  // the words' values
  if (!words_values(g_key_actor_words, KW_COUNT, v) || type_of(v[KW_TERMINAL]) != TYPE_OBJECT || type_of(v[KW_SELF]) != TYPE_OBJECT ||
      object::context_of(v[KW_TERMINAL]) != object::context_of(v[KW_SELF]) ||
      !typed_key(v[KW_SELF], ev, v[KW_CARET], v[KW_SCROLLER], v[KW_CONSOLE]))
    return false;
  *answer = g_stop;
  return true;
}

// Notes what key_stand_in compares with, once the console's actors are made.
void keep_key_actor_code() {
  g_stop = symbol::resolve(symbol::make("stop"));
  note_actor("on-key", g_key_fn_symbols[KF_PRESS_KEY], g_key_fn_indexes[KF_PRESS_KEY], kKeyActorWordNames, KW_COUNT,
             g_key_actor_code, g_key_actor_words, g_key_actor_check);
}

// ---- the console face's drawing actor, stood in for ------------------------------------

// The console face's on-drawing actor, as the library made it (two root
// cells: view::dispatch::note_code), the last comparison of its body, and
// the words it and paint read, bound as in their bodies: the actor's
// `terminal`, paint's `caret`, `console` and `focused?` (root cells, none
// until noted).
enum ActorWord { AW_TERMINAL, AW_CARET, AW_CONSOLE, AW_FOCUSED, AW_COUNT };
const char* const kActorWordNames[AW_COUNT] = {"terminal", "caret", "console", "focused?"};
Cell* g_draw_actor_code = nullptr;
Cell* g_actor_words = nullptr;
QEL_IMAGE_KEEP_REGION_POINTERS(g_draw_actor_code);
QEL_IMAGE_KEEP_REGION_POINTERS(g_actor_words);
view::dispatch::CodeCheck g_draw_actor_check{};
QEL_IMAGE_SKIP(g_draw_actor_check);  // compared again from the first frame on

// The stand-in of that actor (view/dispatch.hpp), for a drawing event:
// paint_frame, as the actor's terminal/paint would run it at paint's head
// (the actor then answers unset, as paint exits, and so does awake). The
// actor must be the one noted, its body unedited; the words are read as
// its code and paint's read them.
bool stand_in(const Cell* actor, const Cell* ev, u32* answer) {
  if (type_of(ev) == TYPE_EVENT && event::type_code(ev) == event::KEY) return key_stand_in(actor, ev, answer);
  if (interp::reference || interp::tracing() || !g_actor_words || type_of(ev) != TYPE_EVENT ||
      event::type_code(ev) != event::DRAWING)
    return false;
  const Cell* now[1] = {actor};
  if (!view::dispatch::code_as_noted(g_draw_actor_code, now, 1, g_draw_actor_check)) return false;
  api::Values v(AW_COUNT);  // the words' values
  if (!words_values(g_actor_words, AW_COUNT, v) || type_of(v[AW_TERMINAL]) != TYPE_OBJECT ||
      !paint_frame(v[AW_TERMINAL], v[AW_CARET], v[AW_CONSOLE], v[AW_FOCUSED]))
    return false;
  *answer = 0;
  return true;
}

// Notes what stand_in compares with, once the console's actors are made.
void keep_actor_code() {
  note_actor("on-drawing", g_paint_fn_symbols[PF_PAINT], g_paint_fn_indexes[PF_PAINT], kActorWordNames, AW_COUNT,
             g_draw_actor_code, g_actor_words, g_draw_actor_check);
}

}  // namespace

void wire_terminal_routines() {
  for (int k = 0; k < WORD_COUNT; ++k) g_symbols[k] = symbol::make(kWordNames[k]);
  for (i32& i : g_indexes) i = -1;
  const struct {
    Field* field;
    const char* name;
  } fields[] = {{&g_text, "text"},           {&g_size, "size"},         {&g_columns, "size"},
                {&g_position, "position"},   {&g_max_size, "max-size"}, {&g_state, "state"},
                {&g_visible, "visible?"},    {&g_console, "console"},   {&g_offset, "offset"},
                {&g_pane, "pane"},           {&g_on_change, "on-change*"}, {&g_view, "view"},
                {&g_auto_sync, "auto-sync?"}, {&g_debug, "debug?"},     {&g_reactivity, "reactivity"},
                {&g_relations, "relations"}, {&g_platform, "platform"}, {&g_update_view, "update-view"},
                {&g_rate, "rate"},           {&g_draw_face, "draw-face"}, {&g_metrics, "text-box-metrics"},
                {&g_data, "data"}};
  for (const auto& f : fields) f.field->symbol = symbol::make(f.name);
  copy_cell(intern_word("face!"), &g_face_proto);
  copy_cell(intern_word("system"), &g_system);
  copy_cell(intern_word("show"), &g_show);
  const char* fn = "gui-console-ctx terminal scroll-lines";
  library::wire(fn, "_rows-up", "[nlines [vector!] n [integer!] delta [integer!]]", rows_up);
  library::wire(fn, "_rows-down", "[nlines [vector!] n [integer!] delta [integer!] last [integer!]]",
       rows_down);
  library::wire("gui-console-ctx terminal add-line", "_add-row",
       "[terminal [object!] str [string!] monospace? [any-type!]]", add_row);
  library::wire("gui-console-ctx terminal reset-top", "_end-in-view",
       "[terminal [object!] scroller [any-type!]]", end_in_view);
  library::wire("gui-console-ctx terminal vprint", "_print-line",
       "[terminal [object!] str [string!] lf? [logic!] console win scroller monospace? [any-type!]]",
       print_line);
  library::wire("gui-console-ctx terminal redraw-input", "_redraw-area",
       "[terminal [object!] face [object!] y [number!] long? [logic!]]", redraw_area);
  library::wire("gui-console-ctx terminal paint", "_paint-area", "[face [object!]]", paint_area);
  library::wire("gui-console-ctx terminal update-caret", "_move-face", "[face [object!] offset [any-type!]]",
                move_face);
  library::wire("gui-console-ctx terminal paint", "_pass-above",
       "[nlines heights n y above limit line-h count [any-type!]]", pass_above);
  library::wire("gui-console-ctx terminal input-line-y", "_line-top",
       "[heights top line-pos y limit [any-type!]]", line_top);
  const char* row_of_spec = "[text [string!] cols [integer!] tab [integer!] i [integer!]]";
  const char* row_span_spec = "[text [string!] cols [integer!] tab [integer!] k [integer!]]";
  library::wire("gui-console-ctx terminal long-rows", "_row-of", row_of_spec, row_of);
  library::wire("gui-console-ctx terminal long-caret-row", "_row-of", row_of_spec, row_of);
  library::wire("gui-console-ctx terminal long-row", "_row-span", row_span_spec, row_span);
  library::wire("gui-console-ctx terminal add-lines", "_row-span", row_span_spec, row_span);
  library::wire("gui-console-ctx setup-faces", "_quiet-key-actors", "[console [any-type!] window [any-type!]]",
                quiet_key_actors);
  keep_library_functions();
  for (u32 k = 0; k < KF_COUNT; ++k) {
    g_key_fn_symbols[k] = symbol::make(kKeyFnNames[k]);
    g_key_fn_indexes[k] = -1;
  }
  library::wire("gui-console-ctx terminal press-key", "_type-key",
                "[terminal [object!] event [any-type!] caret [any-type!] scroller [any-type!] console [any-type!]]",
                type_key);
  keep_key_code();
  for (u32 k = 0; k < PF_COUNT; ++k) {
    g_paint_fn_symbols[k] = symbol::make(kPaintFnNames[k]);
    g_paint_fn_indexes[k] = -1;
  }
  copy_cell(intern_word("caret-to-offset"), &g_caret_to_offset);
  library::wire("gui-console-ctx terminal paint", "_paint-input",
                "[terminal [object!] caret [any-type!] console [any-type!] focused? [any-type!]]", paint_input);
  keep_paint_code();
  for (const auto& f : {std::pair{&g_on_time, "on-time"}, {&g_enabled, "enabled?"}, {&g_scrolling, "scrolling"},
                        {&g_redraw_cnt, "redraw-cnt"}, {&g_ask, "ask?"}, {&g_terminal, "terminal"}})
    f.first->symbol = symbol::make(f.second);
  copy_cell(intern_word("gui-console-ctx"), &g_gui);
  keep_tick_code();
  view::dispatch::set_idle_actor(idle_tick);
  keep_actor_code();
  keep_key_actor_code();
  view::dispatch::set_actor_stand_in(stand_in);
}

}  // namespace qel::console
