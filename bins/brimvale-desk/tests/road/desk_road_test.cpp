// The desk on its real road: the brimvale-desk program and the real host service program (its
// capture agent on the same private X server) with the test relay on loopback. A code session
// is started through the service's ui pipe; the person at the host accepts the terms with the
// keyboard and the home page shows the relay's code and the password's dots; a viewer pairs
// and the connected indicator opens with its name; the viewer leaves and the indicator closes.

#include <algorithm>
#include <array>
#include <map>

// The protocol headers come before X11's, whose macros (Status, None) they would meet.
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "service_link/link_codec.hpp"
// Then the programs' fixtures.
#include "../commands_account/host_service_support.hpp"
#include "../shell/desk_program_support.hpp"
#include "brimvale/testing/x_windows.hpp"

namespace brimvale::desk::testing {
namespace {

namespace asio = boost::asio;
using brimvale::testing::BrokeringRelay;
using brimvale::testing::PairingViewer;

constexpr std::string_view kRoadViewerName = "Road Viewer";
constexpr std::string_view kRoadPassword = "road-pw-4711";

brimvale::testing::BrokerOptions road_relay_options() {
  brimvale::testing::BrokerOptions options;
  options.viewer_info = proto::relay_hello::ViewerInfo{std::string(kRoadViewerName), std::nullopt, std::nullopt};
  return options;
}

using Rgb = std::array<std::uint8_t, 3>;

// The most frequent strong colour of a picture (RGB bytes) and how many pixels have it: on the
// terms gate, the fill of its button. Greys (the page's background and text) are passed over.
std::pair<Rgb, std::size_t> strongest_colour(const std::vector<std::uint8_t>& pixels) {
  std::map<Rgb, std::size_t> counts;
  for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
    const Rgb c{pixels[i], pixels[i + 1], pixels[i + 2]};
    if (*std::max_element(c.begin(), c.end()) - *std::min_element(c.begin(), c.end()) > 60) ++counts[c];
  }
  std::pair<Rgb, std::size_t> best{};
  for (const auto& [c, n] : counts) {
    if (n > best.second) best = {c, n};
  }
  return best;
}
std::size_t pixels_of_colour(const std::vector<std::uint8_t>& pixels, const Rgb& colour) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
    if (Rgb{pixels[i], pixels[i + 1], pixels[i + 2]} == colour) ++n;
  }
  return n;
}

// A button's area in pixels on the 480 x 520 window: far more than any line of coloured text.
constexpr std::size_t kButtonArea = 3000;

class DeskRoad : public DeskProgram {
 protected:
  std::string service_log() const { return slurp_file(temp_.path() / "host" / "service.log"); }

  // A client of the service's ui pipe past its handshake.
  PipePeer ui_client() {
    PipePeer peer(pipes_.connect(R"(\\.\pipe\brimvale-host-ui)"));
    peer.send_frame(kUiHelloFrame);
    EXPECT_EQ(peer.expect_frame(), R"({"kind":"ok"})");
    return peer;
  }
  // The next code-session status `peer` is pushed in `phase` (other messages are passed over).
  static proto::ui_event::CodeSessionStatus next_status(PipePeer& peer, proto::CodeSessionPhase phase) {
    for (;;) {
      const auto event = deserialize_ui_event(peer.expect_frame());
      const auto* status = std::get_if<proto::ui_event::CodeSessionStatus>(&event);
      if (status != nullptr && status->status == phase) return *status;
      if (status != nullptr && status->status == proto::CodeSessionPhase::Error) {
        throw std::runtime_error("the code session failed: " + status->message.value_or(""));
      }
    }
  }
  // The session the service holds, as its ui pipe pushes it to a client that has just said hello.
  proto::ui_event::CodeSessionStatus session_on_the_pipe() {
    PipePeer peer = ui_client();
    const auto event = deserialize_ui_event(peer.expect_frame());
    const auto* status = std::get_if<proto::ui_event::CodeSessionStatus>(&event);
    if (status == nullptr) throw std::runtime_error("the ui pipe pushed no code-session status");
    return *status;
  }

  platform::NamedPipes pipes_{temp_.path() / "run"};
  runtime::Runtime rt_{2};
  BrokeringRelay relay_{rt_.executor(), road_relay_options()};
};

TEST_F(DeskRoad, TermsAcceptedTheCodeShownAViewerPairsAndLeaves) {
  RunningService service(launch_host_service(temp_.path() / "host", pipes_.run_dir(), xvfb_.name()));
  ASSERT_TRUE(wait_for_ui_pipe(pipes_, service)) << service_log();

  // The code session is started through the ui pipe, as the desk's own start delegates it;
  // the relay assigns the code.
  PipePeer control = ui_client();
  proto::ui_bound::StartCodeSession start;
  start.relay_addr = relay_.address();
  start.relay_tls_fingerprint = relay_.fingerprint_hex();
  start.password = std::string(kRoadPassword);
  control.send_frame(serialize_ui_bound(proto::UiBound(start)));
  const auto waiting = next_status(control, proto::CodeSessionPhase::Waiting);
  ASSERT_EQ(waiting.code, std::optional<std::string>("123456789")) << service_log();
  ASSERT_EQ(waiting.password, std::optional<std::string>(kRoadPassword));

  auto desk = launch({});
  const Window main = wait_for_window("Brimvale Host");
  wait_for_viewable(main, true);
  // The first run shows the terms gate over the session the service already holds.
  wait_for_log("DIAG-page: session-event status=waiting");
  // Painted once the gate's button shows.
  std::pair<Rgb, std::size_t> button;
  run_main_until([&] { return (button = strongest_colour(pixels_of(main))).second > kButtonArea; });
  EXPECT_EQ(screenshot(main, "terms.png"), std::pair(480, 520));

  // The gate's own links come first, then its button.
  for (const char* key : {"Tab", "Tab", "Tab", "Return"}) {
    ASSERT_EQ(brimvale::testing::press_key_in_window(xvfb_.name(), "brimvale-desk", key), 0) << key;
  }
  // Accepting asks for a start; the running session makes it stand back.
  wait_for_log("DIAG-page: autoStartIfIdle BAIL status=waiting");
  EXPECT_EQ(log_text().find("start_session called"), std::string::npos);
  // Painted once the gate's button has gone.
  run_main_until([&] { return pixels_of_colour(pixels_of(main), button.first) < kButtonArea; });
  EXPECT_EQ(screenshot(main, "home.png"), std::pair(480, 520));

  // A viewer pairs with the code and the page's password.
  auto viewer = rt_.block_on(PairingViewer::join(relay_, *waiting.code, std::string(kRoadPassword)));
  wait_for_log("connected-indicator: opened");
  const Window indicator = wait_for_window("Brimvale");
  wait_for_viewable(indicator, true);
  wait_for_log("DIAG update_connected_indicator status=paired paired=true");
  wait_for_painted(indicator);
  EXPECT_EQ(session_on_the_pipe().viewer_name, std::optional<std::string>(kRoadViewerName));
  EXPECT_EQ(screenshot(indicator, "indicator.png"), std::pair(280, 150));

  // It leaves: the indicator closes.
  rt_.block_on([&]() -> asio::awaitable<void> {
    viewer.link.conn.close(0, "bye");
    (void)co_await viewer.link.conn.closed();
  }());
  wait_for_log("connected-indicator: destroyed");
  run_main_until([&] { return find_window("Brimvale") == 0; });

  desk->signal(SIGTERM);
  // Ended by that signal (or on its own), not by a crash earlier in the run; its output shows why.
  const int desk_exit = desk->wait();
  EXPECT_TRUE(desk_exit == 0 || desk_exit == -SIGTERM) << "desk exit " << desk_exit << "; its output:\n" << desk->output();
  EXPECT_EQ(service.stop(), 0u) << service_log();
  EXPECT_EQ(service_log().find(kRoadPassword), std::string::npos);
}

}  // namespace
}  // namespace brimvale::desk::testing
