// SPDX-License-Identifier: MIT
// Black-box tests of the bytes the daemon sends to the system logger: in
// every form (glibc dynamic and static, musl) the time stamp is the local
// time of /etc/localtime, the datagram has no newline at the end, standard
// error gets the same text with one, and no zone file stays mapped.
//
// Root only: each case runs in mount and network namespaces of its own,
// with a /dev of its own holding the test's logger at /dev/log and a zone
// of its choice bound over /etc/localtime.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon.h"

namespace {

using namespace nbtest;

constexpr char zone_dir[] = "/usr/share/zoneinfo/";

// Private mounts with a /dev of their own (the real null device bound into
// it) and a private network namespace; false when that cannot be had.
bool enter_private_mounts() {
  if (geteuid() != 0) return false;
  if (unshare(CLONE_NEWNS) != 0 || !enter_private_netns()) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  const int keep = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (keep < 0 || mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
    return false;
  close(open("/dev/null", O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
  const std::string source = "/proc/self/fd/" + std::to_string(keep);
  const bool bound =
      mount(source.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) == 0;
  close(keep);
  return bound;
}

// A datagram logger at /dev/log.
class test_logger {
 public:
  test_logger() {
    unlink("/dev/log");
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  }
  ~test_logger() {
    close(fd_);
    unlink("/dev/log");
  }
  test_logger(const test_logger &) = delete;
  test_logger &operator=(const test_logger &) = delete;
  bool bound() const { return bound_; }

  // The first datagram holding needle within five seconds, or "".
  std::string wait_for(const std::string &needle) {
    const auto deadline = clock_type::now() + 5s;
    while (clock_type::now() < deadline) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[8192];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::string line(buf, static_cast<size_t>(n));
      if (line.find(needle) != std::string::npos) return line;
    }
    return "";
  }

 private:
  int fd_;
  bool bound_;
};

// "Mmm dd hh:mm:ss" of t in the zone named by the TZ value zone.
std::string stamp_in(const std::string &zone, time_t t) {
  setenv("TZ", zone.c_str(), 1);
  tzset();
  struct tm local {};
  localtime_r(&t, &local);
  char out[32];
  strftime(out, sizeof out, "%b %e %H:%M:%S", &local);
  unsetenv("TZ");
  tzset();
  return out;
}

struct zone_case {
  const char *name;
  const char *localtime;  // bound over /etc/localtime
  const char *tz;         // TZ in the daemon's environment, or null
  const char *expected;   // the zone the stamp is in
};

TEST(LogBytes, LocalTimeNoNewlineAndNoZoneFileMapped) {
  if (!enter_private_mounts())
    GTEST_SKIP() << "needs root for mount and network namespaces";
  struct stat st;
  if (lstat("/etc/localtime", &st) != 0 ||
      stat((std::string(zone_dir) + "Asia/Kolkata").c_str(), &st) != 0)
    GTEST_SKIP() << "needs /etc/localtime and the zone files (tzdata)";
  const zone_case cases[] = {
      {"an hour east", "Europe/Berlin", nullptr, "Europe/Berlin"},
      {"half an hour off", "Asia/Kolkata", nullptr, "Asia/Kolkata"},
      {"west, half an hour off", "America/St_Johns", nullptr,
       "America/St_Johns"},
      {"UTC", "Etc/UTC", nullptr, "Etc/UTC"},
      {"TZ set by the caller wins", "Europe/Berlin", "Asia/Tokyo",
       "Asia/Tokyo"},
  };
  for (const zone_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string zone_file = std::string(zone_dir) + c.localtime;
    ASSERT_EQ(
        mount(zone_file.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr),
        0)
        << strerror(errno);
    test_logger logger;
    ASSERT_TRUE(logger.bound());
    if (c.tz != nullptr)
      setenv("TZ", (std::string(":") + zone_dir + c.tz).c_str(), 1);
    else
      unsetenv("TZ");
    Daemon d;
    const time_t before = time(nullptr);
    ASSERT_TRUE(d.start());
    unsetenv("TZ");
    const std::string line = logger.wait_for(" version: ");
    const time_t after = time(nullptr);
    ASSERT_FALSE(line.empty()) << "no version line at the logger";

    const std::string zone = std::string(":") + zone_dir + c.expected;
    const std::string ident = "nilbeacon[" + std::to_string(d.pid()) + "]: ";
    const size_t body = line.find(ident);
    ASSERT_NE(body, std::string::npos) << line;
    const std::string stamp = line.substr(0, body);
    bool in_zone = false;
    for (time_t t = before; t <= after && !in_zone; ++t)
      in_zone = stamp == "<30>" + stamp_in(zone, t) + " ";
    EXPECT_TRUE(in_zone) << stamp << " is not the time in " << c.expected
                         << " (" << stamp_in(zone, after) << ")";
    EXPECT_NE(line.back(), '\n') << "a newline at the end of the datagram";
    EXPECT_NE(d.log().find(line.substr(body) + "\n"), std::string::npos)
        << "standard error has not the same text with a newline";

    if (c.tz == nullptr) {
      std::ifstream maps("/proc/" + std::to_string(d.pid()) + "/maps");
      std::stringstream text;
      text << maps.rdbuf();
      EXPECT_EQ(text.str().find("zoneinfo"), std::string::npos) << text.str();
      EXPECT_EQ(text.str().find("localtime"), std::string::npos);
    }
    d.stop();
    ASSERT_EQ(umount("/etc/localtime"), 0) << strerror(errno);
  }
}

}  // namespace
