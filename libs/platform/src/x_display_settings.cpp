#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <memory>
#include <map>
#include <mutex>
#include <functional>
#include <optional>
#include <sstream>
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

// Where setters name the root window's picture: compositors read the first, the next setter
// the second.
constexpr std::array<const char*, 2> kRootPixmapProperties{"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"};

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
  XDisplaySettings(std::string display, CommandRunner& commands, std::function<std::string()> session_desktop)
      : display_(std::move(display)), commands_(commands), session_desktop_(std::move(session_desktop)) {}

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

  // The way is the session's desktop's at each call: the desktop the user works in now, which
  // the agent's own environment need not name.
  std::string wallpaper() override {
    const WallpaperDesktop way = session_way();
    return saved_wallpaper(way, read_wallpaper(way));
  }

  void set_wallpaper(const std::string& saved) override {
    const WallpaperDesktop way = session_way();
    std::string settings;
    if (!saved.empty()) {
      auto [saved_way, saved_settings] = parse_saved_wallpaper(saved);
      // Another desktop's settings mean nothing here (and may be another user's).
      if (saved_way != way) {
        throw Error(fmt::format("the session's wallpaper is now kept by {}, not by {} whose wallpaper was saved",
                                wallpaper_settings_name(way), wallpaper_settings_name(saved_way)));
      }
      settings = std::move(saved_settings);
    }
    if (way == WallpaperDesktop::BareX) {
      std::lock_guard lock(mutex_);
      set_root_wallpaper(settings);
    } else {
      apply_desktop_wallpaper(way, commands_, settings);
    }
    // A change counts once the desktop reads it back: a settings program may end well and
    // write nothing (gsettings without the session's bus).
    const std::string now = read_wallpaper(way);
    if (saved.empty() ? !wallpaper_removed(way, now) : now != settings) {
      throw Error(fmt::format("{} did not take the change (read back {:?})", wallpaper_settings_name(way), now));
    }
  }

 private:
  RandrLink& link() {
    if (link_ && link_->dead()) link_.reset();
    if (!link_) link_ = std::make_unique<RandrLink>(display_);
    return *link_;
  }

  WallpaperDesktop session_way() const {
    return wallpaper_desktop(session_desktop_ ? session_desktop_() : std::string());
  }

  std::string read_wallpaper(WallpaperDesktop way) {
    if (way != WallpaperDesktop::BareX) return read_desktop_wallpaper(way, commands_);
    std::lock_guard lock(mutex_);
    return root_wallpaper();
  }

  // A bare X session's wallpaper is the root window's background pixmap, which setters such as
  // feh or xsetroot keep alive and name in _XROOTPMAP_ID and ESETROOT_PMAP_ID (compositors and
  // the next setter read them there); a desktop's own window (xfdesktop) names a picture of its
  // own there too, often of another depth than the root's. What is read is each of the two
  // properties that is set, "<name>=0x<pixmap>" a line; "" when neither is.
  std::string root_wallpaper() {
    Display* display = link().get();
    std::string saved;
    for (const char* name : kRootPixmapProperties) {
      if (const auto pixmap = root_pixmap(display, name)) saved += fmt::format("{}={:#x}\n", name, *pixmap);
    }
    return saved;
  }

  static std::optional<unsigned long> root_pixmap(Display* display, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0, 1, False,
                           XA_PIXMAP, &type, &format, &count, &after, &data) != Success) {
      throw Error(fmt::format("read the root window's {}", name));
    }
    std::optional<unsigned long> pixmap;
    if (data != nullptr && type == XA_PIXMAP && format == 32 && count == 1) {
      pixmap = *reinterpret_cast<const unsigned long*>(data);
    }
    if (data != nullptr) XFree(data);
    return pixmap;
  }

  // "": no pixmap named and a black background. Otherwise each property exactly as saved (one
  // not saved is deleted), and the background the saved pixmap where the root can show it: X
  // refuses (BadMatch) a pixmap of another depth, which was never the root's background.
  void set_root_wallpaper(const std::string& saved) {
    Display* display = link().get();
    const Window root = DefaultRootWindow(display);
    std::map<std::string, unsigned long> pixmaps;
    std::istringstream lines(saved);
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      const std::string name = line.substr(0, equals);
      if (equals == std::string::npos ||
          std::find(kRootPixmapProperties.begin(), kRootPixmapProperties.end(), name) == kRootPixmapProperties.end()) {
        throw Error(fmt::format("not a saved root window pixmap: {}", line));
      }
      pixmaps[name] = pixmap_of(line.substr(equals + 1));
    }
    xlib::XErrorTrap trap;
    std::optional<unsigned long> background;
    for (const char* name : kRootPixmapProperties) {
      const auto saved_pixmap = pixmaps.find(name);
      if (background || saved_pixmap == pixmaps.end()) continue;
      const unsigned long pixmap = saved_pixmap->second;
      int x = 0, y = 0;
      unsigned width = 0, height = 0, border = 0, depth = 0;
      Window pixmap_root = 0;
      if (XGetGeometry(display, pixmap, &pixmap_root, &x, &y, &width, &height, &border, &depth) == 0) {
        (void)trap.sync_error(display);
        throw Error(fmt::format("the saved root window pixmap {:#x} is gone", pixmap));
      }
      if (pixmap_root == root && static_cast<int>(depth) == DefaultDepth(display, DefaultScreen(display))) {
        background = pixmap;
      }
    }
    if (background) {
      XSetWindowBackgroundPixmap(display, root, *background);
    } else {
      XSetWindowBackground(display, root, BlackPixel(display, DefaultScreen(display)));
    }
    for (const char* name : kRootPixmapProperties) {
      const Atom property = XInternAtom(display, name, False);
      if (const auto it = pixmaps.find(name); it != pixmaps.end()) {
        XChangeProperty(display, root, property, XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&it->second), 1);
      } else {
        XDeleteProperty(display, root, property);
      }
    }
    XClearWindow(display, root);
    if (const int code = trap.sync_error(display); code != 0) {
      throw Error(fmt::format("root window background: {}", xlib::x_error_text(display, code)));
    }
  }

  static unsigned long pixmap_of(const std::string& text) {
    unsigned long pixmap = 0;
    if (text.size() > 2 && text.compare(0, 2, "0x") == 0) {
      const char* begin = text.data() + 2;
      const char* end = text.data() + text.size();
      const auto [stop, error] = std::from_chars(begin, end, pixmap, 16);
      if (error == std::errc() && stop == end && pixmap != 0) return pixmap;
    }
    throw Error(fmt::format("not a saved root window pixmap: {}", text));
  }

  std::string display_;
  CommandRunner& commands_;
  std::function<std::string()> session_desktop_;
  std::mutex mutex_;
  std::unique_ptr<RandrLink> link_;
  std::map<std::string, RRMode> kept_;
};

}  // namespace

std::unique_ptr<DisplaySettings> make_x_display_settings(std::string display, CommandRunner& commands,
                                                         std::function<std::string()> session_desktop) {
  return std::make_unique<XDisplaySettings>(std::move(display), commands, std::move(session_desktop));
}

}  // namespace brimvale::platform
