#pragma once
// The pages' request for a code-mode session. The desk settles the relay with the conductor
// (a public relay for an unregistered machine; a relay connection with the device credential
// and the organisation's session policy for a registered one), hands one StartCodeSession to
// the host service over the ui pipe and returns; the session's code and progress come back
// only as the service's status pushes. Nothing is retried. The password is never logged.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/json.hpp"
#include "brimvale/base/uuid.hpp"
#include "brimvale/conductor_client/records.hpp"
#include "brimvale/proto/ui.hpp"
#include "lib/app_state.hpp"
#include "lib/desk_context.hpp"

namespace brimvale::desk {

namespace start_session_args {
// A machine registered with an organisation: its relay and policy come from the conductor.
struct Ticket {
  std::optional<std::string> password;  // the pairing password; a secret
};
// A machine of nobody's: a public relay, optionally the previous access code again.
struct Anonymous {
  std::optional<std::string> password;  // the pairing password; a secret
  std::optional<std::string> desired_code;
};
}  // namespace start_session_args

// The command's argument, tagged by "mode" ("ticket" or "anonymous").
struct StartSessionArgs : std::variant<start_session_args::Ticket, start_session_args::Anonymous> {
  using variant::variant;
};

inline constexpr std::string_view kNotProvisionedText =
    "host is not provisioned: needs either a logged-in user (generic mode) or an install-token bootstrap "
    "(configured mode)";

// The ASCII digits of `code` in order when there are exactly nine of them, else none.
std::optional<std::string> normalise_desired_code(const std::optional<std::string>& code);

// The request of each mode from what the conductor answered (pure).
proto::ui_bound::StartCodeSession anonymous_session_request(const conductor_client::RelayPickResp& pick,
                                                            const start_session_args::Anonymous& args);
proto::ui_bound::StartCodeSession ticket_session_request(const conductor_client::RelayConnectResp& connect,
                                                         std::optional<std::string> password, const Uuid& device_id,
                                                         std::string public_id_raw, const RotationPolicy& rotation);

// The rotation policy a relay-connect reply asks for: each flag true only when the reply's
// switch is true.
RotationPolicy rotation_policy_of(const conductor_client::RelayConnectResp& connect);

// Runs the mode's branch to the one delegation. Throws Error with the text the page
// receives. Ticket mode registers the machine first when only a user token is held, and
// stores the rotation flags of the reply before it delegates.
boost::asio::awaitable<void> start_session(DeskContext context, StartSessionArgs args);

}  // namespace brimvale::desk

namespace brimvale::json {
template <>
struct Record<desk::start_session_args::Ticket> {
  using T = desk::start_session_args::Ticket;
  static constexpr std::string_view name = "Ticket";
  static constexpr auto fields = std::tuple{field("password", &T::password)};
};
template <>
struct Record<desk::start_session_args::Anonymous> {
  using T = desk::start_session_args::Anonymous;
  static constexpr std::string_view name = "Anonymous";
  static constexpr auto fields = std::tuple{field("password", &T::password), field("desired_code", &T::desired_code)};
};
template <>
struct Enum<desk::StartSessionArgs> {
  static constexpr std::string_view name = "StartSessionArgs";
  static constexpr TagStyle style = TagStyle::Internal;
  static constexpr std::string_view tag_key = "mode";
  static constexpr std::array<std::string_view, 2> names{"ticket", "anonymous"};
};
}  // namespace brimvale::json
