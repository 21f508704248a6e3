// SPDX-License-Identifier: MIT
// QUIC on the listening ports' UDP twins: what is answered with a Version
// Negotiation packet and what is dropped, the cap on answers, the count on
// the statistics pages, and start-up when the UDP port is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon.h"
#include "expected_replies.h"
#include "forged_quic.h"

namespace {

namespace msg = nbreply::msg;

using nbtest::clock_type;
using nbtest::Daemon;
using namespace std::chrono_literals;

using nbtest::Udp;

std::string initial(const std::string &dcid, const std::string &scid,
                    size_t size, unsigned char first = 0xc3,
                    std::string version = std::string("\0\0\0\1", 4)) {
  std::string d(1, static_cast<char>(first));
  d += version;
  d += static_cast<char>(dcid.size());
  d += dcid;
  d += static_cast<char>(scid.size());
  d += scid;
  d.resize(size, '\0');
  return d;
}

long quic_on_text_page(int port) {
  long quic = -1;
  const std::string wrong = nbreply::check_stats_page(
      nbtest::get(port, "/servstats.txt"), false, nullptr, nullptr, &quic);
  EXPECT_EQ(wrong, "");
  return quic;
}

// A datagram that could start a QUIC connection gets one Version
// Negotiation packet, from the server itself (no connection, no child);
// anything else gets nothing. The pages count what was answered.
TEST(Quic, InitialIsAnsweredWithVersionNegotiationAndTheRestDropped) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  Udp client;
  const std::string dcid = "\x11\x22\x33\x44\x55\x66\x77\x88",
                    scid = "\x99\xaa\xbb\xcc";
  client.send_to(d.port(), initial(dcid, scid, 1200));
  const std::vector<std::string> got = client.receive(500ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::string("\xc0\0\0\0\0", 5) + "\x04" + scid + "\x08" +
                        dcid + "\x1a\x2a\x3a\x4a");

  const struct {
    const char *name;
    std::string datagram;
  } dropped[] = {
      {"1199 bytes", initial(dcid, scid, 1199)},
      {"short header", initial(dcid, scid, 1200, 0x43)},
      {"a Version Negotiation",
       initial(dcid, scid, 1200, 0xc0, std::string(4, '\0'))},
      {"an HTTP request", "GET /a.gif HTTP/1.1\r\n\r\n"},
  };
  for (const auto &c : dropped) {
    SCOPED_TRACE(c.name);
    client.send_to(d.port(), c.datagram);
    EXPECT_TRUE(client.receive(300ms).empty());
  }
  EXPECT_EQ(quic_on_text_page(d.port()), 1);
  const auto values = nbtest::parse_stats(nbtest::stats_when(d, "stt", 1));
  EXPECT_EQ(values.at("req"), 1) << "a datagram was counted as a connection";
  std::string html_line;
  long quic = -1;
  EXPECT_EQ(nbreply::check_stats_page(nbtest::get(d.port(), "/servstats"), true,
                                      &html_line, nullptr, &quic),
            "");
  EXPECT_EQ(quic, 1);
}

// Datagrams with a forged sender must not turn the server into a flood:
// a burst gets about 100 answers, then 100 a second, however many senders
// share them; no sender gets more than its own share.
TEST(Quic, AnswersAreCapped) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  std::vector<std::unique_ptr<Udp>> senders;
  for (uint32_t i = 0; i < 8; ++i)
    senders.push_back(std::make_unique<Udp>(0, INADDR_LOOPBACK + 1 + i));
  // Paced, a round every 5 ms, so that the server's socket buffer (about
  // 220 such datagrams) never overflows: a burst lost there would hide
  // whether the global budget holds.
  const auto begin = clock_type::now();
  for (int round = 0; round < 60; ++round) {
    for (const auto &s : senders)
      s->send_to(d.port(), initial("\x01", "\x02", 1200));
    std::this_thread::sleep_for(5ms);
  }
  const double sent_in =
      std::chrono::duration<double>(clock_type::now() - begin).count();
  size_t answered = 0;
  for (const auto &s : senders) {
    const size_t got = s->receive(300ms).size();
    EXPECT_LE(static_cast<double>(got), 32 + 25 * (sent_in + 2.5) + 1)
        << "one sender's share";
    answered += got;
  }
  EXPECT_GE(answered, 90u);  // a few may be lost to the socket buffer
  // The server answers the last datagram within a second of its sending,
  // even under an emulator: a bound that counts the receiving time too
  // would let the eight senders' own shares (8 x (32 + 25 x 0.3)) through.
  EXPECT_LE(static_cast<double>(answered), 100 + 100 * (sent_in + 1.0) + 1)
      << sent_in;
  EXPECT_EQ(quic_on_text_page(d.port()), static_cast<long>(answered));
}

// One host sending Initials at full speed takes its own share and leaves
// the answers of the others alone.
TEST(Quic, OneSenderCannotTakeTheOthersAnswers) {
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  Udp flooder(0, INADDR_LOOPBACK + 1), other(0, INADDR_LOOPBACK + 2);
  for (int i = 0; i < 400; ++i)
    flooder.send_to(d.port(), initial("\x01", "\x02", 1200));
  const size_t flooder_got = flooder.receive(300ms).size();
  EXPECT_GE(flooder_got, 20u);
  EXPECT_LE(flooder_got, 50u);
  for (int i = 0; i < 20; ++i)
    other.send_to(d.port(), initial("\x03", "\x04", 1200));
  EXPECT_EQ(other.receive(300ms).size(), 20u);
}

// A UDP port that cannot be had is a warning: TCP is served all the same.
TEST(Quic, TakenUdpPortOnlyWarns) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Udp holder;  // without SO_REUSEADDR, so the server cannot share it
    const std::string port = std::to_string(holder.port());
    Daemon d;
    ASSERT_TRUE(d.start_raw({"-f", "-p", port, "127.0.0.1"}));
    if (!d.wait_for_log(msg::listening + ":127.0.0.1:" + port + "\n", 10s)) {
      // Its TCP twin was taken by someone else meanwhile: another port.
      ASSERT_NE(d.log().find("]: " + msg::abort), std::string::npos) << d.log();
      continue;
    }
    d.wait_for_log("]: " + msg::quic_not_answered, 5s);
    d.wait_for_log("\n", 1s, d.log().find("]: " + msg::quic_not_answered));
    EXPECT_TRUE(nbtest::holds_error(d.log(), "]: " + msg::quic_bind_failed,
                                    EADDRINUSE, " - :127.0.0.1:" + port + "\n"))
        << d.log();
    ASSERT_TRUE(d.wait_for_handlers());
    EXPECT_EQ(nbtest::get(std::stoi(port), "/still.gif"), nbreply::gif());
    return;
  }
  FAIL() << "no free port pair";
}

// A host on the LAN that does not own an address can still send datagrams
// under it, but cannot complete a TCP handshake with it. An address that
// has connected keeps answers of its own while forged Initials take every
// other answer: from random sources, or under its own address.
struct forged_case {
  const char *name;
  nbtest::forged_from how;
};

void PrintTo(const forged_case &c, std::ostream *os) { *os << c.name; }

class ForgedQuic : public ::testing::TestWithParam<forged_case> {};

TEST_P(ForgedQuic, AProvenSenderIsAnsweredWhileForgedInitialsFlood) {
  if (!nbtest::is_root()) GTEST_SKIP() << "needs root (a raw socket)";
  ASSERT_TRUE(nbtest::enter_private_netns()) << "cannot make a namespace";
  Daemon d;
  ASSERT_TRUE(d.start()) << d.log();
  const uint32_t proven = htonl(INADDR_LOOPBACK + 1);
  ASSERT_TRUE(nbtest::prove_address(proven, d.port()));
  // Far below what a LAN allows, and enough to take every shared answer.
  constexpr long rate = 10000;
  std::atomic<bool> stop{false};
  nbtest::forgery forged;
  std::thread forger([&] {
    forged = nbtest::forge_initials(d.port(), rate, 15s, GetParam().how, proven,
                                    stop);
  });
  std::this_thread::sleep_for(300ms);  // every shared answer taken
  constexpr int tries = 100;
  int answered = 0;
  for (int i = 0; i < tries; ++i) {
    answered += nbtest::initial_answered(
        proven, d.port(), 0xabcd000000000000u + static_cast<uint64_t>(i),
        100ms);
    std::this_thread::sleep_for(10ms);
    d.log();
  }
  stop = true;
  forger.join();
  ASSERT_GT(forged.sent, rate / 10) << "the forger sent little";
  RecordProperty("answered", answered);
  EXPECT_GE(answered, tries * 9 / 10)
      << forged.sent << " forged in " << forged.seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Flood, ForgedQuic,
    ::testing::Values(
        forged_case{"RandomSources", nbtest::forged_from::random_sources},
        forged_case{"ItsOwnAddress", nbtest::forged_from::victim_address}),
    [](const auto &row) { return std::string(row.param.name); });

}  // namespace
