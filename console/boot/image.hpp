// The boot image: the memory region and the C++ state (platform/
// image_state.hpp) as start-up leaves them once the library has run, saved
// by the build into the executable (its section ".qel.image") and taken
// back at start instead of running the library again.
//
// What start-up takes from the process (the command line, the environment,
// the current directory) is set after the image, in every process, and so
// is never part of it. An image is taken only when it comes from this very
// link (the build identity), was made under the same C library, with the
// same memory layout; its bytes are checked whole before anything of it is
// used. Any other image is refused and start-up runs the library from the
// boot data. A start that takes the image skips runtime-init but its
// process steps (runtime/startup.hpp): the image holds what the rest left,
// which depends on nothing but the build.
#pragma once

namespace qel::console::boot::image {

// Whether the build asked this process to make the image
// (config::MAKE_IMAGE_ENV) and the executable has none yet: it then starts
// from the boot data.
bool making();
// Making: notes the executable's writable data as the process found it,
// before runtime-init, so that every global runtime-init and the library
// change must be declared.
void note_process_start();
// Making: notes the executable's writable data where a start from the
// image and one from the boot data part: runtime-init's process steps have
// run, the rest of it not yet.
void note_before_init_core();
// Making: notes what runtime-init left, before the library runs, and
// checks that the rest of runtime-init changed no global declared skipped
// (a start from the image would not set it).
void note_start();
// Making: once the library has run, checks that every global start-up
// changed is declared, writes the image to the file the build named and
// ends the process (status 0, or 1 with a message on failure).
[[noreturn]] void make_and_exit();

// Takes the executable's image when there is one this process may use:
// the region and the C++ state are then as the library left them. False
// (nothing changed) when there is none, it is refused, or the environment
// asks for the boot data.
bool load();

}  // namespace qel::console::boot::image
