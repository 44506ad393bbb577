#include "brimvale/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"

namespace brimvale {
namespace {

[[noreturn]] void fail_errno(std::string_view step, int err) {
  throw Error(fmt::format("{}: {}", step, std::strerror(err)));
}

void write_all(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(fmt::format("write {}", what), errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void replace(const std::filesystem::path& target, std::string_view contents,
             std::filesystem::perms mode) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") throw Error("the path names no file");
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string tmp_name = name + ".tmp";
  const std::string tmp_shown = (folder / tmp_name).string();

  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) fail_errno(fmt::format("open folder {}", folder.string()), errno);

  // Writers of one folder take turns: a second writer must not remove the first one's
  // temporary file as stale, nor rename it half-written. The lock goes with the descriptor.
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) fail_errno(fmt::format("lock folder {}", folder.string()), errno);
  }

  // Anything under the temporary name now is left over from a writer that died: remove it
  // (a link is removed, never followed) and start from a fresh file.
  if (::unlinkat(dir.get(), tmp_name.c_str(), 0) != 0 && errno != ENOENT) {
    fail_errno(fmt::format("remove stale {}", tmp_shown), errno);
  }

  const auto mode_bits = static_cast<mode_t>(mode) & 07777;
  UniqueFd file(::openat(dir.get(), tmp_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_bits));
  if (!file) fail_errno(fmt::format("create {}", tmp_shown), errno);

  try {
    // The umask may have narrowed the creation mode; the caller's mode is the contract.
    if (::fchmod(file.get(), mode_bits) != 0) fail_errno(fmt::format("set mode of {}", tmp_shown), errno);
    write_all(file.get(), contents, tmp_shown);
    if (::fsync(file.get()) != 0) fail_errno(fmt::format("sync {}", tmp_shown), errno);
    // Closing may be the first report of data the file system could not keep.
    if (const int err = file.close(); err != 0) fail_errno(fmt::format("close {}", tmp_shown), err);
    if (::renameat(dir.get(), tmp_name.c_str(), dir.get(), name.c_str()) != 0) {
      fail_errno(fmt::format("rename {} over {}", tmp_shown, target.string()), errno);
    }
  } catch (...) {
    ::unlinkat(dir.get(), tmp_name.c_str(), 0);
    throw;
  }

  // The new name is in place; make it survive a power loss. A failure here is reported, but
  // the file has been replaced.
  if (::fsync(dir.get()) != 0) fail_errno(fmt::format("sync folder {}", folder.string()), errno);
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                       std::filesystem::perms mode) {
  with_context(fmt::format("write {}", target.string()), [&] { replace(target, contents, mode); });
}

}  // namespace brimvale
