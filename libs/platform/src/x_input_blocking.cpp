#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/input_blocking.hpp"
#include "brimvale/xlib/x_errors.hpp"

// X last: its macros (None, Bool, Status) clash with names in our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace brimvale::platform {
namespace {

constexpr std::string_view kBlockLogTarget = "brimvale_platform::input_blocking";

// What the blocker writes to its restore watch when it has unblocked by itself.
constexpr char kWatchReleased = 'r';
// How many times a block goes over the devices that are still enabled before it gives up.
constexpr int kBlockPasses = 3;

extern "C" char** environ;

// The signals the restore watch ignores: a terminal's and a group's, and those a service stop
// sends to every process of the service's cgroup before its final kill.
constexpr int kWatchIgnoredSignals[] = {SIGINT, SIGHUP, SIGPIPE, SIGTERM, SIGQUIT};

sigset_t watch_ignored_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kWatchIgnoredSignals) sigaddset(&set, sig);
  return set;
}

// XTest's devices are named "<master name> XTEST pointer|keyboard" by the server.
bool is_xtest_name(std::string_view name) { return name.find("XTEST") != std::string_view::npos; }

class XSession {
 public:
  explicit XSession(const std::string& display) : display_(xlib::open_display(display)) {
    if (display_ == nullptr) throw Error(fmt::format("open X display {}", display.empty() ? "(none named)" : display));
    // A lost server must not end the process; it only marks the connection dead.
    XSetIOErrorExitHandler(
        display_, [](Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, dead_.get());
    int opcode = 0;
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 0;
    if (!XQueryExtension(display_, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success) {
      XCloseDisplay(display_);
      throw Error(fmt::format("XInput 2 is not available on {}", display));
    }
    enabled_atom_ = XInternAtom(display_, "Device Enabled", False);
  }
  ~XSession() { XCloseDisplay(display_); }
  bool dead() const noexcept { return dead_->load(); }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  std::vector<XInputDeviceState> devices() {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(display_, XIAllDevices, &count);
    if (info == nullptr) throw Error("XIQueryDevice failed");
    std::vector<XInputDeviceState> out;
    for (int i = 0; i < count; ++i) {
      const XIDeviceInfo& d = info[i];
      if (d.use != XISlavePointer && d.use != XISlaveKeyboard && d.use != XIFloatingSlave) continue;
      const std::string name = d.name != nullptr ? d.name : "";
      out.push_back(XInputDeviceState{d.deviceid, name, is_xtest_name(name), d.enabled != 0});
    }
    XIFreeDeviceInfo(info);
    return out;
  }

  // Sets the device's "Device Enabled" property; throws with the X error when refused.
  void set_enabled(int device, bool enabled) {
    xlib::XErrorTrap trap;
    unsigned char value = enabled ? 1 : 0;
    XIChangeProperty(display_, device, enabled_atom_, XA_INTEGER, 8, PropModeReplace, &value, 1);
    if (const int code = trap.sync_error(display_); code != 0) {
      throw Error(fmt::format("{} input device {}", enabled ? "enable" : "disable", device),
                  std::make_exception_ptr(Error(xlib::x_error_text(display_, code))));
    }
  }

 private:
  std::unique_ptr<std::atomic<bool>> dead_ = std::make_unique<std::atomic<bool>>(false);
  Display* display_;
  Atom enabled_atom_ = 0;
};

// The restore watch of one block: a process of its own that holds the read end of a pipe whose
// write end only this process has.
class RestoreWatch {
 public:
  // Starts `program` as the watch of `devices` on `display`. Throws Error when it cannot.
  RestoreWatch(const std::filesystem::path& program, const std::string& display, const std::vector<int>& devices) {
    int ends[2] = {-1, -1};
    // Close-on-exec: no other child of this process may keep the pipe open after it ends.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw Error(fmt::format("pipe: {}", std::strerror(errno)));
    UniqueFd read_end(ends[0]);
    write_end_ = UniqueFd(ends[1]);
    std::vector<std::string> args{program.string(), std::string(kInputRestoreWatchArg), display};
    for (const int id : devices) args.push_back(std::to_string(id));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), 0);
    // A session of its own: a signal for the blocker's process group never reaches the watch.
    // A stop's signals are held back from its first instruction until it ignores them.
    sigset_t held = watch_ignored_signals();
    posix_spawnattr_setsigmask(&attributes, &held);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
      throw Error(fmt::format("start the input restore watch {}: {}", program.string(), std::strerror(failed)));
    }
  }
  // Dropped without release(): the watch sees the pipe end and restores the devices.
  ~RestoreWatch() {
    write_end_.reset();
    reap();
  }
  RestoreWatch(const RestoreWatch&) = delete;
  RestoreWatch& operator=(const RestoreWatch&) = delete;

  // The blocker has unblocked: the watch ends without touching the devices.
  void release() {
    const char released = kWatchReleased;
    ssize_t n = 0;
    do {
      n = ::write(write_end_.get(), &released, 1);
    } while (n < 0 && errno == EINTR);
    write_end_.reset();
    reap();
  }

 private:
  void reap() {
    if (pid_ <= 0) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  UniqueFd write_end_;
  pid_t pid_ = -1;
};

class XInputBlocker final : public InputDeviceBlocker {
 public:
  XInputBlocker(std::string display, std::filesystem::path watch_program)
      : display_(std::move(display)), watch_program_(std::move(watch_program)) {}

  // One connection for the blocker's life (reopened after a failure): opening and closing
  // connections while other threads use X extensions races inside the extension libraries.
  XSession& session() {
    if (x_ && x_->dead()) x_.reset();
    if (!x_) x_ = std::make_unique<XSession>(display_);
    return *x_;
  }

  void block() override {
    std::lock_guard lock(mutex_);
    if (!disabled_.empty()) return;
    XSession& x = session();
    std::vector<int> done;
    try {
      // Success only when the server says so: a device that is still (or again, or newly)
      // enabled after a pass is taken in the next one, and one that stays enabled fails the block.
      for (int pass = 0;; ++pass) {
        std::vector<XInputDeviceState> enabled;
        for (const auto& device : x.devices()) {
          if (!device.xtest && device.enabled) enabled.push_back(device);
        }
        if (enabled.empty()) break;
        if (pass == kBlockPasses) {
          throw Error(fmt::format("input device {} ({}) is still enabled", enabled.front().id, enabled.front().name));
        }
        for (const auto& device : enabled) {
          x.set_enabled(device.id, false);
          if (std::find(done.begin(), done.end(), device.id) == done.end()) done.push_back(device.id);
        }
      }
    } catch (...) {
      for (const int id : done) {
        try {
          x.set_enabled(id, true);
        } catch (const std::exception& e) {
          BV_LOG_WARN(kBlockLogTarget, "re-enabling an input device failed", log::field("device", id),
                      log::error_field("error", e));
        }
      }
      throw;
    }
    if (!done.empty() && !watch_program_.empty()) {
      try {
        watch_ = std::make_unique<RestoreWatch>(watch_program_, display_, done);
      } catch (...) {
        // A block that could outlive this process is no block to leave in place.
        for (const int id : done) {
          try {
            x.set_enabled(id, true);
          } catch (const std::exception& e) {
            BV_LOG_WARN(kBlockLogTarget, "re-enabling an input device failed", log::field("device", id),
                        log::error_field("error", e));
          }
        }
        throw;
      }
    }
    disabled_ = std::move(done);
  }

  void unblock() override {
    std::lock_guard lock(mutex_);
    if (disabled_.empty()) return;
    std::vector<int> devices = std::exchange(disabled_, {});
    XSession& x = session();
    std::optional<Error> first;
    for (const int id : devices) {
      try {
        x.set_enabled(id, true);
      } catch (const Error& e) {
        if (!first) first = e;
      }
    }
    // Success only when the server says so: every device restored is enabled now (one that
    // went away meanwhile has nothing to restore).
    if (!first) {
      try {
        for (const auto& device : x.devices()) {
          if (!device.enabled && std::find(devices.begin(), devices.end(), device.id) != devices.end()) {
            first = Error(fmt::format("input device {} ({}) is still disabled", device.id, device.name));
            break;
          }
        }
      } catch (const Error& e) {
        first = e;
      }
    }
    if (first) {
      // The watch stays: it restores the devices when this process ends.
      throw *first;
    }
    if (watch_) std::exchange(watch_, nullptr)->release();
  }

 private:
  std::string display_;
  std::filesystem::path watch_program_;
  std::mutex mutex_;
  std::unique_ptr<XSession> x_;
  std::vector<int> disabled_;  // the devices this blocker disabled; they were enabled before
  std::unique_ptr<RestoreWatch> watch_;  // while devices are disabled, when a watch program is set
};

}  // namespace

std::unique_ptr<InputDeviceBlocker> make_x_input_blocker(std::string display, std::filesystem::path watch_program) {
  return std::make_unique<XInputBlocker>(std::move(display), std::move(watch_program));
}

int run_input_restore_watch(std::span<const std::string> args) {
  if (args.size() < 2 || args[0] != kInputRestoreWatchArg) {
    std::fputs("input restore watch: wrong arguments\n", stderr);
    return 2;
  }
  std::vector<int> devices;
  for (const std::string& text : args.subspan(2)) {
    int id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size()) {
      std::fputs("input restore watch: wrong arguments\n", stderr);
      return 2;
    }
    devices.push_back(id);
  }
  // Terminal and group signals are not for the watch, and neither are a service stop's, which
  // reach every process of the service's cgroup (the hung agent's watch too) before the final
  // kill: only the end of its input, once the agent is gone, ends it. The blocker started it
  // with them held back, so one that came meanwhile is dropped here, not acted on.
  for (const int sig : kWatchIgnoredSignals) ::signal(sig, SIG_IGN);
  const sigset_t ignored = watch_ignored_signals();
  ::sigprocmask(SIG_UNBLOCK, &ignored, nullptr);
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(0, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && byte == kWatchReleased) return 0;
  // The blocking process ended without unblocking: local input comes back.
  int status = 0;
  try {
    XSession x(args[1]);
    for (const int id : devices) {
      try {
        x.set_enabled(id, true);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "input restore watch: %s\n", describe(e).c_str());
        status = 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "input restore watch: %s\n", describe(e).c_str());
    status = 1;
  }
  return status;
}

std::vector<XInputDeviceState> x_input_devices(const std::string& display) { return XSession(display).devices(); }

}  // namespace brimvale::platform
