// SPDX-License-Identifier: MIT
// Unit tests of the addresses that have proven themselves with a TCP
// connection: which share an Initial from an address draws on, and how the
// bounded table of proofs is kept up and given up.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quic.h"

namespace {

constexpr int64_t second = 1000000000;
constexpr int64_t proof_s = quic_proof_ns / second;

// A table holding `proofs` (address, second) and free entries after them.
proven_addresses table(const std::vector<quic_proof> &proofs) {
  proven_addresses t{};
  for (size_t i = 0; i < proofs.size(); ++i) t.entry[i] = proofs[i];
  return t;
}

// The table full of addresses 1000 and up, proven in seconds 100 and up
// (the first proven longest ago).
proven_addresses full_table() {
  proven_addresses t{};
  for (int i = 0; i < quic_proven; ++i)
    t.entry[i] = {static_cast<uint32_t>(1000 + i), 100 + i};
  return t;
}

TEST(ProvenShare, AnInitialDrawsOnTheShareItsAddressHasEarned) {
  const struct {
    const char *name;
    proven_addresses proven;
    uint32_t addr;
    int64_t now_s;
    quic_share expected;
  } cases[] = {
      {"nothing proven", table({}), 7, 50, quic_share::budget},
      {"proven this second", table({{7, 50}}), 7, 50, quic_share::proven},
      {"proven a moment ago", table({{7, 50}}), 7, 50 + proof_s - 1,
       quic_share::proven},
      {"the proof has lapsed", table({{7, 50}}), 7, 50 + proof_s,
       quic_share::budget},
      {"another address proven", table({{8, 50}}), 7, 50, quic_share::budget},
      {"among others", table({{8, 50}, {9, 60}, {7, 70}}), 7, 80,
       quic_share::proven},
      {"the last entry of a full table", full_table(), 1000 + quic_proven - 1,
       200, quic_share::proven},
      {"address 0 is never proven", table({}), 0, 50, quic_share::budget},
      {"early after boot", table({{7, 0}}), 7, 0, quic_share::proven},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(share_of(c.proven, c.addr, c.now_s * second + second / 2),
              c.expected);
  }
}

// Where a proof is written: the address's own entry, else the first free
// one, else the one proven longest ago; nothing else changes.
TEST(ProvenShare, AProofTakesItsOwnEntryAFreeOneOrTheOldest) {
  proven_addresses lapsed = full_table();
  lapsed.entry[5].at_s = 1;  // long lapsed: the oldest whatever its place
  proven_addresses freed = full_table();
  freed.entry[9] = {0, 0};  // free, though later entries are older
  for (int i = 10; i < quic_proven; ++i) freed.entry[i].at_s = 50;
  const struct {
    const char *name;
    proven_addresses before;
    uint32_t addr;
    int64_t now_s;
    int entry;  // where it is written
  } cases[] = {
      {"the first into an empty table", table({}), 7, 10, 0},
      {"after the taken ones", table({{8, 9}, {9, 9}}), 7, 10, 2},
      {"its own entry, renewed", table({{8, 9}, {7, 3}, {9, 9}}), 7, 10, 1},
      {"a full table: the one proven longest ago", full_table(), 7, 500, 0},
      {"a full table: its own entry", full_table(), 1000 + 40, 500, 40},
      {"a lapsed proof goes first", lapsed, 7, 500, 5},
      {"a free entry before any taken one", freed, 7, 500, 9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    proven_addresses after = c.before;
    record_proof(after, c.addr, c.now_s * second + 123);
    for (int i = 0; i < quic_proven; ++i) {
      SCOPED_TRACE(i);
      if (i == c.entry) {
        EXPECT_EQ(after.entry[i].addr, c.addr);
        EXPECT_EQ(after.entry[i].at_s, c.now_s);
      } else {
        EXPECT_EQ(after.entry[i].addr, c.before.entry[i].addr);
        EXPECT_EQ(after.entry[i].at_s, c.before.entry[i].at_s);
      }
    }
    EXPECT_EQ(share_of(after, c.addr, c.now_s * second), quic_share::proven);
  }
}

// More addresses than entries: each newcomer pushes out the one proven
// longest ago, so a host that proves itself less often than quic_proven
// others is out until its next connection.
TEST(ProvenShare, MoreAddressesThanEntriesPushTheQuietestOut) {
  proven_addresses t{};
  constexpr uint32_t ordinary = 7;
  record_proof(t, ordinary, 1 * second);
  for (int i = 0; i < quic_proven - 1; ++i)
    record_proof(t, static_cast<uint32_t>(100 + i), 2 * second);
  EXPECT_EQ(share_of(t, ordinary, 3 * second), quic_share::proven)
      << "the table just full";
  record_proof(t, 99, 3 * second);
  EXPECT_EQ(share_of(t, ordinary, 3 * second), quic_share::budget)
      << "one more pushes the quietest out";
  record_proof(t, ordinary, 4 * second);
  EXPECT_EQ(share_of(t, ordinary, 4 * second), quic_share::proven)
      << "its next connection brings it back";
  EXPECT_EQ(share_of(t, 100, 4 * second), quic_share::budget)
      << "in place of the then quietest";
}

}  // namespace
