#include "win/session/headless_session.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/supervisor.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/relay_hello.hpp"
#include "win/input/input_dispatcher_thread.hpp"
#include "win/session/agent_writer.hpp"
#include "win/session/headless_relay_reader.hpp"
#include "win/session/relay_pairing.hpp"
#include "win/session/service_relay_reader.hpp"
#include "win/session/session_ends.hpp"
#include "win/session/spectator_session_fileop.hpp"
#include "win/state/state_file.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
using host_engine::kEngineLogTarget;

namespace {

// An agent arriving within `delay` (none: the channel closed, or none came in time).
asio::awaitable<std::optional<AgentConnection>> hl_agent_within(runtime::MpscReceiver<AgentConnection>& agents,
                                                                SleepFor sleep, std::chrono::steady_clock::duration delay) {
  std::optional<std::optional<AgentConnection>> arrived = co_await runtime::until(sleep(delay), agents.recv());
  if (!arrived) co_return std::nullopt;
  co_return std::move(*arrived);
}

// Closes the relay connection however the run leaves: the close watcher holds a handle of its own.
struct HlConnectionCloser {
  transport::Connection connection;
  HlConnectionCloser() = default;
  HlConnectionCloser(const HlConnectionCloser&) = delete;
  HlConnectionCloser& operator=(const HlConnectionCloser&) = delete;
  ~HlConnectionCloser() {
    if (connection) connection.close(0, "");
  }
};

// ---- the watched tasks of a streaming run (their names are the log's "direction") ----

constexpr std::string_view kHlInput = "headless input";
constexpr std::string_view kHlAgentWriter = "agent writer (headless+agent)";
constexpr std::string_view kHlRelayWriter = "relay writer";
// The capture thread is watched too: a capture that gave up leaves the viewer nothing to watch,
// so it ends the run like a viewer that left.
constexpr std::string_view kHlCapture = "headless capture";

// Everything a streaming run started, stopped however it leaves.
struct HlRunTasks {
  runtime::Supervisor tasks;
  SharedCaptureCells cells;
  HeadlessCaptureThread capture;  // stopped and joined after the tasks are stopped
  std::optional<transport::SendStream> audio_send;

  explicit HlRunTasks(asio::any_io_executor ex) : tasks(std::move(ex)) {}
  HlRunTasks(const HlRunTasks&) = delete;
  HlRunTasks& operator=(const HlRunTasks&) = delete;
  ~HlRunTasks() {
    if (cells) cells->stop.store(true);  // the capture thread ends at its next frame
    tasks.stop_all();
    if (audio_send) audio_send->finish();
  }
};

}  // namespace

asio::awaitable<void> run_headless_session(runtime::MpscReceiver<AgentConnection>& agents,
                                           runtime::WatchReceiver<bool>& shutdown,
                                           runtime::WatchSender<HostStatus>& host_status,
                                           const HeadlessSessionOptions& options) {
  const auto ex = co_await asio::this_coro::executor;

  // The newest agent already waiting serves this run; older ones are let go.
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

  if (!options.conductor.state || options.conductor.pool == nullptr) {
    throw Error("headless session: started without its state file or pool");
  }
  ServiceState state = options.conductor.state->load();
  if (!state.device_credential) throw Error(std::string(kHeadlessNoCredentialText));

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

  std::optional<std::string> fingerprint;
  if (reply.relay) fingerprint = reply.relay->tls_fingerprint;
  host_engine::RelayConnection relay = co_await host_engine::connect_relay(reply.relay_addr, fingerprint);
  HlConnectionCloser closer;
  closer.connection = relay.connection;
  const std::optional<std::uint32_t> status_session =
      agent ? std::optional<std::uint32_t>(agent->session_id) : std::nullopt;
  host_status.send(HostStatus{status_session, true, false});

  transport::KeyPair keypair = transport::generate_ephemeral_keypair();
  const transport::PublicKey host_public = keypair.public_key();
  const std::optional<std::string> desired_text = desired_code_from_public_id(state.device_public_id_raw);
  const std::optional<proto::SessionCode> desired =
      desired_text ? transport::parse_session_code(*desired_text) : std::nullopt;
  std::optional<Uuid> owner_device_id;
  if (state.device_id) {
    try {
      owner_device_id = Uuid::parse(*state.device_id);
    } catch (const std::exception&) {
      owner_device_id.reset();
    }
  }
  BV_LOG_INFO(kSessionLogTarget, "headless: registering via RegisterHost",
              log::field("has_desired_code", desired.has_value()),
              log::field("has_owner_device_id", owner_device_id.has_value()));

  // A password of this run only: never stored, never logged.
  const std::string password = host_engine::generate_password();
  const log::SecretMask password_mask(password);
  proto::relay_request::RegisterHost register_host;
  register_host.desired_code = desired;
  register_host.password = password;
  register_host.owner_device_id = owner_device_id;
  register_host.e2e_pubkey = host_public;
  register_host.code_mode_access = reply.code_mode_access;
  register_host.display_name = options.computer_name;
  register_host.local_addrs = {};
  register_host.host_fingerprint = options.host_fingerprint;
  try {
    co_await transport::write_relay_request(relay.primary.send, proto::RelayRequest(std::move(register_host)));
  } catch (...) {
    rethrow_with_context("send RegisterHost (headless)");
  }
  BV_LOG_INFO(kSessionLogTarget, "headless: waiting for viewer pair");

  // Pairing: as a code-mode session, but a code is only logged and candidates are not used.
  bool paired = false;
  proto::E2ePublicKey viewer_public{};
  for (;;) {
    std::optional<proto::RelayHello> read = co_await runtime::until_shutdown(shutdown, next_relay_hello(relay.primary.recv));
    if (!read) co_return;  // shutdown while waiting for a viewer
    proto::RelayHello hello = std::move(*read);
    bool complete = false;
    if (auto* m = std::get_if<proto::relay_hello::HostRegistered>(&hello)) {
      BV_LOG_INFO(kEngineLogTarget, "headless HostRegistered", log::field("code", m->code.as_text()));
    } else if (std::holds_alternative<proto::relay_hello::ViewerJoined>(hello)) {
      throw Error("unexpected relay message: ViewerJoined");  // its diagnostic form: it has no fields
    } else if (std::holds_alternative<proto::relay_hello::PeerConnected>(hello)) {
      paired = true;
      BV_LOG_INFO(kEngineLogTarget, "paired");
    } else if (auto* m = std::get_if<proto::relay_hello::ViewerInfo>(&hello)) {
      BV_LOG_INFO(kEngineLogTarget, "got ViewerInfo for connected-indicator",
                  log::field("has_name", m->display_name.has_value()), log::field("has_phone", m->phone.has_value()),
                  log::field("avatar_bytes", m->avatar ? m->avatar->size() : std::size_t{0}));
    } else if (auto* m = std::get_if<proto::relay_hello::PeerCandidate>(&hello)) {
      BV_LOG_INFO(kEngineLogTarget, "headless: PeerCandidate (no direct path in headless mode)",
                  log::field("peer", m->addr), log::field("lan_candidates", m->local_addrs.size()));
      if (!paired) throw Error("relay sent PeerCandidate without PeerConnected");
      viewer_public = m->peer_e2e_pubkey;
      complete = true;
    } else if (auto* m = std::get_if<proto::relay_hello::Error>(&hello)) {
      throw Error("relay error: " + m->message);
    }
    if (complete) break;
  }
  host_status.send(HostStatus{status_session, true, true});

  transport::E2eKeys keys = transport::finish_e2e_handshake(std::move(keypair), viewer_public, host_public);
  HlRunTasks run(ex);

  transport::BiStream fileop_stream;
  try {
    fileop_stream = co_await relay.connection.open_bi();
  } catch (...) {
    rethrow_with_context("open_bi file-op stream (headless)");
  }
  BV_LOG_INFO(kSessionLogTarget, "headless: opened file-op bidi stream to relay");
  run.tasks.start_unwatched("file-op stub",
                            headless_fileop_stub(std::move(fileop_stream.send), std::move(fileop_stream.recv),
                                                 std::move(keys.fileop_h2v), std::move(keys.fileop_v2h)));
  transport::BiStream audio_stream;
  try {
    audio_stream = co_await relay.connection.open_bi();
  } catch (...) {
    rethrow_with_context("open_bi audio stream (headless)");
  }
  // There is no audio source in a headless run: the stream stays open and silent until the end.
  run.audio_send.emplace(std::move(audio_stream.send));

  if (!agent) {
    BV_LOG_INFO(kSessionLogTarget, "headless: paired but no agent yet; waiting up to 2s for one");
    std::optional<std::optional<AgentConnection>> waited =
        co_await runtime::until_shutdown(shutdown, hl_agent_within(agents, options.sleep, kHeadlessAgentWait));
    if (!waited) co_return;
    if (*waited) {
      agent = std::move(*waited);
      BV_LOG_INFO(kSessionLogTarget, "headless: agent connected during post-pair wait",
                  log::field("session_wts", agent->session_id));
    }
  }

  auto [fanout_tx, fanout_rx] = make_video_fanout();
  run.cells = std::make_shared<HeadlessCaptureCells>();
  run.capture = spawn_headless_capture_thread(fanout_tx, run.cells, options.capture, run.tasks.reporter(kHlCapture));

  InputDispatcherSender dispatcher =
      options.spawn_input_dispatcher ? options.spawn_input_dispatcher(ex) : make_input_dispatcher_channel().first;
  const std::shared_ptr<const PowerActions> power =
      options.power_actions ? options.power_actions : stand_in_power_actions();

  if (agent) {
    auto [agent_bound_tx, agent_bound_rx] = make_agent_bound_channel();
    auto [clip_tx, clip_rx] = runtime::mpsc_channel<proto::ClipboardBridgeCommand>(1);
    { const auto released = std::move(clip_rx); }  // a file list from the viewer goes nowhere
    auto [direct_tx, direct_rx] = runtime::oneshot_channel<transport::RecvStream>();
    { const auto released = std::move(direct_tx); }  // no direct path
    auto [holder_tx, holder_rx] = runtime::watch_channel<std::uint32_t>(kPrimaryViewerId);
    ServiceRelayReaderInputs reader{
        .viewer_id = kPrimaryViewerId,
        .relay_stream = std::move(relay.primary.recv),
        .cipher = std::move(keys.primary_v2h),
        .direct_recv = std::move(direct_rx),
        .control_holder = holder_rx,
        .control_broker = std::nullopt,
        .input_dispatcher = dispatcher,
        .agent_bound = agent_bound_tx,
        .clip_bridge = std::move(clip_tx),
        .video_fanout = fanout_tx,
        .input_blocked = make_shared_flag(),
        .blackout_active = make_shared_flag(),
        .policy = RelayReaderPolicy{reply.allow_input_blocking, reply.allow_blackout, reply.allow_clipboard,
                                    reply.allow_file_transfer, std::nullopt},
        .clipboard_safe_root = std::nullopt,
        .blocking_pool = options.blocking_pool,
        .power = power,
    };
    run.tasks.start(kHlInput, service_relay_reader(std::move(reader)));
    auto slot = std::make_shared<AgentSlot>(std::move(agent->writer));
    { const auto released = std::move(agent->reader); }  // the agent's events are not read
    run.tasks.start(kHlAgentWriter, agent_writer(std::move(agent_bound_rx), slot));
  } else {
    HeadlessRelayReaderInputs reader{std::move(relay.primary.recv), std::move(keys.primary_v2h), dispatcher,
                                     fanout_tx,                     run.cells,                  options.blocking_pool,
                                     power,                         options.refresh_cursor};
    run.tasks.start(kHlInput, headless_relay_reader(std::move(reader)));
  }
  { const auto released = std::move(dispatcher); }

  auto [writer_agent_tx, writer_agent_rx] = runtime::mpsc_channel<proto::AgentBound>(1);
  { const auto released = std::move(writer_agent_rx); }  // the writer's keyframe requests go nowhere
  auto [direct_streams_tx, direct_streams_rx] = runtime::mpsc_channel<transport::SendStream>(1);
  { const auto released = std::move(direct_streams_tx); }
  host_engine::RelayWriterArgs writer_args{.cipher = std::move(keys.primary_h2v),
                                           .fanout = std::move(fanout_rx),
                                           .relay_stream = std::move(relay.primary.send),
                                           .direct_streams = std::move(direct_streams_rx),
                                           .agent_bound = std::move(writer_agent_tx),
                                           .primed = nullptr,
                                           .viewer_queue = std::nullopt,
                                           .allow_clipboard = false,
                                           .allow_file_transfer = policy_allows(reply.allow_file_transfer)};
  run.tasks.start(kHlRelayWriter, host_engine::relay_writer(std::move(writer_args)));
  { const auto released = std::move(fanout_tx); }

  BV_LOG_INFO(kSessionLogTarget, "headless: brokering session — in-process capture ↔ relay");

  const std::optional<runtime::TaskEnd> end = co_await run.tasks.next_end(shutdown);
  run.cells->stop.store(true);
  if (!end) {
    BV_LOG_INFO(kSessionLogTarget, "headless session: shutdown requested");
    co_return;
  }
  if (std::exception_ptr failure = forwarder_exit_failure(*end)) std::rethrow_exception(failure);
}

asio::awaitable<void> headless_session_task(HeadlessSessionTaskArgs args, HeadlessSessionOptions options) {
  BV_LOG_INFO(kSessionLogTarget, "headless session task started (in-process capture; input via agent if present)");
  for (;;) {
    if (args.shutdown.borrow()) co_return;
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
