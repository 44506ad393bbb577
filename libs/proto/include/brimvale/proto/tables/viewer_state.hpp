#pragma once
// The JSON tables of viewer_state.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of viewer_state.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/proto/viewer_state.hpp"
#include "brimvale/proto/tables/host_control.hpp"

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
