// SPDX-License-Identifier: MIT
// The program's own allocator (malloc, free and their kin): an arena in the
// program's data for start-up, a mapping of its own for every allocation
// after it. The sanitizer builds keep theirs.
#ifndef NILBEACON_MEMORY_H
#define NILBEACON_MEMORY_H

// Start-up is over: later allocations no longer come from the arena, and
// the arena's pages that nothing holds are given back.
void end_startup_allocations();

#endif
