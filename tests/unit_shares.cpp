// SPDX-License-Identifier: MIT
// Unit tests of what the server shares between clients: the rate limit
// behind the QUIC answers, and the choice of the place a newcomer takes
// when every child place is held.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "children.h"
#include "quic.h"

namespace {

constexpr int64_t second = 1000000000;

// Offers `rate` uses a second, evenly spaced, for `seconds`; counts those
// allowed.
long allowed_at(int64_t rate, int64_t interval, int64_t burst, int seconds) {
  int64_t due = 0;
  long allowed = 0;
  const int64_t gap = second / rate;
  for (int64_t now = second; now < second + seconds * second; now += gap) {
    if (!rate_allows(due, now, interval, burst)) continue;
    due = rate_after_use(due, now, interval);
    ++allowed;
  }
  return allowed;
}

// The cap holds at any offered rate: the burst, then exactly the rate. (A
// refill that rounded each turn down to whole milliseconds gave 18 a second
// above 1000 offered.)
TEST(RateLimit, TheRateHoldsWhateverIsOffered) {
  constexpr int64_t interval = second / 100, burst = 100;
  constexpr int seconds = 10;
  for (const int64_t offered : {150, 200, 1000, 3000, 100000, 1000000}) {
    SCOPED_TRACE(offered);
    const long allowed = allowed_at(offered, interval, burst, seconds);
    EXPECT_GE(allowed, burst + 100 * seconds - 100 - 2);
    EXPECT_LE(allowed, burst + 100 * seconds);
  }
  EXPECT_EQ(allowed_at(50, interval, burst, seconds), 50 * seconds)
      << "below the cap: all";
}

TEST(RateLimit, BurstThenOneAPerInterval) {
  constexpr int64_t interval = second / 25, burst = 32;
  int64_t due = 0;
  const int64_t now = 5 * second;
  int taken = 0;
  while (rate_allows(due, now, interval, burst) && taken < 1000) {
    due = rate_after_use(due, now, interval);
    ++taken;
  }
  EXPECT_EQ(taken, burst);
  EXPECT_FALSE(rate_allows(due, now + interval - 1, interval, burst));
  EXPECT_TRUE(rate_allows(due, now + interval, interval, burst));
  EXPECT_TRUE(rate_allows(due, now + 100 * second, interval, burst))
      << "idle: full again";
}

child_place place(int32_t pid, uint32_t addr, uint32_t order,
                  bool dying = false) {
  return child_place{pid, addr, order, dying};
}

// Which place a newcomer takes when all are held, or -1 for a refusal.
TEST(PlaceToFree, TheBusiestAddressGivesUpItsOldestPlace) {
  constexpr uint32_t a = 1, b = 2, c = 3;
  const struct {
    const char *name;
    std::vector<child_place> places;
    uint32_t newcomer;
    int expected;
  } cases[] = {
      {"a stranger takes the oldest of the only host",
       {place(10, a, 5), place(11, a, 3), place(12, a, 4)},
       b,
       1},
      {"the host itself is refused", {place(10, a, 5), place(11, a, 3)}, a, -1},
      {"one place fewer is fair enough: refused",
       {place(10, a, 1), place(11, a, 2), place(12, b, 3)},
       b,
       -1},
      {"two fewer: taken from the busiest",
       {place(10, a, 1), place(11, a, 2), place(12, a, 3), place(13, b, 4)},
       b,
       0},
      {"the busiest of several",
       {place(10, b, 1), place(11, a, 7), place(12, c, 2), place(13, a, 6),
        place(14, a, 9)},
       c,
       3},
      {"the order wraps: 0xfffffff0 is older than 2",
       {place(10, a, 2), place(11, a, 0xfffffff0u), place(12, a, 5)},
       b,
       1},
      {"dying places are neither counted nor taken",
       {place(10, a, 1, true), place(11, a, 2, true), place(12, a, 3),
        place(13, b, 4)},
       c,
       -1},
      {"free places are left out",
       {place(0, a, 1), place(11, a, 2), place(12, a, 3)},
       b,
       1},
      {"nothing held", {place(0, a, 1)}, b, -1},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(place_to_free(row.places.data(),
                            static_cast<int>(row.places.size()), row.newcomer),
              row.expected);
  }
}

// A record's status names the place of the child that wrote it beside the
// outcome, within the record's 16 bytes, and stays a valid int32.
TEST(PlaceTag, NamesThePlaceAndKeepsTheOutcome) {
  const struct {
    const char *name;
    int index;
    uint32_t order;
    int32_t outcome;
  } cases[] = {
      {"the first place", 0, 0, 0},
      {"the last place", place_slots - 1, 7, 3},
      {"order beyond its bits: its low bits", 5, 0x1234ff, 12},
      {"order at its wrap", 17, 0xffffffffu, 1},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    const int32_t status = place_tag(row.index, row.order) | row.outcome;
    EXPECT_GE(status, 0);
    uint32_t order_bits = 0;
    EXPECT_EQ(tagged_place(status, order_bits), row.index);
    EXPECT_EQ(order_bits, row.order & place_tag_order_mask);
    EXPECT_EQ(untagged_status(status), row.outcome);
  }
  uint32_t order_bits = 0;
  EXPECT_EQ(tagged_place(4, order_bits), -1) << "an untagged record: none";
}

// Repeated takeovers share the places evenly between hosts that all want
// more than their share, and never leave a host with none.
TEST(PlaceToFree, HostsThatWantMoreEndWithEvenShares) {
  constexpr int slots = 96;
  std::vector<child_place> places(slots);
  uint32_t order = 0;
  for (int i = 0; i < slots; ++i)
    places[static_cast<size_t>(i)] = place(100 + i, 1, order++);
  for (int round = 0; round < 1000; ++round) {
    const uint32_t newcomer = 2 + static_cast<uint32_t>(round % 3);
    const int i = place_to_free(places.data(), slots, newcomer);
    if (i < 0) continue;
    places[static_cast<size_t>(i)] = place(1000 + round, newcomer, order++);
  }
  int held[5] = {};
  for (const auto &p : places) ++held[p.addr];
  for (uint32_t host = 1; host <= 4; ++host) {
    SCOPED_TRACE(host);
    EXPECT_GE(held[host], slots / 4 - 1);
    EXPECT_LE(held[host], slots / 4 + 1);
  }
}

}  // namespace
