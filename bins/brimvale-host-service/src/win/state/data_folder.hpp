#pragma once
// The program-data Brimvale folder (state.json, the service log): the service's own. Other
// accounts may read it (0755), so that a program run as a session's user can keep a log file
// the service made for it there, but none may write it: whoever could would replace
// state.json or the logs.

#include <sys/types.h>

#include <filesystem>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/folder_lockdown.hpp"

namespace brimvale::host_service {

// A system error as its message alone ("Permission denied"), without the code.
Error system_error_of(int err);

// The mode of the folder when the service makes it or repairs it.
inline constexpr mode_t kDataFolderMode = 0755;

// The folder, or something in it, is not one the service can trust: it is a symbolic link or
// another account owns it. The text says which.
using DataFolderRefused = platform::FolderRefused;

// Makes `dir` (and its missing parents) with kDataFolderMode when missing, then checks it as
// check_data_folder does. Throws DataFolderRefused, or Error with the system's reason alone
// ("Not a directory") when it cannot be made. Blocking file calls.
void prepare_data_folder(const std::filesystem::path& dir);

// Whether `dir` exists; when it does it must be a real folder (a link is not followed) that
// the process's effective account owns, else DataFolderRefused "state folder {} is a symbolic
// link; refusing to use it" or "state folder {} belongs to another account (uid {}); refusing
// to use it" is thrown. Group or other write bits on it are cleared (kDataFolderMode). Throws
// Error with the system's reason alone when it cannot be examined. Blocking file calls.
bool check_data_folder(const std::filesystem::path& dir);

// Refuses (DataFolderRefused "state file {} belongs to another account (uid {}); refusing to
// use it") a file in the folder that another account owns, as one planted while the folder
// was open to all would be. A missing file is fine.
void check_data_file(const std::filesystem::path& file);

}  // namespace brimvale::host_service
