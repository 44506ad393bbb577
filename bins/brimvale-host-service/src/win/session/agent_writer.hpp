#pragma once
// The agent writer: the one task of a session that writes to the capture agent's pipe. It
// drains agent_bound_channel in order and writes each command as one JSON frame to the pipe
// side held in agent_slot, looking into the slot afresh for every command, so the session can
// swap agents (rotation) under it.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/proto/agent_command.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

// Runs until every sender of `commands` is gone (then returns; whatever the slot holds stays
// there). Never throws but for its own cancellation. Per command, under the slot's lock held
// for the whole frame:
//   - an empty slot: DEBUG "agent_writer: no agent in slot, dropping message"; the command is
//     lost (never kept for a later agent);
//   - a command that cannot be encoded ("json encode: {}") or whose body is above the pipe's
//     16 MiB ("frame too large: {}"): WARN "agent_writer: dropping a command the agent pipe
//     cannot carry; agent stays attached" with `kind` and `error`; nothing is written and the
//     agent keeps its place in the slot, since the fault is the command's, not the pipe's;
//   - a failed write: WARN "agent_writer: pipe write failed (agent gone); clearing slot" with
//     `error`, and the slot is emptied.
// Run it as a task of its own; cancellable at every wait (a write cut short leaves the pipe
// off a frame boundary, so cancel only at the session's end).
boost::asio::awaitable<void> agent_writer(AgentBoundReceiver commands, std::shared_ptr<AgentSlot> slot);

// The command's "kind" tag ("heartbeat_ping" ... "shutdown").
std::string_view agent_bound_tag(const proto::AgentBound& command);

}  // namespace brimvale::host_service::win::session
