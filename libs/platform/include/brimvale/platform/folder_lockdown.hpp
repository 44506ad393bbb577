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

#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/platform/folders.hpp"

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

// A shared place (a folder another account could have made first) that is not the owner's
// alone: a symbolic link, another account's, or open to others. The text says which.
class FolderRefused : public Error {
 public:
  using Error::Error;
};

// What becomes of a folder the owner has but its group or others may write.
enum class OpenToOthers { Refuse, Repair };

// The one check of a folder that only `owner` may control: a real folder (a link there is
// not followed), owned by `owner`; group or other write bits are set to `repair_mode`
// (Repair) or refused. Returns its descriptor (close-on-exec), none when nothing is there.
// Throws FolderRefused "{what} {dir} is a symbolic link; refusing to use it", "{what} {dir}
// belongs to another account (uid {}); refusing to use it" or "{what} {dir} is writable by
// other accounts (mode {:04o}); refusing to use it"; std::system_error (ENOTDIR for another
// kind of file, else the failing call's error) when it cannot be examined or repaired.
UniqueFd open_owned_folder(const std::filesystem::path& dir, std::string_view what, uid_t owner,
                           OpenToOthers open_to_others, mode_t repair_mode);

// Makes `folders.account_log_dir(name, uid)` the account's own: the product's folder and its
// user-logs folder are the calling (service's) account's, which nobody else may write (created
// 0755 when missing, repaired when open to others); the account's folder below them is created
// 0700 when missing, and given to `uid`:`gid` with mode 0700. A link or another kind of file in
// the account's place is refused (FolderRefused); nothing is followed. Throws FolderRefused,
// Error when the program-data folder is unknown, std::system_error when a step fails.
void prepare_account_log_dir(const Folders& folders, std::string_view name, uid_t uid, gid_t gid);

}  // namespace brimvale::platform
