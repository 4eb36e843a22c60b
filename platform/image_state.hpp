// The C++ state that a boot image carries.
//
// Start-up leaves state in C++ globals besides the memory region: the
// routines table, counters, the symbol ids and words that modules look up
// once, the committed page runs. A boot image (console/boot/image.hpp) is
// the region as start-up left it plus these globals. Each global that
// start-up changes is declared next to its definition, as one of:
//   QEL_IMAGE_KEEP(var)           its bytes go into the image and are put
//                                 back (plain data: numbers, offsets,
//                                 symbol ids, cells; no pointers);
//   QEL_IMAGE_KEEP_POINTERS(var)  an array (or struct) of pointers into
//                                 the executable (functions, constant
//                                 tables) or null, saved as offsets from
//                                 the executable's start and put back
//                                 where this process loaded it;
//   QEL_IMAGE_KEEP_REGION_POINTERS(var)  an array (or struct) of pointers
//                                 into the memory region (cells of the
//                                 root block, which never move) or null,
//                                 saved as offsets from the region's base;
//   QEL_IMAGE_KEEP_WITH(var, save, load)  its own encoding (containers);
//   QEL_IMAGE_KEEP_VECTOR(var), QEL_IMAGE_KEEP_POINTER_VECTOR(var)  a
//                                 std::vector of plain values, or of
//                                 pointers into the executable;
//   QEL_IMAGE_SKIP(var)           not in the image: every process sets it
//                                 again (a cache refilled on use, scratch
//                                 start-up leaves empty, what start-up sets
//                                 at every start);
//   QEL_IMAGE_SCRATCH(var)        not in the image either, and runtime-init
//                                 may change it: scratch holding nothing
//                                 between uses, which a process from the
//                                 image fills at first use, or a stamp
//                                 compared only with itself.
// A start that takes the image skips runtime-init but its process steps,
// so what runtime-init sets is declared too. Making an image checks that
// every byte of the executable's writable data that start-up changed
// (runtime-init included) lies in a declared global, so a new one cannot
// be left out unnoticed, and that runtime-init past its process steps
// changed no global declared skipped (but scratch), which a start from the
// image would leave as the process steps set it.
//
// A pointer into the memory region never goes into the image as a pointer
// (the region lies elsewhere in each process): it is kept as its offset.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/types.hpp"

namespace qel::image_state {

// The executable's own bytes as loaded (code, constants, data): pointers
// into them are saved as offsets from its start.
bool in_executable(const void* p);
u64 executable_offset(const void* p);
const void* executable_address(u64 offset);

// What a save function writes; it fails (and the image is not made) on a
// pointer it cannot save.
class Writer {
 public:
  explicit Writer(std::vector<u8>& out) : out_(out) {}
  void bytes(const void* p, std::size_t n) {
    const u8* b = static_cast<const u8*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  template <class T>
  void value(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes(&v, sizeof v);
  }
  void text(const std::string& s) {
    value(u32(s.size()));
    bytes(s.data(), s.size());
  }
  // A pointer into the executable, or null.
  void pointer(const void* p);
  // A pointer into the memory region, or null.
  void region_pointer(const void* p);
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(const std::string& why) {
    if (error_.empty()) error_ = why;
  }

 private:
  std::vector<u8>& out_;
  std::string error_;
};

// What a load function reads; reading past the end fails the reader (and
// answers zeros), and the piece's load is then not trusted.
class Reader {
 public:
  Reader(const u8* p, std::size_t n) : p_(p), end_(p + n) {}
  void bytes(void* out, std::size_t n) {
    if (std::size_t(end_ - p_) < n) {
      ok_ = false;
      std::memset(out, 0, n);
      p_ = end_;
      return;
    }
    std::memcpy(out, p_, n);
    p_ += n;
  }
  template <class T>
  T value() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    bytes(&v, sizeof v);
    return v;
  }
  std::string text() {
    u32 n = value<u32>();
    if (std::size_t(end_ - p_) < n) {
      ok_ = false;
      p_ = end_;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  const void* pointer();
  void* region_pointer();
  // The bytes not read yet.
  std::size_t left() const { return std::size_t(end_ - p_); }
  // The next n bytes, read in place; null (and the reader failed) when
  // fewer are left.
  const u8* take(std::size_t n) {
    if (left() < n) {
      ok_ = false;
      p_ = end_;
      return nullptr;
    }
    const u8* at = p_;
    p_ += n;
    return at;
  }
  // Marks the piece as not read back (a value it cannot take).
  void fail() { ok_ = false; }
  // Nothing was read past the end.
  bool good() const { return ok_; }
  // And everything was read.
  bool ok() const { return ok_ && p_ == end_; }

 private:
  const u8* p_;
  const u8* end_;
  bool ok_ = true;
};

enum class Kind : u8 { keep, keep_pointers, keep_region_pointers, keep_with, skip, scratch };

using SaveFn = void (*)(Writer&);
using LoadFn = void (*)(Reader&);

// One declared global: a constant record the compiler puts in the section
// "qel_image_pieces", so that the list costs the program nothing when it
// starts (no constructor writes a page of its data). Aligned and sized
// alike, the records lie in the section as an array.
struct alignas(64) Piece {
  const char* name;  // file:variable, unique in the program
  void* data;
  std::size_t size;
  Kind kind;
  SaveFn save;
  LoadFn load;
};
static_assert(sizeof(Piece) == 64);

// Whether the image holds the piece (it is not skipped).
inline bool in_image(const Piece& p) { return p.kind != Kind::skip && p.kind != Kind::scratch; }

// The declared globals, in the order of the link.
struct Pieces {
  const Piece* first;
  const Piece* last;
  const Piece* begin() const { return first; }
  const Piece* end() const { return last; }
};
Pieces pieces();

// The piece's bytes as the image holds them, and the other way.
bool save(const Piece& p, Writer& w);
bool load(const Piece& p, Reader& r);

// A vector of plain values: its length, then its elements.
template <class T>
void save_vector(Writer& w, const std::vector<T>& v) {
  static_assert(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>);
  w.value(u64(v.size()));
  w.bytes(v.data(), v.size() * sizeof(T));
}
template <class T>
void load_vector(Reader& r, std::vector<T>& v) {
  const u64 n = r.value<u64>();
  if (n > r.left() / sizeof(T)) {
    r.fail();
    v.clear();
    return;
  }
  v.resize(std::size_t(n));
  r.bytes(v.data(), std::size_t(n) * sizeof(T));
}

// A vector of pointers into the executable (callbacks): its length, then
// each as Writer::pointer saves it.
template <class F>
void save_pointer_vector(Writer& w, const std::vector<F>& v) {
  static_assert(std::is_pointer_v<F>);
  w.value(u64(v.size()));
  for (F f : v) w.pointer(reinterpret_cast<const void*>(f));
}
template <class F>
void load_pointer_vector(Reader& r, std::vector<F>& v) {
  const u64 n = r.value<u64>();
  v.clear();
  if (n > r.left() / 8) {
    r.fail();
    return;
  }
  v.reserve(std::size_t(n));
  for (u64 i = 0; i < n; ++i) v.push_back(reinterpret_cast<F>(const_cast<void*>(r.pointer())));
}

// The executable's writable data (initialised and zeroed): where the
// change check looks.
u8* writable_start();
u8* writable_end();

}  // namespace qel::image_state

#define QEL_IMAGE_CAT2(a, b) a##b
#define QEL_IMAGE_CAT(a, b) QEL_IMAGE_CAT2(a, b)
#define QEL_IMAGE_PIECE_(var, kind, save, load)                                                     \
  [[maybe_unused]] __attribute__((used, section("qel_image_pieces"))) static constinit const           \
      ::qel::image_state::Piece QEL_IMAGE_CAT(qel_image_piece_, __COUNTER__){                           \
          __FILE_NAME__ ":" #var, static_cast<void*>(&(var)), sizeof(var), kind, save, load}
#define QEL_IMAGE_KEEP(var) QEL_IMAGE_PIECE_(var, ::qel::image_state::Kind::keep, nullptr, nullptr)
#define QEL_IMAGE_KEEP_POINTERS(var) \
  QEL_IMAGE_PIECE_(var, ::qel::image_state::Kind::keep_pointers, nullptr, nullptr)
#define QEL_IMAGE_KEEP_REGION_POINTERS(var) \
  QEL_IMAGE_PIECE_(var, ::qel::image_state::Kind::keep_region_pointers, nullptr, nullptr)
#define QEL_IMAGE_KEEP_WITH(var, save, load) \
  QEL_IMAGE_PIECE_(var, ::qel::image_state::Kind::keep_with, save, load)
// A std::vector of plain values, or of pointers into the executable.
#define QEL_IMAGE_KEEP_VECTOR(var)                                                              \
  QEL_IMAGE_KEEP_WITH(                                                                          \
      var, [](::qel::image_state::Writer& w) { ::qel::image_state::save_vector(w, var); },     \
      [](::qel::image_state::Reader& r) { ::qel::image_state::load_vector(r, var); })
#define QEL_IMAGE_KEEP_POINTER_VECTOR(var)                                                              \
  QEL_IMAGE_KEEP_WITH(                                                                                  \
      var, [](::qel::image_state::Writer& w) { ::qel::image_state::save_pointer_vector(w, var); },     \
      [](::qel::image_state::Reader& r) { ::qel::image_state::load_pointer_vector(r, var); })
#define QEL_IMAGE_SKIP(var) QEL_IMAGE_PIECE_(var, ::qel::image_state::Kind::skip, nullptr, nullptr)
#define QEL_IMAGE_SCRATCH(var) QEL_IMAGE_PIECE_(var, ::qel::image_state::Kind::scratch, nullptr, nullptr)
