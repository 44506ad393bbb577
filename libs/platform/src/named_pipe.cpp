#include "brimvale/platform/named_pipe.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "run_folder.hpp"

namespace brimvale::platform {
namespace {

[[noreturn]] void throw_pipe_error(int err) { throw PipeError(err); }

[[noreturn]] void throw_invalid_name(std::string_view pipe_name) {
  throw Error(fmt::format("invalid pipe name: {}", pipe_name));
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) throw_pipe_error(ENAMETOOLONG);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

PipeHandle new_socket() {
  PipeHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) throw_pipe_error(errno);
  return fd;
}

void set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) throw_pipe_error(errno);
}

// 0 when a listener answers at `path`, else the connect error.
int probe_listener(const std::filesystem::path& path) {
  PipeHandle fd = new_socket();
  const sockaddr_un addr = socket_address(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return 0;
  return errno;
}

// Clears the way for a new socket at `path`: a socket left by an owner that has gone is
// removed; a live one, or anything that is not a socket, stays and fails the creation.
void clear_stale_socket(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw_pipe_error(errno);
  }
  if (!S_ISSOCK(st.st_mode)) throw_pipe_error(EEXIST);
  const int probe = probe_listener(path);
  if (probe == 0 || probe == EAGAIN) throw_pipe_error(EACCES);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_pipe_error(errno);
}

}  // namespace

bool PipeError::busy() const noexcept { return code_ == EAGAIN; }

bool PipeError::absent() const noexcept { return code_ == ENOENT; }

std::string pipe_short_name(std::string_view pipe_name) {
  if (!starts_with_ignoring_case(pipe_name, kPipeNamePrefix)) throw_invalid_name(pipe_name);
  const std::string_view rest = pipe_name.substr(kPipeNamePrefix.size());
  if (rest.empty() || rest == "." || rest == ".." || rest.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    throw_invalid_name(pipe_name);
  }
  return std::string(rest);
}

std::filesystem::path pipe_socket_path(const std::filesystem::path& run_dir, std::string_view pipe_name) {
  std::string name = pipe_short_name(pipe_name);
  for (char& c : name) c = ascii_lower(c);
  return run_dir / name;
}

PeerCredentials peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) throw_pipe_error(errno);
  return PeerCredentials{static_cast<std::uint32_t>(cred.uid), static_cast<std::uint32_t>(cred.gid),
                         static_cast<std::int32_t>(cred.pid)};
}

NamedPipeListener NamedPipeListener::create(const std::filesystem::path& run_dir, std::string_view pipe_name) {
  const std::filesystem::path path = pipe_socket_path(run_dir, pipe_name);
  const PipeHandle dir = detail::open_run_folder(path.parent_path());

  // The name belongs to whoever holds its lock; the lock goes with the process.
  std::filesystem::path lock_path = path;
  lock_path += ".lock";
  PipeHandle lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) throw_pipe_error(errno);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) throw_pipe_error(EACCES);
    throw_pipe_error(errno);
  }

  clear_stale_socket(path);
  // The socket is bound and made ready under a private name, then renamed into place, so that
  // under its own name it is always listening and reachable by every account: a client never
  // meets it half made (refused for its mode, or not yet listening).
  std::filesystem::path staging = path;
  staging += ".binding";
  const std::string staging_name = staging.filename().string();
  (void)::unlinkat(dir.get(), staging_name.c_str(), 0);  // a crashed owner's leftover; the lock is ours
  PipeHandle sock = new_socket();
  const sockaddr_un addr = socket_address(staging);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Someone outside the lock protocol bound the path between our check and our bind.
    throw_pipe_error(errno == EADDRINUSE ? EACCES : errno);
  }
  const auto ready = [&] {
    // Any local account may reach the socket; servers check their peers' credentials. The
    // bind narrowed the mode by the umask; widen it on the socket itself, never through a link.
    if (::fchmodat(dir.get(), staging_name.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (::listen(sock.get(), kPipeListenBacklog) != 0) return errno;
    if (::renameat(dir.get(), staging_name.c_str(), dir.get(), path.filename().c_str()) != 0) return errno;
    return 0;
  };
  if (const int err = ready(); err != 0) {
    (void)::unlinkat(dir.get(), staging_name.c_str(), 0);
    throw_pipe_error(err);
  }
  return NamedPipeListener(std::string(pipe_name), path, std::move(lock), std::move(sock));
}

NamedPipeListener& NamedPipeListener::operator=(NamedPipeListener&& other) noexcept {
  if (this != &other) {
    remove_socket_file();
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    socket_ = std::move(other.socket_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

NamedPipeListener::~NamedPipeListener() { remove_socket_file(); }

void NamedPipeListener::remove_socket_file() noexcept {
  // Only the owner removes the file; the lock is released after it is gone.
  if (!lock_.valid()) return;
  socket_ = PipeHandle();
  ::unlink(path_.c_str());
  lock_ = PipeHandle();
}

PipeHandle accept_pipe_client(int listen_fd) {
  for (;;) {
    PipeHandle fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd.valid()) return fd;
    if (errno != EINTR) throw_pipe_error(errno);
  }
}

PipeHandle connect_named_pipe(const std::filesystem::path& run_dir, std::string_view pipe_name) {
  const std::filesystem::path path = pipe_socket_path(run_dir, pipe_name);
  PipeHandle fd = new_socket();
  const sockaddr_un addr = socket_address(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    // A socket nobody listens on is a pipe that no longer exists.
    if (err == ECONNREFUSED || err == ENOTDIR) throw_pipe_error(ENOENT);
    throw_pipe_error(err);
  }
  set_blocking(fd.get());
  return fd;
}

}  // namespace brimvale::platform
