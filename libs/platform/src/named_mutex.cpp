#include "brimvale/platform/named_mutex.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "brimvale/base/error.hpp"

namespace brimvale::platform {
namespace {

// How often a held mutex is tried again while waiting.
constexpr std::chrono::milliseconds kMutexRetry{25};

}  // namespace

std::filesystem::path named_mutex_file(const std::filesystem::path& run_dir, std::string_view name) {
  if (const auto slash = name.rfind('\\'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return run_dir / fmt::format("{}.lock", name);
}

NamedMutexLock NamedMutexLock::acquire(const std::filesystem::path& run_dir, std::string_view name,
                                       std::chrono::milliseconds wait) {
  std::error_code ec;
  std::filesystem::create_directories(run_dir, ec);
  const std::filesystem::path file = named_mutex_file(run_dir, name);
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw Error(fmt::format("{}: {}", file.string(), std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return NamedMutexLock(std::move(fd), Outcome::Acquired);
    if (errno != EWOULDBLOCK && errno != EINTR) throw Error(fmt::format("{}: {}", file.string(), std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) return NamedMutexLock(UniqueFd(), Outcome::TimedOut);
    std::this_thread::sleep_for(kMutexRetry);
  }
}

void NamedMutexLock::release() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
  fd_ = UniqueFd();
}

}  // namespace brimvale::platform
