#include "view/backend/calendar.hpp"

#include <gtk/gtk.h>

#include <langinfo.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <string>

#include "datatypes/date.hpp"
#include "datatypes/event.hpp"
#include "view/backend/guard.hpp"
#include "view/backend/input.hpp"
#include "view/backend/widgets.hpp"
#include "view/backend/windows.hpp"
#include "view/face.hpp"

namespace qel::view::backend::calendar {

namespace {

using window::Record;

GtkCalendar* calendar_of(const Record& w) {
  GtkWidget* c = windows::control(w);
  return c && GTK_IS_CALENDAR(c) ? GTK_CALENDAR(c) : nullptr;
}

// Set on the widget while its arrows (or Page Up and Down) turn to another
// month or year: GTK then selects the same day of the month shown.
constexpr const char* kTurningKey = "qel-turning";

// The selected day into the face's `data` (a date! without time); none
// when the month shown has no day selected.
void read_into_face(Record& w) {
  GtkCalendar* cal = calendar_of(w);
  Cell* data = window::face(w) ? face::facet(window::face(w), face::DATA) : nullptr;
  if (!cal || !data) return;
  guint year = 0, month = 0, day = 0;
  gtk_calendar_get_date(cal, &year, &month, &day);
  if (day) date::make_at(data, i32(year), i32(month) + 1, i32(day), 0, 0, 0, false);
  else make_none(data);
}

// Turning to another month or year changes no selection: the face's day
// stays selected, shown when its month is (none is shown in the others),
// and no event is raised.
void show_face_day(Record& w) {
  GtkCalendar* cal = calendar_of(w);
  const Cell* data = window::face(w) ? face::facet(window::face(w), face::DATA) : nullptr;
  if (!cal) return;
  guint year = 0, month = 0, day = 0;
  gtk_calendar_get_date(cal, &year, &month, &day);
  guint shown = 0;
  if (data && type_of(data) == TYPE_DATE) {
    u32 d = date::packed(data);
    if (std::clamp(date::year(d), 1601, 9999) == i32(year) && date::month(d) == i32(month) + 1)
      shown = guint(std::clamp(date::day(d), 1, 31));
  }
  widgets::Quiet q;
  gtk_calendar_select_day(cal, shown);
}

// The day names, short: the locale's abbreviations cut to two characters
// (one when two do not fit a column), Sunday first; and the day the week
// starts on, as the toolkit takes it from the locale.
std::array<std::string, 7>& g_day_names = *new std::array<std::string, 7>();
int g_week_start = -1;

std::string first_chars(const std::string& s, int n) {
  std::size_t cut = 0;
  for (int i = 0; i < n && cut < s.size(); ++i)
    do ++cut; while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80);
  return s.substr(0, cut);
}

void learn_days() {
  if (g_week_start >= 0) return;
  for (int i = 0; i < 7; ++i) {
    std::time_t t = std::time_t(i + 3) * 86400;  // 4 January 1970 was a Sunday
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64] = {};
    std::strftime(buf, sizeof buf, "%a", &tm);
    gchar* utf8 = g_locale_to_utf8(buf, -1, nullptr, nullptr, nullptr);
    g_day_names[std::size_t(i)] = utf8 ? utf8 : buf;
    g_free(utf8);
  }
  int first_weekday = nl_langinfo(_NL_TIME_FIRST_WEEKDAY)[0];
  union {
    const char* string;
    unsigned word;
  } origin;
  origin.string = nl_langinfo(_NL_TIME_WEEK_1STDAY);
  int week_1stday = origin.word == 19971201 ? 1 : 0;  // a Monday, else a Sunday
  g_week_start = ((week_1stday + first_weekday - 1) % 7 + 7) % 7;
}

// The toolkit lays its day names out as wide as the locale's abbreviations
// and, at a calendar's usual size, draws them over each other: its own are
// drawn transparent (the style sheet, container.cpp) and these drawn after
// it, short, each centred in its column. The columns split the width inside
// the inner border evenly; the row lies below the header, which takes a line
// and 8 pixels of the toolkit's own.
gboolean draw_day_names(GtkWidget* g, cairo_t* cr, gpointer) {
  learn_days();
  GtkStyleContext* ctx = gtk_widget_get_style_context(g);
  GtkBorder pad;
  gtk_style_context_get_padding(ctx, gtk_style_context_get_state(ctx), &pad);
  gint inner = 4;
  gtk_widget_style_get(g, "inner-border", &inner, nullptr);
  int column = (gtk_widget_get_allocated_width(g) - 2 * inner - pad.left - pad.right) / 7;
  if (column <= 0) return FALSE;
  PangoLayout* layout = gtk_widget_create_pango_layout(g, nullptr);
  int chars = 2;
  for (const std::string& name : g_day_names) {
    int width = 0;
    pango_layout_set_text(layout, first_chars(name, 2).c_str(), -1);
    pango_layout_get_pixel_size(layout, &width, nullptr);
    if (width > column) chars = 1;
  }
  PangoRectangle line;
  pango_layout_get_pixel_extents(layout, nullptr, &line);
  // (in the colour the toolkit gives its own names, which the style sheet
  // makes transparent for the widgets of faces alone)
  GdkRGBA colour;
  gtk_style_context_save(ctx);
  gtk_style_context_remove_class(ctx, "qel");
  gtk_style_context_add_class(ctx, GTK_STYLE_CLASS_HIGHLIGHT);
  gtk_style_context_get_color(ctx, gtk_style_context_get_state(ctx), &colour);
  gtk_style_context_restore(ctx);
  gdk_cairo_set_source_rgba(cr, &colour);
  bool rtl = gtk_widget_get_direction(g) == GTK_TEXT_DIR_RTL;
  for (int i = 0; i < 7; ++i) {
    int day = (i + g_week_start) % 7;
    pango_layout_set_text(layout, first_chars(g_day_names[std::size_t(day)], chars).c_str(), -1);
    PangoRectangle r;
    pango_layout_get_pixel_extents(layout, nullptr, &r);
    int at = rtl ? 6 - i : i;
    cairo_move_to(cr, pad.left + inner + column * at + (column - r.width) / 2, pad.top + line.height + 8 + inner);
    pango_cairo_show_layout(cr, layout);
  }
  g_object_unref(layout);
  return FALSE;
}

void on_turn(GtkCalendar* cal, gpointer) { g_object_set_data(G_OBJECT(cal), kTurningKey, GINT_TO_POINTER(1)); }

void on_day(GtkCalendar* cal, gpointer id) {
  if (widgets::quiet()) return;
  bool turning = g_object_get_data(G_OBJECT(cal), kTurningKey);
  g_object_set_data(G_OBJECT(cal), kTurningKey, nullptr);
  guard::run([&] {
    Record* w = window::find(GPOINTER_TO_UINT(id));
    if (!w || !window::face(*w)) return;
    if (turning) {
      show_face_day(*w);
      return;
    }
    read_into_face(*w);
    input::command_event(w->id, event::CHANGE);
  });
}

}  // namespace

void sync(Record& w) {
  GtkCalendar* cal = calendar_of(w);
  const Cell* f = window::face(w);
  const Cell* data = f ? face::facet(f, face::DATA) : nullptr;
  if (!cal || !data) return;
  if (type_of(data) != TYPE_DATE) {
    read_into_face(w);
    return;
  }
  u32 d = date::packed(data);
  widgets::Quiet q;
  gtk_calendar_select_day(cal, 0);  // a day the new month surely has, while it changes
  gtk_calendar_select_month(cal, guint(std::clamp(date::month(d), 1, 12) - 1), guint(std::clamp(date::year(d), 1601, 9999)));
  gtk_calendar_select_day(cal, guint(std::clamp(date::day(d), 1, 31)));
}

void connect(Record& w) {
  GtkCalendar* cal = calendar_of(w);
  if (!cal) return;
  g_signal_connect(cal, "day-selected", G_CALLBACK(on_day), GUINT_TO_POINTER(w.id));
  g_signal_connect_after(cal, "draw", G_CALLBACK(draw_day_names), nullptr);
  for (const char* turn : {"next-month", "prev-month", "next-year", "prev-year"})
    g_signal_connect(cal, turn, G_CALLBACK(on_turn), nullptr);
}

void choose(Record& w, int year, int month, int day) {
  GtkCalendar* cal = calendar_of(w);
  if (!cal) return;
  {
    widgets::Quiet q;
    gtk_calendar_select_day(cal, 0);
    gtk_calendar_select_month(cal, guint(month - 1), guint(year));
  }
  gtk_calendar_select_day(cal, guint(day));
}

}  // namespace qel::view::backend::calendar
