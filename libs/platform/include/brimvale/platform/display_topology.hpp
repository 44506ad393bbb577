#pragma once
// The display configuration of the machine as the Windows display interfaces present it:
// display adapters (EnumDisplayDevicesW), the present display-class devices (SetupDi), the
// path and mode arrays of the topology interface (GetDisplayConfigBufferSizes,
// QueryDisplayConfig, DisplayConfigGetDeviceInfo, SetDisplayConfig), and the mode of one
// display (EnumDisplaySettingsW, ChangeDisplaySettingsExW). The indirect-display placement
// is written against this seam only.
//
// Two implementations: XRandR on an X server (every output is an adapter, a path and a
// source; the output that the registry stand-in names is the indirect display), and an
// in-memory one that tests set up and read back (InMemoryDisplayTopology).
//
// Calls answer like their Windows counterparts: a status code (0 success) where Windows
// gives one, an empty optional where it answers FALSE. None throws but for allocation
// failure and the hardware-id enumeration (which throws brimvale::Error). An object may be
// used from any thread; each call is one step, and nothing locks across calls.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brimvale::platform {

class Registry;

// The hardware-id prefix of the indirect display driver's device.
inline constexpr std::string_view kIddHardwareIdPrefix = "Root\\GlimmerframeIdd";

// A path's flags: bit 0, the path is active.
inline constexpr std::uint32_t kDisplayPathActive = 0x1;
// A path without a source or target mode.
inline constexpr std::uint32_t kDisplayModeIndexInvalid = 0xFFFF'FFFF;
// Mode record types.
inline constexpr std::uint32_t kDisplayModeTypeSource = 1;
inline constexpr std::uint32_t kDisplayModeTypeTarget = 2;
// Pixel format of a source mode: 32 bits per pixel.
inline constexpr std::uint32_t kDisplayPixelFormat32Bpp = 4;

// SetDisplayConfig flags.
inline constexpr std::uint32_t kSdcTopologyClone = 0x2;
inline constexpr std::uint32_t kSdcUseSuppliedDisplayConfig = 0x20;
inline constexpr std::uint32_t kSdcValidate = 0x40;
inline constexpr std::uint32_t kSdcApply = 0x80;
inline constexpr std::uint32_t kSdcNoOptimization = 0x100;
inline constexpr std::uint32_t kSdcSaveToDatabase = 0x200;
inline constexpr std::uint32_t kSdcAllowChanges = 0x400;

// ChangeDisplaySettingsExW: the field mask of a mode match (position, bits per pixel, width,
// height, frequency), the registry flag, and the result codes.
inline constexpr std::uint32_t kDmModeMatchFields = 0x5C0020;
inline constexpr std::uint32_t kCdsUpdateRegistry = 0x1;
inline constexpr std::int32_t kDispChangeSuccessful = 0;
inline constexpr std::int32_t kDispChangeBadMode = -2;
inline constexpr std::int32_t kDispChangeFailed = -1;

// Status codes of the topology calls that the implementations give.
inline constexpr std::int32_t kDisplayErrorSuccess = 0;
inline constexpr std::int32_t kDisplayErrorInvalidParameter = 87;
inline constexpr std::int32_t kDisplayErrorGenFailure = 31;
inline constexpr std::int32_t kDisplayErrorNotSupported = 50;
inline constexpr std::int32_t kDisplayErrorAccessDenied = 5;

enum class DisplayQueryScope { AllPaths, OnlyActivePaths };

// One adapter of EnumDisplayDevicesW.
struct DisplayDevice {
  std::string device_name;    // the GDI name the mode calls take
  std::string device_string;  // its description
  std::string device_id;      // its hardware id
  bool operator==(const DisplayDevice&) const = default;
};

struct DisplayPath {
  std::uint32_t flags = 0;
  std::uint32_t source_adapter = 0;
  std::uint32_t source_id = 0;
  std::uint32_t source_mode_index = kDisplayModeIndexInvalid;
  std::uint32_t target_adapter = 0;
  std::uint32_t target_id = 0;
  std::uint32_t target_mode_index = kDisplayModeIndexInvalid;
  bool active() const noexcept { return (flags & kDisplayPathActive) != 0; }
  bool operator==(const DisplayPath&) const = default;
};

// A target's video signal, carried through unchanged.
struct VideoSignal {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool operator==(const VideoSignal&) const = default;
};

// One mode record: a source mode (width, height, pixel format, position) or a target mode
// (video signal).
struct DisplayModeRecord {
  std::uint32_t type = kDisplayModeTypeSource;
  std::uint32_t id = 0;
  std::uint32_t adapter = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = kDisplayPixelFormat32Bpp;
  std::int32_t x = 0;
  std::int32_t y = 0;
  VideoSignal signal;
  bool operator==(const DisplayModeRecord&) const = default;
};

struct DisplayConfig {
  std::vector<DisplayPath> paths;
  std::vector<DisplayModeRecord> modes;
  bool operator==(const DisplayConfig&) const = default;
};

struct DisplayTargetNames {
  std::string friendly_name;
  std::string device_path;
  bool operator==(const DisplayTargetNames&) const = default;
};

struct DisplayPreferredMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  VideoSignal signal;
  bool operator==(const DisplayPreferredMode&) const = default;
};

// One display's mode as EnumDisplaySettingsW gives it.
struct DisplayModeSettings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  std::uint32_t bits_per_pixel = 32;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const DisplayModeSettings&) const = default;
};

class DisplayTopology {
 public:
  virtual ~DisplayTopology() = default;

  // EnumDisplayDevicesW over adapter index 0 upwards, in that order.
  virtual std::vector<DisplayDevice> display_devices() const = 0;
  // The hardware-id lists of the present display-class devices (SetupDi). Throws
  // brimvale::Error when they cannot be enumerated.
  virtual std::vector<std::vector<std::string>> present_display_hardware_ids() const = 0;

  // GetDisplayConfigBufferSizes: the counts, or a non-zero status.
  virtual std::int32_t buffer_sizes(DisplayQueryScope scope, std::uint32_t& paths, std::uint32_t& modes) const = 0;
  // QueryDisplayConfig into `out` (cut to the counts returned), or a non-zero status.
  virtual std::int32_t query(DisplayQueryScope scope, DisplayConfig& out) const = 0;
  // DisplayConfigGetDeviceInfo: the source's GDI name, the target's names, its preferred mode.
  virtual std::int32_t source_name(std::uint32_t adapter, std::uint32_t source_id, std::string& out) const = 0;
  virtual std::int32_t target_names(std::uint32_t adapter, std::uint32_t target_id, DisplayTargetNames& out) const = 0;
  virtual std::int32_t target_preferred_mode(std::uint32_t adapter, std::uint32_t target_id,
                                             DisplayPreferredMode& out) const = 0;
  // SetDisplayConfig with the supplied arrays (none: the stored topology the flags name).
  virtual std::int32_t set_display_config(const DisplayConfig* supplied, std::uint32_t flags) = 0;

  // EnumDisplaySettingsW(ENUM_CURRENT_SETTINGS) of `device` (none: the primary display).
  virtual std::optional<DisplayModeSettings> current_settings(const std::optional<std::string>& device) const = 0;
  // EnumDisplaySettingsW of `device`'s mode number `index`; none past the last.
  virtual std::optional<DisplayModeSettings> advertised_mode(const std::string& device, std::uint32_t index) const = 0;
  // ChangeDisplaySettingsExW on `device`; a DISP_CHANGE code.
  virtual std::int32_t change_display_settings(const std::string& device, const DisplayModeSettings& mode,
                                               std::uint32_t fields, std::uint32_t flags) = 0;
};

// ---- in memory ----

// One display of the in-memory machine: an adapter, a path (source and target) and its modes.
struct InMemoryDisplay {
  DisplayDevice device;                   // device_name is also the source's GDI name
  DisplayTargetNames target;
  bool active = true;
  DisplayModeSettings current;                // its mode and desktop position while active
  std::vector<DisplayModeSettings> modes;     // the modes it offers
  std::optional<DisplayPreferredMode> preferred;  // none: the preferred-mode request fails
};

// Every call that can change the configuration, as the in-memory topology received it.
struct DisplayChangeCall {
  enum class Kind { SetDisplayConfig, ChangeDisplaySettings } kind = Kind::SetDisplayConfig;
  std::uint32_t flags = 0;
  std::optional<DisplayConfig> supplied;  // SetDisplayConfig
  std::string device;                     // ChangeDisplaySettings
  DisplayModeSettings mode;                   // ChangeDisplaySettings
  std::uint32_t fields = 0;               // ChangeDisplaySettings
};

// A machine of displays kept in memory. Path i is display i (source and target id i on
// adapter 1); the primary display is the active one at (0, 0). A supplied configuration that
// is applied moves the sources and activates the paths it marks active; the clone topology
// puts every active display at (0, 0) with the primary's size. Scripted statuses make calls fail.
class InMemoryDisplayTopology final : public DisplayTopology {
 public:
  explicit InMemoryDisplayTopology(std::vector<InMemoryDisplay> displays = {});

  std::vector<DisplayDevice> display_devices() const override;
  std::vector<std::vector<std::string>> present_display_hardware_ids() const override;
  std::int32_t buffer_sizes(DisplayQueryScope scope, std::uint32_t& paths, std::uint32_t& modes) const override;
  std::int32_t query(DisplayQueryScope scope, DisplayConfig& out) const override;
  std::int32_t source_name(std::uint32_t adapter, std::uint32_t source_id, std::string& out) const override;
  std::int32_t target_names(std::uint32_t adapter, std::uint32_t target_id, DisplayTargetNames& out) const override;
  std::int32_t target_preferred_mode(std::uint32_t adapter, std::uint32_t target_id,
                                     DisplayPreferredMode& out) const override;
  std::int32_t set_display_config(const DisplayConfig* supplied, std::uint32_t flags) override;
  std::optional<DisplayModeSettings> current_settings(const std::optional<std::string>& device) const override;
  std::optional<DisplayModeSettings> advertised_mode(const std::string& device, std::uint32_t index) const override;
  std::int32_t change_display_settings(const std::string& device, const DisplayModeSettings& mode, std::uint32_t fields,
                                       std::uint32_t flags) override;

  // ---- what tests set ----
  // Adapters that EnumDisplayDevicesW lists; by default the displays' devices. Set to model
  // a session that does not see the indirect display.
  void set_listed_devices(std::vector<DisplayDevice> devices);
  // Present devices' hardware-id lists (default: each display's device id); none: the
  // enumeration fails.
  void set_hardware_ids(std::optional<std::vector<std::vector<std::string>>> ids);
  // Statuses the next calls give (0: the real answer).
  struct Failures {
    std::int32_t buffer_sizes = 0;
    std::int32_t query = 0;
    std::int32_t validate = 0;                 // SetDisplayConfig with kSdcValidate
    std::int32_t apply = 0;                    // SetDisplayConfig with kSdcApply
    std::int32_t change_display_settings = 0;  // a DISP_CHANGE code
    bool primary_settings = false;             // EnumDisplaySettingsW(primary) answers FALSE
    bool revert_apply = false;                 // an applied configuration leaves the displays as they were
  };
  void set_failures(Failures failures);

  // ---- what tests read ----
  std::vector<DisplayChangeCall> change_calls() const;
  std::vector<InMemoryDisplay> displays() const;
  bool clone_applied() const;

 private:
  DisplayConfig config_of_locked(DisplayQueryScope scope) const;
  const InMemoryDisplay* find_locked(const std::string& device) const;

  mutable std::mutex mutex_;
  std::vector<InMemoryDisplay> displays_;
  std::optional<std::vector<DisplayDevice>> listed_;
  std::optional<std::optional<std::vector<std::vector<std::string>>>> hardware_ids_;
  Failures failures_;
  std::vector<DisplayChangeCall> calls_;
  bool clone_ = false;
};

// ---- the machine's ----

// The registry key and value that name the X output standing for the indirect display.
inline constexpr std::string_view kIddDisplayRegistryKey = "HKLM\\Software\\Brimvale\\IndirectDisplay";
inline constexpr std::string_view kIddDisplayOutputValue = "XRandROutput";

// The XRandR topology of the X display `display_name` (empty: none, which fails), where the
// output named `idd_output` (if any) is the indirect display. Throws brimvale::Error "XRandR: cannot open
// display {}" when the display cannot be opened or has no RandR extension.
std::unique_ptr<DisplayTopology> make_xrandr_display_topology(const std::string& display_name,
                                                              std::optional<std::string> idd_output);

// The machine's topology: XRandR on `display_name` (empty: none) with the output that
// `registry` names under kIddDisplayRegistryKey; an empty in-memory one when there is no X
// display to use.
std::unique_ptr<DisplayTopology> machine_display_topology(const Registry& registry, const std::string& display_name);

}  // namespace brimvale::platform
