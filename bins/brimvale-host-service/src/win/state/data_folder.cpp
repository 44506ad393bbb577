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

// The checks of check_data_folder (the one folder check of shared places); a folder just made
// gets exactly kDataFolderMode, whatever the umask narrowed it to.
bool examine_folder(const std::filesystem::path& dir, bool just_made) {
  UniqueFd fd;
  try {
    fd = platform::open_owned_folder(dir, "state folder", ::geteuid(), platform::OpenToOthers::Repair,
                                     kDataFolderMode);
  } catch (const std::system_error& e) {
    throw system_error_of(e.code().value());
  }
  if (!fd) return false;
  if (just_made && ::fchmod(fd.get(), kDataFolderMode) != 0) throw system_error_of(errno);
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
