#include "brimvale/platform/folder_lockdown.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace brimvale::platform {
namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
constexpr mode_t kOwnerOnlyFolder = 0700;

// One entry: owner, then the mode. False when either failed.
bool lock_down_entry(const std::filesystem::path& path, uid_t owner, gid_t group, bool private_folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  bool ok = ::lchown(path.c_str(), owner, group) == 0;
  if (S_ISLNK(st.st_mode)) return ok;  // a link's own mode means nothing; its target is not ours
  const mode_t mode = private_folder ? kOwnerOnlyFolder : (st.st_mode & 07777 & ~kOthersWrite);
  // fchmodat without following: the entry was checked not to be a link just above.
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, 0) != 0) ok = false;
  return ok;
}

}  // namespace

int lock_down_folder(const std::filesystem::path& folder, uid_t owner, gid_t group) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 1;
  bool ok = lock_down_entry(folder, owner, group, false);
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(folder, std::filesystem::directory_options::none, ec);
  if (ec) return 1;
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ok = false;
      break;
    }
    const bool private_folder = it.depth() == 0 && it->path().filename() == kPrivateLogsFolder &&
                                it->is_directory(ec) && !it->is_symlink(ec);
    if (!lock_down_entry(it->path(), owner, group, private_folder)) ok = false;
  }
  return ok ? 0 : 1;
}

bool folder_locked_down(const std::filesystem::path& folder, uid_t owner) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & kOthersWrite) == 0;
}

}  // namespace brimvale::platform
