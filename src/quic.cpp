// SPDX-License-Identifier: MIT
// The Version Negotiation answer and the budget that caps it.

#include "quic.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>

size_t version_negotiation(const unsigned char *header, size_t header_bytes,
                           size_t datagram_size, unsigned char *reply) {
  constexpr size_t smallest_initial = 1200;
  // Reserved for greasing (0x?a?a?a?a): no implementation speaks it. A
  // client discards a negotiation that lists its own version, and a client
  // may send a reserved one to draw this answer: then another is offered.
  constexpr unsigned char offered_first[4] = {0x1a, 0x2a, 0x3a, 0x4a};
  constexpr unsigned char offered_other[4] = {0x2a, 0x3a, 0x4a, 0x5a};
  if (datagram_size < smallest_initial || header_bytes < 7 ||
      (header[0] & 0x80) == 0)
    return 0;
  if (header[1] == 0 && header[2] == 0 && header[3] == 0 && header[4] == 0)
    return 0;  // a Version Negotiation packet itself
  const size_t dcid_len = header[5];
  if (6 + dcid_len + 1 > header_bytes) return 0;
  const unsigned char *dcid = header + 6;
  const size_t scid_len = header[6 + dcid_len];
  if (6 + dcid_len + 1 + scid_len > header_bytes) return 0;
  const unsigned char *scid = header + 6 + dcid_len + 1;
  // Version 1 allows connection IDs of at most 20 bytes; a longer one is
  // not a packet of a real client, and answering it would echo up to 510
  // bytes of forged data (other versions may use up to 255).
  constexpr size_t v1_cid_max = 20;
  const bool version_1 =
      header[1] == 0 && header[2] == 0 && header[3] == 0 && header[4] == 1;
  if (version_1 && (dcid_len > v1_cid_max || scid_len > v1_cid_max)) return 0;

  size_t n = 0;
  reply[n++] = 0xc0;  // long header; the bit QUIC shares with others set
  for (int i = 0; i < 4; ++i) reply[n++] = 0;  // version 0
  // The client's connection IDs, swapped.
  reply[n++] = static_cast<unsigned char>(scid_len);
  memcpy(reply + n, scid, scid_len);
  n += scid_len;
  reply[n++] = static_cast<unsigned char>(dcid_len);
  memcpy(reply + n, dcid, dcid_len);
  n += dcid_len;
  const unsigned char *offered =
      memcmp(header + 1, offered_first, sizeof offered_first) == 0
          ? offered_other
          : offered_first;
  memcpy(reply + n, offered, sizeof offered_first);
  return n + sizeof offered_first;
}

namespace {

quic_sender &sender_of(reply_budget &budget, uint32_t addr) {
  quic_sender *idlest = &budget.sender[0];
  for (quic_sender &s : budget.sender) {
    if (s.addr == addr && s.due_ns != 0) return s;
    if (s.due_ns < idlest->due_ns) idlest = &s;
  }
  idlest->addr = addr;
  idlest->due_ns = 0;
  return *idlest;
}

}  // namespace

bool take_quic_reply(reply_budget &budget, uint32_t addr, int64_t now) {
  quic_sender &sender = sender_of(budget, addr);
  constexpr int64_t interval = second_ns / quic_rate;
  constexpr int64_t sender_interval = second_ns / quic_sender_rate;
  if (!rate_allows(budget.due_ns, now, interval, quic_burst) ||
      !rate_allows(sender.due_ns, now, sender_interval, quic_sender_burst))
    return false;
  budget.due_ns = rate_after_use(budget.due_ns, now, interval);
  sender.due_ns = rate_after_use(sender.due_ns, now, sender_interval);
  return true;
}

quic_share share_of(const proven_addresses &proven, uint32_t addr,
                    int64_t now_ns) {
  const int64_t now_s = now_ns / second_ns;
  for (const quic_proof &p : proven.entry)
    if (p.addr == addr && addr != 0)
      return now_s - p.at_s < quic_proof_ns / second_ns ? quic_share::proven
                                                        : quic_share::budget;
  return quic_share::budget;
}

namespace {

// Reads one batch and answers it; how many datagrams were read.
int answer_batch(int fd, reply_budget &budget, const proven_addresses &proven,
                 stats_counters &stats) {
  // Each buffer takes a datagram's header, then the answer to it.
  unsigned char buf[quic_batch][version_negotiation_max];
  struct sockaddr_in from[quic_batch];
  struct iovec iov[quic_batch];
  struct mmsghdr msgs[quic_batch];
  memset(msgs, 0, sizeof msgs);
  for (int i = 0; i < quic_batch; ++i) {
    iov[i] = {buf[i], quic_header_max};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC: the length of each whole datagram, not of what was copied.
  const int got =
      recvmmsg(fd, msgs, quic_batch, MSG_TRUNC | MSG_DONTWAIT, nullptr);
  if (got <= 0) return 0;
  struct timespec now_ts;
  get_time(&now_ts);
  const int64_t now = to_ns(now_ts);
  unsigned int answers = 0;
  for (int i = 0; i < got; ++i) {
    const size_t size = msgs[i].msg_len;
    if (msgs[i].msg_hdr.msg_namelen != sizeof from[i]) continue;
    const size_t have = size < quic_header_max ? size : quic_header_max;
    unsigned char reply[version_negotiation_max];
    const size_t reply_size = version_negotiation(buf[i], have, size, reply);
    if (reply_size == 0) continue;
    const uint32_t addr = from[i].sin_addr.s_addr;
    if (share_of(proven, addr, now) != quic_share::proven &&
        !take_quic_reply(budget, addr, now))
      continue;
    memcpy(buf[i], reply, reply_size);
    iov[i].iov_len = reply_size;
    msgs[answers++] = msgs[i];
  }
  // sendmmsg stops at a datagram it cannot send (no route to a forged
  // source): that one is left out and the rest sent all the same.
  for (unsigned int done = 0; done < answers;) {
    const int sent = sendmmsg(fd, msgs + done, answers - done, MSG_DONTWAIT);
    if (sent <= 0) {
      ++done;
      continue;
    }
    done += static_cast<unsigned int>(sent);
    for (int i = 0; i < sent; ++i) counter_inc(stats.quic);
  }
  return got;
}

}  // namespace

__attribute__((noinline)) void answer_quic(int fd, reply_budget &budget,
                                           const proven_addresses &proven,
                                           stats_counters &stats) {
  for (int batch = 0; batch < quic_batches; ++batch)
    if (answer_batch(fd, budget, proven, stats) < quic_batch) return;
}
