#pragma once
// The machine's standing as the pages see it, and binding or releasing it: device_state and
// auth_state report, provision_device hands an install token to the host service (which does
// the binding and keeps its result), clear_device asks the service to drop its binding and
// forgets the registration held in memory.
//
// Each runs as a task command on the desk runtime; the app state is locked only to copy or
// clear fields, never across a pipe exchange or a save. Success is the answer's JSON text;
// a failure throws Error whose text is the call's rejection.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/json/codec.hpp"
#include "lib/bounded_ui_request.hpp"
#include "lib/desk_context.hpp"

namespace brimvale::desk {

// The argument `req` of provision_device. Only the token is used; the page's fingerprint,
// name and platform are read (so a malformed request is refused) but not forwarded.
struct ProvisionReq {
  std::string install_token;
  std::string fingerprint;
  std::string display_name;
  std::optional<std::string> platform;
};

// The local record from the app state, completed by the service's QueryConfig answer: its
// has_credential sets `configured` (and, when true, `provisioned`), and it fills the public
// id and the organisation and deployment texts the record lacks, never replacing a held
// value. An unreachable service or another answer leaves the local record, silently.
boost::asio::awaitable<std::string> device_state(DeskContext context);

// {"logged_in","email","conductor_url","has_machine_credential"}; no pipe or network call.
std::string auth_state(const DeskContext& context);

// Sends ProvisionWithToken (the token, the URL of conductor_url_from_env) and answers the
// device state of the service's ProvisionResult; changes nothing in the desk. Throws Error
// "could not reach brimvale-host-service to provision: {}", "unexpected
// brimvale-host-service reply to ProvisionWithToken: {debug form}", the service's error text,
// or "provisioning failed".
boost::asio::awaitable<std::string> provision_device(DeskContext context, ProvisionReq req);

// Sends ClearProvisioning (a failure, or no answer within the bound, only warns), clears the
// registration fields held in memory (sign-in, fingerprint, display name and conductor URL
// stay) and saves; answers null. Throws Error with save_persisted's text when saving fails
// (the fields stay cleared).
boost::asio::awaitable<std::string> clear_device(DeskContext context, ServiceExchangeSettings settings = {});

}  // namespace brimvale::desk

namespace brimvale::json {
template <>
struct Record<desk::ProvisionReq> {
  using T = desk::ProvisionReq;
  static constexpr std::string_view name = "ProvisionReq";
  static constexpr auto fields =
      std::tuple{field("install_token", &T::install_token), field("fingerprint", &T::fingerprint),
                 field("display_name", &T::display_name), field("platform", &T::platform)};
};
}  // namespace brimvale::json
