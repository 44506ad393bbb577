#pragma once
// The desk app's pipe `\\.\pipe\brimvale-host-ui`: the accept loop, one task per connection
// with the Hello handshake, then the request handler that pushes the cached code-session
// snapshot, answers each UiBound request with one UiEvent and forwards every code-session
// event. The handler writes into the code-session hub and into state.json; the session task
// reacts to what it writes. Closing a connection changes nothing in the hub.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/proto/ui.hpp"
#include "brimvale/runtime/broadcast.hpp"
#include "brimvale/runtime/watch.hpp"
#include "win/pipe/connection_bound.hpp"
#include "win/pipe/peer_policy.hpp"
#include "win/session/code_session_hub.hpp"
#include "win/state/state_file.hpp"

namespace brimvale::host_service::win::pipe {

// The outcome of exchanging an install token: the device's raw public id and the
// organisation's name.
struct ProvisionOutcome {
  std::optional<std::string> device_public_id_raw;
  std::optional<std::string> organization_name;
};
// Exchanges an install token with the conductor at a base URL and saves the new state (taking
// the state-file lock itself); throws Error with the text the desk app is shown.
using InstallExchangeFn =
    std::function<boost::asio::awaitable<ProvisionOutcome>(std::string conductor_url, std::string install_token)>;

// What every desk-app connection shares (copied for each connection).
struct UiPipeHandles {
  // state.json, which the configuration requests read and change.
  std::shared_ptr<StateFile> state_file;
  runtime::WatchReceiver<session::HostStatus> host_status;
  std::shared_ptr<session::CodeRequestSlot> code_request;
  std::shared_ptr<session::CodeStateCell> code_state;
  runtime::WatchSender<std::uint64_t> cancel_epoch;
  std::shared_ptr<PipePeerPolicy> peer_policy;
  InstallExchangeFn install_exchange;
  // How long a client has for its Hello and the answer (shorter in tests).
  std::chrono::steady_clock::duration handshake_timeout = kPipeHandshakeTimeout;
  // The pipe's connections in their handshake; none: unbounded (ui_accept_loop sets one).
  std::shared_ptr<ConnectionBound> handshakes;
  // The pipe's open connections; none: unbounded (ui_accept_loop sets one).
  std::shared_ptr<ConnectionBound> open_connections;
  // The bytes of the requests being read and handled; none: unbounded (ui_accept_loop sets one).
  std::shared_ptr<FrameByteBound> frame_bytes;
};

// What the ui accept loop holds: the connection handles and the sender from which each new
// connection subscribes its own code-event receiver.
struct UiPipeInputs {
  platform::NamedPipes pipes;  // the run folder the pipe is created in
  UiPipeHandles handles;
  runtime::BroadcastSender<session::CodeSessionEvent> code_events;
};

// Serves the ui pipe until its listener cannot be created: logs "ui accept loop started",
// subscribes a code-event receiver for each client before its task starts (so nothing
// published during the handshake is lost) and starts `ui_connection_task` without waiting
// for it, with the pipe's bounds (unless `handles` bring their own): kPipeHandshakesPerAccountMax
// and kPipeHandshakesTotalMax connections in their handshake, kUiConnectionsPerAccountMax and
// kUiConnectionsTotalMax open connections, kUiFrameBytesPerAccountMax and kUiFrameBytesTotalMax
// bytes of requests. Throws Error "CreateNamedPipe(\\.\pipe\brimvale-host-ui): {}" when the pipe cannot
// be had (another owner, for example).
boost::asio::awaitable<void> ui_accept_loop(UiPipeInputs inputs);

// One accepted connection: refuses a peer the policy does not allow (WARN "pipe peer
// refused") and one over the open-connection or handshake bound (closed silently; the bound
// logs the burst), all unread; runs handle_ui_client and logs DEBUG "ui connection handler
// ended" when it ended with an error. Never throws.
boost::asio::awaitable<void> ui_connection_task(platform::PipeHandle connected, platform::PeerCredentials peer,
                                                UiPipeHandles handles,
                                                runtime::BroadcastReceiver<session::CodeSessionEvent> events);

// The handshake, the snapshot push and the serving loop of one connection. The Hello (at
// most ipc::kHelloMaxBytes) and its answer must be done within `handles.handshake_timeout`;
// `in_handshake` is released once they are. The peer policy is asked again before every
// request is handled and before every frame is written (the console may have passed to
// another account since the accept): a peer it no longer allows is closed with WARN "pipe
// peer refused", its request untouched and nothing more sent. A request that would take the
// account's or the pipe's request bytes past `handles.frame_bytes` ends the connection with
// the oversize read error. Throws only the handshake's read or write error, or "handshake not
// completed within {} ms"; every later end is logged and returns normally.
boost::asio::awaitable<void> handle_ui_client(platform::PipeHandle connected, platform::PeerCredentials peer,
                                              UiPipeHandles handles,
                                              runtime::BroadcastReceiver<session::CodeSessionEvent> events,
                                              std::shared_ptr<void> in_handshake = nullptr);

// The common reset of stop_session and the state-changing configuration requests: empties
// the request slot (left alone when poisoned), bumps the epoch, and sets the snapshot to idle
// with code, password and message cleared, viewer texts kept (left alone when poisoned).
// Publishes nothing.
void reset_code_session(session::CodeRequestSlot& code_request, runtime::WatchSender<std::uint64_t>& cancel_epoch,
                        session::CodeStateCell& code_state);

// The code_session_status message for one event, merged with the code and password the
// snapshot holds now (both absent when the cell is poisoned).
proto::ui_event::CodeSessionStatus code_status_for_event(const session::CodeSessionEvent& event,
                                                         session::CodeStateCell& code_state);

// The reply to one request. The configuration requests go to ui_config.hpp; the peer is the
// connection's, for the requests only some peers may make.
boost::asio::awaitable<proto::UiEvent> dispatch_ui_request(const proto::UiBound& request, UiPipeHandles& handles,
                                                           const platform::PeerCredentials& peer);

}  // namespace brimvale::host_service::win::pipe
