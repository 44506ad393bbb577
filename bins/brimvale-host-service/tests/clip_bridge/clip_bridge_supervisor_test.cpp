// The clip-bridge supervisor with the real bridge program launched into a session of an
// in-memory session table (the test's own account, a private Xvfb, xclip as the local user),
// and with a scripted bridge where the tests need frames the real one never sends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/clipboard_files/clipboard_files.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/pipe_peer.hpp"
#include "brimvale/testing/relay.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xclip_user.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "win/clip_bridge/clip_bridge_supervisor.hpp"
#include "win/spawn/session_launch.hpp"

namespace brimvale::host_service::win::clip_bridge {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using session::ClipBridgeSender;
using session::VideoFanoutReceiver;

const std::filesystem::path kBridge = BRIMVALE_CLIP_BRIDGE_BIN;
constexpr auto kHangGuard = 60s;
// How long a copy is given to reach the bridge's monitor (it polls every 500 ms) before the
// user copies again.
constexpr auto kCopyRetry = 3s;
// The bound of a whole run, below CTest's limit so that a hang ends as this test's failure.
constexpr std::chrono::seconds kRunLimit{100};

// A bridge that connects as the real one does, writes the bytes written in hex in the file
// $BRIDGE_SEND_HEX, records everything it reads in $BRIDGE_RECORD (hex), and stays until it is
// killed.
const std::filesystem::path kScriptedBridge = BRIMVALE_CLIP_BRIDGE_SCRIPTED_PEER;

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
std::string frame_hex(const std::string& body) { return hex_of(brimvale::testing::frame(body)); }

// Polls `pred` on the caller's executor; false at `bound` (the hang guard unless given).
awaitable<bool> until(std::function<bool()> pred, std::chrono::steady_clock::duration bound = kHangGuard) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto limit = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) co_return false;
    pause.expires_after(5ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return true;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the process has gone (ended, whether or not reaped yet).
bool process_gone(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The pid of the "ended (terminated bridge process)" line, 0 when there is none.
std::uint32_t ended_pid(const std::string& logs) {
  const std::string marker = "clip-bridge supervisor: ended (terminated bridge process) pid=";
  const auto at = logs.find(marker);
  return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(logs.substr(at + marker.size())));
}

class ClipBridgeSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the bridge accepts only a service running as root";
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  }
  // A scripted bridge stays until it is killed: one a test left behind (a cancelled
  // supervisor does not kill its bridge) ends with the test.
  void TearDown() override {
    std::ifstream pids(root_.path() / "scripted-bridge.pids");
    for (pid_t pid = 0; pids >> pid;) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  }
  // Session 1 on the console, the test's own account logged on, `env` added to its environment.
  void make_host(const std::string& display, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    auto user = platform::session_user_of(::geteuid(), display);
    user.environment.set("BRIMVALE_RUN_DIR", (root_.path() / "run").string());
    user.environment.set("XDG_STATE_HOME", (root_.path() / "state").string());
    user.environment.set("NO_COLOR", "1");
    user.environment.set("BRIMVALE_LOG", "debug");
    user.environment.set("BRIDGE_PID_FILE", (root_.path() / "scripted-bridge.pids").string());
    for (const auto& [k, v] : env) user.environment.set(k, v);
    sessions_->put(platform::SessionInfo{.id = 1, .active = true, .user = user, .display = display});
    sessions_->set_console(1);
    platform::HostParts parts;
    parts.folders = platform::Folders::under(root_.path());
    parts.commands = std::make_shared<platform::RecordingCommandRunner>();
    parts.clock = std::make_shared<platform::ManualClock>();
    parts.sessions = sessions_;
    host_ = std::make_unique<platform::Host>(std::move(parts));
  }
  std::filesystem::path scripted_bridge() const { return kScriptedBridge; }
  ClipBridgeInputs inputs(const std::filesystem::path& bridge, session::VideoFanoutSender fanout,
                          session::ClipBridgeReceiver commands) {
    return ClipBridgeInputs{host_.get(), &pool_, bridge, std::move(fanout), std::move(commands), 1};
  }
  std::filesystem::path bridge_log() const { return root_.path() / "state" / "Brimvale" / "brimvale-clip-bridge.log"; }
  std::string file(const std::string& name, const std::string& content) const {
    const auto p = root_.path() / "files" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }

  brimvale::testing::TempDir root_;
  std::shared_ptr<platform::InMemorySessionTable> sessions_ = std::make_shared<platform::InMemorySessionTable>();
  std::unique_ptr<platform::Host> host_;
  runtime::BlockingPool pool_{2};
  log::CaptureLogs logs_;
};

TEST_F(ClipBridgeSupervisor, CopiedFilesReachTheViewersAndTheirListsReachTheClipboard) {
  brimvale::testing::Xvfb xvfb;
  brimvale::testing::XclipUser user(xvfb.name());
  make_host(xvfb.name());
  const auto copied = file("copied.txt", "1234567");
  const auto pasted = file("pasted.txt", "12");
  brimvale::testing::run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [fan_tx, fan_rx] = session::make_video_fanout();
    auto [cmd_tx, cmd_rx] = session::make_clip_bridge_channel();
    auto task = runtime::spawn(ex, supervise_clip_bridge(inputs(kBridge, fan_tx, std::move(cmd_rx))));
    EXPECT_TRUE(co_await until([&] { return read_text(bridge_log()).find("clipboard monitor thread starting") !=
                                             std::string::npos; }));

    // The monitor logs its start before it takes its starting point, and sends only the changes
    // after that point; a copy made in between is rightly never sent. So the user copies again
    // (each copy a new change) until the bridge has sent one.
    const std::string list = clipboard_files::encode_uri_list({copied});
    const auto give_up = std::chrono::steady_clock::now() + kHangGuard;
    bool emitted = false;
    while (!emitted && std::chrono::steady_clock::now() < give_up) {
      user.copy("text/uri-list", Bytes(list.begin(), list.end()));
      emitted = co_await until([&] { return read_text(bridge_log()).find("emitted ClipboardFileList") != std::string::npos; },
                               kCopyRetry);
    }
    EXPECT_TRUE(emitted) << read_text(bridge_log());
    if (!emitted) {
      co_await cmd_tx.send(proto::clip_bridge_command::Shutdown{});
      co_await task.join();
      co_return;
    }
    auto received = co_await fan_rx.recv();
    const auto* item = std::get_if<host_engine::SharedOutbound>(&received);
    EXPECT_TRUE(item != nullptr);
    if (item) {
      const auto& agent = std::get<host_engine::viewer_outbound::Agent>(**item);
      EXPECT_EQ(agent.event, proto::AgentEvent(proto::agent_event::ClipboardFileList{
                                 {proto::ClipboardFileEntry{"copied.txt", copied, 7}}}));
    }

    co_await cmd_tx.send(proto::clip_bridge_command::SetClipboardFiles{{pasted}});
    EXPECT_TRUE(co_await until([&] {
      const auto now = user.paste("text/uri-list");
      return now && clipboard_files::parse_uri_list(std::string(now->begin(), now->end())) ==
                        std::vector<std::string>{pasted};
    }));
    co_await cmd_tx.send(proto::clip_bridge_command::Shutdown{});
    co_await task.join();
  }, 2, kRunLimit);
  const std::string text = logs_.text();
  for (const char* line : {"clip-bridge supervisor: starting session=1", "clip-bridge supervisor: process spawned",
                           "clip-bridge supervisor: bridge connected to pipe", "clip-bridge: Hello received pid=",
                           "clip-bridge: ClipboardFileList → forwarding as AgentEvent for relay n=1",
                           "clip-bridge writer: command forwarded", "clip-bridge reader: pipe closed error=early eof",
                           "clip-bridge supervisor: ended (terminated bridge process) pid="}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  const std::string bridge_text = read_text(bridge_log());
  EXPECT_NE(bridge_text.find("Shutdown received; bridge exiting"), std::string::npos) << bridge_text;
}

// Frames that end the reader: the bridge is killed and the supervisor returns.
TEST_F(ClipBridgeSupervisor, FramesThatEndTheReaderKillTheBridge) {
  struct Case {
    std::string name;
    std::string send_hex;
    std::vector<std::string> lines;
    bool subscribed = true;
  };
  std::string at_limit = R"({"Hello":{"pid":7,"session_id":3}})";
  at_limit.resize(8'388'608, ' ');
  const std::vector<Case> cases{
      {"over the limit", hex_of(std::string{0, static_cast<char>(0x80), 0, 1}),
       {"clip-bridge reader: pipe closed error=clip-bridge frame too large: 8388609"}},
      {"empty", frame_hex(""), {"clip-bridge reader: pipe closed error=clip-bridge json decode: "}},
      {"Hello without session_id", frame_hex(R"({"Hello":{"pid":7}})"),
       {"clip-bridge reader: pipe closed error=clip-bridge json decode: ", "session_id"}},
      {"exactly the limit", frame_hex(at_limit) + frame_hex(""),
       {"clip-bridge: Hello received pid=7 session_id=3", "clip-bridge reader: pipe closed error="}},
      {"an extra member, an empty list", frame_hex(R"({"Hello":{"pid":7,"session_id":3,"more":1}})") +
                                             frame_hex(R"({"ClipboardFileList":{"files":[]}})") + frame_hex(""),
       {"clip-bridge: Hello received pid=7 session_id=3",
        "clip-bridge: ClipboardFileList → forwarding as AgentEvent for relay n=0"}},
      {"no viewer subscribed", frame_hex(R"({"ClipboardFileList":{"files":[]}})"),
       {"WARN brimvale_host_service::win::clip_bridge: clip-bridge reader: no viewer subscribed; exiting"},
       false},
  };
  const auto bridge = scripted_bridge();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs;
    const auto send = root_.path() / "send";
    std::ofstream(send, std::ios::trunc) << c.send_hex;
    make_host("", {{"BRIDGE_SEND_HEX", send.string()}});
    brimvale::testing::run_async([&]() -> awaitable<void> {
      auto [fan_tx, fan_rx] = session::make_video_fanout();
      std::optional<VideoFanoutReceiver> viewer(std::move(fan_rx));
      if (!c.subscribed) viewer.reset();
      auto [cmd_tx, cmd_rx] = session::make_clip_bridge_channel();
      auto supervisor = inputs(bridge, fan_tx, std::move(cmd_rx));
      co_await supervise_clip_bridge(std::move(supervisor));
    });
    const std::string text = logs.text();
    for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    const auto pid = ended_pid(text);
    ASSERT_NE(pid, 0u) << text;
    const auto limit = std::chrono::steady_clock::now() + kHangGuard;
    while (!process_gone(pid) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(process_gone(pid));
  }
}

TEST_F(ClipBridgeSupervisor, ShutdownIsWrittenAsTheBareStringAndASecondSupervisorFindsThePipeTaken) {
  const auto record = root_.path() / "record";
  make_host("", {{"BRIDGE_RECORD", record.string()}});
  const auto bridge = scripted_bridge();
  brimvale::testing::run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [fan_tx, fan_rx] = session::make_video_fanout();
    auto [cmd_tx, cmd_rx] = session::make_clip_bridge_channel();
    auto first = runtime::spawn(ex, supervise_clip_bridge(inputs(bridge, fan_tx, std::move(cmd_rx))));
    EXPECT_TRUE(co_await until([&] { return logs_.text().find("bridge connected to pipe") != std::string::npos; }));

    auto [cmd2_tx, cmd2_rx] = session::make_clip_bridge_channel();
    std::string second_error;
    try {
      co_await supervise_clip_bridge(inputs(bridge, fan_tx, std::move(cmd2_rx)));
    } catch (const std::exception& e) {
      second_error = describe(e);
    }
    EXPECT_EQ(second_error,
              R"(create pipe server \\.\pipe\brimvale-host-clip-bridge: Permission denied (os error 13))");

    co_await cmd_tx.send(proto::clip_bridge_command::Shutdown{});
    EXPECT_TRUE(co_await until([&] { return read_text(record) == "0000000a2253687574646f776e22"; }))
        << read_text(record);
    first.abort();
    try {
      co_await first.join();
    } catch (...) {
    }
  });
  const std::string text = logs_.text();
  std::size_t spawned = 0;
  for (auto at = text.find("process spawned"); at != std::string::npos; at = text.find("process spawned", at + 1)) ++spawned;
  EXPECT_EQ(spawned, 1u) << text;
}

// Cancelled, the supervisor neither kills the bridge nor stops the writer: the pipe closes
// once the commands have no sender left, and the bridge ends on its own.
TEST_F(ClipBridgeSupervisor, ACancelledSupervisorLeavesTheBridgeToEndWithThePipe) {
  make_host("");
  brimvale::testing::run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [fan_tx, fan_rx] = session::make_video_fanout();
    auto [cmd_tx, cmd_rx] = session::make_clip_bridge_channel();
    std::optional<ClipBridgeSender> commands(std::move(cmd_tx));
    auto task = runtime::spawn(ex, supervise_clip_bridge(inputs(kBridge, fan_tx, std::move(cmd_rx))));
    EXPECT_TRUE(co_await until([&] { return logs_.text().find("clip-bridge: Hello received") != std::string::npos; }));
    task.abort();
    try {
      co_await task.join();
    } catch (...) {
    }
    // The writer still holds the pipe open.
    EXPECT_EQ(read_text(bridge_log()).find("inbound pipe closed"), std::string::npos);
    commands.reset();
    EXPECT_TRUE(co_await until([&] {
      return read_text(bridge_log()).find("brimvale-clip-bridge exiting") != std::string::npos;
    })) << read_text(bridge_log());
  });
  EXPECT_NE(read_text(bridge_log()).find("inbound pipe closed; bridge exiting error=early eof"), std::string::npos);
  EXPECT_EQ(logs_.text().find("terminated bridge process"), std::string::npos) << logs_.text();
  EXPECT_NE(logs_.text().find("clip-bridge writer task ended"), std::string::npos) << logs_.text();
}

TEST_F(ClipBridgeSupervisor, AClientThatIsNotTheBridgeIsRefusedAndTheWaitGoesOn) {
  // The bridge looks for the pipe elsewhere, so only the foreign clients arrive.
  make_host("", {{"BRIDGE_PIPE_DIR", (root_.path() / "elsewhere").string()}});
  const auto bridge = scripted_bridge();
  brimvale::testing::run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [fan_tx, fan_rx] = session::make_video_fanout();
    auto [cmd_tx, cmd_rx] = session::make_clip_bridge_channel();
    auto task = runtime::spawn(ex, supervise_clip_bridge(inputs(bridge, fan_tx, std::move(cmd_rx))));
    EXPECT_TRUE(co_await until([&] { return logs_.text().find("process spawned") != std::string::npos; }));
    for (int n = 1; n <= 2; ++n) {
      auto foreign = host_->pipes().connect(spawn::kClipBridgePipe);
      EXPECT_TRUE(co_await until([&] {
        const std::string t = logs_.text();
        std::size_t seen = 0;
        for (auto at = t.find("refused a pipe client"); at != std::string::npos; at = t.find("refused a pipe client", at + 1)) {
          ++seen;
        }
        return seen == static_cast<std::size_t>(n);
      }));
      // Closed by the supervisor; bounded, since the read holds the strand the supervisor runs on.
      const timeval bound{.tv_sec = 10, .tv_usec = 0};
      EXPECT_EQ(::setsockopt(foreign.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
      char byte = 0;
      EXPECT_EQ(::read(foreign.get(), &byte, 1), 0);
    }
    EXPECT_FALSE(task.is_finished());
    task.abort();
    try {
      co_await task.join();
    } catch (...) {
    }
  });
  EXPECT_NE(logs_.text().find("WARN brimvale_host_service::win::clip_bridge: clip-bridge supervisor: refused a pipe "
                              "client that is not the spawned bridge peer_pid=" +
                              std::to_string(::getpid())),
            std::string::npos)
      << logs_.text();
}

}  // namespace
}  // namespace brimvale::host_service::win::clip_bridge
