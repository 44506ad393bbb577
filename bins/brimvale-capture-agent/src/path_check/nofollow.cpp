#include "path_check/nofollow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brimvale::capture_agent::path_check {

namespace {

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

UniqueFd open_root_dir() {
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_errno("open /");
  return fd;
}

// Walks `components` below `dir`, each one a directory that must not be a link.
UniqueFd walk_dirs(UniqueFd dir, std::filesystem::path::const_iterator begin,
                   std::filesystem::path::const_iterator end) {
  for (auto it = begin; it != end; ++it) {
    const auto& name = it->native();
    if (name.empty() || name == "/") continue;
    if (name == "." || name == "..") throw std::system_error(EINVAL, std::generic_category(), "path component");
    UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) throw_errno("openat");
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) throw_errno("fstat");
    // A link where the checked path had a folder was planted after the check.
    if (S_ISLNK(st.st_mode)) throw std::system_error(ELOOP, std::generic_category(), "openat");
    if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), "openat");
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

UniqueFd open_dir_nofollow(const std::filesystem::path& canonical) {
  if (!canonical.is_absolute()) throw std::system_error(EINVAL, std::generic_category(), "relative path");
  auto dir = walk_dirs(open_root_dir(), canonical.begin(), canonical.end());
  // Reopen the final directory for reading (listing): O_PATH descriptors cannot list.
  UniqueFd readable(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) throw_errno("openat");
  return readable;
}

ParentAndName open_parent_nofollow(const std::filesystem::path& canonical) {
  if (!canonical.is_absolute()) throw std::system_error(EINVAL, std::generic_category(), "relative path");
  auto name = canonical.filename().native();
  if (name.empty() || name == "." || name == "..")
    throw std::system_error(EINVAL, std::generic_category(), "no file name");
  auto parent = canonical.parent_path();
  auto dir = walk_dirs(open_root_dir(), parent.begin(), parent.end());
  UniqueFd readable(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) throw_errno("openat");
  return ParentAndName{std::move(readable), std::move(name)};
}

UniqueFd open_nofollow(const std::filesystem::path& canonical, int flags, unsigned mode) {
  auto [parent, name] = open_parent_nofollow(canonical);
  UniqueFd fd(::openat(parent.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) throw_errno("openat");
  return fd;
}

int lstat_nofollow(const std::filesystem::path& canonical, struct stat& st) noexcept {
  try {
    if (canonical.is_absolute() && canonical == canonical.root_path()) return ::lstat("/", &st) == 0 ? 0 : errno;
    auto at = open_parent_nofollow(canonical);
    return ::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  } catch (const std::system_error& e) {
    return e.code().value();
  } catch (...) {
    return ENOMEM;
  }
}

}  // namespace brimvale::capture_agent::path_check
