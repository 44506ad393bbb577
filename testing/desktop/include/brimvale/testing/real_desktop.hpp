#pragma once
// A real desktop for system tests: Debian's Xfce session (xfce4-session, xfwm4, xfce4-panel,
// xfdesktop, xfsettingsd and the autostart programs, light-locker among them) with the user's
// PulseAudio, run as a desktop user made for the run, as a display manager starts it:
//
// - a private mount namespace (held by a process of its own) in which /etc/passwd and /etc/group
//   hold the desktop user, /run/systemd is logind's (sd_booted, the state files FakeLogind
//   keeps), /run/user holds the user's runtime folder and /run/dbus/system_bus_socket is the
//   private system bus; the desktop's programs and the programs a test starts run in it;
// - Xvfb as root with a cookie, its authority file where a display manager keeps it
//   (/run/user/<uid>/gdm/Xauthority), not in the user's home;
// - the session's processes in a cgroup2 scope named as logind names it
//   (<cgroup2 mount>/brimvale-test-<pid>.slice/session-<name>.scope), the user's session bus at
//   /run/user/<uid>/bus, PulseAudio with a null sink (kDesktopSinkName) as the default sink on
//   the default socket /run/user/<uid>/pulse/native with cookie authentication
//   (~/.config/pulse/cookie), and xfce4-session starting a returning user's saved session (a
//   first login's would hold the autostart programs back 10 s);
// - FakeLogind on a PrivateSystemBus serving the session (active on seat0) and writing logind's
//   state files.
//
// Everything lives under one temporary folder; nothing is written into the machine's own /etc,
// /run, /var or home folders. The constructor returns once the desktop is up (the panel's window
// mapped and drawn, xfdesktop and light-locker running, light-locker on the session bus,
// PulseAudio answering); each step is bounded by RealDesktopOptions::step_limit and a step that fails
// throws std::runtime_error naming the step, with the tail of the session's output. The
// destructor kills every process of the session's scope, of the root programs' cgroup and of
// the namespace, reaps them and removes the cgroups and the folder; a process of the run's own
// watches the test process and does the same when the test dies without it.
//
// Root's tests only: unavailable_reason() says why the desktop cannot run here (skip with it).
// Not thread-safe: one thread drives the object (the FakeLogind it hands out is thread-safe).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/testing/fake_logind.hpp"
#include "brimvale/testing/temp_dir.hpp"

namespace brimvale::testing {

// The user's sound output: a null sink, so its monitor source ("<name>.monitor") hears what
// the session plays.
inline constexpr const char* kDesktopSinkName = "desktop_speakers";

struct RealDesktopOptions {
  // The console session's logind id; logind's ids are strings ("c2", "7"), not "1".
  std::string session_name = "c2";
  // Bounds each step of the start (and each wait the object offers).
  std::chrono::seconds step_limit{30};
  int width = 1280;
  int height = 800;
};

// A program started into the desktop's namespace. Its standard output and error go to files in
// the run's log folder. The destructor kills it (SIGKILL) when it still runs, and reaps it.
// The object must go before the RealDesktop that made it.
class DesktopProgram {
 public:
  DesktopProgram(pid_t pid, std::filesystem::path out, std::filesystem::path err);
  ~DesktopProgram();
  DesktopProgram(const DesktopProgram&) = delete;
  DesktopProgram& operator=(const DesktopProgram&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Whether it still runs (reaps it when it ended).
  bool running();
  // The exit status, or -signal when a signal ended it; nullopt when it runs on past `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string out() const;
  std::string err() const;
  const std::filesystem::path& out_path() const { return out_; }
  const std::filesystem::path& err_path() const { return err_; }

 private:
  pid_t pid_;
  std::filesystem::path out_;
  std::filesystem::path err_;
  std::optional<int> status_;
};

struct DesktopRunResult {
  // The exit status, or -signal when a signal ended it; nullopt: it ran past its limit and was
  // killed.
  std::optional<int> status;
  std::string out;
  std::string err;
  bool ok() const { return status == 0; }
};

// A picture of the screen, 3 bytes a pixel (red, green, blue), rows top to bottom.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
  // 0xRRGGBB at (x, y).
  std::uint32_t at(int x, int y) const;
  // Writes it as a PNG (to look at a failing run); throws std::runtime_error when it cannot.
  void write_png(const std::filesystem::path& path) const;
};

// A viewable window of the display: a top-level window or a child of one (window managers
// reparent), with its WM_CLASS texts and title (_NET_WM_NAME, else WM_NAME).
struct DesktopWindow {
  std::uint32_t id = 0;
  std::string res_name;
  std::string res_class;
  std::string title;
  int x = 0;  // in root coordinates
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

class RealDesktop {
 public:
  // Why the desktop cannot run here (not root, a program missing, no cgroup2 mount); none when
  // it can.
  static std::optional<std::string> unavailable_reason();

  // Brings the desktop up; throws std::runtime_error naming the step that failed.
  explicit RealDesktop(RealDesktopOptions options = {});
  ~RealDesktop();
  RealDesktop(const RealDesktop&) = delete;
  RealDesktop& operator=(const RealDesktop&) = delete;

  // The desktop user: a free uid >= 20000 and a free name chosen for the run, its own group,
  // shell /bin/sh, a private home (0700, its own).
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& user_name() const { return user_name_; }
  // The same path inside the namespace and outside it.
  const std::filesystem::path& home() const { return home_; }

  const std::string& display() const { return display_; }  // ":N"
  // Where the session's X server keeps the user's authority file, as seen in the namespace
  // (/run/user/<uid>/gdm/Xauthority); host_path() gives it outside.
  const std::filesystem::path& xauthority() const { return xauthority_; }
  const std::string& session_name() const { return options_.session_name; }
  // "unix:path=/run/user/<uid>/bus"
  const std::string& session_bus_address() const { return session_bus_address_; }
  // /run/user/<uid>, as seen in the namespace.
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  // The environment the session's own programs have (what xfce4-session was given), as LightDM,
  // Debian's display manager for Xfce, gives it: DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS,
  // XDG_RUNTIME_DIR, XDG_CURRENT_DESKTOP=XFCE, XDG_SESSION_DESKTOP=xfce, XDG_SESSION_TYPE=x11,
  // XDG_SESSION_CLASS=user, XDG_SESSION_ID=<name>, XDG_SEAT=seat0, XDG_SEAT_PATH and
  // XDG_SESSION_PATH (LightDM's objects; light-locker will not start without them),
  // DESKTOP_SESSION=xfce, GDMSESSION=xfce, LANG=C.UTF-8, HOME, USER, LOGNAME, SHELL, PATH. No
  // DBUS_SYSTEM_BUS_ADDRESS: in the namespace /run/dbus/system_bus_socket is the private bus.
  std::map<std::string, std::string> session_environment() const;

  const PrivateSystemBus& system_bus() const { return *system_bus_; }
  FakeLogind& logind() { return *logind_; }

  // The process that holds the namespace: /proc/<pid>/ns/mnt is the namespace, for programs a
  // test starts otherwise (setns, nsenter --mount=...).
  pid_t namespace_holder() const { return holder_pid_; }
  // Where a path of the namespace is seen from the test process: the namespace's private
  // /etc/passwd, /etc/group, /run/systemd, /run/user and /run/dbus map into the run's folder,
  // any other path is itself.
  std::filesystem::path host_path(const std::filesystem::path& in_namespace) const;
  // The run's folder of logs: each program's output, the session's (session.log).
  const std::filesystem::path& log_dir() const { return log_dir_; }
  // The last `bytes` of the session's output (xfce4-session and what it started).
  std::string session_output_tail(std::size_t bytes = 4000) const;

  // The session's cgroup folder (…/brimvale-test-<pid>.slice/session-<name>.scope).
  const std::filesystem::path& session_cgroup() const { return session_cgroup_; }
  // The processes of the session's scope now.
  std::vector<pid_t> session_processes() const;
  // A process of the session's scope whose name (/proc/<pid>/comm) is `comm`.
  std::optional<pid_t> session_process(const std::string& comm) const;

  // Starts a program in the namespace as root with exactly `env`, as a service's unit starts
  // it (typically DBUS_SYSTEM_BUS_ADDRESS = system_bus().address(), PATH, and the test's own
  // variables), in a cgroup of the root programs (…/brimvale-test-<pid>.slice/brimvale-root.service),
  // in a process session of its own, working folder "/". argv[0] without a slash is looked up
  // in env's PATH. Throws std::runtime_error when it cannot be started.
  std::unique_ptr<DesktopProgram> start_as_root(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env);
  // Starts a program in the namespace as the desktop user, inside the session's scope, with
  // session_environment() and `extra_env` over it, working folder home().
  std::unique_ptr<DesktopProgram> start_in_session(const std::vector<std::string>& argv,
                                                   const std::map<std::string, std::string>& extra_env = {});
  // Runs a program as start_in_session does to its end (paplay, pactl, xclip, xinput,
  // xfconf-query, dbus-send), killed when it runs past `limit`.
  DesktopRunResult run_in_session(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10),
                                  const std::map<std::string, std::string>& extra_env = {});
  // Runs a program as start_as_root does to its end (loginctl show-session c2).
  DesktopRunResult run_as_root(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The environment of a root program that reaches the private system bus: DBUS_SYSTEM_BUS_ADDRESS
  // and a PATH of the system's folders.
  std::map<std::string, std::string> root_environment() const;

  // The screen as it is now (the test's own X connection, with the session's cookie).
  RgbImage screenshot() const;
  // The viewable windows now, top-level windows and their children, bottom-most first.
  std::vector<DesktopWindow> mapped_windows() const;
  // Whether a viewable window's WM_CLASS name or class, or its title, is `name`.
  bool window_mapped(const std::string& name) const;
  // Waits (up to `limit`, default the step limit) until window_mapped(name); false when it ran out.
  bool wait_for_window(const std::string& name, std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

  struct XConnection;

 private:
  void start();
  void stop();
  void write_saved_session();
  // Starts a daemon that writes a line on descriptor 3 once it serves (Xvfb's display number,
  // dbus-daemon's address) and returns the line; fails `step` when none comes in time.
  std::string start_and_read_line(const std::string& step, const std::vector<std::string>& argv,
                                  const std::map<std::string, std::string>& env, bool as_user,
                                  const std::filesystem::path& cgroup, const std::filesystem::path& log);
  pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool as_user,
              const std::filesystem::path& cgroup, const std::filesystem::path& out, const std::filesystem::path& err,
              int report_fd = -1);
  std::unique_ptr<DesktopProgram> start_program(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env, bool as_user,
                                                const std::filesystem::path& cgroup);
  std::string log_name(const std::vector<std::string>& argv);
  [[noreturn]] void fail(const std::string& step, const std::string& why) const;

  RealDesktopOptions options_;
  TempDir run_;
  std::filesystem::path log_dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string user_name_;
  std::filesystem::path home_;
  std::filesystem::path runtime_dir_;
  std::filesystem::path xauthority_;
  std::string display_;
  std::string session_bus_address_;
  std::string cookie_;  // the X cookie's bytes
  std::filesystem::path slice_cgroup_;
  std::filesystem::path session_cgroup_;
  std::filesystem::path root_cgroup_;
  std::filesystem::path dm_cgroup_;
  bool system_bus_socket_in_run_dbus_ = false;
  pid_t holder_pid_ = -1;
  int holder_control_fd_ = -1;  // the holder cleans up when this closes
  int namespace_fd_ = -1;
  int uid_lock_fd_ = -1;             // keeps the uid from another run at the same time
  std::vector<pid_t> own_children_;  // the desktop's own processes this object reaps
  pid_t session_pid_ = -1;
  int log_count_ = 0;
  std::unique_ptr<PrivateSystemBus> system_bus_;
  std::unique_ptr<FakeLogind> logind_;
  mutable std::unique_ptr<XConnection> x_;  // the test's own connection, made at first use
};

}  // namespace brimvale::testing
