#include "platform/shared_library.hpp"
#include "platform/sanitize.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace qel::platform {

SharedLibrary::SharedLibrary(const char* soname)
    : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)), complete_(handle_ != nullptr) {}

void* SharedLibrary::symbol(const char* name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

std::string executable_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, std::size_t(n));
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void* open_module_symbol(const std::string& path, const char* symbol, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = why ? why : "cannot be opened";
    return nullptr;
  }
  void* sym = dlsym(handle, symbol);
  if (!sym) *error = std::string("has no symbol ") + symbol;
  return sym;  // the module stays open: the core keeps pointers into it
}

}  // namespace qel::platform

#if defined(QEL_ASAN)
// The address sanitizer's options in the sanitized builds. A library opened
// with dlopen that has thread-local variables gets their block from malloc
// at its first use. The sanitizer, watching __tls_get_addr, guesses such a
// block's bounds from a header it expects just before it, and guesses wrong
// (a length and start that are not addresses) whenever the block happens to
// begin 16 bytes into a page; the leak check at exit then reads the wild
// range and the process fails after a clean run. Not watching
// __tls_get_addr leaves those blocks as ordinary allocations, which the leak
// check already knows come from the dynamic loader.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
