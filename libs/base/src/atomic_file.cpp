#include "brimvale/base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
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

// Writers in one process take turns per target (threads of one service save the same file).
// A fixed set of mutexes picked by the target's folder and name: no table grows or needs
// cleaning, and two targets that share a mutex merely wait for each other.
std::mutex& writer_turn(const struct stat& folder, std::string_view name) {
  static std::array<std::mutex, 64> turns;
  std::size_t h = std::hash<std::string_view>{}(name);
  h ^= std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(folder.st_ino)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(folder.st_dev)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return turns[h % turns.size()];
}

// How many times a write starts over when another writer's removal of a stale temporary
// took away the name of ours between its naming and its rename.
constexpr int kRenameAttempts = 16;

// The file written whole: a nameless file in the folder (O_TMPFILE) that no other process
// can open, given the temporary name only once complete. Returns false when the file
// system cannot make nameless files.
bool write_nameless(int dir, const std::string& tmp_name, const std::string& tmp_shown, std::string_view contents,
                    mode_t mode_bits) {
  UniqueFd file(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!file) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    fail_errno(fmt::format("create {}", tmp_shown), errno);
  }
  // The umask may have narrowed the creation mode; the caller's mode is the contract.
  if (::fchmod(file.get(), mode_bits) != 0) fail_errno(fmt::format("set mode of {}", tmp_shown), errno);
  write_all(file.get(), contents, tmp_shown);
  if (::fsync(file.get()) != 0) fail_errno(fmt::format("sync {}", tmp_shown), errno);

  // Anything under the temporary name is a whole file of a writer that died before its
  // rename, or of one about to rename it; either may go (a link is removed, never followed).
  const std::string self = fmt::format("/proc/self/fd/{}", file.get());
  for (;;) {
    if (::linkat(AT_FDCWD, self.c_str(), dir, tmp_name.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    int err = errno;
    if (err == ENOENT) {
      // No /proc: name the file through its descriptor (needs the privilege to do so).
      if (::linkat(file.get(), "", dir, tmp_name.c_str(), AT_EMPTY_PATH) == 0) break;
      err = errno;
    }
    if (err != EEXIST) fail_errno(fmt::format("create {}", tmp_shown), err);
    if (::unlinkat(dir, tmp_name.c_str(), 0) != 0 && errno != ENOENT) {
      fail_errno(fmt::format("remove stale {}", tmp_shown), errno);
    }
  }
  // Closing may be the first report of data the file system could not keep.
  if (const int err = file.close(); err != 0) {
    ::unlinkat(dir, tmp_name.c_str(), 0);
    fail_errno(fmt::format("close {}", tmp_shown), err);
  }
  return true;
}

// Where nameless files cannot be made: the temporary is created by name, exclusively.
void write_named(int dir, const std::string& tmp_name, const std::string& tmp_shown, std::string_view contents,
                 mode_t mode_bits) {
  // Anything under the temporary name now is left over from a writer that died: remove it
  // (a link is removed, never followed) and start from a fresh file.
  if (::unlinkat(dir, tmp_name.c_str(), 0) != 0 && errno != ENOENT) {
    fail_errno(fmt::format("remove stale {}", tmp_shown), errno);
  }
  UniqueFd file(::openat(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) fail_errno(fmt::format("create {}", tmp_shown), errno);
  try {
    if (::fchmod(file.get(), mode_bits) != 0) fail_errno(fmt::format("set mode of {}", tmp_shown), errno);
    write_all(file.get(), contents, tmp_shown);
    if (::fsync(file.get()) != 0) fail_errno(fmt::format("sync {}", tmp_shown), errno);
    if (const int err = file.close(); err != 0) fail_errno(fmt::format("close {}", tmp_shown), err);
  } catch (...) {
    ::unlinkat(dir, tmp_name.c_str(), 0);
    throw;
  }
}

// How a replacement reports its failures: by default under one context naming the target;
// stepwise, as "write <temporary>" or "rename <temporary><arrow><target>", keeping the whole
// temporary file when only its rename failed.
struct ReplaceTexts {
  bool stepwise = false;
  std::string_view rename_arrow;
};

void replace(const std::filesystem::path& target, std::string_view contents, std::filesystem::perms mode,
             const ReplaceTexts& texts) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") throw Error("the path names no file");
  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string tmp_name = name + ".tmp";
  const std::string tmp_shown = (folder / tmp_name).string();

  UniqueFd dir;
  struct stat folder_stat {};
  const auto open_folder = [&] {
    dir = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) fail_errno(fmt::format("open folder {}", folder.string()), errno);
    if (::fstat(dir.get(), &folder_stat) != 0) fail_errno(fmt::format("open folder {}", folder.string()), errno);
  };
  if (texts.stepwise) {
    with_context(fmt::format("write {}", tmp_shown), open_folder);
  } else {
    open_folder();
  }

  // No lock another account could hold: threads take turns here, and the temporary name
  // only ever holds a whole file, so writers in other processes cannot tear the target.
  const std::lock_guard turn(writer_turn(folder_stat, name));
  const auto mode_bits = static_cast<mode_t>(mode) & 07777;
  for (int attempt = 1;; ++attempt) {
    const auto write_temporary = [&] {
      if (!write_nameless(dir.get(), tmp_name, tmp_shown, contents, mode_bits)) {
        write_named(dir.get(), tmp_name, tmp_shown, contents, mode_bits);
      }
    };
    if (texts.stepwise) {
      with_context(fmt::format("write {}", tmp_shown), write_temporary);
    } else {
      write_temporary();
    }
    if (::renameat(dir.get(), tmp_name.c_str(), dir.get(), name.c_str()) == 0) break;
    const int err = errno;
    // Another writer removed our temporary as stale before we renamed it: write again.
    if (err == ENOENT && attempt < kRenameAttempts) continue;
    if (texts.stepwise) {
      // The temporary is a whole file: it stays until the next write replaces it.
      throw Error(fmt::format("rename {}{}{}", tmp_shown, texts.rename_arrow, target.string()),
                  std::make_exception_ptr(Error(std::strerror(err))));
    }
    ::unlinkat(dir.get(), tmp_name.c_str(), 0);
    fail_errno(fmt::format("rename {} over {}", tmp_shown, target.string()), err);
  }

  // The new name is in place; make it survive a power loss. A failure here is reported, but
  // the file has been replaced.
  if (::fsync(dir.get()) != 0) fail_errno(fmt::format("sync folder {}", folder.string()), errno);
}

}  // namespace

void write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                       std::filesystem::perms mode) {
  with_context(fmt::format("write {}", target.string()), [&] { replace(target, contents, mode, ReplaceTexts{}); });
}

void write_file_atomic_stepwise(const std::filesystem::path& target, std::string_view contents,
                                std::filesystem::perms mode, std::string_view rename_arrow) {
  replace(target, contents, mode, ReplaceTexts{true, rename_arrow});
}

}  // namespace brimvale
