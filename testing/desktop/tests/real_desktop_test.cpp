// The real desktop is what it claims to be: Xfce drawn on the display as its own user, inside a
// logind-named scope that the logind stand-in, its state files and sd-login agree on, with the
// user's sound server, screen locker and clipboard working; and nothing of it is left once it
// goes, also when the test process is killed.

#include "brimvale/testing/real_desktop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>

#include "brimvale/testing/child_program.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"

namespace bt = brimvale::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

#define SKIP_WITHOUT_DESKTOP() \
  if (const auto reason = bt::RealDesktop::unavailable_reason()) GTEST_SKIP() << *reason

std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
  }
  return {};
}

// The process runs (a zombie waiting for its reaper counts as gone).
bool alive(pid_t pid) {
  const std::string state = status_line(pid, "State");
  return !state.empty() && state.find('Z') == std::string::npos;
}

std::string cgroup_path(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return {};
}

std::string describe(const bt::DesktopRunResult& r) {
  return "status " + (r.status ? std::to_string(*r.status) : std::string("none (killed)")) + "\nout: " + r.out +
         "\nerr: " + r.err;
}

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A mono 16-bit WAV of `seconds` of a sine at `hz`.
std::string tone_wav(double hz, double seconds, int rate) {
  const auto samples = static_cast<std::uint32_t>(seconds * rate);
  std::string data;
  for (std::uint32_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * i / rate));
    data += static_cast<char>(v & 0xff);
    data += static_cast<char>((v >> 8) & 0xff);
  }
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + u32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
         u32(static_cast<std::uint32_t>(rate)) + u32(static_cast<std::uint32_t>(rate) * 2) + u16(2) + u16(16) + "data" +
         u32(static_cast<std::uint32_t>(data.size())) + data;
}

// The loudest 100 ms of raw s16le mono audio: its RMS and its frequency from zero crossings.
std::pair<double, double> loudest_window(const std::string& raw, int rate) {
  const std::size_t count = raw.size() / 2;
  const std::size_t window = static_cast<std::size_t>(rate / 10);
  double best_rms = 0;
  double best_hz = 0;
  for (std::size_t start = 0; start + window <= count; start += window) {
    double sum = 0;
    int crossings = 0;
    std::int16_t previous = 0;
    for (std::size_t i = start; i < start + window; ++i) {
      std::int16_t v = 0;
      std::memcpy(&v, raw.data() + i * 2, 2);
      sum += double(v) * v;
      if (i > start && ((previous < 0) != (v < 0))) ++crossings;
      previous = v;
    }
    const double rms = std::sqrt(sum / window);
    if (rms > best_rms) {
      best_rms = rms;
      best_hz = crossings / 2.0 * 10;
    }
  }
  return {best_rms, best_hz};
}

}  // namespace

TEST(RealDesktop, XfceIsDrawnByProgramsOfItsOwnUserInTheSessionsScope) {
  SKIP_WITHOUT_DESKTOP();
  bt::RealDesktop desktop;

  // The panel is mapped and drawn: its area of the screen is not one colour.
  const auto windows = desktop.mapped_windows();
  const auto panel = std::find_if(windows.begin(), windows.end(), [](const bt::DesktopWindow& w) {
    return w.res_class == "Xfce4-panel" && w.width >= 100;
  });
  ASSERT_NE(panel, windows.end());
  EXPECT_TRUE(desktop.window_mapped("Xfdesktop"));
  const auto picture = desktop.screenshot();
  std::set<std::uint32_t> colours;
  for (int y = panel->y; y < panel->y + static_cast<int>(panel->height); ++y) {
    for (int x = panel->x; x < panel->x + static_cast<int>(panel->width); ++x) colours.insert(picture.at(x, y));
  }
  EXPECT_GT(colours.size(), 10u) << "the panel is not drawn";

  // Every program of the session runs as the desktop user in its scope; the X server is root's,
  // outside it. The authority file is where the display manager keeps it, the user's own.
  const std::set<std::string> expected = {"xfce4-session", "xfwm4",        "xfce4-panel", "xfdesktop",
                                          "xfsettingsd",   "light-locker", "pulseaudio",  "dbus-daemon"};
  std::set<std::string> seen;
  for (pid_t pid : desktop.session_processes()) {
    const std::string name = bt::file_text("/proc/" + std::to_string(pid) + "/comm");
    seen.insert(name.substr(0, name.find('\n')));
    const std::string uid = std::to_string(desktop.uid());
    EXPECT_EQ(status_line(pid, "Uid"), "\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid) << name;
    EXPECT_TRUE(cgroup_path(pid).ends_with("/session-c2.scope")) << name << " " << cgroup_path(pid);
  }
  for (const auto& name : expected) EXPECT_TRUE(seen.contains(name)) << name;
  EXPECT_EQ(desktop.session_environment().at("XAUTHORITY"), desktop.xauthority().string());
  EXPECT_FALSE(desktop.xauthority().string().starts_with(desktop.home().string()));
  struct stat authority {};
  ASSERT_EQ(::stat(desktop.host_path(desktop.xauthority()).c_str(), &authority), 0);
  EXPECT_EQ(authority.st_uid, desktop.uid());
  EXPECT_EQ(authority.st_mode & 0777, 0600u);
  // Only the cookie opens the display: a client without it is refused.
  const auto no_cookie = desktop.run_in_session({"xinput", "list"}, 10s, {{"XAUTHORITY", "/dev/null"}});
  EXPECT_FALSE(no_cookie.ok()) << describe(no_cookie);

  // A keyboard and a pointer device; text copied on the display reads back.
  const auto devices = desktop.run_in_session({"xinput", "list"});
  ASSERT_TRUE(devices.ok()) << describe(devices);
  EXPECT_NE(devices.out.find("slave  keyboard"), std::string::npos) << devices.out;
  EXPECT_NE(devices.out.find("slave  pointer"), std::string::npos) << devices.out;
  const auto copy =
      desktop.run_in_session({"sh", "-c", "printf 'text of the desktop' | xclip -selection clipboard -i"});
  ASSERT_TRUE(copy.ok()) << describe(copy);
  const auto paste = desktop.run_in_session({"xclip", "-selection", "clipboard", "-o"});
  EXPECT_EQ(paste.out, "text of the desktop") << describe(paste);

  // The user's own settings bus answers for the desktop.
  const auto backdrop = desktop.run_in_session({"xfconf-query", "-c", "xfce4-desktop", "-l"});
  EXPECT_TRUE(backdrop.ok()) << describe(backdrop);
  EXPECT_NE(backdrop.out.find("/backdrop/"), std::string::npos) << backdrop.out;
}

TEST(RealDesktop, LogindItsStateFilesAndSdLoginAgreeOnTheSession) {
  SKIP_WITHOUT_DESKTOP();
  bt::RealDesktop desktop;
  const std::string uid = std::to_string(desktop.uid());

  // loginctl, run in the namespace as root, as the machine's tools would.
  const auto shown = desktop.run_as_root({"loginctl", "show-session", "c2"}, desktop.root_environment());
  ASSERT_TRUE(shown.ok()) << describe(shown);
  for (const auto& line :
       std::vector<std::string>{"Name=" + desktop.user_name(), "User=" + uid, "Display=" + desktop.display(),
                                "Active=yes", "Type=x11", "Class=user", "Scope=session-c2.scope", "State=active"}) {
    EXPECT_NE(shown.out.find(line + "\n"), std::string::npos) << line << "\n" << shown.out;
  }

  // A process's session as logind finds it: from its scope, and the caller's own for pid 0.
  const auto panel = desktop.session_process("xfce4-panel");
  ASSERT_TRUE(panel);
  const auto by_pid = desktop.run_as_root(
      {"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.login1", "/org/freedesktop/login1",
       "org.freedesktop.login1.Manager.GetSessionByPID", "uint32:" + std::to_string(*panel)},
      desktop.root_environment());
  EXPECT_NE(by_pid.out.find("object path \"/org/freedesktop/login1/session/c2\""), std::string::npos)
      << describe(by_pid);
  const auto own =
      desktop.run_in_session({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.login1",
                              "/org/freedesktop/login1", "org.freedesktop.login1.Manager.GetSessionByPID", "uint32:0"});
  EXPECT_NE(own.out.find("/org/freedesktop/login1/session/c2"), std::string::npos) << describe(own);
  const auto root_own =
      desktop.run_as_root({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.login1",
                           "/org/freedesktop/login1", "org.freedesktop.login1.Manager.GetSessionByPID", "uint32:0"},
                          desktop.root_environment());
  EXPECT_NE(root_own.err.find("NoSessionForPID"), std::string::npos) << describe(root_own);

  // light-locker holds the sleep delay lock that logind hands out.
  const auto inhibitors = desktop.run_as_root({"systemd-inhibit", "--list", "--no-pager"}, desktop.root_environment());
  EXPECT_NE(inhibitors.out.find("light-locker"), std::string::npos) << describe(inhibitors);
  EXPECT_NE(inhibitors.out.find("sleep"), std::string::npos) << describe(inhibitors);

  // The state files say the same.
  const auto session_file = bt::file_text(desktop.host_path("/run/systemd/sessions/c2"));
  for (const auto& line :
       std::vector<std::string>{"UID=" + uid, "USER=" + desktop.user_name(), "ACTIVE=1", "STATE=active", "TYPE=x11",
                                "CLASS=user", "DISPLAY=" + desktop.display(), "SCOPE=session-c2.scope", "SEAT=seat0"}) {
    EXPECT_NE(session_file.find(line + "\n"), std::string::npos) << line << "\n" << session_file;
  }
  const auto seat_file = bt::file_text(desktop.host_path("/run/systemd/seats/seat0"));
  EXPECT_NE(seat_file.find("ACTIVE=c2\n"), std::string::npos) << seat_file;
  EXPECT_NE(seat_file.find("ACTIVE_UID=" + uid + "\n"), std::string::npos) << seat_file;
  EXPECT_NE(bt::file_text(desktop.host_path("/run/systemd/users/" + uid)).find("SESSIONS=c2\n"), std::string::npos);

  // And so does sd-login, reading them from inside the namespace as the desktop's programs do.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int ns = ::open(("/proc/" + std::to_string(desktop.namespace_holder()) + "/ns/mnt").c_str(), O_RDONLY);
  ASSERT_GE(ns, 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out = "fail";
    char* session = nullptr;
    char* active = nullptr;
    uid_t active_uid = 0;
    uid_t session_uid = 0;
    if (::setns(ns, CLONE_NEWNS) == 0 && sd_pid_get_session(*panel, &session) >= 0 &&
        sd_session_get_uid(session, &session_uid) >= 0 && sd_seat_get_active("seat0", &active, &active_uid) >= 0) {
      out = std::string(session) + " " + std::to_string(session_uid) + " " + active + " " + std::to_string(active_uid) +
            " " + std::to_string(sd_session_is_active(session)) + " " + std::to_string(sd_booted());
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  ::close(ns);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(answer, "c2 " + uid + " c2 " + uid + " 1 1");

  // A change the test makes shows in both at once.
  auto greeter = bt::FakeLogindSession{.name = "c3", .uid = 0, .user_name = "root", .session_class = "greeter"};
  desktop.logind().put_session(greeter);
  desktop.logind().set_active_session("c3");
  EXPECT_NE(bt::file_text(desktop.host_path("/run/systemd/seats/seat0")).find("ACTIVE=c3\n"), std::string::npos);
  const auto seat =
      desktop.run_as_root({"loginctl", "show-seat", "seat0", "-p", "ActiveSession"}, desktop.root_environment());
  EXPECT_EQ(seat.out, "ActiveSession=c3\n") << describe(seat);
  EXPECT_NE(bt::file_text(desktop.host_path("/run/systemd/sessions/c2")).find("ACTIVE=0\nIS_DISPLAY=1\nSTATE=online\n"),
            std::string::npos);
  const auto behind = desktop.run_as_root({"loginctl", "show-session", "c2", "-p", "Active", "-p", "State"},
                                          desktop.root_environment());
  EXPECT_EQ(behind.out, "Active=no\nState=online\n") << describe(behind);
}

TEST(RealDesktop, ATonePlayedByTheUserIsHeardOnTheDefaultSinksMonitor) {
  SKIP_WITHOUT_DESKTOP();
  bt::RealDesktop desktop;
  const auto info = desktop.run_in_session({"pactl", "info"});
  ASSERT_TRUE(info.ok()) << describe(info);
  EXPECT_NE(info.out.find("Server String: " + (desktop.runtime_dir() / "pulse" / "native").string()), std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find(std::string("Default Sink: ") + bt::kDesktopSinkName), std::string::npos) << info.out;

  constexpr int kRate = 48000;
  const fs::path tone = desktop.home() / "tone.wav";
  bt::put_file(tone, tone_wav(440, 1.0, kRate));
  ASSERT_EQ(::chown(tone.c_str(), desktop.uid(), desktop.gid()), 0);
  auto recorder = desktop.start_in_session({"parec", "-d", std::string(bt::kDesktopSinkName) + ".monitor", "--raw",
                                            "--format=s16le", "--rate=" + std::to_string(kRate), "--channels=1",
                                            "--latency-msec=50"});
  ASSERT_TRUE(eventually(
      [&] {
        // The recorder is the only stream that reads from the server.
        return !desktop.run_in_session({"pactl", "list", "short", "source-outputs"}).out.empty();
      },
      10s));
  const auto played = desktop.run_in_session({"paplay", tone.string()});
  ASSERT_TRUE(played.ok()) << describe(played);
  // The monitor hands its data on in fragments, some time after the player is done.
  EXPECT_TRUE(eventually([&] { return loudest_window(recorder->out(), kRate).first > 3000; }, 5s));
  recorder->signal(SIGTERM);
  recorder->wait(5s);
  const auto [rms, hz] = loudest_window(recorder->out(), kRate);
  EXPECT_GT(rms, 3000) << "the monitor heard nothing: " << recorder->err();
  EXPECT_NEAR(hz, 440, 20);

  // Cookie authentication is on: another account gets in with the user's cookie only.
  bt::TempDir elsewhere("brimvale-desktop-root-home");
  const std::map<std::string, std::string> root_env = {
      {"PATH", "/usr/bin:/bin"},
      {"HOME", elsewhere.path().string()},
      {"PULSE_SERVER", "unix:" + (desktop.runtime_dir() / "pulse" / "native").string()}};
  auto with_cookie = root_env;
  with_cookie["PULSE_COOKIE"] = (desktop.home() / ".config" / "pulse" / "cookie").string();
  const auto admitted = desktop.run_as_root({"pactl", "info"}, with_cookie);
  EXPECT_TRUE(admitted.ok()) << describe(admitted);
  auto other_cookie = root_env;
  bt::put_file(elsewhere.path() / "cookie", std::string(256, 'x'));
  other_cookie["PULSE_COOKIE"] = (elsewhere.path() / "cookie").string();
  const auto refused = desktop.run_as_root({"pactl", "info"}, other_cookie);
  EXPECT_FALSE(refused.ok()) << describe(refused);
}

TEST(RealDesktop, LightLockerCoversTheScreenWhenLogindLocksTheSession) {
  SKIP_WITHOUT_DESKTOP();
  bt::RealDesktop desktop;
  EXPECT_FALSE(desktop.window_mapped("Light-locker"));
  const auto locked = desktop.run_as_root({"loginctl", "lock-session", "c2"}, desktop.root_environment());
  ASSERT_TRUE(locked.ok()) << describe(locked);
  EXPECT_EQ(desktop.logind().lock_requests(), std::vector<std::string>{"c2"});
  ASSERT_TRUE(desktop.wait_for_window("Light-locker", 5s)) << desktop.session_output_tail();
  // Its window covers the whole screen: the panel is no longer seen.
  const auto windows = desktop.mapped_windows();
  const auto lock = std::find_if(windows.begin(), windows.end(),
                                 [](const bt::DesktopWindow& w) { return w.res_class == "Light-locker"; });
  ASSERT_NE(lock, windows.end());
  EXPECT_EQ(lock->width, 1280u);
  EXPECT_EQ(lock->height, 800u);
  EXPECT_TRUE(eventually(
      [&] {
        const auto picture = desktop.screenshot();
        return picture.at(5, 5) == 0 && picture.at(1275, 795) == 0;
      },
      5s));
  // As on a real machine, light-locker tells logind nothing (no LockedHint).
  EXPECT_FALSE(desktop.logind().locked_hint("c2"));

  // logind's Unlock takes the cover away.
  const auto unlocked = desktop.run_as_root({"loginctl", "unlock-session", "c2"}, desktop.root_environment());
  ASSERT_TRUE(unlocked.ok()) << describe(unlocked);
  EXPECT_EQ(desktop.logind().unlock_requests(), std::vector<std::string>{"c2"});
  EXPECT_TRUE(eventually([&] { return !desktop.window_mapped("Light-locker"); }, 5s)) << desktop.session_output_tail();

  // The session's own way (xflock4's): the screen saver's Lock on the session bus. light-locker
  // then asks LightDM to lock as well, whose absence it bears.
  const auto by_bus =
      desktop.run_in_session({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.ScreenSaver",
                              "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver.Lock"});
  ASSERT_TRUE(by_bus.ok()) << describe(by_bus);
  EXPECT_TRUE(desktop.wait_for_window("Light-locker", 5s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(desktop.session_process("light-locker").has_value());
  EXPECT_TRUE(desktop.window_mapped("Light-locker"));
}

TEST(RealDesktop, ItsEndLeavesNoProcessCgroupOrFolder) {
  SKIP_WITHOUT_DESKTOP();
  const auto started = std::chrono::steady_clock::now();
  auto desktop = std::make_optional<bt::RealDesktop>();
  const auto up = std::chrono::steady_clock::now();
  auto service = desktop->start_as_root({"sleep", "600"}, desktop->root_environment());
  const auto in_session = desktop->start_in_session({"sleep", "600"});
  auto pids = desktop->session_processes();
  pids.push_back(service->pid());
  pids.push_back(desktop->namespace_holder());
  const fs::path cgroup = desktop->session_cgroup();
  const fs::path run = desktop->log_dir().parent_path();
  const fs::path home = desktop->home();
  service.reset();
  desktop.reset();
  const auto down = std::chrono::steady_clock::now();
  for (pid_t pid : pids) EXPECT_FALSE(alive(pid)) << pid;
  EXPECT_FALSE(fs::exists(cgroup));
  EXPECT_FALSE(fs::exists(cgroup.parent_path()));
  EXPECT_FALSE(fs::exists(run));
  EXPECT_FALSE(fs::exists(home));
  std::cerr << "start " << std::chrono::duration_cast<std::chrono::milliseconds>(up - started).count()
            << " ms, teardown " << std::chrono::duration_cast<std::chrono::milliseconds>(down - up).count() << " ms\n";
}

TEST(RealDesktop, ATestKilledWithItsDesktopUpLeavesNothingRunning) {
  SKIP_WITHOUT_DESKTOP();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t test = ::fork();
  if (test == 0) {
    // The test process to be killed: it reports its desktop, then waits for its end.
    ::close(fds[0]);
    try {
      bt::RealDesktop desktop;
      std::string report = desktop.session_cgroup().string() + "\n" + desktop.log_dir().parent_path().string() + "\n" +
                           std::to_string(desktop.namespace_holder());
      for (pid_t pid : desktop.session_processes()) report += " " + std::to_string(pid);
      report += "\n";
      (void)!::write(fds[1], report.data(), report.size());
      ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  while (std::count(report.begin(), report.end(), '\n') < 3) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const auto killed = std::chrono::steady_clock::now();
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  std::istringstream lines(report);
  std::string cgroup, run, pid_line;
  ASSERT_TRUE(std::getline(lines, cgroup) && std::getline(lines, run) && std::getline(lines, pid_line)) << report;
  std::vector<pid_t> pids;
  std::istringstream pid_list(pid_line);
  for (pid_t pid; pid_list >> pid;) pids.push_back(pid);
  ASSERT_GT(pids.size(), 5u);
  EXPECT_TRUE(eventually(
      [&] { return std::none_of(pids.begin(), pids.end(), alive) && !fs::exists(cgroup) && !fs::exists(run); }, 20s))
      << report;
  std::cerr << "cleaned up "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms after the test process was killed\n";
}
