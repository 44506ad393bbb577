#pragma once
// The conductor's records of users, organisations and devices as the desk app reads and
// writes them, and the device registration request and reply.

#include <optional>
#include <string>
#include <vector>

#include "brimvale/base/json.hpp"
#include "brimvale/base/uuid.hpp"
#include "brimvale/conductor_client/records.hpp"

namespace brimvale::conductor_client {

inline constexpr std::string_view kMePath = "/api/v1/me";
// "{}" is the organisation id.
inline constexpr std::string_view kOrgDevicesPathTemplate = "/api/v1/orgs/{}/devices";

struct UserView {
  Uuid id;
  std::string email;
  bool email_verified = false;
  bool is_admin = false;                // absent: false
  std::optional<Uuid> default_org_id;   // absent or null: none
  bool operator==(const UserView&) const = default;
};

struct OrganizationBrief {
  Uuid id;
  std::string name;
  OptText logo_url;
  bool operator==(const OrganizationBrief&) const = default;
};

struct DeviceView {
  Uuid id;
  Uuid organization_id;
  std::string public_id;
  std::string public_id_raw;
  std::string display_name;
  OptText platform;
  std::optional<Uuid> policy_id;
  bool policy_sync_pending = false;   // absent: false; null refused
  std::string status;
  bool is_online = false;
  std::vector<Uuid> group_ids;        // absent: empty; null refused
  std::optional<Timestamp> last_seen_at;  // the key must be there; null: never seen
  Timestamp created_at;
  bool operator==(const DeviceView&) const = default;
};

struct RegisterDeviceReq {
  std::string fingerprint;
  std::string display_name;
  OptText platform;  // left out when absent
  bool operator==(const RegisterDeviceReq&) const = default;
};

struct RegisterDeviceResp {
  DeviceView device;
  std::string credential;  // the device credential; a secret, never logged
  std::optional<OrganizationBrief> organization;
  bool operator==(const RegisterDeviceResp&) const = default;
};

}  // namespace brimvale::conductor_client

namespace brimvale::proto {
template <>
struct DebugSecret<conductor_client::RegisterDeviceResp> {
  static constexpr std::array<std::string_view, 1> fields{"credential"};
};
}  // namespace brimvale::proto

namespace brimvale::json {

template <>
struct Record<conductor_client::UserView> {
  using T = conductor_client::UserView;
  static constexpr std::string_view name = "UserView";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("email", &T::email), field("email_verified", &T::email_verified),
                 field("is_admin", &T::is_admin).defaulted(), field("default_org_id", &T::default_org_id)};
};
template <>
struct Record<conductor_client::OrganizationBrief> {
  using T = conductor_client::OrganizationBrief;
  static constexpr std::string_view name = "OrganizationBrief";
  static constexpr auto fields = std::tuple{field("id", &T::id), field("name", &T::name), field("logo_url", &T::logo_url)};
};
template <>
struct Record<conductor_client::DeviceView> {
  using T = conductor_client::DeviceView;
  static constexpr std::string_view name = "DeviceView";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("organization_id", &T::organization_id),
      field("public_id", &T::public_id),
      field("public_id_raw", &T::public_id_raw),
      field("display_name", &T::display_name),
      field("platform", &T::platform),
      field("policy_id", &T::policy_id),
      field("policy_sync_pending", &T::policy_sync_pending).defaulted(),
      field("status", &T::status),
      field("is_online", &T::is_online),
      field("group_ids", &T::group_ids).defaulted(),
      field("last_seen_at", &T::last_seen_at).must_be_present(),
      field("created_at", &T::created_at),
  };
};
template <>
struct Record<conductor_client::RegisterDeviceReq> {
  using T = conductor_client::RegisterDeviceReq;
  static constexpr std::string_view name = "RegisterDeviceReq";
  static constexpr auto fields = std::tuple{field("fingerprint", &T::fingerprint),
                                            field("display_name", &T::display_name),
                                            field("platform", &T::platform).skip_if_none()};
};
template <>
struct Record<conductor_client::RegisterDeviceResp> {
  using T = conductor_client::RegisterDeviceResp;
  static constexpr std::string_view name = "RegisterDeviceResp";
  static constexpr auto fields = std::tuple{field("device", &T::device), field("credential", &T::credential),
                                            field("organization", &T::organization)};
};

}  // namespace brimvale::json
