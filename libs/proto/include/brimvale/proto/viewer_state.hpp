#pragma once
// Small messages the host sends each viewer about the host and the session (lock state,
// monitors, encoder, cursor, host information, clipboard file list, input control and
// admission, host-control results). The viewer frame kind says which one a payload holds,
// so none carries a tag naming the message. The agent's events carry several of these
// records key for key (MonitorList, EncoderInfo, HostInfo, HostLockState, CursorImage).
// Values own their texts and lists. Encoders and decoders are pure functions: any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "brimvale/base/json/codec.hpp"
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

namespace brimvale::json {

template <>
struct Record<proto::HostLockState> {
  static constexpr std::string_view name = "HostLockState";
  static constexpr auto fields = std::tuple{field("locked", &proto::HostLockState::locked)};
};

template <>
struct Record<proto::MonitorInfo> {
  static constexpr std::string_view name = "MonitorInfo";
  static constexpr auto fields = std::tuple{
      field("id", &proto::MonitorInfo::id),
      field("name", &proto::MonitorInfo::name),
      field("width", &proto::MonitorInfo::width),
      field("height", &proto::MonitorInfo::height),
      field("is_primary", &proto::MonitorInfo::is_primary),
      field("is_selected", &proto::MonitorInfo::is_selected),
      field("available_modes", &proto::MonitorInfo::available_modes).defaulted(),
  };
};

template <>
struct Record<proto::MonitorList> {
  static constexpr std::string_view name = "MonitorList";
  static constexpr auto fields = std::tuple{field("monitors", &proto::MonitorList::monitors)};
};

template <>
struct Record<proto::EncoderInfo> {
  static constexpr std::string_view name = "EncoderInfo";
  static constexpr auto fields =
      std::tuple{field("backend", &proto::EncoderInfo::backend), field("hardware", &proto::EncoderInfo::hardware)};
};

template <>
struct Record<proto::CursorImage> {
  static constexpr std::string_view name = "CursorImage";
  static constexpr auto fields =
      std::tuple{field("png", &proto::CursorImage::png), field("hotspot_x", &proto::CursorImage::hotspot_x),
                 field("hotspot_y", &proto::CursorImage::hotspot_y)};
};

template <>
struct Record<proto::HostInfo> {
  static constexpr std::string_view name = "HostInfo";
  static constexpr auto fields =
      std::tuple{field("os", &proto::HostInfo::os), field("version", &proto::HostInfo::version),
                 field("build", &proto::HostInfo::build), field("edition", &proto::HostInfo::edition),
                 field("has_wifi", &proto::HostInfo::has_wifi)};
};

template <>
struct Record<proto::ControlState> {
  static constexpr std::string_view name = "ControlState";
  static constexpr auto fields =
      std::tuple{field("has_control", &proto::ControlState::has_control),
                 field("controller_name", &proto::ControlState::controller_name).skip_if_none(),
                 field("multi_viewer", &proto::ControlState::multi_viewer)};
};

template <>
struct Record<proto::HostControlResult> {
  static constexpr std::string_view name = "HostControlResult";
  static constexpr auto fields =
      std::tuple{field("cmd", &proto::HostControlResult::cmd), field("error", &proto::HostControlResult::error)};
};

template <>
struct Record<proto::ClipboardFileEntry> {
  static constexpr std::string_view name = "ClipboardFileEntry";
  static constexpr auto fields =
      std::tuple{field("name", &proto::ClipboardFileEntry::name), field("path", &proto::ClipboardFileEntry::path),
                 field("size", &proto::ClipboardFileEntry::size)};
};

template <>
struct Record<proto::control_request::Requested> {
  static constexpr std::string_view name = "Requested";
  static constexpr auto fields =
      std::tuple{field("requester", &proto::control_request::Requested::requester),
                 field("requester_name", &proto::control_request::Requested::requester_name).skip_if_none()};
};

template <>
struct Enum<proto::ControlRequest> {
  static constexpr std::string_view name = "ControlRequest";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 2> names{"requested", "denied"};
};

template <>
struct Record<proto::join_state::Requested> {
  static constexpr std::string_view name = "Requested";
  static constexpr auto fields =
      std::tuple{field("requester", &proto::join_state::Requested::requester),
                 field("requester_name", &proto::join_state::Requested::requester_name).skip_if_none()};
};

template <>
struct Record<proto::join_state::Withdrawn> {
  static constexpr std::string_view name = "Withdrawn";
  static constexpr auto fields = std::tuple{field("requester", &proto::join_state::Withdrawn::requester)};
};

template <>
struct Enum<proto::JoinState> {
  static constexpr std::string_view name = "JoinState";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 5> names{"requested", "pending", "admitted", "denied", "withdrawn"};
};

template <>
struct StringEnum<proto::CursorShape> {
  static constexpr std::array<std::string_view, 14> names{
      "default", "pointer",    "text",       "wait",           "crosshair",      "move",     "not_allowed",
      "help",    "resize_n_s", "resize_e_w", "resize_n_e_s_w", "resize_n_w_s_e", "progress", "hidden"};
  static constexpr int catch_all = -1;
};

}  // namespace brimvale::json
