// SPDX-License-Identifier: MIT
// Where the program's large zero-filled buffers are placed.
#pragma once

// With a static C library the zero-filled data has an anonymous mapping
// anyway (the C library's own variables are there), and these buffers take
// their pages in it. With a shared one the program's own zero-filled data
// is small enough to end in the last page of its initialised data, and
// these buffers would give it a mapping of its own, one more for every fork
// to copy: there they go into the initialised data, costing the file their
// size, and pages never touched cost no memory either way.
#ifdef NILBEACON_STATIC_LIBC
#define NILBEACON_BUFFER
#else
#define NILBEACON_BUFFER __attribute__((section(".data")))
#endif
