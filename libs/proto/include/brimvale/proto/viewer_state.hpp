#pragma once
// Small messages the host sends each viewer about the host and the session (lock state,
// monitors, encoder, cursor, host information, clipboard file list, input control and
// admission, host-control results). The viewer frame kind says which one a payload holds,
// so none carries a tag naming the message. The agent's events carry several of these
// records key for key (MonitorList, EncoderInfo, HostInfo, HostLockState, CursorImage).
// Values own their texts and lists. Encoders and decoders are pure functions: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimvale/proto/host_control.hpp"

namespace brimvale::proto {

struct HostLockState {
  bool locked = false;
  bool operator==(const HostLockState&) const = default;
};

struct MonitorInfo {
  std::string id;  // what a viewer names in set_monitor
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is_primary = false;
  bool is_selected = false;  // the monitor being captured
  std::vector<DisplayMode> available_modes;  // absent on input: empty
  bool operator==(const MonitorInfo&) const = default;
};

struct MonitorList {
  std::vector<MonitorInfo> monitors;
  bool operator==(const MonitorList&) const = default;
};

struct EncoderInfo {
  std::string backend;
  bool hardware = false;
  bool operator==(const EncoderInfo&) const = default;
};

// `png` travels as a JSON array of byte values, not base64.
struct CursorImage {
  std::vector<std::uint8_t> png;
  std::uint16_t hotspot_x = 0;
  std::uint16_t hotspot_y = 0;
  bool operator==(const CursorImage&) const = default;
};

struct HostInfo {
  std::string os;
  std::string version;
  std::uint32_t build = 0;
  std::string edition;
  bool has_wifi = false;
  bool operator==(const HostInfo&) const = default;
};

// `controller_name` is left out when none.
struct ControlState {
  bool has_control = false;
  std::optional<std::string> controller_name;
  bool multi_viewer = false;
  bool operator==(const ControlState&) const = default;
};

// `cmd` is the host_control_tag of the command answered; `error` is written as null when
// the command was carried out.
struct HostControlResult {
  std::string cmd;
  std::optional<std::string> error;
  bool operator==(const HostControlResult&) const = default;
};

// One file of a clipboard file list (viewer, clip bridge and agent alike).
struct ClipboardFileEntry {
  std::string name;  // without its folder
  std::string path;  // full path on the host
  std::uint64_t size = 0;
  bool operator==(const ClipboardFileEntry&) const = default;
};

// The viewer's clipboard file list is a bare JSON array of entries.
using ClipboardFileList = std::vector<ClipboardFileEntry>;

namespace control_request {
// Asks the viewer holding control to grant or deny it to `requester`.
struct Requested {
  std::uint32_t requester = 0;
  std::optional<std::string> requester_name;  // left out when none
  bool operator==(const Requested&) const = default;
};
// Tells the asking viewer that the holder refused.
struct Denied {
  bool operator==(const Denied&) const = default;
};
}  // namespace control_request

struct ControlRequest : std::variant<control_request::Requested, control_request::Denied> {
  using variant::variant;
};

namespace join_state {
// Asks a viewer in the session to admit or refuse `requester`.
struct Requested {
  std::uint32_t requester = 0;
  std::optional<std::string> requester_name;  // left out when none
  bool operator==(const Requested&) const = default;
};
struct Pending {
  bool operator==(const Pending&) const = default;
};
struct Admitted {
  bool operator==(const Admitted&) const = default;
};
struct Denied {
  bool operator==(const Denied&) const = default;
};
struct Withdrawn {
  std::uint32_t requester = 0;
  bool operator==(const Withdrawn&) const = default;
};
}  // namespace join_state

struct JoinState : std::variant<join_state::Requested, join_state::Pending, join_state::Admitted,
                                join_state::Denied, join_state::Withdrawn> {
  using variant::variant;
};

// Standard cursor shapes; the position is the one byte of the cursor-shape frame. No
// catch-all: an unlisted name fails to decode.
enum class CursorShape : std::uint8_t {
  Default,
  Pointer,
  Text,
  Wait,
  Crosshair,
  Move,
  NotAllowed,
  Help,
  ResizeNS,
  ResizeEW,
  ResizeNESW,
  ResizeNWSE,
  Progress,
  Hidden,
};

// Compact JSON of each message as the viewer receives it. They cannot fail.
std::string encode(const HostLockState& v);
std::string encode(const MonitorList& v);
std::string encode(const EncoderInfo& v);
std::string encode(const CursorImage& v);
std::string encode(const HostInfo& v);
std::string encode(const ClipboardFileList& v);
std::string encode(const ControlState& v);
std::string encode(const ControlRequest& v);
std::string encode(const JoinState& v);
std::string encode(const HostControlResult& v);

}  // namespace brimvale::proto
