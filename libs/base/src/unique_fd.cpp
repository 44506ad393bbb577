#include "brimvale/base/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace brimvale {
namespace {

// Linux releases the descriptor even when close is interrupted, so EINTR is not retried
// (a retry could close a descriptor another thread has just been given) and counts as closed.
int close_once(int fd) noexcept {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
  if (old >= 0 && old != fd_) close_once(old);
}

int UniqueFd::close() noexcept {
  const int old = release();
  return old >= 0 ? close_once(old) : 0;
}

}  // namespace brimvale
