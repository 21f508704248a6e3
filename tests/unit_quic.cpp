// SPDX-License-Identifier: MIT
// Unit tests of the QUIC answer: the Version Negotiation packet as a table
// of datagram -> exact reply, and the budget of answers, per sender and in
// all, on a clock given by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "quic.h"

namespace {

constexpr int64_t second = 1000000000;

// A long-header datagram: first byte, version, the two connection IDs, and
// padding up to size.
std::string quic_datagram(unsigned char first, uint32_t version,
                          const std::string &dcid, const std::string &scid,
                          size_t size) {
  std::string d(1, static_cast<char>(first));
  for (int shift = 24; shift >= 0; shift -= 8)
    d += static_cast<char>(version >> shift & 0xff);
  d += static_cast<char>(dcid.size());
  d += dcid;
  d += static_cast<char>(scid.size());
  d += scid;
  if (d.size() < size) d.append(size - d.size(), '\0');
  return d;
}

// What is answered, and with exactly which bytes: the connection IDs
// swapped, version 0, one reserved version offered; everything that could
// not start a connection, or is itself a negotiation, draws nothing.
TEST(VersionNegotiation, AnswersWhatCouldStartAConnectionAndNothingElse) {
  const std::string dcid = "\x01\x02\x03\x04\x05\x06\x07\x08",
                    scid = "\xaa\xbb\xcc";
  const std::string answer = std::string("\xc0\0\0\0\0", 5) + "\x03" + scid +
                             "\x08" + dcid + "\x1a\x2a\x3a\x4a";
  const std::string longest(255, 'L'), other(255, 'O');
  const struct {
    const char *name;
    std::string datagram;
    size_t size;  // of the datagram; its first bytes are in datagram
    std::string reply;
  } cases[] = {
      {"version 1 Initial", quic_datagram(0xc3, 1, dcid, scid, 1200), 1200,
       answer},
      {"unknown version", quic_datagram(0xc0, 0xff00001d, dcid, scid, 1200),
       1200, answer},
      {"a jumbo datagram, header only at hand",
       quic_datagram(0xc3, 1, dcid, scid, 20), 9000, answer},
      {"the client's own version is the one offered: another is",
       quic_datagram(0xc0, 0x1a2a3a4a, dcid, scid, 1200), 1200,
       std::string("\xc0\0\0\0\0", 5) + "\x03" + scid + "\x08" + dcid +
           "\x2a\x3a\x4a\x5a"},
      {"empty connection IDs", quic_datagram(0xc3, 1, "", "", 1200), 1200,
       std::string("\xc0\0\0\0\0\0\0\x1a\x2a\x3a\x4a", 11)},
      {"the longest IDs, unknown version",
       quic_datagram(0x80, 0xff00001d, longest, other, 1200), 1200,
       std::string("\xc0\0\0\0\0", 5) + "\xff" + other + "\xff" + longest +
           "\x1a\x2a\x3a\x4a"},
      {"version 1, IDs of 20 bytes",
       quic_datagram(0xc3, 1, longest.substr(0, 20), other.substr(0, 20), 1200),
       1200,
       std::string("\xc0\0\0\0\0", 5) + "\x14" + other.substr(0, 20) + "\x14" +
           longest.substr(0, 20) + "\x1a\x2a\x3a\x4a"},
      {"version 1, destination ID of 21 bytes",
       quic_datagram(0xc3, 1, longest.substr(0, 21), scid, 1200), 1200, ""},
      {"version 1, source ID of 21 bytes",
       quic_datagram(0xc3, 1, dcid, other.substr(0, 21), 1200), 1200, ""},
      {"one byte short of 1200", quic_datagram(0xc3, 1, dcid, scid, 1199), 1199,
       ""},
      {"short header", quic_datagram(0x43, 1, dcid, scid, 1200), 1200, ""},
      {"a Version Negotiation itself", quic_datagram(0xc0, 0, dcid, scid, 1200),
       1200, ""},
      {"destination ID beyond the header",
       std::string("\xc3\0\0\0\x01\x14", 6) + "abc", 1200, ""},
      {"source ID beyond the header",
       std::string("\xc3\0\0\0\x01\x01", 6) + "a" + "\x09" + "short", 1200, ""},
      {"six bytes", std::string("\xc3\0\0\0\x01\x00", 6), 1200, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char reply[version_negotiation_max];
    const size_t n = version_negotiation(
        reinterpret_cast<const unsigned char *>(c.datagram.data()),
        std::min(c.datagram.size(), quic_header_max), c.size, reply);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply), n), c.reply);
    EXPECT_LT(n, c.size) << "the reply is never the larger";
  }
}

// Offers of one burst (every sender's datagrams at the same instant) and
// of a steady load, counted answered in all and per sender.
TEST(QuicBudget, PerSenderAndInAll) {
  const struct {
    const char *name;
    int senders;
    int per_sender_per_second;  // 0: one burst of `burst` each at once
    int burst;
    int seconds;
    long expected_total;  // exactly, or at most when exact is false
    long expected_each;   // the most any one sender gets
    bool exact;
  } cases[] = {
      {"one sender's burst: its own 32", 1, 0, 100, 0, 32, 32, true},
      {"eight senders' burst: 100 in all, not 8 x 32", 8, 0, 60, 0, 100, 32,
       true},
      {"four senders: 4 x 25 within the 100", 4, 0, 60, 0, 100, 32, true},
      {"three senders: each its 32", 3, 0, 60, 0, 96, 32, true},
      {"eight steady senders, 50 a second each for 10 s: 100 a second in all",
       8, 50, 0, 10, 100 + 100 * 10, 32 + 25 * 10, false},
      {"one steady sender, 50 a second for 10 s: 25 a second", 1, 50, 0, 10,
       32 + 25 * 10, 32 + 25 * 10, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    reply_budget budget = {};
    std::vector<long> got(static_cast<size_t>(c.senders));
    const int64_t start = 7 * second;
    if (c.per_sender_per_second == 0) {
      for (int round = 0; round < c.burst; ++round)
        for (int s = 0; s < c.senders; ++s)
          if (take_quic_reply(budget, 100 + static_cast<uint32_t>(s), start))
            ++got[static_cast<size_t>(s)];
    } else {
      const int64_t gap = second / c.per_sender_per_second;
      for (int64_t now = start; now < start + c.seconds * second; now += gap)
        for (int s = 0; s < c.senders; ++s)
          if (take_quic_reply(budget, 100 + static_cast<uint32_t>(s), now))
            ++got[static_cast<size_t>(s)];
    }
    long total = 0;
    for (const long g : got) total += g;
    if (c.exact)
      EXPECT_EQ(total, c.expected_total);
    else
      EXPECT_LE(total, c.expected_total);
    if (!c.exact) {
      EXPECT_GE(total, c.expected_total * 9 / 10);
    }
    EXPECT_LE(*std::max_element(got.begin(), got.end()), c.expected_each);
  }
}

}  // namespace
