#include "run_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/named_pipe.hpp"

namespace brimvale::platform::detail {
namespace {

[[noreturn]] void refuse_run_folder(const std::filesystem::path& dir, std::string_view why) {
  throw Error(fmt::format("run folder {} {}; refusing to use it", dir.string(), why));
}

}  // namespace

UniqueFd open_run_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  const bool created = std::filesystem::create_directories(dir, ec);
  if (ec) throw PipeError(ec.value());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw PipeError(errno);
  if (S_ISLNK(st.st_mode)) refuse_run_folder(dir, "is a symbolic link");
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) throw PipeError(errno);
  if (::fstat(fd.get(), &st) != 0) throw PipeError(errno);
  if (st.st_uid != ::geteuid()) refuse_run_folder(dir, fmt::format("belongs to another account (uid {})", st.st_uid));
  if (created) {
    // Readable by all, writable by the owner only, whatever the umask.
    if (::fchmod(fd.get(), 0755) != 0) throw PipeError(errno);
    return fd;
  }
  if ((st.st_mode & 022) != 0) {
    refuse_run_folder(dir, fmt::format("is writable by other accounts (mode {:04o})", st.st_mode & 07777));
  }
  return fd;
}

}  // namespace brimvale::platform::detail
