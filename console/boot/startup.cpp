// Start-up: brings every layer up in its fixed order, and the entry
// sequence. It sits on top of the runtime, the datatypes and the evaluator
// (runtime/startup.hpp declares what it defines).
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <ucontext.h>

#include <algorithm>
#include <cfenv>
#include <cstdlib>
#include <cstdio>

#include "console/boot/image.hpp"
#include "datatypes/block.hpp"
#include "datatypes/context.hpp"
#include "datatypes/object.hpp"
#include "datatypes/series.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "eval/interpreter.hpp"
#include "eval/lexer.hpp"
#include "eval/natives.hpp"
#include "eval/parse.hpp"
#include "eval/transfers.hpp"
#include "platform/console.hpp"
#include "platform/crash.hpp"
#include "platform/image_state.hpp"
#include "platform/pages.hpp"
#include "platform/sanitize.hpp"
#include "platform/std_streams.hpp"
#include "datatypes/ownership.hpp"
#include "runtime/actions.hpp"
#include "runtime/collector.hpp"
#include "runtime/config.hpp"
#include "runtime/error.hpp"
#include "runtime/hash.hpp"
#include "runtime/hooks.hpp"
#include "runtime/memory.hpp"
#include "runtime/random.hpp"
#include "runtime/resources.hpp"
#include "runtime/stack.hpp"
#include "runtime/startup.hpp"
#include "runtime/words.hpp"

namespace qel::runtime {

namespace {

// Kept: a process that takes the image skips runtime-init, whose work the
// image holds, and has the catalogue the image holds.
bool g_initialised = false;
bool g_finished = false;
QEL_IMAGE_KEEP(g_initialised);
QEL_IMAGE_KEEP(g_finished);

// The steps of runtime-init whose results belong to the process, not to
// the boot image: the terminal, the memory region's reservation, scratch
// buffers, the switches the environment sets. Every start runs them first,
// also one that then takes the image. Once: start-up changes some of what
// they set (the collector stress is off while the library runs).
bool g_process_done = false;
QEL_IMAGE_SKIP(g_process_done);

void runtime_init_process() {
  if (g_process_done) return;
  g_process_done = true;
  platform::console::init();              // platform start
  platform::console::set_output_listener(hooks::call_output_hooks);
  mem::init();                            // memory manager: the region
  lexer::init_process();                  // lexer scratch buffer
  interp::init_process();                 // interpreter switches and arrays
  gc::init();                             // collector switches
}

}  // namespace

void runtime_init_core() {
  if (g_initialised) return;
  runtime_init_process();
  boot_flag = true;                       // boot flag
  hooks::init();                          // output hook lists
  random::init();                         // random generator
  resources::init_registry();             // external-resource registry
  types::register_all();                  // datatypes, in their fixed order
  string::init();                         // string buffer layer (rotation scratch)
  mem::make_node_frame(mem::NODE_FRAME_NODES);  // first node and series frames
  mem::make_series_frame();
  root_node = mem::alloc_big_series(ROOT_CELLS, 16, 0);  // root block (pinned)
  context::init_global();                 // global context
  symbol::init_table();                   // symbol block and symbol hash table
  init_type_name_words();                 // datatype-name words
  init_well_known_words();                // well-known words
  init_refinement_words();                // well-known refinements
  object::init_words();                   // the words of the change events
  series::init_words();                   // series change-event words, error argument words
  block::init_state();                    // block scratch cell, sort callback word
  natives::init();                        // natives table
  parse::init();                          // PARSE keywords, event words, mark callback
  ownership::init();                      // ownership table
  stack::init();                          // arguments and call stacks
  lexer::init();                          // lexer stack, scratch buffer, words, mark callback
  interp::init();                         // interpreter state
  resources::init_slot_table();           // value slot table
  g_initialised = true;
}

void finish_init() {
  if (g_finished) return;
  g_finished = true;
  error::init_catalog();                  // error catalogue and the standard error object
}

void runtime_init() {
  runtime_init_core();
  finish_init();
}

namespace {

struct StartArgs {
  Program program;
  bool boot_finishes;
  int status;
};

// Runs the program; a transfer that no frame took (a C++ exception that
// would otherwise end the process) is reported like any uncaught error.
int run_program(Program program) {
  try {
    return program ? program() : 0;
  } catch (const Transfer& t) {
    rt.thrown = 0;
    if (t.code == THROW_ERROR && type_of(stack::last()) == TYPE_ERROR) {
      Cell err = *stack::last();
      stack::init();
      stack::throw_error(stack::push_cell(&err));
    }
    stack::init();
    interp::raise_stray(t.code);
  }
}

void back_heap();

void run_eval(StartArgs* a) {
  platform::install_alt_stack();
  platform::unblock_interrupts();
  // The frames runtime-init makes are backed once start-up knows whether
  // the boot image's pages take their place (console/boot/boot.cpp).
  if (console::boot::image::making()) console::boot::image::note_process_start();
  platform::defer_populating();
  runtime_init_process();
  back_heap();
  if (!a->boot_finishes) {
    runtime_init_core();
    finish_init();
  }
  a->status = run_program(a->program);
}

// The interpreter's stack: config::EVAL_STACK_BYTES, or less under an
// address-space limit (fit_address_space).
std::size_t g_stack_bytes = config::EVAL_STACK_BYTES;

// Under an address-space limit (ulimit -v) too low for the interpreter's
// stack and the memory region at their full sizes, with room left for the
// C++ heap and the libraries loaded later (the GUI's), each is made smaller
// to fit: references stay offsets into the one region, which is only
// smaller. A limit too low even for their least sizes is said, with what
// start-up needs, and the process ends (runtime error 94, out of memory).
void fit_address_space() {
  constexpr std::uint64_t MB = 1ull << 20;
  constexpr std::uint64_t kRoom = 512 * MB;  // for the C++ heap and the libraries
  constexpr std::uint64_t kLeastStack = 16 * MB, kLeastRegion = 64 * MB;
  std::uint64_t limit = 0;
  const std::uint64_t left = platform::address_space_left(&limit);
  if (left >= config::EVAL_STACK_BYTES + config::REGION_BYTES + kRoom) return;
  const std::uint64_t room = std::min(kRoom, left / 4);
  const std::uint64_t stack = std::min<std::uint64_t>(config::EVAL_STACK_BYTES, left / 4) & ~(MB - 1);
  const std::uint64_t region = std::min<std::uint64_t>(config::REGION_BYTES, left - room - stack) & ~(MB - 1);
  if (stack < kLeastStack || region < kLeastRegion) {
    // (the least share: a quarter each for the stack and the rest, half
    // for the region)
    const std::uint64_t need = std::max(4 * kLeastStack, 2 * kLeastRegion);
    std::fprintf(stderr,
                 "*** qel cannot start: the address-space limit (ulimit -v) of %llu kB leaves it %llu kB, and its "
                 "memory region and the interpreter's stack need at least %llu kB (ulimit -v %llu or more)\n",
                 (unsigned long long)(limit / 1024), (unsigned long long)(left / 1024),
                 (unsigned long long)(need / 1024), (unsigned long long)((limit + need - left) / 1024 + 1));
    std::fflush(stderr);
    std::_Exit(94);
  }
  g_stack_bytes = std::size_t(stack);
  mem::set_region_request(region);
}

#if defined(QEL_ASAN)
// Under the address sanitizer, which does not follow a switch of stacks on
// one thread, the interpreter runs on a thread of its own with the large
// stack.
void* eval_thread(void* p) {
  set_stack_limit_for_this_thread();
  run_eval(static_cast<StartArgs*>(p));
  return nullptr;
}

bool run_on_large_stack(StartArgs* a) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, g_stack_bytes);
  pthread_t t;
  bool started = pthread_create(&t, &attr, eval_thread, a) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(t, nullptr);
  return started;
}
#else
StartArgs* g_start = nullptr;
std::uintptr_t g_large_low = 0, g_large_high = 0;

void eval_on_large_stack() {
  set_stack_limit(g_large_low, g_large_high);
  run_eval(g_start);
}

// Runs the interpreter on this thread, on a stack mapped for it: reserved,
// not committed (pages come as recursion reaches them), a page below it
// left inaccessible so that running past it faults. One thread: a second
// one would make each change of the mappings (the boot image's pages
// written for the first time among them) interrupt the processor the first
// one last ran on to flush its address translations.
bool run_on_large_stack(StartArgs* a) {
  const std::size_t guard = config::PAGE_SIZE;
  void* m = mmap(nullptr, g_stack_bytes + guard, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) return false;
  auto low = reinterpret_cast<std::uintptr_t>(m) + guard;
  if (mprotect(reinterpret_cast<void*>(low), g_stack_bytes, PROT_READ | PROT_WRITE) != 0) {
    munmap(m, g_stack_bytes + guard);
    return false;
  }
#if defined(MADV_POPULATE_WRITE)
  // The top of the stack, which every start reaches, is backed in one call
  // rather than by a page fault at each page the first calls go down to.
  constexpr std::size_t kTop = 8 * config::PAGE_SIZE;
  madvise(reinterpret_cast<void*>(low + g_stack_bytes - kTop), kTop, MADV_POPULATE_WRITE);
#endif
  g_start = a;
  g_large_low = low;
  g_large_high = low + g_stack_bytes;
  ucontext_t caller, eval;
  getcontext(&eval);
  eval.uc_stack.ss_sp = reinterpret_cast<void*>(low);
  eval.uc_stack.ss_size = g_stack_bytes;
  eval.uc_link = &caller;
  makecontext(&eval, eval_on_large_stack, 0);
  swapcontext(&caller, &eval);
  // The stack stays mapped: the process ends next.
  return true;
}
#endif

// The executable's zero-initialised data, most of which the static
// constructors, runtime-init and the boot image's C++ state write, is
// backed in one call before the first constructor runs, not by a page fault
// at the first write to each page. Its code and constants are left to the
// faults, which map a file's pages some at a time around the one asked for:
// mapped whole in one call they took some 550 KB more of every process's
// memory (tables and code a run never reads) for no fewer faults. The
// linker marks the bounds. Under the address sanitizer, nothing is done (as
// for the heap below).
extern "C" char __bss_start[];
extern "C" char _end[];
__attribute__((constructor(101))) void back_static_data() {
#if !defined(QEL_ASAN) && defined(MADV_POPULATE_WRITE)
  const auto page = std::uintptr_t(config::PAGE_SIZE);
  auto populate = [page](const char* start, const char* end, int how) {
    const auto from = reinterpret_cast<std::uintptr_t>(start) & ~(page - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(end) + page - 1) & ~(page - 1);
    if (from < to) madvise(reinterpret_cast<void*>(from), to - from, how);
  };
  populate(__bss_start, _end, MADV_POPULATE_WRITE);
#endif
}

// The heap grows by steps of a quarter MB (a system call each, not one a
// few pages); pages no run writes are never backed. Under the address
// sanitizer, whose heap is its own, nothing is done.
void grow_heap_by_large_steps() {
#if !defined(QEL_ASAN)
  mallopt(M_TOP_PAD, 256 * 1024);
#endif
}

// The part of the heap that the start goes on to fill (the C++ tables, the
// compiled units) is backed in one call, not by a page fault at the first
// write to each page. It runs once runtime-init's process steps have taken
// their large scratch arrays, which lie below it and which a start mostly
// leaves untouched: backing those too cost a page each for nothing (an
// empty script writes some 30 pages of the heap). Under the address
// sanitizer nothing is done.
void back_heap() {
#if !defined(QEL_ASAN) && defined(MADV_POPULATE_WRITE)
  constexpr std::size_t kStart = 128 * 1024;
  // Blocks below the size the C library maps apart, taken until the top of
  // the heap holds kStart bytes, then given back to it.
  void* held[4];
  int n = 0;
  while (n < 4 && mallinfo2().keepcost < kStart) held[n++] = std::malloc(60 * 1024);
  for (int i = 0; i < n; ++i) std::free(held[i]);
  const std::size_t top = mallinfo2().keepcost;
  auto* end = static_cast<char*>(sbrk(0));
  auto page = std::uintptr_t(config::PAGE_SIZE);
  auto from = (reinterpret_cast<std::uintptr_t>(end) - top + page - 1) & ~(page - 1);
  auto to = std::min(from + kStart, reinterpret_cast<std::uintptr_t>(end));
  if (end != reinterpret_cast<char*>(-1) && from < to)
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

int start(int argc, char** argv, Program program, bool boot_finishes_init) {
  platform::streams::take_closed();       // descriptors 0-2 taken before anything opens
  std::fesetround(FE_TONEAREST);          // floating point rounds to nearest
  platform::install_crash_handlers(sys_quit_from_signal);  // a processor fault ends through quit
  args.assign(argv, argv + argc);
  // The interpreter runs with a large stack, so that deep Qel recursion
  // ends in a stack-overflow error rather than a fault.
  // Its allocations come from the process's main heap, which grows by
  // large steps, not from a heap of a thread's own, which the C library
  // grows a page at a time (a system call and a fault each).
  mallopt(M_ARENA_MAX, 1);
  grow_heap_by_large_steps();
  StartArgs a{program, boot_finishes_init, 0};
  fit_address_space();
  platform::block_interrupts();
  if (!run_on_large_stack(&a)) {
    // No room for the large stack: run here, with the limit of this stack.
    set_stack_limit_for_this_thread();
    run_eval(&a);
  }
  platform::console::flush();
  const int status = platform::streams::finish(a.status);
#if !defined(QEL_ASAN)
  // The process ends here, without running the C++ static destructors,
  // which would only give back memory the process is about to lose (some
  // 25K instructions at the end of every run); what must happen at the end
  // is registered with at_quick_exit. Under the address sanitizer the
  // ordinary exit runs: its leak check comes at it.
  std::fflush(nullptr);
  std::quick_exit(status);
#else
  return status;
#endif
}

void init_for_tests() {
  if (g_initialised) return;
  set_stack_limit_for_this_thread();
  runtime_init();
}

}  // namespace qel::runtime
