#pragma once
// The status reflector: a second long-lived connection to the host service on which the desk
// only listens. Every code-session status the service pushes becomes the desk's session
// snapshot, handed to the shell's update_connected_indicator in the order pushed. Losing the
// connection changes nothing the user sees; the reflector reconnects after a back-off of 1 s
// doubling to 15 s (its own, never reset), and the service pushes its cached status again.
// Log target brimvale_desk_lib::service_code.

#include <boost/asio/awaitable.hpp>

#include "service_link/desk_app.hpp"

namespace brimvale::desk {

// Runs until the process ends (or the app's sleep throws, which tests use to stop it).
boost::asio::awaitable<void> status_reflector(DeskApp app);

}  // namespace brimvale::desk
