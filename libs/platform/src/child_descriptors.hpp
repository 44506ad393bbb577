#pragma once
// What a forked child does to its descriptors before it executes a program: the program
// gets its standard streams and nothing else, whatever the parent holds open (pipe
// connections above all, which would let the program speak for the service).

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace brimvale::platform::detail {

// Marks every descriptor above standard error close-on-exec, and clears the mark on 0-2 (a
// stream made by dup2 onto itself keeps the mark of its source). Async-signal-safe: call
// only in a forked child, between fork and exec. Marking rather than closing keeps the
// child's own close-on-exec report channel to its parent usable until the exec.
inline void keep_only_standard_streams_across_exec() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) != 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  }
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // A kernel without close_range: walk every descriptor the limit allows.
  struct rlimit limit {};
  int last = 65535;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 0x7fffffff) {
    last = static_cast<int>(limit.rlim_cur) - 1;
  }
  for (int fd = 3; fd <= last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace brimvale::platform::detail
