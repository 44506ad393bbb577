#include "win/session/spectator_session.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/base/overloaded.hpp"
#include "brimvale/host_engine/log_target.hpp"
#include "brimvale/host_engine/relay_connection.hpp"
#include "brimvale/host_engine/relay_writer.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/relay.hpp"
#include "brimvale/proto/tables/relay.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/supervisor.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/relay_hello.hpp"
#include "win/session/control_state_pusher.hpp"
#include "win/session/relay_pairing.hpp"
#include "win/session/relay_session.hpp"
#include "win/session/spectator_session_fileop.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using host_engine::kEngineLogTarget;

namespace {

// Closes the spectator's relay connection however it leaves: the connection watcher holds a
// handle of its own, and the viewer's tasks end only once their streams do.
struct SpectatorConnectionCloser {
  transport::Connection connection;
  explicit SpectatorConnectionCloser(transport::Connection c) : connection(std::move(c)) {}
  SpectatorConnectionCloser(const SpectatorConnectionCloser&) = delete;
  SpectatorConnectionCloser& operator=(const SpectatorConnectionCloser&) = delete;
  ~SpectatorConnectionCloser() {
    if (connection) connection.close(0, "");
  }
};

// Counts the viewer among the collaborators from its pairing to the spectator's end.
struct CollaboratorCounted {
  CollaboratorCount count;
  explicit CollaboratorCounted(CollaboratorCount c) : count(std::move(c)) {
    if (count) count->fetch_add(1);
  }
  CollaboratorCounted(const CollaboratorCounted&) = delete;
  CollaboratorCounted& operator=(const CollaboratorCounted&) = delete;
  ~CollaboratorCounted() {
    if (count) count->fetch_sub(1);
  }
};

// ---- the attached viewer's tasks: the end of any is the viewer's end ----

constexpr std::string_view kSpectatorWriter = "writer";
constexpr std::string_view kSpectatorReader = "reader";
constexpr std::string_view kSpectatorStub = "file-op stub";

const char* spectator_end_line(const runtime::TaskEnd& end) {
  if (end.name == kSpectatorWriter) return "spectator: writer ended (viewer gone)";
  if (end.name == kSpectatorReader) return "spectator: reader ended (viewer gone)";
  return "spectator: file-op stub ended";
}

// Closing the connection at once could discard the refusal unsent: the stream is finished
// behind it and the viewer is given a bounded time to read it and end its side.
asio::awaitable<void> spectator_viewer_ended(transport::RecvStream& recv) {
  std::array<std::uint8_t, 512> discard{};
  for (;;) {
    const auto [ec, n] = co_await recv.async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)n;
  }
}
asio::awaitable<void> spectator_grace(std::chrono::steady_clock::duration grace) {
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}
asio::awaitable<void> deliver_refusal(transport::BiStream& primary, runtime::WatchReceiver<bool>& shutdown) {
  primary.send.finish();
  (void)co_await runtime::until_shutdown(shutdown,
                                         spectator_viewer_ended(primary.recv) || spectator_grace(kRefusalDeliveryGrace));
}

}  // namespace

asio::awaitable<void> run_spectator_session(std::uint32_t viewer_id, std::optional<PairSignalSender> pair_signal,
                                            SpectatorSessionShared shared) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<log::SecretMask> password_mask;
  if (shared.password) password_mask.emplace(*shared.password);

  // Registration under the shared code, with a key pair of this viewer's own.
  transport::KeyPair keypair = transport::generate_ephemeral_keypair();
  const transport::PublicKey own_public = keypair.public_key();
  host_engine::RelayConnection relay = co_await host_engine::connect_relay(shared.relay_addr, shared.relay_tls_fingerprint);
  const SpectatorConnectionCloser closer(relay.connection);

  const transport::QuicEndpoint local_endpoint = relay.endpoint;
  const auto candidates = transport::gather_local_candidates(
      [local_endpoint] { return local_endpoint.local_endpoint(); }, shared.interfaces);
  proto::relay_request::RegisterHost register_host;
  register_host.desired_code = shared.shared_code;
  register_host.password = shared.password;
  register_host.owner_device_id = shared.owner_device_id;
  register_host.e2e_pubkey = own_public;
  register_host.code_mode_access = shared.code_mode_access;
  register_host.display_name = shared.computer_name;
  for (const auto& c : candidates) register_host.local_addrs.push_back(host_engine::socket_address_text(c));
  register_host.host_fingerprint = shared.host_fingerprint;
  try {
    co_await transport::write_relay_request(relay.primary.send, proto::RelayRequest(std::move(register_host)));
  } catch (...) {
    rethrow_with_context("spectator: send RegisterHost");
  }
  BV_LOG_INFO(kSessionLogTarget, "spectator: registered under shared code; waiting for a second viewer",
              log::field("desired_code", shared.shared_code.as_text()));

  // The code of this registration is published nowhere; the viewer's addresses are not read:
  // spectators never get a direct path.
  RelayPairingOptions pairing_options;
  pairing_options.read_candidates = false;
  const RelayPairing paired = co_await await_relay_pairing(relay.primary.recv, shared.shutdown, pairing_options);
  if (paired.shutdown) co_return;  // shutdown while waiting: no line of its own
  {
    auto names = shared.viewer_names->lock();
    (*names)[viewer_id] = paired.viewer.name;
  }
  BV_LOG_INFO(kSessionLogTarget, "spectator: viewer paired", log::field("viewer_id", viewer_id));
  const CollaboratorCounted counted(shared.collaborator_count);
  if (pair_signal) {
    (void)pair_signal->send(std::monostate{});
    pair_signal.reset();
  }

  transport::E2eKeys keys = transport::finish_e2e_handshake(std::move(keypair), paired.viewer_public, own_public);
  transport::BiStream fileop_stream;
  try {
    fileop_stream = co_await relay.connection.open_bi();
  } catch (...) {
    rethrow_with_context("spectator: open_bi file-op stream");
  }
  transport::BiStream audio_stream;
  try {
    audio_stream = co_await relay.connection.open_bi();
  } catch (...) {
    rethrow_with_context("spectator: open_bi audio stream");
  }
  audio_stream.send.set_priority(kAudioStreamPriority);

  // Admission: until the viewer in control admits it, the viewer gets nothing of the host but
  // its join state, and nothing is read from it.
  auto [queue_tx, queue_rx] = make_viewer_queue();
  std::optional<ViewerRegistration> registered;
  registered.emplace(shared.viewer_registry, viewer_id, queue_tx);
  if (shared.control_broker) {
    (void)co_await shared.control_broker->send(broker_command::Join{viewer_id});
    for (;;) {
      std::optional<std::optional<host_engine::SharedOutbound>> queued =
          co_await runtime::until_shutdown(shared.shutdown, queue_rx.recv());
      if (!queued) {
        BV_LOG_INFO(kSessionLogTarget, "spectator: shutdown requested");
        co_return;
      }
      std::optional<host_engine::SharedOutbound> item = std::move(*queued);
      if (!item) co_return;
      const auto* join = std::get_if<host_engine::viewer_outbound::JoinState>(item->get());
      if (join == nullptr) continue;
      co_await host_engine::send_join_state(relay.primary.send, keys.primary_h2v, join->state);
      if (std::holds_alternative<proto::join_state::Admitted>(join->state)) break;
      if (std::holds_alternative<proto::join_state::Denied>(join->state)) {
        co_await deliver_refusal(relay.primary, shared.shutdown);
        co_return;
      }
    }
  }

  // Attached: the viewer's own tasks. They are all stopped at the spectator's end, however it
  // leaves: a writer left to itself would notice the closed connection only at its next write,
  // holding an agent-queue sender (and so the session's final commands) until then.
  runtime::Supervisor tasks(ex);

  // Never a direct path: the hand-overs' sending sides are gone from the start.
  auto [direct_recv_tx, direct_recv_rx] = runtime::oneshot_channel<transport::RecvStream>();
  { const auto released = std::move(direct_recv_tx); }
  auto [direct_stream_tx, direct_stream_rx] = runtime::mpsc_channel<transport::SendStream>(1);
  { const auto released = std::move(direct_stream_tx); }

  ServiceRelayReaderInputs reader_inputs{
      .viewer_id = viewer_id,
      .relay_stream = std::move(relay.primary.recv),
      .cipher = std::move(keys.primary_v2h),
      .direct_recv = std::move(direct_recv_rx),
      .control_holder = shared.control_holder.subscribe(),
      .control_broker = shared.control_broker,
      .input_dispatcher = shared.reader.input_dispatcher,
      .agent_bound = shared.agent_bound,
      .clip_bridge = shared.reader.clip_bridge,
      .video_fanout = shared.video_fanout,
      .input_blocked = shared.reader.input_blocked,
      .blackout_active = shared.reader.blackout_active,
      .policy = shared.reader.policy,
      .clipboard_safe_root = shared.reader.clipboard_safe_root,
      .blocking_pool = shared.reader.blocking_pool,
      .power = shared.reader.power,
  };
  tasks.start(kSpectatorReader, service_relay_reader(std::move(reader_inputs)));
  tasks.start(kSpectatorStub, headless_fileop_stub(std::move(fileop_stream.send), std::move(fileop_stream.recv),
                                                   std::move(keys.fileop_h2v), std::move(keys.fileop_v2h)));
  tasks.start_unwatched("control-state pusher",
                        control_state_pusher(ControlStatePusherInputs{viewer_id, shared.control_holder.subscribe(),
                                                                      std::move(queue_tx), shared.viewer_names,
                                                                      nullptr, true}));
  // Every viewer hears afresh who holds control, now that one more is counted.
  if (shared.control_holder.has_receivers()) shared.control_holder.send(shared.control_holder.borrow());

  host_engine::SharedOutbound primed;
  if (shared.keyframe_cache) {
    std::lock_guard lock(shared.keyframe_cache->mutex);
    primed = shared.keyframe_cache->item;
  }
  host_engine::RelayWriterArgs writer_args{.cipher = std::move(keys.primary_h2v),
                                           .fanout = shared.video_fanout.subscribe(),
                                           .relay_stream = std::move(relay.primary.send),
                                           .direct_streams = std::move(direct_stream_rx),
                                           .agent_bound = shared.agent_bound,
                                           .primed = std::move(primed),
                                           .viewer_queue = std::move(queue_rx),
                                           // The host's clipboard never reaches a collaborating viewer.
                                           .allow_clipboard = false,
                                           .allow_file_transfer = false,
                                           .stream_info = shared.keyframe_cache};
  tasks.start(kSpectatorWriter, host_engine::relay_writer(std::move(writer_args)));
  // Audio: the viewer's own channel in the session's fan-out, and its writer (never re-homed).
  std::optional<AudioSubscription> audio_subscription;
  if (shared.audio_subscribers) {
    auto [audio_tx, audio_rx] = make_viewer_audio_channel();
    audio_subscription.emplace(shared.audio_subscribers, viewer_id, std::move(audio_tx));
    tasks.start_unwatched("audio writer",
                          audio_writer(AudioWriterInputs{std::move(audio_stream.send), std::move(keys.audio_h2v),
                                                         std::move(keys.audio_direct_h2v), std::move(audio_rx),
                                                         std::nullopt}));
  }

  const runtime::TrySend keyframe = shared.agent_bound.try_send(proto::AgentBound(proto::agent_bound::ForceKeyframe{}));
  if (keyframe == runtime::TrySend::Sent) {
    BV_LOG_INFO(kSessionLogTarget, "spectator: requested keyframe for late joiner; forwarding to second viewer");
  } else {
    BV_LOG_WARN(kSessionLogTarget, "spectator: could not request keyframe (agent channel)",
                log::display("error", keyframe == runtime::TrySend::Full ? "channel full" : "channel closed"));
  }

  if (const std::optional<runtime::TaskEnd> end = co_await tasks.next_end(shared.shutdown)) {
    BV_LOG_INFO(kSessionLogTarget, spectator_end_line(*end));
  } else {
    BV_LOG_INFO(kSessionLogTarget, "spectator: shutdown requested");
  }
  // Teardown: the viewer's tasks stop, the registry entry goes, the count drops and the
  // connection closes.
  tasks.stop_all();
  registered.reset();
}

}  // namespace brimvale::host_service::win::session
