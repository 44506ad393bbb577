#pragma once
// The channels and cells of one relay session that its pumps share: what each one carries,
// its capacity, and the small helpers to make one. The relay session creates them all; the
// pumps (service relay reader, host-control dispatch, agent reader and writer, setting
// pushers) each get the handles they use. Every handle here may be used from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/clip_bridge.hpp"
#include "brimvale/proto/file_stream.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/runtime/async_mutex.hpp"
#include "brimvale/runtime/broadcast.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/watch.hpp"

namespace brimvale::host_service::win::session {

// Log lines of the session module (the relay session and its pumps) carry this target.
inline constexpr std::string_view kSessionLogTarget = "brimvale_host_service::win::session";

// Whether a session policy switch lets its traffic through. A gate closes only on an explicit
// false: a switch the policy leaves unset allows, in every reader.
constexpr bool policy_allows(std::optional<bool> gate) { return gate.value_or(true); }

// ---- commands to the capture agent ----

// agent_bound_channel: every command to the agent passes through it, in queue order, to the
// one agent writer. Senders wait for room (a few try and drop instead).
inline constexpr std::size_t kAgentBoundChannelCapacity = 32;
using AgentBoundSender = runtime::MpscSender<proto::AgentBound>;
using AgentBoundReceiver = runtime::MpscReceiver<proto::AgentBound>;
inline std::pair<AgentBoundSender, AgentBoundReceiver> make_agent_bound_channel() {
  return runtime::mpsc_channel<proto::AgentBound>(kAgentBoundChannelCapacity);
}

// agent_slot: the writing side of the current agent's pipe, or nothing. The session fills it
// (at start and on agent rotation) while holding `lock`; the agent writer holds `lock` for a
// whole frame and empties `writer` when a write fails. Touch `writer` only under `lock`.
struct AgentSlot {
  explicit AgentSlot(std::optional<ipc::PipeWriter> first = std::nullopt) : writer(std::move(first)) {}
  runtime::AsyncMutex lock;
  std::optional<ipc::PipeWriter> writer;
};

// ---- the session-0 input dispatcher ----

namespace dispatcher_message {
// Lock the workstation on the current input desktop.
struct LockWorkstation {
  bool operator==(const LockWorkstation&) const = default;
};
// Place later pointer positions on this monitor (the id of its MonitorInfo).
struct SetActiveMonitor {
  std::string id;
  bool operator==(const SetActiveMonitor&) const = default;
};
}  // namespace dispatcher_message

// One message to the session-0 input dispatcher thread: an input event to inject, a lock, or
// the monitor that pointer positions refer to.
struct InputDispatcherMessage
    : std::variant<proto::InputEvent, dispatcher_message::LockWorkstation, dispatcher_message::SetActiveMonitor> {
  using variant::variant;
};

// input_dispatcher_channel: unbounded, so a send never waits; it fails only once the
// dispatcher thread has ended (its receiver is gone), with this text.
inline constexpr std::string_view kClosedChannelSendText = "sending on a closed channel";
using InputDispatcherSender = runtime::MpscSender<InputDispatcherMessage>;
using InputDispatcherReceiver = runtime::MpscReceiver<InputDispatcherMessage>;
inline std::pair<InputDispatcherSender, InputDispatcherReceiver> make_input_dispatcher_channel() {
  return runtime::unbounded_channel<InputDispatcherMessage>();
}

// ---- the clip bridge ----

// clip_bridge_commands: file lists from the viewers for the clip bridge's writer.
inline constexpr std::size_t kClipBridgeCommandsCapacity = 8;
using ClipBridgeSender = runtime::MpscSender<proto::ClipboardBridgeCommand>;
using ClipBridgeReceiver = runtime::MpscReceiver<proto::ClipboardBridgeCommand>;
inline std::pair<ClipBridgeSender, ClipBridgeReceiver> make_clip_bridge_channel() {
  return runtime::mpsc_channel<proto::ClipboardBridgeCommand>(kClipBridgeCommandsCapacity);
}

// ---- towards the viewers ----

// video_fanout: the agent's events and host-control results for every viewer's relay writer.
// Publishing never waits; a writer more than this many items behind loses the oldest.
inline constexpr std::size_t kVideoFanoutCapacity = 64;
using VideoFanoutSender = runtime::BroadcastSender<host_engine::SharedOutbound>;
using VideoFanoutReceiver = runtime::BroadcastReceiver<host_engine::SharedOutbound>;
inline std::pair<VideoFanoutSender, VideoFanoutReceiver> make_video_fanout() {
  return runtime::broadcast_channel<host_engine::SharedOutbound>(kVideoFanoutCapacity);
}

// The file-operation channel (fileop_out_tx): messages for the viewer's file-operation stream.
inline constexpr std::size_t kFileOpChannelCapacity = 64;
using FileOpOutSender = runtime::MpscSender<proto::FileStreamServer>;
using FileOpOutReceiver = runtime::MpscReceiver<proto::FileStreamServer>;
inline std::pair<FileOpOutSender, FileOpOutReceiver> make_fileop_channel() {
  return runtime::mpsc_channel<proto::FileStreamServer>(kFileOpChannelCapacity);
}

// ---- control among several viewers ----

// Viewer ids are unique within one relay session; the viewer that opened it is 0.
inline constexpr std::uint32_t kPrimaryViewerId = 0;
inline constexpr std::uint32_t kNoControlHolder = 0xFFFF'FFFF;

// control_holder: the id of the viewer that holds input control (a watch cell, so that the
// control-state pushers learn of each change). The relay readers only read it.
using ControlHolderReader = runtime::WatchReceiver<std::uint32_t>;

namespace broker_command {
struct Request {
  std::uint32_t from = 0;
  bool operator==(const Request&) const = default;
};
struct Grant {
  std::uint32_t from = 0;
  std::uint32_t target = 0;
  bool operator==(const Grant&) const = default;
};
struct Deny {
  std::uint32_t from = 0;
  std::uint32_t target = 0;
  bool operator==(const Deny&) const = default;
};
struct Join {
  std::uint32_t from = 0;
  bool operator==(const Join&) const = default;
};
struct Admit {
  std::uint32_t from = 0;
  std::uint32_t target = 0;
  bool allow = false;
  bool operator==(const Admit&) const = default;
};
}  // namespace broker_command

// One command for the control broker; `from` is the viewer on whose behalf it is sent.
struct BrokerCommand : std::variant<broker_command::Request, broker_command::Grant, broker_command::Deny,
                                    broker_command::Join, broker_command::Admit> {
  using variant::variant;
};

inline constexpr std::size_t kControlBrokerChannelCapacity = 32;
using ControlBrokerSender = runtime::MpscSender<BrokerCommand>;
using ControlBrokerReceiver = runtime::MpscReceiver<BrokerCommand>;
inline std::pair<ControlBrokerSender, ControlBrokerReceiver> make_control_broker_channel() {
  return runtime::mpsc_channel<BrokerCommand>(kControlBrokerChannelCapacity);
}

// ---- shared flags ----

// input_blocked and blackout_active: the last value queued to the agent with
// set_input_disabled and set_blackout. Plain loads and stores; created false.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
inline SharedFlag make_shared_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace brimvale::host_service::win::session
