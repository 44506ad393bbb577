#pragma once
// The service's sibling programs: every program of the product is installed in one folder, so
// the service finds the others beside its own executable.

#include <filesystem>
#include <functional>
#include <string_view>

namespace brimvale::host_service::win::spawn {

// The path of `file_name` in the folder of the service's own program (`own_exe` gives that
// program's path). Throws Error "{file_name} not found at {path} — make sure both binaries are
// deployed together" when no such file is there, and an Error in the context "current_exe"
// when the service's own path cannot be read.
std::filesystem::path sibling_exe_path(std::string_view file_name,
                                       const std::function<std::filesystem::path()>& own_exe);

}  // namespace brimvale::host_service::win::spawn
