// SPDX-License-Identifier: MIT
// What only the superuser can see: the default ports 80 and 443, binding to
// an interface, and a switch to the unprivileged account that fails (the
// one that succeeds is in blackbox_security). Each case runs in a network
// namespace of its own, so that no port clashes with the host.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>

#include <sstream>

#include "daemon.h"
#include "expected_replies.h"

namespace {

using namespace nbtest;

#define REQUIRE_ROOT_NETNS()                                                 \
  do {                                                                       \
    if (!is_root()) GTEST_SKIP() << "needs root (ports below 1024, -n, -u)"; \
    ASSERT_TRUE(enter_private_netns()) << "cannot make a network namespace"; \
  } while (0)

TEST(Root, DefaultPortsAreEightyThenFourFortyThree) {
  REQUIRE_ROOT_NETNS();
  Daemon d;
  ASSERT_TRUE(d.start_raw({"-f"}));
  ASSERT_TRUE(d.wait_for_log(msg::listening + ":*:443\n", 10s)) << d.log();
  ASSERT_TRUE(d.wait_for_handlers());
  std::vector<std::string> listening;
  for (const std::string &m : log_messages(d.log()))
    if (m.rfind(msg::listening, 0) == 0) listening.push_back(m);
  EXPECT_EQ(listening, (std::vector<std::string>{msg::listening + ":*:80",
                                                 msg::listening + ":*:443"}));
  EXPECT_EQ(get(80, "/a.gif"), nbreply::gif());
  EXPECT_EQ(talk(443, nbreply::client_hello()), nbreply::tls_alert(49));
}

TEST(Root, InterfaceNameLeadsTheListeningMessage) {
  REQUIRE_ROOT_NETNS();
  Daemon d;
  ASSERT_TRUE(d.start({"-n", "lo"})) << d.log();
  EXPECT_EQ(d.log_count(msg::listening +
                        "lo:127.0.0.1:" + std::to_string(d.port()) + "\n"),
            1u)
      << d.log();
  EXPECT_EQ(get(d.port(), "/a.gif"), nbreply::gif());
}

// Started as root, a server that cannot become the account it was given
// ends at once: serving on as root would be worse than not serving.
TEST(Root, UnknownUserEndsStartUp) {
  REQUIRE_ROOT_NETNS();
  const std::string port = std::to_string(free_port());
  const run_result r =
      run_to_end({"-f", "-p", port, "127.0.0.1", "-u", "no_such_user_xyz"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("]: " + msg::listening + ":127.0.0.1:" + port + "\n"),
            std::string::npos)
      << r.err;
  const std::string warning = "]: Unknown user \"no_such_user_xyz\"\n";
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
}

// In a user namespace whose root is this one's root and whose group list is
// locked, as unprivileged containers have it: a failed switch is fatal
// exactly when it would leave root's identity in place of the account's.
TEST(Root, SwitchInAUserNamespaceIsFatalOnlyWhenRootWouldRemain) {
  REQUIRE_ROOT_NETNS();
  struct Row {
    const char *user;
    int status;  // -1: keeps running
    const char *logged;
  } rows[] = {
      {"root", -1, "]: setgroups 0: "},  // already root: nothing to give up
      {"nobody", 1, "]: setgroups 65534: "},        // unmapped: would stay root
      {"no_such_user_xyz", 1, "]: Unknown user "},  // no account at all
  };
  // Root inside is root outside; the group list cannot be changed there.
  const auto in_user_namespace = [] {
    auto put = [](const char *file, const char *text) {
      const int fd = open(file, O_WRONLY);
      const bool ok = fd >= 0 && write(fd, text, strlen(text)) ==
                                     static_cast<ssize_t>(strlen(text));
      if (fd >= 0) close(fd);
      return ok;
    };
    return unshare(CLONE_NEWUSER) == 0 && put("/proc/self/setgroups", "deny") &&
           put("/proc/self/uid_map", "0 0 1") &&
           put("/proc/self/gid_map", "0 0 1");
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.user);
    const std::string port = std::to_string(free_port());
    Daemon d;
    ASSERT_TRUE(d.start_raw({"-f", "-p", port, "127.0.0.1", "-u", row.user}, 0,
                            0, in_user_namespace));
    const int status = d.wait_exit(1500ms);
    if (status == 125) GTEST_SKIP() << "no user namespaces here";
    if (status == -1) {
      EXPECT_EQ(get(std::stoi(port), "/in-userns.gif"), nbreply::gif());
    }
    EXPECT_EQ(status, row.status) << d.log();
    EXPECT_NE(d.log().find(row.logged), std::string::npos) << d.log();
  }
}

// A fork that fails (here the account's process limit) resets the client
// at once, counts the connection as failed so that the counters still add
// up, and is logged at most about once a second; service comes back by
// itself when forking works again.
TEST(Root, FailedForkResetsCountsAndLogsBounded) {
  REQUIRE_ROOT_NETNS();
  if (!wrapper_words().empty())
    GTEST_SKIP() << "an emulator's own threads count in the process limit";
  constexpr uid_t plain_uid = 12346;
  constexpr gid_t plain_gid = 12346;
  // The server starts with room for two processes of its account (root is
  // not held to the limit, so this process may carry it for a moment).
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &saved), 0);
  const rlimit two{2, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &two), 0);
  Daemon d;
  const bool started = d.start({"-o", "30"}, "127.0.0.1", plain_uid, plain_gid);
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &saved), 0);
  ASSERT_TRUE(started) << d.log();
  // A second process of the account takes the room left.
  const pid_t holder = fork();
  if (holder == 0) {
    if (setgroups(0, nullptr) == 0 && setgid(plain_gid) == 0 &&
        setuid(plain_uid) == 0)
      sleep(60);
    _exit(0);
  }
  ASSERT_TRUE(wait_for_uid(holder, plain_uid));
  constexpr long attempts = 5;
  for (long i = 0; i < attempts; ++i) {
    const auto begin = clock_type::now();
    EXPECT_EQ(get(d.port(), "/no-fork.gif"), "") << "attempt " << i;
    EXPECT_LT(std::chrono::duration<double>(clock_type::now() - begin).count(),
              1.0);
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  auto stats = parse_stats(stats_when(d, "err", attempts));
  EXPECT_EQ(stats.at("req"), attempts);
  EXPECT_EQ(stats.at("err"), attempts);
  const std::string failed = "]: fork: " + std::string(strerror(EAGAIN));
  EXPECT_GE(d.log_count(failed), 1u) << d.log();
  EXPECT_LE(d.log_count(failed), 2u) << d.log();

  EXPECT_EQ(get(d.port(), "/forked.gif"), nbreply::gif());
  stats = parse_stats(stats_when(d, "gif", 1));
  EXPECT_EQ(stats.at("req"), attempts + 1);
}

// Whether a process of the user and group given may run the binary where
// it lies.
bool runnable_by(uid_t uid, gid_t gid) {
  const std::string binary = daemon_binary();
  const pid_t probe = fork();
  if (probe == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
      _exit(2);
    _exit(access(binary.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int probe_status = 0;
  waitpid(probe, &probe_status, 0);
  return WIFEXITED(probe_status) && WEXITSTATUS(probe_status) == 0;
}

#define REQUIRE_RUNNABLE_BY(uid, gid)                                          \
  do {                                                                         \
    if (!runnable_by(uid, gid))                                                \
      GTEST_SKIP() << "user id " << (uid) << " cannot run " << daemon_binary() \
                   << " (a directory on its path is not open to others)";      \
  } while (0)

TEST(Root, StartedUnprivilegedWarnsAndKeepsRunning) {
  REQUIRE_ROOT_NETNS();
  const passwd *pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no account named nobody";
  const std::string gid = std::to_string(pw->pw_gid);
  const std::string uid = std::to_string(pw->pw_uid);
  constexpr uid_t plain_uid = 12345;
  constexpr gid_t plain_gid = 12345;
  REQUIRE_RUNNABLE_BY(plain_uid, plain_gid);

  Daemon d;
  ASSERT_TRUE(d.start({}, "127.0.0.1", plain_uid, plain_gid)) << d.log();
  const std::string denied = ": " + std::string(strerror(EPERM)) + "\n";
  // Logged after the handlers are in place, the last one before the loop.
  EXPECT_TRUE(d.wait_for_log("]: setuid " + uid + denied)) << d.log();
  EXPECT_EQ(d.log_count("]: setgroups " + gid + denied), 1u) << d.log();
  EXPECT_EQ(d.log_count("]: setgid " + gid + denied), 1u) << d.log();
  EXPECT_EQ(d.log_count("]: setuid " + uid + denied), 1u) << d.log();
  EXPECT_EQ(get(d.port(), "/a.gif"), nbreply::gif());
  EXPECT_EQ(status_ids(d.pid(), "Uid:").at(0), static_cast<long>(plain_uid));
  const auto stats = parse_stats(stats_when(d, "gif", 1));
  EXPECT_EQ(stats.at("gif"), 1);
}

// Started without root but with supplementary groups that the failed
// switch cannot drop, the server goes on only when it can see that none of
// them is root's: it looks at a bounded number of groups and takes more
// than that for root's group kept.
TEST(Root, GroupsThatCannotBeDroppedDecideWhetherItServes) {
  REQUIRE_ROOT_NETNS();
  constexpr uid_t plain_uid = 12347;
  constexpr gid_t plain_gid = 12347;
  REQUIRE_RUNNABLE_BY(plain_uid, plain_gid);
  std::vector<gid_t> many;
  for (gid_t g = 20000; g < 20000 + 65; ++g) many.push_back(g);
  struct Row {
    const char *name;
    std::vector<gid_t> groups;
    int status;  // -1: keeps running
  } rows[] = {
      {"a few groups, none of root's", {20000, 20001, 20002}, -1},
      {"root's group among them", {20000, 0, 20002}, 1},
      {"more groups than are looked at, none of root's", many, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string port = std::to_string(free_port());
    const auto as_plain_user = [&] {
      return setgroups(row.groups.size(), row.groups.data()) == 0 &&
             setgid(plain_gid) == 0 && setuid(plain_uid) == 0;
    };
    Daemon d;
    ASSERT_TRUE(d.start_raw({"-f", "-p", port, "127.0.0.1", "-u", "nobody"}, 0,
                            0, as_plain_user));
    const int status = d.wait_exit(1500ms);
    if (status == -1) {
      EXPECT_EQ(get(std::stoi(port), "/groups.gif"), nbreply::gif());
    }
    EXPECT_EQ(status, row.status) << d.log();
    EXPECT_NE(d.log().find("]: setgroups "), std::string::npos) << d.log();
  }
}

}  // namespace
