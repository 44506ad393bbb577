#include "win/state/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "brimvale/base/unique_fd.hpp"

namespace brimvale::host_service {

Error system_error_of(int err) { return Error(std::error_code(err, std::generic_category()).message()); }

namespace {


[[noreturn]] void refuse(std::string_view what, const std::filesystem::path& path, std::string_view why) {
  throw DataFolderRefused(fmt::format("{} {} {}; refusing to use it", what, path.string(), why));
}

std::string other_owner(uid_t uid) { return fmt::format("belongs to another account (uid {})", uid); }

// The checks of check_data_folder; a folder just made gets exactly kDataFolderMode.
bool examine_folder(const std::filesystem::path& dir, bool just_made) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw system_error_of(errno);
  }
  if (S_ISLNK(st.st_mode)) refuse("state folder", dir, "is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw system_error_of(ENOTDIR);
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw system_error_of(errno);
  if (::fstat(fd.get(), &st) != 0) throw system_error_of(errno);
  if (st.st_uid != ::geteuid()) refuse("state folder", dir, other_owner(st.st_uid));
  // mkdir's mode is narrowed by the umask; a folder others could write is repaired.
  if ((just_made || (st.st_mode & 022) != 0) && ::fchmod(fd.get(), kDataFolderMode) != 0) {
    throw system_error_of(errno);
  }
  return true;
}

// Creates the missing parents of the folder as they are needed, unchecked: they are the
// machine's (program data), not ours.
void create_parents(const std::filesystem::path& dir) {
  if (!dir.has_parent_path() || dir.parent_path() == dir) return;
  const std::filesystem::path parent = dir.parent_path();
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw system_error_of(ENOTDIR);
    return;
  }
  create_parents(parent);
  if (::mkdir(parent.c_str(), kDataFolderMode) != 0 && errno != EEXIST) throw system_error_of(errno);
}

}  // namespace

bool check_data_folder(const std::filesystem::path& dir) { return examine_folder(dir, false); }

void prepare_data_folder(const std::filesystem::path& dir) {
  if (dir.empty() || check_data_folder(dir)) return;
  create_parents(dir);
  bool made = true;
  if (::mkdir(dir.c_str(), kDataFolderMode) != 0) {
    if (errno != EEXIST) throw system_error_of(errno);
    made = false;  // another made it meanwhile: it passes the checks or is refused
  }
  examine_folder(dir, made);
}

void check_data_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return;  // missing, or the read reports why
  if (st.st_uid != ::geteuid()) refuse("state file", file, other_owner(st.st_uid));
}

}  // namespace brimvale::host_service
