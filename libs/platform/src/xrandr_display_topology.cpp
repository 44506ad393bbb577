// The display topology of an X server through XRandR: each connected output is an adapter, a
// path (source and target id = its index among the connected outputs, adapter 1) and its
// modes; an output with a CRTC is active, its CRTC's geometry is the source mode.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/display_topology.hpp"
#include "brimvale/xlib/x_errors.hpp"

namespace brimvale::platform {
namespace {

constexpr std::uint32_t kXrandrAdapter = 1;

struct XOutput {
  RROutput id = 0;
  std::string name;
  RRCrtc crtc = 0;
  std::vector<RRMode> modes;
  Rotation rotation = RR_Rotate_0;
  DisplayModeSettings current;
};

std::uint32_t mode_refresh_hz(const XRRModeInfo& m) {
  if (m.hTotal == 0 || m.vTotal == 0) return 0;
  return static_cast<std::uint32_t>(
      std::lround(static_cast<double>(m.dotClock) / (static_cast<double>(m.hTotal) * static_cast<double>(m.vTotal))));
}

class XrandrDisplayTopology final : public DisplayTopology {
 public:
  XrandrDisplayTopology(Display* display, std::optional<std::string> idd_output)
      : display_(display), idd_output_(std::move(idd_output)) {}
  ~XrandrDisplayTopology() override { XCloseDisplay(display_); }

  std::vector<DisplayDevice> display_devices() const override {
    std::lock_guard lock(mutex_);
    std::vector<DisplayDevice> out;
    for (const XOutput& o : outputs_locked()) out.push_back(device_of(o));
    return out;
  }

  std::vector<std::vector<std::string>> present_display_hardware_ids() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> out;
    for (const XOutput& o : outputs_locked()) out.push_back({device_of(o).device_id});
    return out;
  }

  std::int32_t buffer_sizes(DisplayQueryScope scope, std::uint32_t& paths, std::uint32_t& modes) const override {
    DisplayConfig config;
    const std::int32_t status = query(scope, config);
    if (status != 0) return status;
    paths = static_cast<std::uint32_t>(config.paths.size());
    modes = static_cast<std::uint32_t>(config.modes.size());
    return kDisplayErrorSuccess;
  }

  std::int32_t query(DisplayQueryScope scope, DisplayConfig& out) const override {
    std::lock_guard lock(mutex_);
    out = DisplayConfig{};
    const auto outputs = outputs_locked();
    for (std::uint32_t i = 0; i < outputs.size(); ++i) {
      const XOutput& o = outputs[i];
      if (scope == DisplayQueryScope::OnlyActivePaths && o.crtc == 0) continue;
      DisplayPath path;
      path.source_adapter = path.target_adapter = kXrandrAdapter;
      path.source_id = path.target_id = i;
      if (o.crtc != 0) {
        path.flags = kDisplayPathActive;
        path.source_mode_index = static_cast<std::uint32_t>(out.modes.size());
        out.modes.push_back(DisplayModeRecord{kDisplayModeTypeSource, i, kXrandrAdapter, o.current.width,
                                              o.current.height, kDisplayPixelFormat32Bpp, o.current.x, o.current.y, {}});
        path.target_mode_index = static_cast<std::uint32_t>(out.modes.size());
        out.modes.push_back(DisplayModeRecord{kDisplayModeTypeTarget, i, kXrandrAdapter, 0, 0, 0, 0, 0,
                                              VideoSignal{o.current.width, o.current.height, o.current.refresh_hz}});
      }
      out.paths.push_back(path);
    }
    return kDisplayErrorSuccess;
  }

  std::int32_t source_name(std::uint32_t adapter, std::uint32_t id, std::string& out) const override {
    std::lock_guard lock(mutex_);
    const auto outputs = outputs_locked();
    if (adapter != kXrandrAdapter || id >= outputs.size()) return kDisplayErrorInvalidParameter;
    out = outputs[id].name;
    return kDisplayErrorSuccess;
  }

  std::int32_t target_names(std::uint32_t adapter, std::uint32_t id, DisplayTargetNames& out) const override {
    std::lock_guard lock(mutex_);
    const auto outputs = outputs_locked();
    if (adapter != kXrandrAdapter || id >= outputs.size()) return kDisplayErrorInvalidParameter;
    out = DisplayTargetNames{outputs[id].name, outputs[id].name};
    return kDisplayErrorSuccess;
  }

  std::int32_t target_preferred_mode(std::uint32_t adapter, std::uint32_t id, DisplayPreferredMode& out) const override {
    std::lock_guard lock(mutex_);
    const auto outputs = outputs_locked();
    if (adapter != kXrandrAdapter || id >= outputs.size()) return kDisplayErrorInvalidParameter;
    const XOutput& o = outputs[id];
    if (o.modes.empty()) return kDisplayErrorGenFailure;
    const auto s = settings_of_mode_locked(o.modes.front());  // preferred modes come first
    if (!s) return kDisplayErrorGenFailure;
    out = DisplayPreferredMode{s->width, s->height, VideoSignal{s->width, s->height, s->refresh_hz}};
    return kDisplayErrorSuccess;
  }

  std::int32_t set_display_config(const DisplayConfig* supplied, std::uint32_t flags) override {
    std::lock_guard lock(mutex_);
    const auto outputs = outputs_locked();
    if (supplied == nullptr) {
      if ((flags & kSdcTopologyClone) == 0 || (flags & kSdcApply) == 0) return kDisplayErrorNotSupported;
      // Clone: every active output at the origin, in the primary's size where it offers it.
      const auto primary = primary_locked(outputs);
      for (const XOutput& o : outputs) {
        if (o.crtc == 0) continue;
        RRMode mode = 0;
        if (primary) mode = find_mode_locked(o, primary->current.width, primary->current.height, std::nullopt);
        if (mode == 0) mode = current_mode_locked(o);
        if (!set_crtc_locked(o, o.crtc, mode, 0, 0)) return kDisplayErrorGenFailure;
      }
      return kDisplayErrorSuccess;
    }
    if ((flags & kSdcUseSuppliedDisplayConfig) == 0) return kDisplayErrorInvalidParameter;
    for (const DisplayPath& path : supplied->paths) {
      if (path.source_adapter != kXrandrAdapter || path.source_id >= outputs.size()) return kDisplayErrorInvalidParameter;
      if (path.active() && (path.source_mode_index >= supplied->modes.size() ||
                            supplied->modes[path.source_mode_index].type != kDisplayModeTypeSource)) {
        return kDisplayErrorInvalidParameter;
      }
    }
    if ((flags & kSdcValidate) != 0) return kDisplayErrorSuccess;
    if ((flags & kSdcApply) == 0) return kDisplayErrorInvalidParameter;
    for (const DisplayPath& path : supplied->paths) {
      if (!path.active()) continue;
      const XOutput& o = outputs[path.source_id];
      const DisplayModeRecord& m = supplied->modes[path.source_mode_index];
      RRMode mode = find_mode_locked(o, m.width, m.height, std::nullopt);
      if (mode == 0) return kDisplayErrorInvalidParameter;
      RRCrtc crtc = o.crtc != 0 ? o.crtc : free_crtc_locked(o);
      if (crtc == 0) return kDisplayErrorGenFailure;
      if (!set_crtc_locked(o, crtc, mode, m.x, m.y)) return kDisplayErrorGenFailure;
      if (m.x == 0 && m.y == 0) XRRSetOutputPrimary(display_, root(), o.id);
    }
    XSync(display_, False);
    return kDisplayErrorSuccess;
  }

  std::optional<DisplayModeSettings> current_settings(const std::optional<std::string>& device) const override {
    std::lock_guard lock(mutex_);
    const auto outputs = outputs_locked();
    if (!device) {
      const auto primary = primary_locked(outputs);
      if (!primary) return std::nullopt;
      return primary->current;
    }
    for (const XOutput& o : outputs) {
      if (o.name == *device && o.crtc != 0) return o.current;
    }
    return std::nullopt;
  }

  std::optional<DisplayModeSettings> advertised_mode(const std::string& device, std::uint32_t index) const override {
    std::lock_guard lock(mutex_);
    for (const XOutput& o : outputs_locked()) {
      if (o.name != device) continue;
      if (index >= o.modes.size()) return std::nullopt;
      return settings_of_mode_locked(o.modes[index]);
    }
    return std::nullopt;
  }

  std::int32_t change_display_settings(const std::string& device, const DisplayModeSettings& mode, std::uint32_t,
                                       std::uint32_t) override {
    std::lock_guard lock(mutex_);
    for (const XOutput& o : outputs_locked()) {
      if (o.name != device) continue;
      const RRMode found = find_mode_locked(o, mode.width, mode.height, mode.refresh_hz);
      if (found == 0) return kDispChangeBadMode;
      const RRCrtc crtc = o.crtc != 0 ? o.crtc : free_crtc_locked(o);
      if (crtc == 0) return kDispChangeFailed;
      return set_crtc_locked(o, crtc, found, mode.x, mode.y) ? kDispChangeSuccessful : kDispChangeFailed;
    }
    return kDispChangeBadMode;
  }

 private:
  Window root() const { return DefaultRootWindow(display_); }

  DisplayDevice device_of(const XOutput& o) const {
    const bool idd = idd_output_ && *idd_output_ == o.name;
    return DisplayDevice{o.name, "XRandR output " + o.name,
                         idd ? std::string(kIddHardwareIdPrefix) + "\\0000" : "XRANDR\\" + o.name};
  }

  // The connected outputs as the server has them now.
  std::vector<XOutput> outputs_locked() const {
    std::vector<XOutput> out;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root());
    if (res == nullptr) return out;
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* info = XRRGetOutputInfo(display_, res, res->outputs[i]);
      if (info == nullptr) continue;
      if (info->connection == RR_Connected) {
        XOutput o;
        o.id = res->outputs[i];
        o.name.assign(info->name, static_cast<std::size_t>(info->nameLen));
        o.crtc = info->crtc;
        o.modes.assign(info->modes, info->modes + info->nmode);
        if (o.crtc != 0) {
          if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, res, o.crtc)) {
            o.current.width = crtc->width;
            o.current.height = crtc->height;
            o.current.x = crtc->x;
            o.current.y = crtc->y;
            o.rotation = crtc->rotation;
            for (int m = 0; m < res->nmode; ++m) {
              if (res->modes[m].id == crtc->mode) o.current.refresh_hz = mode_refresh_hz(res->modes[m]);
            }
            if (crtc->mode == 0) o.crtc = 0;  // a CRTC without a mode shows nothing
            XRRFreeCrtcInfo(crtc);
          }
        }
        out.push_back(std::move(o));
      }
      XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(res);
    return out;
  }

  std::optional<XOutput> primary_locked(const std::vector<XOutput>& outputs) const {
    const RROutput primary = XRRGetOutputPrimary(display_, root());
    for (const XOutput& o : outputs) {
      if (o.id == primary && o.crtc != 0) return o;
    }
    for (const XOutput& o : outputs) {
      if (o.crtc != 0 && o.current.x == 0 && o.current.y == 0) return o;
    }
    return std::nullopt;
  }

  std::optional<DisplayModeSettings> settings_of_mode_locked(RRMode id) const {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root());
    if (res == nullptr) return std::nullopt;
    std::optional<DisplayModeSettings> out;
    for (int m = 0; m < res->nmode; ++m) {
      if (res->modes[m].id != id) continue;
      out = DisplayModeSettings{res->modes[m].width, res->modes[m].height, mode_refresh_hz(res->modes[m]), 32, 0, 0};
    }
    XRRFreeScreenResources(res);
    return out;
  }

  RRMode find_mode_locked(const XOutput& o, std::uint32_t width, std::uint32_t height,
                          std::optional<std::uint32_t> hz) const {
    for (RRMode id : o.modes) {
      const auto s = settings_of_mode_locked(id);
      if (s && s->width == width && s->height == height && (!hz || *hz == 0 || s->refresh_hz == *hz)) return id;
    }
    return 0;
  }

  RRMode current_mode_locked(const XOutput& o) const {
    return find_mode_locked(o, o.current.width, o.current.height, std::nullopt);
  }

  RRCrtc free_crtc_locked(const XOutput& o) const {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root());
    if (res == nullptr) return 0;
    RRCrtc found = 0;
    XRROutputInfo* info = XRRGetOutputInfo(display_, res, o.id);
    if (info != nullptr) {
      for (int c = 0; c < info->ncrtc && found == 0; ++c) {
        XRRCrtcInfo* crtc = XRRGetCrtcInfo(display_, res, info->crtcs[c]);
        if (crtc != nullptr && crtc->noutput == 0) found = info->crtcs[c];
        if (crtc != nullptr) XRRFreeCrtcInfo(crtc);
      }
      XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(res);
    return found;
  }

  // X refuses a CRTC that reaches past the screen, so the screen grows first to hold it
  // (keeping its pixels per millimetre); it never shrinks under the other monitors.
  void fit_screen_locked(const XOutput& o, RRMode mode, std::int32_t x, std::int32_t y) const {
    const auto size = settings_of_mode_locked(mode);
    if (!size) return;
    const bool sideways = (o.rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
    const auto right = static_cast<std::int64_t>(x) + (sideways ? size->height : size->width);
    const auto bottom = static_cast<std::int64_t>(y) + (sideways ? size->width : size->height);
    Window root_return = 0;
    int at_x = 0;
    int at_y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    if (!XGetGeometry(display_, root(), &root_return, &at_x, &at_y, &width, &height, &border, &depth)) return;
    if (right <= static_cast<std::int64_t>(width) && bottom <= static_cast<std::int64_t>(height)) return;
    const int screen = DefaultScreen(display_);
    const double mm_per_pixel_x = width > 0 ? static_cast<double>(DisplayWidthMM(display_, screen)) / width : 0.26;
    const double mm_per_pixel_y = height > 0 ? static_cast<double>(DisplayHeightMM(display_, screen)) / height : 0.26;
    const auto new_width = static_cast<int>(std::max<std::int64_t>(static_cast<std::int64_t>(width), right));
    const auto new_height = static_cast<int>(std::max<std::int64_t>(static_cast<std::int64_t>(height), bottom));
    XRRSetScreenSize(display_, root(), new_width, new_height, static_cast<int>(std::lround(new_width * mm_per_pixel_x)),
                     static_cast<int>(std::lround(new_height * mm_per_pixel_y)));
  }

  bool set_crtc_locked(const XOutput& o, RRCrtc crtc, RRMode mode, std::int32_t x, std::int32_t y) const {
    if (mode == 0) return false;
    xlib::XErrorTrap trap;
    fit_screen_locked(o, mode, x, y);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root());
    if (res == nullptr) return false;
    RROutput output = o.id;
    const Status status =
        XRRSetCrtcConfig(display_, res, crtc, CurrentTime, x, y, mode, o.rotation, &output, 1);
    XRRFreeScreenResources(res);
    return status == RRSetConfigSuccess && trap.sync_error(display_) == 0;
  }

  Display* display_;
  std::optional<std::string> idd_output_;
  mutable std::mutex mutex_;
};

}  // namespace

std::unique_ptr<DisplayTopology> make_xrandr_display_topology(const std::string& display_name,
                                                              std::optional<std::string> idd_output) {
  Display* display = xlib::open_display(display_name);
  if (display == nullptr) throw Error("XRandR: cannot open display " + display_name);
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) {
    XCloseDisplay(display);
    throw Error("XRandR: cannot open display " + display_name);
  }
  return std::make_unique<XrandrDisplayTopology>(display, std::move(idd_output));
}

}  // namespace brimvale::platform
