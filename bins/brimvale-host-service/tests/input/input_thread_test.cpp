// The session-0 input dispatcher thread and its watcher, with the real dispatcher program
// injecting into private Xvfb servers.

#include "win/input/input_dispatcher_thread.hpp"

#include <signal.h>

#include <future>
#include <regex>

#include "brimvale/base/file_io.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "input_test_support.hpp"

namespace brimvale::host_service::win::input {
namespace {

using namespace input_testing;
namespace ie = proto::input_event;
namespace dm = session::dispatcher_message;

TEST(InputThrottle, BurstsPassUpToTheBucketAndDropsAreReportedEveryFiveSeconds) {
  log::CaptureLogs logs;
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
  InputThrottle throttle(t0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(throttle.admit(t0)) << i;
  EXPECT_FALSE(throttle.admit(t0));
  // 5 ms refill one token.
  EXPECT_TRUE(throttle.admit(t0 + 5ms));
  EXPECT_FALSE(throttle.admit(t0 + 5ms));
  EXPECT_EQ(throttle.dropped(), 2u);
  EXPECT_EQ(count_lines(logs.lines(), "dropping events"), 0u);  // not yet five seconds
  // Five seconds on the bucket has 999 tokens again; the next drop is reported with all three.
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(throttle.admit(t0 + 5s)) << i;
  EXPECT_FALSE(throttle.admit(t0 + 5s));
  EXPECT_EQ(throttle.dropped(), 0u);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              logs.lines().empty() ? "" : logs.lines().back()});  // one line only
  EXPECT_NE(logs.text().find("WARN brimvale_host_service::win::input: input throttle: dropping events over rate "
                             "limit dropped=3"),
            std::string::npos)
      << logs.text();
  // It never holds more than its capacity.
  EXPECT_TRUE(throttle.admit(t0 + std::chrono::hours(10)));
}

class InputThreadTest : public ::testing::Test {
 protected:
  // The thread outlives the sender only until it has seen the channel close: wait for that,
  // so that no thread of one test runs into the next.
  ~InputThreadTest() override {
    (void)finished_future_.wait_for(30s);
    EXPECT_EQ(threads_.join_within(30s), 0u);  // owned, and joined once it has ended
  }

  session::InputDispatcherSender start(std::chrono::steady_clock::duration watcher_interval = 20ms) {
    return spawn_input_dispatcher_thread(InputDispatcherEnv{.host = &world_.host(),
                                                            .own_exe = world_.own_exe(),
                                                            .watcher_interval = watcher_interval,
                                                            .on_finished = on_finished(),
                                                            .threads = &threads_});
  }
  std::function<void()> on_finished() {
    return [done = finished_] { done->set_value(); };
  }
  static void send(session::InputDispatcherSender& tx, session::InputDispatcherMessage message) {
    ASSERT_EQ(tx.try_send(std::move(message)), runtime::TrySend::Sent);
  }
  static session::InputDispatcherMessage move(float x, float y) { return proto::InputEvent(ie::MouseMove{x, y}); }
  bool finished() { return finished_future_.wait_for(0s) == std::future_status::ready; }
  std::string daemon_log(const std::string& pipe) const {
    try {
      return read_file(world_.data_dir() / ("dispatcher-" + pipe + ".log"));
    } catch (const std::exception&) {
      return {};
    }
  }
  std::vector<pid_t> daemon_pids() const {
    std::vector<pid_t> out;
    static const std::regex kUp("dispatcher up pid=([0-9]+)");
    for (const auto& line : logs_.lines()) {
      std::smatch m;
      if (std::regex_search(line, m, kUp)) out.push_back(std::stoi(m[1]));
    }
    return out;
  }

  log::CaptureLogs logs_;
  InputWorld world_;
  std::shared_ptr<std::promise<void>> finished_ = std::make_shared<std::promise<void>>();
  std::future<void> finished_future_ = finished_->get_future();
  OwnedThreadSet threads_;
};

TEST_F(InputThreadTest, TheFirstMoveStartsADispatcherAndALockNeedsNone) {
  brimvale::testing::Xvfb xvfb(800, 600);
  brimvale::testing::XClient client(xvfb.name());
  world_.put_console_session(1, xvfb.name(), "Default");
  // logind's console session is the one locked: a service has no session of its own.
  world_.commands().answer({"loginctl", "show-seat"}, platform::CommandResult{0, "1\n"});
  auto tx = start();
  send(tx, dm::LockWorkstation{});
  send(tx, proto::InputEvent(ie::SwapMarker{}));  // injects nothing, starts nothing
  ASSERT_TRUE(eventually([&] { return count_lines(logs_.lines(), "LockWorkStation dispatched") == 1; }));
  EXPECT_EQ(world_.commands().calls(),
            (std::vector<std::vector<std::string>>{{"loginctl", "show-seat", "seat0", "--property=ActiveSession", "--value"},
                                                   {"loginctl", "lock-session", "1"}}));
  EXPECT_TRUE(daemon_pids().empty());

  send(tx, move(0.75f, 0.25f));
  send(tx, move(0.25f, 0.75f));
  EXPECT_TRUE(eventually([&] { return client.pointer() == std::pair{200, 450}; }));
  EXPECT_EQ(daemon_pids().size(), 1u);
  send(tx, dm::SetActiveMonitor{"screen"});
  EXPECT_TRUE(eventually([&] { return count_lines(logs_.lines(), "dispatcher SetActiveMonitor sent id=\"screen\"") == 1; }));
}

TEST_F(InputThreadTest, AKilledDaemonCostsOneEvent) {
  brimvale::testing::Xvfb xvfb(800, 600);
  brimvale::testing::XClient client(xvfb.name());
  world_.put_console_session(1, xvfb.name(), "Default");
  auto tx = start();
  send(tx, move(0.3f, 0.3f));
  ASSERT_TRUE(eventually([&] { return client.pointer() == std::pair{240, 180}; }));
  // The daemon logs a move after making it: kill it only once the line is there.
  ASSERT_TRUE(eventually([&] { return daemon_log("gf-host-input-1-default").find("px=240 py=180") != std::string::npos; }));
  ASSERT_EQ(daemon_pids().size(), 1u);
  ASSERT_EQ(::kill(daemon_pids()[0], SIGKILL), 0);

  send(tx, move(0.1f, 0.1f));  // lost with the daemon
  send(tx, move(0.9f, 0.9f));  // starts a new one
  EXPECT_TRUE(eventually([&] { return client.pointer() == std::pair{720, 540}; }));
  EXPECT_EQ(daemon_pids().size(), 2u);
  const auto lines = logs_.lines();
  EXPECT_EQ(count_lines(lines, "dispatcher send failed; dropping dispatcher so it gets respawned"), 1u);
  EXPECT_EQ(count_lines(lines, "dispatcher send failed; aborting event"), 1u);
  // Both daemons logged to the same file: two moves carried out, the lost one not among them.
  // The daemon writes its line after it moved the pointer.
  EXPECT_TRUE(eventually([&] { return daemon_log("gf-host-input-1-default").find("px=720 py=540") != std::string::npos; }));
  const std::string log = daemon_log("gf-host-input-1-default");
  EXPECT_NE(log.find("px=240 py=180"), std::string::npos);
  EXPECT_EQ(log.find("px=80 py=60"), std::string::npos);
}

TEST_F(InputThreadTest, TheWatcherMovesTheDispatcherWhenTheInputDesktopChanges) {
  brimvale::testing::Xvfb logon(800, 600);
  brimvale::testing::Xvfb user(640, 480);
  brimvale::testing::XClient logon_client(logon.name());
  brimvale::testing::XClient user_client(user.name());
  world_.put_console_session(1, logon.name(), "Winlogon");
  auto tx = start();
  send(tx, move(0.3f, 0.3f));
  ASSERT_TRUE(eventually([&] { return logon_client.pointer() == std::pair{240, 180}; }));

  // The user logs on: session 1 now shows its desktop, on another display.
  world_.put_console_session(1, user.name(), "Default");
  ASSERT_TRUE(eventually([&] {
    return count_lines(logs_.lines(),
                       "desktop/session transition; respawning dispatcher old_desktop=\"Winlogon\" "
                       "new_desktop=\"Default\" old_session=1 new_session=1") == 1 &&
           daemon_pids().size() == 2;
  }));
  EXPECT_NE(daemon_log("gf-host-input-1-winlogon").find("exit command received"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return daemon_log("gf-host-input-1-winlogon").find("daemon exiting") != std::string::npos; }));

  send(tx, move(0.25f, 0.25f));
  EXPECT_TRUE(eventually([&] { return user_client.pointer() == std::pair{160, 120}; }));
  EXPECT_EQ(logon_client.pointer(), (std::pair{240, 180}));
}

TEST_F(InputThreadTest, ClosingTheChannelEndsBothThreadsAndTheDaemon) {
  brimvale::testing::Xvfb xvfb(800, 600);
  brimvale::testing::XClient client(xvfb.name());
  world_.put_console_session(1, xvfb.name(), "Default");
  {
    auto tx = start(std::chrono::hours(1));  // the watcher waits; the stop must wake it
    send(tx, move(0.3f, 0.3f));
    ASSERT_TRUE(eventually([&] { return client.pointer() == std::pair{240, 180}; }));
  }
  EXPECT_TRUE(eventually([&] { return finished(); }));
  const auto lines = logs_.lines();
  EXPECT_EQ(count_lines(lines, "session-0 input dispatcher: channel closed, exiting"), 1u);
  EXPECT_EQ(count_lines(lines, "input watcher exiting"), 1u);
  EXPECT_TRUE(eventually([&] {
    const std::string log = daemon_log("gf-host-input-1-default");
    return log.find("pipe closed by client") != std::string::npos && log.find("daemon exiting") != std::string::npos;
  }));
}

TEST_F(InputThreadTest, WithoutTheDispatcherProgramTheChannelClosesAtOnce) {
  auto tx = spawn_input_dispatcher_thread(InputDispatcherEnv{
      .host = &world_.host(),
      .own_exe = [this] { return world_.root() / "brimvale-host-service"; },
      .on_finished = on_finished(),
      .threads = &threads_});
  EXPECT_TRUE(eventually([&] { return finished() && tx.is_closed(); }));
  const std::string expected = "WARN brimvale_host_service::win::input: session-0 input dispatcher exited with error "
                               "error=locate brimvale-input-dispatcher.exe (must be next to "
                               "brimvale-host-service.exe): brimvale-input-dispatcher not found at ";
  EXPECT_EQ(count_lines(logs_.lines(), expected), 1u) << logs_.text();
  EXPECT_EQ(tx.try_send(move(0.5f, 0.5f)), runtime::TrySend::Closed);
}

}  // namespace
}  // namespace brimvale::host_service::win::input
