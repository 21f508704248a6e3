// SPDX-License-Identifier: MIT
// The program's memory allocator, in place of the C library's.
//
// Start-up allocates a little that the C library then keeps for the life
// of the process (the account lookup's buffers and, where the name service
// switch runs, its state), and the C library's allocator would keep its
// heap, its metadata and its guard page mapped around it: mappings that the
// kernel copies again at every fork of the server. Here what start-up
// allocates comes from an arena inside the program's own data, and once
// start-up is over each allocation (a statistics line, a child's page) gets
// a mapping of its own that free unmaps at once. So the server holds no
// heap while it serves, and a fork copies no more than the least program of
// its shape would.

#include "memory.h"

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

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr size_t alignment = 16;  // that of max_align_t on every target
// Mappings are made in whole pages of this size; where the system's pages
// are larger, it rounds them up itself.
constexpr size_t page_size = 4096;

// What start-up leaves in it, holes included, measured: 1.4 KiB with musl,
// 6.6 KiB with static glibc, 9.8 KiB with glibc's name service switch.
// What does not fit gets a mapping of its own, like any later allocation.
constexpr size_t arena_size = 16 * 1024;

// In front of every block.
struct alignas(alignment) block_header {
  size_t size;      // usable bytes
  uint32_t before;  // in the arena: where the block below starts, or none;
                    // mapped: from the mapping's start to the block
  uint32_t state;
};
static_assert(sizeof(block_header) == alignment);
// Unlikely words rather than 0, 1, 2, so that a stray pointer is not taken
// for a mapping to unmap.
enum : uint32_t {
  arena_used = 0x6172656e,
  arena_freed = 0x66726565,
  mapped = 0x6d617070
};
constexpr uint32_t none = UINT32_MAX;

// Where the static forms already have an anonymous mapping for their
// zero-filled data, the arena extends it, in whole pages of its own: between
// the C library's variables that a child writes (its thread block, errno)
// it would spread them over one page more for every child to copy. The
// dynamic form has no such mapping: there the arena lies in the initialised
// data, whose mapping is there anyway, and costs the file its size instead.
#ifdef NILBEACON_STATIC_LIBC
alignas(page_size) unsigned char arena[arena_size];
#else
alignas(alignment)
    __attribute__((section(".data"))) unsigned char arena[arena_size];
#endif
size_t arena_top = 0;        // the arena below is taken
uint32_t arena_last = none;  // where the topmost block starts
bool arena_open = true;      // until start-up is over

constexpr size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

block_header *header_of(void *p) { return static_cast<block_header *>(p) - 1; }

bool in_arena(const void *p) {
  const auto *q = static_cast<const unsigned char *>(p);
  return q >= arena && q < arena + arena_size;
}

block_header *arena_block(uint32_t at) {
  return reinterpret_cast<block_header *>(arena + at);
}

uint32_t offset_of(const block_header *h) {
  return static_cast<uint32_t>(reinterpret_cast<const unsigned char *>(h) -
                               arena);
}

// The block just above h, or null when h is the topmost.
block_header *block_above(const block_header *h) {
  const uint32_t at = offset_of(h);
  for (uint32_t above = arena_last; above != none;) {
    block_header *a = arena_block(above);
    if (a->before == at) return a;
    above = a->before;
  }
  return nullptr;
}

void *arena_take(size_t size) {
  if (!arena_open) return nullptr;
  // The smallest freed block that is large enough, split if much larger:
  // start-up's passing allocations (a file's buffer) leave holes below what
  // it keeps.
  block_header *best = nullptr;
  for (uint32_t at = arena_last; at != none;) {
    block_header *h = arena_block(at);
    if (h->state == arena_freed && h->size >= size &&
        (best == nullptr || h->size < best->size))
      best = h;
    at = h->before;
  }
  if (best != nullptr) {
    if (best->size >= size + 2 * sizeof(block_header)) {
      auto *rest = reinterpret_cast<block_header *>(
          reinterpret_cast<unsigned char *>(best + 1) + size);
      rest->size = best->size - size - sizeof(block_header);
      rest->before = offset_of(best);
      rest->state = arena_freed;
      if (block_header *a = block_above(best)) a->before = offset_of(rest);
      best->size = size;
    }
    best->state = arena_used;
    return best + 1;
  }
  const size_t need = sizeof(block_header) + size;
  if (need > arena_size - arena_top) return nullptr;
  auto *h = reinterpret_cast<block_header *>(arena + arena_top);
  h->size = size;
  h->before = arena_last;
  h->state = arena_used;
  arena_last = static_cast<uint32_t>(arena_top);
  arena_top += need;
  return h + 1;
}

// A freed block joins its freed neighbours, and freed blocks at the top of
// the arena are taken back.
void arena_release(block_header *h) {
  h->state = arena_freed;
  block_header *a = block_above(h);
  if (a != nullptr && a->state == arena_freed) {
    h->size += sizeof(block_header) + a->size;
    if (block_header *above = block_above(a))
      above->before = offset_of(h);
    else
      arena_last = offset_of(h);
  }
  if (h->before != none && arena_block(h->before)->state == arena_freed) {
    block_header *below = arena_block(h->before);
    below->size += sizeof(block_header) + h->size;
    if (block_header *above = block_above(h))
      above->before = offset_of(below);
    else
      arena_last = offset_of(below);
  }
  while (arena_last != none) {
    block_header *top = arena_block(arena_last);
    if (top->state != arena_freed) break;
    arena_top = arena_last;
    arena_last = top->before;
  }
}

// A mapping of its own, the block aligned to `align` within it.
void *map_take(size_t size, size_t align) {
  const size_t room = sizeof(block_header) + align + size;
  if (size > SIZE_MAX - page_size - sizeof(block_header) - align) {
    errno = ENOMEM;
    return nullptr;
  }
  const size_t length = round_up(room, page_size);
  void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;  // errno is ENOMEM
  const auto at = reinterpret_cast<uintptr_t>(base);
  const uintptr_t p = round_up(at + sizeof(block_header), align);
  block_header *h = header_of(reinterpret_cast<void *>(p));
  h->size = length - (p - at);
  h->before = static_cast<uint32_t>(p - at);
  h->state = mapped;
  return reinterpret_cast<void *>(p);
}

void *take(size_t size, size_t align) {
  if (size > SIZE_MAX / 2) {
    errno = ENOMEM;
    return nullptr;
  }
  size = round_up(size == 0 ? 1 : size, alignment);
  if (align <= alignment) {
    if (void *p = arena_take(size)) return p;
    align = alignment;
  }
  return map_take(size, align);
}

void give_back(void *p) {
  block_header *h = header_of(p);
  if (in_arena(p)) {
    arena_release(h);
  } else if (h->state == mapped) {
    munmap(static_cast<unsigned char *>(p) - h->before, h->before + h->size);
  }
}

bool power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

void end_startup_allocations() {
  arena_open = false;
  // The whole pages above what start-up keeps go back to the system, so that
  // the server does not hold those that start-up used and gave back.
  const auto at = reinterpret_cast<uintptr_t>(arena);
  const uintptr_t from = round_up(at + arena_top, page_size);
  const uintptr_t to = (at + arena_size) / page_size * page_size;
  if (from < to)
    madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
}

extern "C" {

void *malloc(size_t size) { return take(size, alignment); }

void free(void *p) {
  if (p != nullptr) give_back(p);
}

void *calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = take(count * size, alignment);
  // A new mapping is zero already; arena space may have been used before.
  if (p != nullptr && in_arena(p)) memset(p, 0, count * size);
  return p;
}

void *realloc(void *p, size_t size) {
  if (p == nullptr) return malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  const size_t had = header_of(p)->size;
  if (size <= had) return p;
  void *q = malloc(size);
  if (q == nullptr) return nullptr;
  memcpy(q, p, had);
  free(p);
  return q;
}

void *reallocarray(void *p, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, count * size);
}

void *aligned_alloc(size_t align, size_t size) {
  if (!power_of_two(align)) {
    errno = EINVAL;
    return nullptr;
  }
  return take(size, align);
}

void *memalign(size_t align, size_t size) { return aligned_alloc(align, size); }

int posix_memalign(void **out, size_t align, size_t size) {
  if (!power_of_two(align) || align % sizeof(void *) != 0) return EINVAL;
  void *p = take(size, align);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void *valloc(size_t size) { return take(size, page_size); }

void *pvalloc(size_t size) {
  return take(round_up(size, page_size), page_size);
}

size_t malloc_usable_size(void *p) {
  return p != nullptr ? header_of(p)->size : 0;
}

}  // extern "C"

#else

void end_startup_allocations() {}

#endif
