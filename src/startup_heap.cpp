// SPDX-License-Identifier: MIT
#include "startup_heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "buffers.h"

namespace startup_heap {
namespace {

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

// The smallest page of any target. The arena is one of the large buffers
// (buffers.h), in whole pages of its own: so it does not spread the C
// library's variables that a child writes (its thread block, errno) over
// one page more for every child to copy, and the pages start-up never
// touches cost nothing.
constexpr size_t smallest_page = 4096;
alignas(smallest_page) NILBEACON_BUFFER unsigned char arena[arena_size];
size_t arena_top = 0;        // the arena below is taken
uint32_t arena_last = none;  // where the topmost block starts
bool arena_open = true;      // until start-up is over

// The largest alignment asked of a mapping: its offset to the block is
// kept in 32 bits.
constexpr size_t largest_alignment = size_t{1} << 30;

size_t page_size() {
  static size_t size = 0;
  if (size == 0) {
    const long got = sysconf(_SC_PAGESIZE);
    size = got > 0 ? static_cast<size_t>(got) : smallest_page;
  }
  return size;
}

constexpr size_t round_up(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

bool power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

block_header *header_of(void *p) { return static_cast<block_header *>(p) - 1; }
const block_header *header_of(const void *p) {
  return static_cast<const block_header *>(p) - 1;
}

block_header *arena_block(uint32_t at) {
  return reinterpret_cast<block_header *>(arena + at);
}

void *arena_take(size_t size) {
  const size_t need = sizeof(block_header) + size;
  if (!arena_open || need > arena_size - arena_top) return nullptr;
  block_header *h = arena_block(static_cast<uint32_t>(arena_top));
  h->size = size;
  h->before = arena_last;
  h->state = arena_used;
  arena_last = static_cast<uint32_t>(arena_top);
  arena_top += need;
  return h + 1;
}

void arena_release(block_header *h) {
  h->state = arena_freed;
  while (arena_last != none && arena_block(arena_last)->state == arena_freed) {
    arena_top = arena_last;
    arena_last = arena_block(arena_last)->before;
  }
}

// A mapping of its own, the block aligned to `align` within it.
void *map_take(size_t size, size_t align) {
  const size_t page = page_size();
  if (align > largest_alignment ||
      size > SIZE_MAX - page - sizeof(block_header) - align) {
    errno = ENOMEM;
    return nullptr;
  }
  const size_t length = round_up(sizeof(block_header) + align + size, page);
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

// align: a power of two.
void *take_with(size_t size, size_t align) {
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

}  // namespace

bool in_arena(const void *p) {
  const auto *q = static_cast<const unsigned char *>(p);
  return q >= arena && q < arena + arena_size;
}

size_t arena_in_use() { return arena_top; }

void *take(size_t size) { return take_with(size, alignment); }

void give_back(void *p) {
  if (p == nullptr) return;
  block_header *h = header_of(p);
  if (in_arena(p))
    arena_release(h);
  else if (h->state == mapped)
    munmap(static_cast<unsigned char *>(p) - h->before, h->before + h->size);
}

void *take_zeroed(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = take_with(count * size, alignment);
  // A new mapping is zero already; arena space may have been used before.
  if (p != nullptr && in_arena(p)) memset(p, 0, count * size);
  return p;
}

void *resize(void *p, size_t size) {
  if (p == nullptr) return take(size);
  if (size == 0) {
    give_back(p);
    return nullptr;
  }
  const size_t had = header_of(p)->size;
  if (size <= had) return p;
  void *q = take(size);
  if (q == nullptr) return nullptr;
  memcpy(q, p, had);
  give_back(p);
  return q;
}

void *resize_array(void *p, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return resize(p, count * size);
}

void *take_aligned(size_t align, size_t size) {
  if (!power_of_two(align)) {
    errno = EINVAL;
    return nullptr;
  }
  return take_with(size, align);
}

// As the C libraries do: an alignment that is not a power of two is
// rounded up to the next one.
void *take_rounded_alignment(size_t align, size_t size) {
  if (align > largest_alignment) {
    errno = EINVAL;
    return nullptr;
  }
  size_t rounded = alignment;
  while (rounded < align) rounded *= 2;
  return take_with(size, rounded);
}

int take_posix_aligned(void **out, size_t align, size_t size) {
  if (!power_of_two(align) || align % sizeof(void *) != 0) return EINVAL;
  const int saved = errno;
  void *p = take_with(size, align);
  if (p == nullptr) {
    errno = saved;
    return ENOMEM;
  }
  *out = p;
  return 0;
}

void *take_page(size_t size) { return take_with(size, page_size()); }

void *take_whole_pages(size_t size) {
  const size_t page = page_size();
  if (size > SIZE_MAX - (page - 1)) {
    errno = ENOMEM;
    return nullptr;
  }
  return take_with(round_up(size, page), page);
}

size_t usable_size(const void *p) {
  return p != nullptr ? header_of(p)->size : 0;
}

void close_arena() {
  arena_open = false;
  // The whole pages above what start-up keeps go back to the system, so that
  // the server does not hold those that start-up used and gave back.
  const auto at = reinterpret_cast<uintptr_t>(arena);
  const page_range r =
      whole_pages(at + arena_top, at + arena_size, page_size());
  if (r.first != r.last)
    madvise(reinterpret_cast<void *>(r.first), r.last - r.first, MADV_DONTNEED);
}

}  // namespace startup_heap
