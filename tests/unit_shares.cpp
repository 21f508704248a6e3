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

// Places are taken at 0 ms unless given; the newcomers come at `now`.
constexpr uint32_t now = 60000;
constexpr uint32_t young = now - held_long_ms + 1,
                   just_long = now - held_long_ms;

child_place place(int32_t pid, uint32_t addr, uint32_t order,
                  bool dying = false, uint32_t since_ms = 0) {
  return child_place{pid, addr, order, since_ms, dying};
}

child_place young_place(int32_t pid, uint32_t addr, uint32_t order) {
  return place(pid, addr, order, false, young);
}

// Which place a newcomer takes when all are held, or -1 for a refusal.
TEST(PlaceToFree, APlaceHeldLongIsGivenUpFairly) {
  constexpr uint32_t a = 1, b = 2, c = 3, d = 4;
  const struct {
    const char *name;
    std::vector<child_place> places;
    uint32_t newcomer;
    bool holder;
    int expected;
  } cases[] = {
      {"a stranger takes the oldest of the only host",
       {place(10, a, 5), place(11, a, 3), place(12, a, 4)},
       b,
       false,
       1},
      {"the host itself is refused",
       {place(10, a, 5), place(11, a, 3)},
       a,
       false,
       -1},
      {"two fewer: taken from the busiest, a holder too",
       {place(10, a, 1), place(11, a, 2), place(12, a, 3), place(13, b, 0)},
       b,
       true,
       0},
      {"one place fewer: the oldest of an address holding more",
       {place(10, a, 1), place(11, a, 2), place(12, b, 3), place(13, c, 0)},
       b,
       false,
       0},
      {"one place fewer, a holder: refused",
       {place(10, a, 1), place(11, a, 2), place(12, b, 3), place(13, c, 0)},
       b,
       true,
       -1},
      {"one place each: the oldest overall",
       {place(10, a, 4), place(11, b, 2), place(12, c, 3)},
       d,
       false,
       1},
      {"one place each, a holder: refused",
       {place(10, a, 4), place(11, b, 2), place(12, c, 3)},
       d,
       true,
       -1},
      {"never from an address holding no more than the newcomer",
       {place(10, a, 4), place(11, b, 2), place(12, c, 3), place(13, c, 5)},
       a,
       false,
       2},
      {"the busiest of several",
       {place(10, b, 1), place(11, a, 7), place(12, c, 2), place(13, a, 6),
        place(14, a, 9)},
       c,
       false,
       3},
      {"a young place is never given up: the busiest's oldest long one",
       {young_place(10, a, 1), place(11, a, 2), place(12, a, 3),
        place(13, b, 0)},
       c,
       false,
       1},
      {"a browser's young places: another address's long one",
       {young_place(10, a, 5), young_place(11, a, 6), young_place(12, a, 7),
        place(13, b, 3), place(14, c, 2)},
       d,
       false,
       4},
      {"held exactly long enough",
       {place(10, a, 1, false, just_long)},
       b,
       false,
       0},
      {"every place young: refused",
       {young_place(10, a, 1), young_place(11, a, 2), young_place(12, b, 3)},
       c,
       false,
       -1},
      {"the clock wraps: taken before it did, held long",
       {place(10, a, 1, false, 0xffffff00u)},
       b,
       false,
       0},
      {"the order wraps: 0xfffffff0 is older than 2",
       {place(10, a, 2), place(11, a, 0xfffffff0u), place(12, a, 5)},
       b,
       false,
       1},
      {"dying places are neither counted nor taken",
       {place(10, a, 1, true), place(11, a, 2, true), place(12, a, 3),
        place(13, c, 4)},
       b,
       false,
       2},
      {"free places are left out",
       {place(0, a, 1), place(11, a, 2), place(12, a, 3)},
       b,
       false,
       1},
      {"nothing held", {place(0, a, 1)}, b, false, -1},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    holder_table holders = {};
    if (row.holder) note_holder(holders, row.newcomer, now - 1);
    EXPECT_EQ(
        place_to_free(row.places.data(), static_cast<int>(row.places.size()),
                      holders, row.newcomer, now),
        row.expected);
  }
}

// Where no place is held long, a newcomer holding none so takes the oldest
// place of a holder however young: holders whose children ended at once and
// came back keep no place out of reach.
TEST(PlaceToFree, AHoldersYoungPlaceWhenNoneIsHeldLong) {
  constexpr uint32_t a = 1, b = 2, c = 3, d = 4;
  const struct {
    const char *name;
    std::vector<child_place> places;
    std::vector<uint32_t> holders;
    int expected;
  } cases[] = {
      {"the oldest of the holders' places",
       {young_place(10, a, 1), young_place(11, b, 2), young_place(12, c, 3)},
       {b, c},
       1},
      {"no holder: refused",
       {young_place(10, a, 1), young_place(11, b, 2)},
       {},
       -1},
      {"one held long comes first",
       {young_place(10, a, 1), place(11, b, 2)},
       {a},
       1},
      {"not for a newcomer holding a place long itself",
       {young_place(10, a, 1), place(11, d, 2)},
       {a},
       -1},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    holder_table holders = {};
    for (const uint32_t addr : row.holders) note_holder(holders, addr, now - 1);
    EXPECT_EQ(
        place_to_free(row.places.data(), static_cast<int>(row.places.size()),
                      holders, d, now),
        row.expected);
  }
}

// An address marked as a holder stays one for holder_wait_ms; every address
// of a /24 has a slot of its own, and another address in a slot takes it.
TEST(Holders, AMarkLastsItsWaitAndASlotKeepsTheLastOne) {
  const uint32_t lan = 0x0001a8c0;  // 192.168.1.0, network order
  const auto host = [&](uint32_t h) { return lan | (h << 24); };
  const struct {
    const char *name;
    std::vector<uint32_t> marked;  // at 1000 ms, in this order
    uint32_t asked;
    uint32_t at_ms;
    bool expected;
  } cases[] = {
      {"marked", {host(7)}, host(7), 1000, true},
      {"still, just before the wait ends",
       {host(7)},
       host(7),
       1000 + holder_wait_ms - 1,
       true},
      {"no more once it has", {host(7)}, host(7), 1000 + holder_wait_ms, false},
      {"another host is not", {host(7)}, host(8), 1000, false},
      {"every host of a /24 is remembered",
       {host(1), host(2), host(254), host(255)},
       host(1),
       2000,
       true},
      {"the same slot elsewhere: the last one marked keeps it",
       {host(7), host(7) ^ 0x00000100u ^ 0x01000000u},
       host(7),
       1000,
       false},
      {"nothing marked", {}, host(7), 1000, false},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.name);
    holder_table h = {};
    for (const uint32_t addr : row.marked) note_holder(h, addr, 1000);
    EXPECT_EQ(is_holder(h, row.asked, row.at_ms), row.expected);
  }
  for (uint32_t a = 0; a < 256; ++a)
    for (uint32_t b = a + 1; b < 256; ++b)
      ASSERT_NE(holder_slot(host(a)), holder_slot(host(b))) << a << " " << b;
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
    const int i = place_to_free(places.data(), slots, {}, newcomer, now);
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
