#include "win/session/headless_session.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/uuid.hpp"
#include "brimvale/conductor_client/client.hpp"
#include "brimvale/host_engine/log_target.hpp"
#include "brimvale/host_engine/password.hpp"
#include "brimvale/host_engine/relay_connection.hpp"
#include "brimvale/host_engine/relay_writer.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/relay.hpp"
#include "brimvale/runtime/channel_end.hpp"
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/supervisor.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/relay_hello.hpp"
#include "win/input/input_dispatcher_thread.hpp"
#include "win/session/agent_writer.hpp"
#include "win/session/headless_relay_reader.hpp"
#include "win/session/relay_link.hpp"
#include "win/session/service_relay_reader.hpp"
#include "win/session/session_ends.hpp"
#include "win/session/session_shared.hpp"
#include "win/session/spectator_session_fileop.hpp"
#include "win/state/state_file.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
namespace {

// An agent arriving within `delay` (none: the channel closed, or none came in time).
asio::awaitable<std::optional<AgentConnection>> agent_within(runtime::MpscReceiver<AgentConnection>& agents,
                                                             runtime::SleepFor sleep, std::chrono::steady_clock::duration delay) {
  std::optional<std::optional<AgentConnection>> arrived = co_await runtime::until(sleep(delay), agents.recv());
  if (!arrived) co_return std::nullopt;
  co_return std::move(*arrived);
}

// The newest agent already waiting serves the run; older ones are let go.
std::optional<AgentConnection> newest_waiting_agent(runtime::MpscReceiver<AgentConnection>& agents) {
  std::optional<AgentConnection> agent;
  for (;;) {
    auto waiting = agents.try_recv();
    auto* got = std::get_if<0>(&waiting);
    if (got == nullptr) break;
    agent = std::move(*got);
  }
  if (agent) {
    BV_LOG_INFO(kSessionLogTarget, "headless: using already-connected agent", log::field("session_wts", agent->session_id));
  } else {
    BV_LOG_INFO(kSessionLogTarget, "headless: no agent yet; will wait briefly after pairing");
  }
  return agent;
}

// The conductor's relay for the device.
asio::awaitable<conductor_client::RelayConnectResp> assigned_relay(const HeadlessSessionOptions& options,
                                                                    const ServiceState& state) {
  const std::string conductor_url = default_conductor_url(state.conductor_url);
  BV_LOG_INFO(kSessionLogTarget, "headless: calling conductor device_relay_connect",
              log::field("conductor_url", conductor_url));
  std::optional<conductor_client::ConductorClient> client;
  try {
    conductor_client::ClientOptions client_options;
    client_options.insecure_mode = options.conductor.insecure_mode;
    client.emplace(conductor_client::ConductorClient::create(conductor_url, *options.conductor.pool, client_options));
  } catch (...) {
    rethrow_with_context("init conductor client");
  }
  runtime::Attempt<conductor_client::RelayConnectResp> assigned =
      co_await runtime::attempt(client->device_relay_connect(*state.device_credential, std::nullopt));
  if (!assigned) throw Error("device_relay_connect", assigned.error);
  const conductor_client::RelayConnectResp& reply = *assigned.value;
  BV_LOG_INFO(kSessionLogTarget, "headless: got relay assignment", log::field("relay", reply.relay_addr),
              log::display("relay_name", reply.relay ? reply.relay->display_name : std::string("?")));
  co_return std::move(*assigned.value);
}

// What a headless run registers with: the device's public id as the desired code, a password of
// this run only (never stored, never logged) and no local addresses (no direct path).
proto::relay_request::RegisterHost headless_registration(const ServiceState& state,
                                                         const conductor_client::RelayConnectResp& reply,
                                                         const HeadlessSessionOptions& options, const std::string& password) {
  const std::optional<std::string> desired_text = desired_code_from_public_id(state.device_public_id_raw);
  proto::relay_request::RegisterHost fields;
  fields.desired_code = desired_text ? transport::parse_session_code(*desired_text) : std::nullopt;
  fields.owner_device_id = stored_device_id(state);
  BV_LOG_INFO(kSessionLogTarget, "headless: registering via RegisterHost",
              log::field("has_desired_code", fields.desired_code.has_value()),
              log::field("has_owner_device_id", fields.owner_device_id.has_value()));
  fields.password = password;
  fields.code_mode_access = reply.code_mode_access;
  fields.display_name = options.computer_name;
  fields.host_fingerprint = options.host_fingerprint;
  return fields;
}

// ---- the tasks of a streaming run; their names are the log's "direction" ----

enum class HeadlessTask {
  Input,
  AgentWriter,
  RelayWriter,
  // The capture thread is watched too: a capture that gave up leaves the viewer nothing to
  // watch, so it ends the run like a viewer that left.
  Capture,
  FileOpStub,  // not watched
};

std::string_view task_name(HeadlessTask task) {
  switch (task) {
    case HeadlessTask::Input: return "headless input";
    case HeadlessTask::AgentWriter: return "agent writer (headless+agent)";
    case HeadlessTask::RelayWriter: return "relay writer";
    case HeadlessTask::Capture: return "headless capture";
    case HeadlessTask::FileOpStub: return "file-op stub";
  }
  return "unknown";
}

// Everything a streaming run started. Its end is end(), which every way out awaits; destroying
// it only stops what still runs (and joins the capture thread within its own bound).
struct HeadlessRun {
  asio::any_io_executor executor;
  runtime::Supervisor tasks;
  SharedCaptureCells cells;
  HeadlessCaptureThread capture;  // joined after the tasks are stopped
  std::optional<transport::SendStream> audio_send;
  std::optional<transport::RecvStream> audio_recv;  // unread: the viewer sends nothing there

  explicit HeadlessRun(const asio::any_io_executor& ex) : executor(ex), tasks(ex) {}

  asio::awaitable<void> end() {
    if (cells) cells->stop.store(true);  // the capture thread ends at its next frame
    (void)co_await tasks.stop_all_within(kFinalCommandsGrace);
    if (audio_send) audio_send->finish();
  }
};

// The viewer's input: to the agent when one serves the run (its events are not read), else to
// the session-0 input dispatcher and the capture's cells.
void start_input(HeadlessRun& run, std::optional<AgentConnection>& agent, transport::RecvStream relay_stream,
                 transport::ChannelCipher cipher, const VideoFanoutSender& fanout,
                 const conductor_client::RelayConnectResp& reply, const HeadlessSessionOptions& options) {
  InputDispatcherSender dispatcher = options.spawn_input_dispatcher
                                         ? options.spawn_input_dispatcher(run.executor)
                                         : make_input_dispatcher_channel().first;
  const std::shared_ptr<const PowerActions> power =
      options.power_actions ? options.power_actions : stand_in_power_actions();
  if (!agent) {
    run.tasks.start(HeadlessTask::Input,
                    headless_relay_reader(HeadlessRelayReaderInputs{std::move(relay_stream), std::move(cipher),
                                                                    std::move(dispatcher), fanout, run.cells,
                                                                    options.blocking_pool, power, options.refresh_cursor}));
    return;
  }
  auto [agent_bound_tx, agent_bound_rx] = make_agent_bound_channel();
  auto [clip_tx, clip_rx] = runtime::mpsc_channel<proto::ClipboardBridgeCommand>(1);
  runtime::done_reading(std::move(clip_rx));  // a file list from the viewer goes nowhere
  auto [direct_tx, direct_rx] = runtime::oneshot_channel<transport::RecvStream>();
  runtime::done_sending(std::move(direct_tx));  // no direct path
  auto [holder_tx, holder_rx] = runtime::watch_channel<std::uint32_t>(kPrimaryViewerId);
  run.tasks.start(HeadlessTask::Input,
                  service_relay_reader(ServiceRelayReaderInputs{
                      .viewer_id = kPrimaryViewerId,
                      .relay_stream = std::move(relay_stream),
                      .cipher = std::move(cipher),
                      .direct_recv = std::move(direct_rx),
                      .control_holder = holder_rx,
                      .control_broker = std::nullopt,
                      .agent_bound = agent_bound_tx,
                      .video_fanout = fanout,
                      .routes = ViewerReaderRoutes{.input_dispatcher = std::move(dispatcher),
                                                   .clip_bridge = std::move(clip_tx),
                                                   .input_blocked = make_shared_flag(),
                                                   .blackout_active = make_shared_flag(),
                                                   .policy = RelayReaderPolicy{reply.allow_input_blocking,
                                                                               reply.allow_blackout, reply.allow_clipboard,
                                                                               reply.allow_file_transfer, std::nullopt},
                                                   .clipboard_safe_root = std::nullopt,
                                                   .blocking_pool = options.blocking_pool,
                                                   .power = power},
                  }));
  auto slot = std::make_shared<AgentSlot>(std::move(agent->writer));
  runtime::done_reading(std::move(agent->reader));  // the agent's events are not read
  run.tasks.start(HeadlessTask::AgentWriter, agent_writer(std::move(agent_bound_rx), slot));
}

// The run's picture: captured and encoded here, written to the viewer by the relay writer.
void start_picture(HeadlessRun& run, VideoFanoutSender fanout, VideoFanoutReceiver fanout_rx, transport::SendStream relay_stream,
                   transport::ChannelCipher cipher, const conductor_client::RelayConnectResp& reply) {
  auto [writer_agent_tx, writer_agent_rx] = runtime::mpsc_channel<proto::AgentBound>(1);
  runtime::done_reading(std::move(writer_agent_rx));  // the writer's keyframe requests go nowhere
  auto [direct_streams_tx, direct_streams_rx] = runtime::mpsc_channel<transport::SendStream>(1);
  runtime::done_sending(std::move(direct_streams_tx));
  run.tasks.start(HeadlessTask::RelayWriter,
                  host_engine::relay_writer(host_engine::RelayWriterArgs{
                      .cipher = std::move(cipher),
                      .fanout = std::move(fanout_rx),
                      .relay_stream = std::move(relay_stream),
                      .direct_streams = std::move(direct_streams_rx),
                      .agent_bound = std::move(writer_agent_tx),
                      .primed = nullptr,
                      .viewer_queue = std::nullopt,
                      .allow_clipboard = false,
                      .allow_file_transfer = policy_allows(reply.allow_file_transfer)}));
  runtime::done_sending(std::move(fanout));
}

// The paired viewer's run: its streams, the wait for an agent, the tasks, until the first of them
// ends or shutdown.
asio::awaitable<void> stream_to_viewer(HeadlessRun& run, RelayLink& link, transport::E2eKeys& keys,
                                       std::optional<AgentConnection>& agent, runtime::MpscReceiver<AgentConnection>& agents,
                                       runtime::WatchReceiver<bool>& shutdown,
                                       const conductor_client::RelayConnectResp& reply, const HeadlessSessionOptions& options) {
  ViewerStreams streams = co_await link.open_viewer_streams();
  run.tasks.start_unwatched(HeadlessTask::FileOpStub,
                            headless_fileop_stub(std::move(streams.fileop.send), std::move(streams.fileop.recv),
                                                 std::move(keys.fileop_h2v), std::move(keys.fileop_v2h)));
  // There is no audio source in a headless run: the stream stays open and silent until the end.
  run.audio_send.emplace(std::move(streams.audio.send));
  run.audio_recv.emplace(std::move(streams.audio.recv));
  if (!agent) {
    BV_LOG_INFO(kSessionLogTarget, "headless: paired but no agent yet; waiting up to 2s for one");
    std::optional<std::optional<AgentConnection>> waited =
        co_await runtime::until_shutdown(shutdown, agent_within(agents, options.sleep, kHeadlessAgentWait));
    if (!waited) co_return;
    if (*waited) {
      agent = std::move(*waited);
      BV_LOG_INFO(kSessionLogTarget, "headless: agent connected during post-pair wait",
                  log::field("session_wts", agent->session_id));
    }
  }
  auto [fanout_tx, fanout_rx] = make_video_fanout();
  run.cells = std::make_shared<HeadlessCaptureCells>();
  run.capture = spawn_headless_capture_thread(fanout_tx, run.cells, options.capture, run.tasks.reporter(HeadlessTask::Capture));
  start_input(run, agent, std::move(link.relay().primary.recv), std::move(keys.primary_v2h), fanout_tx, reply, options);
  start_picture(run, std::move(fanout_tx), std::move(fanout_rx), std::move(link.relay().primary.send),
                std::move(keys.primary_h2v), reply);
  BV_LOG_INFO(kSessionLogTarget, "headless: brokering session — in-process capture ↔ relay");

  const std::optional<runtime::TaskEnd> end = co_await run.tasks.next_end(shutdown);
  run.cells->stop.store(true);
  if (!end) {
    BV_LOG_INFO(kSessionLogTarget, "headless session: shutdown requested");
    co_return;
  }
  if (std::exception_ptr failure = forwarder_exit_failure(*end)) std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<void> run_headless_session(runtime::MpscReceiver<AgentConnection>& agents,
                                           runtime::WatchReceiver<bool>& shutdown,
                                           runtime::WatchSender<HostStatus>& host_status,
                                           const HeadlessSessionOptions& options) {
  std::optional<AgentConnection> agent = newest_waiting_agent(agents);
  if (!options.conductor.state || options.conductor.pool == nullptr) {
    throw Error("headless session: started without its state file or pool");
  }
  const ServiceState state = options.conductor.state->load();
  if (!state.device_credential) throw Error(std::string(kHeadlessNoCredentialText));
  const conductor_client::RelayConnectResp reply = co_await assigned_relay(options, state);

  std::optional<std::string> fingerprint;
  if (reply.relay) fingerprint = reply.relay->tls_fingerprint;
  RelayLink link = co_await RelayLink::connect(reply.relay_addr, fingerprint, RegistrationFlavour::Headless);
  const std::optional<std::uint32_t> status_session =
      agent ? std::optional<std::uint32_t>(agent->session_id) : std::nullopt;
  host_status.send(HostStatus{status_session, true, false});
  // A password of this run only: never stored, never logged.
  const std::string password = host_engine::generate_password();
  const log::SecretMask password_mask(password);
  co_await link.register_host(headless_registration(state, reply, options, password));
  BV_LOG_INFO(kSessionLogTarget, "headless: waiting for viewer pair");
  const RelayPairing pairing = co_await link.await_pairing(shutdown);
  if (pairing.shutdown) co_return;  // shutdown while waiting for a viewer
  host_status.send(HostStatus{status_session, true, true});

  transport::E2eKeys keys = link.finish_handshake(pairing.viewer_public);
  HeadlessRun run(co_await asio::this_coro::executor);
  const std::exception_ptr failure =
      co_await runtime::failure_of(stream_to_viewer(run, link, keys, agent, agents, shutdown, reply, options));
  co_await runtime::accept_cancellation();
  co_await run.end();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> headless_session_task(HeadlessSessionTaskArgs args, HeadlessSessionOptions options) {
  BV_LOG_INFO(kSessionLogTarget, "headless session task started (in-process capture; input via agent if present)");
  for (;;) {
    if (runtime::shutdown_requested(args.shutdown)) co_return;
    args.host_status.send(HostStatus{std::nullopt, false, false});
    const std::exception_ptr failure =
        co_await runtime::failure_of(run_headless_session(args.agent_channel, args.shutdown, args.host_status, options));
    if (failure) {
      BV_LOG_WARN(kSessionLogTarget, "headless session failed; will retry", log::error_field("error", failure));
    } else {
      BV_LOG_INFO(kSessionLogTarget, "headless session ended; reconnecting");
    }
    // A shutdown the run has already seen ends the task at once, without the pause: it would
    // otherwise outlast the body's bounded join.
    if (!co_await runtime::until_shutdown(args.shutdown, options.sleep(kSessionRestartDelay))) co_return;
  }
}

}  // namespace brimvale::host_service::win::session
