#pragma once
// The desk link messages on the ui pipe, after a Hello/HelloAck ending in ok: UiBound is what
// the desk app asks of the service, UiEvent what the service answers and pushes. Both are
// tagged by "kind" (snake_case) with no catch-all; optional fields marked "omitted" below are
// left out when none, never written as null.
//
// Encode with json::to_json, decode one frame body with json::from_json<UiBound> /
// json::from_json<UiEvent>. UiBound has no diagnostic form (it carries passwords, credentials
// and install tokens); UiEvent's form hides the pairing password.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "brimvale/base/json/codec.hpp"
#include "brimvale/proto/debug_form.hpp"

namespace brimvale::proto {

using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;

// Phase of the code-mode session as the desk app shows it.
enum class CodeSessionPhase { Connecting, Waiting, Paired, Reconnecting, Idle, Error };
// Kind of session in progress.
enum class SessionMode { Ticket, Code };

namespace ui_bound {
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct QueryStatus {
  bool operator==(const QueryStatus&) const = default;
};
struct StartCodeSession {
  std::string relay_addr;
  std::string password;  // the pairing password; a secret
  OptText desired_code;
  OptText owner_device_id;  // a UUID in text form; the service ignores one it cannot parse
  OptText relay_tls_fingerprint;
  OptText code_mode_access;
  OptText blackout_window_classes;  // one text, one entry per line
  OptText blackout_title_patterns;  // one text, one entry per line
  OptFlag rotate_password_on_disconnect;
  OptFlag rotate_code_on_disconnect;
  OptFlag lock_host_on_disconnect;
  OptFlag remove_remote_wallpaper;
  OptFlag show_remote_cursor;
  OptFlag allow_input_blocking;
  OptFlag allow_audio;
  OptFlag allow_blackout;
  OptFlag allow_clipboard;
  OptFlag allow_file_transfer;
  OptFlag restrict_file_transfer_to_home;
  OptFlag multi_viewer;
  bool operator==(const StartCodeSession&) const = default;
};
struct StopSession {
  bool operator==(const StopSession&) const = default;
};
struct SetMachineConfig {
  OptText conductor_url;  // deprecated as an input; the service ignores it
  OptText device_credential;  // a secret
  OptText device_id;
  OptText device_public_id_raw;
  OptText organization_id;
  OptText organization_name;
  OptText host_display_name;
  OptText machine_fingerprint;
  OptText deployment_id;
  OptText deployment_name;
  bool operator==(const SetMachineConfig&) const = default;
};
struct QueryConfig {
  bool operator==(const QueryConfig&) const = default;
};
struct RotatePassword {
  std::string password;  // a secret
  bool operator==(const RotatePassword&) const = default;
};
struct ProvisionWithToken {
  std::string install_token;  // a secret
  OptText conductor_url;
  bool operator==(const ProvisionWithToken&) const = default;
};
struct ClearProvisioning {
  bool operator==(const ClearProvisioning&) const = default;
};
}  // namespace ui_bound

struct UiBound : std::variant<ui_bound::Ping, ui_bound::QueryStatus, ui_bound::StartCodeSession, ui_bound::StopSession,
                              ui_bound::SetMachineConfig, ui_bound::QueryConfig, ui_bound::RotatePassword,
                              ui_bound::ProvisionWithToken, ui_bound::ClearProvisioning> {
  using variant::variant;
};

namespace ui_event {
// The answer to ping, start_code_session, stop_session, set_machine_config, rotate_password
// and clear_provisioning; it carries no outcome.
struct Pong {
  bool operator==(const Pong&) const = default;
};
// The answer to query_status; every key always written, null when none.
struct Status {
  bool connected_to_relay = false;
  bool paired_with_viewer = false;
  std::optional<std::uint32_t> active_user_session;
  std::optional<SessionMode> active_mode;
  bool operator==(const Status&) const = default;
};
// Pushed: the code-mode session's state right after the handshake, then each change.
struct CodeSessionStatus {
  CodeSessionPhase status = CodeSessionPhase::Idle;
  OptText code;
  OptText password;  // the pairing password; a secret
  OptText message;
  OptText rejected_code;
  OptText viewer_name;
  OptText viewer_phone;
  OptText viewer_avatar;
  bool operator==(const CodeSessionStatus&) const = default;
};
// The answer to query_config.
struct Config {
  OptText conductor_url;
  bool has_credential = false;
  OptText device_public_id_raw;
  OptText organization_name;
  OptText organization_logo_url;
  OptText deployment_logo_url;
  bool operator==(const Config&) const = default;
};
// The answer to provision_with_token.
struct ProvisionResult {
  bool ok = false;
  OptText error;
  OptText device_public_id_raw;
  OptText organization_name;
  bool operator==(const ProvisionResult&) const = default;
};
}  // namespace ui_event

struct UiEvent : std::variant<ui_event::Pong, ui_event::Status, ui_event::CodeSessionStatus, ui_event::Config,
                              ui_event::ProvisionResult> {
  using variant::variant;
};

template <>
struct DebugSecret<ui_event::CodeSessionStatus> {
  static constexpr std::array<std::string_view, 1> fields{"password"};
};

// Reads the "kind" value of a UiBound from JSON text and gives its position 0 to 8 ("ping" to
// "clear_provisioning"); any other text fails as an unknown variant listing the nine, a
// non-string (a position number included) as invalid type.
std::size_t deserialize_ui_bound_tag(json::TextReader& reader);

}  // namespace brimvale::proto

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
