#include "brimvale/input_dispatcher/daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/utf8.hpp"
#include "brimvale/input_dispatcher/command.hpp"
#include "brimvale/input_dispatcher/injection.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/named_pipe.hpp"

namespace brimvale::input_dispatcher {
namespace {

namespace dc = daemon_command;

// The pause between typed text and key strokes, so the target sees them in order.
constexpr std::chrono::milliseconds kKindSwitchPause{5};

enum class CommandKind { None, Text, Key, Pointer };

CommandKind kind_of(const DaemonCommand& command) {
  if (std::holds_alternative<dc::Type>(command)) return CommandKind::Text;
  if (std::holds_alternative<dc::KeyDown>(command) || std::holds_alternative<dc::KeyUp>(command)) {
    return CommandKind::Key;
  }
  if (std::holds_alternative<dc::SetActiveMonitor>(command) || std::holds_alternative<dc::Exit>(command)) {
    return CommandKind::None;
  }
  return CommandKind::Pointer;
}

platform::NamedPipeListener create_daemon_pipe(const std::filesystem::path& run_dir, std::string_view pipe_name) {
  try {
    return platform::NamedPipeListener::create(run_dir, std::string(platform::kPipeNamePrefix) + std::string(pipe_name));
  } catch (const platform::PipeError& e) {
    throw Error(fmt::format("CreateNamedPipeW failed: WIN32_ERROR({})", e.code()));
  } catch (const std::exception&) {
    throw Error(fmt::format("CreateNamedPipeW failed: WIN32_ERROR({})", EINVAL), std::current_exception());
  }
}

// Waits for a client of this process's account; every other client is closed at once.
UniqueFd wait_for_own_client(const platform::NamedPipeListener& listener) {
  const uid_t own = ::geteuid();
  for (;;) {
    pollfd pfd{listener.socket_fd(), POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      throw Error("ConnectNamedPipe", std::make_exception_ptr(Error(os_error_text(errno))));
    }
    UniqueFd client;
    try {
      client = platform::accept_pipe_client(listener.socket_fd());
    } catch (const platform::PipeError& e) {
      if (e.busy() || e.code() == EAGAIN || e.code() == ECONNABORTED || e.code() == EINTR) continue;
      throw Error("ConnectNamedPipe", std::current_exception());
    }
    platform::PeerCredentials peer;
    try {
      peer = platform::peer_credentials(client.get());
    } catch (const platform::PipeError&) {
      continue;  // gone already
    }
    if (peer.uid != own) {
      // The pipe injects input as this account: only its own account may drive it.
      BV_LOG_WARN(kDaemonLogTarget, "client of another account refused", log::field("uid", peer.uid),
                  log::field("pid", peer.pid));
      continue;
    }
    return client;
  }
}

void write_reply(int fd) {
  // A client that has gone makes the next read end the loop; nothing to do here.
  (void)::send(fd, kReplyOk.data(), kReplyOk.size(), MSG_NOSIGNAL);
}

std::string_view command_word(std::string_view line) { return line.substr(0, line.find(' ')); }

}  // namespace

void LineFramer::append(std::string_view bytes) { buffer_.append(bytes); }

std::optional<LineFramer::Item> LineFramer::next() {
  if (skipping_) {
    const auto lf = buffer_.find('\n');
    if (lf == std::string::npos) {
      buffer_.clear();
      return std::nullopt;
    }
    buffer_.erase(0, lf + 1);
    skipping_ = false;
    scanned_ = 0;
  }
  const auto lf = buffer_.find('\n', scanned_);
  if (lf == std::string::npos) {
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxLineBytes) {
      buffer_.clear();
      scanned_ = 0;
      skipping_ = true;
      return Item{{}, true};
    }
    return std::nullopt;
  }
  scanned_ = 0;
  if (lf > kMaxLineBytes) {
    buffer_.erase(0, lf + 1);
    return Item{{}, true};
  }
  Item item{buffer_.substr(0, lf), false};
  buffer_.erase(0, lf + 1);
  return item;
}

void run_daemon(const std::filesystem::path& run_dir, std::string_view pipe_name, InjectionDesktop& desktop) {
  const std::string pipe_path = std::string(platform::kPipeNamePrefix) + std::string(pipe_name);
  BV_LOG_INFO(kDaemonLogTarget, "creating named pipe", log::field("pipe_path", pipe_path));
  platform::NamedPipeListener listener = create_daemon_pipe(run_dir, pipe_name);
  BV_LOG_INFO(kDaemonLogTarget, "pipe created, waiting for client", log::field("pipe", listener.socket_fd()));
  UniqueFd client = wait_for_own_client(listener);
  // One client, once: nobody else is accepted while it is served (the name stays ours).
  (void)listener.release_socket();
  BV_LOG_INFO(kDaemonLogTarget, "client connected");

  Injection injection(desktop);
  LineFramer framer;
  CommandKind previous = CommandKind::None;
  bool exit_requested = false;
  char buffer[kDaemonReadBytes];
  while (!exit_requested) {
    const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      BV_LOG_INFO(kDaemonLogTarget, "pipe closed by client");
      break;
    }
    framer.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (auto item = framer.next()) {
      if (item->too_long) {
        BV_LOG_WARN(kDaemonLogTarget, "line too long; skipping");
        continue;
      }
      std::string& line = item->line;
      if (!is_valid_utf8(line)) {
        BV_LOG_WARN(kDaemonLogTarget, "invalid UTF-8 in line; skipping");
        continue;
      }
      while (!line.empty() && line.back() == '\r') line.pop_back();
      const auto command = parse_daemon_line(line);
      if (!command) {
        // The rest of a line may be typed text: only its word and length reach the log.
        BV_LOG_WARN(kDaemonLogTarget, "unknown command", log::field("line", command_word(line)),
                    log::field("len", line.size()));
        continue;
      }
      const CommandKind kind = kind_of(*command);
      if ((kind == CommandKind::Text && previous == CommandKind::Key) ||
          (kind == CommandKind::Key && previous == CommandKind::Text)) {
        std::this_thread::sleep_for(kKindSwitchPause);
      }
      previous = kind;
      if (std::holds_alternative<dc::Exit>(*command)) {
        BV_LOG_INFO(kDaemonLogTarget, "exit command received");
        exit_requested = true;
      } else {
        injection.execute(*command);
      }
      write_reply(client.get());
    }
  }
  client.reset();
  BV_LOG_INFO(kDaemonLogTarget, "daemon exiting");
}

}  // namespace brimvale::input_dispatcher
