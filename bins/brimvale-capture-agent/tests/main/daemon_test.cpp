#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "brimvale/base/endian.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "main/daemon.hpp"
#include "win/pipe/agent_pipe.hpp"

namespace brimvale::capture_agent {
namespace {

using namespace testing;
namespace ab = proto::agent_bound;
namespace fs = std::filesystem;

// One frame from the agent: a binary frame's body (pts, keyframe, data) or a JSON body.
struct AgentFrame {
  bool binary = false;
  std::string body;
};

std::optional<AgentFrame> read_agent_side_frame(PipePeer& peer) {
  const auto word = peer.read_exact(4);
  if (!word) return std::nullopt;
  const std::uint32_t raw = load_be32(reinterpret_cast<const std::uint8_t*>(word->data()));
  const bool binary = (raw & proto::kAgentBinaryFrameFlag) != 0;
  const auto body = peer.read_exact(raw & ~proto::kAgentBinaryFrameFlag);
  if (!body) return std::nullopt;
  return AgentFrame{binary, *body};
}

// Whether the daemon's last line is its final one: every thread of the run, the input thread
// too, has ended before it, so no line of theirs comes after it.
bool last_daemon_line_is_done(const std::vector<std::string>& lines) {
  return !lines.empty() &&
         lines.back().find("INFO brimvale_capture_agent: brimvale-capture-agent done") != std::string::npos;
}

class Daemon : public ::testing::Test {
 protected:
  brimvale::testing::TempDir dir{"bv-agent-daemon"};
  platform::NamedPipes pipes{dir.path() / "run"};
  runtime::Runtime rt{2};

  DaemonOptions options(std::shared_ptr<AgentHost> host) {
    DaemonOptions o{.endpoint = ServiceEndpoint{pipes, ::geteuid(), {}}};
    o.session_id = 1;
    o.host = std::move(host);
    o.environment.set("USERPROFILE", (dir.path() / "profile").string());
    o.pool = &rt.blocking_pool();
    return o;
  }
  std::future<void> start(DaemonOptions o) {
    return std::async(std::launch::async, [this, o = std::move(o)]() mutable { rt.block_on(run_daemon(std::move(o))); });
  }
  // Accepts the agent and answers its Hello.
  PipePeer admit(ServiceEnd& service, std::string_view ack = R"({"kind":"ok"})") {
    auto peer = service.accept();
    EXPECT_TRUE(peer);
    EXPECT_EQ(kind_of(peer->expect_frame()), "agent");
    peer->send_frame(ack);
    return std::move(*peer);
  }
  fs::path paste_root() const { return dir.path() / "profile" / "AppData" / "Local" / "Temp" / "glimmerframe-clipboard"; }
};

// Positions of `calls` in `all`, each after the one before; fails when one is missing.
void expect_in_order(const std::vector<std::string>& all, const std::vector<std::string>& calls) {
  auto at = all.begin();
  for (const auto& call : calls) {
    at = std::find(at, all.end(), call);
    ASSERT_NE(at, all.end()) << "missing or out of order: " << call << "\nall: " << fmt::format("{}", fmt::join(all, " | "));
    ++at;
  }
}

TEST_F(Daemon, ServesThenStopsInOrderAndRestoresTheHost) {
  ServiceEnd service(pipes, ipc::kAgentPipeName);
  ServiceEnd audio(pipes, ipc::kAudioPipeName);
  auto host = std::make_shared<RecordingHost>();
  host->monitors = {{"A", "one", 1920, 1080, true, false, {}}, {"B", "two", 1280, 1024, false, true, {}}};
  host->frame_to_send = proto::agent_event::Frame{5, true, {9}};
  brimvale::log::CaptureLogs logs;
  auto done = start(options(host));
  auto agent = admit(service);
  ASSERT_TRUE(audio.accept());
  // What the service asks at a viewer's pairing: from then on pictures are wanted.
  agent.send_frame(proto::encode(ab::ForceKeyframe{}));

  const auto first = read_agent_side_frame(agent);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body,
            R"({"kind":"monitors_changed","list":{"monitors":[)"
            R"({"id":"A","name":"one","width":1920,"height":1080,"is_primary":true,"is_selected":true,"available_modes":[]},)"
            R"({"id":"B","name":"two","width":1280,"height":1024,"is_primary":false,"is_selected":false,"available_modes":[]}]}})")
      << "the first event after the handshake";
  const auto video = read_agent_side_frame(agent);
  ASSERT_TRUE(video);
  EXPECT_TRUE(video->binary);
  EXPECT_EQ(video->body, std::string("\0\0\0\0\0\0\0\x05\x01\x09", 10));

  for (const proto::AgentBound& c : std::vector<proto::AgentBound>{
           ab::SetMonitor{"B"}, ab::SetDisplayResolution{1024, 768}, ab::SetWallpaperRemoved{true}, ab::Shutdown{}}) {
    agent.send_frame(proto::encode(c));
  }
  const auto last = read_agent_side_frame(agent);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, R"({"kind":"exiting"})");
  EXPECT_TRUE(agent.ends_without_data());
  done.get();

  expect_in_order(host->calls(), {"enumerate_monitors", "set_display_resolution B 1024x768", "set_wallpaper_removed true",
                                  "capture loop ended", "set_wallpaper_removed false", "set_display_resolution B 0x0"});
  const auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(last_daemon_line_is_done(lines)) << logs.text();
  EXPECT_NE(logs.text().find("INFO brimvale_capture_agent: handshake ok"), std::string::npos);
  EXPECT_NE(logs.text().find("INFO brimvale_capture_agent: audio pipe connected"), std::string::npos);
}

TEST_F(Daemon, FileOperationsAnswerUnderTheSafeRootUntilUnrestricted) {
  ServiceEnd service(pipes, ipc::kAgentPipeName);
  ServiceEnd audio(pipes, ipc::kAudioPipeName);
  fs::create_directories(dir.path() / "safe");
  fs::create_directories(dir.path() / "outside");
  auto o = options(std::make_shared<RecordingHost>());
  o.environment.set("HOST_FILE_SAFE_ROOT", (dir.path() / "safe").string());
  auto done = start(std::move(o));
  auto agent = admit(service);
  EXPECT_EQ(kind_of(read_agent_side_frame(agent)->body), "monitors_changed");

  const auto list_outside = [&](std::uint64_t id) {
    proto::FileOpRequest request;
    request.request_id = id;
    request.op = proto::file_op::ListDir{(dir.path() / "outside").string()};
    agent.send_frame(proto::encode(ab::FileOp{request}));
    const auto reply = read_agent_side_frame(agent);
    EXPECT_TRUE(reply);
    return reply ? reply->body : std::string();
  };
  const auto refused = list_outside(1);
  EXPECT_EQ(kind_of(refused), "file_op_response");
  EXPECT_NE(refused.find("PermissionDenied"), std::string::npos) << refused;
  agent.send_frame(proto::encode(ab::SetFileTransferUnrestricted{true}));
  const auto listed = list_outside(2);
  EXPECT_EQ(kind_of(listed), "file_op_response");
  EXPECT_EQ(listed.find("PermissionDenied"), std::string::npos) << listed;
  agent.send_frame(proto::encode(ab::Shutdown{}));
  EXPECT_EQ(read_agent_side_frame(agent)->body, R"({"kind":"exiting"})");
  done.get();
}

TEST_F(Daemon, ModeRestoredByTheSessionIsLeftAloneAtExit) {
  ServiceEnd service(pipes, ipc::kAgentPipeName);
  ServiceEnd audio(pipes, ipc::kAudioPipeName);
  auto host = std::make_shared<RecordingHost>();
  auto done = start(options(host));
  auto agent = admit(service);
  for (const proto::AgentBound& c : std::vector<proto::AgentBound>{ab::SetDisplayResolution{1024, 768},
                                                                   ab::SetDisplayResolution{0, 0}, ab::Shutdown{}}) {
    agent.send_frame(proto::encode(c));
  }
  done.get();
  auto calls = host->calls();
  std::erase_if(calls, [](const std::string& c) {
    return !c.starts_with("set_display_resolution") && !c.starts_with("set_wallpaper_removed");
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"set_display_resolution primary 1024x768", "set_display_resolution primary 0x0",
                                             "set_wallpaper_removed false"}));
}

TEST_F(Daemon, RunsWithoutHostRoutinesOrAudioAndStillEndsWell) {
  ServiceEnd service(pipes, ipc::kAgentPipeName);
  brimvale::log::CaptureLogs logs;
  auto done = start(options(std::make_shared<AgentHost>()));
  auto agent = admit(service);
  agent.send_frame(proto::encode(ab::SetAudioCapture{true}));
  agent.send_frame(proto::encode(ab::Shutdown{}));
  // Nothing announced: the first event is the last.
  const auto only = read_agent_side_frame(agent);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->body, R"({"kind":"exiting"})");
  done.get();
  const auto text = logs.text();
  for (const auto* line : {
           R"(WARN brimvale_capture_agent: audio pipe connect failed; host audio disabled for this agent error=open audio )"
           R"(pipe \\.\pipe\brimvale-host-agent-audio: No such file or directory (os error 2) (is )"
           R"(brimvale-host-service running?))",
           "WARN brimvale_capture_agent: monitor enumerate failed at startup error=monitor enumeration is not available",
           "WARN brimvale_capture_agent: new_platform_input failed; input thread exiting",
           "ERROR brimvale_capture_agent: capture+encode loop exited error=screen capture is not available in this build",
           "WARN brimvale_capture_agent: wallpaper restore on shutdown failed error=wallpaper control is not available",
           "INFO brimvale_capture_agent: brimvale-capture-agent done",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("display-resolution restore"), std::string::npos);
}

TEST_F(Daemon, ServiceThatHangsUpStillGetsAnOrderlyExit) {
  ServiceEnd service(pipes, ipc::kAgentPipeName);
  ServiceEnd audio(pipes, ipc::kAudioPipeName);
  auto host = std::make_shared<RecordingHost>();
  host->frame_to_send = proto::agent_event::Frame{1, true, Bytes(1024, 7)};
  brimvale::log::CaptureLogs logs;
  auto done = start(options(host));
  auto agent = admit(service);
  agent.send_frame(proto::encode(ab::ForceKeyframe{}));
  // Everything the agent sent is read first: a socket closed with unread data resets the
  // connection instead of ending it.
  EXPECT_EQ(kind_of(read_agent_side_frame(agent)->body), "monitors_changed");
  EXPECT_TRUE(read_agent_side_frame(agent)->binary);
  agent.close();
  done.get();
  expect_in_order(host->calls(), {"capture loop ended", "set_wallpaper_removed false"});
  const auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(last_daemon_line_is_done(lines)) << logs.text();
  EXPECT_NE(logs.text().find("inbound pipe closed; exiting error=early eof"), std::string::npos);
}

// Whether this process has a handler of its own for `signal` (the kernel's "caught" mask).
bool signal_caught(int signal) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
  }
  return false;
}

// SIGTERM, as the service stops its agent, is an ordered stop: logged as the stop, never as a
// failed read of the pipe, and no line carries a place in the source code (Boost's error texts
// name a header of the build machine).
TEST_F(Daemon, ASigtermIsLoggedAsTheStopAndNoLineNamesASourceFile) {
  ASSERT_FALSE(signal_caught(SIGTERM)) << "another handler of SIGTERM would take the signal";
  ServiceEnd service(pipes, ipc::kAgentPipeName);
  ServiceEnd audio(pipes, ipc::kAudioPipeName);
  auto host = std::make_shared<RecordingHost>();
  brimvale::log::CaptureLogs logs;
  auto done = start(options(host));
  auto agent = admit(service);
  EXPECT_EQ(kind_of(read_agent_side_frame(agent)->body), "monitors_changed");
  // The daemon listens for SIGTERM once it runs; until then the signal would end the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!signal_caught(SIGTERM) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(signal_caught(SIGTERM));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(read_agent_side_frame(agent)->body, R"({"kind":"exiting"})");
  done.get();

  const auto text = logs.text();
  EXPECT_NE(text.find("INFO brimvale_capture_agent: stop requested (SIGTERM); ending the run"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("inbound pipe closed"), std::string::npos) << text;
  for (const char* place : {".hpp:", ".ipp:", ".cpp:", "/usr/include/", " in function '"}) {
    EXPECT_EQ(text.find(place), std::string::npos) << place << "\n" << text;
  }
  EXPECT_TRUE(last_daemon_line_is_done(logs.lines())) << text;
  expect_in_order(host->calls(), {"set_wallpaper_removed false"});  // the host restored, as on any stop
}

// A service that never serves a session asks for no pictures: the run starts no capture loop
// and no cursor loop, and still ends in order.
TEST_F(Daemon, WithoutASessionNoCaptureRunsAndTheRunStillEnds) {
  ServiceEnd service(pipes, ipc::kAgentPipeName);
  ServiceEnd audio(pipes, ipc::kAudioPipeName);
  auto host = std::make_shared<RecordingHost>();
  host->frame_to_send = proto::agent_event::Frame{1, true, {7}};
  brimvale::log::CaptureLogs logs;
  auto done = start(options(host));
  auto agent = admit(service);
  EXPECT_EQ(kind_of(read_agent_side_frame(agent)->body), "monitors_changed");
  agent.send_frame(proto::encode(ab::Shutdown{}));
  const auto last = read_agent_side_frame(agent);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, R"({"kind":"exiting"})") << "a picture was sent with no session";
  done.get();
  const auto calls = host->calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "capture loop started"), calls.end());
  expect_in_order(calls, {"enumerate_monitors", "set_wallpaper_removed false"});
  EXPECT_TRUE(last_daemon_line_is_done(logs.lines())) << logs.text();
}

TEST_F(Daemon, RefusedHandshakeFailsBeforeAudioOrFolders) {
  ServiceEnd service(pipes, ipc::kAgentPipeName);
  ServiceEnd audio(pipes, ipc::kAudioPipeName);
  const auto stale = paste_root() / "old";
  fs::create_directories(stale);
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(5));
  auto host = std::make_shared<RecordingHost>();
  auto done = start(options(host));
  auto agent = admit(service, R"({"kind":"rejected","reason":"not this one"})");
  try {
    done.get();
    ADD_FAILURE() << "the daemon ran";
  } catch (const std::exception& e) {
    EXPECT_EQ(describe(e), "connect+handshake: service rejected agent: not this one");
  }
  EXPECT_FALSE(audio.client_waiting());
  EXPECT_TRUE(fs::exists(stale));
  EXPECT_TRUE(host->calls().empty());
}

TEST_F(Daemon, StalePasteFoldersAreReapedAndNothingElse) {
  const auto root = paste_root();
  const auto now = fs::file_time_type::clock::now();
  fs::create_directories(root / "stale" / "inner");
  std::ofstream(root / "stale" / "inner" / "f.txt") << "x";
  fs::last_write_time(root / "stale", now - std::chrono::seconds(3700));
  fs::create_directories(root / "fresh");
  fs::last_write_time(root / "fresh", now - std::chrono::seconds(3500));
  std::ofstream(root / "old-file") << "x";
  fs::last_write_time(root / "old-file", now - std::chrono::seconds(3700));

  brimvale::log::CaptureLogs logs;
  EXPECT_EQ(clean_clipboard_temp(root), 1u);
  EXPECT_FALSE(fs::exists(root / "stale"));
  EXPECT_TRUE(fs::exists(root / "fresh"));
  EXPECT_TRUE(fs::exists(root / "old-file"));
  const auto text = logs.text();
  EXPECT_NE(text.find(fmt::format("DEBUG brimvale_capture_agent: clipboard temp cleanup: remove_dir_all failed "
                                  "error=Not a directory (os error 20) path={}",
                                  (root / "old-file").string())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("INFO brimvale_capture_agent: clipboard temp cleanup: reaped stale paste dirs "
                                  "removed=1 base={}",
                                  root.string())),
            std::string::npos)
      << text;

  brimvale::log::CaptureLogs quiet;
  EXPECT_EQ(clean_clipboard_temp(dir.path() / "missing"), 0u);
  EXPECT_TRUE(quiet.lines().empty());
}

// Admits every agent account and its claimed session.
class AdmitAll : public host_service::win::pipe::PipePeerPolicy {
 public:
  bool ui_peer_allowed(const platform::PeerCredentials&) override { return false; }
  bool ui_peer_privileged(const platform::PeerCredentials&) override { return false; }
  bool agent_peer_allowed(const platform::PeerCredentials&) override { return true; }
  std::optional<AgentAdmission> admit_agent(const platform::PeerCredentials&, std::uint32_t claimed) override {
    return AgentAdmission{claimed, nullptr};
  }
  bool audio_peer_allowed(const platform::PeerCredentials&) override { return true; }
};

TEST_F(Daemon, AgainstTheServicesOwnAgentPipeServer) {
  namespace svc = host_service::win::pipe;
  auto [channel, channel_rx] = svc::make_agent_channel();
  auto server = runtime::spawn(
      rt.executor(), svc::agent_accept_loop(svc::AgentPipeInputs{pipes, std::move(channel), std::make_shared<AdmitAll>()}));
  auto host = std::make_shared<RecordingHost>();
  host->monitors = {{"A", "one", 800, 600, true, false, {}}};
  // The agent does not wait for a missing service: start it once the pipe is served.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    try {
      // A connection that closes at once: the server drops it in its handshake.
      platform::PipeHandle probe = pipes.connect(ipc::kAgentPipeName);
      break;
    } catch (const platform::PipeError&) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the service's pipe is never served";
      std::this_thread::yield();
    }
  }
  auto done = start(options(host));
  auto connection = rt.block_on(channel_rx.recv());
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->session_id, 1u);
  const auto first = rt.block_on(ipc::read_agent_frame(connection->reader));
  EXPECT_TRUE(std::holds_alternative<proto::agent_event::MonitorsChanged>(first));
  rt.block_on(ipc::write_agent_bound(connection->writer, ab::SetQuality{proto::StreamQuality::Low}));
  rt.block_on(ipc::write_agent_bound(connection->writer, ab::Shutdown{}));
  const auto last = rt.block_on(ipc::read_agent_frame(connection->reader));
  EXPECT_TRUE(std::holds_alternative<proto::agent_event::Exiting>(last));
  done.get();
  server.abort();
}

}  // namespace
}  // namespace brimvale::capture_agent
