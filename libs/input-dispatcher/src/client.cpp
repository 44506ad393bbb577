#include "brimvale/input_dispatcher/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/base/utf8.hpp"

namespace brimvale::input_dispatcher {
namespace {

std::exception_ptr client_os_cause(int error_number) {
  return std::make_exception_ptr(Error(os_error_text(error_number)));
}

}  // namespace

UniqueFd connect_dispatcher_pipe(const platform::NamedPipes& pipes, std::string_view pipe_name,
                                 std::chrono::milliseconds limit, std::uint32_t expected_pid,
                                 std::chrono::milliseconds retry_interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      UniqueFd pipe = pipes.connect(std::string(platform::kPipeNamePrefix) + std::string(pipe_name));
      // Only the daemon just started may receive input meant for its desktop.
      if (static_cast<std::uint32_t>(platform::peer_credentials(pipe.get()).pid) == expected_pid) return pipe;
    } catch (const std::exception&) {
      // not there yet, or busy: try again
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error(fmt::format("could not connect to pipe {}{} within {}ms", platform::kPipeNamePrefix, pipe_name,
                              limit.count()));
    }
    std::this_thread::sleep_for(retry_interval);
  }
}

UniqueFd connect_started_dispatcher(const platform::NamedPipes& pipes, std::string_view pipe_name,
                                    std::chrono::milliseconds start_limit, std::chrono::milliseconds limit,
                                    std::uint32_t expected_pid) {
  try {
    return connect_dispatcher_pipe(pipes, pipe_name, start_limit, expected_pid, kStartRetryInterval);
  } catch (const std::exception&) {
    // slow to start: the usual attempts follow
  }
  return connect_dispatcher_pipe(pipes, pipe_name, limit, expected_pid);
}

std::string dispatcher_send(int pipe, const DaemonCommand& command, std::chrono::milliseconds reply_timeout) {
  const std::string line = format_daemon_command(command);
  ssize_t written = -1;
  do {
    written = ::send(pipe, line.data(), line.size(), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  if (written < 0) throw Error("WriteFile to dispatcher pipe", client_os_cause(errno));
  if (static_cast<std::size_t>(written) != line.size()) {
    throw Error(fmt::format("WriteFile partial: wrote {}/{}", written, line.size()));
  }

  const auto deadline = std::chrono::steady_clock::now() + reply_timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{pipe, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw Error("ReadFile ack from dispatcher", client_os_cause(errno));
    if (ready == 0) {
      // A daemon that stopped answering must not hold the input thread for ever.
      throw Error("ReadFile ack from dispatcher",
                  std::make_exception_ptr(Error(fmt::format("no reply within {}ms", reply_timeout.count()))));
    }
    break;
  }
  char buffer[kReplyReadBytes];
  ssize_t n = -1;
  do {
    n = ::read(pipe, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw Error("ReadFile ack from dispatcher", client_os_cause(errno));
  if (n == 0) throw Error("ReadFile ack from dispatcher", std::make_exception_ptr(Error("the pipe has been ended")));
  std::string reply(buffer, static_cast<std::size_t>(n));
  if (!is_valid_utf8(reply)) throw Error("ack not UTF-8: invalid utf-8 sequence");
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  while (!reply.empty() && reply.back() == '\r') reply.pop_back();
  return reply;
}

}  // namespace brimvale::input_dispatcher
