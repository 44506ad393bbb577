#pragma once
// The named-pipe stand-in. A local pipe `\\.\pipe\<name>` is a Unix stream socket at
// `<run dir>/<name>` (the name in lower case, since pipe names are case-insensitive). The
// run dir is the Host's (NamedPipes); the free functions take it explicitly.
//
// - Ownership: the first creator of a name owns it for the life of its listener (an
//   exclusive lock on `<run dir>/<name>.lock`); a second creator fails as Windows fails
//   a first-instance creation: with the access-denied system error.
// - Security descriptor: the run folder is created 0755 and the socket is 0666, so every
//   local account can reach the socket; which peers a server actually serves is decided
//   by the server from the peer's credentials (`peer_credentials`, SO_PEERCRED). A run
//   folder found in place is used only when the listener's account alone controls it.
// - Clients: `connect_named_pipe` tells a busy pipe (its listener's queue is full: try
//   again) from an absent one (no socket, or nobody listening on it).
//
// Nothing here uses an async runtime: the server wraps the listening handle and every
// accepted or connected handle in its own socket objects. Every function is safe from any
// thread and blocks only for the short system calls it makes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/platform/failure.hpp"

namespace brimvale::platform {

// The prefix of every local pipe name.
inline constexpr std::string_view kPipeNamePrefix = R"(\\.\pipe\)";
// Connections the system queues for a listener before clients are told it is busy.
inline constexpr int kPipeListenBacklog = 64;

// A failed pipe operation. The text is the system error's text (os_error_text); the code
// says which error it was.
class PipeError : public Error {
 public:
  explicit PipeError(int error_code) : Error(os_error_text(error_code)), code_(error_code) {}
  int code() const noexcept { return code_; }
  // What the failure means for a retry (failure_of_errno of the code).
  Failure failure() const noexcept { return failure_of_errno(code_); }
  // All instances of the pipe are busy, or no client waits any more: try again shortly.
  bool busy() const noexcept;
  // The pipe does not exist (no socket, or a socket nobody listens on).
  bool absent() const noexcept;

 private:
  int code_;
};

// An owned file descriptor of a pipe end: the toolkit's one descriptor owner.
using PipeHandle = UniqueFd;
// The toolkit's system error text, which pipe code names through this namespace.
using ::brimvale::os_error_text;

// The short name of a full pipe name: "brimvale-host-ui" for `\\.\pipe\brimvale-host-ui`
// (prefix matched without regard to case). Throws Error "invalid pipe name: {}" when the
// prefix is missing or the rest is empty, "." or "..", or holds '/', '\\' or NUL.
std::string pipe_short_name(std::string_view pipe_name);

// `<run dir>/<short name in lower case>`; throws as pipe_short_name.
std::filesystem::path pipe_socket_path(const std::filesystem::path& run_dir, std::string_view pipe_name);

// What the system tells about the process at the other end of a connected pipe.
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;
  bool operator==(const PeerCredentials&) const = default;
};

// The peer of a connected pipe handle (SO_PEERCRED, taken when the connection was made).
// Throws PipeError when the handle is not a connected local socket.
PeerCredentials peer_credentials(int fd);

// The owner of one pipe name: a listening socket plus the name's ownership lock.
// Destroying it closes the listening socket (if still held), removes the socket file and
// releases the name. Move-only.
class NamedPipeListener {
 public:
  // Takes ownership of `pipe_name` and listens on its socket. The run folder is created
  // (mode 0755) when missing; one that exists must be a real folder (not a symbolic link)
  // owned by the process's effective account with no group or other write bit, else Error
  // "run folder {} is a symbolic link; refusing to use it", "run folder {} belongs to another
  // account (uid {}); refusing to use it" or "run folder {} is writable by other accounts
  // (mode {:04o}); refusing to use it" is thrown and nothing is made in it. The socket's mode
  // is set on the socket file itself, never through a link. A socket file left by an owner
  // that has gone is replaced.
  // Throws Error "invalid pipe name: {}" for a bad name, or PipeError: EACCES when another
  // listener owns the name (also a live socket of a process outside this protocol), EEXIST
  // when something other than a socket is in the way, else the failing call's error.
  static NamedPipeListener create(const std::filesystem::path& run_dir, std::string_view pipe_name);

  NamedPipeListener(NamedPipeListener&&) noexcept = default;
  NamedPipeListener& operator=(NamedPipeListener&&) noexcept;
  ~NamedPipeListener();

  const std::string& pipe_name() const noexcept { return name_; }
  const std::filesystem::path& socket_path() const noexcept { return path_; }
  // The listening descriptor (non-blocking, close-on-exec), -1 after release_socket.
  int socket_fd() const noexcept { return socket_.get(); }
  // Hands the listening descriptor to the caller, who then closes it; the name stays owned
  // (and the socket file in place) until this listener is destroyed.
  PipeHandle release_socket() noexcept { return std::move(socket_); }

 private:
  NamedPipeListener(std::string name, std::filesystem::path path, PipeHandle lock, PipeHandle socket)
      : name_(std::move(name)), path_(std::move(path)), lock_(std::move(lock)), socket_(std::move(socket)) {}
  void remove_socket_file() noexcept;

  std::string name_;
  std::filesystem::path path_;
  PipeHandle lock_;
  PipeHandle socket_;
};

// Accepts one pending connection on a listening descriptor without waiting; the returned
// handle is close-on-exec and in blocking mode. Throws PipeError (EAGAIN when none waits).
PipeHandle accept_pipe_client(int listen_fd);

// Opens the client end of `pipe_name` without waiting. Returns the connected handle
// (close-on-exec, blocking mode). Throws Error "invalid pipe name: {}", or PipeError:
// busy() when the listener's queue is full, absent() (ENOENT) when there is no socket or
// nobody listens on it, EACCES when the socket may not be opened, else the system's error.
PipeHandle connect_named_pipe(const std::filesystem::path& run_dir, std::string_view pipe_name);

// The named pipes of one run folder: the Host's part for pipe servers and clients. A value;
// every call is safe from any thread and blocks only for its short system calls.
class NamedPipes {
 public:
  explicit NamedPipes(std::filesystem::path run_dir) : run_dir_(std::move(run_dir)) {}

  const std::filesystem::path& run_dir() const noexcept { return run_dir_; }
  // pipe_socket_path in this run folder.
  std::filesystem::path socket_path(std::string_view pipe_name) const { return pipe_socket_path(run_dir_, pipe_name); }
  // NamedPipeListener::create in this run folder.
  NamedPipeListener listen(std::string_view pipe_name) const { return NamedPipeListener::create(run_dir_, pipe_name); }
  // connect_named_pipe in this run folder.
  PipeHandle connect(std::string_view pipe_name) const { return connect_named_pipe(run_dir_, pipe_name); }

 private:
  std::filesystem::path run_dir_;
};

}  // namespace brimvale::platform
