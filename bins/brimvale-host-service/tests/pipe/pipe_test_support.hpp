#pragma once
// Shared pieces of the pipe tests: a private run and program-data folder, the service's
// two-worker runtime, log capture, a blocking test client over the real pipe sockets, and a
// peer policy whose answers the test sets.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/async_sleep.hpp"
#include "brimvale/testing/eventually.hpp"
#include "brimvale/testing/pipe_peer.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "win/pipe/peer_policy.hpp"
#include "win/state/state_file.hpp"

namespace brimvale::host_service::win::pipe::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Bounds a hung wait only; never reached on a working build.
inline constexpr auto kWaitLimit = std::chrono::seconds(10);

// Open to every account: tests connect as a second user too.
class TempDir : public brimvale::testing::TempDir {
 public:
  TempDir() : brimvale::testing::TempDir("bv-pipe") {
    std::filesystem::permissions(path(), std::filesystem::perms(0755));
  }
};

using brimvale::testing::frame;
using brimvale::testing::length_word;

// The client end of a pipe, driven from the test's own thread with blocking calls.
class PipeClient : public brimvale::testing::PipePeer {
 public:
  explicit PipeClient(platform::PipeHandle fd) : PipePeer(std::move(fd)) {}

  // Connects in `pipes`' run folder, trying again while the server is still starting
  // (absent) or cannot take the client yet (busy).
  static PipeClient connect(const platform::NamedPipes& pipes, std::string_view pipe_name) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
      try {
        return PipeClient(pipes.connect(pipe_name));
      } catch (const platform::PipeError& e) {
        const bool later = platform::temporary(e.failure()) || e.failure() == platform::Failure::Absent;
        if (!later || std::chrono::steady_clock::now() > deadline) throw;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  template <class T>
  void send_json(const T& message) {
    send_frame(proto::encode(message));
  }
  void send_ui_hello(std::uint32_t version = 5) { send_frame(fmt::format(R"({{"kind":"ui","protocol_version":{}}})", version)); }
};

// Runs `body` in a child process as another account: its exit code and its pid.
inline std::pair<int, pid_t> run_as(uid_t uid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 99, child};
}

// A client of `pipe_name` opened by the account `uid`: a child process of that account
// connects (the server takes that account, and the child's pid, as the peer) and hands the
// connection over, so the test drives it from its own thread. nullopt when the child could
// not connect or hand it over.
inline std::optional<std::pair<PipeClient, pid_t>> connect_as(uid_t uid, const platform::NamedPipes& pipes,
                                                              std::string_view pipe_name) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  platform::PipeHandle ours(pair[0]);
  platform::PipeHandle theirs(pair[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    try {
      PipeClient client = PipeClient::connect(pipes, pipe_name);
      const int fd = client.fd();
      char byte = 0;
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
      ::_exit(::sendmsg(theirs.get(), &msg, MSG_NOSIGNAL) == 1 ? 0 : 91);
    } catch (...) {
      ::_exit(92);
    }
  }
  theirs = platform::PipeHandle();
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(ours.get(), &msg, MSG_CMSG_CLOEXEC);
  int status = 0;
  ::waitpid(child, &status, 0);
  const cmsghdr* cmsg = got == 1 ? CMSG_FIRSTHDR(&msg) : nullptr;
  if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) return std::nullopt;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof(int));
  return std::pair<PipeClient, pid_t>{PipeClient(platform::PipeHandle(fd)), child};
}

// Sends without test assertions: a child process reports through its exit code only.
inline bool child_send(const PipeClient& client, const std::string& bytes) {
  return ::send(client.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The resident memory of this process and its peak so far, in KiB (/proc/self/status).
inline std::size_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word) {
    if (word == key) {
      std::size_t kib = 0;
      in >> kib;
      return kib;
    }
  }
  return 0;
}
inline std::size_t resident_kib() { return status_kib("VmRSS:"); }
inline std::size_t peak_resident_kib() { return status_kib("VmHWM:"); }
// The descriptors this process holds open.
inline std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A policy whose answers the test sets (thread-safe).
class TestPolicy : public PipePeerPolicy {
 public:
  std::atomic<bool> ui_allowed{true};
  std::atomic<bool> privileged{true};
  std::atomic<bool> audio_allowed{true};
  // The session handed on with an admitted agent; nullopt admits the claim as it is.
  std::atomic<std::int64_t> agent_session{-1};
  std::atomic<bool> agents_admitted{true};
  std::atomic<bool> agent_account_allowed{true};

  bool ui_peer_allowed(const PeerCredentials&) override { return ui_allowed; }
  bool ui_peer_privileged(const PeerCredentials&) override { return privileged; }
  bool agent_peer_allowed(const PeerCredentials&) override { return agent_account_allowed; }
  std::optional<AgentAdmission> admit_agent(const PeerCredentials&, std::uint32_t claimed) override {
    if (!agents_admitted) return std::nullopt;
    const std::int64_t s = agent_session;
    return AgentAdmission{s < 0 ? claimed : static_cast<std::uint32_t>(s), nullptr};
  }
  bool audio_peer_allowed(const PeerCredentials&) override { return audio_allowed; }
};

// The captured line without its time stamp: "<LEVEL right-aligned> <target>: <message and fields>".
inline std::vector<std::string> log_lines(const log::CaptureLogs& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    const auto z = line.find("Z ");
    out.push_back(z == std::string::npos ? line : line.substr(z + 2));
  }
  return out;
}
inline std::string pipe_line(std::string_view level, std::string_view message_and_fields) {
  return fmt::format("{:>5} brimvale_host_service::win::pipe: {}", level, message_and_fields);
}
inline bool has_line(const log::CaptureLogs& logs, const std::string& expected) {
  for (const auto& l : log_lines(logs)) {
    if (l == expected) return true;
  }
  return false;
}
// Waits until the line has been logged.
inline bool wait_for_line(const log::CaptureLogs& logs, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_line(logs, expected)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

using ::brimvale::testing::sleep_for;

// Waits (on the test's thread) until `pred` holds, at most kWaitLimit.
template <class Pred>
bool eventually(Pred&& pred) {
  return brimvale::testing::eventually(std::forward<Pred>(pred), kWaitLimit);
}

// A Host with a private run folder, program-data folder ("data") and machine id file
// ("machine-id", missing unless written) and an empty registry in memory; its state file,
// log capture and the service's runtime (declared last, so its tasks stop before the rest
// goes).
class PipeTest : public ::testing::Test {
 protected:
  static platform::HostParts host_parts(const std::filesystem::path& root) {
    platform::HostParts parts;
    parts.folders.program_data = root / "data";
    parts.folders.run_dir = root / "run";
    parts.machine_id_file = root / "machine-id";
    parts.commands = std::make_shared<platform::RecordingCommandRunner>();
    return parts;
  }
  // A client of one of the host's pipes.
  PipeClient connect(std::string_view pipe_name) const { return PipeClient::connect(host.pipes(), pipe_name); }

  TempDir dir;
  platform::Host host{host_parts(dir.path())};
  std::shared_ptr<StateFile> state = std::make_shared<StateFile>(host.folders());
  log::CaptureLogs logs{log::Filter(log::Level::Trace)};
  runtime::Runtime rt{2, 2};

  asio::any_io_executor executor() { return rt.executor(); }
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  std::filesystem::path state_file() const { return dir.path() / "data" / "Brimvale" / "state.json"; }
};

}  // namespace brimvale::host_service::win::pipe::testing
