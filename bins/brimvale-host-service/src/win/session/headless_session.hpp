#pragma once
// The headless session: with nobody logged on, the service itself serves one viewer. Each run
// asks the conductor for a relay with the stored device credential, registers under the
// device's public id with a fresh random password that is never shown or stored, pairs with one
// viewer, captures and encodes inside the service (headless capture loop), sends the viewer's
// input to the session-0 input dispatcher and refuses every file operation. A capture agent
// that happens to be connected serves only input and host commands. Runs follow each other
// kSessionRestartDelay apart until shutdown.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brimvale/platform/environment.hpp"
#include "win/service_body.hpp"
#include "win/session/headless_capture_loop.hpp"
#include "win/session/host_control.hpp"
#include "win/session/self_init.hpp"
#include "win/session/session_task.hpp"

namespace brimvale::host_service::win::session {

// How long a paired run without an agent waits for one before it streams without.
inline constexpr std::chrono::seconds kHeadlessAgentWait{2};

inline constexpr std::string_view kHeadlessNoCredentialText =
    "state.json missing machine_credential — log in via brimvale-desk and let it auto-register first";

// What the headless session uses besides the body's inputs. Everything it points to must
// outlive the task.
struct HeadlessSessionOptions {
  ConductorAccess conductor;  // the state file, the pool for conductor requests, InsecureMode
  // The pause between runs and the post-pairing wait for an agent; tests give a virtual clock.
  runtime::SleepFor sleep = runtime::steady_sleep;
  // The display name sent to the relay (Host::computer_name).
  OptText computer_name;
  std::string host_fingerprint;
  // Where power actions run (required once a viewer paired) and what they are (none: stand-ins
  // that refuse).
  runtime::BlockingPool* blocking_pool = nullptr;
  std::shared_ptr<const PowerActions> power_actions;
  // Starts the session-0 input dispatcher; none: the service's.
  std::function<InputDispatcherSender(const boost::asio::any_io_executor&)> spawn_input_dispatcher;
  // The capture of each run's capture thread.
  HeadlessCaptureSource capture;
  // Reads the pointer position and sets it again (on the viewer's keyframe request); may be empty.
  std::function<void()> refresh_cursor;
};

// The long-lived task: until shutdown, one run after the other, kSessionRestartDelay apart
// (logged WARN "headless session failed; will retry" or INFO "headless session ended;
// reconnecting"). Ends at once when shutdown is already set, also when the run itself saw it.
boost::asio::awaitable<void> headless_session_task(HeadlessSessionTaskArgs args, HeadlessSessionOptions options);

// One registration and, when a viewer pairs, one session. Returns on shutdown and on a clean
// end; throws the run's error (kHeadlessNoCredentialText without a device credential, before any
// conductor call; "init conductor client: ...", "device_relay_connect: ...", the relay's,
// pairing's and streams' errors; "<task> task join: ..." when a watched task was stopped).
boost::asio::awaitable<void> run_headless_session(runtime::MpscReceiver<AgentConnection>& agents,
                                                  runtime::WatchReceiver<bool>& shutdown,
                                                  runtime::WatchSender<HostStatus>& host_status,
                                                  const HeadlessSessionOptions& options);

}  // namespace brimvale::host_service::win::session
