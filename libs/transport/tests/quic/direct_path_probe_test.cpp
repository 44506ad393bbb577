// The direct-path probe against a real viewer endpoint on loopback. The window is an event the test
// lets pass once the branches that end on their own have ended, so no result depends on timing.

#include "brimvale/transport/direct_path_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/watch.hpp"
#include "quic_test_support.hpp"

namespace brimvale::transport {
namespace {

using namespace quic_test;
using testing::run_async;
using udp = asio::ip::udp;

const udp::endpoint kProbeLoopback{asio::ip::address_v4::loopback(), 0};

// A window that passes when the test says, and the branch ends the probe reports.
class ManualWindow {
 public:
  ManualWindow() {
    auto [pass_tx, pass_rx] = runtime::watch_channel<bool>(false);
    pass_tx_.emplace(std::move(pass_tx));
    pass_rx_.emplace(std::move(pass_rx));
    auto [ends_tx, ends_rx] = runtime::unbounded_channel<std::pair<ProbeBranch, bool>>();
    ends_tx_.emplace(std::move(ends_tx));
    ends_rx_.emplace(std::move(ends_rx));
  }

  ProbeTiming timing() {
    ProbeTiming t;
    t.window = [rx = *pass_rx_](std::chrono::steady_clock::time_point) { return wait_pass(rx); };
    t.branch_ended = [tx = *ends_tx_](ProbeBranch branch, bool connected) mutable {
      (void)tx.try_send({branch, connected});
    };
    return t;
  }
  void pass() { pass_tx_->send(true); }
  // Waits until `branch` has ended; tells whether it holds a connection.
  awaitable<bool> ended(ProbeBranch branch) {
    for (;;) {
      if (auto it = std::find_if(seen_.begin(), seen_.end(), [&](const auto& e) { return e.first == branch; });
          it != seen_.end()) {
        co_return it->second;
      }
      auto next = co_await ends_rx_->recv();
      if (!next) throw Error("probe ended without reporting the branch");
      seen_.push_back(*next);
    }
  }

 private:
  static awaitable<void> wait_pass(runtime::WatchReceiver<bool> rx) {
    (void)co_await rx.wait_for([](bool passed) { return passed; });
  }
  std::optional<runtime::WatchSender<bool>> pass_tx_;
  std::optional<runtime::WatchReceiver<bool>> pass_rx_;
  std::optional<runtime::MpscSender<std::pair<ProbeBranch, bool>>> ends_tx_;
  std::optional<runtime::MpscReceiver<std::pair<ProbeBranch, bool>>> ends_rx_;
  std::vector<std::pair<ProbeBranch, bool>> seen_;
};

// The host's session endpoint (pinned to some relay) and the viewer's, both on 127.0.0.1.
struct ProbePeers {
  QuicEndpoint host;
  QuicEndpoint viewer;
  udp::endpoint host_address() const { return {asio::ip::address_v4::loopback(), host.local_endpoint().port()}; }
  udp::endpoint viewer_address() const {
    return {asio::ip::address_v4::loopback(), viewer.local_endpoint().port()};
  }
};
ProbePeers make_probe_peers(const asio::any_io_executor& ex) {
  Fingerprint relay_pin{};
  relay_pin[0] = 0x5a;
  return ProbePeers{make_relay_endpoint(ex, {asio::ip::address_v4::any(), 0}, relay_pin),
                    make_relay_endpoint(ex, kProbeLoopback, Fingerprint{})};
}

std::size_t probe_lines(const log::CaptureLogs& logs, std::string_view text) {
  const auto lines = logs.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

enum class ViewerIn { Silent, Connects, FailsHandshake };

TEST(DirectPathProbe, EveryChoiceFollowsWhichSideReachedTheOther) {
  const struct {
    bool viewer_accepts_dial;  // else it refuses the host's attempt
    ViewerIn viewer_in;
    std::string_view picked;
  } cases[] = {
      {true, ViewerIn::Connects, "accepted"},
      {true, ViewerIn::Silent, "fallback-dialed"},
      {false, ViewerIn::Connects, "accepted-only"},
      {false, ViewerIn::Silent, "neither"},
      {false, ViewerIn::FailsHandshake, "neither"},
      {true, ViewerIn::FailsHandshake, "fallback-dialed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.picked));
    log::CaptureLogs logs;
    run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      ProbePeers peers = make_probe_peers(ex);
      ManualWindow window;
      auto probe = runtime::spawn(ex, probe_direct_path(peers.host, {peers.viewer_address()}, window.timing()));

      // The host's dial reaches the viewer, which answers it as the case says.
      std::optional<Connection> viewer_answered;
      auto attempt = co_await peers.viewer.accept_incoming();
      EXPECT_TRUE(attempt.has_value());
      EXPECT_EQ(attempt->remote_endpoint().port(), peers.host.local_endpoint().port());
      if (c.viewer_accepts_dial) {
        viewer_answered = co_await attempt->accept();
      } else {
        attempt->refuse();
      }
      EXPECT_EQ(co_await window.ended(ProbeBranch::Dial), c.viewer_accepts_dial);

      std::optional<Connection> viewer_dialled;
      if (c.viewer_in == ViewerIn::Connects) {
        viewer_dialled = co_await peers.viewer.connect(peers.host_address(), std::string(kPeerServerName));
      } else if (c.viewer_in == ViewerIn::FailsHandshake) {
        // From the candidate socket, but under another server name: the viewer's pin then applies
        // to the host's certificate, fails, and the viewer aborts its own handshake.
        bool failed = false;
        try {
          (void)co_await peers.viewer.connect(peers.host_address(), "localhost");
        } catch (const std::exception&) {
          failed = true;
        }
        EXPECT_TRUE(failed);
      }
      if (c.viewer_in != ViewerIn::Silent) {
        EXPECT_EQ(co_await window.ended(ProbeBranch::Accept), c.viewer_in == ViewerIn::Connects);
      }
      window.pass();

      ProbeOutcome outcome = co_await probe.join();
      EXPECT_EQ(outcome.picked, c.picked);
      EXPECT_EQ(outcome.candidates, 1u);
      EXPECT_EQ(outcome.connection.has_value(), c.picked != "neither");
      if (outcome.connection) {
        EXPECT_EQ(outcome.connection->remote_endpoint(), peers.viewer_address());
        EXPECT_EQ(outcome.connection->is_server(), c.viewer_in == ViewerIn::Connects);
        outcome.connection->close(0, "test over");
      }
      if (c.picked == "accepted") {
        // The host's own dial lost to the viewer's connection and was closed as not chosen.
        const CloseInfo info = co_await viewer_answered->closed();
        EXPECT_EQ(info.kind, CloseInfo::Kind::ApplicationClosed);
        EXPECT_EQ(info.code, 0u);
        EXPECT_EQ(info.reason, "not chosen");
      }
      if (viewer_answered) viewer_answered->close(0, "");
      if (viewer_dialled) viewer_dialled->close(0, "");
    });
    if (c.picked == "neither") {
      EXPECT_EQ(probe_lines(logs, "INFO brimvale_transport::p2p_probe: direct QUIC path unavailable — staying on relay "
                                  "candidates=1 elapsed_ms="),
                1u)
          << logs.text();
    } else {
      EXPECT_EQ(probe_lines(logs, "INFO brimvale_transport::p2p_probe: direct QUIC path established (multi-candidate)"),
                1u)
          << logs.text();
      EXPECT_EQ(probe_lines(logs, "candidates=1"), 1u) << logs.text();
      EXPECT_EQ(probe_lines(logs, fmt::format("picked=\"{}\"", c.picked)), 1u) << logs.text();
    }
  }
}

TEST(DirectPathProbe, AttemptsFromAnotherAddressOrPortAreRefusedAndTheViewerStillGetsIn) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ProbePeers peers = make_probe_peers(ex);
    ManualWindow window;
    // One address three times is one candidate.
    const udp::endpoint viewer = peers.viewer_address();
    auto probe = runtime::spawn(ex, probe_direct_path(peers.host, {viewer, viewer, viewer}, window.timing()));
    auto attempt = co_await peers.viewer.accept_incoming();
    attempt->refuse();
    EXPECT_FALSE(co_await window.ended(ProbeBranch::Dial));

    // Neither another loopback address nor another port of the viewer's address is a candidate.
    const struct {
      asio::ip::address_v4 bind;
      std::string_view what;
    } impostors[] = {
        {asio::ip::make_address_v4("127.0.0.2"), "another address"},
        {asio::ip::address_v4::loopback(), "another port"},
    };
    for (const auto& i : impostors) {
      auto impostor = make_relay_endpoint(ex, {i.bind, 0}, Fingerprint{});
      std::string text = "<connected>";
      try {
        (void)co_await impostor.connect(peers.host_address(), std::string(kPeerServerName));
      } catch (const std::exception& e) {
        text = describe(e);
      }
      EXPECT_NE(text.find("closed by peer: transport error 0x2"), std::string::npos) << i.what << ": " << text;
    }

    // The probe kept waiting: the viewer itself still gets in.
    Connection viewer_dialled = co_await peers.viewer.connect(peers.host_address(), std::string(kPeerServerName));
    EXPECT_TRUE(co_await window.ended(ProbeBranch::Accept));
    window.pass();
    ProbeOutcome outcome = co_await probe.join();
    EXPECT_EQ(outcome.picked, "accepted-only");
    EXPECT_EQ(outcome.candidates, 1u);
    EXPECT_TRUE(outcome.connection.has_value());
    if (outcome.connection) {
      EXPECT_EQ(outcome.connection->remote_endpoint(), viewer);
      outcome.connection->close(0, "");
    }
    viewer_dialled.close(0, "");
  });
  EXPECT_EQ(probe_lines(logs, "candidates=1"), 1u) << logs.text();
}

TEST(DirectPathProbe, NoCandidateGivesNothingAtOnceAndLogsNothing) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    ProbePeers peers = make_probe_peers(ex);
    // A window that never passes: the probe must not wait for it.
    ManualWindow window;
    ProbeOutcome outcome = co_await probe_direct_path(peers.host, {}, window.timing());
    EXPECT_FALSE(outcome.connection.has_value());
    EXPECT_EQ(outcome.picked, "");
    EXPECT_FALSE(co_await probe_direct_path(peers.host, {}));
  });
  EXPECT_EQ(probe_lines(logs, "p2p_probe"), 0u) << logs.text();
}

}  // namespace
}  // namespace brimvale::transport
