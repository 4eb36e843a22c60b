#include "runtime/stack.hpp"
#include "platform/image_state.hpp"

#include <vector>

#include "runtime/collector.hpp"
#include "runtime/cycles.hpp"
#include "runtime/error.hpp"
#include "runtime/context_record.hpp"
#include "runtime/memory.hpp"
#include "runtime/startup.hpp"

namespace qel::stack {

Cell* bottom = nullptr;
Cell* base = nullptr;
Cell* top = nullptr;
Cell* end = nullptr;
Frame* cbottom = nullptr;
Frame* ctop = nullptr;
Frame* cend = nullptr;
Frame* last_throw_frame = nullptr;
u32 body_symbol = 0;
u32 anon_symbol = 0;
u32 not_found_symbol = 0;
Settler unsettled = nullptr;
// The stacks lie in pinned buffers of the region (they never move).
QEL_IMAGE_KEEP_REGION_POINTERS(bottom);
QEL_IMAGE_KEEP_REGION_POINTERS(base);
QEL_IMAGE_KEEP_REGION_POINTERS(top);
QEL_IMAGE_KEEP_REGION_POINTERS(end);
QEL_IMAGE_KEEP_REGION_POINTERS(cbottom);
QEL_IMAGE_KEEP_REGION_POINTERS(ctop);
QEL_IMAGE_KEEP_REGION_POINTERS(cend);
QEL_IMAGE_KEEP(body_symbol);
QEL_IMAGE_KEEP(anon_symbol);
QEL_IMAGE_KEEP(not_found_symbol);

namespace {
u32 g_args_node = 0;
u32 g_calls_node = 0;
QEL_IMAGE_KEEP(g_args_node);
QEL_IMAGE_KEEP(g_calls_node);

// The calls kept for the last errors raised, the newest at g_kept_next - 1.
struct Kept {
  u32 error_node = 0;
  std::vector<KeptCall> calls;
};
constexpr u32 KEPT_ERRORS = 8;
Kept g_kept[KEPT_ERRORS];
u32 g_kept_next = 0;

}  // namespace

void keep_calls(u32 error_node) {
  for (Kept& k : g_kept) {
    if (k.error_node == error_node) k.error_node = 0;  // raised again: the new calls count
  }
  Kept& k = g_kept[g_kept_next++ % KEPT_ERRORS];
  k.error_node = error_node;
  settle();
  k.calls.resize(size_t(ctop - cbottom));
  for (size_t i = 0; i < k.calls.size(); ++i) k.calls[i] = {cbottom[i].symbol, cbottom[i].ctx};
}

const KeptCall* kept_calls(u32 error_node, u32* count) {
  for (const Kept& k : g_kept) {
    if (k.error_node == error_node && error_node) {
      *count = u32(k.calls.size());
      return k.calls.data();
    }
  }
  return nullptr;
}

void init() {
  if (!g_args_node) {
    // Both stacks live in pinned buffers (they never move), inside the root block.
    g_args_node = mem::alloc_big_series(ARGS_CELLS + ARGS_RESERVE + RAISE_ROOM, 16, 0);
    make_series(runtime::root_append(), TYPE_BLOCK, g_args_node);
    g_calls_node = mem::alloc_big_series((CALL_FRAMES + FRAMES_RESERVE) * sizeof(Frame), 1, 0);
    make_series(runtime::root_append(), TYPE_BINARY, g_calls_node);
  }
  mem::Buffer* a = mem::buffer_of(g_args_node);
  bottom = base = top = reinterpret_cast<Cell*>(a->data());
  end = bottom + ARGS_CELLS;
  mem::Buffer* c = mem::buffer_of(g_calls_node);
  cbottom = ctop = reinterpret_cast<Frame*>(c->data());
  cend = cbottom + CALL_FRAMES;
  last_throw_frame = nullptr;
}

void overflow() {
  // Raising pushes the error and what making it needs. The cells under the
  // top belong to frames a catch may keep (the arguments of the call around
  // a `try`), so none is given up for room: while the error is made and
  // raised, the arguments stack may grow past its reserve into the room
  // kept for this, and the limit comes back as the error leaves.
  static bool raising = false;
  // A push that found no room moved the top onto the cell it was to write
  // (the top is then at the limit): that cell reads as unset, since making
  // the error may run the collector, which marks every cell under the top.
  if (top == end) make_unset(top - 1);
  if (raising) {
    // Making the error filled that room too: a last resort, the top backs off.
    top = (top - bottom > 5) ? top - 5 : bottom;
  }
  struct Room {
    Cell* saved = end;
    bool outer = !raising;
    Room() {
      end = bottom + ARGS_CELLS + ARGS_RESERVE + RAISE_ROOM;
      raising = true;
    }
    ~Room() {
      end = saved;
      if (outer) raising = false;
    }
  } room;
  cycles::reset();  // forget any cycle in progress
  fire(Err::internal_stack_overflow);
}

Cell* arg(u32 i) { return base + i; }

void adjust_post_try() {
  Cell* l = last();
  if (type_of(l) == TYPE_ERROR) copy_cell(l, base);
  top = base + 1;
}

Cell* mark_func(const Cell* word, u32 fctx) {
  Cell* b = mark(word, FRAME_FUNCTION);
  Frame* f = ctop - 1;
  f->fctx = fctx;
  f->saved_values = fctx ? context::record_values(context::record_cell(fctx)) : 0;
  return b;
}

Cell* mark_native_ctx(const Cell* word, u32 fctx) {
  // The function's values are the cells of the running call: point the context at them.
  if (fctx) context::set_record_values(context::record_cell(fctx), index_of(base) + 1);
  Cell* b = mark(word, FRAME_NATIVE_CTX);
  (ctop - 1)->fctx = 0;
  return b;
}

void unwind_func() {
  if (ctop <= cbottom) return;
  restore_context(ctop - 1);
  unwind_last();
}

void unroll_to(u32 kind, bool keep) {
  settle();
  Frame* start = ctop;
  kind &= KIND_MASK;
  do {
    if (ctop <= cbottom) break;
    --ctop;
    u32 k = ctop->header & KIND_MASK;
    if (k == FRAME_FUNCTION && ctop->fctx) restore_context(ctop);
    if (ctop <= cbottom || k == kind || k == FRAME_TRY) break;
  } while (true);
  if (keep) ++ctop;
  if (ctop == start) {
    top = base + 1;
  } else if (ctop == cbottom) {
    base = top = bottom;
  } else {
    top = base + 1;
    base = bottom + ctop->prev_base;
  }
  if (!keep && ctop < start) ++ctop;
}

namespace {

template <class Takes>
Frame* find_target(Frame* from, Takes takes, bool fenced = true) {
  settle();
  for (Frame* f = from; f >= cbottom; --f) {
    if (f->kind() == FRAME_TRY) return nullptr;
    if (fenced && f->kind() == FRAME_FENCE) return nullptr;
    if (takes(f)) return f;
  }
  return nullptr;
}

}  // namespace

Frame* loop_target(Frame* from) {
  return find_target(from, [](const Frame* f) { return f->kind() == FRAME_LOOP; });
}
Frame* return_target(Frame* from) {
  return find_target(from, [](const Frame* f) { return (f->header & FRAME_FLAG_CTX) != 0; });
}
Frame* throw_target(Frame* from) {
  return find_target(from, [](const Frame* f) { return f->kind() == FRAME_THROW; }, false);
}

Frame* set_parent_ctx_flag() {
  settle();
  if (ctop - cbottom < 2) return nullptr;
  Frame* f = ctop - 2;
  if (f->header & FRAME_FLAG_CTX) return nullptr;
  f->header |= FRAME_FLAG_CTX;
  return f;
}

void clear_ctx_flag(Frame* f) {
  if (f) f->header &= ~FRAME_FLAG_CTX;
}

void set_interp_flag() {
  settle();
  if (ctop > cbottom) (ctop - 1)->header |= FRAME_FLAG_INTERP;
}

void mark_frames() {
  settle();
  for (Frame* f = cbottom; f < ctop; ++f) {
    if (f->ctx) gc::mark_context_at(&f->ctx);
    gc::mark_symbol(f->symbol);
    if (f->fctx) {
      gc::mark_context_at(&f->fctx);
      if (f->saved_values && !context::record_on_stack(context::record_cell(f->fctx))) {
        gc::mark_series_at(&f->saved_values);
      }
    }
  }
}

}  // namespace qel::stack
