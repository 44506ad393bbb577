#pragma once
// Replacing a file so that readers see either the old or the new contents, never a mix.

#include <filesystem>
#include <string_view>

namespace brimvale {

inline constexpr std::filesystem::perms kAtomicFileDefaultMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;  // 0600

// Writes contents to target through the sibling temporary file "<name>.tmp" in the same
// folder: the temporary is created exclusively (O_CREAT|O_EXCL, no symlink followed) with
// exactly `mode` (the umask does not narrow it), written fully, fsync'd, renamed over target,
// and the folder is fsync'd. A leftover "<name>.tmp" from a crashed writer is removed first,
// never reused. Writers in the same folder that use this function are serialised by an
// advisory lock on the folder, so concurrent replacements of one file never interleave; the
// call blocks while another such writer of that folder is busy.
// On any failure the temporary file is removed, target is left as it was, and Error is thrown
// whose context names target (the cause names the failing step and the system's reason).
// Blocking file I/O: call from a blocking-capable thread.
void write_file_atomic(const std::filesystem::path& target, std::string_view contents,
                       std::filesystem::perms mode = kAtomicFileDefaultMode);

}  // namespace brimvale
