#pragma once
// Acting on the session the host service offers: end_session stops sharing (the service, then
// the conductor, then the desk's own display back to idle), rotate_password hands the service
// a new session password, device_post_ad_hoc_password tells the conductor the password in
// force. Task commands; the app state is only copied, never changed, and no lock is held
// across a pipe exchange or a request. Success is the answer's JSON text (null); a failure
// throws Error whose text is the call's rejection. Passwords are never logged or kept.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/bounded_ui_request.hpp"
#include "lib/desk_context.hpp"
#include "lib/device_http.hpp"

namespace brimvale::desk {

// The longest the stop exchange with the service may take, from opening the pipe to its
// answer; running out counts as the exchange failing (logged at debug level, then on).
inline constexpr std::chrono::milliseconds kStopExchangeTimeout{10'000};

struct EndSessionSettings {
  std::chrono::milliseconds stop_exchange_timeout = kStopExchangeTimeout;
};

// Logs "DIAG end_session called from page"; asks the service to stop on a connection of its
// own (Hello, any acknowledgement, StopSession, one frame of any kind), where a failure or
// the time-out is only a debug line; with a held device credential POSTs stop-sharing to the
// current conductor (a failure is a warning); then publishes the idle snapshot through the
// shell. Answers null; throws only the conductor client's build failure (shown text), before
// anything is published.
boost::asio::awaitable<std::string> end_session(DeskContext context, EndSessionSettings settings = {});

// Sends RotatePassword with `password` as given (empty included) and answers null on any
// reply. Throws Error "rotate password via service failed: {}", also when no answer comes
// within the bound.
boost::asio::awaitable<std::string> rotate_password(DeskContext context, std::string password,
                                                    ServiceExchangeSettings settings = {});

// POSTs {"password": …} to {env URL}/api/v1/orgs/{org}/devices/{device}/ad-hoc-password with
// the device credential; answers null on a 2xx reply (its body unread). Throws Error "device
// not provisioned" (nothing sent), the HTTP layer's text, or "ad-hoc password push failed
// ({status}): {body}".
boost::asio::awaitable<std::string> device_post_ad_hoc_password(DeskContext context, std::string password,
                                                                DeviceRequestSettings settings = {});

}  // namespace brimvale::desk
