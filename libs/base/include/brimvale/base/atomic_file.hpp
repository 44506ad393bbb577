#pragma once
// Replacing a file so that readers see either the old or the new contents, never a mix.

#include <filesystem>
#include <string_view>

namespace brimvale {

inline constexpr std::filesystem::perms kAtomicFileDefaultMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;  // 0600

// Writes contents to target through the sibling temporary file "<name>.tmp" in the same
// folder: the contents are written with exactly `mode` (the umask does not narrow it) to a
// file no other process can open (a nameless O_TMPFILE where the file system has them, else
// one created exclusively, O_CREAT|O_EXCL, no symlink followed), fsync'd, given the
// temporary name, renamed over target, and the folder is fsync'd. Whatever is found under
// the temporary name (a crashed writer's file, a link) is removed, never reused or followed.
// Writers are serialised without any lock another account could hold: threads of a process
// take turns per target, and since the temporary name only ever holds a whole file, writers
// in other processes never tear the target either (the last rename wins; on a file system
// without nameless files the temporary is named while written, and only threads of one
// process are kept apart); callers that load,
// change and save across processes bring their own lock. The call waits only for another
// thread of this process writing the same file.
// On any failure the temporary file is removed, target is left as it was, and Error is thrown
// whose context names target (the cause names the failing step and the system's reason).
// Blocking file I/O: call from a blocking-capable thread.
void write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                       std::filesystem::perms mode = kAtomicFileDefaultMode);

// As write_file_atomic, for file formats whose writers name the failing step: a failure to
// make or write the temporary file is Error "write <folder>/<name>.tmp"; a failure to rename
// it is Error "rename <temporary><rename_arrow><target>" (e.g. " -> "), and the temporary, a
// whole file, then stays until the next write replaces it (a missing folder is a failure to
// write). The system's reason is the cause.
void write_file_atomic_stepwise(const std::filesystem::path& target, std::string_view contents,
                                std::filesystem::perms mode, std::string_view rename_arrow);

}  // namespace brimvale
