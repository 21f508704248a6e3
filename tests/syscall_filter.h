// SPDX-License-Identifier: MIT
// A seccomp filter for a process and what it runs, so a test can make the
// kernel refuse a call as a kernel without it, or one that rejects the
// arguments, would. Safe between fork and exec: nothing is allocated.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>

namespace nbtest {

#if defined(__x86_64__)
inline constexpr unsigned filter_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned filter_arch = AUDIT_ARCH_AARCH64;
#else
inline constexpr unsigned filter_arch = 0;  // no filter is written here
#endif

// Installs `rules`, run with the call's number loaded; calls of another
// architecture are let through. False where no filter can be installed.
inline bool filter_calls(std::initializer_list<sock_filter> rules) {
  constexpr size_t most = 32;
  sock_filter code[most] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, filter_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  constexpr size_t prologue = 4;
  if (filter_arch == 0 || rules.size() > most - prologue) return false;
  std::copy(rules.begin(), rules.end(), code + prologue);
  const sock_fprog program = {
      static_cast<unsigned short>(prologue + rules.size()), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace nbtest
