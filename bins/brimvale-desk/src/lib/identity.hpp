#pragma once
// Small pure helpers the commands share: which conductor a call goes to, the grouping of a
// machine's public id, and the device state view.

#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/uuid.hpp"
#include "brimvale/platform/environment.hpp"
#include "lib/app_state.hpp"

namespace brimvale::desk {

inline constexpr const char* kConductorUrlEnvVar = "GF_CONDUCTOR_URL";

// The base URL of calls made with the signed-in user's token: the record's conductor_url as
// stored, else the built-in default.
std::string current_conductor_url(const AppState& state);

// The base URL of the machine's own calls: GF_CONDUCTOR_URL when set, valid and not empty,
// else the record's conductor_url, else the default; trailing "/" removed (possibly leaving "").
std::string conductor_url_from_env(const Persisted& record, const platform::Environment& env);

// Nine bytes whose offsets 3 and 6 are character boundaries: "123 456 789"; else unchanged.
std::string format_public_id(std::string_view raw);

struct DeviceStateView {
  bool provisioned = false;
  bool configured = false;
  std::optional<Uuid> device_id;
  std::optional<std::string> public_id_raw;
  std::optional<std::string> public_id;
  std::optional<std::string> display_name;
  std::optional<Uuid> organization_id;
  std::optional<std::string> organization_name;
  std::optional<std::string> organization_logo_url;
  std::optional<Uuid> deployment_config_id;
  std::optional<std::string> deployment_config_name;
  std::optional<std::string> deployment_logo_url;
  bool operator==(const DeviceStateView&) const = default;
};

DeviceStateView device_state_view(const Persisted& record);
// Its JSON form: the twelve keys in order, absent values as null.
std::string device_state_view_json(const DeviceStateView& view);

}  // namespace brimvale::desk
