#pragma once
// `debug --input-smoke`: a development run without conductor, relay or capture agent. It starts
// the session-0 input dispatcher, reads InputEvent JSON from standard input one per line and
// forwards each event, running the five power actions itself for HostControl events. It ends
// when its input ends, and always ends well.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>

#include "brimvale/base/owned_thread.hpp"
#include "brimvale/input/control.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::platform {
class Host;
}

namespace brimvale::host_service::win {

// The pause after the sending end is closed, so that the dispatcher can finish.
inline constexpr std::chrono::milliseconds kInputSmokeSettle{500};

struct InputSmokeOptions {
  ::brimvale::input::ControlPlatform control;
  // Starts the dispatcher on the executor and gives its sending end.
  std::function<session::InputDispatcherSender(const boost::asio::any_io_executor&)> spawn_dispatcher;
  // The final pause (kInputSmokeSettle on the machine).
  std::function<void(std::chrono::milliseconds)> settle;
  // The threads spawn_dispatcher started, joined after the pause; none: nothing to join.
  std::shared_ptr<OwnedThreadSet> dispatcher_threads;
};

// The machine's: the host's power actions, the service's dispatcher, a real pause.
InputSmokeOptions machine_input_smoke_options(const platform::Host& host);

// Runs the smoke loop over `in` on the calling thread (the dispatcher on a runtime of its own)
// and returns the handled count: events forwarded plus HostControl events, whatever became of
// them. Logging must be set up by the caller. Never throws for a bad line, a failed action,
// a read error or a closed dispatcher.
std::uint64_t run_input_smoke(std::istream& in, const InputSmokeOptions& options);

}  // namespace brimvale::host_service::win
