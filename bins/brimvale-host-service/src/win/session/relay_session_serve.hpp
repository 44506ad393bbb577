#pragma once
// The relay session once registered: the wait for its viewer, and that viewer's service up to the
// session's one end. How data flows meanwhile is drawn at the top of the .cpp.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brimvale/proto/session_code.hpp"
#include "win/session/relay_link.hpp"
#include "win/session/relay_session.hpp"

namespace brimvale::host_service::win::session {

// Waits on `link` (registered already) for a viewer and serves it, as run_relay_session says.
// Returns the relay's code on shutdown and on a normal end; throws the pairing's errors,
// "relay session: started without its blocking pool", "open_bi file-op stream: ...", "open_bi
// audio stream: ...", and "<task> task join: <error>" when a watched task was stopped from outside.
boost::asio::awaitable<std::optional<proto::SessionCode>> pair_and_serve(RelayLink& link, RelaySessionArgs args,
                                                                         RelaySessionEnv env);

}  // namespace brimvale::host_service::win::session
