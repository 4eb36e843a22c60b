// The routines the console's terminal (library/console/terminal*.qel)
// calls where its code needs what Qel has no way to do, or to do in time:
// the walks over the per-line row counts and heights, the rows of a long
// line, and the part of the console face a key repaints.
#pragma once

namespace qel::console {

// Wires the routines into the terminal's functions, once every library
// source has run.
void wire_terminal_routines();

}  // namespace qel::console
