#include "win/service_body.hpp"

#include "win/bootstrap/identity.hpp"
#include "win/brimvale_desk_supervisor.hpp"
#include "win/bootstrap/registry_bootstrap.hpp"
#include "win/heartbeat/heartbeat.hpp"
#include "win/input/input_dispatcher_thread.hpp"
#include "win/pipe/pipe_servers.hpp"
#include "win/pipe/ui_config.hpp"
#include "win/power_actions.hpp"
#include "win/session/headless_capture_source.hpp"
#include "win/session/headless_session.hpp"
#include "win/session/session_task.hpp"
#include "win/service_install.hpp"
#include "win/spawn/agent_supervisor.hpp"
#include "win/spawn/sibling_exe.hpp"
#include "win/state/state_file.hpp"
#include "win/updater_bootstrap/updater_bootstrap.hpp"

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/runtime/channel_end.hpp"
#include "brimvale/runtime/clock.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/supervisor.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <csignal>
#include <exception>
#include <filesystem>
#include <system_error>

namespace asio = boost::asio;

namespace brimvale::host_service::win {
namespace {

// Whether state.json holds a device credential; a missing file is looked at without
// loading it, so that this check adds no log line of its own.
bool has_device_credential(const StateFile& state) {
  try {
    std::error_code ec;
    if (!std::filesystem::exists(state.path(), ec)) return false;
    return state.load().device_credential.has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// The registry bootstrap, answering whether this call provisioned the device: no
// credential before it and one after it. Nothing else writes state.json while it runs
// (the pipe servers start later).
asio::awaitable<bool> registry_bootstrap(runtime::BlockingPool& pool, const platform::Host& host,
                                         std::shared_ptr<StateFile> state) {
  const bool had_credential = has_device_credential(*state);
  co_await host_service::run_registry_bootstrap(pool, host, *state);
  co_return !had_credential && has_device_credential(*state);
}

// Joins the input threads a session task started, once it has ended and let go of their
// channels; on the pool, so that a slow one holds no thread of the runtime.
asio::awaitable<void> join_input_threads(runtime::BlockingPool& pool, std::shared_ptr<OwnedThreadSet> threads) {
  co_await pool.run([threads] { input::join_input_dispatcher_threads(*threads); });
}

// The session task of the running service: the machine's identity and the installation's
// InsecureMode switch are read when it starts (the fingerprint may log a WARN of its own).
asio::awaitable<void> service_session_task(const platform::Host& host, runtime::BlockingPool& pool,
                                           std::shared_ptr<StateFile> state,
                                           std::shared_ptr<pipe::CurrentAudioSink> audio_sink, SessionTaskArgs args) {
  session::SessionTaskOptions options;
  options.conductor = session::ConductorAccess{std::move(state), &pool, read_insecure_mode(host.registry())};
  options.computer_name = host.computer_name();
  options.host_fingerprint = machine_fingerprint(host.machine_guid_source(), host.environment());
  options.blocking_pool = &pool;
  options.power_actions = service_power_actions(host);
  auto input_threads = std::make_shared<OwnedThreadSet>();
  options.spawn_input_dispatcher = [&host, input_threads](const asio::any_io_executor&) {
    return input::spawn_input_dispatcher_thread(input::InputDispatcherEnv{.host = &host, .threads = input_threads.get()});
  };
  options.audio_sink = std::move(audio_sink);
  options.clip_bridge_host = &host;
  co_await session::session_task(std::move(args), std::move(options));
  co_await join_input_threads(pool, input_threads);
}

// The headless session task of the running service, with the same machine identity and power
// actions as the session task, and the machine's own capture.
asio::awaitable<void> service_headless_session_task(const platform::Host& host, runtime::BlockingPool& pool,
                                                    std::shared_ptr<StateFile> state, HeadlessSessionTaskArgs args) {
  session::HeadlessSessionOptions options;
  options.conductor = session::ConductorAccess{std::move(state), &pool, read_insecure_mode(host.registry())};
  options.computer_name = host.computer_name();
  options.host_fingerprint = machine_fingerprint(host.machine_guid_source(), host.environment());
  options.blocking_pool = &pool;
  options.power_actions = service_power_actions(host);
  options.capture = session::service_headless_capture(host);
  auto input_threads = std::make_shared<OwnedThreadSet>();
  options.spawn_input_dispatcher = [&host, input_threads](const asio::any_io_executor&) {
    return input::spawn_input_dispatcher_thread(input::InputDispatcherEnv{.host = &host, .threads = input_threads.get()});
  };
  co_await session::headless_session_task(std::move(args), std::move(options));
  co_await join_input_threads(pool, input_threads);
}

// Waits for a task's end for at most `bound`; the WARN line when it overruns. Whatever the
// task ended with is not looked at.
asio::awaitable<void> join_or_abandon(runtime::JoinHandle<void>& task, std::chrono::milliseconds bound,
                                      std::string_view warning) {
  const auto deadline = runtime::deadline_after(std::chrono::steady_clock::now(), bound);
  if (!co_await runtime::joined_by(task, deadline)) BV_LOG_WARN(kShellLogTarget, warning);
}

// A system error as "<system message> (os error <code>)"; another error's own text.
std::string system_error_text(const std::exception& e) {
  if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&e)) {
    return os_error_text(std::error_code(sys->code()));
  }
  if (const auto* sys = dynamic_cast<const std::system_error*>(&e)) return os_error_text(sys->code());
  return e.what();
}

class SigintListener final : public CtrlCListener {
 public:
  explicit SigintListener(const asio::any_io_executor& executor) : signals_(executor) {
    signals_.add(SIGINT);  // throws std::system_error
  }
  asio::awaitable<void> wait() override {
    co_await signals_.async_wait(asio::use_awaitable);
  }

 private:
  asio::signal_set signals_;
};

// The desk app installed beside the service, whose processes of the console user may make the
// provisioning requests; none when it is not installed.
std::optional<std::filesystem::path> installed_desk_path() {
  try {
    return spawn::sibling_exe_path(kDeskProgram, current_exe);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

BodyOperations default_body_operations(const platform::Host& host, runtime::BlockingPool& pool) {
  BodyOperations ops;
  // One state file, one lock, for every task that reads or changes it.
  auto state = std::make_shared<StateFile>(host.folders());
  ops.run_registry_bootstrap = [&pool, &host, state] { return registry_bootstrap(pool, host, state); };
  ops.updater_bootstrap_task = [&pool, &host] {
    return updater_bootstrap::updater_bootstrap_task(pool, updater_bootstrap::BootstrapEnv{&host});
  };
  // Shared with the supervisors and the relay sessions once those are built.
  auto current_audio_sink = std::make_shared<pipe::CurrentAudioSink>();
  auto started = std::make_shared<pipe::StartedProcesses>();
  auto peer_policy = std::make_shared<pipe::HostPeerPolicy>(started);
  peer_policy->admit_installed_desk(installed_desk_path());
  auto install_exchange = pipe::make_install_exchange(pool, host, state, ExchangeOptions{});
  ops.run_pipe_servers = [&host, state, current_audio_sink, peer_policy, install_exchange](PipeServersArgs args) {
    return pipe::run_pipe_servers(pipe::PipeServerInputs{host.pipes(), state, std::move(args.host_status),
                                                         std::move(args.hub), install_exchange,
                                                         std::move(args.agent_channel), current_audio_sink,
                                                         peer_policy});
  };
  ops.heartbeat_task = [options = heartbeat::service_heartbeat_options(host, pool, state, ops.updater_bootstrap_task)](
                           HeartbeatArgs args) { return heartbeat::heartbeat_task(std::move(args), options); };
  ops.supervise_desk_app = [&host, started](runtime::WatchReceiver<bool> shutdown) {
    return supervise_desk_app(std::move(shutdown), DeskSupervisorEnv{&host, {}, started});
  };
  ops.supervise_agent = [&host, started](SpawnMode mode, runtime::WatchReceiver<bool> shutdown) {
    return spawn::supervise_agent(mode, std::move(shutdown), spawn::AgentSupervisorEnv{&host, {}, runtime::steady_sleep, started});
  };
  ops.headless_session_task = [&host, &pool, state](HeadlessSessionTaskArgs args) {
    return service_headless_session_task(host, pool, state, std::move(args));
  };
  ops.session_task = [&host, &pool, state, current_audio_sink](SessionTaskArgs args) {
    return service_session_task(host, pool, state, current_audio_sink, std::move(args));
  };
  return ops;
}

asio::awaitable<void> agent_supervisor_task(asio::awaitable<void> supervise_agent) {
  if (auto failure = co_await runtime::failure_of(std::move(supervise_agent))) {
    BV_LOG_WARN(kShellLogTarget, "agent supervisor exited with error", log::display("error", own_text(failure)));
  }
}

asio::awaitable<void> run_body(SpawnMode spawn_mode, bool headless, StopWait wait_for_stop, BodyOperations ops,
                               BodyOptions options) {
  const auto executor = co_await asio::this_coro::executor;

  // Provisioning from the installation; nothing below depends on its outcome.
  try {
    if (co_await ops.run_registry_bootstrap()) {
      BV_LOG_INFO(kShellLogTarget, "registry-driven bootstrap completed; device is now provisioned");
    }
  } catch (...) {
    BV_LOG_WARN(kShellLogTarget, "registry-driven bootstrap failed; service will idle",
                log::display("error", own_text(std::current_exception())));
  }
  // The updater service; its failures are its own to log.
  try {
    co_await ops.updater_bootstrap_task();
  } catch (...) {
  }

  // The objects the tasks share.
  auto [agent_tx, agent_rx] = pipe::make_agent_channel();
  auto [host_status_tx, host_status_rx] = runtime::watch_channel(HostStatus{});
  auto applied_policy_hash = std::make_shared<AppliedPolicyHashCell>();
  CodeSessionHub hub = session::new_code_session_hub();
  auto session_cancel_epoch = hub.cancel_epoch.subscribe();

  // The long-lived tasks, in this order.
  auto pipe_servers = runtime::spawn(executor, ops.run_pipe_servers(PipeServersArgs{agent_tx, host_status_rx, hub}));
  auto [shutdown_tx, shutdown_rx] = runtime::watch_channel(false);
  auto heartbeat = runtime::spawn(
      executor, ops.heartbeat_task(HeartbeatArgs{shutdown_rx, applied_policy_hash, host_status_rx, hub.cancel_epoch}));
  std::optional<runtime::JoinHandle<void>> desk_supervisor;
  if (!headless) desk_supervisor = runtime::spawn(executor, ops.supervise_desk_app(shutdown_rx));
  std::optional<runtime::JoinHandle<void>> agent_supervisor;
  if (spawn_mode != SpawnMode::Disabled) {
    agent_supervisor = runtime::spawn(executor, agent_supervisor_task(ops.supervise_agent(spawn_mode, shutdown_rx)));
  }
  auto session = headless
                     ? runtime::spawn(executor, ops.headless_session_task(HeadlessSessionTaskArgs{
                                                    shutdown_rx, std::move(agent_rx), std::move(host_status_tx)}))
                     : runtime::spawn(executor, ops.session_task(SessionTaskArgs{
                                                    shutdown_rx, std::move(agent_rx), std::move(host_status_tx), hub,
                                                    std::move(session_cancel_epoch), applied_policy_hash}));
  // The body hands both ends of agent_channel and host_status on and keeps none.
  runtime::done_sending(std::move(agent_tx));
  runtime::done_reading(std::move(host_status_rx));
  runtime::done_reading(std::move(shutdown_rx));

  // Run until the stop request.
  co_await wait_for_stop();

  // Shutdown: publish it, then wait for each task in turn, abandoning one that overruns.
  BV_LOG_INFO(kShellLogTarget, "shutdown requested");
  shutdown_tx.send(true);
  pipe_servers.abort();
  const auto bound = options.task_join_timeout;
  if (agent_supervisor) {
    co_await join_or_abandon(*agent_supervisor, bound, "supervisor didn't exit in 3s; abandoning");
  }
  co_await join_or_abandon(session, bound, "session task didn't exit in 3s; abandoning");
  co_await join_or_abandon(heartbeat, bound, "heartbeat task didn't exit in 3s; abandoning");
  if (desk_supervisor) {
    co_await join_or_abandon(*desk_supervisor, bound, "brimvale-desk supervisor didn't exit in 3s; abandoning");
  }
  co_await runtime::steady_sleep(kShutdownSettleDelay);
}

asio::awaitable<void> wait_for_stop_request(StopRequest stop) {
  for (;;) {
    auto registration = stop.shutdown_notify->prepare();
    if (stop.stop_flag->load()) co_return;
    co_await registration.wait();
    if (stop.stop_flag->load()) co_return;
  }
}

asio::awaitable<void> service_body(StopRequest stop, SpawnMode spawn_mode, bool headless, BodyOperations ops,
                                   BodyOptions options) {
  co_await run_body(
      spawn_mode, headless, [stop] { return wait_for_stop_request(stop); }, std::move(ops), options);
}

std::unique_ptr<CtrlCListener> install_sigint_listener(const asio::any_io_executor& executor) {
  return std::make_unique<SigintListener>(executor);
}

asio::awaitable<void> console_body(SpawnMode spawn_mode, bool headless, BodyOperations ops,
                                   InstallCtrlC install_ctrl_c, BodyOptions options) {
  // Kept until the body returns, so that a Ctrl-C during the shutdown does not end the
  // process half-way.
  std::unique_ptr<CtrlCListener> listener;
  const auto executor = co_await asio::this_coro::executor;
  auto wait_for_ctrl_c = [&]() -> asio::awaitable<void> {
    try {
      listener = install_ctrl_c(executor);
    } catch (const std::exception& e) {
      BV_LOG_WARN(kShellLogTarget, "ctrl_c listener failed", log::display("error", system_error_text(e)));
      co_return;
    }
    co_await listener->wait();
  };
  co_await run_body(spawn_mode, headless, wait_for_ctrl_c, std::move(ops), options);
}

}  // namespace brimvale::host_service::win
