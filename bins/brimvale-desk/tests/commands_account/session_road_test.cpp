// The whole road of an anonymous start from the desk's side: the real host service program
// (`debug --spawn-agent`, with its capture agent on a private Xvfb), the test relay on
// loopback, the fake conductor picking that relay; the desk's start_session delegates, and its
// status reflector shows the service's "waiting" with the relay's code and the page's password.

#include <condition_variable>
#include <csignal>
#include <mutex>

#include "account_test_support.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "service_code/status_reflector.hpp"

#if !defined(BRIMVALE_HOST_SERVICE_BIN) || !defined(BRIMVALE_CAPTURE_AGENT_BIN)
#error "BRIMVALE_HOST_SERVICE_BIN and BRIMVALE_CAPTURE_AGENT_BIN must name the programs under test"
#endif

namespace brimvale::desk::testing {
namespace {

namespace asio = boost::asio;

// Ends the reflector's reconnect loop once the service is gone.
struct ReflectorStopped {};

// Keeps the snapshots the reflector hands over.
class SnapshotShell final : public DeskShell {
 public:
  void emit(std::string_view, const std::string&) override {}
  void update_connected_indicator(const SessionSnapshot& snapshot) override {
    {
      std::lock_guard lock(mutex_);
      snapshots_.push_back(snapshot);
    }
    changed_.notify_all();
  }
  // The first snapshot in `status`, waited for (bounded).
  std::optional<SessionSnapshot> wait_for(proto::CodeSessionPhase status) {
    std::unique_lock lock(mutex_);
    std::optional<SessionSnapshot> found;
    changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& s : snapshots_) {
        if (s.status == status) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SessionSnapshot> snapshots_;
};

// The service process, stopped as Ctrl-C stops a foreground run (it then stops its agent) on
// every way out of the test; killed when it does not end within the bound.
class RunningService {
 public:
  explicit RunningService(platform::SpawnedProcess spawned) : spawned_(std::move(spawned)) {}
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;
  ~RunningService() { stop(); }

  // Whether it has ended by itself (reaping it).
  bool exited() {
    if (!exit_) exit_ = spawned_.process.try_exit_code();
    return exit_.has_value();
  }
  // The exit code of a run that ended by itself after Ctrl-C; none when it had to be killed.
  std::optional<std::uint32_t> stop() {
    if (stopped_ || exited()) return exit_;
    stopped_ = true;
    ::kill(spawned_.process.pid(), SIGINT);
    pollfd p{spawned_.process.pidfd(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) == 1) {
      exit_ = spawned_.process.try_exit_code();
    } else {
      ADD_FAILURE() << "the service did not stop after Ctrl-C";
      spawned_.process.terminate();
    }
    return exit_;
  }

 private:
  platform::SpawnedProcess spawned_;
  bool stopped_ = false;
  std::optional<std::uint32_t> exit_;
};

class SessionRoad : public CommandsTest {
 protected:
  // The service as a foreground run in a private tree; only loopback peers.
  platform::SpawnedProcess start_service() {
    const auto work = temp_.path() / "host";
    for (const char* sub : {"data", "state", "config", "units", "install", "bin"}) {
      std::filesystem::create_directories(work / sub);
    }
    // The service starts its agent from its own folder, as the installation lays them out.
    for (const std::filesystem::path program : {BRIMVALE_HOST_SERVICE_BIN, BRIMVALE_CAPTURE_AGENT_BIN}) {
      std::filesystem::copy_file(program, work / "bin" / program.filename());
    }
    platform::LaunchRequest request;
    request.program = work / "bin" / std::filesystem::path(BRIMVALE_HOST_SERVICE_BIN).filename();
    request.args = {"debug", "--spawn-agent"};
    request.environment = {"BRIMVALE_RUN_DIR=" + pipes_.run_dir().string(),
                           "BRIMVALE_PROGRAM_DATA=" + (work / "data").string(),
                           "BRIMVALE_REGISTRY=" + (work / "registry.json").string(),
                           "BRIMVALE_SERVICE_DIR=" + (work / "units").string(),
                           "BRIMVALE_INSTALL_DIR=" + (work / "install").string(),
                           "XDG_STATE_HOME=" + (work / "state").string(),
                           "XDG_CONFIG_HOME=" + (work / "config").string(),
                           "HOME=" + work.string(),
                           "GF_CONDUCTOR_URL=http://127.0.0.1:9",
                           "GF_ENABLE_IDD=",
                           "BRIMVALE_LOG=info",
                           "DISPLAY=" + xvfb_.name()};
    request.output_file = work / "service.log";
    platform::PosixProcessLauncher launcher;
    return launcher.launch(request);
  }
  brimvale::testing::Xvfb xvfb_{640, 480};

  std::string service_log() const { return slurp(temp_.path() / "host" / "service.log"); }
  // Waits (bounded) until the service's ui pipe is in place.
  bool wait_for_pipe(RunningService& service) const {
    const auto socket = pipes_.socket_path(R"(\\.\pipe\brimvale-host-ui)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(socket)) return true;
      if (service.exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

TEST_F(SessionRoad, AnAnonymousStartReachesWaitingThroughTheRealService) {
  brimvale::testing::BrokeringRelay relay(rt_.executor());
  server_.script("/api/v1/relays/pick",
                 reply_of(200, fmt::format(R"({{"relay_addr":"{}","relay":{{"display_name":"Test","region":"lo",)"
                                           R"("tls_fingerprint":"{}"}}}})",
                                           relay.address(), relay.fingerprint_hex())));
  RunningService service(start_service());
  ASSERT_TRUE(wait_for_pipe(service)) << service_log();

  const DeskContext c = desk(with_conductor());
  auto shell = std::make_shared<SnapshotShell>();
  DeskApp app{c.ui_pipe, shell, [](std::chrono::steady_clock::duration) -> asio::awaitable<void> {
                throw ReflectorStopped{};
                co_return;
              }};
  auto reflector = runtime::spawn(rt_.executor(), status_reflector(app));

  EXPECT_EQ(call(c, "start_session", R"({"args":{"mode":"anonymous","password":"pw-road-7"}})"), "resolve null")
      << service_log();
  const auto waiting = shell->wait_for(proto::CodeSessionPhase::Waiting);
  ASSERT_TRUE(waiting.has_value()) << service_log();
  ASSERT_TRUE(waiting->code.has_value());
  EXPECT_EQ(*waiting->code, "123456789");  // the relay's assigned code: none was asked for
  EXPECT_EQ(waiting->password, "pw-road-7");
  // The service registered with the relay it was given, pinned to its fingerprint.
  EXPECT_EQ(server_.requests().size(), 1u);

  EXPECT_EQ(service.stop(), 0u) << service_log();
  reflector.abort();
  try {
    rt_.block_on(reflector.join());
  } catch (...) {
  }
  EXPECT_EQ(service_log().find("pw-road-7"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::desk::testing
