#pragma once
// Making this machine a device of the signed-in user's default organisation, and the device
// list of that organisation.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brimvale/conductor_client/account_records.hpp"
#include "lib/desk_context.hpp"

namespace brimvale::desk {

inline constexpr std::string_view kDeviceCredLogTarget = "brimvale_desk_lib::device_cred";
inline constexpr std::string_view kDefaultHostDisplayName = "My Machine";

// HOSTNAME when set and valid (an empty value counts), else COMPUTERNAME likewise, else
// "My Machine".
std::string host_display_name_from_env(const platform::Environment& env);

// Drops the held device credential, id, public id and organisation id (and whose credential
// it was), then saves. nullopt, or save_persisted's text.
std::optional<std::string> clear_device_credential(AppState& state);

// Registers the machine unless a complete registration of the signed-in user is held.
// nullopt on success, else the error text ("not logged in", "no user_id in persisted state",
// "conductor did not surface a default_org_id", a conductor error's shown text, or a save
// failure's text).
boost::asio::awaitable<std::optional<std::string>> register_device(const DeskContext& context);

// The devices of the signed-in user's default organisation, in the conductor's order (empty
// when the user has no default organisation). Throws Error "not logged in" or the conductor
// error's shown text.
boost::asio::awaitable<std::vector<conductor_client::DeviceView>> list_my_devices(const DeskContext& context);

}  // namespace brimvale::desk
