#pragma once
// The conductor's reply records, read from the JSON bodies of its replies: the install-token
// exchange (ExchangeResp with DeviceInfo, OrganizationInfo, DeploymentInfo), the relay pick
// and relay connect replies (RelayPickResp, RelayConnectResp with RelayBriefInfo), the
// heartbeat reply (DeviceHeartbeatResp with PendingDiagnosticRequest) and the error body of
// any failed call (ErrEnvelope). All are plain JSON objects (an array of the values in
// declaration order is accepted too): unknown keys are skipped, a repeated key fails
// ("duplicate field `x`"), the first missing required key fails ("missing field `x`").
//
// Decode with json::from_json<ExchangeResp>(body) and so on; a failure is a json::JsonError
// with the position where reading stopped, which the caller reports as its decode error.
// Readers are pure; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/json/codec.hpp"
#include "brimvale/base/json/wire_types.hpp"
#include "brimvale/base/uuid.hpp"
#include "brimvale/proto/tables/debug_form.hpp"

namespace brimvale::conductor_client {

using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;

// An RFC 3339 date-time with its offset: the instant and the offset it was written with.
struct Timestamp {
  std::int64_t unix_seconds = 0;     // seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanoseconds = 0;     // 0 to 999,999,999
  std::int32_t offset_seconds = 0;   // east of UTC positive

  // Accepts the full date, any one separator character, the full time with an optional
  // fraction, then "Z" (either case) or "+hh:mm" / "-hh:mm". Throws Error naming the part that
  // failed (for example "timestamp: unexpected end before the separator").
  static Timestamp parse(std::string_view text);
  // "2024-05-01T12:00:00.5+02:00"; "Z" for a zero offset.
  std::string to_string() const;

  bool operator==(const Timestamp&) const = default;
};

// The conductor's record of this device.
struct DeviceInfo {
  std::string id;
  std::string public_id;
  std::string public_id_raw;
  std::string display_name;
  bool operator==(const DeviceInfo&) const = default;
};

struct OrganizationInfo {
  std::string id;
  std::string name;
  OptText logo_url;  // absent or null: none; "" stays an empty text
  bool operator==(const OrganizationInfo&) const = default;
};

struct DeploymentInfo {
  std::string id;
  std::string name;
  OptText logo_url;
  bool operator==(const DeploymentInfo&) const = default;
};

// The reply of the install-token exchange.
struct ExchangeResp {
  DeviceInfo device;
  DeploymentInfo deployment;
  OrganizationInfo organization;
  std::string credential;  // the device credential; a secret, never logged
  bool operator==(const ExchangeResp&) const = default;
};

// A relay as the conductor describes it.
struct RelayBriefInfo {
  std::string display_name;
  std::string region;
  OptText tls_fingerprint;  // hex SHA-256 of the relay's certificate, pinned by the QUIC client
  bool operator==(const RelayBriefInfo&) const = default;
};

// The reply of the public relay pick.
struct RelayPickResp {
  std::string relay_addr;
  RelayBriefInfo relay;  // required; null is refused
  bool operator==(const RelayPickResp&) const = default;
};

// The reply of the device's relay connect: the assignment and the session policy. An unset
// switch is kept distinct from false; where it is applied decides what unset means.
struct RelayConnectResp {
  std::string relay_addr;
  std::string ticket;  // the relay ticket; a secret, never logged
  Timestamp expires_at;
  std::optional<RelayBriefInfo> relay;  // null: none
  OptText code_mode_access;
  OptFlag rotate_code_on_disconnect;
  OptFlag rotate_password_on_disconnect;
  OptFlag lock_host_on_disconnect;
  OptText blackout_window_classes;  // one text, one entry per line
  OptText blackout_title_patterns;  // one text, one entry per line
  OptFlag remove_remote_wallpaper;
  OptFlag show_remote_cursor;
  std::optional<Uuid> policy_id;
  OptText policy_name;
  OptText policy_hash;
  OptFlag allow_input_blocking;
  OptFlag allow_audio;
  OptFlag allow_blackout;
  OptFlag allow_clipboard;
  OptFlag allow_file_transfer;
  OptFlag restrict_file_transfer_to_home;
  OptFlag multi_viewer;
  bool operator==(const RelayConnectResp&) const = default;
};

// A diagnostics bundle the conductor asks for.
struct PendingDiagnosticRequest {
  Uuid request_id;
  std::string source;  // absent: empty
  OptText description;
  bool operator==(const PendingDiagnosticRequest&) const = default;
};

// The heartbeat reply; an empty object is valid.
struct DeviceHeartbeatResp {
  // "auto", "manual" or "disabled"; any other text (other letter case included) is unset.
  OptText update_mode;
  bool install_pending_update = false;  // absent: false; null is refused
  OptText current_policy_hash;
  std::optional<PendingDiagnosticRequest> pending_diagnostic_request;
  bool operator==(const DeviceHeartbeatResp&) const = default;
};

// The error body of a failed call.
struct ErrEnvelope {
  std::string error;
  bool operator==(const ErrEnvelope&) const = default;
};

// The message of a failed call's body: the envelope's `error` when the body decodes as an
// ErrEnvelope (possibly empty), otherwise the body text unchanged. Never fails.
std::string error_message_of(std::string_view body);

// The update_mode reader: an optional text narrowed to the three modes without error.
struct UpdateModeText {
  using value_type = OptText;
  template <class R>
  static OptText read(R& r) {
    OptText text = json::Codec<OptText>::read(r);
    if (text && *text != "auto" && *text != "manual" && *text != "disabled") text.reset();
    return text;
  }
  static void write(json::Writer& w, const OptText& v) { json::Codec<OptText>::write(w, v); }
};

}  // namespace brimvale::conductor_client

namespace brimvale::proto {
template <>
struct DebugSecret<conductor_client::ExchangeResp> {
  static constexpr std::array<std::string_view, 1> fields{"credential"};
};
template <>
struct DebugSecret<conductor_client::RelayConnectResp> {
  static constexpr std::array<std::string_view, 1> fields{"ticket"};
};
template <>
struct DebugForm<conductor_client::Timestamp> {
  static void append(std::string& out, const conductor_client::Timestamp& v) { out += v.to_string(); }
};
}  // namespace brimvale::proto

namespace brimvale::json {

template <>
struct Codec<conductor_client::Timestamp> {
  template <class R>
  static conductor_client::Timestamp read(R& r) {
    const std::string text = r.read_string();
    try {
      return conductor_client::Timestamp::parse(text);
    } catch (const Error& e) {
      throw JsonError::custom(e.what());
    }
  }
  static void write(Writer& w, const conductor_client::Timestamp& v) { w.string(v.to_string()); }
};

template <>
struct Record<conductor_client::DeviceInfo> {
  using T = conductor_client::DeviceInfo;
  static constexpr std::string_view name = "DeviceInfo";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("public_id", &T::public_id),
                                            field("public_id_raw", &T::public_id_raw),
                                            field("display_name", &T::display_name)};
};
template <>
struct Record<conductor_client::OrganizationInfo> {
  using T = conductor_client::OrganizationInfo;
  static constexpr std::string_view name = "OrganizationInfo";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name),
                                            field("logo_url", &T::logo_url).with<OptionalText>()};
};
template <>
struct Record<conductor_client::DeploymentInfo> {
  using T = conductor_client::DeploymentInfo;
  static constexpr std::string_view name = "DeploymentInfo";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name),
                                            field("logo_url", &T::logo_url).with<OptionalText>()};
};
template <>
struct Record<conductor_client::ExchangeResp> {
  using T = conductor_client::ExchangeResp;
  static constexpr std::string_view name = "ExchangeResp";
  static constexpr auto fields = std::tuple{field("device", &T::device), field("deployment", &T::deployment),
                                            field("organization", &T::organization),
                                            field("credential", &T::credential)};
};
template <>
struct Record<conductor_client::RelayBriefInfo> {
  using T = conductor_client::RelayBriefInfo;
  static constexpr std::string_view name = "RelayBriefInfo";
  static constexpr auto fields = std::tuple{field("display_name", &T::display_name), field("region", &T::region),
                                            field("tls_fingerprint", &T::tls_fingerprint)};
};
template <>
struct Record<conductor_client::RelayPickResp> {
  using T = conductor_client::RelayPickResp;
  static constexpr std::string_view name = "RelayPickResp";
  static constexpr auto fields = std::tuple{field("relay_addr", &T::relay_addr), field("relay", &T::relay)};
};
template <>
struct Record<conductor_client::RelayConnectResp> {
  using T = conductor_client::RelayConnectResp;
  static constexpr std::string_view name = "RelayConnectResp";
  static constexpr auto fields = std::tuple{
      field("relay_addr", &T::relay_addr),
      field("ticket", &T::ticket),
      field("expires_at", &T::expires_at),
      field("relay", &T::relay),
      field("code_mode_access", &T::code_mode_access),
      field("rotate_code_on_disconnect", &T::rotate_code_on_disconnect),
      field("rotate_password_on_disconnect", &T::rotate_password_on_disconnect),
      field("lock_host_on_disconnect", &T::lock_host_on_disconnect),
      field("blackout_window_classes", &T::blackout_window_classes),
      field("blackout_title_patterns", &T::blackout_title_patterns),
      field("remove_remote_wallpaper", &T::remove_remote_wallpaper),
      field("show_remote_cursor", &T::show_remote_cursor),
      field("policy_id", &T::policy_id),
      field("policy_name", &T::policy_name),
      field("policy_hash", &T::policy_hash),
      field("allow_input_blocking", &T::allow_input_blocking),
      field("allow_audio", &T::allow_audio),
      field("allow_blackout", &T::allow_blackout),
      field("allow_clipboard", &T::allow_clipboard),
      field("allow_file_transfer", &T::allow_file_transfer),
      field("restrict_file_transfer_to_home", &T::restrict_file_transfer_to_home),
      field("multi_viewer", &T::multi_viewer),
  };
};
template <>
struct Record<conductor_client::PendingDiagnosticRequest> {
  using T = conductor_client::PendingDiagnosticRequest;
  static constexpr std::string_view name = "PendingDiagnosticRequest";
  static constexpr auto fields = std::tuple{field("request_id", &T::request_id),
                                            field("source", &T::source).defaulted(),
                                            field("description", &T::description)};
};
template <>
struct Record<conductor_client::DeviceHeartbeatResp> {
  using T = conductor_client::DeviceHeartbeatResp;
  static constexpr std::string_view name = "DeviceHeartbeatResp";
  static constexpr auto fields = std::tuple{
      field("update_mode", &T::update_mode).with<conductor_client::UpdateModeText>(),
      field("install_pending_update", &T::install_pending_update).defaulted(),
      field("current_policy_hash", &T::current_policy_hash),
      field("pending_diagnostic_request", &T::pending_diagnostic_request),
  };
};
template <>
struct Record<conductor_client::ErrEnvelope> {
  static constexpr std::string_view name = "ErrEnvelope";
  static constexpr auto fields = std::tuple{field("error", &conductor_client::ErrEnvelope::error)};
};

}  // namespace brimvale::json
