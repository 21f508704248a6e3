// SPDX-License-Identifier: MIT
// The fixture's own promises, where a broken one would make other tests
// fail at random rather than here: the ports it picks are free for TCP and
// for the UDP twin the daemon binds beside each.
#include <gtest/gtest.h>

#include <string>

#include "daemon.h"

namespace {

using namespace nbtest;

// Binds a UDP socket to 127.0.0.1:port without SO_REUSEADDR (-1 when taken).
int hold_udp(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// In a namespace whose ephemeral range is two ports, the one the kernel
// hands out first for TCP held for UDP: a fixture that checked TCP alone
// would pick it every time and start a daemon without QUIC.
TEST(Fixture, PortsAreFreeForTheUdpTwinToo) {
  if (!is_root()) GTEST_SKIP() << "needs root (a network namespace of its own)";
  ASSERT_TRUE(enter_private_netns()) << "cannot make a network namespace";
  FILE *range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
  ASSERT_NE(range, nullptr);
  fputs("40000 40001", range);
  ASSERT_EQ(fclose(range), 0);
  for (const int taken : {40001, 40000}) {
    SCOPED_TRACE("UDP " + std::to_string(taken) + " held");
    const int holder = hold_udp(taken);
    ASSERT_GE(holder, 0);
    for (int round = 0; round < 10; ++round) {
      const int port = free_port();
      ASSERT_NE(port, 0);
      const int twin = hold_udp(port);
      EXPECT_GE(twin, 0) << port;
      if (twin >= 0) close(twin);
    }
    {
      Daemon d;
      EXPECT_TRUE(d.start()) << d.log();
      EXPECT_EQ(d.log().find(msg::quic_not_answered), std::string::npos)
          << d.log();
    }
    close(holder);
  }
}

}  // namespace
