#pragma once
// One relay session of the code mode: registers with the relay, waits for a viewer to pair,
// then serves that viewer the agent's frames and forwards its input to the agent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brimvale/base/uuid.hpp"
#include "brimvale/platform/environment.hpp"
#include "brimvale/proto/session_code.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/broadcast.hpp"
#include "brimvale/runtime/clock.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/transport/candidates.hpp"
#include "win/pipe/agent_pipe.hpp"
#include "win/pipe/audio_pipe.hpp"
#include "win/session/code_session_hub.hpp"
#include "win/session/host_control.hpp"
#include "win/session/session_channels.hpp"
#include "win/session/session_shared.hpp"

namespace brimvale::platform {
class Host;
}

namespace brimvale::host_service::win::session {

// The longest wait for a new capture agent after the agent's pipe ended.
inline constexpr std::chrono::seconds kAgentRotationTimeout{30};
// The longest wait for room in agent_bound_channel for the lock on disconnect.
inline constexpr std::chrono::seconds kLockDispatchTimeout{2};
// How often capture-only mode looks whether collaborating viewers remain.
inline constexpr std::chrono::seconds kCollaboratorPollInterval{2};
// The bridge program that carries file lists to the user's clipboard (found beside the service).
inline constexpr std::string_view kClipBridgeProgram = "brimvale-clip-bridge";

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
  // The display name sent to the relay: the machine's name as Host::computer_name gives it
  // (none for a machine without one).
  OptText computer_name;
  // The machine fingerprint sent to the relay, as machine_fingerprint() gives it (computed once
  // by the caller: it may read the registry).
  std::string host_fingerprint;
  // The machine's interface addresses, offered with the endpoint's port as direct-path candidates.
  transport::InterfaceAddressSource interfaces = transport::system_interface_addresses;

  // Where power actions and the checks of clipboard file lists run; required once a viewer has
  // paired (the session ends with an error without it). Outlives the call.
  runtime::BlockingPool* blocking_pool = nullptr;
  // The service's power actions; none gives stand-ins that log and refuse.
  std::shared_ptr<const PowerActions> power_actions;
  // The cell through which the audio pipe finds the running session's audio channel; the session
  // fills it while it serves a viewer and empties it at its end. None: a cell of its own.
  std::shared_ptr<pipe::CurrentAudioSink> audio_sink;
  // The home folder of the user of a Windows session (the agent's), under which clipboard file
  // lists stay while file transfers are restricted; none (or no answer) refuses such lists.
  std::function<std::optional<std::filesystem::path>(std::uint32_t session_id)> session_user_home;
  // The service's own program, beside which the sibling programs are looked for; none: the
  // running executable.
  std::function<std::filesystem::path()> service_exe;
  // The host whose pipes, session table and launcher run the clip bridge; none: no clip bridge
  // this session (the viewers' file lists stay unread).
  const platform::Host* clip_bridge_host = nullptr;
  // Starts the session-0 input dispatcher and gives its channel's sender; none: a closed channel
  // (input then goes to the agent).
  std::function<InputDispatcherSender(const boost::asio::any_io_executor&)> spawn_input_dispatcher;
  // How long a session waits for a new agent after the agent's pipe ended.
  std::chrono::steady_clock::duration agent_rotation_timeout = kAgentRotationTimeout;
  // How long the lock on disconnect waits for room, and how long the agent writer is given at the end.
  std::chrono::steady_clock::duration lock_dispatch_timeout = kLockDispatchTimeout;
  std::chrono::steady_clock::duration final_commands_grace = kFinalCommandsGrace;
  // The time of the waits above.
  runtime::Clock clock = runtime::Clock::steady();
};

// Registers with the relay, publishes the code, waits for a viewer to pair (or for shutdown),
// asks the agent for the viewer's first picture at once, then derives the viewer's channel keys,
// opens the file-operation and audio streams and starts the session's tasks while the agent makes
// it, and serves the viewer until it leaves, shutdown, or the agent went and no new one came
// within `agent_rotation_timeout` (a new agent in time replaces the old one under the same viewer
// streams). Writes `host_status` and the hub's code state. How data flows meanwhile is drawn at
// the top of relay_session_serve.cpp.
// Every end is the same awaited one: the agent is sent, in queue order after what is queued
// already, the lock (when asked for on disconnect) and the resets of what the session set on the
// host (input unblocked, blackout off, wallpaper restored, file transfers restricted, audio
// capture off), its writer is given `final_commands_grace` to deliver them, and every task is
// stopped and waited for within the same bound.
// Returns the assigned code (absent when the relay never assigned one) on shutdown and on a
// normal end, or throws the session's error ("<task> task join: <error>" when a watched task was
// stopped by anything but the session). Never logs the password or key material.
// Cancelled (the session task's StopSession), it ends the same way before it lets the
// cancellation out; a second cancellation cuts that end short. The relay connection is closed on
// every way out.
boost::asio::awaitable<std::optional<proto::SessionCode>> run_relay_session(RelaySessionArgs args, RelaySessionEnv env);

}  // namespace brimvale::host_service::win::session
