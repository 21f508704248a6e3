// SPDX-License-Identifier: MIT
// The C library's allocation calls, answered by the start-up heap
// (startup_heap.h says why). Linked into the daemon alone: the tests keep
// the C library's allocator.
#include <cstddef>

#include "startup_heap.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NILBEACON_OWN_ALLOCATOR 0  // the sanitizers bring their own
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define NILBEACON_OWN_ALLOCATOR 0
#endif
#endif
#ifndef NILBEACON_OWN_ALLOCATOR
#define NILBEACON_OWN_ALLOCATOR 1
#endif

#if NILBEACON_OWN_ALLOCATOR

void end_startup_allocations() { startup_heap::close_arena(); }

extern "C" {

void *malloc(size_t size) { return startup_heap::take(size); }
void free(void *p) { startup_heap::give_back(p); }
void *calloc(size_t count, size_t size) {
  return startup_heap::take_zeroed(count, size);
}
void *realloc(void *p, size_t size) { return startup_heap::resize(p, size); }
void *reallocarray(void *p, size_t count, size_t size) {
  return startup_heap::resize_array(p, count, size);
}
void *aligned_alloc(size_t align, size_t size) {
  return startup_heap::take_aligned(align, size);
}
void *memalign(size_t align, size_t size) {
  return startup_heap::take_rounded_alignment(align, size);
}
int posix_memalign(void **out, size_t align, size_t size) {
  return startup_heap::take_posix_aligned(out, align, size);
}
void *valloc(size_t size) { return startup_heap::take_page(size); }
void *pvalloc(size_t size) { return startup_heap::take_whole_pages(size); }
size_t malloc_usable_size(void *p) { return startup_heap::usable_size(p); }

}  // extern "C"

#else

void end_startup_allocations() {}

#endif
