#include "win/spawn/sibling_exe.hpp"

#include <exception>
#include <string>
#include <system_error>

#include "brimvale/base/error.hpp"

namespace brimvale::host_service::win::spawn {

std::filesystem::path sibling_exe_path(std::string_view file_name,
                                       const std::function<std::filesystem::path()>& own_exe) {
  std::filesystem::path own;
  try {
    own = own_exe();
  } catch (...) {
    rethrow_with_context("current_exe");
  }
  std::filesystem::path candidate = own.parent_path() / std::filesystem::path(std::string(file_name));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(candidate, ec)) {
    throw Error(std::string(file_name) + " not found at " + candidate.string() +
                " — make sure both binaries are deployed together");
  }
  return candidate;
}

}  // namespace brimvale::host_service::win::spawn
