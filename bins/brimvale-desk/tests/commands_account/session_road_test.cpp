// The whole road of an anonymous start from the desk's side: the real host service program
// (`debug --spawn-agent`, with its capture agent on a private Xvfb), the test relay on
// loopback, the fake conductor picking that relay; the desk's start_session delegates, and its
// status reflector shows the service's "waiting" with the relay's code and the page's password.

#include <condition_variable>
#include <mutex>

#include "account_test_support.hpp"
#include "host_service_support.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "service_code/status_reflector.hpp"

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

class SessionRoad : public CommandsTest {
 protected:
  // The service as a foreground run in a private tree; only loopback peers.
  platform::SpawnedProcess start_service() {
    return launch_host_service(temp_.path() / "host", pipes_.run_dir(), xvfb_.name());
  }
  brimvale::testing::Xvfb xvfb_{640, 480};

  std::string service_log() const { return slurp(temp_.path() / "host" / "service.log"); }
  bool wait_for_pipe(RunningService& service) const { return wait_for_ui_pipe(pipes_, service); }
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
