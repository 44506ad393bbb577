#pragma once
// The clip bridge's test world: the real program run as a child with a chosen environment,
// its standard error read line by line, and a scripted service at the other end of the
// clip-bridge pipe (a real listener in a private run folder, blocking reads and writes).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/endian.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/proto/clip_bridge.hpp"
#include "brimvale/testing/pipe_peer.hpp"

namespace brimvale::clip_bridge::bridge_testing {

using namespace std::chrono_literals;
using brimvale::testing::length_word;

inline const std::filesystem::path kBridgeProgram = BRIMVALE_CLIP_BRIDGE_PROGRAM;
inline constexpr std::string_view kBridgePipe = R"(\\.\pipe\brimvale-host-clip-bridge)";
// Bounds a wait for an event only; never reached on a working machine.
inline constexpr auto kHangGuard = 60s;

// The real bridge program with `args` and exactly `env`; its standard error (and output) lines
// are collected as they come.
class BridgeProcess {
 public:
  BridgeProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> argv_text{kBridgeProgram.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("posix_spawn failed");
    }
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ~BridgeProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit();
    }
    if (reader_.joinable()) reader_.join();
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until a line holding `text` has come (the `nth` such line, from 1); false at the
  // hang guard or once the output has ended without it.
  bool wait_for(const std::string& text, int nth = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return count_locked(text) >= nth || ended_; }) &&
           count_locked(text) >= nth;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string text() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }
  // The index of the first line holding `text`, or -1.
  int index_of(const std::string& text) const {
    const auto all = lines();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  // Waits until the clipboard monitor has taken its first look at the change counter, so that
  // every clipboard change from now on is one it reports. Its start line comes before that
  // look (an X connection is opened for it, which can take a while), and nothing is logged
  // after it; but the monitor's first sleep follows it at once, and no other thread of the
  // bridge ever sleeps that way. So: until some thread of the bridge is in nanosleep, as its
  // current system call in /proc says (this process started the bridge, so it may read that).
  // False at the hang guard or once the process is gone.
  bool wait_monitor_watching() const {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (;;) {
      std::error_code ec;
      std::filesystem::directory_iterator it(tasks, ec);
      if (ec) return false;
      for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream in(it->path() / "syscall");
        long number = -1;
        if (in >> number && (number == SYS_nanosleep || number == SYS_clock_nanosleep)) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // The exit code; -1 when killed by a signal. Also waits for the output's end.
  int wait_exit() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int count_locked(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  void read_lines(int fd) {
    std::string pending;
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        changed_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.push_back(pending);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

// The service's side of the clip-bridge pipe, scripted by the test.
class ScriptedServer {
 public:
  explicit ScriptedServer(const std::filesystem::path& run_dir)
      : listener_(platform::NamedPipeListener::create(run_dir, kBridgePipe)) {}

  // Waits for the next client and keeps its connection (blocking mode).
  void accept() {
    pollfd p{listener_.socket_fd(), POLLIN, 0};
    const auto limit = static_cast<int>(std::chrono::milliseconds(kHangGuard).count());
    if (::poll(&p, 1, limit) != 1) throw std::runtime_error("no client came");
    client_ = platform::accept_pipe_client(listener_.socket_fd());
  }
  platform::PeerCredentials peer() const { return platform::peer_credentials(client_.get()); }

  void write_raw(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(client_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void write_frame(const std::string& body) const { write_raw(brimvale::testing::frame(body)); }
  void send(const proto::ClipboardBridgeCommand& command) const { write_frame(proto::encode(command)); }

  // The next frame's body; none at the end of the pipe. Throws when nothing comes within the
  // hang guard.
  std::optional<std::string> read_frame() const {
    std::string word(4, '\0');
    if (!read_exact(word)) return std::nullopt;
    std::string body(load_be32(reinterpret_cast<const std::uint8_t*>(word.data())), '\0');
    if (!read_exact(body)) return std::nullopt;
    return body;
  }
  std::optional<proto::ClipboardBridgeEvent> next_event() const {
    auto body = read_frame();
    if (!body) return std::nullopt;
    return proto::decode<proto::ClipboardBridgeEvent>(*body);
  }
  void close_client() { client_.reset(); }

 private:
  // False at the end of the pipe; throws when nothing comes within the hang guard (a frame
  // the test waits for that never comes is a failure, not the end of the pipe).
  bool read_exact(std::string& into) const {
    std::size_t done = 0;
    while (done < into.size()) {
      pollfd p{client_.get(), POLLIN, 0};
      const auto limit = static_cast<int>(std::chrono::milliseconds(kHangGuard).count());
      const int ready = ::poll(&p, 1, limit);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) throw std::runtime_error("no frame came from the bridge");
      const ssize_t n = ::read(client_.get(), into.data() + done, into.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  platform::NamedPipeListener listener_;
  platform::PipeHandle client_;
};

}  // namespace brimvale::clip_bridge::bridge_testing
