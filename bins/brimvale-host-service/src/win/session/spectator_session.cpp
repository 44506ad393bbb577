#include "win/session/spectator_session.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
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
#include "brimvale/runtime/channel_end.hpp"
#include "brimvale/runtime/clock.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/supervisor.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/relay_hello.hpp"
#include "win/session/control_state_pusher.hpp"
#include "win/session/relay_link.hpp"
#include "win/session/session_shared.hpp"
#include "win/session/spectator_session_fileop.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;

namespace {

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

enum class SpectatorTask { Writer, Reader, FileOpStub, ControlStatePusher, AudioWriter };

std::string_view task_name(SpectatorTask task) {
  switch (task) {
    case SpectatorTask::Writer: return "writer";
    case SpectatorTask::Reader: return "reader";
    case SpectatorTask::FileOpStub: return "file-op stub";
    case SpectatorTask::ControlStatePusher: return "control-state pusher";
    case SpectatorTask::AudioWriter: return "audio writer";
  }
  return "unknown";
}

const char* spectator_end_line(const runtime::TaskEnd& end) {
  if (end.is(SpectatorTask::Writer)) return "spectator: writer ended (viewer gone)";
  if (end.is(SpectatorTask::Reader)) return "spectator: reader ended (viewer gone)";
  return "spectator: file-op stub ended";
}

// Closing the connection at once could discard the refusal unsent: the stream is finished
// behind it and the viewer is given a bounded time to read it and end its side.
asio::awaitable<void> viewer_ended(transport::RecvStream& recv) {
  std::array<std::uint8_t, 512> discard{};
  for (;;) {
    const auto [ec, n] = co_await recv.async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)n;
  }
}
asio::awaitable<void> deliver_refusal(transport::BiStream& primary, runtime::WatchReceiver<bool>& shutdown) {
  primary.send.finish();
  (void)co_await runtime::until_shutdown(shutdown, runtime::until(runtime::steady_sleep(kRefusalDeliveryGrace),
                                                                  viewer_ended(primary.recv)));
}

// What a spectator registers with: the running session's values under its shared code.
proto::relay_request::RegisterHost spectator_registration(const SpectatorRegistration& registration,
                                                          const RelayLink& link) {
  return proto::relay_request::RegisterHost{.desired_code = registration.shared_code,
                                            .password = registration.password,
                                            .owner_device_id = registration.owner_device_id,
                                            .code_mode_access = registration.code_mode_access,
                                            .display_name = registration.computer_name,
                                            .local_addrs = link.local_candidates(registration.interfaces),
                                            .host_fingerprint = registration.host_fingerprint};
}

// Until the viewer in control admits it, the viewer gets nothing of the host but its join state,
// and nothing is read from it. True once admitted (at once without a broker).
asio::awaitable<bool> await_admission(std::uint32_t viewer_id, SpectatorSessionShared& shared, transport::BiStream& primary,
                                      transport::ChannelCipher& h2v, ViewerQueueReceiver& queue) {
  if (!shared.control_broker) co_return true;
  (void)co_await shared.control_broker->send(broker_command::Join{viewer_id});
  for (;;) {
    std::optional<std::optional<host_engine::SharedOutbound>> queued =
        co_await runtime::until_shutdown(shared.shutdown, queue.recv());
    if (!queued) {
      BV_LOG_INFO(kSessionLogTarget, "spectator: shutdown requested");
      co_return false;
    }
    std::optional<host_engine::SharedOutbound> item = std::move(*queued);
    if (!item) co_return false;
    const auto* join = std::get_if<host_engine::viewer_outbound::JoinState>(item->get());
    if (join == nullptr) continue;
    co_await host_engine::send_join_state(primary.send, h2v, join->state);
    if (std::holds_alternative<proto::join_state::Admitted>(join->state)) co_return true;
    if (std::holds_alternative<proto::join_state::Denied>(join->state)) {
      co_await deliver_refusal(primary, shared.shutdown);
      co_return false;
    }
  }
}

// The admitted viewer's own reader, file-operation stub and control-state pusher.
void start_viewer_input(runtime::Supervisor& tasks, std::uint32_t viewer_id, SpectatorSessionShared& shared,
                        transport::RecvStream relay_stream, transport::E2eKeys& keys, transport::BiStream fileop,
                        ViewerQueueSender queue) {
  // Never a direct path: the hand-over's sending side is gone from the start.
  auto [direct_recv_tx, direct_recv_rx] = runtime::oneshot_channel<transport::RecvStream>();
  runtime::done_sending(std::move(direct_recv_tx));
  tasks.start(SpectatorTask::Reader, service_relay_reader(ServiceRelayReaderInputs{
                                         .viewer_id = viewer_id,
                                         .relay_stream = std::move(relay_stream),
                                         .cipher = std::move(keys.primary_v2h),
                                         .direct_recv = std::move(direct_recv_rx),
                                         .control_holder = shared.control_holder.subscribe(),
                                         .control_broker = shared.control_broker,
                                         .agent_bound = shared.agent_bound,
                                         .video_fanout = shared.video_fanout,
                                         .routes = shared.reader,
                                     }));
  tasks.start(SpectatorTask::FileOpStub, headless_fileop_stub(std::move(fileop.send), std::move(fileop.recv),
                                                              std::move(keys.fileop_h2v), std::move(keys.fileop_v2h)));
  tasks.start_unwatched(SpectatorTask::ControlStatePusher,
                        control_state_pusher(ControlStatePusherInputs{viewer_id, shared.control_holder.subscribe(),
                                                                      std::move(queue), shared.viewer_names, nullptr,
                                                                      true}));
  // Every viewer hears afresh who holds control, now that one more is counted.
  if (shared.control_holder.has_receivers()) shared.control_holder.send(shared.control_holder.borrow());
}

// The admitted viewer's writer of the session's video, and of its audio.
void start_viewer_output(runtime::Supervisor& tasks, std::optional<AudioSubscription>& audio_subscription,
                         std::uint32_t viewer_id, SpectatorSessionShared& shared, transport::SendStream relay_stream,
                         transport::E2eKeys& keys, transport::SendStream& audio_stream, ViewerQueueReceiver queue) {
  host_engine::SharedOutbound primed;
  if (shared.keyframe_cache) {
    std::lock_guard lock(shared.keyframe_cache->mutex);
    primed = shared.keyframe_cache->item;
  }
  // Never a direct path: the hand-over's sending side is gone from the start.
  auto [direct_stream_tx, direct_stream_rx] = runtime::mpsc_channel<transport::SendStream>(1);
  runtime::done_sending(std::move(direct_stream_tx));
  tasks.start(SpectatorTask::Writer, host_engine::relay_writer(host_engine::RelayWriterArgs{
                                         .cipher = std::move(keys.primary_h2v),
                                         .fanout = shared.video_fanout.subscribe(),
                                         .relay_stream = std::move(relay_stream),
                                         .direct_streams = std::move(direct_stream_rx),
                                         .agent_bound = shared.agent_bound,
                                         .primed = std::move(primed),
                                         .viewer_queue = std::move(queue),
                                         // The host's clipboard never reaches a collaborating viewer.
                                         .allow_clipboard = false,
                                         .allow_file_transfer = false,
                                         .stream_info = shared.keyframe_cache}));
  // Audio: the viewer's own channel in the session's fan-out, and its writer (never re-homed).
  // Without a fan-out the stream stays open and idle until the end.
  if (!shared.audio_subscribers) return;
  auto [audio_tx, audio_rx] = make_viewer_audio_channel();
  audio_subscription.emplace(shared.audio_subscribers, viewer_id, std::move(audio_tx));
  tasks.start_unwatched(SpectatorTask::AudioWriter,
                        audio_writer(AudioWriterInputs{std::move(audio_stream), std::move(keys.audio_h2v),
                                                       std::move(keys.audio_direct_h2v), std::move(audio_rx),
                                                       std::nullopt}));
}

// Asks the agent for a keyframe for the late joiner, then serves it until its first task ends or
// shutdown.
asio::awaitable<void> serve_attached(runtime::Supervisor& tasks, SpectatorSessionShared& shared) {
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
}

}  // namespace

asio::awaitable<void> run_spectator_session(std::uint32_t viewer_id, std::optional<PairSignalSender> pair_signal,
                                            SpectatorSessionShared shared) {
  std::optional<log::SecretMask> password_mask;
  const SpectatorRegistration& registration = shared.registration;
  if (registration.password) password_mask.emplace(*registration.password);
  // Registration under the shared code, with a key pair of this viewer's own.
  RelayLink link =
      co_await RelayLink::connect(registration.relay_addr, registration.relay_tls_fingerprint, RegistrationFlavour::Spectator);
  co_await link.register_host(spectator_registration(registration, link));
  BV_LOG_INFO(kSessionLogTarget, "spectator: registered under shared code; waiting for a second viewer",
              log::field("desired_code", registration.shared_code.as_text()));
  // The code of this registration is published nowhere; the viewer's addresses are not read:
  // spectators never get a direct path.
  const RelayPairing paired = co_await link.await_pairing(shared.shutdown);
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
  transport::E2eKeys keys = link.finish_handshake(paired.viewer_public);
  ViewerStreams streams = co_await link.open_viewer_streams();
  auto [queue_tx, queue_rx] = make_viewer_queue();
  std::optional<ViewerRegistration> registered;
  registered.emplace(shared.viewer_registry, viewer_id, queue_tx);
  transport::BiStream& primary = link.relay().primary;
  if (!co_await await_admission(viewer_id, shared, primary, keys.primary_h2v, queue_rx)) co_return;

  // Attached: the viewer's own tasks. They are all stopped and waited for at the spectator's end,
  // however it leaves: a writer left to itself would notice the closed connection only at its next
  // write, holding an agent-queue sender (and so the session's final commands) until then.
  runtime::Supervisor tasks(co_await asio::this_coro::executor);
  std::optional<AudioSubscription> audio_subscription;
  start_viewer_input(tasks, viewer_id, shared, std::move(primary.recv), keys, std::move(streams.fileop), std::move(queue_tx));
  start_viewer_output(tasks, audio_subscription, viewer_id, shared, std::move(primary.send), keys, streams.audio.send,
                      std::move(queue_rx));
  const std::exception_ptr failure = co_await runtime::failure_of(serve_attached(tasks, shared));
  // Teardown: the viewer's tasks stop, the registry entry goes, the count drops and the
  // connection closes.
  co_await runtime::accept_cancellation();
  (void)co_await tasks.stop_all_within(kFinalCommandsGrace);
  registered.reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brimvale::host_service::win::session
