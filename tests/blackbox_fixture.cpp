// SPDX-License-Identifier: MIT
// The fixture's own promises, where a broken one would make other tests
// fail at random rather than here: the ports it picks are free for TCP and
// for the UDP twin the daemon binds beside each.
#include <gtest/gtest.h>

#include <string>

#include "daemon.h"

namespace {

using namespace nbtest;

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
    const Udp holder(taken);
    ASSERT_TRUE(holder.ok());
    for (int round = 0; round < 10; ++round) {
      const int port = free_port();
      ASSERT_NE(port, 0);
      EXPECT_TRUE(Udp(port).ok()) << port;
    }
    {
      Daemon d;
      EXPECT_TRUE(d.start()) << d.log();
      EXPECT_EQ(d.log().find(msg::quic_not_answered), std::string::npos)
          << d.log();
    }
  }
}

}  // namespace
