// SPDX-License-Identifier: MIT
// Giving up root: the account lookup and the switch of identity.
#ifndef NILBEACON_PRIVILEGES_H
#define NILBEACON_PRIVILEGES_H

#include <pwd.h>

// Whether the process still holds a root identity that the account does not
// have (pw null: no account to switch to). Started without root, or as root
// inside a user namespace with "-u root", there is nothing left to give up.
[[nodiscard]] bool keeps_root(const struct passwd *pw);

// The account named user, or null when there is none.
const struct passwd *find_user(const char *user);

// Switches to the account named user: its group alone, then its group and
// user ids. Serving on with root rights that were to be given up would be
// worse than not serving, so a failure that leaves them ends the process.
void drop_privileges(const char *user);

#endif
