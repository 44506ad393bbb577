#pragma once
// The clip bridge of one relay session: the server end of the clip-bridge pipe, the bridge
// program started in the user's session, its file lists published to the viewers, and the
// viewers' file lists written to it.
//
// Frames both ways are the clip-bridge pipe's of libs/ipc, with the service's error texts. The
// pipe name is one for the machine and its first creator owns it, so a second supervisor fails
// at creation while the first runs.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/platform/sessions.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::platform {
class Host;
}
namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::host_service::win::clip_bridge {

inline constexpr std::string_view kClipBridgeLogTarget = "brimvale_host_service::win::clip_bridge";

struct ClipBridgeInputs {
  const platform::Host* host = nullptr;          // its pipes, session table and launcher; outlives the call
  runtime::BlockingPool* pool = nullptr;         // where the launch runs; outlives the call
  std::filesystem::path bridge;                  // the bridge program beside the service
  session::VideoFanoutSender fanout;             // where the bridge's file lists go
  session::ClipBridgeReceiver commands;          // the viewers' file lists for the bridge
  platform::SessionId session = 0;               // the session the bridge runs in
};

// Creates the pipe, starts the bridge, waits for it to connect (a client that is not the
// started bridge is refused with a WARN and the wait goes on), then publishes its file lists
// and starts the writer, until reading stops: the end of the pipe, a read error, a frame over
// the limit, an undecodable frame, or a file list that no viewer is subscribed for. Then it
// stops the writer, kills the bridge and returns.
//
// Throws Error "create pipe server {pipe}" over the pipe's error, the launch's error, or "wait
// for clip-bridge pipe client" over the wait's error. Cancelled, it releases what it holds
// without the teardown: the writer runs on until the commands close, and the bridge ends
// when the pipe does.
boost::asio::awaitable<void> supervise_clip_bridge(ClipBridgeInputs inputs);

// Writes each command as one frame until the channel closes (INFO "clip-bridge writer task
// ended") or a write fails (WARN "clip-bridge writer: pipe write failed; exiting").
boost::asio::awaitable<void> clip_bridge_writer(ipc::PipeWriter writer, session::ClipBridgeReceiver commands);

}  // namespace brimvale::host_service::win::clip_bridge
