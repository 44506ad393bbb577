#include "brimvale/base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"

namespace brimvale {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

[[noreturn]] void fail(const std::filesystem::path& path, int err) {
  throw Error(fmt::format("read {}: {}", path.string(), os_error_text(err)));
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail(path, errno);
  return read_open_file(fd.get(), path);
}

std::string read_open_file(int fd, const std::filesystem::path& path) {
  // A regular file's size plus one byte, so the read that sees the end needs no growth;
  // then read to the end anyway, since files under /proc and growing logs differ from it.
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::string out(sized ? static_cast<std::size_t>(st.st_size) + 1 : kReadChunkBytes, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path, errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace brimvale
