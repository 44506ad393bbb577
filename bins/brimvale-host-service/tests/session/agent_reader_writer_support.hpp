#pragma once
// What the pump tests share: a capture agent played by a scripted client at the far end of a
// real socket pair (its raw bytes written, its commands read and decoded), and ways to wait for
// log lines without a clock.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brimvale/base/endian.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "win/pipe/agent_pipe.hpp"

namespace brimvale::host_service::win::session::pump_testing {

namespace asio = boost::asio;

// The two ends of one agent pipe: the service's admitted connection and the scripted agent's.
struct AgentLink {
  pipe::AgentConnection service;
  ipc::SharedPipe agent;
};

inline AgentLink make_agent_link(const asio::any_io_executor& executor) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw Error(fmt::format("socketpair: {}", std::strerror(errno)));
  }
  const platform::PeerCredentials self{static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid()),
                                       static_cast<std::int32_t>(::getpid())};
  ipc::SharedPipe service = ipc::make_shared_pipe(executor, platform::PipeHandle(fds[0]), self);
  ipc::SharedPipe agent = ipc::make_shared_pipe(executor, platform::PipeHandle(fds[1]), self);
  return AgentLink{pipe::AgentConnection{std::move(service.reader), std::move(service.writer), 1}, std::move(agent)};
}

inline std::string be32_word(std::uint32_t n) {
  std::uint8_t word[4];
  store_be32(word, n);
  return std::string(reinterpret_cast<const char*>(word), sizeof word);
}

inline std::string json_frame(std::string_view body) {
  return be32_word(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

inline std::string event_frame(const proto::AgentEvent& event) { return json_frame(proto::encode(event)); }

// A JSON frame of exactly `length` body bytes: `event` padded with blanks.
inline std::string padded_event_frame(const proto::AgentEvent& event, std::size_t length) {
  std::string body = proto::encode(event);
  body.resize(length, ' ');
  return json_frame(body);
}

// A binary video frame whose length word announces `length` (its header and data follow).
inline std::string binary_frame(std::uint64_t pts_us, bool keyframe, std::string_view data) {
  std::uint8_t pts[8];
  store_be64(pts, pts_us);
  return be32_word(static_cast<std::uint32_t>(9 + data.size()) | proto::kAgentBinaryFrameFlag) +
         std::string(reinterpret_cast<const char*>(pts), sizeof pts) + std::string(1, keyframe ? '\1' : '\0') +
         std::string(data);
}

inline asio::awaitable<void> agent_writes(ipc::PipeWriter& agent, std::string bytes) {
  co_await agent.write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), {});
}

// The next command the service wrote to the agent.
inline asio::awaitable<proto::AgentBound> next_command(ipc::PipeReader& agent) {
  const Bytes body = co_await ipc::read_pipe_frame(agent);
  co_return ipc::decode_pipe_json<proto::AgentBound>(body);
}

// Lets every other ready handler run once (no clock involved).
inline asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Waits, by yielding, until `ready` holds; the test's own limit bounds a fault.
inline asio::awaitable<void> until(const std::function<bool()>& ready) {
  while (!ready()) co_await yield_once();
}

// Lines of the session target at `level` whose text after "target: " starts with `head`.
inline std::size_t session_lines(const log::CaptureLogs& logs, std::string_view level, std::string_view head) {
  const std::string prefix = fmt::format("{} brimvale_host_service::win::session: {}", level, head);
  const auto lines = logs.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(prefix) != std::string::npos; }));
}

// The first such line's text from the message on, or "" when there is none.
inline std::string session_line(const log::CaptureLogs& logs, std::string_view level, std::string_view head) {
  const std::string marker = fmt::format("{} brimvale_host_service::win::session: ", level);
  for (const std::string& line : logs.lines()) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + marker.size());
    if (rest.starts_with(head)) return rest;
  }
  return "";
}

}  // namespace brimvale::host_service::win::session::pump_testing
