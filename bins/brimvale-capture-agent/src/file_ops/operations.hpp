#pragma once
// The blocking works of the file operations: each takes the request's fields, checks every
// path, works on the canonical paths without following links the check did not judge, and
// returns the answer. Answers quote paths as the viewer sent them. Blocking; run them on the
// blocking pool; any thread; no shared state beyond the path check's.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimvale/platform/environment.hpp"
#include "brimvale/proto/file_op_result.hpp"
#include "path_check/path_check.hpp"

namespace brimvale::capture_agent::file_ops {

// Tree listings: the limit when the request names none, and the most it may name.
inline constexpr std::uint32_t kListRecursiveDefaultMaxEntries = 10'000;
inline constexpr std::uint32_t kListRecursiveMaxEntriesCap = 50'000;

// The path check as the operations call it.
struct PathChecker {
  path_check::SafeRoot& safe_root;
  const std::atomic<bool>& unrestricted;

  // The canonical path, or the PermissionDenied answer quoting `path_text`.
  std::variant<std::filesystem::path, proto::file_op_result::Error> check(std::string_view path_text,
                                                                          bool must_exist) const;
};

proto::FileOpResult list_dir(const PathChecker& checker, const std::string& path, bool show_hidden);
proto::FileOpResult list_dir_recursive(const PathChecker& checker, const std::string& path, bool show_hidden,
                                       std::optional<std::uint32_t> max_entries,
                                       std::optional<std::uint32_t> max_depth);
proto::FileOpResult user_home_dir(const platform::Environment& environment);
proto::FileOpResult make_dir(const PathChecker& checker, const std::string& path);
proto::FileOpResult rename_path(const PathChecker& checker, const std::string& from_path, const std::string& to_path);
// Works through the list in order and stops at the first failure; what was done stays done.
proto::FileOpResult copy_paths(const PathChecker& checker, const std::vector<std::string>& src_paths,
                               const std::string& dest_dir);
// Moves each entry to the user's trash, in order, stopping at the first failure.
proto::FileOpResult delete_paths(const PathChecker& checker, const std::vector<std::string>& paths,
                                 const platform::Environment& environment);
// A new, empty folder "<ms>-<pid>-<seq>" below `root` (created, mode 0700, when missing). The
// root and the new folder are never reached through a link, and a root owned by another
// account is refused, since the root may lie in a shared temporary folder.
proto::FileOpResult create_clipboard_paste_dir(const std::filesystem::path& root);

// Seconds since the epoch of a modification time, -1 for a time before the epoch.
std::int64_t unix_seconds_or_minus_one(const struct timespec& time);

}  // namespace brimvale::capture_agent::file_ops
