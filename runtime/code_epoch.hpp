// The code epoch: one counter that tells a compiled form of code (a compiled
// function body, a compiled PARSE rule) that code it was made from may have
// changed.
//
// A compiled form reads the cells of some blocks once, when it is made, and
// marks each such series as compiled (mark_compiled). Every writer into a
// block-like series (insert, append, change, poke, remove, clear, take,
// sort, reverse, swap, move, trim, bind, path sets, PARSE's changes of its
// input, ...) calls changed() with the series' node before it writes and
// again after: when the series is marked, the epoch moves on. A compiled
// form remembers the epoch it last checked its code at; when the epoch has
// moved, it compares its cells with the series' cells again (they may be
// unchanged: the epoch is one for all code) and goes on, or gives up the
// compiled form. Checked builds (QEL_CHECKS) also compare the cells when the
// epoch has not moved, so a writer that forgot to call changed() is caught.
//
// Blocks that only the evaluator's compiled units rely on are marked apart
// (mark_unit_code): a write into one leaves the epoch where it is and puts
// back only the units made from it (written, the evaluator's), which
// check their cells again at their next run. Binding a block's words to
// each new object (make's spec block) then costs the rest of the program
// nothing.
#pragma once

#include "runtime/memory.hpp"

namespace qel::code {

extern u32 epoch;

// Code that a compiled form relies on: writing into the series moves the epoch.
inline void mark_compiled(u32 node) { mem::buffer_of(node)->flags |= mem::SERIES_COMPILED; }
inline bool is_compiled(u32 node) { return (mem::buffer_of(node)->flags & mem::SERIES_COMPILED) != 0; }
// Code the units made from it rely on alone.
inline void mark_unit_code(u32 node) { mem::buffer_of(node)->flags |= mem::SERIES_UNIT_CODE; }

// A write into a series marked either way: the epoch moves, or the units
// made from it take its cells as changed (defined by the evaluator:
// eval/interpreter_compiled_compiler.cpp).
void written(u32 node);

// Called by every writer into a block-like series, before and after it writes.
inline void changed(u32 node) {
  if (node && (mem::buffer_of(node)->flags & (mem::SERIES_COMPILED | mem::SERIES_UNIT_CODE))) written(node);
}

}  // namespace qel::code
