#pragma once
// Copying files and folder trees below checked paths. Links inside a copied tree are neither
// copied nor followed; nothing here follows a link at a target either: a file is copied into
// a fresh sibling and renamed over the target, so a link planted there is replaced, never
// written through. Blocking; any thread.

#include <filesystem>
#include <optional>

#include "file_ops/io_error.hpp"

namespace brimvale::capture_agent::file_ops {

// Copies the regular file `source` (canonical, opened without following links) to `target`
// (its parent canonical), contents, permission bits and last-write time, replacing a file of
// that name. Returns the first failure, nothing when done.
std::optional<IoError> copy_file_checked(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies the folder tree `source` into `target` (created when missing, its parent must exist;
// merged into when it is a folder already; a file or link there fails with EEXIST). Entries in listing order, depth
// first; links and special files are skipped silently. The first failure ends the copy and is returned; what was copied
// stays.
std::optional<IoError> copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace brimvale::capture_agent::file_ops
