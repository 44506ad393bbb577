#include "brimvale/capture/idd_topology.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/display_topology.hpp"

namespace brimvale::capture {
namespace {

using platform::DisplayConfig;
using platform::DisplayModeRecord;
using platform::DisplayPath;
using platform::DisplayQueryScope;
using platform::DisplayTopology;

constexpr std::string_view kTopoTarget = kIddTopologyLogTarget;
constexpr std::string_view kIddPrefixUpper = "ROOT\\GLIMMERFRAMEIDD";

std::string topo_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string topo_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool topo_equal_ignoring_case(std::string_view a, std::string_view b) { return topo_lower(a) == topo_lower(b); }

bool has_idd_prefix(std::string_view hardware_id) { return topo_upper(hardware_id).rfind(kIddPrefixUpper, 0) == 0; }

// "{} (0x{})": the same number in decimal and lower-case hexadecimal without padding.
std::string code_text(std::int32_t code) {
  return fmt::format("{} (0x{:x})", code, static_cast<std::uint32_t>(code));
}

[[noreturn]] void throw_with_cause(std::string context, std::string cause) {
  throw Error(std::move(context), std::make_exception_ptr(Error(std::move(cause))));
}

// The whole or the active topology; throws the failing call's text.
DisplayConfig query_topology(const DisplayTopology& topology, DisplayQueryScope scope) {
  std::uint32_t paths = 0;
  std::uint32_t modes = 0;
  if (const std::int32_t status = topology.buffer_sizes(scope, paths, modes); status != 0) {
    throw Error("GetDisplayConfigBufferSizes -> " + code_text(status));
  }
  DisplayConfig config;
  if (const std::int32_t status = topology.query(scope, config); status != 0) {
    throw Error("QueryDisplayConfig -> " + code_text(status));
  }
  if (config.paths.size() > paths) config.paths.resize(paths);
  if (config.modes.size() > modes) config.modes.resize(modes);
  return config;
}

// The source mode of a path, when its index is valid and names a source mode.
const DisplayModeRecord* source_mode_of(const DisplayConfig& config, const DisplayPath& path) {
  if (path.source_mode_index == platform::kDisplayModeIndexInvalid || path.source_mode_index >= config.modes.size()) {
    return nullptr;
  }
  const DisplayModeRecord& mode = config.modes[path.source_mode_index];
  return mode.type == platform::kDisplayModeTypeSource ? &mode : nullptr;
}

std::int32_t saturating_add(std::int32_t a, std::uint32_t b) {
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string find_idd_device_name(const DisplayTopology& topology) {
  const auto devices = topology.display_devices();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    BV_LOG_DEBUG(kTopoTarget, "display adapter", log::field("idx", i), log::field("device_name", d.device_name),
                 log::field("device_string", d.device_string), log::field("device_id", d.device_id));
    if (has_idd_prefix(d.device_id)) return d.device_name;
  }
  // Not in this session's display set: tell "not installed" from "elsewhere" for the operator.
  std::vector<std::vector<std::string>> present;
  try {
    present = topology.present_display_hardware_ids();
  } catch (const std::exception& e) {
    throw Error(fmt::format("no display device with hardware-ID prefix '{}' found, and SetupDi probe failed: {} "
                            "(driver state ambiguous)",
                            kIddPrefixUpper, describe(e)));
  }
  bool registered = false;
  for (const auto& ids : present) {
    for (const auto& id : ids) {
      if (id.empty() || !has_idd_prefix(id)) continue;
      BV_LOG_DEBUG(kTopoTarget, "PnP probe found IDD device", log::field("hardware_id", id));
      registered = true;
      break;
    }
    if (registered) break;
  }
  if (registered) {
    throw Error(
        "Brimvale IDD is registered system-wide (PnP sees 'Root\\GlimmerframeIdd') but is NOT in this process's GDI "
        "display set. EnumDisplayDevicesW is session-bound; mirror-primary needs to run in a session where the IDD is "
        "part of the active display layout (typically the user's interactive console session via host-agent, not the "
        "session-0 host service).");
  }
  throw Error(
      "Brimvale IDD device not found in PnP — driver likely not installed. Run scripts\\install-idd-dev and "
      "'devcon install ... Root\\GlimmerframeIdd' to stage and instantiate the device.");
}

bool is_idd_primary_at_origin(const DisplayTopology& topology) {
  std::string idd_name;
  try {
    idd_name = find_idd_device_name(topology);
  } catch (...) {
    rethrow_with_context("resolve IDD GDI name for primary check");
  }
  const DisplayConfig config = query_topology(topology, DisplayQueryScope::OnlyActivePaths);
  for (const DisplayPath& path : config.paths) {
    if (!path.active()) continue;
    std::string name;
    if (topology.source_name(path.source_adapter, path.source_id, name) != 0) name.clear();
    if (!topo_equal_ignoring_case(name, idd_name)) continue;
    const DisplayModeRecord* mode = source_mode_of(config, path);
    if (mode == nullptr) return false;
    BV_LOG_DEBUG(kTopoTarget, "IDD active path source position", log::field("idd_gdi", idd_name),
                 log::field("pos_x", mode->x), log::field("pos_y", mode->y));
    return mode->x == 0 && mode->y == 0;
  }
  return false;
}

IddMode apply_mirror_primary(DisplayTopology& topology) {
  const auto primary = topology.current_settings(std::nullopt);
  if (!primary) throw_with_cause("read primary display mode", "EnumDisplaySettingsW(primary) returned FALSE");
  std::string idd;
  try {
    idd = find_idd_device_name(topology);
  } catch (...) {
    rethrow_with_context("locate IDD virtual display device");
  }

  // What the display offers is only logged: the mode match below asks for the primary's mode.
  if (const auto current = topology.current_settings(idd)) {
    BV_LOG_DEBUG(kTopoTarget, "IDD current GDI settings", log::field("width", current->width),
                 log::field("height", current->height), log::field("hz", current->refresh_hz),
                 log::field("bpp", current->bits_per_pixel), log::field("pos_x", current->x),
                 log::field("pos_y", current->y));
  } else {
    BV_LOG_DEBUG(kTopoTarget, "EnumDisplaySettingsW(IDD, CURRENT) returned FALSE");
  }
  std::uint32_t count = 0;
  while (const auto mode = topology.advertised_mode(idd, count)) {
    BV_LOG_DEBUG(kTopoTarget, "IDD advertised mode", log::field("idx", count), log::field("width", mode->width),
                 log::field("height", mode->height), log::field("hz", mode->refresh_hz),
                 log::field("bpp", mode->bits_per_pixel));
    ++count;
  }
  BV_LOG_DEBUG(kTopoTarget, "IDD total advertised mode count", log::field("modes", count));

  platform::DisplayModeSettings wanted = *primary;
  wanted.x = 0;
  wanted.y = 0;
  const std::int32_t changed = topology.change_display_settings(idd, wanted, platform::kDmModeMatchFields,
                                                                platform::kCdsUpdateRegistry);
  if (changed == platform::kDispChangeSuccessful) {
    BV_LOG_INFO(kTopoTarget, "IDD mode-matched to primary", log::field("target_w", primary->width),
                log::field("target_h", primary->height), log::field("target_hz", primary->refresh_hz));
  } else {
    BV_LOG_WARN(kTopoTarget, "IDD mode-match failed; viewer will see 4K default with scaling",
                log::display("error", fmt::format("ChangeDisplaySettingsExW({}, {}x{}@{}Hz) -> {} (-1=BADMODE, -2=FAILED, "
                                                  "-4=BADFLAGS, -5=NOTUPDATED)",
                                                  idd, primary->width, primary->height, primary->refresh_hz, changed)));
  }

  const std::int32_t cloned = topology.set_display_config(nullptr, platform::kSdcApply | platform::kSdcTopologyClone);
  if (cloned != 0) {
    throw_with_cause("CCD SetDisplayConfig(SDC_TOPOLOGY_CLONE)",
                     "SetDisplayConfig(APPLY|TOPOLOGY_CLONE) returned Win32 error " + code_text(cloned));
  }
  IddMode result;
  if (const auto after = topology.current_settings(idd)) result = IddMode{after->width, after->height, after->refresh_hz};
  BV_LOG_INFO(kTopoTarget, "IDD switched to clone topology (captures primary's content)",
              log::field("primary_w", primary->width), log::field("primary_h", primary->height),
              log::field("idd_w", result.width), log::field("idd_h", result.height),
              log::field("idd_hz", result.refresh_hz), log::field("device", idd));
  return result;
}

std::string set_as_persistent_primary(DisplayTopology& topology) {
  DisplayConfig config = query_topology(topology, DisplayQueryScope::AllPaths);
  BV_LOG_DEBUG(kTopoTarget, "queried display config", log::field("paths", config.paths.size()),
               log::field("modes", config.modes.size()));

  std::optional<std::string> resolved;
  try {
    resolved = find_idd_device_name(topology);
    BV_LOG_DEBUG(kTopoTarget, "resolved IDD adapter GDI name (session-bound EnumDisplayDevicesW)",
                 log::field("gdi", *resolved));
  } catch (const std::exception& e) {
    BV_LOG_DEBUG(kTopoTarget,
                 "find_idd_device_name() failed; falling back to target-name substring match (works for INF-supplied "
                 "names containing 'glimmerframe')",
                 log::error_field("error", e));
  }

  // The first active candidate wins; otherwise the first candidate at all.
  std::optional<std::size_t> chosen;
  std::optional<std::size_t> first_inactive;
  std::string chosen_name;
  std::string first_inactive_name;
  for (std::size_t i = 0; i < config.paths.size(); ++i) {
    const DisplayPath& path = config.paths[i];
    std::string source;
    if (topology.source_name(path.source_adapter, path.source_id, source) != 0) source.clear();
    platform::DisplayTargetNames target;
    if (topology.target_names(path.target_adapter, path.target_id, target) != 0) target = {};
    const bool name_match = resolved && !resolved->empty() && topo_equal_ignoring_case(*resolved, source);
    const bool marker_match = topo_lower(target.friendly_name).find(kIddTargetNameMarker) != std::string::npos ||
                              topo_lower(target.device_path).find(kIddTargetNameMarker) != std::string::npos;
    if (!name_match && !marker_match) {
      BV_LOG_TRACE(kTopoTarget, "non-IDD target", log::field("idx", i), log::field("source", source));
      continue;
    }
    BV_LOG_DEBUG(kTopoTarget, "candidate IDD path", log::field("idx", i), log::field("source", source),
                 log::field("friendly", target.friendly_name), log::field("device_path", target.device_path),
                 log::field("name_match", name_match), log::field("marker_match", marker_match),
                 log::field("active", path.active()));
    if (path.active()) {
      chosen = i;
      chosen_name = source;
      break;
    }
    if (!first_inactive) {
      first_inactive = i;
      first_inactive_name = source;
    }
  }
  if (!chosen && first_inactive) {
    chosen = first_inactive;
    chosen_name = first_inactive_name;
  }
  if (!chosen) {
    throw Error(fmt::format(
        "IDD path not found among {} CCD paths. Tried both source-GDI-name match (resolved IDD GDI name: {}) and "
        "target-name substring match ('{}'). Is the Brimvale IDD installed and PnP-active? (`Get-PnpDevice -Class "
        "Display` — status should be OK, not Error/Code 49)",
        config.paths.size(), resolved ? *resolved : std::string("<failed to resolve>"), kIddTargetNameMarker));
  }
  const std::size_t idd_index = *chosen;

  if (!config.paths[idd_index].active()) {
    DisplayPath& path = config.paths[idd_index];
    platform::DisplayPreferredMode preferred;
    if (const std::int32_t status = topology.target_preferred_mode(path.target_adapter, path.target_id, preferred);
        status != 0) {
      throw Error(fmt::format("DisplayConfigGetDeviceInfo(TARGET_PREFERRED_MODE) -> {}; IDD path is inactive and we "
                              "couldn't query its preferred mode to synthesize one",
                              code_text(status)));
    }
    const auto source_index = static_cast<std::uint32_t>(config.modes.size());
    config.modes.push_back(DisplayModeRecord{platform::kDisplayModeTypeSource, path.source_id, path.source_adapter,
                                             preferred.width, preferred.height, platform::kDisplayPixelFormat32Bpp, 0, 0,
                                             {}});
    config.modes.push_back(DisplayModeRecord{platform::kDisplayModeTypeTarget, path.target_id, path.target_adapter, 0, 0,
                                             0, 0, 0, preferred.signal});
    path.source_mode_index = source_index;
    path.target_mode_index = source_index + 1;
    path.flags |= platform::kDisplayPathActive;
    BV_LOG_INFO(kTopoTarget, "synthesized active-path entry for inactive IDD", log::field("idx", idd_index),
                log::field("width", preferred.width), log::field("height", preferred.height),
                log::field("source_mode_idx", path.source_mode_index),
                log::field("target_mode_idx", path.target_mode_index));
  }

  const DisplayPath& idd_path = config.paths[idd_index];
  if (idd_path.source_mode_index == platform::kDisplayModeIndexInvalid ||
      idd_path.source_mode_index >= config.modes.size()) {
    throw Error(fmt::format("IDD's path has no source mode (modeInfoIdx={:#x}) — path is active per flags but lacks a "
                            "mode entry, OS bug?",
                            idd_path.source_mode_index));
  }
  DisplayModeRecord& idd_mode = config.modes[idd_path.source_mode_index];
  if (idd_mode.type != platform::kDisplayModeTypeSource) {
    throw Error(fmt::format("modes[{}] is type {}, expected SOURCE — modeInfoIdx mapping is wrong",
                            idd_path.source_mode_index, idd_mode.type));
  }

  // The indirect display at the origin; every other active display follows to its right.
  const std::int32_t old_x = idd_mode.x;
  const std::int32_t old_y = idd_mode.y;
  idd_mode.x = 0;
  idd_mode.y = 0;
  std::int32_t next_x = saturating_add(0, idd_mode.width);
  for (std::size_t i = 0; i < config.paths.size(); ++i) {
    if (i == idd_index) continue;
    const DisplayPath& path = config.paths[i];
    if (!path.active()) continue;
    if (path.source_mode_index == platform::kDisplayModeIndexInvalid || path.source_mode_index >= config.modes.size())
      continue;
    DisplayModeRecord& mode = config.modes[path.source_mode_index];
    if (mode.type != platform::kDisplayModeTypeSource) continue;
    BV_LOG_DEBUG(kTopoTarget, "shifted other active path right of IDD", log::field("idx", i),
                 log::field("old_x", mode.x), log::field("old_y", mode.y), log::field("new_x", next_x),
                 log::field("width", mode.width));
    mode.x = next_x;
    mode.y = 0;
    next_x = saturating_add(next_x, mode.width);
  }
  BV_LOG_INFO(kTopoTarget, "moving IDD source position to (0, 0) — should make it primary",
              log::field("idd_gdi", chosen_name), log::field("old_x", old_x), log::field("old_y", old_y));
  BV_LOG_DEBUG(kTopoTarget, "supplied IDD path config", log::display("flags", fmt::format("{:#x}", idd_path.flags)),
               log::field("adapter", idd_path.source_adapter), log::field("source_id", idd_path.source_id),
               log::field("target_id", idd_path.target_id), log::field("source_mode_idx", idd_path.source_mode_index),
               log::field("target_mode_idx", idd_path.target_mode_index), log::field("width", idd_mode.width),
               log::field("height", idd_mode.height), log::field("pos_x", idd_mode.x), log::field("pos_y", idd_mode.y));

  const std::int32_t validated =
      topology.set_display_config(&config, platform::kSdcValidate | platform::kSdcUseSuppliedDisplayConfig);
  if (validated != 0) {
    BV_LOG_WARN(kTopoTarget,
                "SDC_VALIDATE rejected the supplied config — apply will likely also fail or silently roll back",
                log::display("code", code_text(validated)));
  } else {
    BV_LOG_DEBUG(kTopoTarget, "SDC_VALIDATE accepted the supplied config");
  }
  const std::int32_t applied = topology.set_display_config(
      &config, platform::kSdcUseSuppliedDisplayConfig | platform::kSdcApply | platform::kSdcNoOptimization |
                   platform::kSdcSaveToDatabase | platform::kSdcAllowChanges);
  if (applied != 0) {
    throw Error(fmt::format("SetDisplayConfig returned Win32 error {}; caller may need access to the active interactive "
                            "desktop (run from console-session installer or via service-side WTS impersonation)",
                            code_text(applied)));
  }

  // Only a report: did the change reach the live topology?
  try {
    const DisplayConfig live = query_topology(topology, DisplayQueryScope::OnlyActivePaths);
    bool present = false;
    for (const DisplayPath& path : live.paths) {
      if (!path.active()) continue;
      std::string name;
      if (const std::int32_t status = topology.source_name(path.source_adapter, path.source_id, name); status != 0) {
        name = fmt::format("(get_source_name failed: {})", status);
      }
      const DisplayModeRecord* mode = source_mode_of(live, path);
      BV_LOG_INFO(kTopoTarget, "post-apply active path", log::field("gdi", name),
                  log::field("width", mode ? mode->width : 0u), log::field("height", mode ? mode->height : 0u),
                  log::field("pos_x", mode ? mode->x : 0), log::field("pos_y", mode ? mode->y : 0));
      if (name == chosen_name) present = true;
    }
    if (present) {
      BV_LOG_INFO(kTopoTarget, "post-apply: IDD is in the live active topology");
    } else {
      BV_LOG_WARN(kTopoTarget,
                  "post-apply: IDD is NOT in the live active topology — SetDisplayConfig returned 0 but the change "
                  "either silently reverted or was filtered to database-only. Suspect: another component (DCV, NVIDIA, "
                  "AWS IDD driver) reasserted its display claim.");
    }
  } catch (const std::exception&) {
    // the check is skipped when the live topology cannot be read
  }
  return chosen_name;
}

std::string clone_to_primary_persistent(DisplayTopology& topology) {
  (void)apply_mirror_primary(topology);
  return find_idd_device_name(topology);
}

void place_idd_for_capture(DisplayTopology& topology) {
  bool at_origin = false;
  try {
    at_origin = is_idd_primary_at_origin(topology);
  } catch (const std::exception& e) {
    BV_LOG_DEBUG(kTopoTarget, "is_idd_primary_at_origin probe failed; will run apply_mirror_primary anyway",
                 log::error_field("error", e));
  }
  if (at_origin) {
    BV_LOG_INFO(kTopoTarget,
                "IDD is already primary at (0, 0) — preserving headless topology, skipping apply_mirror_primary (would "
                "demote to clone target)");
    return;
  }
  try {
    (void)apply_mirror_primary(topology);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kTopoTarget, "could not mirror IDD to primary display; staying at OS-default mode",
                log::error_field("error", e));
  }
}

}  // namespace brimvale::capture
