#include "view/backend/container.hpp"

// (X11's headers define short macros such as None and Status: this file is
// kept out of unity builds, see CMakeLists.txt)
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "view/backend/draw/graphics.hpp"

namespace qel::view::backend::container {

namespace {

struct Child {
  GtkWidget* widget;
  int x, y, width, height;
};

struct Box {
  GtkContainer parent;
  std::vector<Child>* children;  // stacking order, bottom first
  GtkWidget* backdrop;           // under the children, filling the box
  cairo_surface_t* surface;
  bool background;
  unsigned argb;  // the background colour, 0xAARRGGBB
  int natural_width, natural_height;
};

struct BoxClass {
  GtkContainerClass parent_class;
};

GType box_get_type();
#define QEL_BOX(o) (G_TYPE_CHECK_INSTANCE_CAST((o), box_get_type(), Box))

G_DEFINE_TYPE(Box, box, GTK_TYPE_CONTAINER)

void set_source_argb(cairo_t* cr, unsigned argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        ((argb >> 24) & 0xFF) / 255.0);
}

void box_init(Box* b) {
  b->children = new std::vector<Child>();
  b->backdrop = nullptr;
  b->surface = nullptr;
  b->background = false;
  b->argb = 0;
  b->natural_width = b->natural_height = 0;
  gtk_widget_set_has_window(GTK_WIDGET(b), FALSE);
}

void box_finalize(GObject* o) {
  Box* b = QEL_BOX(o);
  delete b->children;
  b->children = nullptr;
  if (b->surface) cairo_surface_destroy(b->surface);
  b->surface = nullptr;
  G_OBJECT_CLASS(box_parent_class)->finalize(o);
}

void box_realize(GtkWidget* w) {
  if (!gtk_widget_get_has_window(w)) {
    GTK_WIDGET_CLASS(box_parent_class)->realize(w);
    return;
  }
  gtk_widget_set_realized(w, TRUE);
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  GdkWindowAttr attr{};
  attr.window_type = GDK_WINDOW_CHILD;
  attr.x = a.x;
  attr.y = a.y;
  attr.width = a.width;
  attr.height = a.height;
  attr.wclass = GDK_INPUT_OUTPUT;
  attr.visual = gtk_widget_get_visual(w);
  attr.event_mask = gtk_widget_get_events(w) | GDK_EXPOSURE_MASK | GDK_BUTTON_PRESS_MASK |
                    GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK |
                    GDK_SMOOTH_SCROLL_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK |
                    GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK |
                    GDK_TOUCHPAD_GESTURE_MASK;
  GdkWindow* win = gdk_window_new(gtk_widget_get_parent_window(w), &attr, GDK_WA_X | GDK_WA_Y | GDK_WA_VISUAL);
  gtk_widget_set_window(w, win);
  gtk_widget_register_window(w, win);
}

void box_unrealize(GtkWidget* w) { GTK_WIDGET_CLASS(box_parent_class)->unrealize(w); }

void box_preferred_width(GtkWidget* w, int* minimum, int* natural) {
  *minimum = 0;
  *natural = QEL_BOX(w)->natural_width;
}

void box_preferred_height(GtkWidget* w, int* minimum, int* natural) {
  *minimum = 0;
  *natural = QEL_BOX(w)->natural_height;
}

// Input to the windows of a child (its own, and those of the widgets in it,
// made in its parent's window) is taken only within rectangle r of the
// parent's window: what the child's widget spans beyond its face belongs to
// the faces there. The whole window takes it again once r holds the child.
void cut_input(GtkWidget* child, const GtkAllocation& r, bool cut) {
  GtkWidget* parent = gtk_widget_get_parent(child);
  GdkWindow* home = parent ? gtk_widget_get_window(parent) : nullptr;
  if (!home || !gtk_widget_get_realized(child)) return;
  for (GList* l = gdk_window_peek_children(home); l; l = l->next) {
    auto* win = static_cast<GdkWindow*>(l->data);
    gpointer data = nullptr;
    gdk_window_get_user_data(win, &data);
    auto* owner = static_cast<GtkWidget*>(data);
    if (!owner || (owner != child && !gtk_widget_is_ancestor(owner, child))) continue;
    if (!cut) {
      gdk_window_input_shape_combine_region(win, nullptr, 0, 0);
      continue;
    }
    int wx = 0, wy = 0;
    gdk_window_get_position(win, &wx, &wy);
    const cairo_rectangle_int_t own{r.x - wx, r.y - wy, r.width, r.height};
    cairo_region_t* region = cairo_region_create_rectangle(&own);
    gdk_window_input_shape_combine_region(win, region, 0, 0);
    cairo_region_destroy(region);
  }
}

// The face's rectangle of a child cut to it (a GtkAllocation, or none), and
// whether the child cuts its input again once it is realized (its windows
// are made then).
constexpr const char* kCutKey = "qel-cut";
constexpr const char* kCutHookKey = "qel-cut-hook";

void cut_when_realized(GtkWidget* child, gpointer) {
  if (auto* r = static_cast<GtkAllocation*>(g_object_get_data(G_OBJECT(child), kCutKey))) cut_input(child, *r, true);
}

// A child at its face's rectangle. A widget cannot be laid out smaller than
// its floor, the room its theme's extents and indicators take (GTK says so
// on stderr): it gets its floor, and what passes the rectangle is cut there
// (box_draw draws it within the rectangle, its input is taken within it).
// (GTK wants a widget's size asked for before it is allocated.) Its height
// is asked for the width it gets, which its allocation lays it out at
// anyway: a wrapping or ellipsizing label asked for its smallest size would
// be laid out once more at its narrowest.
void allocate_child(GtkWidget* child, int x, int y, int width, int height) {
  int least = 0, natural = 0;
  gtk_widget_get_preferred_width(child, &least, &natural);
  // (a calendar lays itself out at any size, without a word on stderr)
  int wide = GTK_IS_CALENDAR(child) ? width : std::max(width, least);
  gtk_widget_get_preferred_height_for_width(child, wide, &least, &natural);
  GtkAllocation a{x, y, wide, GTK_IS_CALENDAR(child) ? height : std::max(height, least)};
  gtk_widget_size_allocate(child, &a);
  bool cut = a.width > width || a.height > height;
  if (!cut && !g_object_get_data(G_OBJECT(child), kCutKey)) return;
  GtkAllocation face{x, y, std::max(width, 0), std::max(height, 0)};
  cut_input(child, face, cut);
  g_object_set_data_full(G_OBJECT(child), kCutKey, cut ? g_memdup2(&face, sizeof face) : nullptr, g_free);
  if (cut && !g_object_get_data(G_OBJECT(child), kCutHookKey)) {
    g_signal_connect_after(child, "realize", G_CALLBACK(cut_when_realized), nullptr);
    g_object_set_data(G_OBJECT(child), kCutHookKey, GINT_TO_POINTER(1));
  }
}

void box_size_allocate(GtkWidget* w, GtkAllocation* a) {
  Box* b = QEL_BOX(w);
  gtk_widget_set_allocation(w, a);
  int ox = 0, oy = 0;
  if (gtk_widget_get_has_window(w)) {
    if (gtk_widget_get_realized(w)) gdk_window_move_resize(gtk_widget_get_window(w), a->x, a->y, a->width, a->height);
  } else {
    ox = a->x;
    oy = a->y;
  }
  if (b->backdrop && gtk_widget_get_visible(b->backdrop)) allocate_child(b->backdrop, ox, oy, a->width, a->height);
  for (const Child& c : *b->children)
    if (gtk_widget_get_visible(c.widget)) allocate_child(c.widget, ox + c.x, oy + c.y, c.width, c.height);
}

// The backing surface or the colour, within the box's own rectangle: the
// context may reach beyond it (a parent drawing its children), and what
// lies there belongs to other faces.
gboolean box_draw(GtkWidget* w, cairo_t* cr) {
  Box* b = QEL_BOX(w);
  if (b->surface || b->background) {
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
    if (b->surface) cairo_set_source_surface(cr, b->surface, 0, 0);
    else set_source_argb(cr, b->argb);
    cairo_fill(cr);
    cairo_restore(cr);
  }
  // Each child draws within its own rectangle: a widget may draw beyond its
  // allocation (a label's lines below a face too short for them), over what
  // belongs to the faces around it.
  GtkAllocation box;
  gtk_widget_get_allocation(w, &box);
  int ox = gtk_widget_get_has_window(w) ? 0 : box.x, oy = gtk_widget_get_has_window(w) ? 0 : box.y;
  // (a widget given more than its face's rectangle, to be laid out at all,
  // is cut to the rectangle)
  auto draw_child = [&](GtkWidget* child, int width, int height) {
    if (!gtk_widget_get_visible(child) || !gtk_widget_get_child_visible(child)) return;
    GtkAllocation a;
    gtk_widget_get_allocation(child, &a);
    cairo_save(cr);
    cairo_rectangle(cr, a.x - ox, a.y - oy, std::min(a.width, width), std::min(a.height, height));
    cairo_clip(cr);
    gtk_container_propagate_draw(GTK_CONTAINER(w), child, cr);
    cairo_restore(cr);
  };
  if (b->backdrop) draw_child(b->backdrop, box.width, box.height);
  // (over a copy of the list, as box_forall goes)
  std::vector<Child> children(*b->children);
  for (const Child& c : children) draw_child(c.widget, c.width, c.height);
  return FALSE;
}

void box_add(GtkContainer* c, GtkWidget* child) { put(GTK_WIDGET(c), child, 0, 0, 0, 0); }

void box_remove(GtkContainer* c, GtkWidget* child) {
  Box* b = QEL_BOX(c);
  bool was_visible = gtk_widget_get_visible(child);
  if (child == b->backdrop) {
    b->backdrop = nullptr;
  } else {
    auto it = std::find_if(b->children->begin(), b->children->end(), [&](const Child& k) { return k.widget == child; });
    if (it == b->children->end()) return;
    b->children->erase(it);
  }
  gtk_widget_unparent(child);
  if (was_visible && gtk_widget_get_visible(GTK_WIDGET(c))) gtk_widget_queue_resize(GTK_WIDGET(c));
}

void box_forall(GtkContainer* c, gboolean, GtkCallback callback, gpointer data) {
  Box* b = QEL_BOX(c);
  if (!b->children) return;
  // The callback may remove the child it is given: walk a copy.
  std::vector<GtkWidget*> all;
  if (b->backdrop) all.push_back(b->backdrop);
  for (const Child& k : *b->children) all.push_back(k.widget);
  for (GtkWidget* child : all) callback(child, data);
}

GType box_child_type(GtkContainer*) { return GTK_TYPE_WIDGET; }

// Keys that reach a box (its face did not take them) go on to the widgets
// around it. A box has no key bindings of its own, and the look-up of the
// generic widget's (a context menu and help keys, which the window around
// it answers alike) costs each key as much as the rest of its road in the
// toolkit.
gboolean box_key(GtkWidget*, GdkEventKey*) { return FALSE; }

// A key's release ends at the box: the widgets around it and the window
// have no bindings for releases, and their look-up, which the keyboard
// map makes dear, came between each typed key and its paint.
gboolean box_key_release(GtkWidget*, GdkEventKey*) { return TRUE; }

void box_class_init(BoxClass* k) {
  G_OBJECT_CLASS(k)->finalize = box_finalize;
  GtkWidgetClass* wc = GTK_WIDGET_CLASS(k);
  wc->realize = box_realize;
  wc->unrealize = box_unrealize;
  wc->get_preferred_width = box_preferred_width;
  wc->get_preferred_height = box_preferred_height;
  wc->size_allocate = box_size_allocate;
  wc->draw = box_draw;
  wc->key_press_event = box_key;
  wc->key_release_event = box_key_release;
  GtkContainerClass* cc = GTK_CONTAINER_CLASS(k);
  cc->add = box_add;
  cc->remove = box_remove;
  cc->forall = box_forall;
  cc->child_type = box_child_type;
  gtk_container_class_handle_border_width(cc);
}

Child* find(Box* b, GtkWidget* child) {
  for (Child& c : *b->children)
    if (c.widget == child) return &c;
  return nullptr;
}

void relayout(GtkWidget* box) {
  if (gtk_widget_get_visible(box)) gtk_widget_queue_resize(box);
}

// The style sheet of face widgets: GTK's theme leaves room around texts
// that faces of the usual sizes do not have.
constexpr const char* kStyle =
    ".qel { min-height: 0; min-width: 0; }\n"
    ".qel, .qel * { transition: none; }\n"
    "button.qel { padding: 0 4px; }\n"
    "entry.qel, .qel entry { min-height: 0; padding-top: 0; padding-bottom: 0; }\n"
    "combobox.qel button, combobox.qel entry { min-height: 0; padding-top: 0; padding-bottom: 0; }\n"
    "scale.qel { padding: 0; }\n"
    "scale.qel slider { min-height: 12px; min-width: 12px; margin: -5px; }\n"
    "scale.qel trough { min-width: 0; min-height: 0; }\n"
    "progressbar.qel trough, progressbar.qel progress { min-width: 0; min-height: 0; }\n"
    "progressbar.qel { -GtkProgressBar-min-horizontal-bar-width: 0; -GtkProgressBar-min-vertical-bar-height: 0; }\n"
    "scrolledwindow.qel scrollbar slider { min-width: 4px; min-height: 4px; }\n"
    "scrolledwindow.qel scrollbar button { min-width: 0; min-height: 0; }\n"
    "scrollbar.qel slider { min-width: 6px; min-height: 6px; }\n"
    "checkbutton.qel, radiobutton.qel { padding: 0; }\n"
    // (a calendar's day names are drawn short by calendar.cpp)
    "calendar.qel.highlight { color: transparent; }\n"
    "notebook.qel > header > tabs > tab { min-height: 0; padding: 2px 8px; }\n";

// ---- drawing a pending area straight on the window ------------------------------------------

// The most pixels an area drawn straight on the window may span.
constexpr std::int64_t kStraightMost = std::int64_t(1) << 16;

// One fill box_draw makes: a box's surface (at x, y) or its colour, within
// its rectangle as the window's clipping leaves it (pixels of the toplevel's
// window).
struct Layer {
  cairo_surface_t* surface;
  unsigned argb;  // (a colour's, when there is no surface)
  int x, y;
  cairo_rectangle_int_t clip;
  bool covering;  // it covers the whole area opaquely
};

bool rect_meets(const cairo_rectangle_int_t& a, const cairo_rectangle_int_t& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool rect_holds(const cairo_rectangle_int_t& outer, const cairo_rectangle_int_t& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

cairo_rectangle_int_t rect_cut(const cairo_rectangle_int_t& a, const cairo_rectangle_int_t& b) {
  int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  int x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// Whether the box's fill covers every pixel of the area with full opacity
// (what it draws then hides whatever lies under it).
bool covers(const Box* b, const Layer& l, const cairo_region_t* area) {
  cairo_rectangle_int_t extents;
  cairo_region_get_extents(area, &extents);
  if (!rect_holds(l.clip, extents)) return false;
  if (!b->surface) return (b->argb >> 24) == 0xFF;
  cairo_surface_t* s = b->surface;
  if (cairo_surface_get_type(s) != CAIRO_SURFACE_TYPE_IMAGE) return false;
  cairo_format_t format = cairo_image_surface_get_format(s);
  const cairo_rectangle_int_t own{l.x, l.y, cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
  if (!rect_holds(own, extents)) return false;
  if (format == CAIRO_FORMAT_RGB24) return true;
  if (format != CAIRO_FORMAT_ARGB32) return false;
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::size_t stride = std::size_t(cairo_image_surface_get_stride(s));
  for (int i = 0, n = cairo_region_num_rectangles(area); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(area, i, &r);
    for (int y = r.y; y < r.y + r.height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y - l.y) * stride) + (r.x - l.x);
      for (int x = 0; x < r.width; ++x)
        if ((row[x] >> 24) != 0xFF) return false;
    }
  }
  return true;
}

// The fills of a box (its window's top-left at x, y of the toplevel's
// window, clipped to `clip`) and of the boxes in it over the area, in
// box_draw's order: false when anything else would be drawn there (a
// face's widget, a backdrop). A fill that covers the area opaquely drops
// those under it.
bool plan_box(GtkWidget* w, int x, int y, const cairo_rectangle_int_t& clip, const cairo_region_t* area,
              const cairo_rectangle_int_t& extents, std::vector<Layer>& out, std::vector<GdkWindow*>& windows) {
  Box* b = QEL_BOX(w);
  if (!gtk_widget_get_has_window(w) || !gtk_widget_get_window(w)) return false;
  windows.push_back(gtk_widget_get_window(w));
  if (b->surface || b->background) {
    Layer l{b->surface, b->argb, x, y, clip, false};
    if (covers(b, l, area)) {
      out.clear();
      l.covering = true;
    }
    out.push_back(l);
  }
  auto shown = [](GtkWidget* c) { return gtk_widget_get_visible(c) && gtk_widget_get_child_visible(c); };
  // (within the face's rectangle, where box_draw cuts a widget)
  auto placed = [&](GtkWidget* c, int width, int height) {
    GtkAllocation a;
    gtk_widget_get_allocation(c, &a);
    return cairo_rectangle_int_t{x + a.x, y + a.y, std::min(a.width, width), std::min(a.height, height)};
  };
  GtkAllocation own;
  gtk_widget_get_allocation(w, &own);
  if (b->backdrop && shown(b->backdrop) &&
      rect_meets(rect_cut(placed(b->backdrop, own.width, own.height), clip), extents))
    return false;
  for (const Child& c : *b->children) {
    if (!shown(c.widget)) continue;
    cairo_rectangle_int_t r = rect_cut(placed(c.widget, c.width, c.height), clip);
    if (!rect_meets(r, extents)) continue;
    if (!is(c.widget)) return false;
    cairo_rectangle_int_t at = placed(c.widget, c.width, c.height);
    if (!plan_box(c.widget, at.x, at.y, r, area, extents, out, windows)) return false;
  }
  return true;
}

// The pixels the layers give rectangle r of the toplevel's window, into
// `out` (r.width pixels a row), as box_draw's fills give them there on the
// window's opaque pixels: an opaque fill replaces them, a premultiplied
// pixel of a surface with some transparency goes over them (the caret's
// colour is not quite opaque). False for a fill that would take another
// road: a colour with any transparency (cairo rounds it on a road of its
// own), a surface of another kind.
bool compose(const std::vector<Layer>& layers, const cairo_rectangle_int_t& r, std::uint32_t* out) {
  for (const Layer& l : layers) {
    cairo_rectangle_int_t s = rect_cut(r, l.clip);
    if (!l.surface) {
      if ((l.argb >> 24) != 0xFF) return false;
      for (int y = s.y; y < s.y + s.height; ++y)
        std::fill_n(out + std::size_t(y - r.y) * std::size_t(r.width) + (s.x - r.x), s.width, l.argb);
      continue;
    }
    if (cairo_surface_get_type(l.surface) != CAIRO_SURFACE_TYPE_IMAGE) return false;
    const cairo_format_t format = cairo_image_surface_get_format(l.surface);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return false;
    // (beyond the surface's own rectangle its fill draws nothing)
    s = rect_cut(s, {l.x, l.y, cairo_image_surface_get_width(l.surface), cairo_image_surface_get_height(l.surface)});
    cairo_surface_flush(l.surface);
    const unsigned char* data = cairo_image_surface_get_data(l.surface);
    const std::size_t stride = std::size_t(cairo_image_surface_get_stride(l.surface));
    for (int y = s.y; y < s.y + s.height; ++y) {
      const auto* from = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y - l.y) * stride) + (s.x - l.x);
      std::uint32_t* to = out + std::size_t(y - r.y) * std::size_t(r.width) + (s.x - r.x);
      if (format == CAIRO_FORMAT_RGB24) {
        for (int x = 0; x < s.width; ++x) to[x] = from[x] | 0xFF000000u;
        continue;
      }
      for (int x = 0; x < s.width; ++x) {
        const std::uint32_t p = from[x], a = p >> 24;
        if (a == 0xFF) {
          to[x] = p;
        } else if (a != 0) {
          const std::uint32_t q = to[x], rest = 255 - a;
          std::uint32_t v = 0xFF000000u;
          for (int shift = 0; shift < 24; shift += 8)
            v |= std::min<std::uint32_t>(((p >> shift) & 0xFF) + draw::times_un8((q >> shift) & 0xFF, rest), 255) << shift;
          to[x] = v;
        }
      }
    }
  }
  return true;
}

// A graphics context for putting images on the windows of a display's
// screen (made once, forgotten when the display closes).
struct PutGc {
  GdkDisplay* display;
  int screen;
  GC gc;
};
std::vector<PutGc>& g_put_gcs = *new std::vector<PutGc>();

void forget_put_gcs(GdkDisplay* display, gboolean, gpointer) {
  std::erase_if(g_put_gcs, [&](const PutGc& p) { return p.display == display; });
}

GC put_gc(GdkWindow* gw) {
  GdkDisplay* display = gdk_window_get_display(gw);
  const int screen = GDK_SCREEN_XNUMBER(gdk_window_get_screen(gw));
  for (const PutGc& p : g_put_gcs)
    if (p.display == display && p.screen == screen) return p.gc;
  if (std::none_of(g_put_gcs.begin(), g_put_gcs.end(), [&](const PutGc& p) { return p.display == display; }))
    g_signal_connect(display, "closed", G_CALLBACK(forget_put_gcs), nullptr);
  GC gc = XCreateGC(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), 0, nullptr);
  g_put_gcs.push_back({display, screen, gc});
  return gc;
}

// Puts the area's pixels, as the layers give them, on the toplevel's
// native window, one PutImage request a rectangle of the area. (cairo's
// fill of a window uploads each fill into a pixmap of its own and
// composites it with RENDER: ten requests for a key's two rectangles, and
// the server's work for each.) Only for a window of 24-bit TrueColor pixels
// stored as the image surfaces store theirs (32 bits each, red in bits
// 16-23, the machine's byte order); false, with nothing drawn, otherwise.
bool put_on_window(GdkWindow* gw, const cairo_region_t* area, const std::vector<Layer>& layers) {
  GdkVisual* visual = gdk_window_get_visual(gw);
  if (!visual || gdk_visual_get_depth(visual) != 24 || gdk_visual_get_visual_type(visual) != GDK_VISUAL_TRUE_COLOR)
    return false;
  guint32 red = 0, green = 0, blue = 0;
  gdk_visual_get_red_pixel_details(visual, &red, nullptr, nullptr);
  gdk_visual_get_green_pixel_details(visual, &green, nullptr, nullptr);
  gdk_visual_get_blue_pixel_details(visual, &blue, nullptr, nullptr);
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  if (red != 0xFF0000 || green != 0xFF00 || blue != 0xFF || ImageByteOrder(dpy) != LSBFirst ||
      std::endian::native != std::endian::little)
    return false;
  const int n = cairo_region_num_rectangles(area);
  std::vector<cairo_rectangle_int_t> rects(std::size_t(std::max(n, 0)));
  std::vector<std::size_t> at(rects.size());
  std::size_t total = 0;
  for (int i = 0; i < n; ++i) {
    cairo_region_get_rectangle(area, i, &rects[std::size_t(i)]);
    at[std::size_t(i)] = total;
    total += std::size_t(rects[std::size_t(i)].width) * std::size_t(rects[std::size_t(i)].height);
  }
  std::vector<std::uint32_t> pixels(total);
  for (std::size_t i = 0; i < rects.size(); ++i)
    if (!compose(layers, rects[i], pixels.data() + at[i])) return false;
  std::vector<XImage*> images;
  bool fit = true;
  for (std::size_t i = 0; i < rects.size() && fit; ++i) {
    XImage* image = XCreateImage(dpy, GDK_VISUAL_XVISUAL(visual), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data() + at[i]), unsigned(rects[i].width),
                                 unsigned(rects[i].height), 32, rects[i].width * 4);
    if (image) images.push_back(image);
    fit = image && image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
  }
  if (fit) {
    GC gc = put_gc(gw);
    for (std::size_t i = 0; i < rects.size(); ++i)
      XPutImage(dpy, GDK_WINDOW_XID(gw), gc, images[i], 0, 0, rects[i].x, rects[i].y, unsigned(rects[i].width),
                unsigned(rects[i].height));
  }
  for (XImage* image : images) {
    image->data = nullptr;  // (the pixels are the vector's)
    XDestroyImage(image);
  }
  return fit;
}

}  // namespace

bool draw_on_window(GtkWidget* top, const cairo_region_t* area) {
  if (!GTK_IS_WINDOW(top) || !gtk_widget_get_realized(top) || gtk_window_get_titlebar(GTK_WINDOW(top))) return false;
  GdkWindow* gw = gtk_widget_get_window(top);
  if (!gw || !GDK_IS_X11_WINDOW(gw) || !gdk_window_has_native(gw) || gdk_window_get_scale_factor(gw) != 1) return false;
  GtkStyleContext* style = gtk_widget_get_style_context(top);
  if (gtk_style_context_has_class(style, "csd") || gtk_style_context_has_class(style, "solid-csd")) return false;
  cairo_rectangle_int_t extents;
  cairo_region_get_extents(area, &extents);
  // (a large area, a window drawn whole, is left to the frame: the
  // look at its pixels would cost more than the frame saves)
  if (extents.width <= 0 || extents.height <= 0 || std::int64_t(extents.width) * extents.height > kStraightMost)
    return false;
  // The window's column (a menu bar over the face's container): only the
  // container may be there, holding the whole area.
  GtkWidget* column = gtk_bin_get_child(GTK_BIN(top));
  if (!column || !GTK_IS_BOX(column) || gtk_widget_get_has_window(column)) return false;
  GtkWidget* client = nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(column));
  bool alone = true;
  for (GList* k = kids; k; k = k->next) {
    auto* c = static_cast<GtkWidget*>(k->data);
    if (!gtk_widget_get_visible(c)) continue;
    GtkAllocation a;
    gtk_widget_get_allocation(c, &a);
    if (!rect_meets({a.x, a.y, a.width, a.height}, extents)) continue;
    if (!is(c) || client || !rect_holds({a.x, a.y, a.width, a.height}, extents)) alone = false;
    client = c;
  }
  g_list_free(kids);
  if (!alone || !client) return false;
  // (nothing of the toolkit's own over it: a popover's window, another
  // child window of the toplevel)
  GdkWindow* own = gtk_widget_get_window(client);
  for (GList* k = gdk_window_peek_children(gw); k; k = k->next) {
    auto* c = static_cast<GdkWindow*>(k->data);
    if (c == own || !gdk_window_is_visible(c)) continue;
    int x, y;
    gdk_window_get_position(c, &x, &y);
    if (rect_meets({x, y, gdk_window_get_width(c), gdk_window_get_height(c)}, extents)) return false;
  }
  GtkAllocation a;
  gtk_widget_get_allocation(client, &a);
  std::vector<Layer> layers;
  std::vector<GdkWindow*> windows;
  if (!plan_box(client, a.x, a.y, {a.x, a.y, a.width, a.height}, area, extents, layers, windows)) return false;
  // (the bottom fill must cover the area: the toolkit's frame would show
  // the theme's background wherever it does not)
  if (layers.empty() || !layers.front().covering) return false;
  // (the containers' windows must be the toolkit's own, drawn on their
  // native ancestor's pixels: a native one would hide what is put there)
  const bool own_windows =
      std::none_of(windows.begin(), windows.end(), [](GdkWindow* w) { return gdk_window_has_native(w); });
  if (!own_windows || !put_on_window(gw, area, layers)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    cairo_t* cr = gdk_cairo_create(gw);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gdk_cairo_region(cr, area);
    cairo_clip(cr);
    for (const Layer& l : layers) {
      cairo_save(cr);
      cairo_rectangle(cr, l.clip.x, l.clip.y, l.clip.width, l.clip.height);
      if (l.surface) cairo_set_source_surface(cr, l.surface, l.x, l.y);
      else set_source_argb(cr, l.argb);
      cairo_fill(cr);
      cairo_restore(cr);
    }
    cairo_surface_flush(cairo_get_target(cr));
    cairo_destroy(cr);
  }
  // Nothing of it is left for the toolkit to draw again: each window takes
  // from the pending area only the part its child windows do not cover
  // (the toplevel's, the part outside the face's container).
  for (GdkWindow* win : windows)
    if (cairo_region_t* left = gdk_window_get_update_area(win)) cairo_region_destroy(left);
  return true;
}

GtkWidget* make(bool with_window) {
  GtkWidget* w = GTK_WIDGET(g_object_new(box_get_type(), nullptr));
  gtk_widget_set_has_window(w, with_window ? TRUE : FALSE);
  return w;
}

bool is(GtkWidget* w) { return w && G_TYPE_CHECK_INSTANCE_TYPE(w, box_get_type()); }

void put(GtkWidget* box, GtkWidget* child, int x, int y, int width, int height) {
  Box* b = QEL_BOX(box);
  if (Child* c = find(b, child)) {
    *c = {child, x, y, width, height};
  } else {
    b->children->push_back({child, x, y, width, height});
    gtk_widget_set_parent(child, box);
  }
  relayout(box);
}

// A child that only moves is placed again alone: a relayout of the box
// would draw all of the box again (a caret moved at each key would repaint
// the whole text under it), while this draws only the rectangles the child
// leaves and takes. A box not shown places it at its next layout (and a
// layout already pending places it again, where it now is).
void move(GtkWidget* box, GtkWidget* child, int x, int y) {
  Child* c = find(QEL_BOX(box), child);
  if (!c) return;
  c->x = x;
  c->y = y;
  if (!gtk_widget_get_mapped(box) || !gtk_widget_get_visible(child)) {
    relayout(box);
    return;
  }
  int ox = 0, oy = 0;
  if (!gtk_widget_get_has_window(box)) {
    GtkAllocation a;
    gtk_widget_get_allocation(box, &a);
    ox = a.x;
    oy = a.y;
  }
  allocate_child(child, ox + x, oy + y, c->width, c->height);
}

void resize(GtkWidget* box, GtkWidget* child, int width, int height) {
  if (Child* c = find(QEL_BOX(box), child)) {
    c->width = width;
    c->height = height;
    relayout(box);
  }
}

bool rect(GtkWidget* box, GtkWidget* child, int* x, int* y, int* width, int* height) {
  const Child* c = is(box) ? find(QEL_BOX(box), child) : nullptr;
  if (!c) return false;
  *x = c->x;
  *y = c->y;
  *width = c->width;
  *height = c->height;
  return true;
}

void set_backdrop(GtkWidget* box, GtkWidget* child) {
  Box* b = QEL_BOX(box);
  if (b->backdrop == child) return;
  if (b->backdrop) gtk_container_remove(GTK_CONTAINER(box), b->backdrop);
  b->backdrop = child;
  if (child) gtk_widget_set_parent(child, box);
  relayout(box);
}

GtkWidget* backdrop(GtkWidget* box) { return is(box) ? QEL_BOX(box)->backdrop : nullptr; }

void restack(GtkWidget* box, GtkWidget* const* order, int count) {
  Box* b = QEL_BOX(box);
  std::vector<Child> rest, placed;
  for (const Child& c : *b->children) {
    bool named = std::find(order, order + count, c.widget) != order + count;
    if (!named) rest.push_back(c);
  }
  for (int i = 0; i < count; ++i)
    if (Child* c = find(b, order[i])) placed.push_back(*c);
  rest.insert(rest.end(), placed.begin(), placed.end());
  *b->children = rest;
  // Input follows the stacking of the children's own windows.
  for (const Child& c : *b->children)
    if (gtk_widget_get_realized(c.widget) && gtk_widget_get_has_window(c.widget))
      gdk_window_raise(gtk_widget_get_window(c.widget));
  gtk_widget_queue_draw(box);
}

void set_natural(GtkWidget* box, int width, int height) {
  Box* b = QEL_BOX(box);
  b->natural_width = std::max(width, 0);
  b->natural_height = std::max(height, 0);
  relayout(box);
}

void set_surface(GtkWidget* box, cairo_surface_t* surface, const cairo_rectangle_int_t* changed) {
  Box* b = QEL_BOX(box);
  if (surface) cairo_surface_reference(surface);
  if (b->surface) cairo_surface_destroy(b->surface);
  b->surface = surface;
  if (!changed) gtk_widget_queue_draw(box);
  else if (changed->width > 0 && changed->height > 0)
    gtk_widget_queue_draw_area(box, changed->x, changed->y, changed->width, changed->height);
}

void set_background(GtkWidget* box, bool on, unsigned argb) {
  Box* b = QEL_BOX(box);
  b->background = on;
  b->argb = argb;
  gtk_widget_queue_draw(box);
}

void install_style() {
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(p, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(p);
}

void style(GtkWidget* w) { gtk_style_context_add_class(gtk_widget_get_style_context(w), "qel"); }

}  // namespace qel::view::backend::container
