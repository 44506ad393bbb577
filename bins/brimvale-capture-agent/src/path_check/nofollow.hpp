#pragma once
// Opening checked paths without following links. A checked path is canonical, so none of its
// components is a link when the check ran; these helpers walk it from "/" one component at a
// time with O_NOFOLLOW, so a link planted after the check makes the call fail (ELOOP) instead
// of leading somewhere the check never judged. Failures throw std::system_error with the
// errno of the failing call. Any thread.

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "brimvale/base/unique_fd.hpp"

namespace brimvale::capture_agent::path_check {

// A directory descriptor (O_DIRECTORY) for an absolute canonical path, no link followed.
UniqueFd open_dir_nofollow(const std::filesystem::path& canonical);

// The parent directory of an absolute canonical path, opened as above, and the final name.
// Throws system_error(EINVAL) for a path without a final name ("/").
struct ParentAndName {
  UniqueFd parent;
  std::string name;
};
ParentAndName open_parent_nofollow(const std::filesystem::path& canonical);

// openat(parent of `canonical`, name, flags | O_NOFOLLOW | O_CLOEXEC, mode).
UniqueFd open_nofollow(const std::filesystem::path& canonical, int flags, unsigned mode = 0);

// The metadata of the item at `canonical` itself (a link is reported as a link), reached as
// above: 0, or the errno of the failing step. Never throws.
int lstat_nofollow(const std::filesystem::path& canonical, struct stat& st) noexcept;

}  // namespace brimvale::capture_agent::path_check
