#include "idd_section.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "brimvale/base/error.hpp"

namespace brimvale::capture::detail {
namespace {

std::string_view without_leading_slashes(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return name;
}

// Where the C library keeps the shared-memory object `shm_name` ("/x" -> "/dev/shm/x").
std::string shm_object_path(std::string_view shm_name) {
  return fmt::format("/dev/shm/{}", without_leading_slashes(shm_name));
}

// Why the object `st` describes is not believed, or nullopt when it is a plain object of root
// or this account that no other may write.
std::optional<std::string> refusal_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fmt::format("belongs to another account (uid {})", st.st_uid);
  if ((st.st_mode & 022) != 0) return fmt::format("is writable by other accounts (mode {:04o})", st.st_mode & 07777);
  return std::nullopt;
}

}  // namespace

IddObject open_idd_object(const std::string& shm_name, int flags) {
  IddObject object;
  struct stat st {};
  // Non-blocking: a FIFO planted under the name must not hold the open up.
  UniqueFd fd(::shm_open(shm_name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!fd) {
    object.error = errno;
    // Whatever stands at the name but cannot be opened (a link, a socket, a folder) is judged
    // as an object that could be: no driver's section is refused, not taken as an error.
    if (object.error != ENOENT && ::lstat(shm_object_path(shm_name).c_str(), &st) == 0) {
      object.refusal = refusal_of(st);
    }
    return object;
  }
  if (::fstat(fd.get(), &st) != 0) {
    object.error = errno;
    return object;
  }
  object.refusal = refusal_of(st);
  if (object.refusal) return object;
  object.size = static_cast<std::uint64_t>(st.st_size);
  object.fd = std::move(fd);
  return object;
}

std::string semaphore_shm_name(std::string_view sem_name) {
  return fmt::format("/sem.{}", without_leading_slashes(sem_name));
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
