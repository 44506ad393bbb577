#pragma once
// One relay session of the code mode: registers with the relay, waits for a viewer to pair,
// then serves that viewer the agent's frames and forwards its input to the agent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/uuid.hpp"
#include "brimvale/platform/environment.hpp"
#include "brimvale/proto/session_code.hpp"
#include "brimvale/runtime/broadcast.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/transport/candidates.hpp"
#include "win/pipe/agent_pipe.hpp"
#include "win/session/code_session_hub.hpp"

namespace brimvale::host_service::win::session {

inline constexpr std::string_view kSessionLogTarget = "brimvale_host_service::win::session";

// The eight policy switches passed through as received (unset = the consumer's default).
struct SessionPolicy {
  TriState remove_remote_wallpaper;
  TriState show_remote_cursor;
  TriState allow_input_blocking;
  TriState allow_audio;
  TriState allow_blackout;
  TriState allow_clipboard;
  TriState allow_file_transfer;
  TriState restrict_file_transfer_to_home;
};

struct RelaySessionArgs {
  std::string relay_addr;
  OptText relay_tls_fingerprint;
  OptText desired_code;
  std::string password;  // the pairing password (a secret: never logged)
  std::optional<Uuid> owner_device_id;
  OptText code_mode_access;
  OptText blackout_window_classes;
  OptText blackout_title_patterns;
  SessionPolicy policy;
  bool lock_host_on_disconnect = false;
  bool multi_viewer = false;
  pipe::AgentConnection agent;  // moved in; carries session_id
};

// What a relay session uses of its surroundings; all handles, copyable, outlive the call.
struct RelaySessionEnv {
  runtime::MpscReceiver<pipe::AgentConnection>* agent_channel = nullptr;  // lent for agent rotation
  runtime::WatchReceiver<bool> shutdown;
  runtime::WatchSender<HostStatus> host_status;
  runtime::BroadcastSender<CodeSessionEvent> code_events;
  std::shared_ptr<CodeStateCell> code_state;
  // The service's environment snapshot: its COMPUTERNAME is the display name sent to the relay
  // (none when it is absent or not valid UTF-8).
  platform::Environment environment;
  // The machine fingerprint sent to the relay, as machine_fingerprint() gives it (computed once
  // by the caller: it may read the registry).
  std::string host_fingerprint;
  // The machine's interface addresses, offered with the endpoint's port as direct-path candidates.
  transport::InterfaceAddressSource interfaces = transport::system_interface_addresses;
};

// Registers with the relay, publishes the code, waits for a viewer to pair (or for shutdown),
// derives the viewer's channel keys and serves the viewer until it leaves, its input ends, the
// agent goes or shutdown. Writes `host_status` (connected, then paired) and the hub's code state.
// Returns the assigned code (absent when the relay never assigned one) on shutdown and on a
// normal end, or throws the session's error. Never logs the password or key material.
// Abandoning the awaitable (cancellation) releases everything it holds and closes the relay
// connection.
boost::asio::awaitable<std::optional<proto::SessionCode>> run_relay_session(RelaySessionArgs args, RelaySessionEnv env);

}  // namespace brimvale::host_service::win::session
