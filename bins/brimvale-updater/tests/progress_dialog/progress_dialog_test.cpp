// The dialogs in the user's session: the session choice, the user and environment a dialog
// is started with (through a probe program that reports them), the skips and their log
// lines, and the real progress program on a private Xvfb, ended or answered at the keyboard.

#include "progress_dialog.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/platform/sessions.hpp"
#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/x_windows.hpp"
#include "brimvale/testing/xvfb.hpp"

namespace brimvale::updater {
namespace {

namespace fs = std::filesystem;
using platform::InMemorySessionTable;
using platform::SessionInfo;
using platform::SessionUser;

constexpr const char* kWindowClass = "GfUpdateProgressWnd";

std::vector<std::string> dialog_lines(const log::CaptureLogs& capture) {
  std::vector<std::string> out;
  const std::string marker = std::string(kProgressDialogLogTarget) + ": ";
  for (const auto& line : capture.lines()) {
    const auto at = line.find(marker);
    if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
  }
  return out;
}

SessionInfo session(platform::SessionId id, bool active, std::optional<SessionUser> user = std::nullopt) {
  SessionInfo s;
  s.id = id;
  s.active = active;
  s.user = std::move(user);
  return s;
}

TEST(ActiveSessionId, ConsoleElseFirstActiveNonZeroSession) {
  struct Case {
    const char* name;
    platform::SessionId console;
    std::vector<SessionInfo> sessions;
    std::optional<platform::SessionId> chosen;
  };
  const std::vector<Case> cases = {
      {"console without a user", 1, {session(1, true), session(2, true)}, 1},
      {"console not listed", 4, {}, 4},
      {"two remote sessions",
       platform::kNoConsoleSession,
       {session(0, true), session(3, false), session(5, true), session(7, true)},
       5},
      {"none active", platform::kNoConsoleSession, {session(3, false)}, std::nullopt},
      {"no sessions", platform::kNoConsoleSession, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    InMemorySessionTable table;
    table.set_console(c.console);
    for (const auto& s : c.sessions) table.put(s);
    EXPECT_EQ(active_session_id(table), c.chosen) << c.name;
  }
}

// A session user of `uid` whose environment is the test's (the session's DISPLAY included).
SessionUser user_of(uid_t uid, const std::string& display,
                    const std::vector<std::pair<std::string, std::string>>& vars) {
  SessionUser user = platform::session_user_of(uid, display);
  for (const auto& [k, v] : vars) user.environment.set(k, v);
  return user;
}

class DialogTest : public ::testing::Test {
 protected:
  DialogTest() {
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::create_directories(updater_dir());
    fs::create_directories(reports());
    fs::permissions(reports(), fs::perms(0777));
    env_.sessions = &table_;
    env_.launcher = &launcher_;
    env_.own_exe = [this] { return updater_dir() / "brimvale-updater"; };
    env_.may_act_as_users = true;
    env_.own_environment.set("UPDATER_OWN", "1");
    env_.own_environment.set("LAUNCH_PROBE_REPORT_DIR", reports().string());
  }

  fs::path updater_dir() const { return dir_.path() / "bin"; }
  fs::path reports() const { return dir_.path() / "reports"; }
  fs::path program() const { return updater_dir() / kProgressProgramName; }
  void install(const fs::path& from) {
    fs::copy_file(from, program(), fs::copy_options::overwrite_existing);
    fs::permissions(program(), fs::perms(0755));
  }
  // The console session 1 with `user` logged on.
  void console_user(std::optional<SessionUser> user) {
    table_.set_console(1);
    auto s = session(1, true, std::move(user));
    table_.put(s);
  }
  // The one report the probe wrote, waited for (bounded); its lines.
  std::vector<std::string> probe_report() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator(reports())) {
        if (entry.path().extension() != ".report") continue;
        std::ifstream in(entry.path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

  testing::TempDir dir_;
  InMemorySessionTable table_;
  platform::PosixProcessLauncher launcher_;
  SessionDialogsEnv env_;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(DialogTest, ProgressWindowRunsAsTheSessionUserWithTheUsersEnvironmentAndEnds) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root";
  install(BRIMVALE_LAUNCH_PROBE);
  console_user(user_of(testing::kOtherAccountUid, ":42", {{"LAUNCH_PROBE_REPORT_DIR", reports().string()}}));
  log::CaptureLogs capture;
  auto window = SessionProgressWindows(env_).spawn_progress_window("0.7.7");
  ASSERT_TRUE(window);
  const auto report = probe_report();
  EXPECT_TRUE(contains(report, "uid=65534"));
  EXPECT_TRUE(contains(report, "arg=--version"));
  EXPECT_TRUE(contains(report, "arg=0.7.7"));
  EXPECT_TRUE(contains(report, "env=DISPLAY=:42"));
  EXPECT_FALSE(contains(report, "env=UPDATER_OWN=1"));
  std::vector<std::string> fds;
  std::copy_if(report.begin(), report.end(), std::back_inserter(fds),
               [](const std::string& l) { return l.rfind("fd=", 0) == 0; });
  EXPECT_EQ(fds, (std::vector<std::string>{"fd=0", "fd=1", "fd=2"}));
  EXPECT_EQ(dialog_lines(capture),
            std::vector<std::string>{"spawned update-progress dialog into user session version=\"0.7.7\""});

  const pid_t pid = window->pid;
  SessionProgressWindows(env_).end_progress_window(*window);
  EXPECT_NE(::kill(pid, 0), 0) << "still there (or a zombie)";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(DialogTest, ConsentAnswerIsTheExitCode) {
  install(BRIMVALE_LAUNCH_PROBE);
  struct Case {
    const char* exit_code;  // none: the program is killed
    std::optional<ConsentAnswer> answer;
    const char* yes;
  };
  for (const auto& c : std::vector<Case>{{"1", ConsentAnswer::Yes, "true"},
                                         {"0", ConsentAnswer::No, "false"},
                                         {"2", ConsentAnswer::No, "false"},
                                         {nullptr, ConsentAnswer::No, "false"}}) {
    fs::remove_all(reports());
    fs::create_directories(reports());
    std::vector<std::pair<std::string, std::string>> vars = {{"LAUNCH_PROBE_REPORT_DIR", reports().string()}};
    if (c.exit_code != nullptr) vars.emplace_back("LAUNCH_PROBE_EXIT", c.exit_code);
    console_user(user_of(::geteuid(), ":42", vars));
    log::CaptureLogs capture;
    auto asked = std::async(std::launch::async, [this] { return prompt_consent(env_, "0.7.7"); });
    if (c.exit_code == nullptr) {
      // A prompt left open keeps its caller waiting until its process ends.
      ASSERT_FALSE(probe_report().empty());
      EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      for (const auto& entry : fs::directory_iterator(reports())) {
        ::kill(std::stoi(entry.path().stem().string()), SIGKILL);
      }
    }
    EXPECT_EQ(asked.get(), c.answer) << (c.exit_code ? c.exit_code : "killed");
    EXPECT_EQ(dialog_lines(capture),
              std::vector<std::string>{std::string("consent prompt resolved version=\"0.7.7\" yes=") + c.yes});
    const auto report = probe_report();
    EXPECT_TRUE(contains(report, "arg=--prompt-yes-no"));
    EXPECT_TRUE(contains(report, "arg=0.7.7"));
  }
}

TEST_F(DialogTest, SkipsAndFailuresAreLoggedAndShowNothing) {
  struct Case {
    const char* name;
    bool program;           // the progress program is beside the updater
    bool executable;        // and can be started
    int sessions;           // 0: none; 1: console with a user; 2: console without a user, remote with one
    bool may_act_as_users;  // the service's account
    std::vector<std::string> progress_lines;
    std::vector<std::string> consent_lines;
  };
  const std::string no_start = "Permission denied";
  const std::vector<Case> cases = {
      {"program missing",
       false,
       true,
       1,
       true,
       {"brimvale-update-progress.exe not found near brimvale-updater; skipping dialog"},
       {}},
      {"no session",
       true,
       true,
       0,
       true,
       {"no active interactive session (console or RDP); skipping update-progress dialog"},
       {"no active interactive session (console or RDP); can't prompt for install"}},
      {"console without a user",
       true,
       true,
       2,
       true,
       {"WTSQueryUserToken yielded no usable token; skipping update-progress dialog session_id=1"},
       {"no usable user token; can't prompt for install session_id=1"}},
      {"not the service's account",
       true,
       true,
       1,
       false,
       {"WTSQueryUserToken yielded no usable token; skipping update-progress dialog session_id=1"},
       {"no usable user token; can't prompt for install session_id=1"}},
      {"cannot start",
       true,
       false,
       1,
       true,
       {"failed to spawn update-progress dialog; install will proceed silently error=exec: Permission denied"},
       {"failed to spawn consent prompt error=exec: Permission denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(program());
    if (c.program) {
      install(BRIMVALE_LAUNCH_PROBE);
      if (!c.executable) fs::permissions(program(), fs::perms(0644));
    }
    for (const auto& s : table_.sessions()) table_.remove(s.id);
    table_.set_console(platform::kNoConsoleSession);
    if (c.sessions == 1) console_user(user_of(::geteuid(), ":42", {}));
    if (c.sessions == 2) {
      console_user(std::nullopt);
      table_.put(session(2, true, user_of(::geteuid(), ":43", {})));
    }
    env_.may_act_as_users = c.may_act_as_users;
    log::CaptureLogs capture;
    EXPECT_FALSE(SessionProgressWindows(env_).spawn_progress_window("0.7.7"));
    EXPECT_EQ(dialog_lines(capture), c.progress_lines);
    log::CaptureLogs consent_capture;
    EXPECT_EQ(prompt_consent(env_, "0.7.7"), std::nullopt);
    EXPECT_EQ(dialog_lines(consent_capture), c.consent_lines);
  }
}

TEST_F(DialogTest, UserWithoutEnvironmentGetsTheUpdatersOwn) {
  install(BRIMVALE_LAUNCH_PROBE);
  SessionUser user = platform::session_user_of(::geteuid(), ":42");
  user.environment = platform::Environment();
  console_user(user);
  log::CaptureLogs capture;
  auto window = SessionProgressWindows(env_).spawn_progress_window("0.7.7");
  ASSERT_TRUE(window);
  EXPECT_TRUE(contains(probe_report(), "env=UPDATER_OWN=1"));
  SessionProgressWindows(env_).end_progress_window(*window);
  const auto lines = dialog_lines(capture);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "CreateEnvironmentBlock failed; spawning dialog without inherited env");
}

// ---- the real program ----

void run_xdotool(const std::string& display, const char* key) {
  EXPECT_EQ(testing::press_key_in_window(display, kWindowClass, key), 0);
}

bool window_shown(testing::XClient& client) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kXWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!testing::windows_of_class(client, kWindowClass).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(DialogTest, RealProgramIsShownEndedAndAnswered) {
  install(BRIMVALE_UPDATE_PROGRESS);
  testing::Xvfb xvfb(1024, 768);
  testing::XClient client(xvfb.name());
  console_user(user_of(::geteuid(), xvfb.name(), {{"NO_AT_BRIDGE", "1"}}));

  auto window = SessionProgressWindows(env_).spawn_progress_window("0.7.7");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window_shown(client));
  const pid_t pid = window->pid;
  SessionProgressWindows(env_).end_progress_window(*window);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(testing::windows_of_class(client, kWindowClass).empty());

  for (const auto& [key, answer] : std::vector<std::pair<const char*, ConsentAnswer>>{{"Return", ConsentAnswer::Yes},
                                                                                      {"Escape", ConsentAnswer::No}}) {
    auto asked = std::async(std::launch::async, [this] { return prompt_consent(env_, "0.7.7"); });
    run_xdotool(xvfb.name(), key);
    EXPECT_EQ(asked.get(), answer) << key;
  }
}

}  // namespace
}  // namespace brimvale::updater
