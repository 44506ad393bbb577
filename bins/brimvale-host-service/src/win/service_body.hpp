#pragma once
// The service body: everything the host service does while it runs. It provisions from
// the installation, checks the updater, builds the shared objects, starts the long-lived
// tasks in a fixed order, waits for the stop request, then publishes shutdown and waits for
// the tasks in a fixed order, at most the join bound each (BodyOptions), abandoning a task
// that overruns. `service_body` takes its stop request from the service control handler,
// `console_body` from Ctrl-C; both run the same routine.
//
// The operations the body runs come in a table (BodyOperations) so that each task can be
// swapped for its real implementation as it lands, and tests can run hung ones.

#include "win/pipe/agent_pipe.hpp"
#include "win/session/code_session_hub.hpp"
#include "win/spawn_mode.hpp"

#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/notify.hpp"
#include "brimvale/runtime/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::runtime {
class BlockingPool;
}

namespace brimvale::platform {
class Host;
}

namespace brimvale::host_service::win {

inline constexpr std::string_view kShellLogTarget = "brimvale_host_service::win";
// The longest wait for each long-lived task at shutdown (the WARN texts name it).
inline constexpr std::chrono::seconds kTaskJoinTimeout{3};
// The pause after the last wait, before the body returns.
inline constexpr std::chrono::milliseconds kShutdownSettleDelay{100};

// How the body runs; the defaults are the service's own.
struct BodyOptions {
  // The longest wait for each long-lived task at shutdown. The WARN lines of an overrun say
  // "3s" whatever it is: tests shorten it, the service never does.
  std::chrono::milliseconds task_join_timeout = kTaskJoinTimeout;
};

// ---- shared objects ----

using AgentConnection = pipe::AgentConnection;
using HostStatus = session::HostStatus;
using CodeSessionHub = session::CodeSessionHub;

// applied_policy_hash: the hash of the session policy the session task applied, absent
// until it applied one. Shared by the heartbeat and the session task.
struct AppliedPolicyHashCell {
  std::mutex mutex;
  std::optional<std::string> value;
};
using AppliedPolicyHash = std::shared_ptr<AppliedPolicyHashCell>;

// The stop request of the service: the control handler sets the flag, then wakes the
// notifier. Shared by reference count between the handler and the body.
struct StopRequest {
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::Notify> shutdown_notify = std::make_shared<runtime::Notify>();

  // Sets the flag, then wakes every waiter registered at this moment. Any thread; never blocks.
  void request() const noexcept {
    stop_flag->store(true);
    shutdown_notify->notify_waiters();
  }
};

// ---- the operations the body runs ----

struct PipeServersArgs {
  runtime::MpscSender<AgentConnection> agent_channel;
  runtime::WatchReceiver<HostStatus> host_status;
  CodeSessionHub hub;
};

struct HeartbeatArgs {
  runtime::WatchReceiver<bool> shutdown;
  AppliedPolicyHash applied_policy_hash;
  runtime::WatchReceiver<HostStatus> host_status;
  runtime::WatchSender<std::uint64_t> cancel_epoch;
};

struct HeadlessSessionTaskArgs {
  runtime::WatchReceiver<bool> shutdown;
  runtime::MpscReceiver<AgentConnection> agent_channel;
  runtime::WatchSender<HostStatus> host_status;
};

struct SessionTaskArgs {
  runtime::WatchReceiver<bool> shutdown;
  runtime::MpscReceiver<AgentConnection> agent_channel;
  runtime::WatchSender<HostStatus> host_status;
  CodeSessionHub hub;  // code_request, code_events and code_state
  runtime::WatchReceiver<std::uint64_t> cancel_epoch;  // subscribed before any task started
  AppliedPolicyHash applied_policy_hash;
};

// Each operation returns an awaitable that owns everything it uses (a coroutine function
// called with its arguments by value, never a capturing coroutine lambda): a task may
// outlive the body and this table.
struct BodyOperations {
  // True when this call provisioned the device, false when there was nothing to do or its
  // failure was logged by itself; throws when it could not run.
  std::function<boost::asio::awaitable<bool>()> run_registry_bootstrap;
  // Never fails; logs its own outcome.
  std::function<boost::asio::awaitable<void>()> updater_bootstrap_task;
  std::function<boost::asio::awaitable<void>(PipeServersArgs)> run_pipe_servers;
  std::function<boost::asio::awaitable<void>(HeartbeatArgs)> heartbeat_task;
  std::function<boost::asio::awaitable<void>(runtime::WatchReceiver<bool>)> supervise_desk_app;
  // Throws the supervisor's error; agent_supervisor_task logs it.
  std::function<boost::asio::awaitable<void>(SpawnMode, runtime::WatchReceiver<bool>)> supervise_agent;
  std::function<boost::asio::awaitable<void>(HeadlessSessionTaskArgs)> headless_session_task;
  std::function<boost::asio::awaitable<void>(SessionTaskArgs)> session_task;
};

// The operations of the running service on `host`: the registry bootstrap and the pipe
// servers' token exchange on `pool`, sharing one state file of the host's; the other tasks
// as far as they are built. `host` and `pool` must outlive every call and every task.
BodyOperations default_body_operations(const platform::Host& host, runtime::BlockingPool& pool);

// The long-lived wrapper of the capture-agent supervisor: runs `supervise_agent` (the
// supervisor's run for the spawn mode and a shutdown receiver, not yet started) to its end
// and logs WARN "agent supervisor exited with error" when it fails. Never restarts it.
boost::asio::awaitable<void> agent_supervisor_task(boost::asio::awaitable<void> supervise_agent);

// What completes the stop request of one run.
using StopWait = std::function<boost::asio::awaitable<void>()>;

// The body itself, with its stop request given: start-up, wait_for_stop, shutdown.
// Cannot fail; returns after the shutdown sequence.
boost::asio::awaitable<void> run_body(SpawnMode spawn_mode, bool headless, StopWait wait_for_stop,
                                      BodyOperations ops, BodyOptions options = {});

// The service form of the wait: register on the notifier, test the flag, wait; again
// until the flag is set. A stop requested at any time before is not lost.
boost::asio::awaitable<void> wait_for_stop_request(StopRequest stop);

// The body under the service control manager.
boost::asio::awaitable<void> service_body(StopRequest stop, SpawnMode spawn_mode, bool headless,
                                          BodyOperations ops, BodyOptions options = {});

// The console's Ctrl-C, installed when made: wait() completes at the first Ctrl-C after
// that. Further Ctrl-Cs are swallowed while it lives.
class CtrlCListener {
 public:
  virtual ~CtrlCListener() = default;
  virtual boost::asio::awaitable<void> wait() = 0;
};
// Installs a listener on `executor`; throws (a system error) when it cannot be installed.
using InstallCtrlC = std::function<std::unique_ptr<CtrlCListener>(const boost::asio::any_io_executor& executor)>;
// The listener on SIGINT.
std::unique_ptr<CtrlCListener> install_sigint_listener(const boost::asio::any_io_executor& executor);

// The foreground body: Ctrl-C is the stop request. The listener is installed only once
// every task has started; when it cannot be, WARN "ctrl_c listener failed" and the
// shutdown follows at once.
boost::asio::awaitable<void> console_body(SpawnMode spawn_mode, bool headless, BodyOperations ops,
                                          InstallCtrlC install_ctrl_c = install_sigint_listener,
                                          BodyOptions options = {});

}  // namespace brimvale::host_service::win
