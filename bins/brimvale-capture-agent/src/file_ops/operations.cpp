#include "file_ops/operations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "brimvale/base/unique_fd.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/logging/logging.hpp"
#include "file_ops/copy_dir.hpp"
#include "file_ops/file_op_task.hpp"
#include "file_ops/io_error.hpp"
#include "file_ops/trash.hpp"
#include "path_check/nofollow.hpp"

namespace brimvale::capture_agent::file_ops {

namespace res = proto::file_op_result;
using proto::FileErrorCode;

namespace {

std::optional<IoError> lstat_checked(const std::filesystem::path& canonical, struct stat& st) {
  if (int err = path_check::lstat_nofollow(canonical, st)) return IoError::os(err);
  return std::nullopt;
}

proto::DirEntryKind kind_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return proto::DirEntryKind::Symlink;
  if (S_ISDIR(st.st_mode)) return proto::DirEntryKind::Directory;
  return proto::DirEntryKind::File;
}

bool is_hidden_name(const std::string& name) { return !name.empty() && name.front() == '.'; }
bool is_readonly(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

// The names of a directory in listing order ("." and ".." left out); entries that cannot be
// read are skipped.
std::optional<IoError> read_names(int dir_fd, std::vector<std::string>& names) {
  UniqueFd listing_fd(::dup(dir_fd));
  if (!listing_fd) return IoError::os(errno);
  DIR* listing = ::fdopendir(listing_fd.get());
  if (!listing) return IoError::os(errno);
  (void)listing_fd.release();
  ::rewinddir(listing);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0) return IoError::os(err);
  return std::nullopt;
}

std::optional<IoError> open_listing(const std::filesystem::path& canonical, UniqueFd& out) {
  try {
    out = path_check::open_dir_nofollow(canonical);
    return std::nullopt;
  } catch (const std::system_error& e) {
    return IoError::from(e);
  }
}

}  // namespace

std::int64_t unix_seconds_or_minus_one(const struct timespec& time) {
  return time.tv_sec < 0 ? -1 : static_cast<std::int64_t>(time.tv_sec);
}

std::variant<std::filesystem::path, res::Error> PathChecker::check(std::string_view path_text, bool must_exist) const {
  auto checked = path_check::resolve_file_op_path(path_text, must_exist, safe_root, unrestricted);
  if (auto* error = std::get_if<path_check::PathCheckError>(&checked)) {
    return res::Error{FileErrorCode::PermissionDenied, path_check::path_check_message(*error, path_text)};
  }
  return std::get<std::filesystem::path>(std::move(checked));
}

proto::FileOpResult list_dir(const PathChecker& checker, const std::string& path, bool show_hidden) {
  auto checked = checker.check(path, true);
  if (auto* refused = std::get_if<res::Error>(&checked)) return *refused;
  const auto& canonical = std::get<std::filesystem::path>(checked);

  UniqueFd dir;
  if (auto e = open_listing(canonical, dir)) return file_op_error_from_io(*e, path);
  std::vector<std::string> names;
  if (auto e = read_names(dir.get(), names)) return file_op_error_from_io(*e, path);

  res::ListDir answer{path, {}};
  for (auto& name : names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool hidden = is_hidden_name(name);
    if (hidden && !show_hidden) continue;
    const auto kind = kind_of(st);
    const std::uint64_t size = kind == proto::DirEntryKind::File ? static_cast<std::uint64_t>(st.st_size) : 0;
    // A name that is not UTF-8 is shown with U+FFFD in place of its bad bytes, so the answer
    // still encodes.
    answer.entries.push_back(proto::DirEntry{to_valid_utf8(name), kind, size, unix_seconds_or_minus_one(st.st_mtim),
                                             hidden, is_readonly(st)});
  }
  return answer;
}

proto::FileOpResult list_dir_recursive(const PathChecker& checker, const std::string& path, bool show_hidden,
                                       std::optional<std::uint32_t> max_entries,
                                       std::optional<std::uint32_t> max_depth) {
  auto checked = checker.check(path, true);
  if (auto* refused = std::get_if<res::Error>(&checked)) return *refused;
  const auto& canonical = std::get<std::filesystem::path>(checked);

  struct stat root_st {};
  if (auto e = lstat_checked(canonical, root_st)) return file_op_error_from_io(*e, path);
  if (!S_ISDIR(root_st.st_mode)) return res::Error{FileErrorCode::NotADirectory, "not a directory: " + path};

  const std::size_t limit =
      std::min(max_entries.value_or(kListRecursiveDefaultMaxEntries), kListRecursiveMaxEntriesCap);
  res::ListDirRecursive answer{path, {}, false};
  answer.entries.push_back(proto::RecursiveDirEntry{
      "", proto::DirEntryKind::Directory, 0, unix_seconds_or_minus_one(root_st.st_mtim), false, is_readonly(root_st)});

  struct Pending {
    std::filesystem::path dir;
    std::string rel_path;
    std::uint64_t depth;
  };
  std::vector<Pending> stack{{canonical, "", 0}};
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    UniqueFd dir;
    if (open_listing(current.dir, dir)) continue;
    std::vector<std::string> names;
    if (read_names(dir.get(), names)) continue;
    std::sort(names.begin(), names.end());
    const bool may_enter = !max_depth || current.depth + 1 < *max_depth;

    for (auto& name : names) {
      if (answer.entries.size() >= limit) {
        answer.truncated = true;
        return answer;
      }
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool hidden = is_hidden_name(name);
      if (hidden && !show_hidden) continue;
      const auto full = current.dir / name;
      if (std::holds_alternative<res::Error>(checker.check(full.string(), true))) continue;
      const auto kind = kind_of(st);
      const auto shown = to_valid_utf8(name);
      std::string rel = current.rel_path.empty() ? shown : current.rel_path + "/" + shown;
      const std::uint64_t size = kind == proto::DirEntryKind::File ? static_cast<std::uint64_t>(st.st_size) : 0;
      answer.entries.push_back(
          proto::RecursiveDirEntry{rel, kind, size, unix_seconds_or_minus_one(st.st_mtim), hidden, is_readonly(st)});
      if (kind == proto::DirEntryKind::Directory && may_enter) {
        stack.push_back(Pending{full, std::move(rel), current.depth + 1});
      }
    }
  }
  return answer;
}

proto::FileOpResult user_home_dir(const platform::Environment& environment) {
  if (auto home = path_check::user_home_text(environment)) return res::GetHomeDir{*home};
  return res::Error{FileErrorCode::Other, "could not resolve user home directory"};
}

proto::FileOpResult make_dir(const PathChecker& checker, const std::string& path) {
  auto checked = checker.check(path, false);
  if (auto* refused = std::get_if<res::Error>(&checked)) return *refused;
  const auto& canonical = std::get<std::filesystem::path>(checked);

  struct stat st {};
  if (!lstat_checked(canonical, st)) {
    if (S_ISDIR(st.st_mode)) return res::MakeDir{path};
    return res::Error{FileErrorCode::AlreadyExists, path + " exists and is not a directory"};
  }
  try {
    auto at = path_check::open_parent_nofollow(canonical);
    if (::mkdirat(at.parent.get(), at.name.c_str(), 0777) != 0) return file_op_error_from_io(IoError::os(errno), path);
  } catch (const std::system_error& e) {
    return file_op_error_from_io(IoError::from(e), path);
  }
  return res::MakeDir{path};
}

proto::FileOpResult rename_path(const PathChecker& checker, const std::string& from_path, const std::string& to_path) {
  auto from_checked = checker.check(from_path, true);
  if (auto* refused = std::get_if<res::Error>(&from_checked)) return *refused;
  auto to_checked = checker.check(to_path, false);
  if (auto* refused = std::get_if<res::Error>(&to_checked)) return *refused;
  const auto& from = std::get<std::filesystem::path>(from_checked);
  const auto& to = std::get<std::filesystem::path>(to_checked);

  if (from != to && path_check::is_within(to, from)) {
    return res::Error{FileErrorCode::AlreadyExists, "cannot move " + from_path + " into itself"};
  }
  struct stat st {};
  if (!lstat_checked(to, st)) {
    auto again = path_check::canonicalize(to);
    if (!again || *again != from) return res::Error{FileErrorCode::AlreadyExists, to_path + " already exists"};
  }
  try {
    auto source = path_check::open_parent_nofollow(from);
    auto target = path_check::open_parent_nofollow(to);
    if (::renameat(source.parent.get(), source.name.c_str(), target.parent.get(), target.name.c_str()) != 0) {
      return file_op_error_from_io(IoError::os(errno), to_path);
    }
  } catch (const std::system_error& e) {
    return file_op_error_from_io(IoError::from(e), to_path);
  }
  return res::Renamed{to_path};
}

proto::FileOpResult copy_paths(const PathChecker& checker, const std::vector<std::string>& src_paths,
                               const std::string& dest_dir) {
  auto dest_checked = checker.check(dest_dir, true);
  if (auto* refused = std::get_if<res::Error>(&dest_checked)) return *refused;
  const auto& dest = std::get<std::filesystem::path>(dest_checked);
  struct stat dest_st {};
  if (lstat_checked(dest, dest_st) || !S_ISDIR(dest_st.st_mode)) {
    return res::Error{FileErrorCode::NotADirectory, dest_dir + " is not a directory"};
  }

  std::uint64_t count = 0;
  for (const auto& entry : src_paths) {
    auto src_checked = checker.check(entry, true);
    if (auto* refused = std::get_if<res::Error>(&src_checked)) return *refused;
    const auto& source = std::get<std::filesystem::path>(src_checked);
    const auto name = source.filename();
    if (name.empty()) return res::Error{FileErrorCode::Other, "cannot copy a path with no file name: " + entry};
    const auto target = dest / name;
    if (path_check::is_within(target, source)) {
      return res::Error{FileErrorCode::AlreadyExists, "cannot copy " + entry + " into itself"};
    }
    struct stat st {};
    const bool is_dir = !lstat_checked(source, st) && S_ISDIR(st.st_mode);
    auto failure = is_dir ? copy_dir_recursive(source, target) : copy_file_checked(source, target);
    if (failure) {
      BV_LOG_WARN(kLogTarget, "copy_paths: copy failed", log::field("src", entry),
                  log::field("error", failure->text()));
      return file_op_error_from_io(*failure, entry);
    }
    ++count;
  }
  return res::Copied{count};
}

proto::FileOpResult delete_paths(const PathChecker& checker, const std::vector<std::string>& paths,
                                 const platform::Environment& environment) {
  std::uint64_t count = 0;
  for (const auto& entry : paths) {
    auto checked = checker.check(entry, true);
    if (auto* refused = std::get_if<res::Error>(&checked)) return *refused;
    if (auto failure = move_to_trash(std::get<std::filesystem::path>(checked), environment)) {
      BV_LOG_WARN(kLogTarget, "delete_paths: trash failed", log::field("path", entry), log::field("error", *failure));
      return res::Error{FileErrorCode::Other, "failed to delete " + entry + ": " + *failure};
    }
    ++count;
  }
  return res::Deleted{count};
}

namespace {

// Creates (0700) and opens one folder below `dir`, never through a link.
UniqueFd make_private_dir_at(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category());
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category());
  return fd;
}

}  // namespace

proto::FileOpResult create_clipboard_paste_dir(const std::filesystem::path& root) {
  static std::atomic<std::uint64_t> paste_dir_seq{0};
  const auto seq = paste_dir_seq.fetch_add(1);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  const std::string name = std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq);
  const auto dir = root / name;
  try {
    // The nearest existing ancestor of the root's parent may be reached through links (a
    // home or temporary folder may be one); below it nothing is.
    if (!root.is_absolute() || root.filename().empty()) throw std::system_error(EINVAL, std::generic_category());
    std::filesystem::path base = root.parent_path();
    std::vector<std::string> missing{root.filename().string()};
    std::optional<std::filesystem::path> found;
    while (!(found = path_check::canonicalize(base))) {
      if (base.filename().empty() || base.parent_path() == base)
        throw std::system_error(ENOENT, std::generic_category());
      missing.push_back(base.filename().string());
      base = base.parent_path();
    }
    auto current = path_check::open_dir_nofollow(*found);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) current = make_private_dir_at(current.get(), *it);
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) throw std::system_error(errno, std::generic_category());
    if (st.st_uid != ::geteuid()) throw std::system_error(EPERM, std::generic_category());
    make_private_dir_at(current.get(), name);
  } catch (const std::system_error& e) {
    return res::Error{FileErrorCode::Other, "could not create clipboard paste dir " + to_valid_utf8(dir.string()) +
                                                ": " + IoError::from(e).text()};
  }
  return res::ClipboardPasteDir{to_valid_utf8(dir.string())};
}

}  // namespace brimvale::capture_agent::file_ops
