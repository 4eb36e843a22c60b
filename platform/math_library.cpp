// The C library's mathematics (libm) opened at the first call of one of its
// functions, not linked: a start that computes nothing with them (an empty
// script, most scripts' start) neither maps nor relocates libm, nor runs
// its resolvers of processor-specific versions.
//
// Each function the executable calls is defined here under its C name,
// hidden (no shared object binds to it), as a jump through a pointer: the
// pointer first leads to a routine that opens libm, takes every function
// from it and calls the one asked for. A jump through a pointer is what a
// call into a linked library costs too. The rounding-mode functions, which
// start-up calls, only read and write the processor's control registers:
// they are written out here rather than opened.
//
// The file includes no header that declares these functions (<cmath>,
// <math.h>, <fenv.h>; shared_library.hpp's <mutex> and <string> declare
// none of them): a declaration of default visibility before these
// definitions would make them exported. The build compiles it without the
// compiler's own declarations of them (-fno-builtin) and out of unity
// batches, for the same reason.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "platform/image_state.hpp"
#include "platform/shared_library.hpp"

#define QEL_HIDDEN extern "C" __attribute__((visibility("hidden")))

// name, result, parameters, arguments
#define QEL_LIBM_FUNCTIONS(X)                                             \
  X(sin, double, (double x), (x))                                         \
  X(cos, double, (double x), (x))                                         \
  X(tan, double, (double x), (x))                                         \
  X(asin, double, (double x), (x))                                        \
  X(acos, double, (double x), (x))                                        \
  X(atan, double, (double x), (x))                                        \
  X(atan2, double, (double y, double x), (y, x))                          \
  X(sincos, void, (double x, double* s, double* c), (x, s, c))            \
  X(log, double, (double x), (x))                                         \
  X(log10, double, (double x), (x))                                       \
  X(pow, double, (double x, double y), (x, y))                            \
  X(sqrt, double, (double x), (x))                                        \
  X(fmod, double, (double x, double y), (x, y))                           \
  X(fmin, double, (double x, double y), (x, y))                           \
  X(fmax, double, (double x, double y), (x, y))                           \
  X(round, double, (double x), (x))                                       \
  X(frexp, double, (double x, int* e), (x, e))                            \
  X(ldexp, double, (double x, int e), (x, e))

namespace {

namespace platform = qel::platform;

// The first call of each function: libm is opened, then the call goes on.
#define QEL_FIRST(name, result, params, args) result first_##name params;
QEL_LIBM_FUNCTIONS(QEL_FIRST)
#undef QEL_FIRST

struct Table {
#define QEL_POINTER(name, result, params, args) result(*name) params = first_##name;
  QEL_LIBM_FUNCTIONS(QEL_POINTER)
#undef QEL_POINTER
};
Table g_libm;
// Not the boot image's: a process that takes it opens libm when it first
// needs it, as any other.
QEL_IMAGE_SKIP(g_libm);

// Every function is taken from libm or the program stops: a table half
// bound would fail later, at a call far from the cause.
platform::LoadOnce g_libm_loaded;
QEL_IMAGE_SKIP(g_libm_loaded);

bool load_libm() {
  platform::SharedLibrary lib("libm.so.6");
  Table t;
#define QEL_TAKE(name, result, params, args) lib.resolve(t.name, #name);
  QEL_LIBM_FUNCTIONS(QEL_TAKE)
#undef QEL_TAKE
  if (!lib.complete()) {
    const char* why = dlerror();
    std::fprintf(stderr, "qel: cannot open the C library's mathematics (libm.so.6): %s\n", why ? why : "");
    std::fflush(stderr);
    std::_Exit(1);
  }
  g_libm = t;
  return true;
}

void open_libm() { g_libm_loaded(load_libm); }

#define QEL_FIRST(name, result, params, args) \
  result first_##name params {                \
    open_libm();                              \
    return g_libm.name args;                  \
  }
QEL_LIBM_FUNCTIONS(QEL_FIRST)
#undef QEL_FIRST

}  // namespace

#define QEL_DEFINE(name, result, params, args) \
  QEL_HIDDEN result name params noexcept { return g_libm.name args; }
QEL_LIBM_FUNCTIONS(QEL_DEFINE)
#undef QEL_DEFINE

// The rounding direction: the x87 control word's bits 10-11, the SSE
// control register's bits 13-14 (the same two-bit code, FE_TONEAREST 0,
// FE_DOWNWARD 0x400, FE_UPWARD 0x800, FE_TOWARDZERO 0xc00).
QEL_HIDDEN int fegetround() noexcept {
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw & 0xc00;
}

QEL_HIDDEN int fesetround(int mode) noexcept {
  if ((mode & ~0xc00) != 0) return 1;
  unsigned short cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  cw = static_cast<unsigned short>((cw & ~0xc00) | mode);
  __asm__ volatile("fldcw %0" : : "m"(cw));
  unsigned int csr;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  csr = (csr & ~0x6000u) | (unsigned(mode) << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(csr));
  return 0;
}
