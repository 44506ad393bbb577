#pragma once
// The bridge's working mode: connect to the service's clip-bridge pipe, greet it with Hello,
// send the monitor's file lists, apply the service's SetClipboardFiles, end on Shutdown or at
// the end of the pipe.
//
// Frames both ways are the clip-bridge pipe's of libs/ipc, with the bridge's error texts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/proto/clip_bridge.hpp"
#include "clipboard_access.hpp"

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::clip_bridge {

inline constexpr int kConnectAttempts = 30;
inline constexpr std::chrono::milliseconds kConnectRetryDelay{200};
// Room in the outbound channel from the monitor to the writer task.
inline constexpr std::size_t kOutboundEventCapacity = 32;
// The account the host service runs as.
inline constexpr std::uint32_t kServiceAccountUid = 0;

struct DaemonOptions {
  platform::NamedPipes pipes;
  // Only a pipe served by this account is the service's; any other server is refused before a
  // byte is written to it, and the attempt counts as failed.
  std::uint32_t service_uid = kServiceAccountUid;
  std::shared_ptr<ClipboardAccess> clipboard;
  // The orderly end: ends the process with exit code 0 and does not return.
  std::function<void()> end_process;
};

// The Windows session of this process as the session stand-in tells it; 0 when it cannot tell.
std::uint32_t current_session_id();

// Opens `pipe_path` as a client without waiting and checks its server's account. Throws
// Error "pipe is served by uid {}, not the host service", or the pipe's error.
platform::PipeHandle open_bridge_pipe(const DaemonOptions& options, const std::string& pipe_path);

// Runs the daemon on the caller's multi-thread executor; apply steps run on `pool`. Returns
// only with an error, from connecting (after kConnectAttempts failures: "connect to
// brimvale-host-service pipe {} failed after 30 attempts: {}"), greeting, or starting the
// monitor thread ("spawn clipboard monitor thread"); its orderly end calls end_process.
boost::asio::awaitable<void> bridge_daemon(DaemonOptions options, std::string pipe_path, runtime::BlockingPool& pool);

}  // namespace brimvale::clip_bridge
