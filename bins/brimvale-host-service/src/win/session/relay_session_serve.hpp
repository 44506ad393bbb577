#pragma once
// The paired phases of a relay session: the streams, channels and tasks it starts once a viewer
// has paired, the wait for its end with agent rotation and capture-only mode, and the teardown.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "brimvale/proto/session_code.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"
#include "win/pipe/agent_pipe.hpp"
#include "win/session/direct_path_start.hpp"
#include "win/session/control_broker.hpp"
#include "win/session/agent_reader.hpp"
#include "win/session/relay_session.hpp"

namespace brimvale::host_service::win::session {

// What pairing leaves for the rest of the session.
struct PairedRelay {
  transport::Connection connection;  // the relay connection (more streams are opened on it)
  transport::BiStream primary;       // the paired viewer's primary stream
  transport::E2eKeys keys;
  pipe::AgentConnection agent;
  std::optional<proto::SessionCode> assigned_code;
  DirectPathOffer direct_path;       // the viewer's addresses for the direct-path upgrade
  std::shared_ptr<ViewerNames> viewer_names;  // the relay's names of the viewers, by viewer id
  // What the agent said while the session waited for the viewer (none: nothing was read).
  std::shared_ptr<AgentStateBeforePairing> agent_before_pairing;
};

// Serves the paired viewer until the session ends (see run_relay_session). `args` gives the
// policy and switches (its agent was moved into `paired`). Throws "open_bi file-op stream: ..."
// or "open_bi audio stream: ..." when a stream cannot be opened, "<task> task join: <error>"
// when a watched task was stopped from outside.
boost::asio::awaitable<void> serve_paired_relay(PairedRelay paired, const RelaySessionArgs& args, RelaySessionEnv env);

}  // namespace brimvale::host_service::win::session
