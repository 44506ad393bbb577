#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "brimvale/base/error.hpp"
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

// XTest's devices are named "<master name> XTEST pointer|keyboard" by the server.
bool is_xtest_name(std::string_view name) { return name.find("XTEST") != std::string_view::npos; }

class XSession {
 public:
  explicit XSession(const std::string& display) : display_(xlib::open_display(display)) {
    if (display_ == nullptr) throw Error(fmt::format("open X display {}", display.empty() ? "$DISPLAY" : display));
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

class XInputBlocker final : public InputDeviceBlocker {
 public:
  explicit XInputBlocker(std::string display) : display_(std::move(display)) {}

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
      for (const auto& device : x.devices()) {
        if (device.xtest || !device.enabled) continue;
        x.set_enabled(device.id, false);
        done.push_back(device.id);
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
    if (first) throw *first;
  }

 private:
  std::string display_;
  std::mutex mutex_;
  std::unique_ptr<XSession> x_;
  std::vector<int> disabled_;  // the devices this blocker disabled; they were enabled before
};

}  // namespace

std::unique_ptr<InputDeviceBlocker> make_x_input_blocker(std::string display) {
  return std::make_unique<XInputBlocker>(std::move(display));
}

std::vector<XInputDeviceState> x_input_devices(const std::string& display) { return XSession(display).devices(); }

}  // namespace brimvale::platform
