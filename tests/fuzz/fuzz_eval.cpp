// libFuzzer target over the evaluator: the fuzz bytes are read as choices in
// a small grammar of Qel code (literals of every kind, variables, series
// actions, math, control words, loops, functions that call each other, sort
// comparators, apply, objects and paths, calls through paths of objects with
// such calls among their arguments while the objects are replaced, set to
// other values and unset between them, objects made from a prototype whose
// methods are called through paths in a loop over them while one object's
// method is re-set, blocks run from more than one place or holding
// themselves, blocks held in words that natives walk again and again), and
// the program made is evaluated three times: untraced, traced (a trace run
// with a callback that does nothing, callbacks traced too) and under the
// reference evaluator (interp::reference), one of them (by the last byte)
// with the collector collecting at every allocation, for its first
// STRESS_CYCLES collections (the other two without it, for speed: a
// collection changes nothing a program can see but `stats`). The three runs must answer alike: each top-level statement's
// molded value, or its error's id, where, near and stack (every frame, with
// stack-trace 2), and the budget left after it, which shows how far a
// recursion went before it overflowed.
//
// Whatever the program, each run must end without crashing, raise errors
// only as Qel errors (caught here), and leave the arguments stack, the call
// stack, the PARSE stacks, the cycle stack and the trace state as it found
// them.
//
// Every block the grammar makes (bodies of functions and loops) and every
// open-ended loop begins with a call of `fuzz-tick`, which spends a budget
// of calls and watches the memory in use: past the budget, or past a bound
// of bytes, it raises an error at every call, so that loops that never end
// (a `foreach` over a series its body grows, recursion caught by `try`)
// stop, each level ending at its next call. The memory in use differs
// between the three runs, so a run that reached the bound of bytes is not
// compared. The counter, `fuzz-tick` and the other `fuzz-` words are words
// the grammar never writes; words that reach outside the process (files,
// `call`, `wait`, environment) are not in the grammar, nor values that
// differ between runs (`stats`, the answer of `recycle`).
//
// Hostile code: blocks that change under the native walking them (a paren
// clears, inserts into, removes from or re-sets the block that `do`, `try`,
// a loop, ... is evaluating, with `recycle` between), and break,
// continue, return, exit and throw from where C++ code runs Qel code (object
// bodies, sort comparators, PARSE actions and trace callbacks, the lexer's
// trace callback, on-change* and on-deep-change* handlers); operators whose
// right operand re-sets their word; trace runs whose callback raises,
// throws or breaks at one kind of event.
//
// Known faults: a production that reaches a fault found but not yet fixed is
// left out of the grammar until the fix lands, so that the smoke run stays
// green, and its input is kept in tests/fuzz/crashers. None at present.
//
// A crash report ends with the program that was running; QEL_FUZZ_PRINT=1
// prints each program on standard error before running it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "datatypes/context.hpp"
#include "datatypes/logic.hpp"
#include "datatypes/string.hpp"
#include "datatypes/symbol.hpp"
#include "datatypes/word.hpp"
#include "console/boot/boot.hpp"
#include "eval/lexer.hpp"
#include "eval/interpreter.hpp"
#include "eval/parse.hpp"
#include "runtime/actions.hpp"
#include "runtime/collector.hpp"
#include "runtime/cycles.hpp"
#include "runtime/error.hpp"
#include "runtime/roots.hpp"
#include "runtime/stack.hpp"
#include "runtime/startup.hpp"
#include "tests/fuzz/fuzz_program.hpp"

using namespace qel;
using fuzz::fail;
using fuzz::Reader;

namespace {

template <std::size_t N>
const char* one_of(Reader& r, const char* const (&table)[N]) {
  return table[r.pick(unsigned(N))];
}

// Literal values of every kind (in code, each evaluates to itself or close).
const char* const kLiterals[] = {
    "0", "1", "2", "3", "-1", "7", "255", "2147483647", "-2147483648", "1.5", "-0.0", "0.1",
    "1e308", "12:30", "-0:00:01.5", "0:00:02", "#\"a\"", "#\"^(00)\"", "#\"\xC3\xA9\"", "none",
    "true", "false", "'a", "'p", "/ref", "#iss", "%file.txt", "http://x.y/z", "\"\"", "\"ab\"",
    "\"h\xC3\xA9llo w\xC3\xB6rld\"", "\"A^(1F600)\"", "{multi^/line}", "[]",
    "[1 \"a\" [b] c]", "[a b c d e]", "[3 1 2 1]", "[1.5 -2 #\"x\" \"y\"]", "[[1 2] [3]]",
    "[(1 + 2) x]", "[a: 1 b: \"x\"]", "integer!", "string!", "block!", "word!", "float!",
};

// Series made fresh by the code (so that edits do not pile up in literals).
const char* const kSeries[] = {
    "copy [1 2 3]", "copy \"abc\"", "copy [a b [c d] \"e\"]", "make bitset! \"abc\"",
    "copy %a/b", "make string! 3", "make block! 2", "copy \"x^(10000)y\"", "tail copy [1 2]",
    "next copy \"ab\"", "copy/deep [[1] [2 [3]]]", "to paren! [1 x]", "make object! [a: 1 b: [2]]",
    "to typeset! [integer! string!]", "to block! \"1 a [b]\"",
};

const char* const kSmall[] = {"-1", "0", "1", "2", "3"};
const char* const kNumbers[] = {"0", "1", "-1", "3", "2147483647", "-2147483648", "1.5",
                                "-0.0", "1e308", "0.1", "0:00:02", "#\"a\""};
const char* const kOps[] = {"+", "-", "*", "/", "**", "=", "<>", "==", "<", ">", "<=",
                            ">=", "and", "or", "xor", "%", "=?"};
const char* const kTypes[] = {"integer!", "float!", "string!", "block!", "word!", "char!",
                              "logic!", "pair!", "tuple!", "binary!", "issue!", "file!",
                              "paren!", "path!", "hash!", "map!", "object!", "bitset!", "time!",
                              "date!", "money!", "tag!", "none!", "lit-word!", "set-word!",
                              "get-word!", "refinement!", "typeset!", "url!", "email!"};
const char* const kParseRules[] = {"[some skip]", "[to end]", "[any [\"a\" | skip]]",
                                   "[copy x to end (x)]", "[collect [keep skip]]",
                                   "[thru \"b\" end]", "[some [integer! | skip]]"};

// Calls: the word (with refinements) and its arguments: s a series, v any
// value, n a small integer, t a datatype, b a block of code, r PARSE rules,
// c a comparator.
struct Call {
  const char* word;
  const char* args;
};
const Call kCalls[] = {
    {"copy", "s"}, {"copy/deep", "s"}, {"copy/part", "sn"}, {"append", "sv"},
    {"append/only", "sv"}, {"append/dup", "svn"}, {"insert", "sv"}, {"insert/part", "svn"},
    {"change", "sv"}, {"change/part", "svn"}, {"remove", "s"}, {"remove/part", "sn"},
    {"take", "s"}, {"take/last", "s"}, {"take/part", "sn"}, {"clear", "s"}, {"head", "s"},
    {"tail", "s"}, {"next", "s"}, {"back", "s"}, {"skip", "sn"}, {"at", "sn"}, {"pick", "sn"},
    {"poke", "snv"}, {"find", "sv"}, {"find/last", "sv"}, {"select", "sv"}, {"reverse", "s"},
    {"sort", "s"}, {"sort/compare", "sc"}, {"sort/skip", "sn"}, {"sort/case", "s"},
    {"unique", "s"}, {"union", "ss"}, {"intersect", "ss"}, {"difference", "ss"},
    {"exclude", "ss"}, {"length?", "s"}, {"index?", "s"}, {"tail?", "s"}, {"trim", "s"},
    {"uppercase", "s"}, {"lowercase", "s"}, {"move", "ss"}, {"swap", "ss"}, {"put", "svv"},
    {"mold", "v"}, {"mold/all", "v"}, {"mold/flat", "v"}, {"form", "v"}, {"type?", "v"},
    {"reduce", "b"}, {"compose", "b"}, {"compose/deep", "b"}, {"do", "b"}, {"do", "v"},
    {"try", "b"}, {"try/all", "b"}, {"catch", "b"}, {"throw", "v"}, {"not", "v"},
    {"same?", "vv"}, {"equal?", "vv"}, {"strict-equal?", "vv"}, {"min", "vv"}, {"max", "vv"},
    {"negate", "v"}, {"absolute", "v"}, {"round", "v"}, {"to", "tv"}, {"make", "tv"},
    {"parse", "sr"}, {"construct", "b"}, {"transcode", "s"}, {"to-hex", "n"},
    {"shift", "vn"}, {"power", "vv"}, {"remainder", "vv"}, {"square-root", "v"}, {"exp", "v"},
    {"log-e", "v"}, {"sine", "v"}, {"even?", "v"}, {"zero?", "v"}, {"sign?", "v"},
    {"complement", "v"}, {"value?", "v"},
    {"new-line", "sv"}, {"unique/skip", "sn"}, {"(recycle none)", ""},
};
constexpr unsigned kCallCount = sizeof kCalls / sizeof kCalls[0];

// The program's variables; inside functions also their arguments.
const char* const kVars[] = {"a", "b", "c"};
const char* const kFnVars[] = {"a", "b", "c", "p", "q"};


// Loop counters k0, k1, ...: made at set-up, so that every input finds the
// global context as large as the one before did.
constexpr unsigned kCounters = 32;

class Gen {
 public:
  explicit Gen(Reader& r) : r_(r) {}

  // A block of one to three expressions.
  std::string block(int depth) {
    std::string out = "[fuzz-tick";
    unsigned n = 1 + r_.pick(3);
    for (unsigned k = 0; k < n && !r_.done(); ++k) out += " " + expr(depth + 1);
    return out + " ]";
  }

  std::string expr(int depth) {
    if (depth > 3 || r_.done()) return leaf();
    switch (r_.pick(30)) {
      case 0: case 1: case 2: return leaf();
      case 3: return std::string(var()) + ": " + expr(depth + 1);
      case 4: case 5: case 6: case 7: return call(depth);
      case 8: return "(" + expr(depth + 1) + " " + one_of(r_, kOps) + " " + expr(depth + 1) + ")";
      case 9: return std::string(one_of(r_, kNumbers)) + " " + one_of(r_, kOps) + " " +
                     one_of(r_, kNumbers);
      case 10: return control(depth);
      case 11: return loop(depth);
      case 12: return fn_call(depth);
      case 13: return path(depth);
      case 14: return "make object! [a: " + expr(depth + 1) + " f: func [p] " + block(depth) + "]";
      case 15:
        return "apply :" + fn() + " reduce [" + expr(depth + 1) + " " + expr(depth + 1) + "]";
      case 16: return "func [p q] " + block(depth);
      case 17: return "(" + expr(depth + 1) + " " + expr(depth + 1) + ")";
      case 18: return "reduce [" + expr(depth + 1) + " " + expr(depth + 1) + "]";
      case 19: return changing_block(depth);
      case 20: return transfer_from_callback(depth);
      case 21: return object_call(depth);
      case 22: return object_change(depth);
      case 23: return calls_across_changes(depth);
      case 24: return function_argument(depth);
      case 25: return r_.pick(2) ? operator_reset(depth) : raising_trace(depth);
      // At the top only: its loop run again by an enclosing loop or
      // function took minutes under the collector stress.
      case 26: return depth == 0 ? prototype_calls() : leaf();
      case 27: return shared_block(depth);
      case 28: return walked_block(depth);
      default: return one_of(r_, kSeries);
    }
  }

  // Function bodies may name their arguments.
  bool in_function = false;

 private:
  const char* var() { return in_function ? one_of(r_, kFnVars) : one_of(r_, kVars); }
  static std::string tick() { return "fuzz-tick "; }
  std::string fn() { return "f" + std::to_string(r_.pick(3)); }

  std::string leaf() {
    switch (r_.pick(4)) {
      case 0: return var();
      case 1: return one_of(r_, kSeries);
      default: return one_of(r_, kLiterals);
    }
  }

  std::string series(int depth) {
    switch (r_.pick(4)) {
      case 0: return var();
      case 1: return one_of(r_, kLiterals);
      case 2: return expr(depth + 1);
      default: return one_of(r_, kSeries);
    }
  }

  std::string comparator(int depth) {
    switch (r_.pick(3)) {
      case 0: return ":f0";
      case 1: return "func [p q] [p < q]";
      default: return "func [p q] " + block(depth);
    }
  }

  std::string call(int depth) {
    const Call& c = kCalls[r_.pick(kCallCount)];
    std::string out = c.word;
    for (const char* a = c.args; *a; ++a) {
      out += ' ';
      switch (*a) {
        case 's': out += series(depth); break;
        case 'n': out += one_of(r_, kSmall); break;
        case 't': out += one_of(r_, kTypes); break;
        case 'b': out += block(depth); break;
        case 'r': out += one_of(r_, kParseRules); break;
        case 'c': out += comparator(depth); break;
        default: out += expr(depth + 1); break;
      }
    }
    return out;
  }

  std::string fn_call(int depth) {
    switch (r_.pick(6)) {
      case 0: return "f0 " + expr(depth + 1) + " " + expr(depth + 1);
      case 1: return "f1 " + expr(depth + 1);
      case 2: return "f2 " + expr(depth + 1) + " " + expr(depth + 1);
      case 3: return "f2/r " + expr(depth + 1) + " " + expr(depth + 1);
      case 4: return "f2/s " + expr(depth + 1) + " " + expr(depth + 1) + " " + expr(depth + 1);
      default:
        return "f2/s/r " + expr(depth + 1) + " " + expr(depth + 1) + " " + expr(depth + 1);
    }
  }

  std::string path(int depth) {
    std::string v = var();
    switch (r_.pick(5)) {
      case 0: return v + "/1";
      case 1: return v + "/a";
      case 2: return v + "/1: " + expr(depth + 1);
      case 3: return v + "/a: " + expr(depth + 1);
      default: return v + "/(1 + 1)";
    }
  }

  std::string control(int depth) {
    switch (r_.pick(16)) {
      case 0: return "if " + expr(depth + 1) + " " + block(depth);
      case 1: return "either " + expr(depth + 1) + " " + block(depth) + " " + block(depth);
      case 2: return "unless " + expr(depth + 1) + " " + block(depth);
      case 3: return "any " + block(depth);
      case 4: return "all " + block(depth);
      case 5: return "case [" + expr(depth + 1) + " " + block(depth) + " true " + block(depth) + "]";
      case 6: {
        // (a word's value finds its case by the word, or by another
        // spelling of it; a case with no block after it answers none)
        std::string v = r_.pick(2) ? expr(depth + 1) : std::string("'") + "abB"[r_.pick(3)];
        return "switch " + v + " [1 " + block(depth) + " a b " + block(depth) + " \"ab\" " + block(depth) +
               " c]";
      }
      case 7: return "switch/default " + expr(depth + 1) + " [a " + block(depth) + "] " +
                     block(depth);
      case 8: return "catch [throw " + expr(depth + 1) + "]";
      case 9: return "break";
      case 10: return "continue";
      case 11: return in_function ? "return " + expr(depth + 1) : "exit";
      case 12: return "try " + block(depth);
      case 13: return "case/all [" + expr(depth + 1) + " " + block(depth) + "]";
      default: return case_walk(depth);
    }
  }

  // case with a literal block: conditions of any kind, each followed by a
  // block, a value or an expression of several cells (a false condition
  // passes over one cell of it), the last one perhaps without a branch.
  std::string case_walk(int depth) {
    std::string c = "case [";
    for (unsigned k = 1 + r_.pick(3); k > 0; --k) {
      c += expr(depth + 1) + " ";
      switch (r_.pick(4)) {
        case 0: c += leaf() + " "; break;
        case 1: c += expr(depth + 1) + " "; break;
        default: c += block(depth) + " "; break;
      }
    }
    if (r_.pick(4) == 0) c += expr(depth + 1);
    return c + "]";
  }

  // The words holding objects whose fields hold functions (made afresh
  // before each program), and what they are set to.
  std::string object_word() { return r_.pick(2) ? "o1" : "o2"; }
  std::string object_value(int depth) {
    std::string n = one_of(r_, kSmall);
    switch (r_.pick(5)) {
      case 0:
        return "make object! [a: " + n + " f: func [p] [reduce [" + n + " p]] g: func [p q] [reduce [p q " + n +
               "]] in: make object! [f: func [p] [reduce [p " + n + "]]]]";
      case 4:
        return "make object! [a: " + n + " f: func [p] [p] g: func [p q] [q] in: make object! [a: " + n +
               " f: func [p] [p]] on-change*: func [w o n] [x: reduce [w :o :n]]]";
      case 1:
        return "make object! [a: " + expr(depth + 1) + " f: func [p] " + block(depth) + " g: func [p q] " +
               block(depth) + " in: make object! [f: func [p] " + block(depth) + "]]";
      case 2: return "make " + object_word() + " [f: func [p] [reduce [p p " + n + "]]]";
      default: return object_word();
    }
  }

  // A call through a path of objects to a function; its arguments may be
  // such calls themselves (the path read for the outer call is its own).
  std::string object_call(int depth) {
    std::string o = object_word();
    if (depth > 5 || r_.done()) return o + "/a";
    switch (r_.pick(7)) {
      case 0: return o + "/f " + object_arg(depth);
      case 1: return o + "/g " + object_arg(depth) + " " + object_arg(depth);
      case 2: return o + "/in/f " + object_arg(depth);
      case 3: return o + "/f 1 + " + std::string(r_.pick(2) ? "length? " : "") + object_call(depth + 1);
      case 4: return r_.pick(2) ? o + "/a" : o + "/in/a - " + o + "/a";
      case 5: return o + "/f " + o + "/in/f " + object_arg(depth);
      default: return "first " + o + "/g " + object_call(depth + 1) + " " + object_arg(depth);
    }
  }
  std::string object_arg(int depth) { return r_.pick(3) ? object_call(depth + 1) : expr(depth + 1); }

  // An object word or field set to another object, a number, a function,
  // a value computed from fields, or unset.
  std::string object_change(int depth) {
    std::string o = object_word();
    switch (r_.pick(10)) {
      case 0: case 1: return o + ": " + object_value(depth);
      case 7: return o + "/a: " + (r_.pick(2) ? o + "/a + " + one_of(r_, kSmall) : expr(depth + 1));
      case 8: return o + "/in/a: " + (r_.pick(2) ? o + "/in/a * " + one_of(r_, kSmall) : expr(depth + 1));
      case 9: return o + "/in/a: " + o + "/a: " + object_arg(depth);
      case 2: return o + ": " + one_of(r_, kSmall);
      case 3: return "unset '" + o;
      case 4: return o + "/f: " + (r_.pick(2) ? ":f1" : one_of(r_, kSmall));
      case 5: return o + "/in: " + (r_.pick(2) ? object_value(depth) : "none");
      default: return "unset in " + o + " 'f";
    }
  }

  // The same calls run again after each change (the compiled code reused).
  std::string calls_across_changes(int depth) {
    std::string c = object_call(depth + 1);
    switch (r_.pick(3)) {
      case 0:
        return "(w: copy [] loop 3 [append/only w try [" + c + "] " + object_change(depth) + "] w)";
      case 1: return "(g: func [] [" + c + "] reduce [try [g] " + object_change(depth) + " try [g]])";
      default:
        return "(w: copy [] foreach x [1 2 3] [append/only w try [" + c + " " + object_call(depth + 1) + "] " +
               object_change(depth) + "] w)";
    }
  }

  // A function given as an argument and called through it, with other
  // functions (of other arguments, natives, actions) at later calls.
  std::string function_value() {
    static const char* const kFns[] = {":f1", ":f0", ":negate", ":length?", ":form", "func [x] [x]",
                                       "func [x /local y] [y: x reduce [y]]", "func [x [integer!]] [x + 1]",
                                       "func ['x] [x]", ":g", "func [x] [fuzz-tick x]"};
    return one_of(r_, kFns);
  }
  std::string function_argument(int depth) {
    std::string call = "(g: func [h p] [" + std::string(r_.pick(2) ? "reduce [h p h p]" : "h h p") + "] reduce [";
    for (unsigned k = 1 + r_.pick(3); k > 0; --k) call += "try [g " + function_value() + " " + expr(depth + 1) + "] ";
    return call + "])";
  }

  // Objects made from a prototype with methods (each object its own copies
  // of them, bound to it), the methods called through paths in a loop over
  // the objects (enough passes for the copies to run compiled), a method
  // re-set on one object, a field changed, the prototype's method replaced.
  // The code in the loop is chosen from fixed pieces: it runs many times.
  std::string prototype_calls() {
    static const char* const kBodies[] = {"[n: n + p n]", "[either p > n [n: p] [n: n - 1] n]", "[reduce [n p]]",
                                          "[fuzz-tick n: n * p]", "[if p = 0 [return n] p / n]"};
    static const char* const kChanges[] = {"", "if i = 2 [o/f: func [p] [p * 2]]", "if i = 2 [o/n: c]",
                                           "if i = 3 [pr/g: func [] [0]]", "if i = 2 [o/g: :f1]",
                                           "if i = 1 [o/n: 'x]", "if i = 2 [o/f: 5]"};
    std::string proto = std::string("pr: make object! [n: ") + one_of(r_, kSmall) + " f: func [p] " +
                        one_of(r_, kBodies) + " g: func [] [f 1 n] h: func [p /local t] [t: p either t > n [t] [g]]]";
    std::string change = one_of(r_, kChanges);
    auto call = [&] {
      switch (r_.pick(3)) {
        case 0: return std::string("o/f ") + one_of(r_, kSmall);
        case 1: return std::string("o/g");
        default: return std::string("o/h ") + one_of(r_, kSmall);
      }
    };
    std::string c1 = call(), c2 = call();
    return "(" + proto + " w: copy [] os: copy [] repeat i 3 [append os make pr [n: i]] loop 24 [repeat i 3 [o: pick os i " +
           change + " append/only w try [" + c1 + "] append/only w try [" + c2 + "]]] w)";
  }

  // Loops whose own count ends them; the budget ends the others (a body
  // can grow the series it walks, or call a function that calls it back).
  std::string loop(int depth) {
    std::string k = "k" + std::to_string(counter_++ % kCounters);
    switch (r_.pick(9)) {
      case 0: return "loop " + std::string(one_of(r_, kSmall)) + " " + block(depth);
      case 1: return "repeat i " + std::string(one_of(r_, kSmall)) + " " + block(depth);
      case 2: return "foreach v " + series(depth) + " " + block(depth);
      case 3: return "foreach [v w] " + series(depth) + " " + block(depth);
      case 4: return std::string("forall ") + var() + " " + block(depth);
      case 5: return "remove-each v " + series(depth) + " " + block(depth);
      case 6: return k + ": 0 while [" + tick() + "(" + k + ": " + k + " + 1) < 4] " + block(depth);
      case 7: return k + ": 0 until [" + tick() + k + ": " + k + " + 1 if " + k + " > 3 [break] " +
                     expr(depth + 1) + " " + k + " > 3]";
      default: return k + ": 0 forever [" + tick() + k + ": " + k + " + 1 if " + k + " > 3 [break] " +
                      expr(depth + 1) + "]";
    }
  }

  // A transfer of any kind (return only inside a function, where it has a
  // target more often than not).
  std::string transfer(int depth) {
    switch (r_.pick(7)) {
      case 0: return "break";
      case 1: return "break/return " + expr(depth + 1);
      case 2: return "continue";
      case 3: return "exit";
      case 4: return in_function ? "return " + expr(depth + 1) : "exit";
      case 5: return "throw " + expr(depth + 1);
      default:
        if (depth > 3) return "exit";
        return "do [make object! [t: " + transfer(depth + 1) + "]]";
    }
  }

  // Code that C++ runs, ending with a transfer, inside a loop, a catch, a
  // function or nothing.
  std::string transfer_from_callback(int depth) {
    std::string t = transfer(depth);
    std::string where;
    switch (r_.pick(10)) {
      case 0: where = "make object! [a: " + t + "]"; break;
      case 1: where = "do [make object! [a: 1 " + t + "]]"; break;
      case 2: where = "sort/compare " + series(depth) + " func [p q] [" + t + " p < q]"; break;
      case 3: where = "parse " + series(depth) + " [any [skip (" + t + ")]]"; break;
      case 4: where = "parse/trace [a 1] [some skip] func [e m r i s] [" + t + " true]"; break;
      case 5: where = "transcode/trace \"a [b] 1\" func [e i t l o] [" + t + " true]"; break;
      case 6:
        where = "(o: make object! [a: 1 on-change*: func [w o n] [" + t + "]] o/a: " +
                expr(depth + 1) + ")";
        break;
      case 7:
        where = "(o: make object! [a: copy [1] on-deep-change*: func [o w t a n i p] [" + t +
                "]] append o/a " + expr(depth + 1) + ")";
        break;
      case 8: where = "construct [a: " + t + "]"; break;
      default: where = "reduce [1 (make object! [" + t + "]) 2]"; break;
    }
    switch (r_.pick(4)) {
      case 0: return "loop 2 [" + where + "]";
      case 1: return "catch [" + where + "]";
      case 2: return "(g: func [] [" + where + " 5] g)";
      default: return where;
    }
  }

  // A block that its own code changes while a native walks it: a paren in it
  // clears, inserts into, removes from or re-sets the block (with recycle
  // between), and the walker goes on reading.
  std::string changing_block(int depth) {
    static const char* const kChanges[] = {
        "clear m", "clear next m", "insert m [(clear m) 1]", "append m [x: 1]", "remove m",
        "remove/part m 2", "take/last m", "m: copy []", "insert/dup m 1 20",
        "change m [(recycle) 2]", "append/dup m [(clear m)] 3", "clear head m"};
    static const char* const kWalkers[] = {
        "do m", "try m", "catch m", "loop 2 m", "if true m", "either false [] m",
        "parse [1 2] [any [skip m]]", "sort/compare [2 1 3] func [p q] m", "unless false m",
        "attempt m", "repeat i 2 m", "foreach v [1 2] m", "reduce m", "compose m", "any m",
        "all m", "do/next m 'x", "case m", "print m"};
    std::string change = one_of(r_, kChanges);
    std::string m = "m: copy [";
    unsigned n = 1 + r_.pick(4);
    unsigned at = r_.pick(n);
    for (unsigned k = 0; k < n; ++k) {
      if (k == at) m += " (" + change + " recycle " + expr(depth + 1) + ")";
      else m += " " + expr(depth + 1);
    }
    m += " ] ";
    // Walked again, the block runs compiled from its second walk on.
    std::string walker = one_of(r_, kWalkers);
    return "(" + m + (r_.pick(2) ? "loop 3 [" + walker + "]" : walker) + ")";
  }

  // An operator whose right operand re-sets the operator's word (to another
  // operator, a function, a value), with recycle after: the operator
  // reached applies, though nothing else may hold it any more. At the top,
  // in a function (compiled) and in a loop (its code reused).
  std::string operator_reset(int depth) {
    static const char* const kOperators[] = {
        "make op! :subtract", "make op! :add", "make op! func [x y] [reduce [x y]]",
        "make op! func [x y] [fuzz-tick x]", "make op! :f0", "make op! :append", ":f0", "none", "1"};
    std::string set = "op1: " + std::string(one_of(r_, kOperators));
    std::string right = "(op1: " + std::string(one_of(r_, kOperators)) + " recycle " +
                        (r_.pick(2) ? "loop 20 [copy [1 2 3]] " : "") + expr(depth + 1) + ")";
    std::string e = expr(depth + 1) + " op1 " + (r_.pick(2) ? right : expr(depth + 1) + " op1 " + right);
    switch (r_.pick(3)) {
      case 0: return "(" + set + " " + e + ")";
      case 1: return "(" + set + " g: func [] [" + e + "] g)";
      default: return "(w: copy [] loop 3 [" + set + " append/only w try [" + e + "]] w)";
    }
  }

  // A trace run whose callback raises, throws or breaks at one kind of
  // event: the run ends there, and nothing after it is traced.
  std::string raising_trace(int depth) {
    static const char* const kEvents[] = {"init", "end", "prolog", "epilog", "enter", "exit", "open", "return",
                                          "fetch", "push", "set", "call", "error", "throw", "catch", "expr"};
    static const char* const kRaises[] = {"do make error! \"from the callback\"", "1 / 0", "throw 1", "break"};
    std::string event = one_of(r_, kEvents);
    std::string only = r_.pick(2) ? "[" + event + "] " : "";
    std::string cb = "func [e c o v r f] [" + only + "if e = '" + event + " [" + one_of(r_, kRaises) + "] true]";
    std::string run = "do/trace " + block(depth) + " " + cb;
    switch (r_.pick(3)) {
      case 0: return "try [" + run + "]";
      case 1: return "catch [loop 2 [try [" + run + "]]]";
      default: return "(g: func [] [try [" + run + "] " + expr(depth + 1) + "] g)";
    }
  }

  // A block held in a word and run from more than one place: both blocks
  // of a conditional at each of a few levels, a block holding itself (its
  // last value, or the block of its own if), a paren holding itself twice.
  // The compiled form reads each such block once and enters it where it
  // comes again.
  std::string shared_block(int depth) {
    std::string body = block(depth);
    switch (r_.pick(4)) {
      case 0: {
        static const char* const kConds[] = {"'true", "'false", "'x", "to paren! [k0 < 2]"};
        return "(m: " + body + " loop " + std::to_string(1 + r_.pick(6)) + " [m: reduce ['either " +
               one_of(r_, kConds) + " m m]] k0: 0 loop 2 [k0: k0 + 1 do m])";
      }
      case 1: return "(m: copy " + body + " append/only m m loop 2 [do m])";
      case 2: return "(m: copy [fuzz-tick if " + expr(depth + 1) + "] append/only m m do m)";
      default: return "(m: to paren! [fuzz-tick] append/only m m append/only m m do m)";
    }
  }

  // A block held in a word and handed again and again to a native that
  // walks it or runs it (compiled from its second walk on), its words
  // changed between the walks: reduce, any, all, case, compose, rejoin,
  // do, a loop's body, a sort comparator that decides with case.
  std::string walked_block(int depth) {
    static const char* const kWalkers[] = {
        "reduce m", "any m", "all m", "case m", "case/all m", "compose m", "rejoin m", "do m",
        "foreach v [1 2] m", "sort/compare [3 1 2 1] func [p q] [case m]"};
    std::string m = "m: [";
    for (unsigned k = 1 + r_.pick(4); k > 0; --k) m += " " + expr(depth + 1) + (r_.pick(2) ? " " + block(depth) : "");
    m += " ] ";
    std::string walker = one_of(r_, kWalkers);
    std::string change = r_.pick(2) ? std::string(" ") + var() + ": " + expr(depth + 1) : "";
    return "(" + m + "w: copy [] loop 3 [append/only w try [" + walker + "]" + change + "] w)";
  }

  Reader& r_;
  unsigned counter_ = 0;
};

// Made once: the memory bound (what start-up left plus 4 MB), the budget's
// tick, the do-nothing trace callback, what each statement runs in, every
// word the programs set.
std::string setup() {
  std::string s = "a: b: c: g: m: o: p: q: i: v: w: x: o1: o2: op1: f0: f1: f2: fuzz-budget: none ";
  for (unsigned k = 0; k < kCounters; ++k) s += "k" + std::to_string(k) + ": ";
  return s + "0 " +
    "fuzz-memory: 4000000 + stats fuzz-memory-hit: false fuzz-out: none "
    "system/state/stack-trace: 2 "
    "system/state/callbacks/lexer?: system/state/callbacks/parse?: "
    "system/state/callbacks/sort?: system/state/callbacks/change?: "
    "system/state/callbacks/deep?: true "
    "fuzz-noop: func [event code offset value ref frame] [true] "
    "fuzz-tick: func [] [ "
    "  fuzz-budget: fuzz-budget - 1 "
    "  if fuzz-budget < 0 [do make error! \"fuzz budget spent\"] "
    "  if (stats) > fuzz-memory [fuzz-memory-hit: true do make error! \"fuzz budget spent\"]] "
    // A statement's outcome: its value molded, or its error's id, where,
    // near and stack (the whole length, the innermost calls), with the
    // budget left.
    "fuzz-run: func [code /local r e s] [ "
    "  either error? set/any 'r try/keep code [ "
    "    e: :r "
    "    s: either block? e/stack [reduce [length? e/stack mold/flat copy skip tail e/stack -12]] [e/stack] "
    "    append/only fuzz-out reduce [e/id e/where mold/flat e/near s fuzz-budget] "
    "  ] [append/only fuzz-out reduce [mold/all/flat get/any 'r fuzz-budget]]]";
}

// Run before each program: the budget, the variables and the counters set
// afresh (so that no run depends on the one before).
std::string prelude() {
  std::string s = "fuzz-budget: 400 fuzz-memory-hit: false fuzz-out: copy [] a: b: c: g: m: o: p: q: i: v: w: x: op1: none ";
  for (unsigned k = 0; k < kCounters; ++k) s += "k" + std::to_string(k) + ": ";
  return s + "0 "
    "o1: make object! [a: 1 f: func [p] [reduce [1 p]] g: func [p q] [reduce [p q 1]] "
    "  in: make object! [f: func [p] [reduce [p 1]]]] "
    "o2: make o1 [a: 2 f: func [p] [reduce [2 p]] in: make object! [f: func [p] [reduce [p 2]]]] ";
}

// The program running, for the crash report.
std::string g_program;

enum class Mode { untraced, traced, reference };
const char* const kModeNames[] = {"untraced", "traced", "reference"};

// What a run answered: the statements' outcomes molded, and whether the
// memory bound stopped it.
struct Outcome {
  std::string text;
  bool memory_hit = false;
};

const Cell* global_value(const char* name) {
  return context::word_cell(symbol::make(name), context::global);
}

// Loads the program (with the collector stress off: the lexer has a fuzzer of
// its own) and evaluates it in a try frame, the way the mode says (under the
// collector stress when asked); checks what it leaves, and answers the
// outcomes.
Outcome run(const std::string& program, Mode mode, bool stress) {
  stack::init();
  Cell* base = stack::base;
  stack::Frame* ctop = stack::ctop;
  std::size_t cells = roots::cells.size(), nodes = roots::nodes.size();
  {
    roots::LocalCell code, noop;
    stack::mark(intern_word("fuzz"), stack::FRAME_TRY);
    interp::reference = mode == Mode::reference;
    try {
      gc::stress = false;
      lexer::load_source(code.get(), program.data(), program.size());
      copy_cell(global_value("fuzz-noop"), noop.get());
      gc::stress = stress;
      gc::restart_stress();
      if (mode == Mode::traced) interp::trace_start(noop.get());
      try {
        interp::eval_block_or_throw(code.get(), false);
      } catch (...) {
        if (interp::trace_run) interp::trace_end();
        throw;
      }
      if (interp::trace_run) interp::trace_end();
      stack::unwind();
    } catch (const Transfer&) {
      runtime::rt.thrown = 0;
    }
    gc::stress = false;
    interp::reference = false;
  }
  fuzz::check_stacks(base, ctop, program);
  if (cycles::depth() != 0) fail("cycle stack not empty", program);
  if (roots::cells.size() != cells || roots::nodes.size() != nodes) fail("C++ roots not released", program);
  if (interp::trace || interp::trace_run) fail("trace left on", program);
  Outcome o;
  o.memory_hit = type_of(global_value("fuzz-memory-hit")) != TYPE_LOGIC ||
                 logic::flag(global_value("fuzz-memory-hit"));
  Cell out = *global_value("fuzz-out");
  Cell* v = stack::push_cell(&out);
  Cell* buf = stack::push();
  string::make_at(buf, 64, 1);
  actions::mold(v, buf, false, true, true, nullptr, 0x7FFFFFFF, 0);
  o.text = string::to_utf8(buf);
  stack::init();
  return o;
}

}  // namespace

// AddressSanitizer calls this before its report.
extern "C" void __asan_on_error() { std::fprintf(stderr, "program:\n%s\n", g_program.c_str()); }

// The most collections the stressed run makes. This runtime starts from
// source, not from a boot image, so each collection marks the whole library
// (some 25 ms in this build): an input allocating a lot took minutes under
// the stress and passed for a hang. Past them the run collects as without it.
constexpr u64 STRESS_CYCLES = 100;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool print = [] {
    gc::stress_limit = STRESS_CYCLES;
    runtime::init_for_tests();
    console::boot::run();
    run(setup(), Mode::untraced, false);
    const char* p = std::getenv("QEL_FUZZ_PRINT");
    return p && *p && *p != '0';
  }();
  if (size > 4096) return 0;
  Reader r{data, size};
  Gen gen(r);
  // The program first (each statement run by fuzz-run, so that an error
  // ends only that one), then three functions that may call each other (and
  // themselves), from what bytes are left.
  std::string main = "do [";
  for (unsigned k = 0; k < 12 && !r.done(); ++k) main += " fuzz-run [" + gen.expr(0) + "]";
  main += " ]";
  std::string program = prelude();
  gen.in_function = true;
  program += "f0: func [p q] " + gen.block(2) + " ";
  program += "f1: func [p] " + gen.block(2) + " ";
  program += "f2: func [p q /r /s x] " + gen.block(2) + " ";
  program += main;
  if (print) std::fprintf(stderr, "%s\n", program.c_str());
  g_program = program;
  Mode stressed = size ? Mode(data[size - 1] % 3) : Mode::untraced;
  Outcome first = run(program, Mode::untraced, stressed == Mode::untraced);
  for (Mode m : {Mode::traced, Mode::reference}) {
    Outcome o = run(program, m, stressed == m);
    if (first.memory_hit || o.memory_hit || o.text == first.text) continue;
    std::fprintf(stderr, "untraced:\n%s\n%s:\n%s\n", first.text.c_str(), kModeNames[int(m)], o.text.c_str());
    fail("the runs answer differently", program);
  }
  return 0;
}
