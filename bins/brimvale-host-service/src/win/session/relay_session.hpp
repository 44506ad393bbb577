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
  // The service's environment snapshot: COMPUTERNAME stands in when the computer name is unknown.
  platform::Environment environment;
  // The computer name (read_computer_name()); nullopt when unknown.
  std::optional<std::string> computer_name;
  // The machine fingerprint sent to the relay (machine_fingerprint()).
  std::string host_fingerprint;
};

// The assigned code (absent when the relay never assigned one), or throws the session's error.
// Abandoning the awaitable (cancellation) releases everything it holds.
boost::asio::awaitable<std::optional<proto::SessionCode>> run_relay_session(RelaySessionArgs args, RelaySessionEnv env);

}  // namespace brimvale::host_service::win::session
