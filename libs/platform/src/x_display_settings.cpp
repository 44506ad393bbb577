#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <memory>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/display_settings.hpp"
#include "brimvale/xlib/x_errors.hpp"
#include "desktop_wallpaper.hpp"

// X last: its macros (None, Bool, Status) clash with names in our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace brimvale::platform {
namespace {

constexpr const char* kRootPixmapProperty = "_XROOTPMAP_ID";
constexpr std::string_view kRootPixmapPrefix = "root-pixmap ";

// The settings' one connection (reopened after a loss): opening and closing connections while
// other threads use X extensions races inside the extension libraries.
class RandrLink {
 public:
  explicit RandrLink(const std::string& name) : display_(xlib::open_display(name)) {
    if (display_ == nullptr) throw Error(fmt::format("open X display {}", name.empty() ? "(none named)" : name));
    XSetIOErrorExitHandler(
        display_, [](Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }, dead_.get());
    int event = 0;
    int error = 0;
    if (!XRRQueryExtension(display_, &event, &error)) {
      XCloseDisplay(display_);
      throw Error(fmt::format("XRandR is not available on {}", name));
    }
  }
  ~RandrLink() { XCloseDisplay(display_); }
  RandrLink(const RandrLink&) = delete;
  RandrLink& operator=(const RandrLink&) = delete;
  Display* get() const noexcept { return display_; }
  bool dead() const noexcept { return dead_->load(); }

 private:
  std::unique_ptr<std::atomic<bool>> dead_ = std::make_unique<std::atomic<bool>>(false);
  Display* display_;
};

// The screen's RandR resources as they are now, for one call.
class RandrSession {
 public:
  explicit RandrSession(RandrLink& link) : display_(link.get()) {
    root_ = DefaultRootWindow(display_);
    resources_ = XRRGetScreenResourcesCurrent(display_, root_);
    if (resources_ == nullptr) throw Error("XRRGetScreenResourcesCurrent failed");
  }
  ~RandrSession() { XRRFreeScreenResources(resources_); }
  RandrSession(const RandrSession&) = delete;
  RandrSession& operator=(const RandrSession&) = delete;

  struct Target {
    std::string output_name;
    RROutput output = 0;
    RRCrtc crtc = 0;
  };

  // The output of a monitor or output name (none: the primary output, else the first lit one).
  Target find(const std::optional<std::string>& wanted) {
    RROutput chosen = 0;
    if (wanted) {
      int count = 0;
      XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &count);
      for (int i = 0; monitors != nullptr && i < count && chosen == 0; ++i) {
        char* name = XGetAtomName(display_, monitors[i].name);
        if (name != nullptr && *wanted == name && monitors[i].noutput > 0) chosen = monitors[i].outputs[0];
        if (name != nullptr) XFree(name);
      }
      if (monitors != nullptr) XRRFreeMonitors(monitors);
      for (int i = 0; i < resources_->noutput && chosen == 0; ++i) {
        if (output_name(resources_->outputs[i]) == *wanted) chosen = resources_->outputs[i];
      }
      if (chosen == 0) throw Error(fmt::format("no display named {}", *wanted));
    } else {
      chosen = XRRGetOutputPrimary(display_, root_);
      for (int i = 0; i < resources_->noutput && chosen == 0; ++i) {
        if (crtc_of(resources_->outputs[i]) != 0) chosen = resources_->outputs[i];
      }
      if (chosen == 0) throw Error("no primary display");
    }
    const RRCrtc crtc = crtc_of(chosen);
    if (crtc == 0) throw Error(fmt::format("display {} is not lit", output_name(chosen)));
    return Target{output_name(chosen), chosen, crtc};
  }

  DisplayResolution crtc_size(RRCrtc crtc) {
    XRRCrtcInfo* info = XRRGetCrtcInfo(display_, resources_, crtc);
    if (info == nullptr) throw Error("XRRGetCrtcInfo failed");
    const DisplayResolution size{info->width, info->height};
    XRRFreeCrtcInfo(info);
    return size;
  }

  RRMode crtc_mode(RRCrtc crtc) {
    XRRCrtcInfo* info = XRRGetCrtcInfo(display_, resources_, crtc);
    if (info == nullptr) throw Error("XRRGetCrtcInfo failed");
    const RRMode mode = info->mode;
    XRRFreeCrtcInfo(info);
    return mode;
  }

  // The first mode of that size the output offers; 0 for none.
  RRMode mode_of_size(RROutput output, std::uint32_t width, std::uint32_t height) {
    XRROutputInfo* info = XRRGetOutputInfo(display_, resources_, output);
    if (info == nullptr) return 0;
    RRMode found = 0;
    for (int i = 0; i < info->nmode && found == 0; ++i) {
      for (int j = 0; j < resources_->nmode; ++j) {
        const XRRModeInfo& m = resources_->modes[j];
        if (m.id == info->modes[i] && m.width == width && m.height == height) {
          found = m.id;
          break;
        }
      }
    }
    XRRFreeOutputInfo(info);
    return found;
  }

  // Shows `mode` on the crtc, growing the screen first or shrinking it after as needed.
  void apply(RRCrtc crtc, RRMode mode) {
    const XRRModeInfo* m = nullptr;
    for (int j = 0; j < resources_->nmode; ++j) {
      if (resources_->modes[j].id == mode) m = &resources_->modes[j];
    }
    if (m == nullptr) throw DisplayModeRefused(kDisplayChangeBadMode, "mode not known to the screen");
    XRRCrtcInfo* info = XRRGetCrtcInfo(display_, resources_, crtc);
    if (info == nullptr) throw DisplayModeRefused(kDisplayChangeFailed, "XRRGetCrtcInfo failed");
    const auto [need_w, need_h] = extent_with(crtc, info->x, info->y, m->width, m->height);
    const int screen = DefaultScreen(display_);
    const int cur_w = DisplayWidth(display_, screen);
    const int cur_h = DisplayHeight(display_, screen);
    xlib::XErrorTrap trap;
    if (need_w > cur_w || need_h > cur_h) set_screen_size(std::max(need_w, cur_w), std::max(need_h, cur_h));
    const Status status = XRRSetCrtcConfig(display_, resources_, crtc, CurrentTime, info->x, info->y, mode,
                                           info->rotation, info->outputs, info->noutput);
    XRRFreeCrtcInfo(info);
    if (status != RRSetConfigSuccess) {
      throw DisplayModeRefused(kDisplayChangeFailed, fmt::format("XRRSetCrtcConfig returned {}", status));
    }
    set_screen_size(need_w, need_h);
    if (const int code = trap.sync_error(display_); code != 0) {
      throw DisplayModeRefused(kDisplayChangeFailed, xlib::x_error_text(display_, code));
    }
  }

 private:
  std::string output_name(RROutput output) {
    XRROutputInfo* info = XRRGetOutputInfo(display_, resources_, output);
    if (info == nullptr) return {};
    std::string name(info->name, static_cast<std::size_t>(info->nameLen));
    XRRFreeOutputInfo(info);
    return name;
  }

  RRCrtc crtc_of(RROutput output) {
    XRROutputInfo* info = XRRGetOutputInfo(display_, resources_, output);
    if (info == nullptr) return 0;
    const RRCrtc crtc = info->crtc;
    XRRFreeOutputInfo(info);
    return crtc;
  }

  // The screen size that holds every lit crtc, with `crtc` at the new size.
  std::pair<int, int> extent_with(RRCrtc crtc, int x, int y, unsigned width, unsigned height) {
    int w = x + static_cast<int>(width);
    int h = y + static_cast<int>(height);
    for (int i = 0; i < resources_->ncrtc; ++i) {
      if (resources_->crtcs[i] == crtc) continue;
      XRRCrtcInfo* info = XRRGetCrtcInfo(display_, resources_, resources_->crtcs[i]);
      if (info == nullptr) continue;
      if (info->mode != 0) {
        w = std::max(w, info->x + static_cast<int>(info->width));
        h = std::max(h, info->y + static_cast<int>(info->height));
      }
      XRRFreeCrtcInfo(info);
    }
    return {w, h};
  }

  void set_screen_size(int width, int height) {
    const int screen = DefaultScreen(display_);
    // Keep the physical size's pixel density.
    const double mm_per_px_w = DisplayWidthMM(display_, screen) / static_cast<double>(DisplayWidth(display_, screen));
    const double mm_per_px_h =
        DisplayHeightMM(display_, screen) / static_cast<double>(DisplayHeight(display_, screen));
    XRRSetScreenSize(display_, root_, width, height, std::max(1, static_cast<int>(width * mm_per_px_w)),
                     std::max(1, static_cast<int>(height * mm_per_px_h)));
  }

  Display* display_;
  Window root_ = 0;
  XRRScreenResources* resources_ = nullptr;
};

class XDisplaySettings final : public DisplaySettings {
 public:
  XDisplaySettings(std::string display, CommandRunner& commands, WallpaperDesktop desktop)
      : display_(std::move(display)), commands_(commands), desktop_(desktop) {}

  DisplayResolution current_mode(const std::optional<std::string>& display) override {
    std::lock_guard lock(mutex_);
    RandrSession x(link());
    return x.crtc_size(x.find(display).crtc);
  }

  void change_mode(const std::optional<std::string>& display, std::uint32_t width, std::uint32_t height) override {
    std::lock_guard lock(mutex_);
    RandrSession x(link());
    const auto target = x.find(display);
    const RRMode mode = x.mode_of_size(target.output, width, height);
    if (mode == 0) {
      throw DisplayModeRefused(kDisplayChangeBadMode,
                               fmt::format("{} offers no {}x{} mode", target.output_name, width, height));
    }
    // The mode before the first change is the one a restore returns to.
    const RRMode before = x.crtc_mode(target.crtc);
    x.apply(target.crtc, mode);
    kept_.emplace(target.output_name, before);
  }

  void restore_mode(const std::optional<std::string>& display) override {
    std::lock_guard lock(mutex_);
    RandrSession x(link());
    const auto target = x.find(display);
    const auto it = kept_.find(target.output_name);
    if (it == kept_.end()) return;
    x.apply(target.crtc, it->second);
    kept_.erase(it);
  }

  std::string wallpaper() override {
    if (desktop_ != WallpaperDesktop::BareX) return read_desktop_wallpaper(desktop_, commands_);
    std::lock_guard lock(mutex_);
    return root_wallpaper();
  }

  void set_wallpaper(const std::string& saved) override {
    if (desktop_ != WallpaperDesktop::BareX) return apply_desktop_wallpaper(desktop_, commands_, saved);
    std::lock_guard lock(mutex_);
    set_root_wallpaper(saved);
  }

 private:
  RandrLink& link() {
    if (link_ && link_->dead()) link_.reset();
    if (!link_) link_ = std::make_unique<RandrLink>(display_);
    return *link_;
  }

  // A bare X session's wallpaper is the root window's background pixmap, which setters such as
  // feh or xsetroot keep alive and name in _XROOTPMAP_ID (compositors read it there). What is
  // saved is that pixmap's id ("root-pixmap 0x…"); "" when the root shows no pixmap.
  std::string root_wallpaper() {
    Display* display = link().get();
    const Atom property = XInternAtom(display, kRootPixmapProperty, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_PIXMAP, &type, &format,
                           &count, &after, &data) != Success) {
      throw Error("read the root window's _XROOTPMAP_ID");
    }
    std::string saved;
    if (data != nullptr && type == XA_PIXMAP && format == 32 && count == 1) {
      saved = fmt::format("{}{:#x}", kRootPixmapPrefix, *reinterpret_cast<const unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return saved;
  }

  void set_root_wallpaper(const std::string& saved) {
    Display* display = link().get();
    const Window root = DefaultRootWindow(display);
    const std::array<Atom, 2> properties{XInternAtom(display, kRootPixmapProperty, False),
                                         XInternAtom(display, "ESETROOT_PMAP_ID", False)};
    xlib::XErrorTrap trap;
    if (saved.empty()) {
      XSetWindowBackground(display, root, BlackPixel(display, DefaultScreen(display)));
      for (const Atom property : properties) XDeleteProperty(display, root, property);
    } else {
      const unsigned long pixmap = root_pixmap_of(saved);
      XSetWindowBackgroundPixmap(display, root, pixmap);
      for (const Atom property : properties) {
        XChangeProperty(display, root, property, XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pixmap), 1);
      }
    }
    XClearWindow(display, root);
    if (const int code = trap.sync_error(display); code != 0) {
      throw Error(fmt::format("root window background: {}", xlib::x_error_text(display, code)));
    }
  }

  static unsigned long root_pixmap_of(const std::string& saved) {
    const std::string_view prefix = kRootPixmapPrefix;
    unsigned long pixmap = 0;
    if (saved.compare(0, prefix.size(), prefix) == 0 && saved.size() > prefix.size() + 2 &&
        saved.compare(prefix.size(), 2, "0x") == 0) {
      const char* begin = saved.data() + prefix.size() + 2;
      const char* end = saved.data() + saved.size();
      const auto [stop, error] = std::from_chars(begin, end, pixmap, 16);
      if (error == std::errc() && stop == end && pixmap != 0) return pixmap;
    }
    throw Error(fmt::format("not a saved root window pixmap: {}", saved));
  }

  std::string display_;
  CommandRunner& commands_;
  WallpaperDesktop desktop_;
  std::mutex mutex_;
  std::unique_ptr<RandrLink> link_;
  std::map<std::string, RRMode> kept_;
};

}  // namespace

std::unique_ptr<DisplaySettings> make_x_display_settings(std::string display, CommandRunner& commands,
                                                         std::string_view desktop) {
  return std::make_unique<XDisplaySettings>(std::move(display), commands, wallpaper_desktop(desktop));
}

}  // namespace brimvale::platform
