// SPDX-License-Identifier: Apache-2.0
#pragma once

// Seccomp filters that change what membarrier(2) does for the calling thread only: refused, failing
// after a successful registration, or held in the kernel for as long as a test wants. They let a
// test give one thread of the process the behaviour of an older kernel, a seccomp profile, or a
// registration that takes long, while the other threads keep the real system call.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

namespace zeva2::test {

enum class MembarrierFault {
  Refused,                // every command fails with EPERM, as under a seccomp profile
  FailsAfterRegistering,  // query and registration work; the expedited barrier fails with ENOMEM
  Held,                   // every call waits in the kernel until the filter's listener answers
};

// Installs the filter on the calling thread. Returns the listener's descriptor for Held, 0 for
// the others, or -1 (with errno) where the kernel refuses the filter.
inline int filter_membarrier(MembarrierFault fault) {
  const auto nr = static_cast<std::uint32_t>(SYS_membarrier);
  const std::uint32_t denied =
      fault == MembarrierFault::Held ? SECCOMP_RET_USER_NOTIF
      : fault == MembarrierFault::Refused
          ? SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(EPERM) & SECCOMP_RET_DATA)
          : SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(ENOMEM) & SECCOMP_RET_DATA);
  // For FailsAfterRegistering only the expedited barrier itself (first argument, low word) is
  // denied; otherwise every membarrier call.
  const std::uint32_t only_cmd = fault == MembarrierFault::FailsAfterRegistering
                                     ? static_cast<std::uint32_t>(MEMBARRIER_CMD_PRIVATE_EXPEDITED)
                                     : 0xFFFFFFFFu;
  // Compared with the call number after it matched: equal (straight to the denial) when every
  // command is denied, never equal when only one is.
  const std::uint32_t deny_all = only_cmd == 0xFFFFFFFFu ? nr : 0xFFFFFFFFu;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, deny_all, 3, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, only_cmd, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, denied),
  };
  sock_fprog fprog{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  const unsigned long flags = fault == MembarrierFault::Held ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
  const long result = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog);
  if (result < 0) return -1;
  return fault == MembarrierFault::Held ? static_cast<int>(result) : 0;
}

// Answers the calls that a Held filter stops, each after `hold` or when told to finish, with
// ENOSYS; counts them. Every wait is bounded by `hold`.
class HeldCalls {
 public:
  HeldCalls(int listener, std::chrono::milliseconds hold)
      : listener_(listener), hold_(hold), thread_([this] { run(); }) {}
  ~HeldCalls() {
    done_.store(true);
    thread_.join();
    ::close(listener_);
  }
  HeldCalls(const HeldCalls&) = delete;
  HeldCalls& operator=(const HeldCalls&) = delete;

  std::uint64_t received() const { return received_.load(); }

 private:
  void run() {
    while (!done_.load()) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0 || (ready.revents & POLLIN) == 0) continue;
      seccomp_notif call;
      std::memset(&call, 0, sizeof call);
      if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) continue;
      received_.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + hold_;
      while (!done_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      seccomp_notif_resp answer;
      std::memset(&answer, 0, sizeof answer);
      answer.id = call.id;
      answer.error = -ENOSYS;
      ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
  }

  int listener_;
  std::chrono::milliseconds hold_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

}  // namespace zeva2::test
