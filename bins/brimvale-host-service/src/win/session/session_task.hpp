#pragma once
// The session task: turns each connected capture agent into one code-mode session. For each
// agent it takes the pending request (or builds one by self-init, or parks until the desk app
// asks), drives one relay session inside the task, abandons it when the cancel epoch moves,
// and after it applies the post-session policy (password rotation, re-arming the slot, the
// pause after a failure).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "brimvale/platform/environment.hpp"
#include "brimvale/proto/session_code.hpp"
#include "win/service_body.hpp"
#include "win/session/relay_session.hpp"
#include "win/session/self_init.hpp"

namespace brimvale::host_service::win::session {

// The pause before the next attempt after self-init was declined (conductor unreachable).
inline constexpr std::chrono::seconds kSelfInitRetryDelay{5};
// The pause after a relay session that failed.
inline constexpr std::chrono::seconds kSessionRestartDelay{10};

inline constexpr std::string_view kSourceDesk = "brimvale-desk";
inline constexpr std::string_view kSourceSelfInit = "self-init";

// One relay session; the service's is run_relay_session, tests script outcomes.
using RunRelaySession =
    std::function<boost::asio::awaitable<std::optional<proto::SessionCode>>(RelaySessionArgs, RelaySessionEnv)>;

// What the session task uses besides the body's inputs.
struct SessionTaskOptions {
  ConductorAccess conductor;
  RunRelaySession run_relay_session = session::run_relay_session;
  runtime::SleepFor sleep = runtime::steady_sleep;  // the pauses (tests give a virtual clock)
  // Handed to every relay session as they are: the machine's name (Host::computer_name), sent
  // to the relay as the display name, and its fingerprint.
  OptText computer_name;
  std::string host_fingerprint;
  runtime::BlockingPool* blocking_pool = nullptr;
  std::shared_ptr<const PowerActions> power_actions;  // none: stand-ins that refuse
  std::shared_ptr<pipe::CurrentAudioSink> audio_sink;
  // Starts each relay session's input dispatcher; none: the relay session's default.
  std::function<InputDispatcherSender(const boost::asio::any_io_executor&)> spawn_input_dispatcher;
  // Runs each relay session's clip bridge; none: no clip bridge.
  const platform::Host* clip_bridge_host = nullptr;
};

// Runs until shutdown is published (or its cell is gone) or agent_channel closes. Throws
// Error "code_request mutex poisoned" or "code state cell poisoned" when a hub cell is
// unusable; nothing else. Publishes the phases of the code-mode session on the hub and the
// host status on `args.host_status` (always the latest value, read by whoever subscribes).
boost::asio::awaitable<void> session_task(SessionTaskArgs args, SessionTaskOptions options);

}  // namespace brimvale::host_service::win::session
