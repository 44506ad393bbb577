#include "file_ops/copy_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "brimvale/base/unique_fd.hpp"
#include "path_check/nofollow.hpp"

namespace brimvale::capture_agent::file_ops {

namespace {

constexpr std::size_t kCopyBufferBytes = 1024 * 1024;

std::optional<IoError> copy_contents(int from, int to) {
  std::vector<char> buffer(kCopyBufferBytes);
  for (;;) {
    auto n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError::os(errno);
    }
    if (n == 0) return std::nullopt;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      auto w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return IoError::os(errno);
      }
      if (w == 0) return IoError::os(EIO);
      done += static_cast<std::size_t>(w);
    }
  }
}

// Opens a regular file for reading without following a link; a FIFO or device is refused
// instead of blocking or reading without end.
std::optional<IoError> open_regular(int dir, const char* name, UniqueFd& out, struct stat& st) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return IoError::os(errno);
  if (::fstat(fd.get(), &st) != 0) return IoError::os(errno);
  if (!S_ISREG(st.st_mode)) return IoError::os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  out = std::move(fd);
  return std::nullopt;
}

// Copies `name` in `from_dir` to `name_to` in `to_dir` through a fresh sibling that is then
// renamed over the target: the target name is never opened, so a link there is replaced
// rather than followed, and a failed copy leaves an existing target as it was.
std::optional<IoError> copy_file_at(int from_dir, const char* name_from, int to_dir, const std::string& name_to) {
  UniqueFd source;
  struct stat st {};
  if (auto e = open_regular(from_dir, name_from, source, st)) return e;

  UniqueFd target;
  std::string temp_name;
  for (unsigned attempt = 0; attempt < 100 && !target; ++attempt) {
    temp_name = "." + name_to + ".copy-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    if (temp_name.size() > NAME_MAX) temp_name = ".copy-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    target.reset(::openat(to_dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target && errno != EEXIST) return IoError::os(errno);
  }
  if (!target) return IoError::os(EEXIST);

  auto fail = [&](IoError e) -> std::optional<IoError> {
    target.reset();
    ::unlinkat(to_dir, temp_name.c_str(), 0);
    return e;
  };
  if (auto e = copy_contents(source.get(), target.get())) return fail(*e);
  if (::fchmod(target.get(), st.st_mode & 07777) != 0) return fail(IoError::os(errno));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(target.get(), times) != 0) return fail(IoError::os(errno));
  if (target.close() != 0) return fail(IoError::os(errno));
  if (::renameat(to_dir, temp_name.c_str(), to_dir, name_to.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(to_dir, temp_name.c_str(), 0);
    return IoError::os(err);
  }
  return std::nullopt;
}

// Creates `name` below `dir` (an existing folder is used as it is) and opens it without
// following a link: a link or a file at that name fails with EEXIST.
std::optional<IoError> make_and_open_dir(int dir, const char* name, UniqueFd& out) {
  if (::mkdirat(dir, name, 0777) != 0 && errno != EEXIST) return IoError::os(errno);
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return IoError::os(errno == ENOTDIR || errno == ELOOP ? EEXIST : errno);
  out = std::move(fd);
  return std::nullopt;
}

std::optional<IoError> copy_tree_at(int source_dir, int target_dir) {
  UniqueFd listing_fd(::dup(source_dir));
  if (!listing_fd) return IoError::os(errno);
  DIR* listing = ::fdopendir(listing_fd.get());
  if (!listing) return IoError::os(errno);
  (void)listing_fd.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};
  ::rewinddir(listing);

  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) return IoError::os(errno);
      return std::nullopt;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(source_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return IoError::os(errno);
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    if (type == DT_DIR) {
      UniqueFd sub_source(::openat(source_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_source) return IoError::os(errno);
      UniqueFd sub_target;
      if (auto e = make_and_open_dir(target_dir, name.c_str(), sub_target)) return e;
      if (auto e = copy_tree_at(sub_source.get(), sub_target.get())) return e;
    } else if (type == DT_REG) {
      if (auto e = copy_file_at(source_dir, name.c_str(), target_dir, name)) return e;
    }
    // Links are neither copied nor followed; pipes, sockets and devices have no content to copy.
  }
}

std::optional<IoError> from_system_error(const std::system_error& e) { return IoError::os(e.code().value()); }

}  // namespace

std::optional<IoError> copy_file_checked(const std::filesystem::path& source, const std::filesystem::path& target) {
  try {
    auto from = path_check::open_parent_nofollow(source);
    auto to = path_check::open_parent_nofollow(target);
    return copy_file_at(from.parent.get(), from.name.c_str(), to.parent.get(), to.name);
  } catch (const std::system_error& e) {
    return from_system_error(e);
  }
}

std::optional<IoError> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target) {
  try {
    // Create the target and its missing parents; the parents lie below the checked
    // destination, so each existing one is opened without following a link.
    auto to = path_check::open_parent_nofollow(target);
    UniqueFd target_dir;
    if (auto e = make_and_open_dir(to.parent.get(), to.name.c_str(), target_dir)) return e;
    auto source_dir = path_check::open_dir_nofollow(source);
    return copy_tree_at(source_dir.get(), target_dir.get());
  } catch (const std::system_error& e) {
    return from_system_error(e);
  }
}

}  // namespace brimvale::capture_agent::file_ops
