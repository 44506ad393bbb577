#pragma once
// The JSON tables of ui.hpp. Only proto sources, the peer codecs and tests that
// check the tables include this; everyone else uses the entry points of ui.hpp.

#include "brimvale/base/json/codec.hpp"
#include "brimvale/proto/ui.hpp"

namespace brimvale::json {

template <>
struct StringEnum<proto::CodeSessionPhase> {
  static constexpr std::array<std::string_view, 6> names{"connecting", "waiting", "paired",
                                                         "reconnecting", "idle", "error"};
  static constexpr int catch_all = -1;
};
template <>
struct StringEnum<proto::SessionMode> {
  static constexpr std::array<std::string_view, 2> names{"ticket", "code"};
  static constexpr int catch_all = -1;
};

template <>
struct Record<proto::ui_bound::StartCodeSession> {
  using T = proto::ui_bound::StartCodeSession;
  static constexpr std::string_view name = "StartCodeSession";
  static constexpr auto fields = std::tuple{
      field("relay_addr", &T::relay_addr),
      field("password", &T::password),
      field("desired_code", &T::desired_code).skip_if_none(),
      field("owner_device_id", &T::owner_device_id).skip_if_none(),
      field("relay_tls_fingerprint", &T::relay_tls_fingerprint).skip_if_none(),
      field("code_mode_access", &T::code_mode_access).skip_if_none(),
      field("blackout_window_classes", &T::blackout_window_classes).skip_if_none(),
      field("blackout_title_patterns", &T::blackout_title_patterns).skip_if_none(),
      field("rotate_password_on_disconnect", &T::rotate_password_on_disconnect).skip_if_none(),
      field("rotate_code_on_disconnect", &T::rotate_code_on_disconnect).skip_if_none(),
      field("lock_host_on_disconnect", &T::lock_host_on_disconnect).skip_if_none(),
      field("remove_remote_wallpaper", &T::remove_remote_wallpaper).skip_if_none(),
      field("show_remote_cursor", &T::show_remote_cursor).skip_if_none(),
      field("allow_input_blocking", &T::allow_input_blocking).skip_if_none(),
      field("allow_audio", &T::allow_audio).skip_if_none(),
      field("allow_blackout", &T::allow_blackout).skip_if_none(),
      field("allow_clipboard", &T::allow_clipboard).skip_if_none(),
      field("allow_file_transfer", &T::allow_file_transfer).skip_if_none(),
      field("restrict_file_transfer_to_home", &T::restrict_file_transfer_to_home).skip_if_none(),
      field("multi_viewer", &T::multi_viewer).skip_if_none(),
  };
};
template <>
struct Record<proto::ui_bound::SetMachineConfig> {
  using T = proto::ui_bound::SetMachineConfig;
  static constexpr std::string_view name = "SetMachineConfig";
  static constexpr auto fields = std::tuple{
      field("conductor_url", &T::conductor_url).skip_if_none(),
      field("device_credential", &T::device_credential).skip_if_none(),
      field("device_id", &T::device_id).skip_if_none(),
      field("device_public_id_raw", &T::device_public_id_raw).skip_if_none(),
      field("organization_id", &T::organization_id).skip_if_none(),
      field("organization_name", &T::organization_name).skip_if_none(),
      field("host_display_name", &T::host_display_name).skip_if_none(),
      field("machine_fingerprint", &T::machine_fingerprint).skip_if_none(),
      field("deployment_id", &T::deployment_id).skip_if_none(),
      field("deployment_name", &T::deployment_name).skip_if_none(),
  };
};
template <>
struct Record<proto::ui_bound::RotatePassword> {
  static constexpr std::string_view name = "RotatePassword";
  static constexpr auto fields = std::tuple{field("password", &proto::ui_bound::RotatePassword::password)};
};
template <>
struct Record<proto::ui_bound::ProvisionWithToken> {
  using T = proto::ui_bound::ProvisionWithToken;
  static constexpr std::string_view name = "ProvisionWithToken";
  static constexpr auto fields = std::tuple{field("install_token", &T::install_token),
                                            field("conductor_url", &T::conductor_url).skip_if_none()};
};
template <>
struct Enum<proto::UiBound> {
  static constexpr std::string_view name = "UiBound";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 9> names{
      "ping",          "query_status",    "start_code_session",   "stop_session",       "set_machine_config",
      "query_config",  "rotate_password", "provision_with_token", "clear_provisioning"};
};

template <>
struct Record<proto::ui_event::Status> {
  using T = proto::ui_event::Status;
  static constexpr std::string_view name = "Status";
  static constexpr auto fields =
      std::tuple{field("connected_to_relay", &T::connected_to_relay), field("paired_with_viewer", &T::paired_with_viewer),
                 field("active_user_session", &T::active_user_session), field("active_mode", &T::active_mode)};
};
template <>
struct Record<proto::ui_event::CodeSessionStatus> {
  using T = proto::ui_event::CodeSessionStatus;
  static constexpr std::string_view name = "CodeSessionStatus";
  static constexpr auto fields = std::tuple{
      field("status", &T::status),
      field("code", &T::code).skip_if_none(),
      field("password", &T::password).skip_if_none(),
      field("message", &T::message).skip_if_none(),
      field("rejected_code", &T::rejected_code).skip_if_none(),
      field("viewer_name", &T::viewer_name).skip_if_none(),
      field("viewer_phone", &T::viewer_phone).skip_if_none(),
      field("viewer_avatar", &T::viewer_avatar).skip_if_none(),
  };
};
template <>
struct Record<proto::ui_event::Config> {
  using T = proto::ui_event::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::tuple{
      field("conductor_url", &T::conductor_url).skip_if_none(),
      field("has_credential", &T::has_credential),
      field("device_public_id_raw", &T::device_public_id_raw).skip_if_none(),
      field("organization_name", &T::organization_name).skip_if_none(),
      field("organization_logo_url", &T::organization_logo_url).skip_if_none(),
      field("deployment_logo_url", &T::deployment_logo_url).skip_if_none(),
  };
};
template <>
struct Record<proto::ui_event::ProvisionResult> {
  using T = proto::ui_event::ProvisionResult;
  static constexpr std::string_view name = "ProvisionResult";
  static constexpr auto fields = std::tuple{
      field("ok", &T::ok),
      field("error", &T::error).skip_if_none(),
      field("device_public_id_raw", &T::device_public_id_raw).skip_if_none(),
      field("organization_name", &T::organization_name).skip_if_none(),
  };
};
template <>
struct Enum<proto::UiEvent> {
  static constexpr std::string_view name = "UiEvent";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "kind";
  static constexpr std::array<std::string_view, 5> names{"pong", "status", "code_session_status", "config",
                                                         "provision_result"};
};

}  // namespace brimvale::json
