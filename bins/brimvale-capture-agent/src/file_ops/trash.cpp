#include "file_ops/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "path_check/nofollow.hpp"

namespace brimvale::capture_agent::file_ops {

namespace {

// Percent-encodes a path for the Path= key, keeping '/' and the unreserved characters.
std::string trash_url_path(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// Creates (mode 0700) and opens a folder below `dir`, not following a link.
UniqueFd make_dir_at(int dir, const char* name) {
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category());
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category());
  return fd;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> user_trash_dir(const platform::Environment& environment) {
  if (auto data = environment.get("XDG_DATA_HOME")) return std::filesystem::path(*data) / "Trash";
  if (auto home = environment.get("HOME")) return std::filesystem::path(*home) / ".local" / "share" / "Trash";
  return std::nullopt;
}

std::optional<std::string> move_to_trash(const std::filesystem::path& item, const platform::Environment& environment) {
  auto trash = user_trash_dir(environment);
  if (!trash) return std::string("no trash folder: neither XDG_DATA_HOME nor HOME is set");
  try {
    auto source = path_check::open_parent_nofollow(item);
    std::filesystem::create_directories(*trash);
    UniqueFd trash_dir(::open(trash->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!trash_dir) throw std::system_error(errno, std::generic_category());
    auto files = make_dir_at(trash_dir.get(), "files");
    auto info = make_dir_at(trash_dir.get(), "info");

    // Reserve a free name by creating its info record exclusively, then move the item.
    const std::string record =
        "[Trash Info]\nPath=" + trash_url_path(item.string()) + "\nDeletionDate=" + deletion_date() + "\n";
    for (unsigned n = 1; n < 10000; ++n) {
      const std::string name = n == 1 ? source.name : source.name + "." + std::to_string(n);
      const std::string info_name = name + ".trashinfo";
      UniqueFd info_fd(
          ::openat(info.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!info_fd) {
        if (errno == EEXIST) continue;
        throw std::system_error(errno, std::generic_category());
      }
      struct stat existing {};
      if (::fstatat(files.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        info_fd.reset();
        ::unlinkat(info.get(), info_name.c_str(), 0);
        continue;  // a stray item without a record holds that name
      }
      if (!write_all(info_fd.get(), record) || info_fd.close() != 0) {
        const int err = errno != 0 ? errno : EIO;
        ::unlinkat(info.get(), info_name.c_str(), 0);
        throw std::system_error(err, std::generic_category());
      }
      if (::renameat(source.parent.get(), source.name.c_str(), files.get(), name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(info.get(), info_name.c_str(), 0);
        throw std::system_error(err, std::generic_category());
      }
      return std::nullopt;
    }
    return std::string("no free name in the trash for ") + source.name;
  } catch (const std::system_error& e) {
    return os_error_text(e.code().value());
  }
}

}  // namespace brimvale::capture_agent::file_ops
