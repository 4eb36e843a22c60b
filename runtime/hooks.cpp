/*
 * Keeps two lists of function pointers, one called with a cell, the other with a text and its
 * length, and runs a list's entries in the order they were added. Hooks are registered in pairs,
 * but each half is stored on its own, so the two counts can differ. Both lists are file-wide
 * state, which init() empties. Loading from an image refills a list through the same add().
 */
#include "runtime/hooks.hpp"
#include "platform/image_state.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace qel::hooks {
namespace {

// A growable array of callbacks: room for 5 at start, grown by 5.
template <class F>
struct HookList {
  F* items = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;

  void init() {
    // An earlier array is freed first, so a repeated init drops the hooks registered so far
    // without leaking.
    std::free(items);
    capacity = 5;
    count = 0;
    items = static_cast<F*>(std::calloc(capacity, sizeof(F)));
    if (!items) std::abort();
  }
  void add(F f) {
    if (!f) return;
    // The sixth hook finds count 5 equal to capacity 5 and moves the list to room for 10.
    if (count == capacity) {
      F* bigger = static_cast<F*>(std::calloc(capacity + 5, sizeof(F)));
      if (!bigger) std::abort();
      std::memcpy(bigger, items, count * sizeof(F));
      std::free(items);
      items = bigger;
      capacity += 5;
    }
    // Duplicates are kept: a hook added twice is called twice, and each remove takes out one
    // entry.
    items[count++] = f;
  }
  void remove(F f) {
    if (!f) return;
    for (std::size_t i = 0; i < count; ++i) {
      if (items[i] == f) {
        // Closing the gap keeps the calling order of the later hooks.
        std::memmove(items + i, items + i + 1, (count - i - 1) * sizeof(F));
        --count;
        return;
      }
    }
  }
};

HookList<ValueHook> g_values;
HookList<ByteHook> g_bytes;

// Kept as the hooks they hold, in order, as a vector of pointers: a process
// fills new lists.
template <class F>
void save_hooks(const HookList<F>& list, image_state::Writer& w) {
  image_state::save_pointer_vector(w, std::vector<F>(list.items, list.items + list.count));
}
template <class F>
void load_hooks(HookList<F>& list, image_state::Reader& r) {
  std::vector<F> hooks;
  image_state::load_pointer_vector(r, hooks);
  list.init();
  for (F f : hooks) list.add(f);
}
void save_values(image_state::Writer& w) { save_hooks(g_values, w); }
void load_values(image_state::Reader& r) { load_hooks(g_values, r); }
void save_bytes(image_state::Writer& w) { save_hooks(g_bytes, w); }
void load_bytes(image_state::Reader& r) { load_hooks(g_bytes, r); }
QEL_IMAGE_KEEP_WITH(g_values, save_values, load_values);
QEL_IMAGE_KEEP_WITH(g_bytes, save_bytes, load_bytes);

}  // namespace

void init() {
  g_values.init();
  g_bytes.init();
}

void add(ValueHook v, ByteHook b) {
  g_values.add(v);
  g_bytes.add(b);
}

void remove(ValueHook v, ByteHook b) {
  g_values.remove(v);
  g_bytes.remove(b);
}

void call_event_hooks(const Cell* value, int flag) {
  // The count is read again at each step, so a hook added by a running hook is called in the same
  // pass.
  for (std::size_t i = 0; i < g_values.count; ++i) g_values.items[i](value, flag);
}

void call_output_hooks(const char* text, std::size_t length, int flag) {
  for (std::size_t i = 0; i < g_bytes.count; ++i) g_bytes.items[i](text, length, flag);
}

std::size_t value_count() { return g_values.count; }
std::size_t value_capacity() { return g_values.capacity; }
std::size_t byte_count() { return g_bytes.count; }
// The index is not checked: it must be below value_count().
ValueHook value_at(std::size_t i) { return g_values.items[i]; }

const char* build_date() { return __DATE__ " " __TIME__; }

}  // namespace qel::hooks
