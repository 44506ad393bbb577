#pragma once
// Shared pieces of the pipe tests: a private run and program-data folder, the service's
// two-worker runtime, log capture, a blocking test client over the real pipe sockets, and a
// peer policy whose answers the test sets.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/folders.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/scoped_env.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "win/pipe/peer_policy.hpp"
#include "win/pipe/pipe_io.hpp"

namespace brimvale::host_service::win::pipe::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Bounds a hung wait only; never reached on a working build.
inline constexpr auto kWaitLimit = std::chrono::seconds(10);

using brimvale::testing::ScopedEnv;

// Open to every account: tests connect as a second user too.
class TempDir : public brimvale::testing::TempDir {
 public:
  TempDir() : brimvale::testing::TempDir("bv-pipe") {
    std::filesystem::permissions(path(), std::filesystem::perms(0755));
  }
};

// A 4-byte big-endian length word.
inline std::string length_word(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}
inline std::string frame(std::string_view body) {
  return length_word(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// The client end of a pipe, driven from the test's own thread with blocking calls.
class PipeClient {
 public:
  explicit PipeClient(platform::PipeHandle fd) : fd_(std::move(fd)) {}

  // Connects, trying again while the server is still starting (absent) or busy.
  static PipeClient connect(std::string_view pipe_name) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
      try {
        return PipeClient(platform::connect_named_pipe(pipe_name));
      } catch (const platform::PipeError& e) {
        if (!(e.busy() || e.absent()) || std::chrono::steady_clock::now() > deadline) throw;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  int fd() const { return fd_.get(); }

  void send_raw(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "send: " << std::strerror(errno);
      done += static_cast<std::size_t>(n);
    }
  }
  void send_frame(std::string_view body) { send_raw(frame(body)); }
  // For a server that may refuse the peer as it connects: a pipe the server has already
  // closed is no failure (false); anything else is.
  bool try_send_frame(std::string_view body) {
    const std::string bytes = frame(body);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
      EXPECT_GT(n, 0) << "send: " << std::strerror(errno);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  template <class T>
  void send_json(const T& message) {
    send_frame(proto::encode(message));
  }
  void send_ui_hello(std::uint32_t version = 5) { send_frame(fmt::format(R"({{"kind":"ui","protocol_version":{}}})", version)); }

  // Exactly n bytes, or nullopt when the pipe ends first. Fails the test when nothing comes
  // within the limit.
  std::optional<std::string> read_exact(std::size_t n, std::chrono::milliseconds limit = kWaitLimit) {
    std::string out(n, '\0');
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got < n) {
      if (!wait_readable(deadline)) {
        ADD_FAILURE() << "no data within the limit (" << got << " of " << n << " bytes)";
        return std::nullopt;
      }
      const ssize_t r = ::read(fd_.get(), out.data() + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  // The next frame's body, or nullopt when the pipe ends.
  std::optional<std::string> read_frame(std::chrono::milliseconds limit = kWaitLimit) {
    auto prefix = read_exact(4, limit);
    if (!prefix) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(prefix->data());
    const std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (n == 0) return std::string();
    return read_exact(n, limit);
  }
  // The next frame, which must exist.
  std::string expect_frame() {
    auto f = read_frame();
    EXPECT_TRUE(f.has_value()) << "the pipe ended";
    return f.value_or("");
  }

  // True when the server closes the pipe without sending anything more. A server that
  // closes with bytes of ours still unread makes the end a reset.
  bool ends_without_data(std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!wait_readable(deadline)) return false;
    char c;
    const ssize_t r = ::read(fd_.get(), &c, 1);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  // True when nothing arrives (and the pipe stays open) for `quiet`.
  bool stays_quiet(std::chrono::milliseconds quiet) {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
  }
  // Waits until the server has taken every byte sent so far off the pipe.
  void wait_drained() {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    int pending = 0;
    while (::ioctl(fd_.get(), TIOCOUTQ, &pending) == 0 && pending > 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "server does not read";
      std::this_thread::sleep_for(1ms);
    }
  }
  void close() { fd_ = platform::PipeHandle(); }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  platform::PipeHandle fd_;
};

// A policy whose answers the test sets (thread-safe).
class TestPolicy : public PipePeerPolicy {
 public:
  std::atomic<bool> ui_allowed{true};
  std::atomic<bool> privileged{true};
  std::atomic<bool> audio_allowed{true};
  // The session handed on with an admitted agent; nullopt admits the claim as it is.
  std::atomic<std::int64_t> agent_session{-1};
  std::atomic<bool> agents_admitted{true};

  bool ui_peer_allowed(const PeerCredentials&) override { return ui_allowed; }
  bool ui_peer_privileged(const PeerCredentials&) override { return privileged; }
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

inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits (on the test's thread) until `pred` holds.
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A private run folder and program-data folder, log capture and the service's runtime
// (declared last, so its tasks stop before the rest goes).
class PipeTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv run_env{platform::kRunDirEnvVar, (dir.path() / "run").string()};
  ScopedEnv data_env{platform::kProgramDataEnvVar, (dir.path() / "data").string()};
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
