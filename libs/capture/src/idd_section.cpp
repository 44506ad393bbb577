#include "idd_section.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "brimvale/base/error.hpp"

namespace brimvale::capture::detail {

IddObject open_idd_object(const std::string& shm_name, int flags) {
  IddObject object;
  // Non-blocking: a FIFO planted under the name must not hold the open up.
  UniqueFd fd(::shm_open(shm_name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd) {
    object.error = errno;
    return object;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    object.error = errno;
    return object;
  }
  if (!S_ISREG(st.st_mode)) {
    object.refusal = "is not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    object.refusal = fmt::format("belongs to another account (uid {})", st.st_uid);
  } else if ((st.st_mode & 022) != 0) {
    object.refusal = fmt::format("is writable by other accounts (mode {:04o})", st.st_mode & 07777);
  }
  if (object.refusal) return object;
  object.size = static_cast<std::uint64_t>(st.st_size);
  object.fd = std::move(fd);
  return object;
}

std::string semaphore_shm_name(std::string_view sem_name) {
  while (!sem_name.empty() && sem_name.front() == '/') sem_name.remove_prefix(1);
  return fmt::format("/sem.{}", sem_name);
}

std::uint64_t read_idd_object(int fd, std::uint8_t* out, std::uint64_t length, std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("read IDD section: {}", std::strerror(errno)));
    }
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

}  // namespace brimvale::capture::detail
