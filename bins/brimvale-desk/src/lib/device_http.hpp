#pragma once
// The machine's own calls to the conductor that go past the desk's conductor client (the
// ad-hoc password and the help request): the registration they need, copied out of the app
// state, and one JSON POST on the conductor client's HTTP layer with the device credential as
// bearer. The layer follows no redirect, refuses to send the credential over plain http
// except to loopback (or under InsecureMode) and adds no client class; the request is bounded
// by a total time-out whose running out is the HTTP layer's own failure text.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/uuid.hpp"
#include "brimvale/conductor_client/http.hpp"
#include "lib/desk_context.hpp"

namespace brimvale::desk {

// The whole time of one such request, from connecting until its reply has been read.
inline constexpr std::chrono::milliseconds kDeviceRequestTimeout{15'000};

// How one call is made; tests shorten the bound.
struct DeviceRequestSettings {
  std::chrono::milliseconds total_timeout = kDeviceRequestTimeout;
};

// What a device call takes from the app state, copied under its lock.
struct DeviceRegistration {
  std::string credential;
  Uuid organization_id;
  Uuid device_id;
  std::optional<Uuid> deployment_config_id;
  std::string base_url;  // conductor_url_from_env
};

// The held registration; throws Error "device not provisioned" without a credential, an
// organisation id or a device id.
DeviceRegistration held_device_registration(const DeskContext& context);

// POSTs `body_json` to `url` with Authorization "Bearer {credential}" and Content-Type
// "application/json". Returns the reply once a status came (its body possibly cut short, with
// `failure` set); throws Error with the HTTP layer's text, unprefixed, when none came (not
// sent, refused, unreachable, timed out).
boost::asio::awaitable<conductor_client::HttpReply> post_device_json(const DeskContext& context, std::string url,
                                                                     const std::string& credential,
                                                                     std::string body_json,
                                                                     DeviceRequestSettings settings);

// The body of a refused reply as text: empty when it could not be read whole.
std::string refused_reply_text(const conductor_client::HttpReply& reply);

}  // namespace brimvale::desk
