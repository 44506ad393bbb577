#pragma once
// The folder lock-down of a program-data folder (the stand-in of the icacls run that grants
// the system account and the administrators full control and the users read and execute,
// inherited by everything below): every entry below the folder, the folder included, is
// owned by the service's account, and nobody else may write it; its `logs` folder is
// readable by that account only. Symbolic links are never followed.
//
// Plain blocking file calls; any thread.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace brimvale::platform {

// The sub-folder that only the owner may read.
inline constexpr std::string_view kPrivateLogsFolder = "logs";

// Locks `folder` down for the account `owner`:`group`, going on past errors. The exit code
// as the tool gives it: 0 when every entry was done, 1 when the folder is missing or any
// entry failed. Never throws.
int lock_down_folder(const std::filesystem::path& folder, uid_t owner, gid_t group);

// Whether `folder` is a real folder (not a link), owned by `owner`, that neither its group nor
// others may write. Never throws (false when it cannot be looked at).
bool folder_locked_down(const std::filesystem::path& folder, uid_t owner);

}  // namespace brimvale::platform
