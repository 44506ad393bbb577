// The real bridge program against a scripted service on a real pipe, with Xvfb and xclip as
// the local user.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_support.hpp"
#include "brimvale/clipboard_files/clipboard_files.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xclip_user.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace brimvale::clip_bridge {
namespace {

using namespace bridge_testing;
namespace ev = proto::clip_bridge_event;
namespace cmd = proto::clip_bridge_command;

constexpr const char* kMonitorEnd = "clipboard monitor thread: shutdown signalled, exiting";
constexpr const char* kBridgeEnd = "brimvale-clip-bridge exiting";
const std::string kNoPipeError =
    R"(Error: connect to brimvale-host-service pipe \\.\pipe\brimvale-host-clip-bridge failed after 30 attempts: )"
    "No such file or directory (os error 2)";

class BridgeProgram : public ::testing::Test {
 protected:
  std::vector<std::string> env(const std::string& display = "") const {
    std::vector<std::string> e{"XDG_STATE_HOME=" + (dir_.path() / "state").string(),
                               "BRIMVALE_RUN_DIR=" + run_dir().string(), "NO_COLOR=1", "BRIMVALE_LOG=debug",
                               "HOME=" + dir_.path().string()};
    if (!display.empty()) e.push_back("DISPLAY=" + display);
    return e;
  }
  std::filesystem::path run_dir() const { return dir_.path() / "run"; }
  std::filesystem::path log_file() const { return dir_.path() / "state" / "Brimvale" / "brimvale-clip-bridge.log"; }
  std::string file(const std::string& name, const std::string& content) const {
    const auto p = dir_.path() / "files" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p.string();
  }
  std::string folder(const std::string& name) const {
    const auto p = dir_.path() / "files" / name;
    std::filesystem::create_directories(p);
    return p.string();
  }
  static void copy_files(testing::XclipUser& user, const std::vector<std::string>& paths) {
    const std::string list = clipboard_files::encode_uri_list(paths);
    user.copy("text/uri-list", Bytes(list.begin(), list.end()));
  }
  static proto::ClipboardFileEntry entry(const std::string& path, std::uint64_t size) {
    return {std::filesystem::path(path).filename().string(), path, size};
  }
  // The bridge connected to `server`, greeted, and its monitor watching: every clipboard
  // change from here on is one it looks at.
  static void expect_greeting(ScriptedServer& server, BridgeProcess& bridge) {
    server.accept();
    const auto hello = server.next_event();
    ASSERT_TRUE(hello.has_value());
    ASSERT_TRUE(std::holds_alternative<ev::Hello>(*hello));
    EXPECT_EQ(std::get<ev::Hello>(*hello).pid, static_cast<std::uint32_t>(bridge.pid()));
    ASSERT_TRUE(bridge.wait_for("clipboard monitor thread starting")) << bridge.text();
    ASSERT_TRUE(bridge.wait_monitor_watching()) << bridge.text();
  }
  static std::vector<proto::ClipboardFileEntry> next_file_list(ScriptedServer& server) {
    const auto event = server.next_event();
    if (!event || !std::holds_alternative<ev::ClipboardFileList>(*event)) {
      ADD_FAILURE() << "expected a file list";
      return {};
    }
    return std::get<ev::ClipboardFileList>(*event).files;
  }
  // Shutdown, then every frame up to the end of the pipe must be gone and the bridge exits 0.
  static void shut_down(ScriptedServer& server, BridgeProcess& bridge) {
    server.send(cmd::Shutdown{});
    EXPECT_FALSE(server.read_frame().has_value());
    EXPECT_EQ(bridge.wait_exit(), 0) << bridge.text();
  }

  testing::TempDir dir_;
};

TEST_F(BridgeProgram, CommandLinesGiveTheirExitCodesAndEveryRunAppendsToTheLog) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;  // a line that must be printed whole; empty: none checked
  };
  const std::vector<Case> cases{
      {{}, 2, ""},
      {{"Daemon"}, 1, "Error: unknown subcommand: Daemon; expected `daemon <pipe>` or `test`"},
      {{"daemon"}, 1, "Error: connect to brimvale-host-service pipe  failed after 30 attempts: invalid pipe name: "},
      {{"daemon", std::string(kBridgePipe)}, 1, kNoPipeError},
      {{"daemon", std::string(kBridgePipe), "third"}, 2, ""},
      {{"--help"}, 0, "Usage: brimvale-clip-bridge [OPTIONS] cmd [pipe]"},
  };
  int runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    BridgeProcess bridge(c.args, env());
    EXPECT_EQ(bridge.wait_exit(), c.code) << bridge.text();
    ++runs;
    if (!c.output.empty()) {
      const auto lines = bridge.lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.output), lines.end()) << bridge.text();
    }
  }
  std::ifstream log(log_file());
  int opened = 0;
  for (std::string line; std::getline(log, line);) {
    opened += line.find("INFO brimvale_clip_bridge: brimvale-clip-bridge logging to file path=") != std::string::npos;
  }
  EXPECT_EQ(opened, runs);
}

TEST_F(BridgeProgram, AnUnwritableLogFolderLeavesStandardErrorAndTheModeStillRuns) {
  std::filesystem::create_directories(dir_.path() / "state");
  std::ofstream(dir_.path() / "state" / "Brimvale") << "a file where the folder should be";
  BridgeProcess bridge({"Daemon"}, env());
  EXPECT_EQ(bridge.wait_exit(), 1);
  EXPECT_TRUE(bridge.wait_for("WARN brimvale_clip_bridge: could not open brimvale-clip-bridge.log; stderr only error="))
      << bridge.text();
  EXPECT_TRUE(bridge.wait_for("Error: unknown subcommand: Daemon")) << bridge.text();
}

TEST_F(BridgeProgram, APipeThatAppearsLaterIsJoined) {
  BridgeProcess bridge({"daemon", std::string(kBridgePipe)}, env());
  ASSERT_TRUE(bridge.wait_for("brimvale-clip-bridge daemon starting"));
  // Later than the first attempts, well within the thirty.
  std::this_thread::sleep_for(1s);
  ScriptedServer server(run_dir());
  expect_greeting(server, bridge);
  EXPECT_TRUE(bridge.wait_for("connected to brimvale-host-service pipe")) << bridge.text();
  shut_down(server, bridge);
}

TEST_F(BridgeProgram, AServerOfAnotherAccountIsRefusedOnEveryAttempt) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root to act as another account";
  // The run folder belongs to the squatter, who must be able to reach it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  std::filesystem::create_directories(run_dir());
  ASSERT_EQ(::chown(run_dir().c_str(), testing::kOtherAccountUid, testing::kOtherAccountGid), 0);
  // A squatter of the pipe name, listening as another account.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(testing::kOtherAccountGid) != 0 ||
        ::setuid(testing::kOtherAccountUid) != 0) {
      ::_exit(1);
    }
    try {
      auto listener = platform::NamedPipeListener::create(run_dir(), kBridgePipe);
      (void)!::write(ready[1], "k", 1);
      ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  BridgeProcess bridge({"daemon", std::string(kBridgePipe)}, env());
  EXPECT_EQ(bridge.wait_exit(), 1);
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  const auto lines = bridge.lines();
  const std::string expected =
      R"(Error: connect to brimvale-host-service pipe \\.\pipe\brimvale-host-clip-bridge failed after 30 attempts: )"
      "pipe is served by uid 65534, not the host service";
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << bridge.text();
}

// Every way the inbound side ends: the bridge ends in order with exit code 0, the monitor's
// shutdown line before its own.
TEST_F(BridgeProgram, EveryEndOfTheInboundSideIsAnOrderlyExit) {
  struct Case {
    std::string name;
    std::string bytes;  // written after the greeting; empty: the service closes the pipe
    std::string line;
  };
  const std::string too_large = length_word(8'388'609) + "{}";
  const std::vector<Case> cases{
      {"string Shutdown", length_word(10) + "\"Shutdown\"", "Shutdown received; bridge exiting"},
      {"object Shutdown", length_word(17) + "{\"Shutdown\":null}", "Shutdown received; bridge exiting"},
      {"length over the limit", too_large,
       "inbound pipe closed; bridge exiting error=frame too large: 8388609"},
      {"length 0", length_word(0), "inbound pipe closed; bridge exiting error=json decode: "},
      {"unknown variant", length_word(12) + "{\"Paste\":{}}",
       "inbound pipe closed; bridge exiting error=json decode: "},
      {"paths missing", length_word(24) + "{\"SetClipboardFiles\":{}}",
       "inbound pipe closed; bridge exiting error=json decode: "},
      {"pipe closed", "", "inbound pipe closed; bridge exiting error=early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(run_dir());
    BridgeProcess bridge({"daemon", std::string(kBridgePipe)}, env());
    expect_greeting(server, bridge);
    if (c.bytes.empty()) {
      server.close_client();
    } else {
      server.write_raw(c.bytes);
      EXPECT_FALSE(server.read_frame().has_value());
    }
    EXPECT_EQ(bridge.wait_exit(), 0) << bridge.text();
    EXPECT_GE(bridge.index_of(c.line), 0) << bridge.text();
    const int monitor_end = bridge.index_of(kMonitorEnd);
    EXPECT_GE(monitor_end, 0) << bridge.text();
    EXPECT_LT(monitor_end, bridge.index_of(kBridgeEnd)) << bridge.text();
  }
}

TEST_F(BridgeProgram, AFrameOfExactlyTheLimitIsReadAndApplied) {
  ScriptedServer server(run_dir());
  BridgeProcess bridge({"daemon", std::string(kBridgePipe)}, env());
  expect_greeting(server, bridge);
  std::string body = "{\"SetClipboardFiles\":{\"paths\":[]}}";
  body.resize(8'388'608, ' ');
  server.write_frame(body);
  EXPECT_TRUE(bridge.wait_for("SetClipboardFiles applied (CF_HDROP set)")) << bridge.text();
  shut_down(server, bridge);
}

class BridgeOnDisplay : public BridgeProgram {
 protected:
  testing::Xvfb xvfb_;
  testing::XclipUser user_{xvfb_.name()};
};

TEST_F(BridgeOnDisplay, HelloComesFirstAndOnlyCopiesAfterTheStartAreSent) {
  const auto a = file("a.txt", "aaa");
  const auto b = file("b.txt", "bbbbb");
  copy_files(user_, {a, b});
  BridgeProcess bridge({"daemon", std::string(kBridgePipe)}, env(xvfb_.name()));
  ASSERT_TRUE(bridge.wait_for("brimvale-clip-bridge daemon starting"));
  // The clipboard changes while the bridge is still connecting.
  copy_files(user_, {b});
  ScriptedServer server(run_dir());
  expect_greeting(server, bridge);
  // The files already there are not sent; the same files copied again are.
  copy_files(user_, {b});
  EXPECT_EQ(next_file_list(server), (std::vector{entry(b, 5)}));
  copy_files(user_, {a, b});
  EXPECT_EQ(next_file_list(server), (std::vector{entry(a, 3), entry(b, 5)}));
  shut_down(server, bridge);
}

TEST_F(BridgeOnDisplay, AViewersListReachesTheClipboardAndIsNotSentBack) {
  const auto a = file("a.txt", "aaa");
  const auto b = file("b.txt", "bbbbb");
  ScriptedServer server(run_dir());
  BridgeProcess bridge({"daemon", std::string(kBridgePipe)}, env(xvfb_.name()));
  expect_greeting(server, bridge);
  server.send(cmd::SetClipboardFiles{{a, b}});
  ASSERT_TRUE(bridge.wait_for("SetClipboardFiles applied (CF_HDROP set)")) << bridge.text();
  const auto pasted = user_.paste("text/uri-list");
  ASSERT_TRUE(pasted.has_value());
  EXPECT_EQ(clipboard_files::parse_uri_list(std::string(pasted->begin(), pasted->end())), (std::vector{a, b}));
  ASSERT_TRUE(bridge.wait_for("content matches our last SetClipboardFiles → echo, skipping")) << bridge.text();
  // The local user then copies the same files, and the other order: both are sent, and they
  // are the first file lists on the pipe (the echo was not).
  copy_files(user_, {a, b});
  EXPECT_EQ(next_file_list(server), (std::vector{entry(a, 3), entry(b, 5)}));
  copy_files(user_, {b, a});
  EXPECT_EQ(next_file_list(server), (std::vector{entry(b, 5), entry(a, 3)}));
  shut_down(server, bridge);
}

TEST_F(BridgeOnDisplay, FoldersAreNotSentAsEntries) {
  const auto dir = folder("a folder");
  const auto f = file("f.bin", "0123456789");
  ScriptedServer server(run_dir());
  BridgeProcess bridge({"daemon", std::string(kBridgePipe)}, env(xvfb_.name()));
  expect_greeting(server, bridge);
  copy_files(user_, {dir});
  EXPECT_TRUE(bridge.wait_for("CF_HDROP held only dirs / unreadable entries; skipping emit")) << bridge.text();
  copy_files(user_, {dir, f});
  EXPECT_EQ(next_file_list(server), (std::vector{entry(f, 10)}));
  shut_down(server, bridge);
}

// Test mode, run once in full: about thirty seconds of polling.
TEST_F(BridgeOnDisplay, TestModeReportsFileListChangesForThirtySeconds) {
  const auto a = file("a.txt", "aaa");
  const auto b = file("b.txt", "bbbbb");
  copy_files(user_, {a, b});
  BridgeProcess bridge({"test", "ignored"}, env(xvfb_.name()));
  ASSERT_TRUE(bridge.wait_for("CF_HDROP changed, 2 path(s):")) << bridge.text();
  copy_files(user_, {a, b});
  user_.copy_text("some text");
  ASSERT_TRUE(bridge.wait_for("CF_HDROP cleared")) << bridge.text();
  user_.copy_text("more text");
  EXPECT_EQ(bridge.wait_exit(), 0);
  const auto lines = bridge.lines();
  std::vector<std::string> shown;
  for (const auto& l : lines) {
    // Log lines (they start with their time stamp) are not test mode's output.
    const bool log_line = l.size() > 20 && l[4] == '-' && l[10] == 'T';
    if (!log_line) shown.push_back(l);
  }
  // Times vary: each "[+N.Ns]" prefix is checked for its form, then dropped.
  for (auto& l : shown) {
    if (l.starts_with("[+")) {
      const auto close = l.find("s] ");
      ASSERT_NE(close, std::string::npos) << l;
      const std::string seconds = l.substr(2, close - 2);
      EXPECT_EQ(seconds.size() - seconds.find('.'), 2u) << l;
      l = l.substr(close + 3);
    }
  }
  const std::vector<std::string> expected{"brimvale-clip-bridge test mode — polling clipboard for ~30s.",
                                          "Try Ctrl+C-ing a file in Explorer to see if it's detected.",
                                          shown.size() > 2 ? shown[2] : "",
                                          "CF_HDROP changed, 2 path(s):",
                                          "    " + a,
                                          "    " + b,
                                          "CF_HDROP cleared",
                                          "test mode complete."};
  EXPECT_EQ(shown, expected);
  EXPECT_TRUE(shown.size() > 2 && shown[2].starts_with("Session ID = ")) << bridge.text();
}

}  // namespace
}  // namespace brimvale::clip_bridge
