#include "view/backend/base.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

#include "datatypes/event.hpp"
#include "datatypes/image.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/point.hpp"
#include "runtime/api.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/cycles.hpp"
#include "runtime/error.hpp"
#include "runtime/hooks.hpp"
#include "runtime/startup.hpp"
#include "view/backend/container.hpp"
#include "view/backend/draw/graphics.hpp"
#include "view/backend/draw/walker.hpp"
#include "view/backend/frame_sync.hpp"
#include "view/backend/guard.hpp"
#include "view/backend/input.hpp"
#include "view/backend/loop.hpp"
#include "view/backend/windows.hpp"
#include "view/face.hpp"
#include "view/units.hpp"

namespace qel::view::backend::base {

namespace {

using window::Record;

// How many live targets wait to be painted (see Target::dirty).
u32 g_dirty = 0;

// The draw target of a self-drawn face window (window memory DRAW_TARGET):
// the surface shown, and what of it waits to be painted again (its damage:
// the whole face, or a rectangle of it). A paint draws the damage again,
// in place, clipped to it (the face's drawing is told which rectangle it
// paints), and only that rectangle is drawn on the screen again.
struct Target {
  cairo_surface_t* surface = nullptr;
  int width = 0, height = 0;
  bool dirty = false;  // set through set_dirty, which counts it
  bool whole = true;                              // the damage is the whole face
  cairo_rectangle_int_t damage{0, 0, 0, 0};        // else this rectangle (pixels)
  const cairo_rectangle_int_t* painting = nullptr;  // while a part is painted: that part
  u64 stamp = 0;  // the surface's paint: a new one (g_paint_stamp) at each paint
  std::string reported;  // the last report of its drawing, until the drawing changes
  ~Target() {
    if (surface) cairo_surface_destroy(surface);
    if (dirty) --g_dirty;
  }
};

void request_frame(Record& w);

// Windows that asked for a frame while no target waited: their frame is
// asked for when one waits again.
std::unordered_set<u32>& g_wanted = *new std::unordered_set<u32>();

void set_dirty(Target* t, bool dirty) {
  if (t->dirty == dirty) return;
  t->dirty = dirty;
  if (!dirty) {
    --g_dirty;
    return;
  }
  if (g_dirty++ || g_wanted.empty()) return;
  std::vector<u32> ids(g_wanted.begin(), g_wanted.end());
  g_wanted.clear();
  for (u32 id : ids)
    if (Record* w = window::find(id)) request_frame(*w);
}

// The live targets: still reachable when the process ends with windows up.
// (Made once and never destroyed, so that it outlives the static objects.)
std::unordered_set<Target*>& g_targets = *new std::unordered_set<Target*>();

Target* target(const Record& w) { return static_cast<Target*>(window::pointer(window::get(w, window::DRAW_TARGET))); }

// The face's size in pixels.
bool pixel_size(const Cell* face, int* width, int* height) {
  if (!units::read_pixels(face::facet(face, face::SIZE), width, height)) return false;
  return *width > 0 && *height > 0 && *width <= 32767 && *height <= 32767;
}

// The face a painting's report names: "draw of" its type, then its text
// when it has one, else its offset.
std::string painted_face_name(const Cell* face) {
  std::string name = "draw of ";
  const Cell* type = face::facet(face, face::TYPE);
  name += type && type_of(type) == TYPE_WORD ? std::string(symbol::name(word::symbol_of(type))) : "face";
  const Cell* text = face::facet(face, face::TEXT);
  if (text && type_of(text) == TYPE_STRING && !string::is_tail(text)) {
    // (cut after 20 characters)
    std::string t = string::to_utf8(text);
    std::size_t cut = 0;
    for (u32 n = 0; cut < t.size() && n < 20; ++n)
      do ++cut; while (cut < t.size() && (u8(t[cut]) & 0xC0) == 0x80);
    return name + " \"" + t.substr(0, cut) + (cut < t.size() ? "...\"" : "\"");
  }
  double x = 0, y = 0;
  if (units::read_point(face::facet(face, face::OFFSET), &x, &y)) {
    char at[64];
    std::snprintf(at, sizeof at, " at %gx%g", x, y);
    name += at;
  }
  return name;
}

// Runs a part of a face's painting (its background and text, its draw
// block). An error of it ends the painting, never the caller, and is
// reported where the user looks for reports (`_report`: standard error for
// a program), naming the face and, for the dialect's errors, the command at
// fault; the same report of the same face comes once until the face's
// drawing changes (draw_changed), not at every frame. Answers whether the
// part ran to its end; other transfers go on.
template <class F>
bool run_reporting(u32 id, const Cell* face, F&& paint_part) {
  guard::Saved s = guard::save();
  u32 cycle_depth = cycles::depth();
  try {
    guard::open();
    paint_part();
    guard::close(s);
    return true;
  } catch (const draw::SilentStop&) {
    guard::close(s);
    return false;
  } catch (const Transfer& t) {
    if (t.code != THROW_ERROR) throw;
    runtime::rt.thrown = 0;
    // (the error lies on top of the stack: taken before the cells below
    // are pushed over it)
    Cell error;
    make_none(&error);
    if (stack::top > stack::bottom && type_of(stack::top - 1) == TYPE_ERROR) error = *(stack::top - 1);
    s.restore();
    api::Values v(3);  // the face, the error, its report
    copy_cell(face, v[0]);
    copy_cell(&error, v[1]);
    if (cycles::depth() > cycle_depth) cycles::pop_n(cycles::depth() - cycle_depth);
    if (type_of(v[1]) != TYPE_ERROR) return false;
    std::string where = painted_face_name(v[0]);
    string::load_at(reinterpret_cast<const u8*>(where.data()), u32(where.size()), v[2], string::Encoding::utf8);
    copy_cell(v[2], error::field(v[1], error::F_WHERE));
    // (the calls of whatever waited for the frame are not the drawing's)
    make_none(error::field(v[1], error::F_STACK));
    std::string text = error::report(v[1]);
    Record* w = window::find(id);
    if (Target* target_now = w ? target(*w) : nullptr) {
      if (target_now->reported == text) return false;
      target_now->reported = text;
    }
    string::load_at(reinterpret_cast<const u8*>(text.data()), u32(text.size()), v[2], string::Encoding::utf8);
    const Cell* report = word::get_value_cell(intern_word("_report"));
    Type rt = report ? type_of(report) : TYPE_UNSET;
    if (rt == TYPE_FUNCTION || rt == TYPE_ROUTINE || rt == TYPE_NATIVE || rt == TYPE_ACTION) {
      copy_cell(report, v[1]);
      api::check(api::invoke(v[1], v[2], 1, v[0]));
    } else {
      hooks::call_event_hooks(v[2], 1);
    }
    return false;
  }
}

int g_painting = 0;  // paints in progress (a face that asks to be painted while it paints waits)

// A part's pixels as they were before it was painted again (see paint),
// and whether a paint holds them (a paint run inside another's drawing
// keeps no copy).
std::vector<u32>& g_before = *new std::vector<u32>();
bool g_before_held = false;
// A copy of more pixels than this (a few rows of a wide face) is let go once
// its part is painted, so that a large face's part leaves no buffer of its
// size behind; a smaller one, a typed key's row, is kept for the next key.
constexpr std::size_t kBeforeKept = std::size_t(1) << 17;

// The paints of the targets, counted (Target::stamp).
u64 g_paint_stamp = 0;
// Whose pixels g_before holds after a part's paint: the target's, its
// surface's and that part's, as they are while the target's stamp is the
// one noted (0: nobody's). The next paint of the same part takes them as
// they are, instead of a copy from the surface (a key's frame paints the
// same row as the last key's).
struct BeforeOf {
  const Target* target = nullptr;
  const cairo_surface_t* surface = nullptr;
  u64 stamp = 0;
  cairo_rectangle_int_t part{0, 0, 0, 0};
};
BeforeOf g_before_of;

bool before_holds(const Target* t, const cairo_rectangle_int_t& a) {
  const BeforeOf& b = g_before_of;
  return b.stamp != 0 && b.target == t && b.surface == t->surface && b.stamp == t->stamp && b.part.x == a.x &&
         b.part.y == a.y && b.part.width == a.width && b.part.height == a.height;
}

// Keeps the pixels of the surface's rectangle a in g_before.
void keep_before(cairo_surface_t* s, const cairo_rectangle_int_t& a) {
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::size_t stride = std::size_t(cairo_image_surface_get_stride(s)), row = std::size_t(a.width);
  g_before.resize(row * std::size_t(a.height));
  for (int y = 0; y < a.height; ++y)
    std::memcpy(&g_before[std::size_t(y) * row], data + std::size_t(a.y + y) * stride + std::size_t(a.x) * 4, row * 4);
}

// The first column in [from, to) where rows a and b differ, else `to`;
// the last one, else from - 1. (Runs of equal pixels are passed a block at
// a time: a key's change is a cell in a row hundreds of pixels wide.)
constexpr int kBlock = 16;
int first_change(const u32* a, const u32* b, int from, int to) {
  while (to - from >= kBlock && std::memcmp(a + from, b + from, kBlock * 4) == 0) from += kBlock;
  while (from < to && a[from] == b[from]) ++from;
  return from;
}
int last_change(const u32* a, const u32* b, int from, int to) {
  while (to - from >= kBlock && std::memcmp(a + to - kBlock, b + to - kBlock, kBlock * 4) == 0) to -= kBlock;
  while (to > from && a[to - 1] == b[to - 1]) --to;
  return to - 1;
}

// The columns of a that hold a pixel of the surface unlike the one g_before
// kept, over all of a's rows; empty when none changed. (The rows are kept
// whole: a key's cell is drawn in the frame that draws the caret's old and
// new rectangles, as tall as the row, and a region of fewer rectangles costs
// the frame less than the rows it would leave out.) Once a change is found,
// a row is compared only outside the columns found so far, each side as one
// run, and scanned for the new ends only where that run differs.
cairo_rectangle_int_t changed_since(cairo_surface_t* s, const cairo_rectangle_int_t& a) {
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::size_t stride = std::size_t(cairo_image_surface_get_stride(s)), row = std::size_t(a.width);
  int left = a.width, right = -1;
  for (int y = 0; y < a.height; ++y) {
    const u32* now = reinterpret_cast<const u32*>(data + std::size_t(a.y + y) * stride) + a.x;
    const u32* was = &g_before[std::size_t(y) * row];
    if (right < 0) {
      if (std::memcmp(now, was, row * 4) == 0) continue;
      left = first_change(now, was, 0, a.width);
      right = last_change(now, was, left, a.width);
      continue;
    }
    if (left > 0 && std::memcmp(now, was, std::size_t(left) * 4) != 0) left = first_change(now, was, 0, left);
    if (right + 1 < a.width && std::memcmp(now + right + 1, was + right + 1, (row - std::size_t(right) - 1) * 4) != 0)
      right = last_change(now, was, right + 1, a.width);
  }
  if (right < 0) return {a.x, a.y, 0, 0};
  return {a.x + left, a.y, right - left + 1, a.height};
}

// Puts the columns `changed` of part a's rows (changed_since's answer)
// from the surface into g_before, which then holds all of a as the surface
// has it.
void keep_changed(cairo_surface_t* s, const cairo_rectangle_int_t& a, const cairo_rectangle_int_t& changed) {
  if (changed.width <= 0) return;
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::size_t stride = std::size_t(cairo_image_surface_get_stride(s)), row = std::size_t(a.width);
  std::size_t from = std::size_t(changed.x - a.x), n = std::size_t(changed.width) * 4;
  for (int y = 0; y < a.height; ++y)
    std::memcpy(&g_before[std::size_t(y) * row + from],
                data + std::size_t(a.y + y) * stride + std::size_t(changed.x) * 4, n);
}

// Windows whose self-drawn faces are painted at their next frame (record
// ids): one paint a frame, however many times they were asked for. A
// realized window's frame is its toplevel's frame clock's update phase,
// asked for at each request (g_phased): a handler connected once to each
// clock paints the windows that wait on it. An unrealized one waits on a
// tick callback of its widget (g_ticking), which the toolkit runs once the
// widget has a clock. (A tick callback added at each key costs the key a
// signal connection and the clock's start and end of updating.)
std::unordered_set<u32>& g_phased = *new std::unordered_set<u32>();
std::unordered_set<u32>& g_ticking = *new std::unordered_set<u32>();

// Windows whose frame came while long work held their drawing back: painted
// when the event loop is next run (paint_waiting).
std::unordered_set<u32>& g_held = *new std::unordered_set<u32>();

// Whether long work holds the window's drawing back: while it is pumped,
// another window's drawing actor waits (as its timers do) for the next
// event loop.
bool held_back(u32 id) {
  if (Record* w = window::find(id); w && !loop::may_act(*w)) {
    g_held.insert(id);
    return true;
  }
  return false;
}

void paint_window(u32 id) {
  guard::run([&] {
    if (Record* w = window::find(id)) paint_pending(*w);
  });
}

// A window's record, its widget and, while the widget is realized, the
// frame clock it paints on (each null when not there).
struct Clocked {
  Record* w = nullptr;
  GtkWidget* g = nullptr;
  GdkFrameClock* clock = nullptr;
};
Clocked clocked(u32 id) {
  Clocked c;
  c.w = window::find(id);
  c.g = c.w ? windows::widget(*c.w) : nullptr;
  c.clock = c.g && gtk_widget_get_realized(c.g) ? gtk_widget_get_frame_clock(c.g) : nullptr;
  return c;
}

// A frame clock's update phase, before GTK lays out and draws the frame:
// the faces of the windows that wait on this clock are painted into their
// surfaces, which the frame then copies to the screen. (Each stops waiting
// before it is painted: a paint may ask for the next frame.)
void on_clock_update(GdkFrameClock* clock, gpointer) {
  std::vector<u32> ids(g_phased.begin(), g_phased.end());
  for (u32 id : ids) {
    auto [w, g, its] = clocked(id);
    if (!its) {
      // Gone, or unrealized since it asked: a window still there asks
      // again, and waits on its widget's tick.
      g_phased.erase(id);
      if (g) request_frame(*w);
      continue;
    }
    if (its != clock) {
      // Another toplevel's, which may have become its since it asked:
      // asked of that clock too (a phase asked twice is one update).
      request_frame(*w);
      continue;
    }
    if (held_back(id)) {
      gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_UPDATE);
      continue;
    }
    g_phased.erase(id);
    paint_window(id);
  }
}

GQuark g_clock_note = 0;  // marks a frame clock whose update phase on_clock_update watches
guint g_layout_signal = 0;  // a frame clock's "layout" signal

// A tick callback's own note: whether it ran (else it was dropped with its
// widget, and the window waits no more on it).
struct FrameRequest {
  u32 id;
  bool ran;
};

gboolean on_frame(GtkWidget*, GdkFrameClock*, gpointer data) {
  auto* request = static_cast<FrameRequest*>(data);
  u32 id = request->id;
  if (held_back(id)) return G_SOURCE_CONTINUE;
  request->ran = true;
  g_ticking.erase(id);
  paint_window(id);
  return G_SOURCE_REMOVE;
}

void frame_request_done(gpointer data) {
  auto* request = static_cast<FrameRequest*>(data);
  if (!request->ran) g_ticking.erase(request->id);
  delete request;
}

void request_frame(Record& w) {
  GtkWidget* g = windows::widget(w);
  if (!g) return;
  if (GdkFrameClock* clock = gtk_widget_get_realized(g) ? gtk_widget_get_frame_clock(g) : nullptr) {
    if (!g_clock_note) g_clock_note = g_quark_from_static_string("qel-paint-at-update");
    if (!g_object_get_qdata(G_OBJECT(clock), g_clock_note)) {
      g_object_set_qdata(G_OBJECT(clock), g_clock_note, clock);
      g_signal_connect(clock, "update", G_CALLBACK(on_clock_update), nullptr);
    }
    g_phased.insert(w.id);
    gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_UPDATE);
    return;
  }
  if (!g_ticking.insert(w.id).second) return;
  gtk_widget_add_tick_callback(g, on_frame, new FrameRequest{w.id, false}, frame_request_done);
}

}  // namespace

void init(Record& w) {
  auto* t = new Target();
  g_targets.insert(t);
  window::set(w, window::DRAW_TARGET, window::keep_pointer(t));
  set_dirty(t, true);
}

bool self_drawn(const Record& w) { return target(w) != nullptr; }

void invalidate(Record& w) {
  if (Target* t = target(w)) {
    set_dirty(t, true);
    t->whole = true;
  }
}

void invalidate_area(Record& w, int x, int y, int width, int height) {
  Target* t = target(w);
  if (!t || width <= 0 || height <= 0) return;
  cairo_rectangle_int_t r{x, y, width, height};
  if (!t->dirty) {
    set_dirty(t, true);
    t->whole = false;
    t->damage = r;
  } else if (!t->whole) {
    cairo_region_t* u = cairo_region_create_rectangle(&t->damage);
    cairo_region_union_rectangle(u, &r);
    cairo_region_get_extents(u, &t->damage);
    cairo_region_destroy(u);
  }
}

bool painting_area(const Record& w, int* x, int* y, int* width, int* height) {
  const Target* t = target(w);
  if (!t || !t->painting) return false;
  *x = t->painting->x;
  *y = t->painting->y;
  *width = t->painting->width;
  *height = t->painting->height;
  return true;
}

void paint(Record& w) {
  Target* t = target(w);
  GtkWidget* box = windows::client(w);
  if (!t || !box || !container::is(box)) return;
  api::Values v(2);  // the face, its draw block
  const Cell* f = window::face(w);
  if (!f) return;
  copy_cell(f, v[0]);
  int width = 0, height = 0;
  if (!pixel_size(v[0], &width, &height)) {
    set_dirty(t, false);
    t->whole = true;
    if (t->surface) cairo_surface_destroy(t->surface);
    t->surface = nullptr;
    t->width = t->height = 0;
    container::set_surface(box, nullptr);
    return;
  }
  if (t->width != width || t->height != height) {
    // A new size: a new surface, painted whole.
    if (t->surface) cairo_surface_destroy(t->surface);
    t->surface = nullptr;
    t->width = width;
    t->height = height;
  }
  if (!t->surface) {
    t->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(t->surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(t->surface);
      t->surface = nullptr;
      fire(Err::internal_no_memory);
    }
    t->whole = true;
  }
  // What is painted: the whole face, or the part of it that changed.
  const cairo_rectangle_int_t whole{0, 0, width, height};
  cairo_rectangle_int_t area = whole;
  if (!t->whole) {
    cairo_region_t* r = cairo_region_create_rectangle(&whole);
    cairo_region_intersect_rectangle(r, &t->damage);
    cairo_region_get_extents(r, &area);
    cairo_region_destroy(r);
  }
  set_dirty(t, false);
  t->whole = true;
  if (area.width <= 0 || area.height <= 0) return;
  const bool part = area.x != 0 || area.y != 0 || area.width != width || area.height != height;
  cairo_surface_t* surface = cairo_surface_reference(t->surface);
  u32 id = w.id;
  ++g_painting;
  // A part is drawn on the screen again only in the columns where its
  // pixels changed: a key typed repaints its face's row but changes a
  // character's cell, and the toolkit's frame then blends, and the X server
  // buffers, uploads and copies, that cell's columns alone. (A whole face is
  // drawn whole.)
  const bool compare = part && !g_before_held;
  if (compare) {
    // (a copy of this part's pixels names nobody until the paint ends: a
    // paint that ends early leaves them standing for no face's part)
    if (!before_holds(t, area)) {
      g_before_of = BeforeOf{};
      keep_before(surface, area);
    }
    g_before_held = true;
  }
  t->stamp = ++g_paint_stamp;
  const cairo_rectangle_int_t painted = area;
  struct Done {
    cairo_surface_t* s;
    bool held;
    ~Done() {
      --g_painting;
      if (held) {
        g_before_held = false;
        if (g_before.capacity() > kBeforeKept) {
          std::vector<u32>().swap(g_before);
          g_before_of = BeforeOf{};
        }
      }
      cairo_surface_destroy(s);
    }
  } done{surface, compare};
  draw::Context ctx;
  ctx.catch_errors = true;
  try {
    bool block = false;
    bool drawn = run_reporting(id, v[0], [&] {
      draw::begin_window(ctx, surface, u32(width), u32(height), v[0], part ? &area : nullptr);
      if (const Cell* d = face::facet(v[0], face::DRAW); d && type_of(d) == TYPE_BLOCK) {
        block = true;
        copy_cell(d, v[1]);
        draw::run(ctx, v[1]);
      }
    });
    if (drawn && !block && (face::is_type(v[0], "base") || face::is_type(v[0], "rich-text"))) {
      // The actor draws into the context the window holds while the event
      // runs, and may ask which part of the face it paints.
      i32 pointer = window::keep_pointer(&ctx);
      window::set(w, window::DRAW_CONTEXT, pointer);
      struct Painting {
        u32 id;
        Painting(u32 i, Target* t, const cairo_rectangle_int_t* part) : id(i) { t->painting = part; }
        ~Painting() {
          if (Record* again = window::find(id))
            if (Target* now = target(*again)) now->painting = nullptr;
        }
      } painting(id, t, part ? &area : nullptr);
      messages::Message m;
      m.window = id;
      m.code = messages::PAINT;
      input::make_event(m, 0, event::DRAWING);
      window::drop_pointer(pointer);
      if (Record* again = window::find(id)) window::set(*again, window::DRAW_CONTEXT, 0);
    }
  } catch (const draw::SilentStop&) {
  } catch (...) {
    draw::end(ctx);
    throw;
  }
  draw::end(ctx);
  cairo_surface_flush(surface);
  // (the drawing ran Qel code: the face may have gone, or have another
  // target now)
  Record* again = window::find(id);
  Target* now = again ? target(*again) : nullptr;
  if (!now || now->surface != surface) return;
  GtkWidget* b = windows::client(*again);
  if (!b || !container::is(b)) return;
  if (compare) {
    area = changed_since(surface, painted);
    keep_changed(surface, painted, area);
    g_before_of = BeforeOf{now, surface, now->stamp, painted};
  }
  container::set_surface(b, now->surface, &area);
}

void paint_at_frame(Record& w) {
  // A frame asked for with nothing to paint would paint nothing, but the
  // frame clock would then hold the next frame back for its interval: a
  // key typed just after waits for it. The window's frame is asked for
  // when something waits to be painted again.
  if (!g_dirty) {
    g_wanted.insert(w.id);
    return;
  }
  request_frame(w);
}

void paint_waiting() {
  // (a window stays in g_phased or g_ticking while its frame is asked for:
  // that frame finds nothing left to paint)
  std::vector<u32> ids(g_held.begin(), g_held.end());
  for (const auto* waiting : {&g_phased, &g_ticking})
    for (u32 id : *waiting)
      if (!g_held.count(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  g_held.clear();
  for (u32 id : ids)
    guard::run([&] {
      if (Record* w = window::find(id)) paint_pending(*w);
    });
}

void paint_after_key() {
  if (g_phased.empty() || !g_dirty || g_painting || loop::deferring()) return;
  if (loop::input_queued()) return;
  if (!g_layout_signal) g_layout_signal = g_signal_lookup("layout", GDK_TYPE_FRAME_CLOCK);
  // The windows painted now (each stops waiting on its clock first, as
  // on_clock_update has it), then their toplevels drawn.
  std::vector<u32> ids(g_phased.begin(), g_phased.end());
  std::vector<u32> painted;
  for (u32 id : ids) {
    auto [w, g, clock] = clocked(id);
    GtkWidget* top = clock ? gtk_widget_get_toplevel(g) : nullptr;
    GdkWindow* gw = top ? gtk_widget_get_window(top) : nullptr;
    // (a layout pending, the toplevel's resize handler connected to its
    // clock, would draw the faces where they were)
    if (!gw || frame_sync::paced(gw) || !loop::may_act(*w) ||
        g_signal_handler_find(clock, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA), g_layout_signal, 0,
                              nullptr, nullptr, top))
      continue;
    g_phased.erase(id);
    paint_window(id);
    painted.push_back(id);
  }
  // (found again: a paint runs the program's code, which may have closed
  // or moved a window)
  std::vector<GdkWindow*> drawn;
  for (u32 id : painted) {
    Clocked c = clocked(id);
    GdkWindow* gw = c.clock ? gtk_widget_get_window(gtk_widget_get_toplevel(c.g)) : nullptr;
    if (!gw || std::find(drawn.begin(), drawn.end(), gw) != drawn.end()) continue;
    drawn.push_back(gw);
    guard::run([&] {
      // What waits to be drawn there, a typed key's cell and caret, is put
      // straight on the window when the face containers' surfaces hold all
      // of it: the toolkit's frame would fill a buffer with the theme's
      // background, copy the same pixels over it and then copy the buffer
      // to the window. Otherwise it waits again, and the frame draws it.
      // (The toplevel's window answers all that waits, and stops waiting
      // for the part its child windows do not cover.)
      cairo_region_t* pending = gdk_window_get_update_area(gw);
      if (pending && container::draw_on_window(gtk_widget_get_toplevel(c.g), pending)) {
        cairo_region_destroy(pending);
        return;
      }
      if (pending) {
        gdk_window_invalidate_region(gw, pending, TRUE);
        cairo_region_destroy(pending);
      }
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gdk_window_process_updates(gw, TRUE);
      G_GNUC_END_IGNORE_DEPRECATIONS
    });
  }
  if (!drawn.empty()) gdk_display_flush(gdk_window_get_display(drawn.front()));
}

void paint_pending(Record& w) {
  std::vector<u32> ids;
  window::each([&](Record& r) {
    for (Record* p = &r; p; p = p->parent)
      if (p == &w) {
        if (Target* t = target(r); t && t->dirty) ids.push_back(r.id);
        break;
      }
  });
  for (u32 id : ids)
    if (Record* r = window::find(id)) {
      Target* t = target(*r);
      if (t && t->dirty) paint(*r);
    }
}

void draw_changed(Record& w) {
  if (Target* t = target(w)) t->reported.clear();
}

void release(Record& w) {
  i32 id = window::get(w, window::DRAW_TARGET);
  auto* t = static_cast<Target*>(window::pointer(id));
  g_targets.erase(t);
  delete t;
  window::drop_pointer(id);
  window::set(w, window::DRAW_TARGET, 0);
  if (GtkWidget* box = windows::client(w); box && container::is(box)) container::set_surface(box, nullptr);
}

Cell* image_of(Record& w) {
  paint(w);
  Target* t = target(w);
  if (!t || !t->surface) return make_none(stack::push());
  cairo_surface_flush(t->surface);
  std::vector<u32> pixels(std::size_t(t->width) * std::size_t(t->height));
  draw::pixels_from_surface(t->surface, pixels.data(), u32(t->width), u32(t->height));
  return image::push_from_pixels(u32(t->width), u32(t->height), pixels.data());
}

void draw_face() {
  const Cell* h = face::handle_of(api::arg(0));
  Record* w = h ? window::from_handle(h) : nullptr;
  auto* ctx = w ? static_cast<draw::Context*>(window::pointer(window::get(*w, window::DRAW_CONTEXT))) : nullptr;
  if (ctx && type_of(api::arg(1)) == TYPE_BLOCK) {
    // Errors of this drawing go on to the caller (the actor).
    bool saved = ctx->catch_errors;
    ctx->catch_errors = false;
    try {
      draw::run(*ctx, api::arg(1));
    } catch (...) {
      ctx->catch_errors = saved;
      throw;
    }
    ctx->catch_errors = saved;
  }
  api::answer_none();
}

}  // namespace qel::view::backend::base
