// SPDX-License-Identifier: MIT
// QUIC: the answer to a datagram, and the budget of answers.
#ifndef NILBEACON_QUIC_H
#define NILBEACON_QUIC_H

#include <cstddef>
#include <cstdint>

#include "util.h"

// QUIC: a browser that has learned (from an HTTPS record or an earlier
// Alt-Svc) that a blocked name speaks HTTP/3 tries UDP first and would wait
// seconds for an answer. A Version Negotiation packet that offers no usable
// version makes it fall back to TCP at once, where the TLS alert waits.

// The most a Version Negotiation reply takes: header, two connection IDs of
// up to 255 bytes, one version.
constexpr size_t version_negotiation_max = 1 + 4 + 1 + 255 + 1 + 255 + 4;
// The bytes of a datagram that are looked at: its long header.
constexpr size_t quic_header_max = 1 + 4 + 1 + 255 + 1 + 255;

// The Version Negotiation packet answering a datagram of datagram_size
// bytes whose first header_bytes are in header, into reply; its length, or
// 0 when the datagram is to be dropped: not a long-header packet, itself a
// Version Negotiation packet, cut short, or too small to start a
// connection (1200 bytes), so that a reply is always the smaller.
size_t version_negotiation(const unsigned char *header, size_t header_bytes,
                           size_t datagram_size, unsigned char *reply);

// A rate limit kept as the instant its next use falls due (the generic cell
// rate algorithm): a use is allowed while that instant is less than burst
// intervals ahead of now, and each use moves it on by one interval. The
// time is credited exactly, so no fraction of a use is lost to rounding,
// whatever the rate of attempts. Times in nanoseconds on the process clock;
// a due time of 0 is a full bucket.
[[nodiscard]] constexpr bool rate_allows(int64_t due_ns, int64_t now_ns,
                                         int64_t interval_ns, int64_t burst) {
  const int64_t from = due_ns > now_ns ? due_ns : now_ns;
  return from - now_ns <= (burst - 1) * interval_ns;
}
[[nodiscard]] constexpr int64_t rate_after_use(int64_t due_ns, int64_t now_ns,
                                               int64_t interval_ns) {
  return (due_ns > now_ns ? due_ns : now_ns) + interval_ns;
}

// Version Negotiation replies are capped, so that datagrams with a forged
// sender cannot make the server flood a third party: a bucket of
// quic_burst replies, refilled at quic_rate a second. Each sender has a
// smaller bucket of its own within it, so that one host sending at full
// speed takes a quarter of the replies and leaves the rest to the others;
// a browser sends one Initial per blocked name it tries, a few dozen at the
// most for one page. The last quic_senders senders are remembered; a new
// one takes the place of the one idle longest.
constexpr int64_t quic_rate = 100;
constexpr int64_t quic_burst = 100;
constexpr int64_t quic_sender_rate = 25;
constexpr int64_t quic_sender_burst = 32;
constexpr int quic_senders = 16;
constexpr int64_t second_ns = 1000000000;

struct quic_sender {
  uint32_t addr;
  int64_t due_ns;  // 0: a fresh bucket
};

struct reply_budget {
  int64_t due_ns;
  quic_sender sender[quic_senders];
};

// Whether a reply to addr at now_ns (the process clock) is within the
// budget; takes it if so.
[[nodiscard]] bool take_quic_reply(reply_budget &budget, uint32_t addr,
                                   int64_t now_ns);

// Addresses that have proven themselves. A LAN host can send datagrams
// under any address, but a TCP connection is accepted only from an address
// that received the server's SYN-ACK: a host that connected lately owns
// its address. Its Initials are answered apart from the budget above, one
// answer to each: Initials forged from other sources take only the budget,
// and those forged under its own address, which cannot be told from its
// own, are answered too, since any cap on its answers would leave it only
// its share of the forger's rate (then only the rate the server can answer
// at limits it). The answers are smaller than the datagrams and go to a
// host that is using the server; a forger could as well flood it directly.
//
// A proof holds for quic_proof_ns: a browser connects for each blocked name
// it loads, so a host in use stays proven; an address that passes to
// another host (a new lease) or goes quiet soon falls back to the budget.
// quic_proven addresses are remembered, more than the hosts that browse on
// a home LAN, in 512 bytes of the loop's own stack page (the accept path
// writes no other page for it). When more prove themselves, the one proven
// longest ago gives its place up: a host with more than quic_proven
// addresses of its own that connects from each more often than an ordinary
// host does pushes that host out until its next connection.
constexpr int quic_proven = 64;
constexpr int64_t quic_proof_ns = 300 * second_ns;

struct quic_proof {
  uint32_t addr;  // IPv4, network order; 0: a free entry
  int32_t at_s;   // the last proof, in whole seconds of the process clock
};

struct proven_addresses {
  quic_proof entry[quic_proven];
};
static_assert(sizeof(proven_addresses) == 512, "the size said above");

// What a reply to an Initial draws on.
enum class quic_share {
  proven,  // none: the address connected lately
  budget,  // the budget shared by all others, first come, first served
};

[[nodiscard]] quic_share share_of(const proven_addresses &proven, uint32_t addr,
                                  int64_t now_ns);

// Remembers that addr has connected at now_ns: its own entry, else a free
// or lapsed one, else the one proven longest ago. Taken for each
// connection: inline, a scan of the entries with one store and no call.
inline void record_proof(proven_addresses &proven, uint32_t addr,
                         int64_t now_ns) {
  const auto now_s = static_cast<int32_t>(now_ns / second_ns);
  quic_proof *oldest = &proven.entry[0];
  for (quic_proof &p : proven.entry) {
    if (p.addr == addr) {
      p.at_s = now_s;
      return;
    }
    if (p.addr == 0 ? oldest->addr != 0 || p.at_s < oldest->at_s
                    : oldest->addr != 0 && p.at_s < oldest->at_s)
      oldest = &p;
  }
  oldest->addr = addr;
  oldest->at_s = now_s;
}

// Datagrams taken from a QUIC socket in one turn of the loop. A flood of
// forged Initials must be read as fast as it comes, or the kernel drops
// the proven host's with the forger's once the socket's buffer is full.
// One recvmmsg reads a batch, and a turn reads up to quic_batches of them
// while the socket stays full, so that a select is made for 64 datagrams,
// not for each (bench/flood.cpp measures the rate that is read). The
// buffers lie on the stack below the loop's frame, only while datagrams
// arrive; one batch of them takes 10 KiB.
constexpr int quic_batch = 16;
constexpr int quic_batches = 4;

// Answers the datagrams waiting on a QUIC socket, up to 64, where they
// call for it and their share allows. Kept out of the loop's frame, like
// every step that is not taken for each connection: their buffers would
// push the frame of the loop off the one page of stack that a connection
// costs the server.
__attribute__((noinline)) void answer_quic(int fd, reply_budget &budget,
                                           const proven_addresses &proven,
                                           stats_counters &stats);

#endif
