#include "win/clip_bridge/clip_bridge_supervisor.hpp"

#include "brimvale/logging/logging.hpp"

namespace brimvale::host_service::win::clip_bridge {

boost::asio::awaitable<void> supervise_clip_bridge(std::filesystem::path program, session::ClipBridgeReceiver commands) {
  (void)program;
  while (co_await commands.recv()) {
    BV_LOG_DEBUG(session::kSessionLogTarget, "clip bridge: not started yet; dropping file list");
  }
}

}  // namespace brimvale::host_service::win::clip_bridge
