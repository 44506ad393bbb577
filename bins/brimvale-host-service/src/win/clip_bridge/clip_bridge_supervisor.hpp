#pragma once
// The clip bridge of one relay session: runs the bridge program in the user's session and
// hands it the viewers' file lists. Starting the program is not part of this build yet; until
// it is, the supervisor takes the commands and drops them.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::clip_bridge {

// Runs until `commands` has no sender left (each command taken meanwhile is dropped with DEBUG
// "clip bridge: not started yet; dropping file list"). `program` is the bridge's path.
// Cancellable; throws nothing else.
boost::asio::awaitable<void> supervise_clip_bridge(std::filesystem::path program, session::ClipBridgeReceiver commands);

}  // namespace brimvale::host_service::win::clip_bridge
