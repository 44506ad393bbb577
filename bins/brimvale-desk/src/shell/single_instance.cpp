#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/logging/logging.hpp"

namespace brimvale::desk::shell {

namespace {

constexpr std::string_view kInstanceLogTarget = "brimvale_desk_lib";
// Held for the life of the first instance: whoever holds it is the instance.
constexpr const char* kInstanceLockName = "instance.lock";
// Held while an instance sets its socket up and while a later launch looks for it, so that
// a later launch never finds the instance locked but not yet listening.
constexpr const char* kSetupLockName = "setup.lock";
constexpr char kHandOverMagic[4] = {'B', 'V', 'S', 'I'};
constexpr std::uint8_t kHandOverAccepted = 1;
// Hand-overs being read at once; more connections are closed at once (only our own account
// can connect, so this bounds our own mistakes, not an attacker).
constexpr std::size_t kMaxPendingHandOvers = 8;

[[noreturn]] void instance_throw_os(const std::string& what, int error_number) {
  throw Error(fmt::format("{}: {}", what, os_error_text(error_number)));
}

void instance_put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>((v >> 16) & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
  out += static_cast<char>(v & 0xff);
}

std::string encode_hand_over(const std::vector<std::string>& argv, const std::string& cwd) {
  std::string out(kHandOverMagic, sizeof kHandOverMagic);
  instance_put_u32(out, static_cast<std::uint32_t>(argv.size()));
  for (const auto& a : argv) {
    instance_put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  instance_put_u32(out, static_cast<std::uint32_t>(cwd.size()));
  out += cwd;
  return out;
}

struct HandOver {
  std::vector<std::string> argv;
  std::string cwd;
};
struct HandOverIncomplete {};
struct BadHandOver {
  std::string reason;
};
using ParsedHandOver = std::variant<HandOverIncomplete, HandOver, BadHandOver>;

// Reads one whole hand-over from the bytes received so far.
ParsedHandOver parse_hand_over(std::string_view data) {
  std::size_t pos = 0;
  auto take_u32 = [&](std::uint32_t& v) {
    if (data.size() - pos < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
    v = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    pos += 4;
    return true;
  };
  auto take_text = [&](std::string& out) -> std::optional<ParsedHandOver> {
    std::uint32_t len = 0;
    if (!take_u32(len)) return ParsedHandOver(HandOverIncomplete{});
    if (len > kHandOverMaxBytes) return ParsedHandOver(BadHandOver{fmt::format("a text of {} bytes", len)});
    if (data.size() - pos < len) return ParsedHandOver(HandOverIncomplete{});
    out.assign(data.substr(pos, len));
    pos += len;
    return std::nullopt;
  };
  const std::size_t magic_seen = std::min(data.size(), sizeof kHandOverMagic);
  if (std::memcmp(data.data(), kHandOverMagic, magic_seen) != 0) return BadHandOver{"not a hand-over"};
  if (magic_seen < sizeof kHandOverMagic) return HandOverIncomplete{};
  pos = sizeof kHandOverMagic;
  std::uint32_t count = 0;
  if (!take_u32(count)) return HandOverIncomplete{};
  if (count > kHandOverMaxArgs) return BadHandOver{fmt::format("{} arguments", count)};
  HandOver out;
  out.argv.resize(count);
  for (auto& arg : out.argv) {
    if (auto r = take_text(arg)) return std::move(*r);
  }
  if (auto r = take_text(out.cwd)) return std::move(*r);
  if (pos != data.size()) return BadHandOver{"bytes after the hand-over"};
  return out;
}

sockaddr_un instance_socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) throw Error(fmt::format("socket path too long: {}", text));
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

std::optional<uid_t> instance_peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Our own folder for the socket and locks: made if missing (0700), a real folder (no link)
// owned by us, narrowed to 0700 when it was wider.
UniqueFd open_instance_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) instance_throw_os("create " + folder.string(), errno);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) instance_throw_os("open " + folder.string(), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) instance_throw_os("stat " + folder.string(), errno);
  if (st.st_uid != ::geteuid()) {
    throw Error(fmt::format("{} belongs to uid {}, not to us", folder.string(), st.st_uid));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) instance_throw_os("narrow " + folder.string(), errno);
  return fd;
}

UniqueFd instance_open_lock(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) instance_throw_os(fmt::format("open {}", name), errno);
  return fd;
}

void instance_send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) instance_throw_os("send the hand-over", errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The later launch's side: hands over and waits for the running instance's word.
void hand_over(const std::filesystem::path& socket_path, const std::vector<std::string>& argv,
               const std::string& cwd) {
  const std::string frame = encode_hand_over(argv, cwd);
  if (frame.size() > kHandOverMaxBytes) throw Error("the arguments are too large to hand over");
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) instance_throw_os("socket", errno);
  const timeval limit{kHandOverTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_un addr = instance_socket_address(socket_path);
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) instance_throw_os("connect to the running instance", errno);
  const auto server = instance_peer_uid(fd.get());
  if (!server || *server != ::geteuid()) throw Error("the running instance belongs to another account");
  instance_send_all(fd.get(), frame);
  std::uint8_t answer = 0;
  ssize_t n = 0;
  do {
    n = ::recv(fd.get(), &answer, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) instance_throw_os("wait for the running instance", errno);
  if (n == 0 || answer != kHandOverAccepted) throw Error("the running instance refused the hand-over");
}

}  // namespace

std::filesystem::path single_instance_folder(std::string_view app_id, const std::optional<std::string>& runtime_dir) {
  const bool plain = !app_id.empty() && app_id.size() <= 128 && app_id != "." && app_id != ".." &&
                     app_id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
                         std::string_view::npos;
  if (!plain) throw Error(fmt::format("application id \"{}\" is not a plain name", app_id));
  if (runtime_dir && !runtime_dir->empty() && std::filesystem::path(*runtime_dir).is_absolute()) {
    return std::filesystem::path(*runtime_dir) / app_id;
  }
  return std::filesystem::temp_directory_path() / fmt::format("{}-{}", app_id, ::geteuid());
}

struct SingleInstance::Impl {
  struct Connection {
    Impl* owner = nullptr;
    UniqueFd fd;
    guint source = 0;
    std::string received;
  };

  std::filesystem::path socket_path;
  UniqueFd folder;
  UniqueFd instance_lock;
  UniqueFd listener;
  guint listen_source = 0;
  OnSecond on_second;
  std::list<Connection> connections;

  ~Impl() {
    for (auto& c : connections) {
      if (c.source != 0) g_source_remove(c.source);
    }
    if (listen_source != 0) g_source_remove(listen_source);
    if (listener) ::unlinkat(folder.get(), kInstanceSocketName, 0);
  }

  void drop(std::list<Connection>::iterator it) { connections.erase(it); }

  static gboolean on_listener(gint, GIOCondition, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    while (true) {
      UniqueFd fd(::accept4(self->listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          BV_LOG_WARN(kInstanceLogTarget, "single instance: accept failed", log::field("error", os_error_text(errno)));
        }
        return G_SOURCE_CONTINUE;
      }
      const auto uid = instance_peer_uid(fd.get());
      if (!uid || *uid != ::geteuid()) {
        BV_LOG_WARN(kInstanceLogTarget, "single instance: hand-over from another account refused",
                    log::field("uid", uid ? static_cast<std::int64_t>(*uid) : -1));
        continue;
      }
      if (self->connections.size() >= kMaxPendingHandOvers) {
        BV_LOG_WARN(kInstanceLogTarget, "single instance: too many hand-overs at once; one dropped");
        continue;
      }
      auto& c = self->connections.emplace_back();
      c.owner = self;
      c.fd = std::move(fd);
      c.source = g_unix_fd_add(c.fd.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                               &Impl::on_connection, &c);
    }
  }

  static gboolean on_connection(gint, GIOCondition, gpointer conn_ptr) {
    auto* conn = static_cast<Connection*>(conn_ptr);
    Impl* self = conn->owner;
    auto it = self->connections.begin();
    while (&*it != conn) ++it;
    bool closed = false;
    while (true) {
      char buf[8192];
      const ssize_t n = ::recv(conn->fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        closed = true;
        break;
      }
      conn->received.append(buf, static_cast<std::size_t>(n));
      if (conn->received.size() > kHandOverMaxBytes) break;
    }
    std::string refusal;
    if (conn->received.size() > kHandOverMaxBytes) {
      refusal = "larger than the limit";
    } else {
      ParsedHandOver parsed = parse_hand_over(conn->received);
      if (auto* bad = std::get_if<BadHandOver>(&parsed)) {
        refusal = bad->reason;
      } else if (auto* done = std::get_if<HandOver>(&parsed)) {
        const char accepted = static_cast<char>(kHandOverAccepted);
        (void)::send(conn->fd.get(), &accepted, 1, MSG_NOSIGNAL);
        HandOver hand_over = std::move(*done);
        conn->source = 0;  // removed by the return below
        self->drop(it);
        // The callback may end this instance, so it runs from a copy.
        auto on_second = self->on_second;
        if (on_second) on_second(std::move(hand_over.argv), std::move(hand_over.cwd));
        return G_SOURCE_REMOVE;
      } else if (closed) {
        refusal = "cut short";
      } else {
        return G_SOURCE_CONTINUE;
      }
    }
    BV_LOG_WARN(kInstanceLogTarget, "single instance: bad hand-over dropped", log::field("reason", refusal));
    conn->source = 0;
    self->drop(it);
    return G_SOURCE_REMOVE;
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() = default;

std::unique_ptr<SingleInstance> SingleInstance::acquire(std::string_view app_id,
                                                        const std::optional<std::string>& runtime_dir,
                                                        const std::vector<std::string>& argv, const std::string& cwd,
                                                        OnSecond on_second) {
  return acquire_in(single_instance_folder(app_id, runtime_dir), argv, cwd, std::move(on_second));
}

std::unique_ptr<SingleInstance> SingleInstance::acquire_in(const std::filesystem::path& folder,
                                                           const std::vector<std::string>& argv,
                                                           const std::string& cwd, OnSecond on_second) {
  return with_context("single instance", [&]() -> std::unique_ptr<SingleInstance> {
    auto impl = std::make_unique<Impl>();
    impl->folder = open_instance_folder(folder);
    impl->socket_path = folder / kInstanceSocketName;
    impl->on_second = std::move(on_second);

    UniqueFd setup = instance_open_lock(impl->folder.get(), kSetupLockName);
    while (::flock(setup.get(), LOCK_EX) != 0) {
      if (errno != EINTR) instance_throw_os("lock setup.lock", errno);
    }
    impl->instance_lock = instance_open_lock(impl->folder.get(), kInstanceLockName);
    if (::flock(impl->instance_lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) instance_throw_os("lock instance.lock", errno);
      // Another instance runs, and since it lets the setup lock go only once it listens,
      // its socket is ready.
      hand_over(impl->socket_path, argv, cwd);
      return nullptr;
    }

    // Ours. Whatever socket is there was left by an instance that has died.
    if (::unlinkat(impl->folder.get(), kInstanceSocketName, 0) != 0 && errno != ENOENT) {
      instance_throw_os("remove the old socket", errno);
    }
    impl->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!impl->listener) instance_throw_os("socket", errno);
    const sockaddr_un addr = instance_socket_address(impl->socket_path);
    if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      impl->listener.reset();
      instance_throw_os("bind " + impl->socket_path.string(), err);
    }
    if (::fchmodat(impl->folder.get(), kInstanceSocketName, 0600, 0) != 0 || ::listen(impl->listener.get(), 16) != 0) {
      instance_throw_os("listen on " + impl->socket_path.string(), errno);
    }
    impl->listen_source = g_unix_fd_add(impl->listener.get(), G_IO_IN, &Impl::on_listener, impl.get());
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
  });
}

}  // namespace brimvale::desk::shell
