// The clip bridge in a relay session: the real bridge program beside the service, a brokering
// relay and a pairing viewer on loopback, a private Xvfb with xclip as the local user.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../session/relay_session_test_support.hpp"
#include "brimvale/clipboard_files/clipboard_files.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xclip_user.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace brimvale::host_service::win::session {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using brimvale::testing::BrokeringRelay;
using brimvale::testing::PairingViewer;

const std::filesystem::path kRelayBridge = BRIMVALE_CLIP_BRIDGE_BIN;
constexpr std::string_view kRelayBridgePassword = "clippw12";

std::string relay_bridge_log_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RelayClipBridge, AFileCopiedOnTheHostReachesTheViewerAsAClipboardFilesFrame) {
  if (::geteuid() != 0) GTEST_SKIP() << "the bridge accepts only a service running as root";
  log::CaptureLogs logs;
  brimvale::testing::TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  brimvale::testing::Xvfb xvfb;
  brimvale::testing::XclipUser user(xvfb.name());

  // The service's folder with the bridge beside it.
  std::filesystem::create_directories(root.path() / "service");
  std::filesystem::create_symlink(kRelayBridge, root.path() / "service" / std::string(kClipBridgeProgram));
  const auto bridge_log = root.path() / "state" / "Brimvale" / "brimvale-clip-bridge.log";
  const auto copied = root.path() / "report.pdf";
  std::ofstream(copied) << "%PDF-1.7";

  auto sessions = std::make_shared<platform::InMemorySessionTable>();
  auto account = platform::session_user_of(::geteuid(), xvfb.name());
  account.environment.set("BRIMVALE_RUN_DIR", (root.path() / "run").string());
  account.environment.set("XDG_STATE_HOME", (root.path() / "state").string());
  account.environment.set("NO_COLOR", "1");
  sessions->put(platform::SessionInfo{.id = 1, .active = true, .user = account, .display = xvfb.name()});
  sessions->set_console(1);
  platform::HostParts parts;
  parts.folders = platform::Folders::under(root.path());
  parts.commands = std::make_shared<platform::RecordingCommandRunner>();
  parts.clock = std::make_shared<platform::ManualClock>();
  parts.sessions = sessions;
  const platform::Host host(std::move(parts));

  brimvale::testing::run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    auto rig = relay_session_test::RelaySessionRig::create();
    auto pair = relay_session_test::make_agent_pipe_pair(ex);
    rig->agent.emplace(std::move(pair.agent));
    RelaySessionArgs args{.relay_addr = relay.address(),
                          .relay_tls_fingerprint = relay.fingerprint_hex(),
                          .password = std::string(kRelayBridgePassword),
                          .agent = std::move(pair.service)};
    args.policy.allow_file_transfer = true;
    auto env = rig->env();
    env.service_exe = [&root] { return root.path() / "service" / "brimvale-host-service"; };
    env.clip_bridge_host = &host;
    auto session = runtime::spawn(ex, run_relay_session(std::move(args), std::move(env)));
    (void)co_await relay.next_registration();
    auto viewer = co_await PairingViewer::join(relay, "123456789", std::string(kRelayBridgePassword));

    // Once the bridge watches the clipboard, the local user copies a file.
    asio::steady_timer pause(ex);
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (relay_bridge_log_text(bridge_log).find("clipboard monitor thread starting") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    const std::string list = clipboard_files::encode_uri_list({copied.string()});
    user.copy("text/uri-list", Bytes(list.begin(), list.end()));

    brimvale::testing::ViewerFrame frame;
    do {
      frame = co_await viewer.read_frame();
    } while (frame.flags != host_engine::kVideoFlagClipboardFiles);
    const std::string payload(frame.payload.begin(), frame.payload.end());
    EXPECT_EQ(payload, R"([{"name":"report.pdf","path":")" + copied.string() + R"(","size":8}])");

    viewer.link.conn.close(0, "viewer done");
    (void)co_await session.join();
  });
  const std::string text = logs.text();
  EXPECT_NE(text.find("clip-bridge: ClipboardFileList → forwarding as AgentEvent for relay n=1"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace brimvale::host_service::win::session
