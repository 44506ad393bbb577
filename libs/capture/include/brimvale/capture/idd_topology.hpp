#pragma once
// Where the indirect display sits in the display topology. The indirect display only gets
// frames while the desktop is composed onto it; these operations put it there, through the
// display-configuration seam (platform::DisplayTopology) and nothing else:
//   - placement at capture start: leave an indirect display that is already the primary at
//     the origin alone, otherwise mirror the primary onto it (mode match, then clone);
//   - the two layouts a headless installation saves: the indirect display as the persistent
//     primary at (0, 0) with the other displays to its right, or a clone of the primary.
// Everything runs on the caller's thread and changes machine-wide settings without a lock.
// Failures throw brimvale::Error chains with the texts the operators look for; nothing that
// was already changed is undone. Log target kIddTopologyLogTarget.

#include <cstdint>
#include <string>
#include <string_view>

namespace brimvale::platform {
class DisplayTopology;
}

namespace brimvale::capture {

inline constexpr std::string_view kIddTopologyLogTarget = "brimvale_capture::win_idd::mirror";
// A display path whose monitor names contain this (lower-cased) is taken to be the indirect display.
inline constexpr std::string_view kIddTargetNameMarker = "glimmerframe";

// The GDI name of the first adapter whose hardware id starts with the driver's prefix (case
// ignored). Throws when none does; the text then says whether the device is present at all
// (from the display-class devices) or present but not in this session's display set.
std::string find_idd_device_name(const platform::DisplayTopology& topology);

// Whether the indirect display drives an active path whose source sits at (0, 0).
bool is_idd_primary_at_origin(const platform::DisplayTopology& topology);

// The indirect display's mode after a mirror; zeros when it could not be read.
struct IddMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool operator==(const IddMode&) const = default;
};

// Gives the indirect display the primary's mode (a failure there only warns) and switches to
// the clone topology. Throws when the primary's mode or the device cannot be read, or the
// clone switch fails.
IddMode apply_mirror_primary(platform::DisplayTopology& topology);

// The indirect display becomes the primary at (0, 0), the other active displays follow to its
// right in path order, and the layout is saved. Returns the indirect display's source name.
// Only the apply's status decides; a rejected validation is logged and the apply still runs.
std::string set_as_persistent_primary(platform::DisplayTopology& topology);

// apply_mirror_primary, then the device's name as find_idd_device_name gives it.
std::string clone_to_primary_persistent(platform::DisplayTopology& topology);

// The placement at capture start: nothing when the indirect display is already the primary at
// the origin, else apply_mirror_primary. Never fails: a failed probe is logged at debug and
// the mirror is tried; a failed mirror is logged as a warning.
void place_idd_for_capture(platform::DisplayTopology& topology);

}  // namespace brimvale::capture
