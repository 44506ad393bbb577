#pragma once
// What the agent core's tests share: a private run folder, a runtime, the far (service)
// end of the agent's pipes driven from the test thread, and a host seam that records what
// the agent asks of the host.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/pipe_peer.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "main/agent_host.hpp"
#include "main/file_work.hpp"
#include "main/shared_state.hpp"

namespace brimvale::capture_agent::testing {

using namespace std::chrono_literals;
using brimvale::testing::PipePeer;

// Bounds a hung wait only; never reached on a working build.
inline constexpr auto kWaitLimit = std::chrono::seconds(10);

// A listening pipe of the test's own: the service's end of one agent pipe.
class ServiceEnd {
 public:
  ServiceEnd(const platform::NamedPipes& pipes, std::string_view name) : listener_(pipes.listen(name)) {}

  // The next client, waiting for it (bounded); nullopt when none came.
  std::optional<PipePeer> accept(std::chrono::milliseconds limit = kWaitLimit) {
    pollfd p{listener_.socket_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    return PipePeer(platform::accept_pipe_client(listener_.socket_fd()));
  }
  // Whether a client waits now.
  bool client_waiting() {
    pollfd p{listener_.socket_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  platform::NamedPipeListener listener_;
};

// A connected pair of pipe ends: the agent's side as a SharedPipe, the service's as a PipePeer.
inline std::pair<ipc::SharedPipe, PipePeer> pipe_pair(const boost::asio::any_io_executor& executor) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  auto agent = ipc::make_shared_pipe(executor, platform::PipeHandle(fds[0]), platform::PeerCredentials{});
  return {std::move(agent), PipePeer(platform::PipeHandle(fds[1]))};
}

inline std::string json_frame_of(const proto::AgentBound& command) { return proto::encode(command); }

// The JSON "kind" of an event body.
inline std::string kind_of(const std::string& body) {
  const auto at = body.find("\"kind\":\"");
  if (at == std::string::npos) return {};
  const auto start = at + 8;
  return body.substr(start, body.find('"', start) - start);
}

// Everything the agent asks of the host, in order; thread-safe.
class RecordingHost : public AgentHost {
 public:
  std::vector<proto::MonitorInfo> monitors;
  // Whether set_display_resolution fails.
  std::atomic<bool> display_fails{false};
  // The capture loop sends this frame first, then waits for shutdown.
  std::optional<proto::agent_event::Frame> frame_to_send;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits (bounded) until `call` has been recorded.
  bool wait_for(const std::string& call) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] {
      for (const auto& c : calls_) {
        if (c == call) return true;
      }
      return false;
    });
  }

  PendingLock lock_workstation() override {
    record("lock_workstation");
    return PendingLock{.check = [] { return std::optional<std::string>("recorded"); },
                       .confirm_within = kWaitLimit,
                       .poll_interval = std::chrono::milliseconds(10),
                       .timeout_error = "not recorded"};
  }
  void set_input_disabled(bool disabled) override { record(fmt::format("set_input_disabled {}", disabled)); }
  void set_wallpaper_removed(bool removed) override { record(fmt::format("set_wallpaper_removed {}", removed)); }
  std::pair<std::uint32_t, std::uint32_t> set_display_resolution(const std::optional<std::string>& id, std::uint32_t w,
                                                                 std::uint32_t h) override {
    record(fmt::format("set_display_resolution {} {}x{}", id.value_or("primary"), w, h));
    if (display_fails) throw Error("ChangeDisplaySettingsExW(1x1) returned -2");
    return {w == 0 ? 1920 : w, h == 0 ? 1080 : h};
  }
  void open_system_panel(proto::SystemPanel panel) override {
    record(fmt::format("open_system_panel {}", static_cast<int>(panel)));
  }
  void nudge_cursor() noexcept override { record("nudge_cursor"); }
  void apply_blackout_lists(const std::optional<std::string>& classes,
                            const std::optional<std::string>& titles) override {
    record(fmt::format("apply_blackout_lists {} {}", classes.value_or("-"), titles.value_or("-")));
  }
  void blackout_worker(BlackoutReceiver commands, std::promise<std::uint32_t> reply) override {
    reply.set_value(77);
    // The worker's own loop: one command at a time until the queue has no sender.
    for (;;) {
      auto item = commands.try_recv();
      if (auto* c = std::get_if<BlackoutCommand>(&item)) {
        record(*c == BlackoutCommand::Show ? "blackout Show" : "blackout Hide");
        continue;
      }
      if (std::holds_alternative<runtime::Closed>(item)) break;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 1ms);
    }
    record("blackout worker ended");
  }
  void wake_blackout_worker(std::uint32_t id) noexcept override { record(fmt::format("wake_blackout_worker {}", id)); }
  void set_host_clipboard_text(std::string text, AgentCells&) override {
    record(fmt::format("set_host_clipboard_text {}", text));
  }
  void set_host_clipboard_image(Bytes png, AgentCells&) override {
    record(fmt::format("set_host_clipboard_image {}", png.size()));
  }
  void set_host_clipboard_files(std::vector<std::string> paths, AgentCells&) override {
    record(fmt::format("set_host_clipboard_files {}", paths.size()));
  }
  // File work that records what reaches it.
  std::unique_ptr<FileWork> file_work() { return std::make_unique<Files>(*this); }
  std::vector<proto::MonitorInfo> enumerate_monitors() override {
    record("enumerate_monitors");
    return monitors;
  }
  void run_capture_loop(CaptureCells cells, EventSender events, InputSender) override {
    record("capture loop started");
    if (frame_to_send) blocking_send(events, *frame_to_send);
    while (!cells.cells->capture.shutdown_flag) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 1ms);
    }
    record("capture loop ended");
  }

 private:
  class Files : public FileWork {
   public:
    explicit Files(RecordingHost& host) : host_(host) {}
    void start_file_op(proto::FileOpRequest request, EventSender) override {
      host_.record(fmt::format("start_file_op {}", request.request_id));
    }
    void start_upload_chunk(std::uint64_t id, std::uint64_t offset, Bytes bytes, EventSender) override {
      host_.record(fmt::format("start_upload_chunk {} {} {}", id, offset, bytes.size()));
    }
    void add_download_credit(std::uint64_t id, std::uint64_t bytes) override {
      host_.record(fmt::format("add_download_credit {} {}", id, bytes));
    }

   private:
    RecordingHost& host_;
  };

  void record(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

}  // namespace brimvale::capture_agent::testing
