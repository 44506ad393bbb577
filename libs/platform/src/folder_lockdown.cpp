#include "brimvale/platform/folder_lockdown.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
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

UniqueFd open_owned_folder(const std::filesystem::path& dir, std::string_view what, uid_t owner,
                           OpenToOthers open_to_others, mode_t repair_mode) {
  const auto refuse = [&](std::string_view why) {
    return FolderRefused(fmt::format("{} {} {}; refusing to use it", what, dir.string(), why));
  };
  const auto system_error = [](int error_number) { return std::system_error(error_number, std::generic_category()); };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return UniqueFd();
    throw system_error(errno);
  }
  if (S_ISLNK(st.st_mode)) throw refuse("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw system_error(ENOTDIR);
  // From here on the descriptor, not the name: what was looked at is what is used.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) throw refuse("is a symbolic link");  // swapped in since the look
    throw system_error(errno);
  }
  if (::fstat(fd.get(), &st) != 0) throw system_error(errno);
  if (st.st_uid != owner) throw refuse(fmt::format("belongs to another account (uid {})", st.st_uid));
  if ((st.st_mode & kOthersWrite) != 0) {
    if (open_to_others == OpenToOthers::Refuse) {
      throw refuse(fmt::format("is writable by other accounts (mode {:04o})", st.st_mode & 07777));
    }
    if (::fchmod(fd.get(), repair_mode) != 0) throw system_error(errno);
  }
  return fd;
}

void prepare_account_log_dir(const Folders& folders, std::string_view name, uid_t uid, gid_t gid) {
  const auto dir = folders.account_log_dir(name, uid);
  if (!dir) throw Error("the program-data folder is unknown");
  const auto system_error = [](int error_number) { return std::system_error(error_number, std::generic_category()); };
  const uid_t self = ::geteuid();
  // The two folders above it are the service's alone, so nobody else can have put anything in
  // the account's place.
  UniqueFd parent;
  for (const auto& [folder, what] : {std::pair{dir->parent_path().parent_path(), "product folder"},
                                     std::pair{dir->parent_path(), "user log folder"}}) {
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) throw system_error(errno);
    parent = open_owned_folder(folder, what, self, OpenToOthers::Repair, 0755);
    if (!parent) throw system_error(ENOENT);  // removed meanwhile
  }
  const std::string leaf = dir->filename().string();
  if (::mkdirat(parent.get(), leaf.c_str(), kOwnerOnlyFolder) != 0 && errno != EEXIST) throw system_error(errno);
  const UniqueFd own(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!own) {
    if (errno == ELOOP || errno == ENOTDIR) {
      throw FolderRefused(fmt::format("account log folder {} is not a folder; refusing to use it", dir->string()));
    }
    throw system_error(errno);
  }
  struct stat st {};
  if (::fstat(own.get(), &st) != 0) throw system_error(errno);
  if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(own.get(), uid, gid) != 0) throw system_error(errno);
  if ((st.st_mode & 07777) != kOwnerOnlyFolder && ::fchmod(own.get(), kOwnerOnlyFolder) != 0) throw system_error(errno);
}

bool folder_locked_down(const std::filesystem::path& folder, uid_t owner) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & kOthersWrite) == 0;
}

}  // namespace brimvale::platform
