// SPDX-License-Identifier: MIT
// The account lookup and the identity switch.

#include "privileges.h"

#include <grp.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace {

// Supplementary groups looked at, at most. An account has a few, a desktop
// user a dozen or two; a process in more than this is taken to keep root's
// group, since the groups beyond could not be seen.
constexpr int groups_seen = 64;

}  // namespace

bool keeps_root(const struct passwd *pw) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 ||
      getresgid(&rgid, &egid, &sgid) != 0)
    return true;
  const bool to_give_up_uid = pw == nullptr || pw->pw_uid != 0;
  const bool to_give_up_gid = pw == nullptr || pw->pw_gid != 0;
  if (to_give_up_uid && (ruid == 0 || euid == 0 || suid == 0)) return true;
  if (!to_give_up_gid) return false;
  if (rgid == 0 || egid == 0 || sgid == 0) return true;
  // Asked for the count first, so that the list fits a small buffer: the
  // kernel's own bound (65 536 groups) would take 256 KiB of stack.
  const int count = getgroups(0, nullptr);
  if (count < 0 || count > groups_seen) return true;
  gid_t groups[groups_seen];
  const int n = getgroups(groups_seen, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == 0) return true;
  return n < 0;
}

namespace {

// Logs a failed identity call. Going on is only a warning when the process
// keeps no root rights it was to give up; otherwise it ends.
void identity_failed(const char *call, long id, const struct passwd *pw) {
  const int saved_errno = errno;
  const bool fatal = keeps_root(pw);
  log_msg(fatal ? LOG_ERR : LOG_WARNING, "%s %ld: %s", call, id,
          strerror(saved_errno));
  if (fatal) exit(1);
}

}  // namespace

// A statically linked C library cannot load the host's NSS modules: one
// named after "files" in nsswitch.conf (systemd's, say) would bring a
// shared C library into this process and crash it when the account is not
// in the file. So the static form reads the account file itself, as the
// "files" source does.
const struct passwd *find_user(const char *user) {
#ifdef NILBEACON_STATIC_LIBC
  FILE *accounts = fopen("/etc/passwd", "re");
  if (accounts == nullptr) return nullptr;
  const struct passwd *pw;
  while ((pw = fgetpwent(accounts)) != nullptr)
    if (strcmp(pw->pw_name, user) == 0) break;
  fclose(accounts);  // the entry lives in the C library's own buffer
  return pw;
#else
  return getpwnam(user);
#endif
}

void drop_privileges(const char *user) {
  const struct passwd *pw = find_user(user);
  if (pw == nullptr) {
    // Serving on as root would be worse than not serving.
    const bool fatal = keeps_root(nullptr);
    log_msg(fatal ? LOG_ERR : LOG_WARNING, "Unknown user \"%s\"", user);
    if (fatal) exit(1);
  } else {
    const gid_t gid = pw->pw_gid;
    const uid_t uid = pw->pw_uid;
    if (setgroups(1, &gid) != 0)
      identity_failed("setgroups", static_cast<long>(gid), pw);
    if (setgid(gid) != 0) identity_failed("setgid", static_cast<long>(gid), pw);
    if (setuid(uid) != 0) identity_failed("setuid", static_cast<int>(uid), pw);
  }
}
