#pragma once
// The service relay reader: one per connected viewer, it turns the viewer's input stream into
// actions on the host. It starts the engine's relay_reader (which opens the viewer's sealed
// frames into InputEvents) and takes its events one at a time: the four control commands go to
// the control broker from any viewer; everything else from a viewer that does not hold control
// is dropped; the rest passes the session policy's gates and is routed to the session-0 input
// dispatcher, the capture agent, the clip bridge or the host-control dispatch.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"
#include "win/session/host_control.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

// The session policy's switches the reader applies; each unset, false or true. A gate closes
// only on an explicit false.
struct RelayReaderPolicy {
  std::optional<bool> allow_input_blocking;
  std::optional<bool> allow_blackout;
  std::optional<bool> allow_clipboard;
  std::optional<bool> allow_file_transfer;
  // File lists for the clip bridge are confined to the safe root unless this is explicitly
  // false (the agent's file operations are held to the same root under the same switch).
  std::optional<bool> restrict_file_transfer_to_home;
};

// What every viewer's reader of one session shares: where input, file lists and host control go
// besides the agent, the session's flags of what it changed on the host, its policy, and where
// power actions run.
struct ViewerReaderRoutes {
  InputDispatcherSender input_dispatcher;
  ClipBridgeSender clip_bridge;
  SharedFlag input_blocked;
  SharedFlag blackout_active;
  RelayReaderPolicy policy;
  // The folder file lists must stay under while file transfers are restricted: the home folder
  // of the user whose session the agent serves. None refuses every file list then.
  std::optional<std::filesystem::path> clipboard_safe_root;
  // Where power actions and the path checks of file lists run; outlives the reader. Both are
  // required: the reader throws at once without them.
  runtime::BlockingPool* blocking_pool = nullptr;
  std::shared_ptr<const PowerActions> power;
};

struct ServiceRelayReaderInputs {
  std::uint32_t viewer_id = kPrimaryViewerId;
  // For relay_reader: the viewer's primary stream's receive half, its viewer-to-host cipher and
  // the hand-over of the direct path's receive half.
  transport::RecvStream relay_stream;
  transport::ChannelCipher cipher;
  runtime::OneshotReceiver<transport::RecvStream> direct_recv;
  // The viewer's own view of control, and the broker (only in a multi-viewer session).
  ControlHolderReader control_holder;
  std::optional<ControlBrokerSender> control_broker;
  AgentBoundSender agent_bound;
  VideoFanoutSender video_fanout;
  ViewerReaderRoutes routes;
};

// Runs until:
//   the viewer's input ends (relay_reader finished): every event already queued is handled,
//     then the result is relay_reader's own ("relay_reader recv_json: ..." etc.), or Error
//     "relay decode task join: {}" when it ended by cancellation or with something that is
//     not an error of its own;
//   agent_bound_channel is found closed while forwarding to the agent, or a host-control
//     result finds no subscriber on the video fan-out: relay_reader is stopped, success.
// Cancellable; on every end it stops relay_reader and drops every handle it holds (it does not
// reset input_blocked: the session does that at its end). Log lines under kSessionLogTarget,
// as its routes say (see the .cpp). Run it as a task of its own.
boost::asio::awaitable<void> service_relay_reader(ServiceRelayReaderInputs inputs);

// Whether `path`, exactly as a viewer sent it, may be put on the clipboard under
// `canonical_root` (a canonical folder): it has no ".." component ('/' and '\' both
// separate), names something that exists, and its canonical form lies under the root,
// compared component by component (the root itself passes). Blocking: file-system queries.
bool clipboard_path_allowed(const std::filesystem::path& canonical_root, std::string_view path);

// clear_input_block: at a relay session's end, clears the record that a viewer blocked the
// host's input; when it was set, logs INFO "session-end cleanup: unblocking host input". It
// sends nothing to the agent. Never waits.
void clear_input_block(const SharedFlag& input_blocked);

}  // namespace brimvale::host_service::win::session
