#pragma once
// ServiceState: what the service keeps across restarts in state.json (the file's place,
// loading and saving belong to the state store). Every text is optional; the default record
// is a host that was never provisioned.
//
// The text is indented by two spaces, keys in declaration order, absent texts left out (never
// null), `decommissioned` only when true, no line feed after the closing brace, and "{}" when
// there is nothing to write. Older files name the credential `machine_credential`: it is read
// into `device_credential` and written back under that key.
//
// The record holds secrets (the device credential, the pairing password): it has no
// diagnostic form, and neither value may reach a log line.

#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/json/codec.hpp"
#include "brimvale/proto/debug_form.hpp"

namespace brimvale::host_service {

struct ServiceState {
  std::optional<std::string> conductor_url;
  std::optional<std::string> device_credential;  // a secret
  std::optional<std::string> pairing_password;   // a secret
  std::optional<std::string> device_id;
  std::optional<std::string> device_public_id;
  std::optional<std::string> device_public_id_raw;
  std::optional<std::string> organization_id;
  std::optional<std::string> organization_name;
  std::optional<std::string> deployment_id;
  std::optional<std::string> deployment_name;
  std::optional<std::string> organization_logo_url;
  std::optional<std::string> deployment_logo_url;
  bool decommissioned = false;  // the conductor removed the device; the host stays anonymous

  bool operator==(const ServiceState&) const = default;
};

// The text of state.json for `state`. Pure; cannot fail.
std::string encode_service_state(const ServiceState& state);

// Reads the text of state.json (a leading byte-order mark already removed). Throws
// json::JsonError with the position where reading stopped ("duplicate field
// `device_credential` at line 3 column 22"); the caller adds the file's path.
ServiceState decode_service_state(std::string_view text);

}  // namespace brimvale::host_service

namespace brimvale::proto {
template <>
inline constexpr bool kNoDebugForm<host_service::ServiceState> = true;
}  // namespace brimvale::proto

namespace brimvale::json {

template <>
struct Record<host_service::ServiceState> {
  using T = host_service::ServiceState;
  static constexpr std::string_view name = "ServiceState";
  static constexpr auto fields = std::tuple{
      field("conductor_url", &T::conductor_url).skip_if_none(),
      field("device_credential", &T::device_credential).alias_of("machine_credential").skip_if_none(),
      field("pairing_password", &T::pairing_password).skip_if_none(),
      field("device_id", &T::device_id).skip_if_none(),
      field("device_public_id", &T::device_public_id).skip_if_none(),
      field("device_public_id_raw", &T::device_public_id_raw).skip_if_none(),
      field("organization_id", &T::organization_id).skip_if_none(),
      field("organization_name", &T::organization_name).skip_if_none(),
      field("deployment_id", &T::deployment_id).skip_if_none(),
      field("deployment_name", &T::deployment_name).skip_if_none(),
      field("organization_logo_url", &T::organization_logo_url).skip_if_none(),
      field("deployment_logo_url", &T::deployment_logo_url).skip_if_none(),
      field("decommissioned", &T::decommissioned).defaulted().skip_if_false(),
  };
};

}  // namespace brimvale::json
