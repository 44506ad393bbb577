#include "brimvale/platform/display_topology.hpp"

#include <algorithm>
#include <cctype>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/registry.hpp"

namespace brimvale::platform {
namespace {

// Displays of the in-memory machine sit on one adapter; display i is source and target i.
constexpr std::uint32_t kMemoryAdapter = 1;

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

InMemoryDisplayTopology::InMemoryDisplayTopology(std::vector<InMemoryDisplay> displays)
    : displays_(std::move(displays)) {}

std::vector<DisplayDevice> InMemoryDisplayTopology::display_devices() const {
  std::lock_guard lock(mutex_);
  if (listed_) return *listed_;
  std::vector<DisplayDevice> out;
  for (const auto& d : displays_) out.push_back(d.device);
  return out;
}

std::vector<std::vector<std::string>> InMemoryDisplayTopology::present_display_hardware_ids() const {
  std::lock_guard lock(mutex_);
  if (hardware_ids_) {
    if (!*hardware_ids_) throw Error("SetupDiGetClassDevsW(Display, PRESENT)", std::make_exception_ptr(Error("device enumeration failed")));
    return **hardware_ids_;
  }
  std::vector<std::vector<std::string>> out;
  for (const auto& d : displays_) out.push_back({d.device.device_id});
  return out;
}

DisplayConfig InMemoryDisplayTopology::config_of_locked(DisplayQueryScope scope) const {
  DisplayConfig config;
  for (std::uint32_t i = 0; i < displays_.size(); ++i) {
    const InMemoryDisplay& d = displays_[i];
    if (scope == DisplayQueryScope::OnlyActivePaths && !d.active) continue;
    DisplayPath path;
    path.source_adapter = path.target_adapter = kMemoryAdapter;
    path.source_id = path.target_id = i;
    if (d.active) {
      path.flags = kDisplayPathActive;
      path.source_mode_index = static_cast<std::uint32_t>(config.modes.size());
      config.modes.push_back(DisplayModeRecord{kDisplayModeTypeSource, i, kMemoryAdapter, d.current.width,
                                               d.current.height, kDisplayPixelFormat32Bpp, d.current.x, d.current.y,
                                               {}});
      path.target_mode_index = static_cast<std::uint32_t>(config.modes.size());
      config.modes.push_back(DisplayModeRecord{kDisplayModeTypeTarget, i, kMemoryAdapter, 0, 0, 0, 0, 0,
                                               VideoSignal{d.current.width, d.current.height, d.current.refresh_hz}});
    }
    config.paths.push_back(path);
  }
  return config;
}

std::int32_t InMemoryDisplayTopology::buffer_sizes(DisplayQueryScope scope, std::uint32_t& paths,
                                                   std::uint32_t& modes) const {
  std::lock_guard lock(mutex_);
  if (failures_.buffer_sizes != 0) return failures_.buffer_sizes;
  const DisplayConfig config = config_of_locked(scope);
  paths = static_cast<std::uint32_t>(config.paths.size());
  modes = static_cast<std::uint32_t>(config.modes.size());
  return kDisplayErrorSuccess;
}

std::int32_t InMemoryDisplayTopology::query(DisplayQueryScope scope, DisplayConfig& out) const {
  std::lock_guard lock(mutex_);
  if (failures_.query != 0) return failures_.query;
  out = config_of_locked(scope);
  return kDisplayErrorSuccess;
}

std::int32_t InMemoryDisplayTopology::source_name(std::uint32_t adapter, std::uint32_t source_id,
                                                  std::string& out) const {
  std::lock_guard lock(mutex_);
  if (adapter != kMemoryAdapter || source_id >= displays_.size()) return kDisplayErrorInvalidParameter;
  out = displays_[source_id].device.device_name;
  return kDisplayErrorSuccess;
}

std::int32_t InMemoryDisplayTopology::target_names(std::uint32_t adapter, std::uint32_t target_id,
                                                   DisplayTargetNames& out) const {
  std::lock_guard lock(mutex_);
  if (adapter != kMemoryAdapter || target_id >= displays_.size()) return kDisplayErrorInvalidParameter;
  out = displays_[target_id].target;
  return kDisplayErrorSuccess;
}

std::int32_t InMemoryDisplayTopology::target_preferred_mode(std::uint32_t adapter, std::uint32_t target_id,
                                                            DisplayPreferredMode& out) const {
  std::lock_guard lock(mutex_);
  if (adapter != kMemoryAdapter || target_id >= displays_.size()) return kDisplayErrorInvalidParameter;
  if (!displays_[target_id].preferred) return kDisplayErrorGenFailure;
  out = *displays_[target_id].preferred;
  return kDisplayErrorSuccess;
}

std::int32_t InMemoryDisplayTopology::set_display_config(const DisplayConfig* supplied, std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  DisplayChangeCall call;
  call.kind = DisplayChangeCall::Kind::SetDisplayConfig;
  call.flags = flags;
  if (supplied != nullptr) call.supplied = *supplied;
  calls_.push_back(std::move(call));
  if ((flags & kSdcValidate) != 0) return failures_.validate;
  if ((flags & kSdcApply) == 0) return kDisplayErrorInvalidParameter;
  if (failures_.apply != 0) return failures_.apply;
  if (failures_.revert_apply) return kDisplayErrorSuccess;
  if (supplied == nullptr) {
    if ((flags & kSdcTopologyClone) == 0) return kDisplayErrorNotSupported;
    // Clone: every active display shows the primary's picture at the origin.
    const auto primary = std::find_if(displays_.begin(), displays_.end(), [](const InMemoryDisplay& d) {
      return d.active && d.current.x == 0 && d.current.y == 0;
    });
    for (auto& d : displays_) {
      if (!d.active) continue;
      d.current.x = 0;
      d.current.y = 0;
      if (primary != displays_.end()) {
        d.current.width = primary->current.width;
        d.current.height = primary->current.height;
      }
    }
    clone_ = true;
    return kDisplayErrorSuccess;
  }
  if ((flags & kSdcUseSuppliedDisplayConfig) == 0) return kDisplayErrorInvalidParameter;
  // Check first, then change: a configuration refused leaves everything as it was.
  for (const DisplayPath& path : supplied->paths) {
    if (path.source_adapter != kMemoryAdapter || path.source_id >= displays_.size()) return kDisplayErrorInvalidParameter;
    if (path.active() && (path.source_mode_index >= supplied->modes.size() ||
                          supplied->modes[path.source_mode_index].type != kDisplayModeTypeSource)) {
      return kDisplayErrorInvalidParameter;
    }
  }
  for (const DisplayPath& path : supplied->paths) {
    InMemoryDisplay& d = displays_[path.source_id];
    d.active = path.active();
    if (!d.active) continue;
    const DisplayModeRecord& mode = supplied->modes[path.source_mode_index];
    d.current.width = mode.width;
    d.current.height = mode.height;
    d.current.x = mode.x;
    d.current.y = mode.y;
  }
  clone_ = false;
  return kDisplayErrorSuccess;
}

const InMemoryDisplay* InMemoryDisplayTopology::find_locked(const std::string& device) const {
  for (const auto& d : displays_) {
    if (same_name_ignoring_case(d.device.device_name, device)) return &d;
  }
  return nullptr;
}

std::optional<DisplayModeSettings> InMemoryDisplayTopology::current_settings(const std::optional<std::string>& device) const {
  std::lock_guard lock(mutex_);
  if (!device) {
    if (failures_.primary_settings) return std::nullopt;
    for (const auto& d : displays_) {
      if (d.active && d.current.x == 0 && d.current.y == 0) return d.current;
    }
    return std::nullopt;
  }
  const InMemoryDisplay* d = find_locked(*device);
  if (d == nullptr || !d->active) return std::nullopt;
  return d->current;
}

std::optional<DisplayModeSettings> InMemoryDisplayTopology::advertised_mode(const std::string& device,
                                                                        std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  const InMemoryDisplay* d = find_locked(device);
  if (d == nullptr || index >= d->modes.size()) return std::nullopt;
  return d->modes[index];
}

std::int32_t InMemoryDisplayTopology::change_display_settings(const std::string& device, const DisplayModeSettings& mode,
                                                              std::uint32_t fields, std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  DisplayChangeCall call;
  call.kind = DisplayChangeCall::Kind::ChangeDisplaySettings;
  call.flags = flags;
  call.device = device;
  call.mode = mode;
  call.fields = fields;
  calls_.push_back(std::move(call));
  if (failures_.change_display_settings != 0) return failures_.change_display_settings;
  const auto it = std::find_if(displays_.begin(), displays_.end(),
                               [&](const InMemoryDisplay& x) { return same_name_ignoring_case(x.device.device_name, device); });
  if (it == displays_.end()) return kDispChangeBadMode;
  InMemoryDisplay& d = *it;
  const bool offered = std::any_of(d.modes.begin(), d.modes.end(), [&](const DisplayModeSettings& m) {
    return m.width == mode.width && m.height == mode.height && m.refresh_hz == mode.refresh_hz;
  });
  if (!offered) return kDispChangeBadMode;
  d.current.width = mode.width;
  d.current.height = mode.height;
  d.current.refresh_hz = mode.refresh_hz;
  d.current.bits_per_pixel = mode.bits_per_pixel;
  d.current.x = mode.x;
  d.current.y = mode.y;
  return kDispChangeSuccessful;
}

void InMemoryDisplayTopology::set_listed_devices(std::vector<DisplayDevice> devices) {
  std::lock_guard lock(mutex_);
  listed_ = std::move(devices);
}

void InMemoryDisplayTopology::set_hardware_ids(std::optional<std::vector<std::vector<std::string>>> ids) {
  std::lock_guard lock(mutex_);
  hardware_ids_ = std::move(ids);
}

void InMemoryDisplayTopology::set_failures(Failures failures) {
  std::lock_guard lock(mutex_);
  failures_ = failures;
}

std::vector<DisplayChangeCall> InMemoryDisplayTopology::change_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<InMemoryDisplay> InMemoryDisplayTopology::displays() const {
  std::lock_guard lock(mutex_);
  return displays_;
}

bool InMemoryDisplayTopology::clone_applied() const {
  std::lock_guard lock(mutex_);
  return clone_;
}

std::unique_ptr<DisplayTopology> machine_display_topology(const Registry& registry, const std::string& display_name) {
  std::optional<std::string> idd_output;
  try {
    if (auto value = registry.get_value(kIddDisplayRegistryKey, kIddDisplayOutputValue)) {
      if (const std::string* text = value->text()) idd_output = *text;
    }
  } catch (const std::exception&) {
    idd_output.reset();  // an unreadable registry names no indirect display
  }
  try {
    return make_xrandr_display_topology(display_name, std::move(idd_output));
  } catch (const std::exception&) {
    return std::make_unique<InMemoryDisplayTopology>();
  }
}

}  // namespace brimvale::platform
