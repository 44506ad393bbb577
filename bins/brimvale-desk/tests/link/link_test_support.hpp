#pragma once
// The desk link's test peers: a scripted service (a real listener on the ui pipe's socket in
// a private run folder, played by the test's own thread), the host service's own ui pipe
// server, a shell and a sleep that record what the link does, and log capture.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/testing/pipe_peer.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "service_link/desk_app.hpp"
#include "win/pipe/ui_config.hpp"
#include "win/pipe/ui_pipe.hpp"
#include "win/state/state_file.hpp"

namespace brimvale::desk::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using brimvale::testing::frame;
using brimvale::testing::length_word;
using brimvale::testing::PipePeer;

// Bounds a hung wait only; never reached on a working build.
inline constexpr auto kLinkWaitLimit = std::chrono::seconds(10);

inline constexpr std::string_view kOk = R"({"kind":"ok"})";
inline constexpr std::string_view kUiHello = R"({"kind":"ui","protocol_version":5})";

// Thrown by the recording sleep to end a loop under test; not a std::exception, so the loops'
// own failure handling lets it through.
struct StopLink {};

// Records the frontend events and the snapshots.
class RecordingShell final : public DeskShell {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    if (fail_emits) throw Error("window gone");
    events_.emplace_back(std::string(event), payload);
  }
  void update_connected_indicator(const SessionSnapshot& snapshot) override {
    std::lock_guard lock(mutex_);
    snapshots_.push_back(snapshot);
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<SessionSnapshot> snapshots() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
  }
  bool fail_emits = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<SessionSnapshot> snapshots_;
};

// Records each wait without waiting; runs the test's hook for it (which may change the world
// the next cycle sees), and stops the loop after `stop_after` waits.
class RecordingSleep : public std::enable_shared_from_this<RecordingSleep> {
 public:
  using Hook = std::function<void(std::size_t index, std::chrono::steady_clock::duration delay)>;
  RecordingSleep(std::size_t stop_after, Hook hook = {}) : stop_after_(stop_after), hook_(std::move(hook)) {}

  LinkSleep function() {
    return [self = shared_from_this()](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      self->record(d);
      co_return;
    };
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  void record(std::chrono::steady_clock::duration d) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = waits_.size();
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    if (hook_) hook_(index, d);
    if (index + 1 >= stop_after_) throw StopLink{};
  }

  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
  std::size_t stop_after_;
  Hook hook_;
};

// A private run folder, log capture and the desk's runtime.
class LinkTest : public ::testing::Test {
 protected:
  LinkTest() : pipes(dir.path() / "run") {
    std::filesystem::create_directories(pipes.run_dir());
    std::filesystem::permissions(pipes.run_dir(), std::filesystem::perms(0755));
  }

  UiPipeAddress address() const { return UiPipeAddress::of_process(pipes); }
  DeskApp app(std::shared_ptr<RecordingSleep> sleep) const { return DeskApp{address(), shell, sleep->function()}; }

  // Runs `task` on the runtime while the test's thread plays the service.
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return std::async(std::launch::async, [this, t = std::move(task)]() mutable { return rt.block_on(std::move(t)); });
  }
  template <class T>
  static T finish(std::future<T>& f) {
    if (f.wait_for(kLinkWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the desk's task did not end";
      std::abort();  // a hung task cannot be left behind safely
    }
    return f.get();
  }
  // Runs a loop until its recording sleep stops it.
  void run_until_stopped(asio::awaitable<void> loop) {
    auto f = start(std::move(loop));
    try {
      finish(f);
      ADD_FAILURE() << "the loop ended by itself";
    } catch (const StopLink&) {
    }
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    for (const auto& line : logs.lines()) {
      const auto z = line.find("Z ");
      out.push_back(z == std::string::npos ? line : line.substr(z + 2));
    }
    return out;
  }
  bool logged(std::string_view expected) const {
    for (const auto& l : log_lines()) {
      if (l == expected) return true;
    }
    return false;
  }

  brimvale::testing::TempDir dir{"bv-desk"};
  platform::NamedPipes pipes;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  log::CaptureLogs logs{log::Filter(log::Level::Trace)};
  runtime::Runtime rt{2, 1};
};

// The ui pipe played by the test: a real listener on the pipe's socket.
class ScriptedService {
 public:
  explicit ScriptedService(const platform::NamedPipes& pipes) : listener_(pipes.listen(R"(\\.\pipe\brimvale-host-ui)")) {}

  // The next client, waited for (bounded).
  PipePeer accept() { return brimvale::testing::accept_peer(listener_); }
  // The next client past its handshake, answered `answer`.
  PipePeer accept_hello(std::string_view answer = kOk) {
    PipePeer peer = accept();
    EXPECT_EQ(peer.expect_frame(), kUiHello);
    peer.send_frame(answer);
    return peer;
  }

 private:
  platform::NamedPipeListener listener_;
};

// The host service's own ui pipe server on the test's hub and status, serving every peer.
class RealService {
 public:
  class ServeAll final : public host_service::win::pipe::PipePeerPolicy {
   public:
    bool ui_peer_allowed(const platform::PeerCredentials&) override { return true; }
    bool ui_peer_privileged(const platform::PeerCredentials&) override { return true; }
    bool agent_peer_allowed(const platform::PeerCredentials&) override { return false; }
    std::optional<AgentAdmission> admit_agent(const platform::PeerCredentials&, std::uint32_t) override {
      return std::nullopt;
    }
    bool audio_peer_allowed(const platform::PeerCredentials&) override { return false; }
  };

  // `policy`: whom the server serves (every peer, privileged, when none). `exchange`: the
  // service's own install-token exchange with these options (none: every exchange fails).
  RealService(runtime::Runtime& rt, const std::filesystem::path& root, const platform::NamedPipes& pipes,
              std::shared_ptr<host_service::win::pipe::PipePeerPolicy> policy = nullptr,
              std::optional<host_service::ExchangeOptions> exchange = std::nullopt)
      : host_(host_parts(root, pipes)), socket_(pipes.socket_path(R"(\\.\pipe\brimvale-host-ui)")), status_(runtime::watch_channel(host_service::win::session::HostStatus{})) {
    namespace pipe = host_service::win::pipe;
    auto state_file = std::make_shared<host_service::StateFile>(host_.folders());
    pipe::InstallExchangeFn install_exchange = [](std::string, std::string) -> asio::awaitable<pipe::ProvisionOutcome> {
      throw Error("no conductor in this test");
      co_return pipe::ProvisionOutcome{};
    };
    if (exchange) install_exchange = pipe::make_install_exchange(rt.blocking_pool(), host_, state_file, *exchange);
    pipe::UiPipeHandles handles{state_file,
                                status_.second,
                                hub.code_request,
                                hub.code_state,
                                hub.cancel_epoch,
                                policy ? std::move(policy) : std::make_shared<ServeAll>(),
                                std::move(install_exchange)};
    loop_.emplace(runtime::spawn(rt.executor(), pipe::ui_accept_loop(pipe::UiPipeInputs{pipes, handles, hub.code_events})));
  }

  void set_status(host_service::win::session::HostStatus status) { status_.first.send(status); }
  // Waits (bounded) until the pipe's socket is in place.
  bool wait_ready() const {
    const auto deadline = std::chrono::steady_clock::now() + kLinkWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(socket_)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  host_service::win::session::CodeSessionHub hub = host_service::win::session::new_code_session_hub();

 private:
  static platform::HostParts host_parts(const std::filesystem::path& root, const platform::NamedPipes& pipes) {
    platform::HostParts parts;
    parts.folders.program_data = root / "data";
    parts.folders.run_dir = pipes.run_dir();
    parts.machine_id_file = root / "machine-id";
    parts.commands = std::make_shared<platform::RecordingCommandRunner>();
    return parts;
  }

  platform::Host host_;
  std::filesystem::path socket_;
  std::pair<runtime::WatchSender<host_service::win::session::HostStatus>,
            runtime::WatchReceiver<host_service::win::session::HostStatus>>
      status_;
  std::optional<runtime::JoinHandle<void>> loop_;
};

}  // namespace brimvale::desk::testing
