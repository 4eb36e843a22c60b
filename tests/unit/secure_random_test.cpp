// random/secure when the OS refuses its secure random source: every kind of
// value raises internal not-here at once, and a series to shuffle is left as
// it was. In a process of its own, under a seccomp filter that answers
// getrandom with ENOSYS (as an old kernel or a sandbox does).
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "datatypes/native.hpp"
#include "datatypes/word.hpp"
#include "eval/interpreter.hpp"
#include "eval/lexer.hpp"
#include "runtime/actions.hpp"
#include "runtime/error.hpp"
#include "tests/unit/test_support.hpp"

namespace secure_random_test {

using namespace qel;

namespace {

// From here on getrandom fails with ENOSYS in this process; false when the
// filter could not be installed.
bool refuse_getrandom() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Evaluates the source; the report of the error it raised, or "" when it
// raised none.
std::string report_of(const std::string& source) {
  Cell* kept = stack::push();
  auto r = test::caught(
      [&] {
        roots::LocalCell code;
        lexer::load_source(code.get(), source.data(), source.size());
        interp::eval_block_or_throw(code.get(), false);
      },
      kept);
  return r ? error::report(kept) : "";
}

// What is wrong with random/secure under the filter; "" when nothing is.
std::string refused_source_raises() {
  // The unit tests run without the boot program: `random` gets its action,
  // with a spec whose argument takes any type.
  Cell v = *native::push(test::load("[value /seed /secure /only]"), ACT_random, TYPE_ACTION);
  Cell w = *intern_word("random");
  word::set(&w, &v);
  if (!report_of("random/secure 10").empty()) return "random/secure 10 raised before the filter";
  if (!refuse_getrandom()) return "the seccomp filter could not be installed";
  const char* const sources[] = {
      "random/secure 10",
      "random/secure -7",
      "random/secure 2.5",
      "random/secure $12.34",
      "random/secure 1-Jan-2020/10:00",
      "random/secure 1.2.3",
      "random/secure 3x4",
      "random/secure/only [a b c]",
  };
  std::string why;
  for (const char* source : sources) {
    std::string report = report_of(source);
    if (report.find("Internal Error") == std::string::npos ||
        report.find("the system's secure random source is unavailable") == std::string::npos ||
        report.find("not supported on your system") == std::string::npos) {
      why += std::string(source) + ": " + (report.empty() ? "no error" : report) + "\n";
    }
  }
  // A shuffle draws nothing into the series before the source answered.
  std::string shuffled = report_of("b: [1 2 3 4 5 6 7 8] random/secure b");
  if (shuffled.find("secure random source") == std::string::npos) why += "random/secure on a block: " + shuffled + "\n";
  Cell b = *intern_word("b");
  Cell* value = word::get(&b);
  if (test::molded(value) != "[1 2 3 4 5 6 7 8]") why += "the block was changed: " + test::molded(value) + "\n";
  return why;
}

}  // namespace

TEST(SecureRandom, ARefusedSourceRaisesInsteadOfSpinning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);  // the old loop spun for ever: a hang fails the test
        std::string why = refused_source_raises();
        std::fputs(why.c_str(), stderr);
        std::exit(why.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace secure_random_test
