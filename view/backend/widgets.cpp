/*
 * Builds the GTK widget for each kind of face and keeps widget and face in step in both
 * directions. make creates the widgets and connect attaches the handlers, which carry a window id
 * rather than a record and look the record up again when a signal arrives. A user's change goes
 * from the signal to a handler that stores the new state in the face and then raises the event.
 * The write, apply and scroller functions go the other way, and a Quiet held around their writes
 * raises a shared counter that makes the reporting handlers return at once, so the program's own
 * changes are not taken for the user's. State that belongs to one widget, such as its kind or the
 * check state before a click, is kept as GObject data on that widget.
 */
#include "view/backend/widgets.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "datatypes/event.hpp"
#include "datatypes/float.hpp"
#include "datatypes/pair.hpp"
#include "datatypes/point.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "runtime/api.hpp"
#include "view/backend/container.hpp"
#include "view/backend/draw/graphics.hpp"
#include "view/backend/frame_sync.hpp"
#include "view/backend/text/fonts.hpp"
#include "view/backend/text/names.hpp"
#include "view/backend/guard.hpp"
#include "view/backend/input.hpp"
#include "view/backend/painter.hpp"
#include "view/backend/windows.hpp"
#include "datatypes/ownership.hpp"
#include "view/convert.hpp"
#include "view/face.hpp"
#include "view/keys.hpp"
#include "view/units.hpp"

namespace qel::view::backend::widgets {

namespace {

using window::Class;
using window::Record;

using windows::control;

// Holds the Kind plus one on the root widget, because kind 0 stored as it is could not be told
// from missing data, which reads as null.
constexpr const char* kKindKey = "qel-kind";
// A tri-state check keeps its current state under the same key, as a glue::Check number, while a
// radio stores just 0 or 1.
constexpr const char* kCheckedKey = "qel-checked";  // a radio's state before the click
constexpr const char* kPartnerKey = "qel-partner";  // a radio's hidden partner
constexpr const char* kTriKey = "qel-tri-state";    // a check's three states

struct KindInfo {
  const char* type;
  Class cls;
};
// Indexed by Kind, so the rows must stay in the order of that enum: class_of and type_name index
// it directly. Several kinds share a class (button, toggle, check and radio are all BUTTON), so a
// class alone does not identify the kind.
const KindInfo kKinds[KIND_COUNT] = {
    {"window", Class::WINDOW},     {"panel", Class::PANEL},         {"group-box", Class::PANEL},
    {"tab-panel", Class::TABPANEL}, {"base", Class::BASE},          {"rich-text", Class::BASE},
    {"text", Class::FACE},         {"field", Class::FIELD},         {"area", Class::AREA},
    {"button", Class::BUTTON},     {"toggle", Class::BUTTON},       {"check", Class::BUTTON},
    {"radio", Class::BUTTON},      {"slider", Class::SLIDER},       {"progress", Class::PROGRESS},
    {"scroller", Class::SCROLLER}, {"text-list", Class::LIST_BOX},  {"drop-down", Class::COMBO},
    {"drop-list", Class::COMBO},   {"calendar", Class::CALENDAR},   {"camera", Class::CAMERA},
};

// A depth rather than a flag, so that a Quiet opened inside another does not switch reports back
// on when it ends.
int g_quiet = 0;

// A face without a flags facet reads as having no flags set.
u32 face_flags(const Cell* face) {
  const Cell* f = face::facet(face, face::FLAGS);
  return f ? convert::get_flags(f) : 0;
}

GtkWidget* root_of(const Record& w) { return windows::widget(w); }

// ---- signals: each finds its window again by id, and its face, first ------------------

Record* live(gpointer id) {
  // The signal's data is the id itself, so a window that has gone yields null here instead of a
  // dangling record. A window without a face is treated the same way, which lets the handlers use
  // the face without a further test.
  Record* w = window::find(GPOINTER_TO_UINT(id));
  return w && window::face(*w) ? w : nullptr;
}

bool is_type(const Record& w, const char* type) {
  const Cell* f = window::face(w);
  return f && face::is_type(f, type);
}

bool one_of(const Record& w, std::initializer_list<const char*> types) {
  for (const char* t : types)
    if (is_type(w, t)) return true;
  return false;
}

// ---- notifications: the control's state into its face, then its event ------------

// The root window's `selected` becomes the control's face (in place: the
// change comes from the toolkit).
void select_in_root(Record& control) {
  Record* root = window::root(&control);
  // A control that is its own root, or has none, has nowhere to record the selection.
  if (!root || root == &control) return;
  const Cell* f = window::face(control);
  Cell* rf = window::face(*root);
  if (!f || !rf) return;
  Cell copy = *f;
  if (Cell* selected = face::facet(rf, face::SELECTED)) copy_cell(&copy, selected);
}

// The check state of a button control into `data`.
void check_into_data(Record& w, glue::Check state) {
  if (Cell* f = window::face(w)) glue::check_to_face(f, state);
}

// Zero means that no radio's click is running.
u32 g_clicked_radio = 0;  // the radio whose click event is being raised

// A button, toggle, check or radio was clicked.
void clicked(Record& control) {
  // Read before anything else, since the event is raised by id and nothing after it needs the
  // record.
  u32 id = control.id;
  // In each branch the face is brought up to date before the event is raised, so that an event
  // handler finds the new state. A button has no state of its own and just updates the root's
  // `selected`.
  if (is_type(control, "button")) {
    select_in_root(control);
    input::command_event(id, event::CLICK);
  } else if (is_type(control, "toggle") || is_type(control, "check")) {
    glue::Check state = check_state(control);
    // GTK's click toggles between two states, so for a tri-state check the state read above is
    // dropped and cycle_check works out the next one from the state stored before the click.
    if (is_type(control, "check") && (u32(window::get(control, window::FLAGS)) & convert::TRI_STATE))
      state = cycle_check(control);
    check_into_data(control, state);
    select_in_root(control);
    input::command_event(id, event::CHANGE);
  } else if (is_type(control, "radio")) {
    // Call this once per click: it returns the stored state and replaces it with the present one,
    // so a second call would answer with the new state.
    bool was = radio_was_checked(control);
    glue::Check state = check_state(control);
    // A click on a radio that was already checked changes nothing and raises no event.
    if (!was) {
      check_into_data(control, state);
      select_in_root(control);
      // While its click runs, the radio is the one the user chose: the
      // framework unchecking it on the way tells nobody.
      u32 saved = g_clicked_radio;
      // The earlier value is put back afterwards, not cleared, so that a click raised inside this
      // one leaves the outer radio in place when it returns.
      g_clicked_radio = id;
      input::command_event(id, event::CLICK);
      g_clicked_radio = saved;
    }
  }
}

// These are the kinds for which connect attaches focus handlers; a kind added in one place needs
// adding in the other.
bool takes_focus_events(const Record& control) {
  return one_of(control, {"field", "area", "drop-down", "drop-list", "text-list"});
}

// The control took the keyboard focus.
void focused(Record& control) {
  if (!takes_focus_events(control)) return;
  u32 id = control.id;
  select_in_root(control);
  // Shows the face's own selection in the edit, in place of whatever the control has selected at
  // this moment.
  if (one_of(control, {"field", "area"})) apply_selection(control);
  // Looked up again by id, so that no event is raised for a window that went away during the steps
  // above.
  if (window::find(id)) input::command_event(id, event::FOCUS);
}

// The control lost it.
void unfocused(Record& control) {
  if (takes_focus_events(control)) input::command_event(control.id, event::UNFOCUS);
}

// The user changed the text of an edit.
void text_changed(Record& control) {
  // Nothing is copied or reported while the edit has no root window with a face.
  if (Record* root = window::root(&control); !root || !window::face(*root)) return;
  // The text goes into the face first, so that the change event's handler reads what the user has
  // just typed.
  sync_text(control);
  input::command_event(control.id, event::CHANGE, u32(-1));
}

// A notification of the control, inside the guard: nothing thrown crosses
// GTK's frames.
void notify(gpointer id, void (*what)(Record& control)) {
  // A signal set off by the program's own write stops here, before the record is even looked up.
  if (g_quiet) return;
  guard::run([&] {
    if (Record* w = live(id)) what(*w);
  });
}

void on_clicked(GtkWidget*, gpointer id) { notify(id, clicked); }
void on_changed(GtkWidget*, gpointer id) { notify(id, text_changed); }
void on_buffer_changed(GtkTextBuffer*, gpointer id) { notify(id, text_changed); }
// The first toggle button among the widget's descendants, internal ones
// included, or null.
GtkWidget* toggle_within(GtkWidget* w) {
  if (GTK_IS_TOGGLE_BUTTON(w)) return w;
  // A widget that is neither a toggle button nor a container ends this branch of the search.
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  struct Search {
    GtkWidget* found = nullptr;
  } search;
  // gtk_container_forall visits internal children too, which gtk_container_foreach leaves out. It
  // cannot be stopped early, so once a button is found the callback just passes over the remaining
  // children.
  gtk_container_forall(GTK_CONTAINER(w), [](GtkWidget* child, gpointer data) {
    auto* s = static_cast<Search*>(data);
    if (!s->found) s->found = toggle_within(child);
  }, &search);
  return search.found;
}

// The part of a combo box that takes the keyboard focus: a drop-down's
// edit, a drop-list's button (the box itself never has it).
GtkWidget* focus_part(GtkWidget* combo) {
  if (gtk_combo_box_get_has_entry(GTK_COMBO_BOX(combo))) return gtk_bin_get_child(GTK_BIN(combo));
  GtkWidget* button = toggle_within(combo);
  // With no button found the combo box itself is used, and connect then leaves out the press
  // handler.
  return button ? button : combo;
}

gboolean focus_on_press(GtkWidget* w, GdkEvent*, gpointer) {
  if (!gtk_widget_has_focus(w)) gtk_widget_grab_focus(w);
  // FALSE lets the press go on to the toolkit, which still has to open the list.
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer id) {
  notify(id, focused);
  // FALSE lets GTK go on with its own handling of the focus, which the widget needs in order to
  // show it.
  return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer id) {
  notify(id, unfocused);
  return FALSE;
}

// A combo box's list, while it is open, holds the keyboard: the focus its
// part loses to the list and takes back when the list closes is no change
// of focus for the face.
constexpr const char* kFocusToList = "qel-focus-to-list";
// The walk starts with the part itself, so a combo box passed in is its own answer.
GtkWidget* combo_of(GtkWidget* part) {
  for (GtkWidget* w = part; w; w = gtk_widget_get_parent(w))
    if (GTK_IS_COMBO_BOX(w)) return w;
  return nullptr;
}
gboolean on_combo_focus_out(GtkWidget* part, GdkEvent* e, gpointer id) {
  gboolean shown = FALSE;
  if (GtkWidget* combo = combo_of(part)) g_object_get(combo, "popup-shown", &shown, nullptr);
  // The list is open, so the focus has gone to it: the loss is marked on the part and not
  // reported. With the list closed the loss is a real one and goes on to on_focus_out.
  if (shown) {
    g_object_set_data(G_OBJECT(part), kFocusToList, GINT_TO_POINTER(1));
    return FALSE;
  }
  return on_focus_out(part, e, id);
}
gboolean on_combo_focus_in(GtkWidget* part, GdkEvent* e, gpointer id) {
  // The mark counts once. The focus-in that follows the closing of the list clears it and is
  // swallowed, and the next one is reported as usual.
  if (g_object_get_data(G_OBJECT(part), kFocusToList)) {
    g_object_set_data(G_OBJECT(part), kFocusToList, nullptr);
    return FALSE;
  }
  return on_focus_in(part, e, id);
}

// A tree view that takes the keyboard focus with no cursor row puts its
// cursor on the selected row, or on the first, and selects that row. A list
// taking the focus chooses nothing: the cursor is put there first, with
// the selection refusing every change meanwhile.
bool g_placing_cursor = false;
// connect installs this as the select function of a text list, where FALSE refuses the change. One
// flag serves all the lists because it is raised just for the length of a single set_cursor call.
gboolean may_select(GtkTreeSelection*, GtkTreeModel*, GtkTreePath*, gboolean, gpointer) { return !g_placing_cursor; }

// Looks for a row in the order existing cursor, selected row, first row. It returns FALSE on each
// path so that on_focus_in, connected after it to the same signal, still runs.
gboolean cursor_before_focus(GtkWidget* tree, GdkEvent*, gpointer) {
  GtkTreeView* tv = GTK_TREE_VIEW(tree);
  GtkTreePath* path = nullptr;
  gtk_tree_view_get_cursor(tv, &path, nullptr);
  // A cursor that is already there is left alone; the path returned is a copy that the caller has
  // to free.
  if (path) {
    gtk_tree_path_free(path);
    return FALSE;
  }
  GtkTreeModel* model = nullptr;
  GtkTreeIter it;
  if (gtk_tree_selection_get_selected(gtk_tree_view_get_selection(tv), &model, &it)) {
    path = gtk_tree_model_get_path(model, &it);
  } else {
    model = gtk_tree_view_get_model(tv);
    // An empty list has no row to carry the cursor, so it takes the focus without one.
    if (!model || !gtk_tree_model_get_iter_first(model, &it)) return FALSE;
    path = gtk_tree_path_new_first();
  }
  // set_cursor also selects the row it moves to, so may_select has to refuse for exactly this
  // call. Without the flag, tabbing into a list would choose its first row.
  g_placing_cursor = true;
  gtk_tree_view_set_cursor(tv, path, nullptr, FALSE);
  g_placing_cursor = false;
  gtk_tree_path_free(path);
  return FALSE;
}
// The same step in the shape of a grab-focus handler, which gets no event and returns nothing, so
// that the cursor is in place before the grab is carried out.
void cursor_before_grab(GtkWidget* tree, gpointer) { cursor_before_focus(tree, nullptr, nullptr); }

bool vertical(GtkWidget* g) {
  return GTK_IS_ORIENTABLE(g) && gtk_orientable_get_orientation(GTK_ORIENTABLE(g)) == GTK_ORIENTATION_VERTICAL;
}

// A slider moved by the user: its `data` from the position, then `change`.
void on_slider(GtkRange* range, gpointer id) {
  // The slider needs its GtkRange as well as the record, so it does the quiet test, the guard and
  // the lookup itself instead of going through notify.
  if (g_quiet) return;
  guard::run([&] {
    Record* w = live(id);
    if (!w) return;
    GtkAdjustment* a = gtk_range_get_adjustment(range);
    // The range runs from 0 to the slider's length in pixels. A vertical slider is inverted, with
    // 0 at the bottom, so in a length of 200 the value 30 is passed on as 170, counted from the
    // top.
    double length = gtk_adjustment_get_upper(a), pos = gtk_adjustment_get_value(a);
    bool v = vertical(GTK_WIDGET(range));
    // The glue counts a vertical slider's position from the top.
    glue::slider_to_face(window::face(*w), v ? length - pos : pos, length, v);
    // The event needs a message to go with it, so one is made up here with the window and the
    // direction; it has to outlive the make_event call.
    messages::Message m;
    m.window = w->id;
    m.code = v ? messages::VSCROLL : messages::HSCROLL;
    input::Current scope(&m);
    input::make_event(m, 0, event::CHANGE);
  });
}

// The scroll code of a scroll bar's step.
u32 scroll_code(GtkScrollType t) {
  // Backward, up and left share a code, as do forward, down and right, so the direction of the bar
  // travels separately in the message's code. on_scroller switches on these same numbers and takes
  // 8 as no movement.
  switch (t) {
    case GTK_SCROLL_STEP_BACKWARD: case GTK_SCROLL_STEP_UP: case GTK_SCROLL_STEP_LEFT: return 0;
    case GTK_SCROLL_STEP_FORWARD: case GTK_SCROLL_STEP_DOWN: case GTK_SCROLL_STEP_RIGHT: return 1;
    case GTK_SCROLL_PAGE_BACKWARD: case GTK_SCROLL_PAGE_UP: case GTK_SCROLL_PAGE_LEFT: return 2;
    case GTK_SCROLL_PAGE_FORWARD: case GTK_SCROLL_PAGE_DOWN: case GTK_SCROLL_PAGE_RIGHT: return 3;
    case GTK_SCROLL_JUMP: return 5;
    case GTK_SCROLL_START: return 6;
    case GTK_SCROLL_END: return 7;
    default: return 8;
  }
}

// A scroller's line step: a hundredth of its range.
constexpr double kLineStep = 0.01;

// A scroll bar moved by the user: the new position (line and page steps
// both kept inside the range), written back, into the face, and `change`.
gboolean on_scroller(GtkRange* range, GtkScrollType type, double value, gpointer id) {
  if (g_quiet) return FALSE;
  guard::run([&] {
    Record* w = live(id);
    if (!w) return;
    GtkAdjustment* a = gtk_range_get_adjustment(range);
    double lo = gtk_adjustment_get_lower(a), hi = gtk_adjustment_get_upper(a);
    double page = gtk_adjustment_get_page_size(a), pos = gtk_adjustment_get_value(a);
    // The position is that of the thumb's near edge, so it stops one page short of the upper end.
    // With a range of 0 to 100 and a page of 10, top is 90, and a line step of 1 from 89.5 gives
    // 90.5, which is clamped to 90. If the page is larger than the range, top falls back to lo.
    double span = hi - lo, top = std::max(lo, hi - page);
    u32 code = scroll_code(type);
    switch (code) {
      case 0: pos -= span * kLineStep; break;
      case 1: pos += span * kLineStep; break;
      case 2: pos -= page; break;
      case 3: pos += page; break;
      case 5: pos = value; break;
      case 6: pos = lo; break;
      case 7: pos = top; break;
      // This leaves just the lambda. The handler still returns TRUE below, so the bar stays where
      // it is and no event is raised.
      default: return;
    }
    pos = std::clamp(pos, lo, top);
    {
      // The Quiet ends with this block, before the event is raised; held any longer it would also
      // swallow signals that arrive while the event's handler runs.
      Quiet q;
      gtk_adjustment_set_value(a, pos);
    }
    glue::scroller_to_face(window::face(*w), pos, lo, hi, page);
    messages::Message m;
    m.window = w->id;
    m.code = vertical(GTK_WIDGET(range)) ? messages::VSCROLL : messages::HSCROLL;
    m.wparam = code;
    m.lparam = i64(pos);
    input::Current scope(&m);
    input::make_event(m, 0, event::CHANGE);
  });
  // TRUE tells GTK that the move has been dealt with. Otherwise its default handler would go on to
  // set its own value over the one written above.
  return TRUE;
}

// Gives null for a button whose child is missing or is not a label, so callers test the result.
GtkWidget* label_in(GtkWidget* button) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(button));
  return child && GTK_IS_LABEL(child) ? child : nullptr;
}

// The label of a face's widget asks for no room: the widget is given its
// face's rectangle whatever its text needs, and the label lays its text out
// once, at the width it is given. The toolkit's label measured a wrapping
// or shortened text twice at each size request (as it is, and as narrow as
// it can go), for a figure nothing here reads.
struct FaceLabel {
  // GObject casts an instance straight to its parent type, so the parent must be the first member;
  // the same holds for the class structure below.
  GtkLabel parent;
};

struct FaceLabelClass {
  GtkLabelClass parent_class;
};

GType face_label_get_type();

// The macro declares face_label_init and face_label_class_init and defines face_label_get_type, so
// those functions have to keep these names. The type is registered on the first call of
// face_label_get_type.
G_DEFINE_TYPE(FaceLabel, face_label, GTK_TYPE_LABEL)

void face_label_init(FaceLabel*) {}

void no_room(GtkWidget*, int* least, int* natural) { *least = *natural = 0; }
void no_room_for(GtkWidget*, int, int* least, int* natural) { *least = *natural = 0; }
void no_room_baseline(GtkWidget*, int, int* least, int* natural, int* least_baseline, int* natural_baseline) {
  *least = *natural = 0;
  // GTK may pass null for either baseline, and -1 stands for no baseline.
  if (least_baseline) *least_baseline = -1;
  if (natural_baseline) *natural_baseline = -1;
}

void face_label_class_init(FaceLabelClass* k) {
  // All five size requests are replaced, since GTK chooses among them by the widget's request mode
  // and whether it wants a baseline. One left to GtkLabel would bring the text measuring back.
  GtkWidgetClass* wc = GTK_WIDGET_CLASS(k);
  wc->get_preferred_width = no_room;
  wc->get_preferred_height = no_room;
  wc->get_preferred_width_for_height = no_room_for;
  wc->get_preferred_height_for_width = no_room_for;
  wc->get_preferred_height_and_baseline_for_width = no_room_baseline;
}

// The new label carries a floating reference, which the container it is added to takes over.
GtkWidget* face_label(const char* text) {
  GtkWidget* l = GTK_WIDGET(g_object_new(face_label_get_type(), nullptr));
  if (text) gtk_label_set_text(GTK_LABEL(l), text);
  return l;
}

// A label that lets its widget be drawn smaller than its text.
GtkWidget* short_label(const char* text) {
  GtkWidget* l = face_label(text);
  gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
  return l;
}

// A null cell or one that is not a string gives empty text, which is how write_text clears a
// control.
std::string utf8(const Cell* text) {
  return text && type_of(text) == TYPE_STRING ? string::to_utf8(text) : std::string();
}

GtkWidget* scrolled(GtkWidget* inside, bool frame, bool both) {
  GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
  // With `both` false there is no sideways scrolling, so text inside is wrapped at the visible
  // width instead of running on.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s), both ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  if (frame) gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(s), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(s), inside);
  gtk_widget_show(inside);
  return s;
}

// A label or a progress bar has no window of its own to receive events, so the box receives them
// for it. The box's window stays invisible, and paints nothing, until apply_look has a background
// to give it.
GtkWidget* in_event_box(GtkWidget* inside) {
  GtkWidget* box = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), FALSE);
  gtk_container_add(GTK_CONTAINER(box), inside);
  gtk_widget_show(inside);
  return box;
}

}  // namespace

// Counting in the constructor and destructor keeps the depth right on each way out of a block,
// early returns and exceptions included.
Quiet::Quiet() { ++g_quiet; }
Quiet::~Quiet() { --g_quiet; }
bool quiet() { return g_quiet > 0; }

// Compares the face's type with each row in turn. When no row matches it returns false and leaves
// `out` untouched.
bool kind_of(const Cell* face, Kind* out) {
  for (u32 k = 0; k < KIND_COUNT; ++k)
    if (face::is_type(face, kKinds[k].type)) {
      *out = Kind(k);
      return true;
    }
  return false;
}

window::Class class_of(Kind k) { return kKinds[k].cls; }
const char* type_name(Kind k) { return kKinds[k].type; }

Kind kind(const Record& w) {
  GtkWidget* g = root_of(w);
  gpointer k = g ? g_object_get_data(G_OBJECT(g), kKindKey) : nullptr;
  // Takes off the one that make added. A record with no root widget, or with an untagged root,
  // counts as a panel.
  return k ? Kind(GPOINTER_TO_INT(k) - 1) : K_PANEL;
}

// Zero except while the click event of a radio is being raised.
u32 clicked_radio() { return g_clicked_radio; }

// root is the outermost widget, client the container of a kind that has one, and ctl the widget
// that holds the text or state; in simple kinds two or all three are the same widget. Widgets
// inside the root are shown here, while the root itself is left hidden.
Made make(Kind k, const Cell* face, int width, int height) {
  u32 flags = face_flags(face);
  bool border = !(flags & convert::NO_BORDER);
  // Decides the direction of sliders, progress bars and scrollers when they are made. Just a
  // height greater than the width makes one vertical, so a square one is horizontal.
  bool tall = height > width;
  GtkWidget *root = nullptr, *client = nullptr, *ctl = nullptr;
  switch (k) {
    case K_WINDOW: {
      root = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      frame_sync::follow(root);
      GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      client = container::make(true);
      // Packed from the end, so that anything later packed at the start of the column sits above
      // the client, which takes all the room left over.
      gtk_box_pack_end(GTK_BOX(column), client, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(root), column);
      gtk_widget_show(client);
      gtk_widget_show(column);
      g_object_set_data(G_OBJECT(root), "qel-column", column);
      ctl = root;
      break;
    }
    case K_PANEL: case K_BASE: case K_RICH_TEXT: case K_CAMERA:
      root = client = container::make(true);
      break;
    case K_GROUP_BOX: {
      root = client = container::make(true);
      ctl = gtk_frame_new(nullptr);
      container::style(ctl);
      // The frame is handed over as the container's backdrop, so the control that shows the title
      // is a different widget from the root and client.
      container::set_backdrop(root, ctl);
      gtk_widget_show(ctl);
      break;
    }
    case K_TAB_PANEL: {
      root = client = container::make(true);
      ctl = gtk_notebook_new();
      // Tabs that do not fit the panel's width scroll, as a tab control's do,
      // instead of asking for more room than the face has.
      gtk_notebook_set_scrollable(GTK_NOTEBOOK(ctl), TRUE);
      container::style(ctl);
      container::set_backdrop(root, ctl);
      gtk_widget_show(ctl);
      break;
    }
    case K_TEXT: {
      ctl = face_label(nullptr);
      gtk_label_set_line_wrap(GTK_LABEL(ctl), TRUE);
      gtk_label_set_line_wrap_mode(GTK_LABEL(ctl), PANGO_WRAP_WORD_CHAR);
      gtk_label_set_xalign(GTK_LABEL(ctl), 0);
      gtk_label_set_yalign(GTK_LABEL(ctl), 0);
      container::style(ctl);
      root = in_event_box(ctl);
      break;
    }
    case K_FIELD: {
      root = ctl = gtk_entry_new();
      // An entry otherwise asks for a minimum width that can exceed a narrow face; zero characters
      // leaves the width to the face's size.
      gtk_entry_set_width_chars(GTK_ENTRY(ctl), 0);
      gtk_entry_set_has_frame(GTK_ENTRY(ctl), border);
      if (flags & convert::PASSWORD) {
        // This hides the characters on screen and nothing more: gtk_entry_get_text, and so
        // read_text, still returns what was typed.
        gtk_entry_set_visibility(GTK_ENTRY(ctl), FALSE);
        gtk_entry_set_invisible_char(GTK_ENTRY(ctl), 0x25CF);
      }
      if (const Cell* hint = glue::hint(face)) gtk_entry_set_placeholder_text(GTK_ENTRY(ctl), utf8(hint).c_str());
      break;
    }
    case K_AREA: {
      ctl = gtk_text_view_new();
      const Cell* para = face::facet(face, face::PARA);
      // An area with a para object wraps and gets no sideways scroll bar. Without one its lines
      // run on and bars can appear both ways.
      bool wraps = para && type_of(para) == TYPE_OBJECT;
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(ctl), wraps ? GTK_WRAP_WORD_CHAR : GTK_WRAP_NONE);
      container::style(ctl);
      root = scrolled(ctl, border, !wraps);
      break;
    }
    case K_BUTTON:
      root = ctl = gtk_button_new();
      // The button gets a label made here rather than GTK's own, so that it asks for no room and
      // label_in can find it again.
      gtk_container_add(GTK_CONTAINER(ctl), short_label(""));
      gtk_widget_show(label_in(ctl));
      break;
    case K_TOGGLE:
      root = ctl = gtk_toggle_button_new();
      gtk_container_add(GTK_CONTAINER(ctl), short_label(""));
      gtk_widget_show(label_in(ctl));
      break;
    case K_CHECK:
      root = ctl = gtk_check_button_new();
      gtk_container_add(GTK_CONTAINER(ctl), short_label(""));
      gtk_widget_show(label_in(ctl));
      // Recorded on the widget for write_check, which reads `data` differently when a check has
      // three states.
      if (flags & convert::TRI_STATE) g_object_set_data(G_OBJECT(ctl), kTriKey, GINT_TO_POINTER(1));
      break;
    case K_RADIO: {
      // A radio of its own: the framework unchecks the others. Its hidden
      // partner holds the group's checked state when it is unchecked.
      GtkWidget* partner = gtk_radio_button_new(nullptr);
      // The partner is in no container, so its floating reference is turned into a real one here.
      // The radio then owns it through its object data, and the partner is released together with
      // the radio.
      g_object_ref_sink(partner);
      // The first button of a group starts checked, so the partner is checked and the radio that
      // joins it begins unchecked.
      root = ctl = gtk_radio_button_new_from_widget(GTK_RADIO_BUTTON(partner));
      gtk_container_add(GTK_CONTAINER(ctl), short_label(""));
      gtk_widget_show(label_in(ctl));
      g_object_set_data_full(G_OBJECT(ctl), kPartnerKey, partner, g_object_unref);
      break;
    }
    case K_SLIDER: {
      // One unit of value is one pixel of the long side, so a slider of 200 by 20 runs from 0 to
      // 200. The length is at least 1 to keep the range from being empty, and the page size of 0
      // lets the value reach the upper end.
      GtkAdjustment* a = gtk_adjustment_new(0, 0, std::max(tall ? height : width, 1), 1, 10, 0);
      root = ctl = gtk_scale_new(tall ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, a);
      gtk_scale_set_draw_value(GTK_SCALE(ctl), FALSE);
      // GTK puts the low end of a vertical scale at the top. Inverting it makes the value grow
      // upward, which on_slider counts on when it subtracts from the length.
      if (tall) gtk_range_set_inverted(GTK_RANGE(ctl), TRUE);
      break;
    }
    case K_PROGRESS: {
      ctl = gtk_progress_bar_new();
      if (tall) {
        gtk_orientable_set_orientation(GTK_ORIENTABLE(ctl), GTK_ORIENTATION_VERTICAL);
        // Makes a vertical bar fill from the bottom up.
        gtk_progress_bar_set_inverted(GTK_PROGRESS_BAR(ctl), TRUE);
      }
      container::style(ctl);
      root = in_event_box(ctl);
      break;
    }
    case K_SCROLLER: {
      // Starting values until scroller_setup sets the page from the face: with a page of 10 in a
      // range of 100, the position can go from 0 to 90.
      GtkAdjustment* a = gtk_adjustment_new(0, 0, 100, 1, 10, 10);
      root = ctl = gtk_scrollbar_new(tall ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, a);
      break;
    }
    case K_TEXT_LIST: {
      GtkListStore* store = gtk_list_store_new(1, G_TYPE_STRING);
      ctl = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
      // The tree view holds its own reference to the store, so the one from creation is given up
      // and the store goes away with the view.
      g_object_unref(store);
      gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(ctl), FALSE);
      gtk_tree_view_append_column(GTK_TREE_VIEW(ctl),
                                  gtk_tree_view_column_new_with_attributes("", gtk_cell_renderer_text_new(), "text", 0,
                                                                           nullptr));
      container::style(ctl);
      root = scrolled(ctl, border, true);
      break;
    }
    case K_DROP_DOWN:
      root = ctl = gtk_combo_box_text_new_with_entry();
      gtk_entry_set_width_chars(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(ctl))), 0);
      break;
    case K_DROP_LIST:
      root = ctl = gtk_combo_box_text_new();
      break;
    case K_CALENDAR:
      root = ctl = gtk_calendar_new();
      container::style(ctl);
      break;
    default:
      break;
  }
  container::style(root);
  g_object_set_data(G_OBJECT(root), kKindKey, GINT_TO_POINTER(int(k) + 1));
  // Kinds that set no ctl, such as a panel, are their own control.
  return {root, client, ctl ? ctl : root};
}

// Needs a record that already has its id and its widgets, since the id goes into each connection
// and the kind is read from the root's tag.
void connect(Record& w) {
  GtkWidget* c = control(w);
  if (!c) return;
  gpointer id = GUINT_TO_POINTER(w.id);
  switch (kind(w)) {
    case K_BUTTON: case K_TOGGLE: case K_CHECK: case K_RADIO:
      g_signal_connect(c, "clicked", G_CALLBACK(on_clicked), id);
      break;
    case K_FIELD:
      g_signal_connect(c, "changed", G_CALLBACK(on_changed), id);
      g_signal_connect(c, "focus-in-event", G_CALLBACK(on_focus_in), id);
      g_signal_connect(c, "focus-out-event", G_CALLBACK(on_focus_out), id);
      break;
    case K_AREA:
      // The change signal of an area comes from its buffer, so the handler belongs to the buffer
      // the view has now; write_text therefore refills that buffer and does not replace it.
      g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(c)), "changed", G_CALLBACK(on_buffer_changed), id);
      g_signal_connect(c, "focus-in-event", G_CALLBACK(on_focus_in), id);
      g_signal_connect(c, "focus-out-event", G_CALLBACK(on_focus_out), id);
      break;
    case K_SLIDER:
      g_signal_connect(c, "value-changed", G_CALLBACK(on_slider), id);
      break;
    case K_SCROLLER:
      // change-value is emitted when the user scrolls and before the value is set, so on_scroller
      // can choose the position itself. gtk_adjustment_set_value does not emit it.
      g_signal_connect(c, "change-value", G_CALLBACK(on_scroller), id);
      break;
    case K_TEXT_LIST:
      gtk_tree_selection_set_select_function(gtk_tree_view_get_selection(GTK_TREE_VIEW(c)), may_select, nullptr,
                                             nullptr);
      g_signal_connect(c, "grab-focus", G_CALLBACK(cursor_before_grab), nullptr);
      // Handlers run in the order they were connected, so this one has to come before on_focus_in
      // for the cursor to be in place when the face hears of its focus.
      g_signal_connect(c, "focus-in-event", G_CALLBACK(cursor_before_focus), nullptr);
      g_signal_connect(c, "focus-in-event", G_CALLBACK(on_focus_in), id);
      g_signal_connect(c, "focus-out-event", G_CALLBACK(on_focus_out), id);
      break;
    case K_DROP_DOWN:
    case K_DROP_LIST: {
      // The focus handlers go on the inner part, since the combo box itself would not receive
      // these events.
      GtkWidget* part = focus_part(c);
      g_signal_connect(part, "focus-in-event", G_CALLBACK(on_combo_focus_in), id);
      g_signal_connect(part, "focus-out-event", G_CALLBACK(on_combo_focus_out), id);
      // (the toolkit opens a drop-list's list at a press without moving the
      // focus there; a click focuses it as it does any widget)
      if (part != c && GTK_IS_TOGGLE_BUTTON(part)) g_signal_connect(part, "button-press-event", G_CALLBACK(focus_on_press), nullptr);
      break;
    }
    default:
      break;
  }
}

// ---- state ---------------------------------------------------------------------------------

bool read_text(const Record& w, std::string& out) {
  // Returns false and leaves `out` alone when the control has no text the user can edit. A combo
  // box counts just when it has an entry; labels and buttons do not count.
  GtkWidget* c = control(w);
  if (!c) return false;
  if (GTK_IS_ENTRY(c)) {
    out = gtk_entry_get_text(GTK_ENTRY(c));
    return true;
  }
  if (GTK_IS_COMBO_BOX(c) && gtk_combo_box_get_has_entry(GTK_COMBO_BOX(c))) {
    out = gtk_entry_get_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(c))));
    return true;
  }
  if (GTK_IS_TEXT_VIEW(c)) {
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(c));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(b, &start, &end);
    // FALSE leaves out text that tags make invisible. The returned string is a new allocation,
    // hence the g_free.
    gchar* t = gtk_text_buffer_get_text(b, &start, &end, FALSE);
    out = t ? t : "";
    g_free(t);
    return true;
  }
  return false;
}

void write_text(Record& w, const Cell* text) {
  GtkWidget* c = control(w);
  if (!c) return;
  std::string t = utf8(text);
  // Setting the text of an entry or a buffer emits the same changed signal as typing does; without
  // the Quiet it would come back through text_changed as a user's edit.
  Quiet q;
  if (GTK_IS_WINDOW(c)) {
    gtk_window_set_title(GTK_WINDOW(c), t.c_str());
  } else if (GTK_IS_LABEL(c)) {
    gtk_label_set_text(GTK_LABEL(c), t.c_str());
  } else if (GTK_IS_ENTRY(c)) {
    gtk_entry_set_text(GTK_ENTRY(c), t.c_str());
  } else if (GTK_IS_TEXT_VIEW(c)) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(c)), t.data(), gint(t.size()));
  } else if (GTK_IS_FRAME(c)) {
    // A null label removes the title altogether, so the frame's border closes up where an empty
    // string would still count as a label.
    gtk_frame_set_label(GTK_FRAME(c), t.empty() ? nullptr : t.c_str());
  } else if (GTK_IS_COMBO_BOX(c) && gtk_combo_box_get_has_entry(GTK_COMBO_BOX(c))) {
    gtk_entry_set_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(c))), t.c_str());
  } else if (GTK_IS_BUTTON(c)) {
    if (GtkWidget* l = label_in(c)) gtk_label_set_text(GTK_LABEL(l), t.c_str());
  }
}

void text_to_face(const Cell* face_in) {
  api::Values v(3);  // the face, its text, the word `text`
  copy_cell(face_in, v[0]);
  const Cell* h = face::handle_of(v[0]);
  Record* w = h ? window::from_handle(h) : nullptr;
  std::string text;
  // The face stays untouched if it has no window or if its control has no editable text.
  if (!w || !read_text(*w, text)) return;
  Cell* facet = face::facet(v[0], face::TEXT);
  if (!facet) return;
  // A string already in the facet is reset and filled again through a copy of its cell; a facet
  // holding anything else gets a new string.
  if (type_of(facet) == TYPE_STRING) {
    copy_cell(facet, v[1]);
    string::reset_buffer(v[1]);
  } else {
    string::make_at(v[1], u32(text.size()), 2);
  }
  const u8* p = reinterpret_cast<const u8*>(text.data());
  string::append_utf8(v[1], p, p + text.size());
  // The facet is fetched anew instead of using the pointer from before the string was built, and
  // the write is left out if there is no facet now.
  if ((facet = face::facet(v[0], face::TEXT))) copy_cell(v[1], facet);
  word::make_at(symbol::make("text"), v[2]);
  ownership::bind(v[1], v[0], v[2]);
}

void sync_text(Record& w) {
  const Cell* f = window::face(w);
  // With NO_SYNC set the user's typing does not reach the face from here. update_text calls
  // text_to_face directly, without this test, and so fetches the text on request.
  if (!f || (u32(window::get(w, window::FLAGS)) & convert::NO_SYNC)) return;
  api::Values v(1);
  copy_cell(f, v[0]);
  text_to_face(v[0]);
}

void update_text() {
  text_to_face(api::arg(0));
  api::answer_none();
}

glue::Check check_state(const Record& w) {
  GtkWidget* c = control(w);
  if (!c || !GTK_IS_TOGGLE_BUTTON(c)) return glue::UNCHECKED;
  // Tested before the active state, because an inconsistent button still has an active value
  // underneath. A missing control or one that cannot be toggled has already answered UNCHECKED.
  if (gtk_toggle_button_get_inconsistent(GTK_TOGGLE_BUTTON(c))) return glue::INDETERMINATE;
  return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c)) ? glue::CHECKED : glue::UNCHECKED;
}

namespace {

void show_check(GtkWidget* c, glue::Check s) {
  // gtk_toggle_button_set_active emits clicked when it changes the state, which would otherwise
  // run the clicked handler as if the user had pressed the button.
  Quiet q;
  if (GTK_IS_RADIO_BUTTON(c) && s != glue::CHECKED) {
    // A radio is unchecked by checking its partner.
    if (auto* partner = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(c), kPartnerKey)))
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(partner), TRUE);
  } else {
    // For an indeterminate check this clears the active state, and the inconsistent mark set below
    // is what tells it from an unchecked one.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c), s == glue::CHECKED);
  }
  gtk_toggle_button_set_inconsistent(GTK_TOGGLE_BUTTON(c), s == glue::INDETERMINATE);
  // Keeps the stored state equal to what is shown. Otherwise a radio unchecked by the program
  // would still count as checked, and the user's next click on it would be ignored by clicked.
  if (GTK_IS_RADIO_BUTTON(c)) g_object_set_data(G_OBJECT(c), kCheckedKey, GINT_TO_POINTER(s == glue::CHECKED));
}

}  // namespace

glue::Check cycle_check(Record& w) {
  GtkWidget* c = control(w);
  if (!c || !GTK_IS_TOGGLE_BUTTON(c)) return glue::UNCHECKED;
  // The click has toggled the box already; the state before it decides.
  auto before = glue::Check(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(c), kCheckedKey)));
  // The cycle runs unchecked, checked, indeterminate and back to unchecked. From checked, the
  // click has cleared the box; show_check leaves it inactive and marks it inconsistent, so
  // check_state then reads INDETERMINATE.
  glue::Check next = before == glue::UNCHECKED ? glue::CHECKED
                     : before == glue::CHECKED ? glue::INDETERMINATE
                                               : glue::UNCHECKED;
  show_check(c, next);
  // This becomes the state before the next click. show_check stores it just for radios, so a check
  // does it here.
  g_object_set_data(G_OBJECT(c), kCheckedKey, GINT_TO_POINTER(int(next)));
  return next;
}

bool radio_was_checked(Record& w) {
  GtkWidget* c = control(w);
  if (!c) return false;
  // The key still has the value from the last click or the last show_check, although GTK has
  // already changed the button by the time its handler runs.
  bool was = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(c), kCheckedKey)) != 0;
  g_object_set_data(G_OBJECT(c), kCheckedKey, GINT_TO_POINTER(check_state(w) == glue::CHECKED));
  return was;
}

void write_check(Record& w, const Cell* data) {
  GtkWidget* c = control(w);
  if (!c || !GTK_IS_TOGGLE_BUTTON(c)) return;
  bool tri = g_object_get_data(G_OBJECT(c), kTriKey) != nullptr;
  glue::Check s = glue::check_of_data(data, tri);
  show_check(c, s);
  // cycle_check counts from this value, so a state set by the program has to be recorded as well,
  // or the next click would go on from an old one.
  if (tri) g_object_set_data(G_OBJECT(c), kCheckedKey, GINT_TO_POINTER(int(s)));
}

namespace {

// A text index (0-based characters) of a text view or entry, clamped.
i32 clamp_index(i32 i, i32 length) { return std::clamp(i, 0, length); }

}  // namespace

void apply_tabs(Record& w) {
  GtkWidget* c = control(w);
  const Cell* f = window::face(w);
  if (!c || !f || !GTK_IS_TEXT_VIEW(c)) return;
  i32 stop = glue::tab_stop(f);
  PangoContext* pc = gtk_widget_get_pango_context(c);
  PangoFontMetrics* m = pango_context_get_metrics(pc, pango_context_get_font_description(pc), nullptr);
  // Pango measures in units of 1/PANGO_SCALE, so the division gives pixels. The width comes from
  // the widget's present font, so after a font change the tabs are out of date until this runs
  // again.
  double char_width = double(pango_font_metrics_get_approximate_char_width(m)) / PANGO_SCALE;
  pango_font_metrics_unref(m);
  PangoTabArray* tabs = pango_tab_array_new(1, TRUE);
  // The stop counts in quarters of an average character width: a stop of 16 with characters 8
  // pixels wide gives 32 pixels. It is kept to at least 1, and Pango repeats a single stop at the
  // same distance along the line.
  pango_tab_array_set_tab(tabs, 0, PANGO_TAB_LEFT, std::max(1, int(std::lround(stop * char_width / 4))));
  gtk_text_view_set_tabs(GTK_TEXT_VIEW(c), tabs);
  pango_tab_array_free(tabs);
}

void apply_selection(Record& w) {
  GtkWidget* c = control(w);
  const Cell* f = window::face(w);
  const Cell* sel = f ? face::facet(f, face::SELECTED) : nullptr;
  if (!c || !sel || type_of(sel) != TYPE_PAIR) return;
  i32 a = pair::x(sel) - 1, b = pair::y(sel);  // 1-based first and last: [a, b)
  // The pair 3x5 gives a = 2 and b = 5, which selects characters 3 to 5. Reversed, 5x3 gives a = 4
  // and b = 3; swapping and widening by one at each end leads to the same 2 and 5. The pair 3x2
  // gives 2 and 2, a caret with nothing selected.
  if (a > b) std::swap(a, b), a -= 1, b += 1;
  Quiet q;
  if (GTK_IS_ENTRY(c)) {
    // Both ends are held between 0 and the text's length in characters, so a selection left over
    // from a longer text stays within the present one.
    i32 n = i32(gtk_entry_get_text_length(GTK_ENTRY(c)));
    gtk_editable_select_region(GTK_EDITABLE(c), clamp_index(a, n), clamp_index(b, n));
  } else if (GTK_IS_TEXT_VIEW(c)) {
    GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(c));
    i32 n = gtk_text_buffer_get_char_count(buf);
    GtkTextIter s, e;
    gtk_text_buffer_get_iter_at_offset(buf, &s, clamp_index(a, n));
    gtk_text_buffer_get_iter_at_offset(buf, &e, clamp_index(b, n));
    gtk_text_buffer_select_range(buf, &s, &e);
  }
}

// The offsets passed on count characters from 0, with the end exclusive; with nothing selected
// both are the caret's position. For a control that is neither an entry nor a text view the face
// is left as it is.
void read_selection(Record& w) {
  GtkWidget* c = control(w);
  Cell* f = window::face(w);
  if (!c || !f) return;
  gint start = 0, end = 0;
  if (GTK_IS_ENTRY(c)) {
    gtk_editable_get_selection_bounds(GTK_EDITABLE(c), &start, &end);
  } else if (GTK_IS_TEXT_VIEW(c)) {
    GtkTextIter s, e;
    gtk_text_buffer_get_selection_bounds(gtk_text_view_get_buffer(GTK_TEXT_VIEW(c)), &s, &e);
    start = gtk_text_iter_get_offset(&s);
    end = gtk_text_iter_get_offset(&e);
  } else {
    return;
  }
  glue::selection_to_face(f, start, end);
}

namespace {

// The long side of the face's size in pixels.
double long_side(const Cell* face) {
  double x = 0, y = 0;
  units::read_point(face::facet(face, face::SIZE), &x, &y);
  return units::to_pixels(float(std::max(x, y)));
}

}  // namespace

void write_range(Record& w) {
  GtkWidget* c = control(w);
  const Cell* f = window::face(w);
  if (!c || !f) return;
  // At least 1, so that a face without a size still gives a usable range. This becomes the upper
  // end that on_slider and write_position read back as the length. The value stays in pixels, so
  // 50 of 100 turns into 50 of 200, a quarter instead of half, until the position is written
  // again.
  double length = std::max(long_side(f), 1.0);
  Quiet q;
  if (GTK_IS_RANGE(c)) gtk_range_set_range(GTK_RANGE(c), 0, length);
}

void write_position(Record& w, const Cell* data) {
  GtkWidget* c = control(w);
  const Cell* f = window::face(w);
  if (!c || !f || (type_of(data) != TYPE_FLOAT && type_of(data) != TYPE_PERCENT)) return;
  Quiet q;
  if (GTK_IS_PROGRESS_BAR(c)) {
    double v = float_of(data);
    // NaN is tested on its own because clamp's comparisons are false for it and would let it
    // through.
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(c), std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0));
  } else if (GTK_IS_RANGE(c)) {
    // The length comes from the adjustment, so write_range has to run first when the face's size
    // has changed.
    double length = gtk_adjustment_get_upper(gtk_range_get_adjustment(GTK_RANGE(c)));
    gtk_range_set_value(GTK_RANGE(c), glue::position_from_data(data, length));
  }
}

void scroller_setup(Record& w) {
  Cell* f = window::face(w);
  Cell* sel = f ? face::facet(f, face::SELECTED) : nullptr;
  if (!sel) return;
  double ratio = glue::ratio_of(sel);
  // A negative ratio means that `selected` gives no usable one. The default of 10 percent is then
  // also written into the face, so that the face and the bar agree.
  if (ratio < 0) {
    ratio = 0.1;
    set_type(make_float(sel, 0.1), TYPE_PERCENT);
  }
  GtkWidget* c = control(w);
  if (c && GTK_IS_RANGE(c)) {
    Quiet q;
    GtkAdjustment* a = gtk_range_get_adjustment(GTK_RANGE(c));
    // The range is 0 to 100 and the page is the ratio's share of it: 0.1 gives a page of 10 and a
    // last position of 90. The bar starts at 0, and `data` is set to 0.0 below to match.
    gtk_adjustment_configure(a, 0, 0, 100, 1, ratio * 100, ratio * 100);
  }
  if (Cell* data = face::facet(window::face(w), face::DATA)) make_float(data, 0.0);
}

void scroller_page(Record& w, const Cell* selected) {
  GtkWidget* c = control(w);
  double ratio = glue::ratio_of(selected);
  if (!c || !GTK_IS_RANGE(c) || ratio < 0) return;
  Quiet q;
  GtkAdjustment* a = gtk_range_get_adjustment(GTK_RANGE(c));
  // The page is a share of the whole range, so a ratio of 0.25 over 0 to 100 gives a page of 25,
  // both for the thumb's size and for a page step.
  double span = gtk_adjustment_get_upper(a) - gtk_adjustment_get_lower(a);
  gtk_adjustment_set_page_size(a, ratio * span);
  gtk_adjustment_set_page_increment(a, ratio * span);
}

void scroller_position(Record& w, const Cell* data) {
  GtkWidget* c = control(w);
  if (!c || !GTK_IS_RANGE(c) || type_of(data) != TYPE_FLOAT) return;
  double v = float_of(data);
  v = std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0);
  Quiet q;
  GtkAdjustment* a = gtk_range_get_adjustment(GTK_RANGE(c));
  double lo = gtk_adjustment_get_lower(a), hi = gtk_adjustment_get_upper(a);
  // The position is cut to a whole unit: 0.256 over 0 to 100 becomes 25. GTK also holds it to the
  // upper end less the page, so 0.95 with a page of 10 ends up at 90.
  gtk_adjustment_set_value(a, lo + std::trunc(v * (hi - lo)));
}

namespace {

// The CSS colour of a colour value (straight alpha, transparency byte 3).
std::string css_colour(u32 c) {
  char buf[64];
  // Red is the lowest byte, and the top byte is turned round because CSS wants opacity: 0x800000FF
  // gives rgba(255,0,0,0.498), from (255 - 128) / 255.
  std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.3f)", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF,
                (255 - (c >> 24)) / 255.0);
  return buf;
}

// The widget's own style sheet (replaced by the next one).
void style_widget(GtkWidget* g, const std::string& css) {
  constexpr const char* kProviderKey = "qel-look";
  GtkStyleContext* ctx = gtk_widget_get_style_context(g);
  // The old sheet is taken off first; otherwise sheets would pile up and properties missing from
  // the new one would keep their old values.
  if (auto* old = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(g), kProviderKey)))
    gtk_style_context_remove_provider(ctx, GTK_STYLE_PROVIDER(old));
  if (css.empty()) {
    g_object_set_data(G_OBJECT(g), kProviderKey, nullptr);
    return;
  }
  GtkCssProvider* p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(p, css.c_str(), -1, nullptr);
  // A provider added to a widget's context styles that widget and not its children. One above the
  // application priority lets it win over sheets added at that priority.
  gtk_style_context_add_provider(ctx, GTK_STYLE_PROVIDER(p), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  // The style context takes its own reference; the one from creation passes to the widget's data,
  // which drops it when the key is set again or the widget goes.
  g_object_set_data_full(G_OBJECT(g), kProviderKey, p, g_object_unref);
}

bool tuple_colour(const Cell* c, u32* out) {
  if (!c || type_of(c) != TYPE_TUPLE) return false;
  *out = draw::colour_of_tuple(c);
  return true;
}

}  // namespace

void apply_look(Record& w) {
  GtkWidget* c = control(w);
  GtkWidget* root = root_of(w);
  Kind k = kind(w);
  if (!c || k == K_WINDOW || k == K_PANEL || k == K_BASE || k == K_RICH_TEXT || k == K_CAMERA) return;
  api::Values v(2);  // the face, its font
  const Cell* f = window::face(w);
  if (!f) return;
  copy_cell(f, v[0]);
  std::string css;
  const Cell* font = face::facet(v[0], face::FONT);
  // Without a font object neither the font nor a text colour goes into the sheet, and the theme's
  // own apply.
  if (font && type_of(font) == TYPE_OBJECT) {
    copy_cell(font, v[1]);
    if (const text::fonts::FontHandle* h = text::fonts::font_handle(v[0], v[1])) {
      const PangoFontDescription* d = h->desc;
      if (const char* family = pango_font_description_get_family(d)) css += std::string("font-family: \"") + family + "\";";
      // Pango keeps sizes multiplied by PANGO_SCALE, which is 1024, so 12288 becomes 12. An
      // absolute size is in pixels and any other in points, hence the two CSS units.
      double size = double(pango_font_description_get_size(d)) / PANGO_SCALE;
      if (size > 0)
        css += "font-size: " + std::to_string(size) + (pango_font_description_get_size_is_absolute(d) ? "px;" : "pt;");
      css += "font-weight: " + std::to_string(int(pango_font_description_get_weight(d))) + ";";
      if (pango_font_description_get_style(d) != PANGO_STYLE_NORMAL) css += "font-style: italic;";
      if (h->underline || h->strike)
        css += std::string("text-decoration-line:") + (h->underline ? " underline" : "") + (h->strike ? " line-through" : "") + ";";
    }
    constexpr u32 FONT_COLOR = 4;  // font! words: name size style angle color ...
    u32 colour;
    if (tuple_colour(face::facet(v[1], FONT_COLOR), &colour)) css += "color: " + css_colour(colour) + ";";
  }
  u32 colour;
  std::string background;
  // The image is switched off as well, because a theme that paints its widgets with a background
  // image would cover the colour.
  if (tuple_colour(face::facet(v[0], face::COLOR), &colour))
    background = "background-color: " + css_colour(colour) + "; background-image: none;";
  // A label in an event box gets its background from the box. The look
  // leaves selected rows and selected text alone, so that a selection keeps
  // the theme's highlight on a coloured list or field.
  constexpr const char* kUnselected = "*:not(:selected):not(selection) {";
  GtkWidget* painted = GTK_IS_EVENT_BOX(root) ? root : c;
  // When the box is the painted widget the style is split: the font and text colour stay with the
  // control and the background goes to the box.
  std::string own = painted == c ? css + background : css;
  style_widget(c, own.empty() ? "" : kUnselected + own + "}");
  if (painted != c) {
    // An event box can paint a background just while its window is visible, so the window is
    // switched with the colour.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(root), !background.empty());
    style_widget(painted, background.empty() ? "" : kUnselected + background + "}");
  }
}

void apply_para(Record& w, bool from_para) {
  GtkWidget* c = control(w);
  const Cell* f = window::face(w);
  if (!c || !f) return;
  text::init_names();
  text::Name type = text::face_type(f);
  // With from_para the style bits are worked out afresh from the para facet and kept in the
  // window; without it the bits kept there are applied again.
  if (from_para) {
    const Cell* para = face::facet(f, face::PARA);
    window::set(w, window::PARA_STYLE, i32(text::fonts::para_style_flags(type, para)));
    // The bits have been stored by now, but without a para object the widget keeps its present
    // alignment.
    if (!para || type_of(para) != TYPE_OBJECT) return;
  }
  u32 bits = u32(window::get(w, window::PARA_STYLE));
  Quiet q;
  switch (kind(w)) {
    case K_BUTTON: case K_TOGGLE: case K_CHECK: case K_RADIO: {
      GtkWidget* l = label_in(c);
      if (!l) return;
      // A button has its horizontal choice in 0x300 and its vertical one in 0xC00. In each pair
      // the low bit alone means left or top, the high bit alone right or bottom, and neither or
      // both the middle. Bits of 0x900 give 0x100 and 0x800, so left and bottom.
      u32 h = bits & 0x300, vbits = bits & 0xC00;
      gtk_label_set_xalign(GTK_LABEL(l), h == 0x100 ? 0.0f : h == 0x200 ? 1.0f : 0.5f);
      gtk_label_set_yalign(GTK_LABEL(l), vbits == 0x400 ? 0.0f : vbits == 0x800 ? 1.0f : 0.5f);
      break;
    }
    case K_TEXT: {
      // Text, field and area use the two lowest bits instead: 1 is centred, 2 is right and
      // anything else is left.
      u32 h = bits & 3;
      gtk_label_set_xalign(GTK_LABEL(c), h == 1 ? 0.5f : h == 2 ? 1.0f : 0.0f);
      gtk_label_set_yalign(GTK_LABEL(c), (bits & 0x200) ? 0.5f : 0.0f);
      // xalign places the block of text in the label, while justify lines up the lines of a
      // wrapped text with each other, so both are needed.
      gtk_label_set_justify(GTK_LABEL(c), h == 1 ? GTK_JUSTIFY_CENTER : h == 2 ? GTK_JUSTIFY_RIGHT : GTK_JUSTIFY_LEFT);
      bool ellipsis = bits & 0x4000;
      // A label either wraps or is shortened to one line with an ellipsis, so the two settings are
      // switched together.
      gtk_label_set_line_wrap(GTK_LABEL(c), !ellipsis);
      gtk_label_set_ellipsize(GTK_LABEL(c), ellipsis ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
      break;
    }
    case K_FIELD: {
      u32 h = bits & 3;
      gtk_entry_set_alignment(GTK_ENTRY(c), h == 1 ? 0.5f : h == 2 ? 1.0f : 0.0f);
      break;
    }
    case K_AREA: {
      u32 h = bits & 3;
      gtk_text_view_set_justification(GTK_TEXT_VIEW(c), h == 1 ? GTK_JUSTIFY_CENTER : h == 2 ? GTK_JUSTIFY_RIGHT : GTK_JUSTIFY_LEFT);
      gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(c), (bits & 0xC0) ? GTK_WRAP_NONE : GTK_WRAP_WORD_CHAR);
      break;
    }
    default:
      break;
  }
}

namespace {

// Indexed by the `vertical` flag, so the horizontal key has to come first.
constexpr const char* kBarKeys[2] = {"qel-hbar", "qel-vbar"};

// Gives null for a face to which add_scroll_bars has given no bars.
GtkWidget* scroll_bar(const Record& w, bool vertical) {
  GtkWidget* g = root_of(w);
  return g ? static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(g), kBarKeys[vertical])) : nullptr;
}

// The user moved one of a face's own scroll bars: `scroll`, with the step
// and the position asked for; the bar stays until the face moves it.
gboolean on_own_bar(GtkRange* range, GtkScrollType type, double value, gpointer id) {
  // TRUE even while quiet: the toolkit does not move such a bar by itself, and its position
  // changes through update_scroller.
  if (g_quiet) return TRUE;
  guard::run([&] {
    Record* w = live(id);
    if (!w) return;
    messages::Message m;
    m.window = w->id;
    m.code = vertical(GTK_WIDGET(range)) ? messages::VSCROLL : messages::HSCROLL;
    u32 code = scroll_code(type);
    m.wparam = code == 6 || code == 7 ? 5 : code;  // start and end: a track to there
    // The position asked for goes out rounded to a whole number; it has not been applied to the
    // bar.
    m.lparam = i64(std::lround(value));
    input::Current scope(&m);
    input::dispatch(m);
  });
  return TRUE;
}

int bar_thickness(GtkWidget* bar, bool vertical) {
  int min = 0, natural = 0;
  if (vertical) gtk_widget_get_preferred_width(bar, &min, &natural);
  else gtk_widget_get_preferred_height(bar, &min, &natural);
  // Measured across the bar's direction: the width of a vertical bar, the height of a horizontal
  // one.
  return std::max(min, natural);
}

}  // namespace

void add_scroll_bars(Record& w, int width, int height) {
  GtkWidget* box = windows::client(w);
  if (!box || !container::is(box)) return;
  for (bool v : {false, true}) {
    GtkAdjustment* a = gtk_adjustment_new(0, 0, 100, 1, 10, 10);
    GtkWidget* bar = gtk_scrollbar_new(v ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL, a);
    container::style(bar);
    // Stored before the bars are placed, because place_scroll_bars finds them through these keys
    // and does nothing unless it finds both.
    g_object_set_data(G_OBJECT(root_of(w)), kBarKeys[v], bar);
    g_signal_connect(bar, "change-value", G_CALLBACK(on_own_bar), GUINT_TO_POINTER(w.id));
    // Put in with no size for now; place_scroll_bars below works out the real rectangles once both
    // bars exist.
    container::put(box, bar, 0, 0, 0, 0);
    gtk_widget_show(bar);
  }
  place_scroll_bars(w, width, height);
}

void place_scroll_bars(Record& w, int width, int height) {
  GtkWidget* box = windows::client(w);
  GtkWidget* h = scroll_bar(w, false);
  GtkWidget* v = scroll_bar(w, true);
  if (!box || !h || !v) return;
  int tv = bar_thickness(v, true), th = bar_thickness(h, false);
  // A hidden bar takes up no room, so the other one runs the full length of its side.
  int hv = gtk_widget_get_visible(h) ? th : 0, vv = gtk_widget_get_visible(v) ? tv : 0;
  // In a face of 300 by 200 with both bars 15 thick, the vertical one stands at x 285 and is 185
  // high, and the horizontal one lies at y 185 and is 285 wide, which leaves the corner free.
  container::put(box, v, width - tv, 0, tv, std::max(height - hv, 0));
  container::put(box, h, 0, height - th, std::max(width - vv, 0), th);
}

void update_scroller() {
  api::Values v(2);  // the scroller, its parent face
  copy_cell(api::arg(0), v[0]);
  u32 word = u32(int_of(api::arg(1)));
  const Cell* parent = face::facet(v[0], face::SCROLLER_PARENT);
  if (parent) copy_cell(parent, v[1]);
  const Cell* h = parent ? face::handle_of(v[1]) : nullptr;
  Record* w = h ? window::from_handle(h) : nullptr;
  const Cell* vert = face::facet(v[0], face::SCROLLER_VERTICAL_Q);
  // The vertical bar is taken unless the facet is a logic false; a missing facet or one of another
  // type counts as vertical.
  GtkWidget* bar = w ? scroll_bar(*w, !(vert && type_of(vert) == TYPE_LOGIC && !logic_of(vert))) : nullptr;
  if (!bar) {
    api::answer_none();
    return;
  }
  // Reads an integer, float or percent facet as a double, and gives the fallback for a missing
  // facet or one of another type.
  auto number = [&](u32 i, double otherwise) {
    const Cell* c = face::facet(v[0], i);
    if (!c) return otherwise;
    if (type_of(c) == TYPE_INTEGER) return double(int_of(c));
    if (type_of(c) == TYPE_FLOAT || type_of(c) == TYPE_PERCENT) return float_of(c);
    return otherwise;
  };
  // The word names what changed in the scroller, and the update says which of position, range and
  // visibility have to be brought over to the bar.
  glue::ScrollerUpdate u = glue::scroller_update(word);
  GtkAdjustment* a = gtk_range_get_adjustment(GTK_RANGE(bar));
  Quiet q;
  if (u.position) gtk_adjustment_set_value(a, number(face::SCROLLER_POSITION, 0));
  if (u.range) {
    // A scroll bar's last position is its maximum less its page, plus one.
    double page = std::max(number(face::SCROLLER_PAGE_SIZE, 0), 0.0);
    double max = std::max(number(face::SCROLLER_MAX_SIZE, 0), 0.0);
    // GTK's last position is the upper end less the page, so the upper end is set to one more than
    // the maximum: a maximum of 100 with a page of 10 gives 101 and a last position of 91. The
    // present value is passed in again and held to the new range.
    gtk_adjustment_configure(a, gtk_adjustment_get_value(a), 0, max + 1, 1, page, page);
  }
  if (u.visibility) {
    const Cell* vis = face::facet(v[0], face::SCROLLER_VISIBLE_Q);
    gtk_widget_set_visible(bar, !(vis && type_of(vis) == TYPE_LOGIC && !logic_of(vis)));
    int width = 0, height = 0;
    // Showing or hiding one bar changes the room left for the other, so both are placed again if
    // the face's size can be read.
    if (units::read_pixels(face::facet(window::face(*w), face::SIZE), &width, &height))
      place_scroll_bars(*w, width, height);
  }
  api::answer_none();
}

void window_command(Record& w, u32 type) {
  GtkWidget* g = root_of(w);
  // A record whose root is not a window of the toolkit ignores the command.
  if (!g || !GTK_IS_WINDOW(g)) return;
  GtkWindow* win = GTK_WINDOW(g);
  windows::before_showing();
  switch (type) {
    case event::MINIMIZE:
      gtk_window_iconify(win);
      break;
    case event::MAXIMIZE:
      gtk_window_maximize(win);
      break;
    // Any other type restores the window. It may be minimized, maximized or both, so both states
    // are undone before it is brought to the front.
    default:
      gtk_window_deiconify(win);
      gtk_window_unmaximize(win);
      gtk_window_present(win);
      painter::show(w);
      break;
  }
}

}  // namespace qel::view::backend::widgets
