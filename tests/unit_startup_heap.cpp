// SPDX-License-Identifier: MIT
// Unit tests of the start-up heap, called through its own names (this
// program keeps the C library's allocator): random sequences of every
// call, checked for alignment, overlap and contents, the arena empty once
// all is given back; then the calls' rules for odd sizes and alignments,
// and the pages given back at the end of start-up.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "startup_heap.h"

namespace {

namespace heap = startup_heap;

struct live_block {
  unsigned char *p;
  size_t size;
  unsigned char fill;
};

// No two live blocks overlap, and (with contents) every byte of each
// still holds its fill.
void check_blocks(const std::vector<live_block> &blocks, bool contents) {
  for (const live_block &b : blocks) {
    for (size_t i = 0; contents && i < b.size; ++i) {
      ASSERT_EQ(b.p[i], b.fill)
          << "byte " << i << " of a " << b.size << "-byte block changed";
    }
  }
  for (size_t i = 0; i < blocks.size(); ++i)
    for (size_t j = i + 1; j < blocks.size(); ++j) {
      const live_block &a = blocks[i], &b = blocks[j];
      ASSERT_TRUE(a.p + a.size <= b.p || b.p + b.size <= a.p)
          << a.size << " and " << b.size << " bytes overlap";
    }
}

// One random sequence of calls; every block is given back at its end.
void replay(uint32_t seed, int steps) {
  std::mt19937 random(seed);
  const auto below = [&random](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(random);
  };
  // Mostly the small sizes of start-up, now and then one past the arena.
  const auto any_size = [&]() -> size_t {
    switch (below(8)) {
      case 0:
        return 0;
      case 1:
        return below(heap::arena_size * 2);
      case 2:
        return below(4096);
      default:
        return below(300);
    }
  };
  std::vector<live_block> blocks;
  unsigned char next_fill = 1;
  const auto keep = [&](void *p, size_t size, size_t align) {
    ASSERT_NE(p, nullptr) << size << " bytes aligned to " << align;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u)
        << size << " bytes aligned to " << align;
    ASSERT_GE(heap::usable_size(p), size);
    auto *bytes = static_cast<unsigned char *>(p);
    memset(bytes, next_fill, size);
    blocks.push_back({bytes, size, next_fill});
    next_fill = static_cast<unsigned char>(next_fill % 250 + 1);
  };
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const size_t size = any_size();
    switch (below(blocks.empty() ? 4 : 8)) {
      case 0:
        keep(heap::take(size), size, heap::alignment);
        break;
      case 1: {
        auto *p = static_cast<unsigned char *>(heap::take_zeroed(size, 1));
        ASSERT_NE(p, nullptr);
        for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
        keep(p, size, heap::alignment);
        break;
      }
      case 2: {
        const size_t align = size_t{1} << (4 + below(9));  // 16 to 4096
        keep(heap::take_aligned(align, size), size, align);
        break;
      }
      case 3: {
        void *p = nullptr;
        const size_t align = sizeof(void *) << below(8);
        ASSERT_EQ(heap::take_posix_aligned(&p, align, size), 0);
        keep(p, size, align);
        break;
      }
      case 4:
      case 5: {
        const size_t at = below(blocks.size());
        heap::give_back(blocks[at].p);
        blocks.erase(blocks.begin() + static_cast<ptrdiff_t>(at));
        break;
      }
      default: {
        const size_t at = below(blocks.size());
        const live_block old = blocks[at];
        const size_t grown = size == 0 ? 1 : size;
        auto *p = static_cast<unsigned char *>(heap::resize(old.p, grown));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % heap::alignment, 0u);
        const size_t kept = std::min(old.size, grown);
        for (size_t i = 0; i < kept; ++i)
          ASSERT_EQ(p[i], old.fill) << "byte " << i << " lost in realloc";
        blocks.erase(blocks.begin() + static_cast<ptrdiff_t>(at));
        keep(p, grown, heap::alignment);
        break;
      }
    }
    check_blocks(blocks, step % 25 == 0);
    if (::testing::Test::HasFatalFailure()) return;
  }
  check_blocks(blocks, true);
  for (const live_block &b : blocks) heap::give_back(b.p);
}

TEST(StartupHeap, TheArenaGivesBackOnlyFromTheTop) {
  void *a = heap::take(100), *b = heap::take(100), *c = heap::take(100);
  ASSERT_TRUE(heap::in_arena(a) && heap::in_arena(b) && heap::in_arena(c))
      << "the arena is open until close_arena";
  const size_t all = heap::arena_in_use();
  heap::give_back(b);
  EXPECT_EQ(heap::arena_in_use(), all) << "a hole below the top stays";
  heap::give_back(c);
  EXPECT_LT(heap::arena_in_use(), all);
  EXPECT_GT(heap::arena_in_use(), 0u);
  heap::give_back(a);
  EXPECT_EQ(heap::arena_in_use(), 0u);
  // A block larger than the arena is a mapping even while it is open.
  void *big = heap::take(heap::arena_size);
  ASSERT_NE(big, nullptr);
  EXPECT_FALSE(heap::in_arena(big));
  heap::give_back(big);
  heap::give_back(nullptr);
}

// What each call answers for the sizes and alignments that need a rule.
TEST(StartupHeap, OddSizesAndAlignmentsAnswerAsTheCLibraryDoes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const struct {
    const char *call;
    void *(*take)(size_t, size_t);
    size_t align, size;
    size_t aligned_to;  // 0: fails
    int error;
  } cases[] = {
      {"memalign(24, 100)", heap::take_rounded_alignment, 24, 100, 32, 0},
      {"memalign(3, 100)", heap::take_rounded_alignment, 3, 100, 16, 0},
      {"memalign(0, 100)", heap::take_rounded_alignment, 0, 100, 16, 0},
      {"memalign(4097, 10)", heap::take_rounded_alignment, 4097, 10, 8192, 0},
      {"memalign(2^62, 10)", heap::take_rounded_alignment, size_t{1} << 62, 10,
       0, EINVAL},
      {"aligned_alloc(24, 100)", heap::take_aligned, 24, 100, 0, EINVAL},
      {"aligned_alloc(64, 100)", heap::take_aligned, 64, 100, 64, 0},
      {"aligned_alloc(16, SIZE_MAX)", heap::take_aligned, 16, SIZE_MAX, 0,
       ENOMEM},
      {"aligned_alloc(4096, SIZE_MAX - 100)", heap::take_aligned, 4096,
       SIZE_MAX - 100, 0, ENOMEM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call);
    errno = 0;
    void *p = c.take(c.align, c.size);
    if (c.aligned_to == 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.aligned_to, 0u);
    EXPECT_GE(heap::usable_size(p), c.size);
    heap::give_back(p);
  }

  const struct {
    const char *call;
    size_t size;
    size_t usable;  // at least; 0: fails with ENOMEM
  } page_cases[] = {
      {"pvalloc(1)", 1, page},
      {"pvalloc(page + 1)", page + 1, 2 * page},
      {"pvalloc(SIZE_MAX - 100)", SIZE_MAX - 100, 0},
      {"pvalloc(SIZE_MAX)", SIZE_MAX, 0},
  };
  for (const auto &c : page_cases) {
    SCOPED_TRACE(c.call);
    errno = 0;
    void *p = heap::take_whole_pages(c.size);
    if (c.usable == 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(errno, ENOMEM);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
    EXPECT_GE(heap::usable_size(p), c.usable);
    heap::give_back(p);
  }

  void *p = heap::take_page(10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u) << "valloc";
  heap::give_back(p);

  void *out = &out;
  EXPECT_EQ(heap::take_posix_aligned(&out, 24, 10), EINVAL);
  EXPECT_EQ(heap::take_posix_aligned(&out, 4, 10), EINVAL);
  EXPECT_EQ(heap::take_posix_aligned(&out, 16, SIZE_MAX), ENOMEM);
  EXPECT_EQ(out, &out) << "a failed posix_memalign leaves its result";

  errno = 0;
  EXPECT_EQ(heap::take_zeroed(SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(errno, ENOMEM) << "calloc overflow";
  errno = 0;
  EXPECT_EQ(heap::resize_array(nullptr, SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(errno, ENOMEM) << "reallocarray overflow";
  void *q = heap::take(10);
  EXPECT_EQ(heap::resize(q, 0), nullptr) << "realloc to 0 frees";
  EXPECT_EQ(heap::arena_in_use(), 0u);
}

// The pages given back at the end of start-up lie within the arena's free
// part, on a kernel of any page size.
TEST(StartupHeap, PagesGivenBackStayInsideTheRange) {
  constexpr uintptr_t k = 1024;
  const struct {
    uintptr_t from, to, page;
    uintptr_t first, last;  // equal: nothing
  } cases[] = {
      {4 * k, 68 * k, 4 * k, 4 * k, 68 * k},
      {5 * k, 68 * k, 4 * k, 8 * k, 68 * k},
      {5 * k, 68 * k, 16 * k, 16 * k, 64 * k},
      {5 * k, 68 * k, 64 * k, 0, 0},  // less than one whole page of 64 KiB
      {64 * k, 192 * k, 64 * k, 64 * k, 192 * k},
      {65 * k, 200 * k, 64 * k, 128 * k, 192 * k},
      {8 * k, 8 * k, 4 * k, 0, 0},
      {UINTPTR_MAX - 10, UINTPTR_MAX, 4 * k, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.from / k) + " KiB to " +
                 std::to_string(c.to / k) + " KiB, pages of " +
                 std::to_string(c.page / k) + " KiB");
    const heap::page_range r = heap::whole_pages(c.from, c.to, c.page);
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.last, c.last);
  }
}

// Last, as it closes the arena. The arena open (start-up), then closed: the
// same sequences, and each leaves the arena as empty as it found it.
TEST(StartupHeap, RandomSequencesKeepBlocksApartAlignedAndWhole) {
  for (const bool open : {true, false}) {
    if (!open) heap::close_arena();
    for (const uint32_t seed : {1u, 2u, 3u, 42u, 2027u, 65521u}) {
      SCOPED_TRACE(std::string(open ? "arena open" : "arena closed") +
                   ", seed " + std::to_string(seed));
      replay(seed, 400);
      if (HasFatalFailure()) return;
      EXPECT_EQ(heap::arena_in_use(), 0u);
    }
  }
  // Once closed, every block is a mapping of its own.
  void *p = heap::take(10);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(heap::in_arena(p));
  heap::give_back(p);
  EXPECT_EQ(heap::arena_in_use(), 0u);
}

}  // namespace
