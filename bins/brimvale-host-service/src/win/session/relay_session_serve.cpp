#include "win/session/relay_session_serve.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/relay_writer.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "win/clip_bridge/clip_bridge_supervisor.hpp"
#include "win/service_install.hpp"
#include "win/session/admission.hpp"
#include "win/session/agent_reader.hpp"
#include "win/session/agent_writer.hpp"
#include "win/session/audio_stream.hpp"
#include "win/session/fileop_pressure.hpp"
#include "win/session/fileop_stream.hpp"
#include "win/session/service_relay_reader.hpp"
#include "win/session/setting_pushers.hpp"
#include "win/spawn/sibling_exe.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
namespace ab = proto::agent_bound;
using namespace asio::experimental::awaitable_operators;
namespace {

using ServeClock = std::chrono::steady_clock;

// ---- the four tasks whose end ends (or rotates) the session ----

enum class Watched { AgentReader, RelayReader, AgentWriter, RelayWriter };

const char* watched_name(Watched task) {
  switch (task) {
    case Watched::AgentReader: return "agent reader";
    case Watched::RelayReader: return "relay reader";
    case Watched::AgentWriter: return "agent writer";
    case Watched::RelayWriter: return "relay writer";
  }
  return "task";
}

struct WatchedEnd {
  Watched task = Watched::AgentReader;
  std::uint64_t generation = 0;  // which agent reader (a new one per agent)
  std::exception_ptr error;
};
using WatchedEndSender = runtime::MpscSender<WatchedEnd>;

// Runs one watched task and tells the session's wait how it ended.
asio::awaitable<void> report_watched_end(Watched task, std::uint64_t generation, asio::awaitable<void> body,
                                         WatchedEndSender ends) {
  std::exception_ptr error;
  try {
    co_await std::move(body);
  } catch (...) {
    error = std::current_exception();
  }
  (void)ends.try_send(WatchedEnd{task, generation, error});
}

bool serve_was_cancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// A task that ended with its own error ends the session normally (logged); one that was stopped
// by something other than the session is the session's error.
std::exception_ptr report_forwarder_exit(Watched task, const std::exception_ptr& error) {
  if (!error) return nullptr;
  if (serve_was_cancelled(error)) {
    return std::make_exception_ptr(Error(std::string(watched_name(task)) + " task join: " + describe(error)));
  }
  BV_LOG_INFO(kSessionLogTarget, "forwarder loop ended", log::display("direction", watched_name(task)),
              log::error_field("error", error));
  return nullptr;
}

// ---- waits ----

struct SawShutdown {};
struct SawTick {};
struct SawEnd {
  WatchedEnd end;
};
using Seen = std::variant<SawShutdown, SawEnd, SawTick>;

asio::awaitable<SawShutdown> serve_shutdown(runtime::WatchReceiver<bool>& shutdown) {
  if (!shutdown.borrow()) (void)co_await shutdown.changed();
  co_return SawShutdown{};
}

asio::awaitable<SawEnd> serve_next_end(runtime::MpscReceiver<WatchedEnd>& ends) {
  // The session holds a sender of its own: the queue never closes under it.
  std::optional<WatchedEnd> end = co_await ends.recv();
  if (!end) throw Error("relay session: task ends closed");
  co_return SawEnd{std::move(*end)};
}

// The collaborator poll: ticks every interval; a tick missed while the session was busy is
// skipped, not made up.
asio::awaitable<SawTick> serve_tick(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::use_awaitable);
  timer.expires_after(kCollaboratorPollInterval);
  co_return SawTick{};
}

bool serve_coin() {
  thread_local std::minstd_rand bits(std::random_device{}());
  return (bits() & 1u) != 0;
}

template <class V>
Seen to_seen(V&& v) {
  return std::visit([](auto&& x) -> Seen { return Seen(std::forward<decltype(x)>(x)); }, std::forward<V>(v));
}

// The first of: shutdown, a watched task's end, and (in capture-only mode) a poll tick. Which of
// shutdown and the task ends is tried first is drawn each time, so neither can starve.
asio::awaitable<Seen> next_seen(runtime::WatchReceiver<bool>& shutdown, runtime::MpscReceiver<WatchedEnd>& ends,
                                asio::steady_timer* poll) {
  const bool shutdown_first = serve_coin();
  if (poll) {
    if (shutdown_first) co_return to_seen(co_await (serve_shutdown(shutdown) || serve_next_end(ends) || serve_tick(*poll)));
    co_return to_seen(co_await (serve_next_end(ends) || serve_shutdown(shutdown) || serve_tick(*poll)));
  }
  if (shutdown_first) co_return to_seen(co_await (serve_shutdown(shutdown) || serve_next_end(ends)));
  co_return to_seen(co_await (serve_next_end(ends) || serve_shutdown(shutdown)));
}

// What the rotation wait saw.
struct RotationShutdown {};
struct RotationDeadline {};
struct RotationAgent {
  std::optional<pipe::AgentConnection> agent;  // none: the agent channel closed
};

asio::awaitable<RotationShutdown> rotation_shutdown(runtime::WatchReceiver<bool>& shutdown) {
  co_await serve_shutdown(shutdown);
  co_return RotationShutdown{};
}
asio::awaitable<RotationAgent> rotation_agent(runtime::MpscReceiver<pipe::AgentConnection>* channel) {
  if (channel == nullptr) co_return RotationAgent{};
  co_return RotationAgent{co_await channel->recv()};
}
asio::awaitable<RotationDeadline> rotation_deadline(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::use_awaitable);
  co_return RotationDeadline{};
}

// A deadline `after` from now; one that cannot be represented becomes a far-future one.
ServeClock::time_point deadline_after(ServeClock::duration after) {
  const ServeClock::time_point now = ServeClock::now();
  if (after > ServeClock::time_point::max() - now) return ServeClock::time_point::max();
  return now + after;
}

// ---- commands queued at the end ----

enum class QueueOutcome { Sent, TimedOut, Closed };

const char* queue_outcome_text(QueueOutcome outcome) {
  switch (outcome) {
    case QueueOutcome::Sent: return "sent";
    case QueueOutcome::TimedOut: return "timed out waiting for room";
    case QueueOutcome::Closed: return "channel closed";
  }
  return "unknown";
}

// Queues `command`, waiting for room until `deadline`.
asio::awaitable<QueueOutcome> queue_until(AgentBoundSender& sender, proto::AgentBound command,
                                          ServeClock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (sender.send(std::move(command)) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(first) ? QueueOutcome::Sent : QueueOutcome::Closed;
  co_return QueueOutcome::TimedOut;
}

// What the session changed on the host, undone at its end whatever the way out.
struct HostChanges {
  SharedFlag input_blocked;
  bool input_was_blocked = false;  // noted when the session cleared input_blocked at its end
  SharedFlag blackout_active;
  bool audio_capture_on = false;  // what the audio-capture pusher sent
};

// The resets every end queues for the agent: input unblocked and blackout off when a viewer
// turned them on, the wallpaper restored (a no-op for the agent when nothing was removed), file
// transfers restricted again, audio capture off when the session had it on. Clears the flags.
std::vector<proto::AgentBound> final_agent_commands(const HostChanges& changes) {
  std::vector<proto::AgentBound> commands;
  if (changes.input_blocked->exchange(false) || changes.input_was_blocked) {
    commands.emplace_back(ab::SetInputDisabled{false});
  }
  if (changes.blackout_active->exchange(false)) commands.emplace_back(ab::SetBlackout{false});
  commands.emplace_back(ab::SetWallpaperRemoved{false});
  commands.emplace_back(ab::SetFileTransferUnrestricted{false});
  if (changes.audio_capture_on) commands.emplace_back(ab::SetAudioCapture{false});
  return commands;
}

// Stops the setting pushers (one still waiting for room would otherwise queue its setting
// after the resets, undoing them), queues `commands` behind whatever waits already, lets go of
// `sender`, and gives the agent writer until `grace` from the start to write them all out (it
// ends once the channel has no sender left and is drained); a writer that is not done by then
// is stopped.
asio::awaitable<void> deliver_final_commands(std::vector<proto::AgentBound> commands, AgentBoundSender sender,
                                             runtime::JoinHandle<void> writer, SettingPusherTasks pushers,
                                             ServeClock::duration grace) {
  const ServeClock::time_point deadline = deadline_after(grace);
  if (!co_await stop_setting_pushers(std::move(pushers), deadline)) {
    BV_LOG_WARN(kSessionLogTarget, "session end: a setting pusher did not stop in time");
  }
  for (proto::AgentBound& command : commands) {
    const std::string_view kind = agent_bound_tag(command);  // a static text
    const QueueOutcome outcome = co_await queue_until(sender, std::move(command), deadline);
    if (outcome == QueueOutcome::Closed) break;  // the writer has ended: nothing more can go
    if (outcome == QueueOutcome::TimedOut) {
      BV_LOG_WARN(kSessionLogTarget, "session end: could not queue the final agent commands in time",
                  log::field("kind", kind));
      break;
    }
  }
  { const auto released = std::move(sender); }
  bool ended = true;
  try {
    const ServeClock::time_point now = ServeClock::now();
    ended = co_await writer.join_for(deadline > now ? deadline - now : ServeClock::duration::zero());
  } catch (...) {
    ended = true;  // it ended, however
  }
  if (!ended) {
    BV_LOG_WARN(kSessionLogTarget, "session end: agent writer did not deliver the final commands in time; stopping it");
    writer.abort();
  }
}

// ---- stand-ins and seams ----

asio::awaitable<void> clip_bridge_supervisor_task(clip_bridge::ClipBridgeInputs inputs) {
  try {
    co_await clip_bridge::supervise_clip_bridge(std::move(inputs));
  } catch (const std::exception& e) {
    if (serve_was_cancelled(std::current_exception())) throw;
    BV_LOG_WARN(kSessionLogTarget, "clip-bridge supervisor exited with error", log::error_field("error", e));
  }
}

// ---- everything the paired session holds ----

struct ServeState {
  asio::any_io_executor executor;
  ServeClock::duration grace = kFinalCommandsGrace;
  std::shared_ptr<pipe::CurrentAudioSink> audio_sink;
  HostChanges changes;

  std::optional<runtime::JoinHandle<void>> relay_reader;
  std::optional<runtime::JoinHandle<void>> relay_writer;
  std::optional<runtime::JoinHandle<void>> agent_reader;
  std::optional<runtime::JoinHandle<void>> agent_writer;
  std::optional<runtime::JoinHandle<void>> fileop_writer;
  std::optional<runtime::JoinHandle<void>> fileop_reader;
  std::optional<runtime::JoinHandle<void>> pressure;
  std::optional<runtime::JoinHandle<void>> clip_bridge;
  std::optional<runtime::JoinHandle<void>> audio_fanout;
  std::optional<runtime::JoinHandle<void>> audio_writer;
  // The broker, viewer 0's control-state pusher and the admission loop (several viewers only).
  std::optional<MultiViewerControl> multi;
  // Kept for the lock on disconnect and the final commands.
  std::optional<AgentBoundSender> lock_dispatch;
  // Every agent's setting pushers, stopped before the final commands are queued.
  SettingPusherTasks pushers;
  bool torn_down = false;

  ServeState() = default;
  ServeState(const ServeState&) = delete;
  ServeState& operator=(const ServeState&) = delete;

  static void stop(std::optional<runtime::JoinHandle<void>>& task) {
    if (task) task->abort();
  }

  // clear_input_block, remembering for the final commands that input was blocked.
  void end_input_block() {
    changes.input_was_blocked = changes.input_was_blocked || changes.input_blocked->load();
    clear_input_block(changes.input_blocked);
  }

  void empty_audio_sink() {
    if (!audio_sink) return;
    auto cell = audio_sink->lock();
    cell->reset();
  }

  // Stops what feeds the agent and the viewer (the agent writer excepted) and empties the
  // audio sink, so that audio from the agent is no longer forwarded.
  void stop_all_but_agent_writer() {
    if (multi) multi->stop();  // first: it stops every collaborating viewer
    stop(clip_bridge);
    stop(pressure);
    stop(fileop_reader);
    stop(fileop_writer);
    stop(relay_reader);
    stop(relay_writer);
    stop(agent_reader);
    stop(audio_writer);
    stop(audio_fanout);
    empty_audio_sink();
  }

  // The normal teardown: the final commands reach the agent writer and it is given the grace.
  asio::awaitable<void> teardown() {
    torn_down = true;
    stop_all_but_agent_writer();
    if (agent_writer && lock_dispatch) {
      co_await deliver_final_commands(final_agent_commands(changes), std::move(*lock_dispatch),
                                      std::move(*agent_writer), std::exchange(pushers, {}), grace);
    }
    for (const runtime::JoinHandle<void>& pusher : pushers) pusher.abort();
    lock_dispatch.reset();
    agent_writer.reset();
  }

  // Abandoned (the session task stopped the session): every task is stopped, and the final
  // commands still go to the agent writer, in a detached task under the same grace.
  ~ServeState() {
    if (torn_down) return;
    stop_all_but_agent_writer();
    if (agent_writer && lock_dispatch) {
      (void)runtime::spawn(executor, deliver_final_commands(final_agent_commands(changes), std::move(*lock_dispatch),
                                                            std::move(*agent_writer), std::exchange(pushers, {}), grace));
    } else if (agent_writer) {
      agent_writer->abort();
    }
    for (const runtime::JoinHandle<void>& pusher : pushers) pusher.abort();
  }
};

}  // namespace

asio::awaitable<void> serve_paired_relay(PairedRelay paired, const RelaySessionArgs& args, RelaySessionEnv env) {
  const auto ex = co_await asio::this_coro::executor;
  if (env.blocking_pool == nullptr) throw Error("relay session: started without its blocking pool");

  // The viewer's file-operation and audio streams.
  transport::BiStream fileop_stream;
  try {
    fileop_stream = co_await paired.connection.open_bi();
  } catch (...) {
    rethrow_with_context("open_bi file-op stream");
  }
  BV_LOG_INFO(kSessionLogTarget, "opened file-op bidi stream to relay");
  transport::BiStream audio_stream;
  try {
    audio_stream = co_await paired.connection.open_bi();
  } catch (...) {
    rethrow_with_context("open_bi audio stream");
  }
  audio_stream.send.set_priority(kAudioStreamPriority);
  BV_LOG_INFO(kSessionLogTarget, "opened audio bidi stream to relay (priority set)");

  ServeState state;
  state.executor = ex;
  state.grace = env.final_commands_grace;
  state.audio_sink = env.audio_sink ? env.audio_sink : std::make_shared<pipe::CurrentAudioSink>();
  state.changes.input_blocked = make_shared_flag();
  state.changes.blackout_active = make_shared_flag();

  auto [agent_bound_tx, agent_bound_rx] = make_agent_bound_channel();
  auto [clip_tx, clip_rx] = make_clip_bridge_channel();
  // Without a dispatcher the channel is closed from the start, and input goes to the agent.
  InputDispatcherSender dispatcher =
      env.spawn_input_dispatcher ? env.spawn_input_dispatcher(ex) : make_input_dispatcher_channel().first;

  auto slot = std::make_shared<AgentSlot>(std::move(paired.agent.writer));
  auto keyframe_cache = std::make_shared<host_engine::KeyframeCache>();
  BV_LOG_INFO(kSessionLogTarget, "session: multi-viewer entitlement", log::field("multi_viewer", args.multi_viewer));

  // Control among viewers: the primary viewer holds it from the start.
  auto collaborator_count = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto [control_holder_tx, control_holder_rx] = runtime::watch_channel<std::uint32_t>(kPrimaryViewerId);
  auto viewer_registry = std::make_shared<ViewerRegistry>();
  auto viewer_names = paired.viewer_names ? paired.viewer_names : std::make_shared<ViewerNames>();
  std::optional<ViewerQueueReceiver> viewer0_queue;
  if (args.multi_viewer) {
    auto [queue_tx, queue_rx] = make_viewer_queue();
    state.multi.emplace(ex, control_holder_tx, viewer_registry, viewer_names, collaborator_count, std::move(queue_tx));
    viewer0_queue.emplace(std::move(queue_rx));
  }

  auto fanout = make_video_fanout();
  VideoFanoutSender fanout_tx = std::move(fanout.first);
  VideoFanoutReceiver fanout_rx = std::move(fanout.second);
  // The direct-path upgrade re-homes the writer's and the reader's streams when it finds a path.
  DirectPathReceivers direct = start_direct_path_upgrade(ex, std::move(paired.direct_path), fanout_tx);

  auto ends_channel = runtime::unbounded_channel<WatchedEnd>();
  WatchedEndSender ends_tx = std::move(ends_channel.first);
  runtime::MpscReceiver<WatchedEnd> ends = std::move(ends_channel.second);
  auto start_watched = [&](Watched task, std::uint64_t generation, asio::awaitable<void> body) {
    return runtime::spawn(ex, report_watched_end(task, generation, std::move(body), ends_tx));
  };

  // The service relay reader of the primary viewer.
  ServiceRelayReaderInputs reader_inputs{
      .viewer_id = kPrimaryViewerId,
      .relay_stream = std::move(paired.primary.recv),
      .cipher = std::move(paired.keys.primary_v2h),
      .direct_recv = std::move(direct.direct_recv),
      .control_holder = control_holder_rx,
      .control_broker = state.multi ? std::optional(state.multi->broker_sender()) : std::nullopt,
      .input_dispatcher = dispatcher,
      .agent_bound = agent_bound_tx,
      .clip_bridge = clip_tx,
      .video_fanout = fanout_tx,
      .input_blocked = state.changes.input_blocked,
      .blackout_active = state.changes.blackout_active,
      .policy = RelayReaderPolicy{args.policy.allow_input_blocking, args.policy.allow_blackout,
                                  args.policy.allow_clipboard, args.policy.allow_file_transfer,
                                  args.policy.restrict_file_transfer_to_home},
      .clipboard_safe_root = env.session_user_home ? env.session_user_home(paired.agent.session_id) : std::nullopt,
      .blocking_pool = env.blocking_pool,
      .power = env.power_actions ? env.power_actions : stand_in_power_actions(),
  };
  // The same routes for every collaborating viewer's reader.
  const SpectatorReaderBundle spectator_reader{dispatcher,
                                               clip_tx,
                                               state.changes.input_blocked,
                                               state.changes.blackout_active,
                                               reader_inputs.policy,
                                               reader_inputs.clipboard_safe_root,
                                               env.blocking_pool,
                                               reader_inputs.power};
  state.relay_reader = start_watched(Watched::RelayReader, 0, service_relay_reader(std::move(reader_inputs)));
  { const auto released = std::move(clip_tx); }

  state.agent_writer = start_watched(Watched::AgentWriter, 0, agent_writer(std::move(agent_bound_rx), slot));

  const PushedSettings settings{args.blackout_window_classes,        args.blackout_title_patterns,
                                args.policy.remove_remote_wallpaper, args.policy.show_remote_cursor,
                                args.policy.restrict_file_transfer_to_home, args.policy.allow_audio};
  state.pushers = start_setting_pushers(ex, settings, agent_bound_tx);
  state.changes.audio_capture_on = audio_capture_enabled(settings);
  state.lock_dispatch = agent_bound_tx;
  // The viewer's first picture is a keyframe made now: the agent reader drops pictures until
  // one comes, and the agent would otherwise make the next one only when its interval is up.
  (void)agent_bound_tx.try_send(proto::AgentBound(ab::ForceKeyframe{}));

  host_engine::RelayWriterArgs writer_args{.cipher = std::move(paired.keys.primary_h2v),
                                           .fanout = std::move(fanout_rx),
                                           .relay_stream = std::move(paired.primary.send),
                                           .direct_streams = std::move(direct.direct_streams),
                                           .agent_bound = agent_bound_tx,
                                           .primed = nullptr,
                                           .viewer_queue = std::move(viewer0_queue),
                                           .allow_clipboard = policy_allows(args.policy.allow_clipboard),
                                           .allow_file_transfer = policy_allows(args.policy.allow_file_transfer),
                                           .stream_info = keyframe_cache};
  { const auto released = std::move(agent_bound_tx); }
  state.relay_writer = start_watched(Watched::RelayWriter, 0, host_engine::relay_writer(std::move(writer_args)));

  // Audio: the agent's packets reach the session's channel through the audio sink, and the
  // fan-out copies them to each viewer's audio writer.
  auto fileop_out = make_fileop_channel();
  FileOpOutSender fileop_out_tx = std::move(fileop_out.first);
  FileOpOutReceiver fileop_out_rx = std::move(fileop_out.second);
  auto [session_audio_tx, session_audio_rx] = runtime::mpsc_channel<pipe::AudioPacket>(pipe::kAudioSinkCapacity);
  state.audio_sink->lock()->emplace(std::move(session_audio_tx));
  auto audio_subscribers = std::make_shared<AudioSubscribers>();
  auto [viewer_audio_tx, viewer_audio_rx] = make_viewer_audio_channel();
  audio_subscribers->lock()->emplace(kPrimaryViewerId, std::move(viewer_audio_tx));
  state.audio_fanout = runtime::spawn(ex, audio_fanout(std::move(session_audio_rx), audio_subscribers));

  std::uint64_t agent_generation = 0;
  auto start_agent_reader = [&](ipc::PipeReader reader, std::shared_ptr<AgentStateBeforePairing> before_pairing) {
    AgentReaderInputs inputs{std::move(reader), fanout_tx,      fileop_out_tx, std::nullopt, keyframe_cache,
                             std::move(before_pairing)};
    state.agent_reader = start_watched(Watched::AgentReader, ++agent_generation, agent_reader(std::move(inputs)));
  };
  start_agent_reader(std::move(paired.agent.reader), std::move(paired.agent_before_pairing));
  state.fileop_writer = runtime::spawn(
      ex, fileop_writer(FileOpWriterInputs{std::move(fileop_stream.send), std::move(paired.keys.fileop_h2v),
                                           std::move(fileop_out_rx)}));
  state.audio_writer = runtime::spawn(
      ex, audio_writer(AudioWriterInputs{std::move(audio_stream.send), std::move(paired.keys.audio_h2v),
                                         std::move(paired.keys.audio_direct_h2v), std::move(viewer_audio_rx),
                                         std::move(direct.audio)}));
  state.fileop_reader = runtime::spawn(
      ex, fileop_reader(FileOpReaderInputs{std::move(fileop_stream.recv), std::move(paired.keys.fileop_v2h),
                                           *state.lock_dispatch, fileop_out_tx,
                                           FileOpPolicy{args.policy.allow_file_transfer, args.policy.allow_clipboard}}));
  state.pressure = runtime::spawn(ex, pressure_forwarder(fanout_tx, fileop_out_tx));

  BV_LOG_INFO(kSessionLogTarget,
              "brokering session — agent ↔ relay (4-task v52, with rotation; P2P probe armed; file-op stream up)");

  try {
    const auto own_exe = env.service_exe ? env.service_exe : std::function<std::filesystem::path()>(current_exe);
    std::filesystem::path program = spawn::sibling_exe_path(kClipBridgeProgram, own_exe);
    if (env.clip_bridge_host) {
      clip_bridge::ClipBridgeInputs inputs{env.clip_bridge_host,
                                           env.blocking_pool,
                                           std::move(program),
                                           fanout_tx,
                                           std::move(clip_rx),
                                           env.clip_bridge_host->sessions()->active_console_session()};
      state.clip_bridge = runtime::spawn(ex, clip_bridge_supervisor_task(std::move(inputs)));
    }
  } catch (const std::exception& e) {
    // The commands stay unread until the end: file lists from the viewer go nowhere.
    BV_LOG_WARN(kSessionLogTarget, "could not locate brimvale-clip-bridge.exe; clipboard file-copy disabled this session",
                log::error_field("error", e));
  }

  if (args.multi_viewer && !paired.assigned_code) {
    BV_LOG_WARN(kSessionLogTarget, "multi-viewer enabled but no assigned code yet; skipping admission");
  } else if (state.multi) {
    BV_LOG_INFO(kSessionLogTarget, "multi-viewer enabled: starting admission loop for collaborating viewers",
                log::field("code", paired.assigned_code->as_text()), log::field("max_extra", kMaxExtraViewers));
    state.multi->start_admission(AdmissionInputs{SpectatorSessionShared{
        .relay_addr = args.relay_addr,
        .relay_tls_fingerprint = args.relay_tls_fingerprint,
        .password = args.password,
        .owner_device_id = args.owner_device_id,
        .code_mode_access = args.code_mode_access,
        .shared_code = *paired.assigned_code,
        .computer_name = env.computer_name,
        .host_fingerprint = env.host_fingerprint,
        .interfaces = env.interfaces,
        .shutdown = env.shutdown,
        .video_fanout = fanout_tx,
        .agent_bound = *state.lock_dispatch,
        .control_holder = control_holder_tx,
        .viewer_names = viewer_names,
        .viewer_registry = viewer_registry,
        .control_broker = std::nullopt,  // the admission's own
        .collaborator_count = collaborator_count,
        .keyframe_cache = keyframe_cache,
        .reader = spectator_reader,
        .audio_subscribers = audio_subscribers,
    }});
  }

  // ---- the wait for the end ----
  // Set in capture-only mode (the primary viewer gone, collaborators remain).
  std::optional<asio::steady_timer> poll;
  std::exception_ptr failure;
  std::map<Watched, bool> stopped{{Watched::RelayReader, false}, {Watched::RelayWriter, false},
                                  {Watched::AgentWriter, false}, {Watched::AgentReader, false}};

  for (;;) {
    Seen seen = co_await next_seen(env.shutdown, ends, poll ? &*poll : nullptr);

    if (std::holds_alternative<SawShutdown>(seen)) {
      BV_LOG_INFO(kSessionLogTarget, "session: shutdown requested");
      state.end_input_block();
      break;
    }

    if (std::holds_alternative<SawTick>(seen)) {
      if (collaborator_count->load() != 0) continue;
      BV_LOG_INFO(kSessionLogTarget, "capture-only: last collaborating viewer left; ending session");
      state.end_input_block();
      break;
    }

    const WatchedEnd end = std::get<SawEnd>(std::move(seen)).end;
    // Ends of tasks the session stopped itself, or of an agent reader already replaced.
    if (stopped[end.task]) continue;
    if (end.task == Watched::AgentReader && end.generation != agent_generation) continue;

    if (end.task == Watched::AgentWriter) {
      state.end_input_block();
      failure = report_forwarder_exit(Watched::AgentWriter, end.error);
      state.agent_writer.reset();  // it has ended: nothing more reaches the agent
      break;
    }

    if (end.task == Watched::RelayReader || end.task == Watched::RelayWriter) {
      const bool reader = end.task == Watched::RelayReader;
      stopped[end.task] = true;
      BV_LOG_INFO(kSessionLogTarget,
                  reader ? "DIAG relay_reader exit — lock-on-disconnect gate" : "DIAG relay_writer exit — lock-on-disconnect gate",
                  log::field("session_lock_on_disconnect", args.lock_host_on_disconnect));
      if (args.lock_host_on_disconnect && state.lock_dispatch) {
        // Only through the agent, never the input dispatcher: the agent locks the interactive session.
        const QueueOutcome outcome =
            co_await queue_until(*state.lock_dispatch, ab::LockWorkstation{}, deadline_after(env.lock_dispatch_timeout));
        BV_LOG_INFO(kSessionLogTarget,
                    reader ? "DIAG dispatched LockWorkstation (relay_reader arm)"
                           : "DIAG dispatched LockWorkstation (relay_writer arm)",
                    log::field("send_res", queue_outcome_text(outcome)));
        if (outcome != QueueOutcome::Sent) {
          BV_LOG_WARN(kSessionLogTarget, "lock on disconnect could not be delivered to the agent",
                      log::field("send_res", queue_outcome_text(outcome)));
        }
      }
      if (collaborator_count->load() != 0) {
        BV_LOG_INFO(kSessionLogTarget, reader ? "controller disconnected; collaborators remain — capture-only mode"
                                              : "controller writer ended; collaborators remain — capture-only mode");
        stopped[Watched::RelayReader] = stopped[Watched::RelayWriter] = true;
        ServeState::stop(state.relay_reader);
        ServeState::stop(state.relay_writer);
        // Its audio writer goes with it: the fan-out no longer copies audio for it.
        audio_subscribers->lock()->erase(kPrimaryViewerId);
        ServeState::stop(state.audio_writer);
        state.end_input_block();
        if (control_holder_tx.has_receivers()) control_holder_tx.send(kNoControlHolder);
        viewer_registry->lock()->erase(kPrimaryViewerId);
        env.host_status.send(HostStatus{std::nullopt, true, true});
        poll.emplace(ex, kCollaboratorPollInterval);
        continue;
      }
      env.host_status.send(HostStatus{std::nullopt, true, false});
      state.end_input_block();
      failure = report_forwarder_exit(end.task, end.error);
      break;
    }

    // The agent reader ended: the agent is gone. Wait for another under the same viewer streams.
    BV_LOG_INFO(kSessionLogTarget, "pipe reader ended; agent gone — entering rotation",
                log::display("res", end.error ? describe(end.error) : std::string("ended")));
    {
      const runtime::AsyncMutex::Guard held = co_await slot->lock.lock();
      slot->writer.reset();
    }
    env.host_status.send(HostStatus{std::nullopt, true, true});
    asio::steady_timer deadline(ex, deadline_after(env.agent_rotation_timeout));
    std::variant<RotationShutdown, RotationAgent, RotationDeadline> outcome;
    if (serve_coin()) {
      outcome = co_await (rotation_shutdown(env.shutdown) || rotation_agent(env.agent_channel) ||
                          rotation_deadline(deadline));
    } else {
      auto first = co_await (rotation_agent(env.agent_channel) || rotation_shutdown(env.shutdown) ||
                             rotation_deadline(deadline));
      outcome = std::visit(
          [](auto&& x) -> std::variant<RotationShutdown, RotationAgent, RotationDeadline> { return std::move(x); },
          std::move(first));
    }
    auto* arrived = std::get_if<RotationAgent>(&outcome);
    if (arrived && arrived->agent) {
      pipe::AgentConnection agent = std::move(*arrived->agent);
      BV_LOG_INFO(kSessionLogTarget, "rotating agent within same relay session", log::field("session_wts", agent.session_id));
      env.host_status.send(HostStatus{agent.session_id, true, true});
      {
        const runtime::AsyncMutex::Guard held = co_await slot->lock.lock();
        slot->writer.emplace(std::move(agent.writer));
      }
      start_agent_reader(std::move(agent.reader), nullptr);
      if (state.lock_dispatch) {
        std::erase_if(state.pushers, [](const runtime::JoinHandle<void>& pusher) { return pusher.is_finished(); });
        for (runtime::JoinHandle<void>& pusher : start_setting_pushers(ex, settings, *state.lock_dispatch)) {
          state.pushers.push_back(std::move(pusher));
        }
      }
      continue;
    }
    if (std::holds_alternative<RotationShutdown>(outcome)) {
      BV_LOG_INFO(kSessionLogTarget, "session: shutdown during rotation wait");
    } else if (arrived) {
      BV_LOG_INFO(kSessionLogTarget, "agent channel closed; ending relay session");
    } else {
      BV_LOG_INFO(kSessionLogTarget, "no new agent within timeout; ending relay session",
                  log::field("secs", std::chrono::duration_cast<std::chrono::seconds>(env.agent_rotation_timeout).count()));
    }
    state.end_input_block();
    break;
  }

  co_await state.teardown();
  { const auto released = std::move(ends_tx); }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brimvale::host_service::win::session
