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

// Answers one datagram on a QUIC socket, if it calls for it and the budget
// allows. Kept out of the loop's frame, like every step that is not taken
// for each connection: their buffers would push the frame of the loop off
// the one page of stack that a connection costs the server.
__attribute__((noinline)) void answer_quic(int fd, reply_budget &budget,
                                           stats_counters &stats);

#endif
