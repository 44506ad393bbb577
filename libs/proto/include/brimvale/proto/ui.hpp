#pragma once
// The desk link messages on the ui pipe, after a Hello/HelloAck ending in ok: UiBound is what
// the desk app asks of the service, UiEvent what the service answers and pushes. Both are
// tagged by "kind" (snake_case) with no catch-all; optional fields marked "omitted" below are
// left out when none, never written as null.
//
// Encode with encode(), decode one frame body with decode<UiBound> / decode<UiEvent>
// (blanks may follow the value; any failure is a json::JsonError). UiBound has no diagnostic form (it carries passwords, credentials
// and install tokens); UiEvent's form hides the pairing password.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/decode.hpp"

namespace brimvale::json {
class TextReader;
}  // namespace brimvale::json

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

template <>
UiBound decode<UiBound>(std::string_view text);
template <>
UiEvent decode<UiEvent>(std::string_view text);

// Compact JSON, one frame body. Cannot fail.
std::string encode(const UiBound& request);
std::string encode(const UiEvent& event);

}  // namespace brimvale::proto
