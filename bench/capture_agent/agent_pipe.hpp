#pragma once
// The service's end of an agent pipe, for the capture agent benches: bounded waits, length-word
// frames (the high bit marks a picture), and an agent program run against it. No test framework.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "brimvale/base/endian.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/proto/agent_command.hpp"

namespace brimvale::bench_agent {

inline bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

inline bool read_exact(int fd, std::string& out, std::size_t n, std::chrono::milliseconds limit) {
  out.resize(n);
  std::size_t done = 0;
  while (done < n) {
    if (!wait_readable(fd, limit)) return false;
    const ssize_t got = ::read(fd, out.data() + done, n - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The next frame's body; `video` tells whether it was a picture.
inline std::optional<std::string> read_frame(int fd, std::chrono::milliseconds limit, bool* video = nullptr) {
  std::string word;
  if (!read_exact(fd, word, 4, limit)) return std::nullopt;
  const std::uint32_t raw = load_be32(reinterpret_cast<const std::uint8_t*>(word.data()));
  if (video != nullptr) *video = (raw & 0x80000000u) != 0;
  std::string body;
  if (!read_exact(fd, body, raw & 0x7fffffffu, limit)) return std::nullopt;
  return body;
}

inline void send_frame(int fd, const std::string& body) {
  std::uint8_t word[4];
  store_be32(word, static_cast<std::uint32_t>(body.size()));
  std::string bytes(reinterpret_cast<const char*>(word), 4);
  bytes += body;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send to the agent failed");
    done += static_cast<std::size_t>(n);
  }
}

// Bounds the start-up waits of a broken build only.
inline constexpr std::chrono::seconds kAgentStartLimit{10};

// One agent program (`program`, on `display`) with the service's end of its pipe, read and
// dropped on a thread that notes when the first picture came. Its run folder is where
// `listener` listens; its program data and home are under `data_dir`. With `audio_listener`
// its audio pipe is taken too and held open while it runs.
class BenchAgent {
 public:
  BenchAgent(const std::string& program, const std::string& display, const std::filesystem::path& run_dir,
             const std::filesystem::path& data_dir, const std::string& log_level,
             platform::NamedPipeListener& listener, platform::NamedPipeListener* audio_listener = nullptr) {
    using namespace std::chrono_literals;
    platform::LaunchRequest request;
    request.program = program;
    request.args = {"daemon", std::string(ipc::kAgentPipeName)};
    std::filesystem::create_directories(data_dir / "home");
    request.environment = {"BRIMVALE_RUN_DIR=" + run_dir.string(),
                           "BRIMVALE_PROGRAM_DATA=" + data_dir.string(),
                           "DISPLAY=" + display,
                           "HOME=" + (data_dir / "home").string(),
                           "USERPROFILE=" + (data_dir / "home").string(),
                           "PULSE_SERVER=unix:" + (data_dir / "no-pulse").string(),
                           "BRIMVALE_LOG=" + log_level};
    process_ = platform::PosixProcessLauncher().launch(request);
    if (!wait_readable(listener.socket_fd(), kAgentStartLimit)) throw std::runtime_error("the agent did not connect");
    pipe_.emplace(platform::accept_pipe_client(listener.socket_fd()));
    if (!read_frame(pipe_->get(), kAgentStartLimit)) throw std::runtime_error("no hello from the agent");
    send_frame(pipe_->get(), R"({"kind":"ok"})");
    if (audio_listener != nullptr && wait_readable(audio_listener->socket_fd(), kAgentStartLimit)) {
      audio_.emplace(platform::accept_pipe_client(audio_listener->socket_fd()));
    }
    reader_ = std::thread([this] {
      while (!done_) {
        if (!wait_readable(pipe_->get(), 50ms)) continue;
        bool video = false;
        if (!read_frame(pipe_->get(), 200ms, &video)) break;
        if (video && first_video_.load() == 0) first_video_ = std::chrono::steady_clock::now().time_since_epoch().count();
      }
    });
  }
  ~BenchAgent() {
    using namespace std::chrono_literals;
    try {
      send_frame(pipe_->get(), proto::encode(proto::AgentBound(proto::agent_bound::Shutdown{})));
    } catch (const std::exception&) {
    }
    for (int i = 0; i < 500 && !process_.process.try_exit_code(); ++i) std::this_thread::sleep_for(10ms);
    if (!process_.process.try_exit_code()) (void)process_.process.terminate();
    done_ = true;
    reader_.join();
  }
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;

  void send(const proto::AgentBound& command) { send_frame(pipe_->get(), proto::encode(command)); }
  // When the first picture arrived; none yet: nullopt.
  std::optional<std::chrono::steady_clock::time_point> first_video() const {
    const auto at = first_video_.load();
    if (at == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
  }
  pid_t pid() const { return static_cast<pid_t>(process_.pid); }

 private:
  platform::SpawnedProcess process_;
  std::optional<platform::PipeHandle> pipe_;
  std::optional<platform::PipeHandle> audio_;
  std::atomic<bool> done_{false};
  std::atomic<std::chrono::steady_clock::rep> first_video_{0};
  std::thread reader_;
};

}  // namespace brimvale::bench_agent
