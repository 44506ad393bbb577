#include "brimvale/platform/named_mutex.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "run_folder.hpp"

namespace brimvale::platform {
namespace {

// How often a held mutex is tried again while waiting.
constexpr std::chrono::milliseconds kMutexRetry{25};

[[noreturn]] void throw_file_error(const std::filesystem::path& file, int err) {
  throw Error(fmt::format("{}: {}", file.string(), std::strerror(err)));
}

// The lock file in the checked run folder, which only this account can hold: a regular file
// of this account that no other account may open. One left with a wider mode is replaced (an
// account that has it open holds a lock on a name nobody uses any more); one of another
// account is refused, since that account can hold its lock.
UniqueFd open_lock_file(const UniqueFd& dir, const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  for (;;) {
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) throw_file_error(file, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_file_error(file, errno);
    if (!S_ISREG(st.st_mode)) throw Error(fmt::format("lock file {} is not a regular file", file.string()));
    if (st.st_uid != ::geteuid()) {
      throw Error(fmt::format("lock file {} belongs to another account (uid {}); refusing to use it", file.string(),
                              st.st_uid));
    }
    if ((st.st_mode & 077) == 0) return fd;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw_file_error(file, errno);
  }
}

}  // namespace

std::filesystem::path named_mutex_file(const std::filesystem::path& run_dir, std::string_view name) {
  if (const auto slash = name.rfind('\\'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return run_dir / fmt::format("{}.lock", name);
}

NamedMutexLock NamedMutexLock::acquire(const std::filesystem::path& run_dir, std::string_view name,
                                       std::chrono::milliseconds wait) {
  UniqueFd dir;
  try {
    dir = detail::open_run_folder(run_dir);
  } catch (const PipeError& e) {
    throw Error(fmt::format("{}: {}", run_dir.string(), e.what()));
  }
  const std::filesystem::path file = named_mutex_file(run_dir, name);
  UniqueFd fd = open_lock_file(dir, file);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return NamedMutexLock(std::move(fd), Outcome::Acquired);
    if (errno != EWOULDBLOCK && errno != EINTR) throw_file_error(file, errno);
    if (std::chrono::steady_clock::now() >= deadline) return NamedMutexLock(UniqueFd(), Outcome::TimedOut);
    std::this_thread::sleep_for(kMutexRetry);
  }
}

void NamedMutexLock::release() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  fd_ = UniqueFd();
}

}  // namespace brimvale::platform
