#include "view/backend/input_method.hpp"

#include <gtk/gtk.h>

#include <string>
#include <unordered_map>

#include "datatypes/event.hpp"
#include "view/backend/guard.hpp"
#include "view/backend/input.hpp"
#include "view/backend/windows.hpp"

namespace qel::view::backend::input_method {

namespace {

using window::Record;

// A window's input method, and the toolkit window it was last told is its
// client's (a weak pointer: none once that window is gone). The client is set
// again only when it changed: setting it reconnects a signal of the screen's
// settings, a cost at every key.
struct Method {
  GtkIMContext* im = nullptr;
  GdkWindow* client = nullptr;
};

// The input methods, by window id. (Made once and never destroyed, so that
// it outlives the static objects.)
std::unordered_map<u32, Method>& g_methods = *new std::unordered_map<u32, Method>();

Method* entry_of(const Record& w) {
  auto it = g_methods.find(w.id);
  return it == g_methods.end() ? nullptr : &it->second;
}

GtkIMContext* method_of(const Record& w) {
  Method* m = entry_of(w);
  return m ? m->im : nullptr;
}

void forget_client(Method& m) {
  if (m.client) g_object_remove_weak_pointer(G_OBJECT(m.client), reinterpret_cast<gpointer*>(&m.client));
  m.client = nullptr;
}

// The input method's signals: what it types, and its compositions.
void on_commit(GtkIMContext*, const gchar* text, gpointer id) {
  guard::run([&] {
    if (!g_utf8_validate(text, -1, nullptr)) return;
    // The key that typed it carries the modifiers (a commit outside a key
    // has those the last input left).
    const messages::Message* key = input::current();
    u32 state = key && (key->code == messages::KEYDOWN || key->code == messages::SYSKEYDOWN) ? key->state
                                                                                              : messages::STATE_LIVE;
    // A character a message, whole (a code point).
    for (const gchar* p = text; *p; p = g_utf8_next_char(p)) {
      Record* w = window::find(GPOINTER_TO_UINT(id));
      if (!w || !window::face(*w)) break;
      messages::Message m;
      m.window = w->id;
      m.code = messages::CHAR;
      m.wparam = g_utf8_get_char(p);
      m.state = state;
      input::Current scope(&m);
      input::preprocess(m);
    }
  });
}

void on_preedit(GtkIMContext* im, gpointer id) {
  guard::run([&] {
    Record* w = window::find(GPOINTER_TO_UINT(id));
    if (!w || !window::face(*w)) return;
    gchar* text = nullptr;
    gtk_im_context_get_preedit_string(im, &text, nullptr, nullptr);
    std::string t = text ? text : "";
    g_free(text);
    input::set_ime(!t.empty(), t);
    messages::Message m;
    m.window = w->id;
    m.code = messages::IME;
    input::Current scope(&m);
    input::make_event(m, 0, event::IME);
  });
}

void on_preedit_end(GtkIMContext*, gpointer) { input::set_ime(false, std::string()); }

}  // namespace

void add(Record& w) {
  if (method_of(w)) return;
  GtkIMContext* im = gtk_im_multicontext_new();
  g_signal_connect(im, "commit", G_CALLBACK(on_commit), GUINT_TO_POINTER(w.id));
  g_signal_connect(im, "preedit-changed", G_CALLBACK(on_preedit), GUINT_TO_POINTER(w.id));
  g_signal_connect(im, "preedit-end", G_CALLBACK(on_preedit_end), nullptr);
  g_methods[w.id].im = im;
}

bool filter_key(Record& w, GdkEventKey* e) {
  Method* m = entry_of(w);
  if (!m) return false;
  GtkIMContext* im = m->im;
  GtkWidget* g = windows::widget(w);
  if (g && gtk_widget_get_realized(g)) {
    GdkWindow* client = gtk_widget_get_window(g);
    if (client != m->client) {
      forget_client(*m);
      m->client = client;
      if (client) g_object_add_weak_pointer(G_OBJECT(client), reinterpret_cast<gpointer*>(&m->client));
      gtk_im_context_set_client_window(im, client);
    }
  }
  return gtk_im_context_filter_keypress(im, e);
}

void focus(Record& w, bool in) {
  GtkIMContext* im = method_of(w);
  if (!im) return;
  if (in) gtk_im_context_focus_in(im);
  else gtk_im_context_focus_out(im);
}

void release(Record& w) {
  auto it = g_methods.find(w.id);
  if (it == g_methods.end()) return;
  forget_client(it->second);
  g_object_unref(it->second.im);
  g_methods.erase(it);
}

}  // namespace qel::view::backend::input_method
