// SPDX-License-Identifier: MIT
// What only the superuser can see: the default ports 80 and 443, binding to
// an interface, and the switch to the unprivileged account. Each case runs
// in a network namespace of its own, so that no port clashes with the host.

#include <gtest/gtest.h>
#include <pwd.h>

#include <sstream>

#include "daemon.h"

namespace {

using namespace nbtest;

#define REQUIRE_ROOT_NETNS()                                              \
  do {                                                                    \
    if (!is_root()) GTEST_SKIP() << "needs root (ports below 1024, -n, -u)"; \
    ASSERT_TRUE(enter_private_netns()) << "cannot make a network namespace"; \
  } while (0)

const std::string tls_hello("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10);

std::string alert_49() { return std::string("\x15\x03\x00\x00\x02\x02\x31", 7); }

// Waits until the process has taken the given real user id.
bool wait_for_uid(pid_t pid, long uid, std::chrono::milliseconds limit = 10s) {
  const auto deadline = clock_type::now() + limit;
  do {
    const std::vector<long> ids = status_ids(pid, "Uid:");
    if (!ids.empty() && ids[0] == uid) return true;
    std::this_thread::sleep_for(2ms);
  } while (clock_type::now() < deadline);
  return false;
}

TEST(Root, DefaultPortsAreEightyThenFourFortyThree) {
  REQUIRE_ROOT_NETNS();
  Daemon d;
  ASSERT_TRUE(d.start_raw({"-f"}));
  ASSERT_TRUE(d.wait_for_log("Listening on :*:443\n", 10s)) << d.log();
  ASSERT_TRUE(d.wait_for_handlers());
  std::vector<std::string> listening;
  for (const std::string &m : log_messages(d.log()))
    if (m.rfind("Listening on ", 0) == 0) listening.push_back(m);
  EXPECT_EQ(listening, (std::vector<std::string>{"Listening on :*:80",
                                                 "Listening on :*:443"}));
  EXPECT_EQ(get(80, "/a.gif").size(), 125u);
  EXPECT_EQ(talk(443, tls_hello), alert_49());
}

TEST(Root, InterfaceNameLeadsTheListeningMessage) {
  REQUIRE_ROOT_NETNS();
  Daemon d;
  ASSERT_TRUE(d.start({"-n", "lo"})) << d.log();
  EXPECT_EQ(d.log_count("Listening on lo:127.0.0.1:" + std::to_string(d.port()) +
                        "\n"),
            1u)
      << d.log();
  EXPECT_EQ(get(d.port(), "/a.gif").size(), 125u);
}

TEST(Root, DropsToNobodyInServerAndChildren) {
  REQUIRE_ROOT_NETNS();
  const passwd *pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no account named nobody";
  const long uid = pw->pw_uid, gid = pw->pw_gid;
  Daemon d;
  ASSERT_TRUE(d.start({"-o", "30"})) << d.log();
  ASSERT_TRUE(wait_for_uid(d.pid(), uid)) << d.log();
  Client silent(d.port());  // holds a child alive
  ASSERT_TRUE(silent.ok());
  const pid_t child = wait_for_child(d.pid());
  ASSERT_GT(child, 0);
  for (const pid_t pid : {d.pid(), child}) {
    SCOPED_TRACE(pid == child ? "child" : "server");
    const std::vector<long> uids = status_ids(pid, "Uid:");
    const std::vector<long> gids = status_ids(pid, "Gid:");
    ASSERT_GE(uids.size(), 3u);
    ASSERT_GE(gids.size(), 3u);
    EXPECT_EQ(std::vector<long>(uids.begin(), uids.begin() + 3),
              std::vector<long>(3, uid));  // real, effective, saved
    EXPECT_EQ(std::vector<long>(gids.begin(), gids.begin() + 3),
              std::vector<long>(3, gid));
    EXPECT_EQ(status_ids(pid, "Groups:"), std::vector<long>{gid});
  }
  EXPECT_EQ(d.log().find("Unknown user"), std::string::npos) << d.log();
  silent.close_now();  // the child sees the end at once
  EXPECT_EQ(get(d.port(), "/a.gif").size(), 125u);
}

TEST(Root, UnknownUserWarnsAndKeepsRunning) {
  REQUIRE_ROOT_NETNS();
  Daemon d;
  ASSERT_TRUE(d.start({"-u", "no_such_user_xyz"})) << d.log();
  const std::string warning = "]: Unknown user \"no_such_user_xyz\"\n";
  EXPECT_TRUE(d.wait_for_log(warning)) << d.log();
  EXPECT_EQ(d.log_count(warning), 1u);
  EXPECT_EQ(get(d.port(), "/a.gif").size(), 125u);
  EXPECT_EQ(status_ids(d.pid(), "Uid:").at(0), 0);  // kept its identity
}

TEST(Root, StartedUnprivilegedWarnsAndKeepsRunning) {
  REQUIRE_ROOT_NETNS();
  const passwd *pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no account named nobody";
  const std::string gid = std::to_string(pw->pw_gid);
  const std::string uid = std::to_string(pw->pw_uid);
  constexpr uid_t plain_uid = 12345;
  constexpr gid_t plain_gid = 12345;
  // That account must be able to run the binary where it lies.
  const std::string binary = daemon_binary();
  const pid_t probe = fork();
  if (probe == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(plain_gid) != 0 ||
        setuid(plain_uid) != 0)
      _exit(2);
    _exit(access(binary.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int probe_status = 0;
  waitpid(probe, &probe_status, 0);
  if (!WIFEXITED(probe_status) || WEXITSTATUS(probe_status) != 0)
    GTEST_SKIP() << "user id " << plain_uid << " cannot run " << binary
                 << " (a directory on its path is not open to others)";

  Daemon d;
  ASSERT_TRUE(d.start({}, "127.0.0.1", plain_uid, plain_gid)) << d.log();
  const std::string denied = ": " + std::string(strerror(EPERM)) + "\n";
  // Logged after the handlers are in place, the last one before the loop.
  EXPECT_TRUE(d.wait_for_log("]: setuid " + uid + denied)) << d.log();
  EXPECT_EQ(d.log_count("]: setgroups " + gid + denied), 1u) << d.log();
  EXPECT_EQ(d.log_count("]: setgid " + gid + denied), 1u) << d.log();
  EXPECT_EQ(d.log_count("]: setuid " + uid + denied), 1u) << d.log();
  EXPECT_EQ(get(d.port(), "/a.gif").size(), 125u);
  EXPECT_EQ(status_ids(d.pid(), "Uid:").at(0), static_cast<long>(plain_uid));
  const auto stats = parse_stats(stats_when(d, "gif", 1));
  EXPECT_EQ(stats.at("gif"), 1);
}

}  // namespace
