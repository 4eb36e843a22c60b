// Mark, sweep and compact.
//
// Marking is precise: it starts from the root block, the arguments stack and
// the call frames, the scoped roots of C++ code, and the mark callbacks of the
// modules that hold values elsewhere (symbol table, global context, tables).
// It uses an explicit work list, so deeply nested values cannot exhaust the
// C++ stack. A node is marked when its buffer's mark bit is set.
//
// The sweep walks each series frame in one ascending pass. A frame whose dead
// bytes pay for compacting it (see compact_frames) has its live buffers moved
// down over the dead ones and into the free end of the frame before, each
// moved buffer's node and its head and tail rewritten; the dead buffers of
// any other frame stay as holes until they do. Emptied frames go back to the
// OS. A cycle may also empty a sparse node frame (see "moving
// nodes" below). Buffers outside the frames (large blocks, caller-managed
// heap buffers) never move; unreachable large blocks are freed, heap buffers
// are left to their owners.
#include "runtime/collector.hpp"

#include <pthread.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/config.hpp"
#include "runtime/context_record.hpp"
#include "runtime/cycles.hpp"
#include "runtime/hash.hpp"
#include "runtime/memory.hpp"
#include "runtime/resources.hpp"
#include "runtime/roots.hpp"
#include "runtime/sanitize.hpp"
#include "runtime/stack.hpp"
#include "runtime/startup.hpp"
#include "platform/image_state.hpp"
#include "platform/pages.hpp"

namespace qel::roots {
std::vector<const Cell*> cells;
std::vector<const u32*> nodes;
// Scopes push and pop them: start-up leaves those it found (their room
// grows).
QEL_IMAGE_SCRATCH(cells);
QEL_IMAGE_SCRATCH(nodes);
}  // namespace qel::roots

namespace qel::gc {

bool enabled = false;
QEL_IMAGE_KEEP(enabled);
bool active = false;
bool stress = false;
QEL_IMAGE_SKIP(stress);  // from the environment, at every start
u64 stress_limit = ~u64(0);

namespace {

using mem::at;
using mem::Buffer;

u32 g_cycles = 0;
constexpr int MAX_CALLBACKS = 100;
MarkCallback g_callbacks[MAX_CALLBACKS] = {};
int g_callback_count = 0;
QEL_IMAGE_KEEP_POINTERS(g_callbacks);
QEL_IMAGE_KEEP(g_callback_count);
std::vector<SweepCallback> g_sweepers;
QEL_IMAGE_KEEP_POINTER_VECTOR(g_sweepers);

enum Work : u8 { SCAN_CELLS, SCAN_CONTEXT };
struct Item {
  u32 node;
  Work what;
};
// Work list of nodes whose contents still have to be scanned: its room only
// grows, and a push is inlined into the marking entries.
std::vector<Item> g_work;
std::size_t g_work_size = 0;
[[gnu::noinline]] void grow_work() { g_work.resize(std::max<std::size_t>(4096, g_work.size() * 2)); }
inline void push_work(u32 node, Work what) {
  if (g_work_size == g_work.size()) [[unlikely]] grow_work();
  g_work[g_work_size++] = {node, what};
}
std::vector<u32> g_marked_outside;  // marked buffers outside the frames (marks to clear)
std::vector<u32> g_release;         // nodes of dead buffers
// While a written page of the boot image is scanned (see scan_old_generation),
// what its scan names that is not old is counted.
bool g_counting = false;  // a written page is being scanned: count what it names young
u64 g_young = 0;          // what the scans of written pages named that is not old

// Something not old named (a young buffer or symbol, a resource).
inline void note_young() {
  if (g_counting) ++g_young;
}

void mark_hash_table(u32 table);
void mark_hash_table_at(const u32* slot);

// The collector's own mark rules, for the series-shaped datatypes whose
// modules register none; the owning modules register the others.
void mark_cells_rule(const Cell* c) { mark_series_at(series_node_slot(c)); }
void mark_table_series_rule(const Cell* c) {
  mark_series_at(series_node_slot(c));
  if (series_extra(c)) mark_table_at(series_extra_slot(c));
}
void mark_bytes_rule(const Cell* c) {
  mark_node_at(series_node_slot(c));
  if (series_extra(c)) mark_node_at(series_extra_slot(c));
}
void mark_node_rule(const Cell* c) {
  if (series_node(c)) mark_node_at(series_node_slot(c));
}
// handle!: word 3 is its slot in the resource table (-1: none).
void mark_handle_rule(const Cell* c) {
  note_young();  // marks a resource, outside what the collector's marks say
  if (i32(series_extra(c)) >= 0) resources::mark(i32(series_extra(c)), 0);
}
// event!: with flag 0x1000, word 2 is a block of the event's data.
void mark_event_rule(const Cell* c) {
  if ((c->header & 0x1000) && series_node(c)) mark_series_at(series_node_slot(c));
}

MarkRule g_rules[TYPE_SLOTS] = {};
QEL_IMAGE_KEEP_POINTERS(g_rules);
const bool g_default_rules = [] {
  // The owners' modules register these too; the rules here keep a datatype
  // whose module registers none (added without one) marked all the same.
  for (Type t : {TYPE_BLOCK, TYPE_PAREN, TYPE_PATH, TYPE_LIT_PATH, TYPE_SET_PATH, TYPE_GET_PATH}) {
    g_rules[t] = mark_cells_rule;
  }
  g_rules[TYPE_HASH] = g_rules[TYPE_MAP] = mark_table_series_rule;
  for (Type t : {TYPE_STRING, TYPE_FILE, TYPE_URL, TYPE_TAG, TYPE_EMAIL, TYPE_REF, TYPE_SYMBOL}) {
    g_rules[t] = mark_bytes_rule;
  }
  for (Type t : {TYPE_BINARY, TYPE_VECTOR, TYPE_BITSET, TYPE_IMAGE}) g_rules[t] = mark_node_rule;
  g_rules[TYPE_HANDLE] = mark_handle_rule;
  g_rules[TYPE_EVENT] = mark_event_rule;
  return true;
}();


// ---- moving nodes ----------------------------------------------------------------
//
// A node frame that has stayed sparsely used for a while is emptied: its
// live nodes get new places in other frames and the frame is freed, so that
// memory a program built and dropped goes back to the OS. The frames to
// empty (candidates) are chosen before marking; marking records every slot
// through which it reaches a node of a candidate (to rewrite it), and pins
// the candidate when it meets one by value or in memory that does not
// outlive the cycle. After marking, the native stack is scanned for words
// that could be nodes of a candidate (C++ code holds nodes in locals), and
// every node whose address a table depends on pins its frame too. The
// candidates left are emptied, and the slots recorded rewritten, before the
// buffers are compacted.
struct Candidate {
  u32 frame, first, end;  // the frame and its node area [first, end)
  bool pinned;
};
std::vector<Candidate> g_candidates;
u32 g_cand_lo = 0, g_cand_hi = 0;   // the span of the candidates' node areas
std::vector<u32*> g_fixups;         // slots holding candidate nodes
bool g_roots_phase = false;         // marking the scoped roots: their slots outlive the cycle
int g_moving_off = 0;               // open MovingOff guards
bool g_moving = false;              // moving allowed in this cycle
u32 g_evacuations = 0;
u32 g_last_attempt = 0;             // cycle of the last evacuation attempt
bool g_attempted = false;
bool g_stress_run = false;          // the run asked for the collector stress (even while it is off)
bool g_stress_boot = false;         // ... and asked for it during start-up too
u64 g_stress_allocations = 0;       // allocations under the stress since restart_stress
u64 g_stress_cycles = 0;            // collections the stress made since restart_stress
std::vector<MovedCallback> g_moved;
QEL_IMAGE_KEEP_POINTER_VECTOR(g_moved);
// From the environment, at every start.
QEL_IMAGE_SKIP(g_stress_run);
QEL_IMAGE_SKIP(g_stress_boot);
// The extent of the native stack (valid while a cycle runs).
std::uintptr_t g_stack_lo = 0, g_stack_hi = 0;
std::vector<u32> g_native_words;
bool g_native_scanned = false;
std::vector<u64> g_symbol_marks;
// Symbols below this id are made at start-up: never reclaimed, not marked.
u32 g_symbol_floor = 0xFFFFFFFFu;

inline bool in_candidate_span(u32 v) { return v >= g_cand_lo && v < g_cand_hi; }

Candidate* candidate_of(u32 node) {
  for (Candidate& c : g_candidates) {
    if (node >= c.first && node < c.end) return &c;
  }
  return nullptr;
}

// A node met by value: its frame keeps it.
inline void note_value(u32 node) {
  if (in_candidate_span(node)) {
    if (Candidate* c = candidate_of(node)) c->pinned = true;
  }
}

// Whether a slot outlives the cycle: region memory and heap memory do; the
// native stack does not (a temporary cell of the marking code), except the
// scoped roots, whose guards are open for the whole cycle.
inline bool lasting_slot(const u32* slot) {
  auto a = reinterpret_cast<std::uintptr_t>(slot);
  auto base = reinterpret_cast<std::uintptr_t>(mem::region);
  if (a >= base && a < base + mem::region_bytes) return true;
  if (g_roots_phase) return true;
  return !(a >= g_stack_lo && a < g_stack_hi);
}

inline void note_slot(const u32* slot) {
  u32 v = *slot;
  if (!in_candidate_span(v) || !candidate_of(v)) return;
  if (lasting_slot(slot)) g_fixups.push_back(const_cast<u32*>(slot));
  else note_value(v);
}

inline Buffer* buffer_or_null(u32 node) {
  if (!node) return nullptr;
  u32 b = mem::node_target(node);
  return b ? at<Buffer>(b) : nullptr;
}

// Marks of the buffers in a boot image's pages, a bit for each 8 bytes of
// the span (mem::in_image), so that marking writes none of those pages.
std::vector<u64> g_image_marks;

// ---- the boot image as an old generation -----------------------------------
//
// The image's buffers never move, and a page of the image that the process
// never wrote still holds what the image held: references into the image
// itself. So after the first cycle of a process started from an image, every
// image buffer and node that cycle left live is taken as live for good
// (old): each cycle starts with their marks set, so marking stops at them,
// and they are never swept. What an old object can name that is newer lies
// on a page written since: each cycle asks which pages of the image were
// written and scans the old buffers and nodes lying on them, as roots.
//
// How to read an old buffer or node is how the first cycle read it: the
// hash tables' records and chains arrays it met, and the buffers of cells it
// marked without reading them (the ownership table's records, which keep
// nothing alive), are noted; any other buffer of cells is read as values,
// and the rest hold no references. A node of the image's node frames is in
// use when it names something outside its frame (a free node names the next
// free one, or nothing).
enum OldKind : u32 {
  OLD_BYTES = 0,   // holds no references
  OLD_CELLS = 1,   // values
  OLD_TABLE = 2,   // a hash table's record
  OLD_CHAINS = 3,  // a hash table's chains: an array of nodes
};
// An old buffer or node with its kind in the two low bits (buffers are 8-byte
// aligned, nodes 4-byte).
inline u32 old_item(u32 at, OldKind kind) { return at | kind; }
inline u32 old_at(u32 item) { return item & ~3u; }
inline OldKind old_kind(u32 item) { return OldKind(item & 3u); }

bool g_classifying = false;          // this cycle is the first since the image was taken
bool g_old_ready = false;            // the old generation is known
std::vector<u32> g_kind_notes;       // while classifying: nodes read otherwise than by their unit
std::vector<u64> g_old_marks;        // the marks every cycle starts with (g_image_marks' layout)
std::vector<u32> g_old_buffers;      // old buffers holding references, by address
std::vector<u32> g_old_noted_nodes;  // old nodes with a noted kind, by address
std::vector<u32> g_old_handles;      // cells of old buffers naming a resource, marked every cycle
std::vector<u32> g_old_tables;       // old hash tables' records, by address
std::vector<unsigned char> g_written;  // scratch: written pages of the span
std::vector<std::pair<u32, u32>> g_image_node_areas;  // scratch: the image's node areas

void clear_image_marks() {
  if (g_old_ready) {
    g_image_marks = g_old_marks;
    return;
  }
  const std::size_t words = (std::size_t(mem::image_span) / 8 + 63) / 64;
  if (g_image_marks.size() != words) g_image_marks.assign(words, 0);
  else std::fill(g_image_marks.begin(), g_image_marks.end(), 0);
  g_classifying = mem::image_span != 0;
  g_kind_notes.clear();
}

// The bitmap's word and bit of a buffer at offset o in the image's span.
struct ImageMark {
  u64& word;
  u64 bit;
};
inline ImageMark image_mark(u32 o) {
  u32 i = (o - mem::image_lo) / 8;
  return {g_image_marks[i / 64], u64(1) << (i % 64)};
}

inline bool marked(const Buffer* b) {
  u32 o = mem::offset_of(b);
  if (mem::in_image(o)) {
    ImageMark m = image_mark(o);
    return m.word & m.bit;
  }
  return b->flags & mem::SERIES_MARK;
}

// Takes the mark off a buffer outside the image (those in it are cleared
// with the bitmap at the next cycle).
inline void unmark(Buffer* b) {
  if (!mem::in_image(mem::offset_of(b))) b->flags &= ~mem::SERIES_MARK;
}

inline bool old_buffer(u32 b);

// Sets the mark of a buffer whose mark lies in the image's bitmap; answers
// true when it was not marked yet.
inline bool set_image_mark(u32 o) {
  ImageMark m = image_mark(o);
  if (m.word & m.bit) return false;
  m.word |= m.bit;
  return true;
}

[[gnu::noinline]] void note_outside(u32 node) { g_marked_outside.push_back(node); }

// set_mark in a cycle that classifies the image's buffers or while a written
// page of the old generation is scanned: each mark is noted too.
[[gnu::noinline]] bool set_mark_noting(u32 node, OldKind kind) {
  Buffer* b = buffer_or_null(node);
  if (g_classifying && b && (kind >= OLD_TABLE || (kind == OLD_BYTES && b->unit() == 16))) {
    g_kind_notes.push_back(old_item(node, kind));
  }
  if (!b) return false;
  u32 o = mem::offset_of(b);
  if (g_counting && !old_buffer(o)) ++g_young;
  if (mem::in_image(o)) {
    if (!set_image_mark(o)) return false;
  } else {
    if (b->flags & mem::SERIES_MARK) return false;
    b->flags |= mem::SERIES_MARK;
  }
  if (b->flags & mem::SERIES_BIG) note_outside(node);
  return true;
}

// Sets the mark; answers true when the buffer was not marked yet. Inlined
// into every marking entry: it runs for every reference marking meets.
[[gnu::always_inline]] inline bool set_mark(u32 node, OldKind kind) {
  if (g_classifying || g_counting) [[unlikely]] return set_mark_noting(node, kind);
  Buffer* b = buffer_or_null(node);
  if (!b) return false;
  u32 o = mem::offset_of(b);
  if (mem::in_image(o)) [[unlikely]] {
    if (!set_image_mark(o)) return false;
  } else {
    const u32 flags = b->flags;
    if (flags & mem::SERIES_MARK) return false;
    b->flags = flags | mem::SERIES_MARK;
  }
  if (b->flags & mem::SERIES_BIG) [[unlikely]] note_outside(node);
  return true;
}

// The nodes mark_series_at and mark_context_at marked lately, a slot for
// each by the low bits of its node: the context of a body's words, met word
// after word, is answered here without reading its node and buffer. A node
// here is marked (no mark is taken off while marking runs), and the table is
// emptied at each cycle's start (nodes move between cycles). It is not read
// while a written page of the old generation is scanned: that scan counts
// every young buffer it names (set_mark_noting).
constexpr u32 SEEN_SLOTS = 64;
u32 g_seen[SEEN_SLOTS] = {};

inline u32& seen_slot(u32 node) { return g_seen[(node >> 2) % SEEN_SLOTS]; }

void mark_hash_table(u32 table);

// The chains array of a hash table holds the nodes of the chain series.
void scan_chains(const Buffer* chains) {
  u32 n = chains->used() / 4;
  const u32* chain = reinterpret_cast<const u32*>(chains->head_ptr());
  for (u32 i = 0; i < n; ++i) mark_node_at(chain + i);
}

void scan_context(u32 node) {
  Buffer* b = buffer_or_null(node);
  if (!b || b->used() < sizeof(Cell)) return;
  Cell* record = b->cells();
  if (type_of(record) != TYPE_CONTEXT) {
    // Not a context record (an object's self series, a provisional payload):
    // its cells are values.
    push_work(node, SCAN_CELLS);
    return;
  }
  const u32* table = context::record_table_slot(record);
  const u32* values = context::record_values_slot(record);
  bool on_stack = context::record_on_stack(record);
  if (*table) mark_table_at(table);
  if (!on_stack && *values) mark_series_at(values);
  if (b->used() >= 2 * sizeof(Cell)) mark_cell(record + 1);
}

void scan_table(u32 table);

void mark_hash_table_at(const u32* slot) {
  note_slot(slot);
  u32 table = *slot;
  if (set_mark(table, OLD_TABLE)) scan_table(table);
}

// What a hash table's record names.
void scan_table(u32 table) {
  Buffer* b = buffer_or_null(table);
  if (!b || b->used() < sizeof(hash::Record)) return;
  const hash::Record* r = reinterpret_cast<const hash::Record*>(b->head_ptr());
  if (r->kind == hash::KIND_BLOCK) {
    mark_node_at(&r->index);
    note_slot(&r->chains);
    if (r->chains && set_mark(r->chains, OLD_CHAINS)) scan_chains(buffer_or_null(r->chains));
  }
  mark_node_at(&r->flags);
  mark_node_at(&r->keys);
  if (r->block) {
    // Keys whose hash or place depends on a node's address keep that node
    // where it is.
    if (!g_candidates.empty()) hash::each_key_node(table, note_value);
    if (r->kind == hash::KIND_OWNER) {
      mark_node_at(&r->block);  // the ownership table does not keep what it records alive
    } else {
      mark_series_at(&r->block);
    }
  }
}

void mark_hash_table(u32 table) {
  note_value(table);
  u32 local = table;
  mark_hash_table_at(&local);
}

void drain() {
  while (g_work_size) {
    Item it = g_work[--g_work_size];
    if (it.what == SCAN_CONTEXT) {
      scan_context(it.node);
      continue;
    }
    Buffer* b = buffer_or_null(it.node);
    if (!b || b->unit() != 16) continue;
    // The buffer cannot move while marking: nothing allocates.
    mark_values(b->cells(), b->cell_tail());
    if (b->spare) mark_table_at(&b->spare);  // a map's table, named by its block
  }
}

// ---- scanning the written pages of the old generation --------------------

inline bool old_buffer(u32 b) {
  if (!mem::in_image(b)) return false;
  u32 i = (b - mem::image_lo) / 8;
  return g_old_marks[i / 64] & (u64(1) << (i % 64));
}

// The kind noted for an item in a sorted list of notes, else by the unit of
// its buffer.
OldKind noted_kind(const std::vector<u32>& notes, u32 at, const Buffer* b) {
  auto it = std::lower_bound(notes.begin(), notes.end(), at);
  if (it != notes.end() && old_at(*it) == at) return old_kind(*it);
  return b->unit() == 16 ? OLD_CELLS : OLD_BYTES;
}

// An old node names a buffer that is not old (its series grew, or took
// another's buffer): that buffer is read as the node's always was.
void mark_from_old_node(u32 node) {
  u32 b = mem::node_target(node);
  if (!b || old_buffer(b)) return;
  switch (noted_kind(g_old_noted_nodes, node, at<Buffer>(b))) {
    case OLD_CELLS: mark_context(node); break;
    case OLD_TABLE: mark_hash_table(node); break;
    case OLD_CHAINS:
      note_value(node);
      if (set_mark(node, OLD_CHAINS)) scan_chains(at<Buffer>(b));
      break;
    default: mark_node(node); break;
  }
}

// What a written page's scan found naming something young, so that the
// page's next scan, while nothing it reads has changed, reads only that: a
// cell, an old table or chains array (read whole), a node of the image, or
// the spare word of an old block (a map's table).
enum UnitKind : u32 { UNIT_CELL, UNIT_BUFFER, UNIT_NODE, UNIT_SPARE };
struct Unit {
  u32 at;  // the cell, the buffer's old item, the node, or the block's buffer
  UnitKind kind;
};
// A page's two sums (see page_sum).
struct PageSum {
  u64 a = 0, b = 0;
  bool operator==(const PageSum&) const = default;
};
// For each page of the span: what its latest scan read (its bytes' sums and
// the headers of the old buffers on it), whether that is kept, and the units
// of it that named something young.
struct PageMemo {
  bool kept = false;
  PageSum sum;
  std::vector<u32> headers;
  std::vector<Unit> young;
};
std::vector<u32> g_headers;  // the headers of the page being scanned
std::vector<PageMemo> g_memos;
std::vector<Unit>* g_noting = nullptr;  // the units of the page being scanned

// Reads one unit, noting it when it names something young.
template <typename Read>
inline void read_unit(u32 at, UnitKind kind, Read read) {
  const u64 before = g_young;
  read();
  if (g_young != before && g_noting) g_noting->push_back({at, kind});
}

// What an old buffer names within the written page [lo, hi). Cells are read
// where they overlap the page; a table or chains array whole, once (last
// keeps the one read last, for a buffer lying on several pages).
void scan_old_buffer(u32 item, u32 lo, u32 hi, u32& last) {
  const u32 o = old_at(item);
  Buffer* b = at<Buffer>(o);
  // An abandoned buffer (its series grew) names nothing any more.
  if (!b->node || mem::node_target(b->node) != o) return;
  if (old_kind(item) == OLD_CELLS) {
    // A map's table, named by its block's spare word.
    if (b->spare && mem::offset_of(&b->spare) >= lo && mem::offset_of(&b->spare) < hi) {
      read_unit(o, UNIT_SPARE, [b] { mark_table_at(&b->spare); });
    }
    u32 from = std::max(b->head, lo), to = std::min(b->tail, hi);
    if (from >= to) return;
    // Whole cells: one that straddles a page's edge is read too.
    from = b->head + (from - b->head) / sizeof(Cell) * sizeof(Cell);
    to = b->head + (to - b->head + sizeof(Cell) - 1) / sizeof(Cell) * sizeof(Cell);
    for (u32 c = from; c < to; c += sizeof(Cell)) read_unit(c, UNIT_CELL, [c] { mark_cell(at<Cell>(c)); });
    return;
  }
  if (last == o) return;
  last = o;
  read_unit(item, UNIT_BUFFER, [item, b] {
    if (old_kind(item) == OLD_TABLE) scan_table(b->node);
    else scan_chains(b);
  });
}

// Reads a unit noted by an earlier scan of its page.
void reread_unit(const Unit& u) {
  switch (u.kind) {
    case UNIT_CELL: mark_cell(at<Cell>(u.at)); break;
    case UNIT_NODE: mark_from_old_node(u.at); break;
    case UNIT_SPARE: mark_table_at(&at<Buffer>(u.at)->spare); break;
    case UNIT_BUFFER: {
      Buffer* b = at<Buffer>(old_at(u.at));
      if (old_kind(u.at) == OLD_TABLE) scan_table(b->node);
      else scan_chains(b);
      break;
    }
  }
}

// Where an old buffer ends.
inline u32 old_end(u32 item) {
  const Buffer* b = at<Buffer>(old_at(item));
  return old_at(item) + u32(sizeof(Buffer)) + b->size;
}

// The keys of the page sums: two of 32 bits for each 32-bit word of a page,
// drawn from the OS at the first scan of a process; empty when the OS gave
// none, and then every written page is read whole at every scan.
std::vector<u32> g_page_keys;
bool g_keys_drawn = false;

bool page_keys_ready(u32 page) {
  if (!g_keys_drawn) {
    g_keys_drawn = true;
    std::vector<u32> keys(page / 2);
    auto* p = reinterpret_cast<unsigned char*>(keys.data());
    std::size_t left = keys.size() * sizeof(u32);
    while (left > 0) {
      const ssize_t got = getrandom(p, left, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      left -= std::size_t(got);
    }
    g_page_keys = std::move(keys);
  }
  return g_page_keys.size() == page / 2;
}

// Two sums of a written page's bytes, each the NH hash of its 32-bit words
// under one key: the sum over word pairs of (m[2i] + k[2i]) · (m[2i+1] +
// k[2i+1]), each factor taken in 32 bits and the sum in 64. For any two
// different contents of a page, whatever they are, both sums agree with a
// chance of at most one in 2^64 over the keys; the keys are drawn afresh by
// each process and nothing a script does shows them, so it cannot choose a
// change that leaves the sums alike. The page's dead buffers are poisoned in
// sanitized builds: it reads them all the same.
#if defined(__x86_64__)
// The sums eight words a step, where the processor has AVX2: the 32-bit
// additions in eight lanes, then each pair's product (the even lane by the
// odd one, shifted down) into four 64-bit lanes; a quarter of the
// instructions of a pair at a time. Adds what the words from 0 to the
// answer make to a and b.
[[gnu::target("avx2")]] QEL_NO_SANITIZE_ADDRESS u32 page_sum_wide(const u32* m, const u32* k1, const u32* k2, u32 n,
                                                                  u64& a, u64& b) {
  __m256i sa = _mm256_setzero_si256(), sb = _mm256_setzero_si256();
  u32 i = 0;
  for (; i + 7 < n; i += 8) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + i));
    const __m256i x = _mm256_add_epi32(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k1 + i)));
    const __m256i y = _mm256_add_epi32(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k2 + i)));
    sa = _mm256_add_epi64(sa, _mm256_mul_epu32(x, _mm256_srli_epi64(x, 32)));
    sb = _mm256_add_epi64(sb, _mm256_mul_epu32(y, _mm256_srli_epi64(y, 32)));
  }
  alignas(32) u64 lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sa);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4), sb);
  a += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  b += lanes[4] + lanes[5] + lanes[6] + lanes[7];
  return i;
}
#endif

// Adds what the words from i to n make to a and b, a word pair at a time.
QEL_NO_SANITIZE_ADDRESS inline void pair_sums(const u32* m, const u32* k1, const u32* k2, u32 i, u32 n, u64& a,
                                              u64& b) {
  for (; i + 1 < n; i += 2) {
    a += u64(u32(m[i] + k1[i])) * u32(m[i + 1] + k1[i + 1]);
    b += u64(u32(m[i] + k2[i])) * u32(m[i + 1] + k2[i + 1]);
  }
}

QEL_NO_SANITIZE_ADDRESS PageSum page_sum(u32 lo, u32 page) {
  const u32* m = reinterpret_cast<const u32*>(mem::region + lo);
  const u32 n = page / 4;
  const u32* k1 = g_page_keys.data();
  const u32* k2 = k1 + n;
  u64 a = 0, b = 0;
  u32 i = 0;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) i = page_sum_wide(m, k1, k2, n, a, b);
#endif
  pair_sums(m, k1, k2, i, n, a, b);
#if QEL_CHECKS
  // Checked builds sum the page a word pair at a time as well, where the
  // lanes took part.
  u64 ca = 0, cb = 0;
  if (i) pair_sums(m, k1, k2, 0, n, ca, cb);
  if (i && (ca != a || cb != b)) {
    std::fprintf(stderr, "*** internal check failed: a page's sums differ from those taken a word pair at a time\n");
    std::abort();
  }
#endif
  return {a, b};
}

// The headers of the old buffers lying on a page (which cells are in use,
// whether its node still names it), which may lie on a page before: kept
// whole beside the sums and compared exactly.
template <typename It>
void page_headers(It first, It end, std::vector<u32>& out) {
  out.clear();
  for (It it = first; it != end; ++it) {
    const Buffer* buf = at<Buffer>(old_at(*it));
    out.insert(out.end(), {buf->head, buf->tail, buf->node, buf->node ? mem::node_target(buf->node) : 0});
  }
}

// The old generation's roots: what lies on pages written since the image was
// taken, and the resources old cells name.
void scan_old_generation() {
  for (u32 o : g_old_handles) mark_cell(at<Cell>(o));
  // A key of an old table whose hash reads a node keeps that node in place,
  // as scan_table has it for every table it reads. A table whose record lies
  // on a page never written can hold no key naming a node outside the image
  // (every insertion counts the key in the record, so its page is written
  // and the table read whole below), and the image's nodes never move; but
  // the block of a table can take a key without a new count (a key joining
  // the chain of an equal key), so in a cycle that may move nodes every old
  // table's keys are named.
  if (!g_candidates.empty()) {
    for (u32 o : g_old_tables) {
      const Buffer* b = at<Buffer>(o);
      if (b->node && mem::node_target(b->node) == o) hash::each_key_node(b->node, note_value);
    }
  }
  // Whether the OS told which pages were written: only then are they all
  // present, so that their bytes may be read whole.
  const bool told = platform::written_pages(mem::image_lo, mem::image_span, g_written);
  if (g_written.empty()) return;
  const u32 page = u32(mem::image_span / g_written.size());
  if (g_memos.size() != g_written.size()) g_memos.assign(g_written.size(), PageMemo{});
  // The image's node areas [first, end), found once a cycle.
  g_image_node_areas.clear();
  for (u32 o = mem::record.node_first; o; o = at<mem::NodeFrame>(o)->next) {
    auto* f = at<mem::NodeFrame>(o);
    if (f->lasting == mem::IMAGE_NODE_FRAME)
      g_image_node_areas.push_back({f->nodes_offset(), f->nodes_offset() + f->capacity * 4});
  }
  // Each written page is read whole unless what its scan reads (its sum) is
  // as its latest scan left it: then what that scan found naming something
  // young is read again, and nothing else. The rest of the page named old
  // objects only, which every cycle starts marked, and still does: the same
  // words name the same nodes, and an old node that came to name a young
  // buffer lies on a written page of the node areas, which is read then.
  u32 last = 0;
  g_counting = true;
  for (std::size_t i = 0; i < g_written.size(); ++i) {
    if (!g_written[i]) continue;
    const u32 lo = mem::image_lo + u32(i) * page, hi = lo + page;
    // The buffers lying on the page, the one that begins before it too.
    auto first = std::upper_bound(g_old_buffers.begin(), g_old_buffers.end(), lo);
    if (first != g_old_buffers.begin() && old_end(*(first - 1)) > lo) --first;
    auto end = first;
    while (end != g_old_buffers.end() && old_at(*end) < hi) ++end;
    bool nodes = false;
    for (const auto& [from, to] : g_image_node_areas) nodes = nodes || (from < hi && to > lo);
    if (first == end && !nodes) continue;  // nothing old on it (a young frame's page)
    PageMemo& memo = g_memos[i];
    const bool summed = told && page_keys_ready(page);
    PageSum sum;
    if (summed) {
      sum = page_sum(lo, page);
      page_headers(first, end, g_headers);
      if (memo.kept && memo.sum == sum && memo.headers == g_headers) {
        for (const Unit& u : memo.young) reread_unit(u);
        continue;
      }
      memo.headers = g_headers;
    }
    memo.kept = summed;
    memo.sum = sum;
    memo.young.clear();
    g_noting = summed ? &memo.young : nullptr;
    for (auto it = first; it != end; ++it) scan_old_buffer(*it, lo, hi, last);
    for (const auto& [from, to] : g_image_node_areas) {
      for (u32 n = std::max(from, lo); n < std::min(to, hi); n += 4) {
        const u32 t = mem::node_target(n);
        if (t && (t < from || t >= to)) read_unit(n, UNIT_NODE, [n] { mark_from_old_node(n); });
      }
    }
    g_noting = nullptr;
  }
  g_counting = false;
}

// After the first cycle of a process started from an image: the image's
// buffers that cycle left live become the old generation.
void adopt_old_generation() {
  g_classifying = false;
  g_old_marks.assign(g_image_marks.size(), 0);
  g_old_buffers.clear();
  g_old_noted_nodes.clear();
  g_old_handles.clear();
  g_old_tables.clear();
  // The kinds noted, by buffer and by node (one series is read one way).
  std::vector<u32> noted_buffers;
  for (u32 note : g_kind_notes) {
    const u32 node = old_at(note), b = mem::node_target(node);
    if (b && mem::in_image(b)) noted_buffers.push_back(old_item(b, old_kind(note)));
    if (mem::in_image(node)) g_old_noted_nodes.push_back(note);
  }
  std::vector<u32>().swap(g_kind_notes);
  auto sort_unique = [](std::vector<u32>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  sort_unique(noted_buffers);
  sort_unique(g_old_noted_nodes);
  auto adopt = [&](Buffer* b) {
    const u32 o = mem::offset_of(b);
    if (!b->node || !marked(b)) return;
    u32 i = (o - mem::image_lo) / 8;
    g_old_marks[i / 64] |= u64(1) << (i % 64);
    const OldKind kind = noted_kind(noted_buffers, o, b);
    if (kind != OLD_BYTES) g_old_buffers.push_back(old_item(o, kind));
    if (kind == OLD_TABLE) g_old_tables.push_back(o);
    if (kind != OLD_CELLS) return;
    for (const Cell* c = b->cells(); c < b->cell_tail(); ++c) {
      if (type_of(c) == TYPE_HANDLE) g_old_handles.push_back(mem::offset_of(c));
    }
  };
  for (u32 o = mem::record.series_first; o; o = at<mem::SeriesFrame>(o)->next) {
    auto* f = at<mem::SeriesFrame>(o);
    if (!f->sealed || !mem::in_image(o)) continue;
    for (u32 p = f->data_offset(); p < f->sealed; p += at<Buffer>(p)->size + sizeof(Buffer)) adopt(at<Buffer>(p));
  }
  for (u32 o = mem::record.large_first; o; o = at<mem::LargeBlock>(o)->next) {
    if (mem::in_image(o)) adopt(at<mem::LargeBlock>(o)->buffer());
  }
  std::sort(g_old_buffers.begin(), g_old_buffers.end());
  g_old_ready = true;
}

void scan_roots() {
  if (g_old_ready) scan_old_generation();
  mark_series(runtime::root_node);
  if (stack::bottom) mark_values(stack::bottom, stack::top);
  stack::mark_frames();
  g_roots_phase = true;
  for (const Cell* c : roots::cells) mark_cell(c);
  for (const u32* n : roots::nodes) mark_series_at(n);
  g_roots_phase = false;
  resources::mark_slot_table();
  for (int i = 0; i < g_callback_count; ++i) {
    if (g_callbacks[i]) g_callbacks[i]();
  }
  drain();
}

// Moves the buffers lying in [from, from + len) to `to` (in the same frame
// or an earlier one: never higher than from), rewriting each one's node and
// its head and tail.
void move_buffers(u32 from, u32 to, u32 len) {
  if (from == to || !len) return;
  u32 delta = from - to;
  for (u32 q = from; q < from + len;) {
    Buffer* b = at<Buffer>(q);
    b->head -= delta;
    b->tail -= delta;
    *at<u32>(b->node) = q - delta;
    q += b->size + sizeof(Buffer);
  }
  QEL_UNPOISON(mem::region + to, len);
  std::memmove(mem::region + to, mem::region + from, len);
}

// The node frames' ranges, sorted once per cycle before the sweep, and the
// frame of the node given back last.
struct NodeRange {
  u32 first, last, frame;
};
std::vector<NodeRange> g_node_ranges;
const NodeRange* g_node_hit = nullptr;

void find_node_ranges() {
  g_node_ranges.clear();
  for (u32 o = mem::record.node_first; o; o = at<mem::NodeFrame>(o)->next) {
    auto* nf = at<mem::NodeFrame>(o);
    g_node_ranges.push_back({nf->nodes_offset(), nf->nodes_offset() + nf->capacity * 4, o});
  }
  std::sort(g_node_ranges.begin(), g_node_ranges.end(),
            [](const NodeRange& a, const NodeRange& b) { return a.first < b.first; });
  g_node_hit = nullptr;
}

// Gives a dead buffer's node back to its frame: the frame found for the node
// before it when they share one (dead buffers next to each other tend to
// have nodes made together), else the one a binary search finds. Sorting
// the nodes themselves would cost more than the lookups it saves.
inline void release_node(u32 node) {
  const NodeRange* hit = g_node_hit;
  if (!hit || node < hit->first || node >= hit->last) {
    auto it = std::upper_bound(g_node_ranges.begin(), g_node_ranges.end(), node,
                               [](u32 n, const NodeRange& r) { return n < r.first; });
    if (it == g_node_ranges.begin()) return;
    --it;
    if (node >= it->last) return;
    g_node_hit = hit = &*it;
  }
  mem::free_node(hit->frame, node);
}

// A dead buffer's node: given back at once while the frames are compacted,
// except in the cycle that takes a boot image's buffers as the old
// generation, which reads their nodes after the compaction (release_nodes
// gives them back then).
inline void drop_node(u32 node) {
  if (g_classifying) g_release.push_back(node);
  else release_node(node);
}

// A boot image's sealed buffers stay where they are: a dead one gives its
// node back and stays as a hole (node 0, as an abandoned buffer). Answers
// where the buffers that may move begin.
u32 sweep_sealed(mem::SeriesFrame* f) {
  u32 p = f->data_offset();
  for (; p < f->sealed; p += at<Buffer>(p)->size + sizeof(Buffer)) {
    Buffer* b = at<Buffer>(p);
    if (b->node && !marked(b)) {
      g_release.push_back(b->node);
      b->node = 0;
      b->flags &= ~mem::SERIES_ACTIVE;
    }
    if (!b->node) mem::poison_range(b->data_offset(), b->end_offset());
  }
  return p;
}

// Where compaction reads whether a buffer lives: a frame wholly outside the
// boot image's span keeps its buffers' marks in their flags, read and
// cleared there without asking at each buffer where its mark is kept (the
// sweep visits every dead buffer); a frame swept in place already (see
// sweep_in_place) has lost its marks and its dead buffers' nodes, and what
// has a node lives.
enum class Marks { IMAGE, FRAME, SWEPT };
template <Marks M>
inline bool live_in_frame(const Buffer* b) {
  if constexpr (M == Marks::IMAGE) return marked(b);
  else if constexpr (M == Marks::FRAME) return (b->flags & mem::SERIES_MARK) != 0;
  else return b->node != 0;
}
template <Marks M>
inline void unmark_in_frame(Buffer* b) {
  if constexpr (M == Marks::IMAGE) unmark(b);
  else if constexpr (M == Marks::FRAME) b->flags &= ~mem::SERIES_MARK;
}

// Compacts one frame from `from` on (a swept frame: its first dead buffer;
// else its start). Runs of live buffers first go to the free space at the
// end of `into` (the frame before, in address order), while it has more than
// FRAME_MIN_FREE bytes free; a run that does not fit is cut before the
// buffer that overflows. What stays slides down over the dead buffers.
template <Marks M>
void compact_frame(mem::SeriesFrame* f, mem::SeriesFrame* into, u32 from = 0) {
  u32 start = f->data_offset();
  if constexpr (M == Marks::SWEPT) {
    start = from;
  } else {
    // The old generation's buffers all live; its holes stay poisoned.
    if (g_old_ready && f->sealed) start = f->sealed;
    QEL_UNPOISON(mem::region + start, f->free - start);
    if (f->sealed && !g_old_ready) start = sweep_sealed(f);
  }
  u32 p = start;
  u32 dest = start;  // where the next run that stays in this frame goes
  while (p < f->free) {
    Buffer* b = at<Buffer>(p);
    u32 len = b->size + sizeof(Buffer);
    if (!live_in_frame<M>(b)) {
      if (M != Marks::SWEPT && b->node) drop_node(b->node);
      p += len;
      continue;
    }
    // A run of live buffers.
    u32 run = p;
    while (p < f->free && live_in_frame<M>(at<Buffer>(p))) {
      Buffer* lb = at<Buffer>(p);
      unmark_in_frame<M>(lb);
      p += lb->size + sizeof(Buffer);
    }
    while (run < p && into && into->end - into->free > mem::FRAME_MIN_FREE) {
      // The longest prefix of the run that fits (allocation's rule: the free
      // pointer stays below the end).
      u32 room = into->end - into->free - 1;
      u32 cut = run;
      while (cut < p) {
        u32 l = at<Buffer>(cut)->size + sizeof(Buffer);
        if (cut - run + l > room) break;
        cut += l;
      }
      if (cut == run) {
        into = nullptr;
        break;
      }
      move_buffers(run, into->free, cut - run);
      into->free += cut - run;
      run = cut;
    }
    if (run < p) {
      move_buffers(run, dest, p - run);
      dest += p - run;
    }
  }
  if (f->free != dest) f->free = dest;
  mem::poison_range(f->free, f->end);
}

// What a frame outside the image's span holds after sweep_in_place: its dead
// bytes (holes left by earlier cycles too), where the first of them begins,
// and the live bytes after it, which compacting the frame would copy and
// whose nodes it would rewrite (a write to a node frame each).
struct Tally {
  u64 dead = 0, moved = 0;
  u32 first_dead = 0;
};

// Sweeps a frame without moving anything: the live buffers lose their
// marks, the dead ones give their nodes back and become holes (node 0, as a
// buffer its series abandoned), each run of them one hole. The frame stays
// so, or is compacted from its first hole on (compact_frame<Marks::SWEPT>).
Tally sweep_in_place(mem::SeriesFrame* f) {
  Tally t;
  u32 hole = 0;  // the hole the dead buffers met join
  auto close_hole = [&hole] {
    if (hole) mem::poison_range(at<Buffer>(hole)->data_offset(), at<Buffer>(hole)->end_offset());
    hole = 0;
  };
  for (u32 p = f->data_offset(); p < f->free;) {
    Buffer* b = at<Buffer>(p);
    const u32 len = b->size + sizeof(Buffer);
    if (b->flags & mem::SERIES_MARK) {
      b->flags &= ~mem::SERIES_MARK;
      if (t.dead) t.moved += len;
      close_hole();
    } else {
      if (b->node) drop_node(b->node);
      if (!t.dead) t.first_dead = p;
      t.dead += len;
      if (hole) {
        at<Buffer>(hole)->size += len;
      } else {
        hole = p;
        b->node = 0;
        b->flags &= ~mem::SERIES_ACTIVE;
      }
    }
    p += len;
  }
  close_hole();
  return t;
}

// Compacting every frame at every cycle copied each live buffer lying after
// a dead one, and, as each frame's live runs fill the room at the end of the
// frame before, most of the live bytes at every cycle: a frame holding a few
// dead buffers among long-lived ones cost a copy of the whole frame. A frame
// is compacted when its dead bytes are at least an eighth of the bytes that
// would move (so at most an eighth of what the frames hold is holes), and
// only a frame being compacted pours its buffers into the frame before. The
// holes are not counted as live by the pacing (mem::record.hole_bytes).
// Under the collector stress every frame is compacted whole.
constexpr u64 MOVED_PER_DEAD = 8;
bool g_compact_all = false;  // compact every frame (the boot image saves the region compacted)

void compact_frames() {
  mem::SeriesFrame* into = nullptr;
  u64 holes = 0;
  for (u32 o = mem::record.series_first; o;) {
    auto* f = at<mem::SeriesFrame>(o);
    u32 next = f->next;
    if (mem::overlaps_image(f->data_offset(), f->end)) {
      compact_frame<Marks::IMAGE>(f, into);
    } else if (f->sealed || g_compact_all) {
      compact_frame<Marks::FRAME>(f, into);
    } else {
      QEL_UNPOISON(mem::region + f->data_offset(), f->free - f->data_offset());
      const Tally t = sweep_in_place(f);
      if (stress) {
        // The collector stress moves all it can, as compacting every frame
        // whole did: what it proves is that nothing keeps a buffer's address
        // across an allocation.
        compact_frame<Marks::SWEPT>(f, into, f->data_offset());
      } else if (t.dead && t.dead * MOVED_PER_DEAD >= t.moved) {
        compact_frame<Marks::SWEPT>(f, into, t.first_dead);
      } else {
        mem::poison_range(f->free, f->end);
        holes += t.dead;
      }
    }
    if (f->free == f->data_offset() && o != mem::record.series_last) {
      mem::retire_series_frame(o);
    } else {
      into = f;
    }
    o = next;
  }
  // Allocation starts again from the first frame with room.
  mem::record.series_current = mem::record.series_first;
  mem::record.hole_bytes = holes;
}

void sweep_large_blocks() {
  for (u32 o = mem::record.large_first; o;) {
    auto* lb = at<mem::LargeBlock>(o);
    u32 next = lb->next;
    Buffer* b = lb->buffer();
    if (marked(b)) {
      unmark(b);
    } else {
      if (b->node) g_release.push_back(b->node);
      mem::free_large_block(mem::offset_of(b));
    }
    o = next;
  }
}

// Gives back the nodes of the dead buffers that the sweep kept aside.
void release_nodes() {
  for (u32 node : g_release) release_node(node);
  g_release.clear();
}

// ---- the native stack -----------------------------------------------------

// The extent of the running stack: the interpreter's high end (start-up may
// run it on a stack of its own, which the thread's attributes do not name),
// else the thread's stack base once per thread; the low end the caller's
// frame.
void find_stack_extent(std::uintptr_t low) {
  if (runtime::stack_base && low < runtime::stack_base) {
    g_stack_lo = low;
    g_stack_hi = runtime::stack_base;
    return;
  }
  thread_local std::uintptr_t base = 0;
  if (!base) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
      base = reinterpret_cast<std::uintptr_t>(addr) + size;
    }
  }
  g_stack_lo = low;
  g_stack_hi = base;
}

// Collects every aligned 32-bit word of the stack above this frame, where
// the callee-saved registers of the running code are spilled first, and the
// offset named by every aligned pointer into the region (code that keeps a
// pointer to a node's word, as the sorter does, holds that node). Read
// without the sanitizer's checks: most of it belongs to other frames.
[[gnu::noinline]] QEL_NO_SANITIZE_ADDRESS void scan_native_stack() {
  __builtin_unwind_init();
  volatile u32 here = 0;
  auto low = reinterpret_cast<std::uintptr_t>(&here) & ~std::uintptr_t(3);
  auto base = reinterpret_cast<std::uintptr_t>(mem::region);
  g_native_words.clear();
  for (std::uintptr_t a = low; a + 4 <= g_stack_hi; a += 4) {
    g_native_words.push_back(u32(*reinterpret_cast<const volatile u32*>(a)));
    if (a % 8 == 0 && a + 8 <= g_stack_hi) {
      auto p = *reinterpret_cast<const volatile std::uintptr_t*>(a);
      if (p >= base && p - base < mem::region_bytes) g_native_words.push_back(u32(p - base));
    }
  }
  std::sort(g_native_words.begin(), g_native_words.end());
  g_native_words.erase(std::unique(g_native_words.begin(), g_native_words.end()), g_native_words.end());
  g_native_scanned = true;
}

// Locals that AddressSanitizer moved to a heap stack of its own would be
// missed by the scan: nothing moves and nothing is reclaimed then.
bool fake_stack_in_use() {
#if defined(QEL_ASAN)
  return __asan_get_current_fake_stack() != nullptr;
#else
  return false;
#endif
}

// ---- emptying node frames ---------------------------------------------------

constexpr u32 STABLE_COLLECTIONS = 6;   // a frame's in-use count unchanged this often
constexpr u32 SPARSE_NODES = 5000;      // fewer nodes in use than this
constexpr u32 ATTEMPT_SPACING = 16;     // collections between two attempts
constexpr u32 STRESS_ATTEMPT_SPACING = 8;

// Chooses the frames to empty: stable, sparse, not current, not lasting,
// while the other frames have room for their nodes. It reads the frames'
// records only, not their node areas (see note_candidate_spans).
void plan_evacuation() {
  g_candidates.clear();
  g_cand_lo = g_cand_hi = 0;
  if (!g_moving || g_symbol_floor == 0xFFFFFFFFu) return;
  if (g_attempted && g_cycles - g_last_attempt < (stress ? STRESS_ATTEMPT_SPACING : ATTEMPT_SPACING)) return;
  u64 room = 0;
  for (u32 o = mem::record.node_first; o; o = at<mem::NodeFrame>(o)->next) {
    auto* f = at<mem::NodeFrame>(o);
    room += f->capacity - f->used;
  }
  // Under the collector stress every frame made after start-up is emptied
  // as often as the stress allows, so that every test moves nodes.
  u32 stable = stress ? 0u : (1u << STABLE_COLLECTIONS) - 1;
  u32 sparse = stress ? mem::NODE_FRAME_NODES : SPARSE_NODES;
  u64 margin = stress ? 0 : mem::NODE_FRAME_NODES;
  for (u32 o = mem::record.node_last; o; o = at<mem::NodeFrame>(o)->prev) {
    auto* f = at<mem::NodeFrame>(o);
    if ((f->history & stable) != stable || f->used >= sparse || f->lasting || f->evacuating ||
        (o == mem::record.node_current && !stress)) {
      continue;
    }
    u64 free_here = f->capacity - f->used;
    if (room - free_here < u64(f->used) + margin) continue;
    room -= free_here + f->used;
    g_candidates.push_back({o, 0, 0, false});
  }
  if (g_candidates.empty()) return;
  g_last_attempt = g_cycles;
  g_attempted = true;
}

// The node areas of the frames chosen, and their span: taken once the
// native stack was read, which then holds none of these places.
void note_candidate_spans() {
  g_cand_lo = 0xFFFFFFFFu;
  for (Candidate& c : g_candidates) {
    auto* f = at<mem::NodeFrame>(c.frame);
    c.first = f->nodes_offset();
    c.end = f->nodes_end();
    g_cand_lo = std::min(g_cand_lo, c.first);
    g_cand_hi = std::max(g_cand_hi, c.end);
  }
}

// After marking: pins what the native stack names, then moves the live
// nodes of every candidate left and rewrites the slots that name them.
void evacuate() {
  if (g_candidates.empty()) return;
  // (the native stack was read before marking: do_cycle)
  // A word that names a node in use (an aligned place in a candidate's node
  // area, holding a buffer address rather than a free-list link).
  for (u32 w : g_native_words) {
    if (!in_candidate_span(w)) continue;
    Candidate* c = candidate_of(w);
    if (!c || (w - c->first) % 4) continue;
    u32 t = *at<u32>(w);
    if (t && !(t >= g_cand_lo && t < g_cand_hi) && !mem::node_frame_of(t)) c->pinned = true;
  }

  // The walks under way compare nodes with the cycle stack's entries.
  for (u32 i = 0; i < cycles::depth(); ++i) note_value(cycles::entry(i));
  bool moved = false;
  std::vector<u8> is_free;
  std::vector<u32> relocated;
  for (Candidate& c : g_candidates) {
    auto* f = at<mem::NodeFrame>(c.frame);
    if (!c.pinned) {
      // The free nodes: those never handed out (from the frame's fresh
      // ones on) and those on its list; every other node is in use.
      is_free.assign(f->capacity, 0);
      std::fill(is_free.begin() + (f->fresh - c.first) / 4, is_free.end(), u8(1));
      for (u32 n = f->free_head; n; n = *at<u32>(n)) is_free[(n - c.first) / 4] = 1;
      // A node whose buffer lives outside the frames and is managed by C++
      // code, or is owned (keyed by node in the ownership table), stays;
      // so does a node in use that names no buffer.
      for (u32 i = 0; i < f->capacity && !c.pinned; ++i) {
        if (is_free[i]) continue;
        u32 b = *at<u32>(c.first + i * 4);
        if (!b) c.pinned = true;
        else if (at<Buffer>(b)->flags & (mem::SERIES_BIG | mem::SERIES_OWNED)) c.pinned = true;
      }
    }
    if (c.pinned) {
      f->history = 0;  // stable again before the next attempt
      continue;
    }
    f->evacuating = 1;  // no node is taken from it any more
    if (mem::record.node_current == c.frame) mem::record.node_current = 0;
    relocated.assign(f->capacity, 0);
    for (u32 i = 0; i < f->capacity; ++i) {
      if (is_free[i]) continue;
      u32 old = c.first + i * 4;
      u32 b = *at<u32>(old);
      Buffer* buf = at<Buffer>(b);
      if (!marked(buf)) continue;  // dead: released with the frame
      u32 fresh = mem::alloc_node();
      *at<u32>(fresh) = b;
      buf->node = fresh;
      relocated[i] = fresh;
    }
    for (u32* slot : g_fixups) {
      u32 v = *slot;
      if (v >= c.first && v < c.end && relocated[(v - c.first) / 4]) *slot = relocated[(v - c.first) / 4];
    }
    moved = true;
    ++g_evacuations;
  }
  if (moved) {
    // Buffers pointed at by marked-outside entries keep their nodes' new names.
    for (u32& node : g_marked_outside) {
      if (in_candidate_span(node)) {
        Buffer* b = buffer_or_null(node);
        if (b) node = b->node;
      }
    }
    for (MovedCallback fn : g_moved) fn();
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void init() {
  g_cycles = 0;
  const char* s = std::getenv(config::GC_STRESS_ENV);
  stress = s && *s && std::strcmp(s, "0") != 0;
  g_stress_run = stress;
  g_stress_boot = stress && std::strcmp(s, config::GC_STRESS_BOOT) == 0;
}

bool stress_during_boot() { return g_stress_boot; }

void boot_started() {
  if (!g_stress_boot) stress = false;
}

void check() {
  if (enabled && !active) do_cycle();
}

void stress_point() {
  if (!stress || !enabled || active) return;
  u64 n = g_stress_allocations++;
  if (g_stress_cycles >= stress_limit) return;
  if (n < config::GC_STRESS_FULL || n % config::GC_STRESS_SPACING == 0) {
    ++g_stress_cycles;
    do_cycle();
  }
}

void restart_stress() {
  g_stress_allocations = 0;
  g_stress_cycles = 0;
}

u32 cycles() { return g_cycles; }

void compact_unseen() {
  const u32 counted = g_cycles;
  g_compact_all = true;
  do_cycle();
  g_compact_all = false;
  g_cycles = counted;
  mem::release_spare_frames();
}

bool add_mark_callback(MarkCallback fn) {
  if (g_callback_count >= MAX_CALLBACKS) return false;
  g_callbacks[g_callback_count++] = fn;
  return true;
}

void remove_mark_callback(MarkCallback fn) {
  for (int i = 0; i < g_callback_count; ++i) {
    if (g_callbacks[i] == fn) {
      g_callbacks[i] = nullptr;  // the entry stays empty and is never reused
      return;
    }
  }
}

void add_sweep_callback(SweepCallback fn) { g_sweepers.push_back(fn); }

bool is_marked(u32 node) {
  Buffer* b = buffer_or_null(node);
  return b && marked(b);
}

bool mark_node(u32 node) {
  note_value(node);
  return set_mark(node, OLD_BYTES);
}

void mark_series(u32 node) {
  note_value(node);
  if (set_mark(node, OLD_CELLS)) push_work(node, SCAN_CELLS);
}

void mark_context(u32 node) {
  note_value(node);
  if (set_mark(node, OLD_CELLS)) push_work(node, SCAN_CONTEXT);
}

bool mark_node_at(const u32* slot) {
  note_slot(slot);
  return set_mark(*slot, OLD_BYTES);
}

namespace {

// Whether a node marked through a slot was marked lately (seen_slot), when
// that answers for it: not while a written page is scanned, and not for a
// node in a frame to be emptied, whose slot must be noted.
inline bool seen_lately(u32 node) {
  return seen_slot(node) == node && !g_counting && !in_candidate_span(node);
}

// What mark_series_at and mark_context_at do past the nodes seen lately (out
// of line: the common road saves no registers).
[[gnu::noinline]] void mark_cells_at(const u32* slot, Work what) {
  note_slot(slot);
  const u32 node = *slot;
  if (set_mark(node, OLD_CELLS)) push_work(node, what);
  seen_slot(node) = node;
}

}  // namespace

void mark_series_at(const u32* slot) {
  if (!seen_lately(*slot)) mark_cells_at(slot, SCAN_CELLS);
}

void mark_context_at(const u32* slot) {
  if (!seen_lately(*slot)) mark_cells_at(slot, SCAN_CONTEXT);
}

void mark_table_at(const u32* slot) { mark_hash_table_at(slot); }

namespace {
// A symbol's first mark in a cycle (and its canonical symbol's): mark_symbol
// found it unmarked.
[[gnu::noinline]] void mark_new_symbol(u32 id) {
  u32 word = id / 64;
  if (word >= g_symbol_marks.size()) g_symbol_marks.resize(word + 1024, 0);
  g_symbol_marks[word] |= u64(1) << (id % 64);
  u32 canonical = hash::resolve_symbol(id);
  if (canonical != id) mark_symbol(canonical);
}
}  // namespace

void mark_symbol(u32 id) {
  if (id < g_symbol_floor) return;
  note_young();
  const u32 word = id / 64;
  if (word < g_symbol_marks.size() && (g_symbol_marks[word] & (u64(1) << (id % 64)))) return;
  mark_new_symbol(id);
}

bool symbol_marked(u32 id) {
  if (id < g_symbol_floor) return true;
  u32 word = id / 64;
  return word < g_symbol_marks.size() && (g_symbol_marks[word] & (u64(1) << (id % 64)));
}

bool moving_allowed() { return g_moving; }

const std::vector<u32>& native_words() {
  if (!g_native_scanned) scan_native_stack();
  return g_native_words;
}

MovingOff::MovingOff() { ++g_moving_off; }
MovingOff::~MovingOff() { --g_moving_off; }

void add_moved_callback(MovedCallback fn) { g_moved.push_back(fn); }
bool moving_planned() { return !g_candidates.empty(); }

void pin_words(const void* first, std::size_t bytes) {
  if (g_candidates.empty() || !first) return;
  auto a = reinterpret_cast<std::uintptr_t>(first);
  auto end = a + bytes;
  auto base = reinterpret_cast<std::uintptr_t>(mem::region);
  for (a = (a + 3) & ~std::uintptr_t(3); a + 4 <= end; a += 4) {
    note_value(*reinterpret_cast<const u32*>(a));
    if (a % 8 == 0 && a + 8 <= end) {
      auto p = *reinterpret_cast<const std::uintptr_t*>(a);
      if (p >= base && p - base < mem::region_bytes) note_value(u32(p - base));
    }
  }
}

u32 evacuations() { return g_evacuations; }

void startup_done(u32 symbol_count) {
  g_symbol_floor = symbol_count + 1;
  // Under the stress the program's nodes go to frames of their own, so that
  // every test moves some.
  mem::keep_node_frames(g_stress_run);
  mem::pace_program();
  stress = g_stress_run;
}

void mark_values(const Cell* first, const Cell* end) {
  for (const Cell* c = first; c < end; ++c) mark_cell(c);
}

void mark_cell(const Cell* c) {
  if (MarkRule rule = g_rules[type_of(c)]) rule(c);
}

void mark_table(u32 table) { mark_hash_table(table); }

void set_mark_rule(Type t, MarkRule rule) { g_rules[t] = rule; }

u32 do_cycle() {
  if (active) return g_cycles;
  mem::note_allocation();  // buffers move: pointers taken before are stale
  active = true;
  g_marked_outside.clear();
  volatile u32 here = 0;
  find_stack_extent(reinterpret_cast<std::uintptr_t>(&here));
  g_native_scanned = false;
  g_moving = g_moving_off == 0 && !fake_stack_in_use();
  std::fill(g_symbol_marks.begin(), g_symbol_marks.end(), 0);
  std::fill(std::begin(g_seen), std::end(g_seen), 0u);
  g_fixups.clear();
  clear_image_marks();
  plan_evacuation();
  // With frames to empty, the native stack is read before marking (and
  // before the frames' node areas are looked at): this cycle's calls leave
  // words naming the nodes they visit in frames that a later scan reads,
  // and each would keep its frame (an unoptimised or sanitised build
  // leaves many).
  if (!g_candidates.empty()) {
    scan_native_stack();
    note_candidate_spans();
  }
  scan_roots();
  resources::sweep();
  for (SweepCallback fn : g_sweepers) fn();
  evacuate();
  g_candidates.clear();
  g_cand_lo = g_cand_hi = 0;
  g_fixups.clear();
  find_node_ranges();
  compact_frames();
  sweep_large_blocks();
  if (g_classifying) adopt_old_generation();
  release_nodes();
  mem::review_node_frames();
  for (u32 node : g_marked_outside) {
    Buffer* b = buffer_or_null(node);
    if (b) unmark(b);
  }
  g_marked_outside.clear();
  mem::collected();
  ++g_cycles;
  active = false;
  return g_cycles;
}

}  // namespace qel::gc
