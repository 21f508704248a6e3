// SPDX-License-Identifier: MIT
// The program's memory allocator, in place of the C library's.
//
// Start-up allocates a little that the C library then keeps for the life
// of the process (the account lookup's buffers and, where the name service
// switch runs, its state), and the C library's allocator would keep its
// heap, its metadata and its guard page mapped around it: mappings that the
// kernel copies again at every fork of the server (measured after
// start-up: musl 3 more, dynamic glibc one more, a `[heap]`). Here what
// start-up allocates comes from an arena in the program's own data; any
// later block, and one that does not fit, gets a mapping of its own that
// free unmaps. Nothing is allocated while serving, so the server holds no
// heap, and a fork copies no more than the least program of its shape.
//
// The arena only grows: a freed block goes back when it is the topmost
// (with the freed ones below it), and is not reused otherwise.
#ifndef NILBEACON_STARTUP_HEAP_H
#define NILBEACON_STARTUP_HEAP_H

#include <cstddef>
#include <cstdint>

namespace startup_heap {

constexpr size_t alignment = 16;  // that of max_align_t on every target

// The top of the arena once start-up is over, holes included, measured:
// 1.4 KiB with musl, 8.0 KiB with static glibc and 14.2 KiB with the
// dynamic form (an address, the account looked up), 21.6 KiB when the
// address is a name to resolve. Pages never touched cost nothing, and those
// above the top go back when start-up is over.
constexpr size_t arena_size = 64 * 1024;

// The C library's calls, each with its own rules for sizes and alignments.
// On failure null (or the error number) with errno as the C library sets it.
[[nodiscard]] void *take(size_t size);                       // malloc
void give_back(void *p);                                     // free
[[nodiscard]] void *take_zeroed(size_t count, size_t size);  // calloc
[[nodiscard]] void *resize(void *p, size_t size);            // realloc
[[nodiscard]] void *resize_array(void *p, size_t count, size_t size);
[[nodiscard]] void *take_aligned(size_t align, size_t size);  // aligned_alloc
[[nodiscard]] void *take_rounded_alignment(size_t align,
                                           size_t size);  // memalign
[[nodiscard]] int take_posix_aligned(void **out, size_t align, size_t size);
[[nodiscard]] void *take_page(size_t size);         // valloc
[[nodiscard]] void *take_whole_pages(size_t size);  // pvalloc
[[nodiscard]] size_t usable_size(const void *p);

// Ends start-up: later blocks are mappings, and the arena's whole pages
// above what start-up keeps go back to the system.
void close_arena();

// For the tests: the arena's bytes below its top, and whether p is in it.
[[nodiscard]] size_t arena_in_use();
[[nodiscard]] bool in_arena(const void *p);

// The whole pages of [from, to) to give back: [first, last), empty when
// first == last. Rounded inward, so that on a kernel with pages larger
// than the arena's alignment no byte outside the range is discarded.
struct page_range {
  uintptr_t first, last;
};
[[nodiscard]] constexpr page_range whole_pages(uintptr_t from, uintptr_t to,
                                               uintptr_t page) {
  const uintptr_t first = (from + page - 1) / page * page;
  const uintptr_t last = to / page * page;
  if (from > UINTPTR_MAX - (page - 1) || first >= last) return {0, 0};
  return {first, last};
}

}  // namespace startup_heap

// Called once start-up is over; nothing where the C library's allocator
// is in use (the sanitizer builds).
void end_startup_allocations();

#endif
