#include "run_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "brimvale/platform/folder_lockdown.hpp"
#include "brimvale/platform/named_pipe.hpp"

namespace brimvale::platform::detail {

constexpr mode_t kRunDirMode = 0755;

UniqueFd open_run_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  const bool created = std::filesystem::create_directories(dir, ec);
  if (ec) throw PipeError(ec.value());
  UniqueFd fd;
  try {
    // A folder made just now is open to others only through the umask: repaired, not refused.
    fd = open_owned_folder(dir, "run folder", ::geteuid(), created ? OpenToOthers::Repair : OpenToOthers::Refuse,
                           kRunDirMode);
  } catch (const std::system_error& e) {
    throw PipeError(e.code().value());
  }
  if (!fd) throw PipeError(ENOENT);
  // Readable by all, writable by the owner only, whatever the umask.
  if (created && ::fchmod(fd.get(), kRunDirMode) != 0) throw PipeError(errno);
  return fd;
}

}  // namespace brimvale::platform::detail
