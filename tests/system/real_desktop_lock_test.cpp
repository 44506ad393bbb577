// The viewer locks a real desktop: Debian's Xfce with light-locker, the locker its Xfce
// installs, and LightDM's part played by a stand-in on the system bus, as on a real machine.
// light-locker covers the screen at once ("This session is locked"), tells logind nothing, and
// hands over to LightDM's greeter 10 s later. The real service runs as its unit starts it (the
// capture agent as the console user) and in broker mode (--use-capture-agent), with a viewer
// through a relay on loopback.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/file_io.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/proto/host_control.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/testing/e2e/end_to_end.hpp"
#include "brimvale/testing/real_desktop.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "real_desktop_product.hpp"

namespace brimvale::testing::e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far below the wait for a lock to show (15 s), far above a pointer move's usual latency.
constexpr auto kPointerBound = 1s;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Whether a picture is light-locker's cover: black from edge to edge (its lines of text in the
// middle aside), where the desktop shows its panel and its backdrop.
bool shows_the_lock_screen(const RgbPicture& picture) {
  std::size_t dark = 0;
  std::size_t all = 0;
  for (int y = 0; y < picture.height; y += 16) {
    for (int x = 0; x < picture.width; x += 16) {
      const std::uint32_t p = picture.rgb(x, y);
      ++all;
      if (((p >> 16) & 0xFF) < 24 && ((p >> 8) & 0xFF) < 24 && (p & 0xFF) < 24) ++dark;
    }
  }
  return all > 0 && dark * 100 >= all * 97;
}

// What the viewer saw, counted as its pictures are decoded (on the run's strand).
struct Pictures {
  std::size_t all = 0;
  std::size_t locked = 0;
  std::optional<bool> last_locked;
  void add(const RgbPicture& picture) {
    const bool lock = shows_the_lock_screen(picture);
    ++all;
    if (lock) ++locked;
    last_locked = lock;
  }
};

asio::awaitable<void> pause_for(Clock::duration pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
}

// What every capture agent of the run logged, wherever its account writes it under `work_dir`.
std::string agent_log_text(const std::filesystem::path& work_dir) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work_dir, ec)) {
    if (entry.path().filename() != "brimvale-capture-agent.log") continue;
    try {
      text += read_file(entry.path());
    } catch (const std::exception&) {
      // gone meanwhile
    }
  }
  return text;
}

// In the service's own launch (agent_as_user) no agent of that launch can run for a greeter.
class RealDesktopLock : public ::testing::TestWithParam<ProductMode> {};

TEST_P(RealDesktopLock, LightLockersLockReachesTheViewerAndInputGoesOn) {
  const ProductMode& mode = GetParam();
  if (const auto why = RealDesktop::unavailable_reason()) GTEST_SKIP() << *why;
  ProductDesktop run("brimvale-real-desktop-lock");
  RealDesktop& desktop = run.desktop();
  const TempDir& out = run.out();

  std::vector<std::filesystem::path> service_output;
  // Without the input dispatcher the viewer's input reaches the display through the agent's
  // command loop, the way a lock that was waited for on that loop held it up.
  EndToEndOptions options = desktop_product_options(desktop, mode.args, out / "host", service_output);
  options.input_dispatcher_program.reset();

  Pictures pictures;
  options.on_picture = [&pictures](const RgbPicture& picture) { pictures.add(picture); };

  std::string lock_state;
  Clock::time_point sent_at;
  std::optional<Clock::time_point> lock_known_at;
  std::optional<Clock::time_point> pointer_seen_at;
  bool greeter_in_front = false;
  std::size_t pictures_before_lock = 0;
  std::size_t lock_pictures = 0;
  std::optional<bool> last_before_sign_in;
  bool desktop_back = false;
  options.probe = [&](SessionProbe& probe) -> asio::awaitable<void> {
    // The pointer goes somewhere it has not been, right behind the lock.
    const float fx = 0.62F;
    const float fy = 0.41F;
    const std::pair<int, int> target{static_cast<int>(std::lround(fx * 1280.0F)),
                                     static_cast<int>(std::lround(fy * 800.0F))};
    pictures_before_lock = pictures.all;
    std::atomic<bool> stop_watch{false};
    sent_at = Clock::now();
    // The X server is asked from a thread of its own (its answers block).
    std::thread watch([&] {
      while (!stop_watch && Clock::now() < sent_at + 20s) {
        try {
          const auto at = desktop.pointer();
          if (std::abs(at.first - target.first) <= 1 && std::abs(at.second - target.second) <= 1) {
            pointer_seen_at = Clock::now();
            return;
          }
        } catch (const std::exception&) {
          // asked again
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    struct JoinOnExit {
      std::thread& thread;
      std::atomic<bool>& stop;
      ~JoinOnExit() {
        stop = true;
        if (thread.joinable()) thread.join();
      }
    } join_watch{watch, stop_watch};
    co_await probe.viewer().send_input(
        proto::InputEvent(proto::input_event::HostControl{proto::HostControlCmd(proto::host_control::LockWorkstation{})}));
    co_await probe.viewer().send_input(proto::InputEvent(proto::input_event::MouseMove{fx, fy}));
    const ViewerFrame state = co_await probe.wait_frame(
        [](const ViewerFrame& f) { return f.flags == host_engine::kVideoFlagHostLock; }, "wait for the host's lock state");
    lock_known_at = Clock::now();
    lock_state = text_of(state.payload);
    greeter_in_front = desktop.display_manager().greeter_shown();
    // The pictures of the locked desktop, for a while.
    co_await pause_for(3s);
    stop_watch = true;
    watch.join();
    lock_pictures = pictures.locked;
    last_before_sign_in = pictures.last_locked;

    // The user signs in again at the greeter: the viewer sees the desktop again.
    co_await probe.blocking([&] { desktop.display_manager().log_back_in(); });
    const auto back_by = Clock::now() + 20s;
    while (Clock::now() < back_by && !(pictures.last_locked == false)) co_await pause_for(50ms);
    desktop_back = pictures.last_locked == false;
  };

  EndToEndReport r;
  const auto agent_logs = [&] { return agent_log_text(out / "host"); };
  try {
    r = run_end_to_end(options);
  } catch (const std::exception& e) {
    FAIL() << describe(e) << "\n--- service's own output ---\n" << service_output_text(service_output)
           << "\n--- session ---\n" << desktop.session_output_tail() << "\n--- agents ---\n" << agent_logs();
  }
  const std::string agents = agent_logs();
  const std::string& log = r.service_log;

  // light-locker's lock is the viewer's: locked, once its hand-over to the greeter shows it.
  EXPECT_EQ(lock_state, R"({"locked":true})") << agents;
  EXPECT_TRUE(greeter_in_front);
  EXPECT_NE(agents.find(R"(AgentBound::LockWorkstation OK confirmed_by="greeter in front")"), std::string::npos)
      << agents;
  EXPECT_EQ(agents.find("lock_workstation failed"), std::string::npos) << agents;
  EXPECT_EQ(agents.find("host lock state not sent"), std::string::npos) << agents;

  // The pointer move right behind the lock landed before the lock was known, with its usual
  // latency, not after it.
  ASSERT_TRUE(pointer_seen_at.has_value()) << "the pointer move never landed";
  ASSERT_TRUE(lock_known_at.has_value());
  EXPECT_LT(*pointer_seen_at, *lock_known_at);
  EXPECT_LT(*pointer_seen_at - sent_at, kPointerBound)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*pointer_seen_at - sent_at).count() << " ms";

  // The viewer's pictures showed the lock screen from the lock on, until the user signed in
  // again, and the desktop after.
  EXPECT_GT(pictures_before_lock, 0u);
  EXPECT_GE(lock_pictures, 1u);
  EXPECT_EQ(last_before_sign_in, true);
  EXPECT_TRUE(desktop_back) << pictures.all << " pictures, " << pictures.locked << " of the lock screen";

  // The agent's stops (the console's moves in broker mode) are orderly, and the session went on.
  EXPECT_EQ(log.find("agent did not stop within its grace"), std::string::npos) << log;
  EXPECT_EQ(log.find("no new agent within timeout"), std::string::npos) << log;
  if (mode.agent_as_user) {
    // The user's agent stays with the locked session while the greeter is in front (none could
    // start for the greeter), and the viewer's pictures go on showing the lock meanwhile, not
    // only the one picture of the lock's first moment.
    EXPECT_EQ(log.find("terminating agent to respawn into new session"), std::string::npos) << log;
    EXPECT_GT(lock_pictures, 1u);
  }
  EXPECT_EQ(r.service_exit, 0);
}

// The viewer leaves a session that locks the host on its leaving: the desktop locks, and the
// agent, which the session's end stops right after the lock, tells no lock state that nobody
// could read any more (light-locker shows the lock to logind only 10 s on, by the greeter).
TEST_P(RealDesktopLock, TheViewersLeavingLocksTheDesktopAndNoStateIsLeftUnsent) {
  const ProductMode& mode = GetParam();
  if (const auto why = RealDesktop::unavailable_reason()) GTEST_SKIP() << *why;
  ProductDesktop run("brimvale-real-desktop-leave");
  RealDesktop& desktop = run.desktop();
  const TempDir& out = run.out();
  std::vector<std::filesystem::path> service_output;
  EndToEndOptions options = desktop_product_options(desktop, mode.args, out / "host", service_output);
  options.lock_host_on_disconnect = true;

  EndToEndReport r;
  try {
    r = run_end_to_end(options);
  } catch (const std::exception& e) {
    FAIL() << describe(e) << "\n--- service's own output ---\n" << service_output_text(service_output)
           << "\n--- session ---\n" << desktop.session_output_tail() << "\n--- agents ---\n"
           << agent_log_text(out / "host");
  }
  const std::string agents = agent_log_text(out / "host");
  const std::string& log = r.service_log;
  const auto dispatched = log.find("DIAG dispatched LockWorkstation");
  ASSERT_NE(dispatched, std::string::npos) << log;
  EXPECT_NE(log.substr(dispatched, log.find('\n', dispatched) - dispatched).find(R"(send_res="sent")"),
            std::string::npos)
      << log;
  // light-locker covers the screen, and hands over to the greeter.
  EXPECT_TRUE(desktop.wait_for_window("Light-locker", 5s)) << desktop.session_output_tail();
  EXPECT_TRUE(desktop.display_manager().wait_for_greeter()) << desktop.session_output_tail();
  EXPECT_NE(agents.find("AgentBound::LockWorkstation"), std::string::npos) << agents;
  EXPECT_EQ(agents.find("host lock state not sent"), std::string::npos) << agents;
  EXPECT_EQ(agents.find("lock_workstation failed"), std::string::npos) << agents;
  EXPECT_EQ(r.service_exit, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, RealDesktopLock, kProductModes, product_mode_name);

}  // namespace
}  // namespace brimvale::testing::e2e
