#pragma once
// The run folder's trust check, shared by every stand-in that keeps names in it (the pipes'
// sockets, the named mutexes' lock files). Internal to the platform library.

#include <filesystem>

#include "brimvale/base/unique_fd.hpp"

namespace brimvale::platform::detail {

// The run folder, created 0755 when missing, and used only when this process's account alone
// controls it: a real folder (a link there is not followed), owned by the account, writable
// by no other. Whoever else could add or replace names in it could stand in for what we keep
// there. Returns the folder's descriptor. Throws Error "run folder <dir> <why>; refusing to use
// it" for a folder others control, PipeError (the system's code) when it cannot be made or
// looked at. Blocking file calls; any thread.
UniqueFd open_run_folder(const std::filesystem::path& dir);

}  // namespace brimvale::platform::detail
