#pragma once
// The viewer's input in a headless session without a capture agent: the reader reads and opens
// the primary stream itself and hands every input event to the session-0 input dispatcher. It
// has no control arbitration and no policy gates; of the host-control commands it carries out
// those that need no agent (the power actions, a keyframe, the quality level, the lock through
// the dispatcher) and answers every command with one HostControlResult on the fan-out, the
// others with "{} not yet supported in headless mode".

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/runtime/blocking_pool.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"
#include "win/session/headless_capture_loop.hpp"
#include "win/session/host_control.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

// The answer to a command a headless session does not carry out ("{}": the command's tag).
inline constexpr std::string_view kHeadlessUnsupportedTemplate = "{} not yet supported in headless mode";

struct HeadlessRelayReaderInputs {
  transport::RecvStream relay_stream;  // the primary stream's receive half
  transport::ChannelCipher cipher;     // the primary viewer-to-host cipher
  InputDispatcherSender input_dispatcher;
  VideoFanoutSender video_fanout;
  SharedCaptureCells cells;  // keyframe_request and quality are stored into
  // Where the power actions run (required; outlives the reader) and what they are.
  runtime::BlockingPool* blocking_pool = nullptr;
  std::shared_ptr<const PowerActions> power;
  // Reads the pointer position and sets it again (a keyframe request also shows the cursor);
  // failures are ignored. Empty: nothing.
  std::function<void()> refresh_cursor;
};

// Runs until the stream ends or fails (throws that error, unlogged), or until the dispatcher
// is gone while an input event is forwarded, or the fan-out has no receiver for a result
// (both: returns). A power action holds the reading until it is done. Cancellable. Run it as a
// task of its own; throws at once without a blocking pool or power actions.
boost::asio::awaitable<void> headless_relay_reader(HeadlessRelayReaderInputs inputs);

}  // namespace brimvale::host_service::win::session
