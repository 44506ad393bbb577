#pragma once
// The spectator session: serves one collaborating viewer of a code-mode session that already
// runs with its primary viewer. It registers the host on the session's relay a second time,
// under the code the relay assigned to the session, with a key pair of its own; waits for a
// viewer to pair there; asks the control broker to admit it; and once the viewer holding control
// admits it, attaches it to the running session: the viewer gets the session's video from the
// shared fan-out, is told who holds control, and its input reaches the host under the same
// gates as the primary viewer's. Its end never ends the relay session.
//
// A spectator never gets a direct path, never receives the host's clipboard, and its file
// operations are refused.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "brimvale/base/uuid.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/platform/environment.hpp"
#include "brimvale/proto/session_code.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/runtime/watch.hpp"
#include "brimvale/transport/candidates.hpp"
#include "win/session/audio_stream.hpp"
#include "win/session/control_broker.hpp"
#include "win/session/host_control.hpp"
#include "win/session/service_relay_reader.hpp"

namespace brimvale::host_service::win::session {

// How long a refused viewer is given to read its refusal and leave before its connection is closed.
inline constexpr std::chrono::seconds kRefusalDeliveryGrace{5};

// A spectator's registration: the running session's relay and the values it registered with.
// The shared code goes out as handed over.
struct SpectatorRegistration {
  std::string relay_addr;
  OptText relay_tls_fingerprint;
  OptText password;  // a secret: never logged
  std::optional<Uuid> owner_device_id;
  OptText code_mode_access;
  proto::SessionCode shared_code;
  OptText computer_name;  // the display name sent to the relay
  std::string host_fingerprint;
  transport::InterfaceAddressSource interfaces = transport::system_interface_addresses;
};

// What every collaborating viewer shares with the running relay session. Handles: copied for
// each viewer.
struct SpectatorSessionShared {
  SpectatorRegistration registration;

  // The running session.
  runtime::WatchReceiver<bool> shutdown;
  VideoFanoutSender video_fanout;
  AgentBoundSender agent_bound;
  ControlHolderWriter control_holder;
  std::shared_ptr<ViewerNames> viewer_names;
  std::shared_ptr<ViewerRegistry> viewer_registry;
  std::optional<ControlBrokerSender> control_broker;  // none: no admission step
  CollaboratorCount collaborator_count;
  std::shared_ptr<host_engine::KeyframeCache> keyframe_cache;
  ViewerReaderRoutes reader;  // as the primary viewer's reader has them
  // Where the viewer's audio channel is registered for the session's audio fan-out; none: the
  // audio stream stays idle.
  std::shared_ptr<AudioSubscribers> audio_subscribers;
};

// Fired (without a value) once the spectator's viewer has paired.
using PairSignalSender = runtime::OneshotSender<std::monostate>;
using PairSignalReceiver = runtime::OneshotReceiver<std::monostate>;

// Serves viewer `viewer_id` (1 or more) until the viewer goes, its join is refused or timed
// out, or shutdown (success, also during pairing). Throws a failure before the viewer was
// admitted: connect_relay's error, "spectator: send RegisterHost: ...", the pairing loop's
// ("await relay messages: ...", "relay error: ...", "unexpected relay message: ...", "relay
// sent PeerCandidate without PeerConnected"), the handshake's, "spectator: open_bi file-op
// stream: ..." or "spectator: open_bi audio stream: ...". Counts the viewer in
// collaborator_count from pairing to its end and fires `pair_signal` at pairing. On every way
// out (cancellation included) it stops its viewer's tasks, removes its viewer from
// viewer_registry and closes its relay connection.
// Log lines under kSessionLogTarget ("spectator: ..."). Never logs the password.
boost::asio::awaitable<void> run_spectator_session(std::uint32_t viewer_id, std::optional<PairSignalSender> pair_signal,
                                                   SpectatorSessionShared shared);

}  // namespace brimvale::host_service::win::session
