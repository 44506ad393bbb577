#include "win/session/relay_session_serve.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/relay_writer.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/runtime/oneshot.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/supervisor.hpp"
#include "win/clip_bridge/clip_bridge_supervisor.hpp"
#include "win/service_install.hpp"
#include "win/session/admission.hpp"
#include "win/session/agent_reader.hpp"
#include "win/session/agent_writer.hpp"
#include "win/session/audio_stream.hpp"
#include "win/session/fileop_pressure.hpp"
#include "win/session/fileop_stream.hpp"
#include "win/session/service_relay_reader.hpp"
#include "win/session/session_ends.hpp"
#include "win/session/setting_pushers.hpp"
#include "win/spawn/sibling_exe.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
namespace ab = proto::agent_bound;
namespace {

using ServeClock = std::chrono::steady_clock;

// ---- the tasks whose end ends (or rotates) the session; their names are the log's ----

constexpr std::string_view kAgentReaderTask = "agent reader";  // a new one per agent
constexpr std::string_view kRelayReaderTask = "relay reader";
constexpr std::string_view kAgentWriterTask = "agent writer";
constexpr std::string_view kRelayWriterTask = "relay writer";
// In capture-only mode: ends once no collaborating viewer is left.
constexpr std::string_view kCollaboratorsTask = "collaborator poll";
// The tasks whose end is not watched (stopped with the session).
constexpr std::string_view kAudioWriterTask = "audio writer";

// Ticks every interval, ending at the first tick that finds no collaborating viewer left.
asio::awaitable<void> poll_collaborators(CollaboratorCount count) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  do {
    timer.expires_after(kCollaboratorPollInterval);
    co_await timer.async_wait(asio::use_awaitable);
  } while (count->load() != 0);
}

// A deadline `after` from now; one that cannot be represented becomes a far-future one.
ServeClock::time_point deadline_after(ServeClock::duration after) {
  const ServeClock::time_point now = ServeClock::now();
  if (after > ServeClock::time_point::max() - now) return ServeClock::time_point::max();
  return now + after;
}

asio::awaitable<void> sleep_until(ServeClock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// How the wait for the next agent of a rotation ended.
struct Rotation {
  enum class Outcome { Agent, Shutdown, ChannelClosed, TimedOut } outcome = Outcome::TimedOut;
  std::optional<pipe::AgentConnection> agent;
};

asio::awaitable<std::optional<pipe::AgentConnection>> next_agent(runtime::MpscReceiver<pipe::AgentConnection>* channel) {
  if (channel == nullptr) co_return std::nullopt;
  co_return co_await channel->recv();
}

// The next agent from `env.agent_channel`, within the rotation time-out, unless shutdown comes first.
asio::awaitable<Rotation> await_rotation(RelaySessionEnv& env) {
  using Outcome = Rotation::Outcome;
  auto waited = co_await runtime::until_shutdown(
      env.shutdown, runtime::until(sleep_until(deadline_after(env.agent_rotation_timeout)), next_agent(env.agent_channel)));
  if (!waited) co_return Rotation{Outcome::Shutdown, std::nullopt};
  if (!*waited) co_return Rotation{Outcome::TimedOut, std::nullopt};
  if (!**waited) co_return Rotation{Outcome::ChannelClosed, std::nullopt};
  co_return Rotation{Outcome::Agent, std::move(**waited)};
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
  const std::optional<bool> sent = co_await runtime::until(sleep_until(deadline), sender.send(std::move(command)));
  if (!sent) co_return QueueOutcome::TimedOut;
  co_return *sent ? QueueOutcome::Sent : QueueOutcome::Closed;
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
    if (runtime::is_cancellation(std::current_exception())) throw;
    BV_LOG_WARN(kSessionLogTarget, "clip-bridge supervisor exited with error", log::error_field("error", e));
  }
}

// ---- everything the paired session holds ----

struct ServeState {
  asio::any_io_executor executor;
  ServeClock::duration grace = kFinalCommandsGrace;
  std::shared_ptr<pipe::CurrentAudioSink> audio_sink;
  HostChanges changes;

  runtime::Supervisor tasks;
  // The broker, viewer 0's control-state pusher and the admission loop (several viewers only).
  std::optional<MultiViewerControl> multi;
  // What the handlers of the tasks' ends reach (set once the session is wired).
  CollaboratorCount collaborator_count;
  std::shared_ptr<AudioSubscribers> audio_subscribers;
  std::optional<ControlHolderWriter> control_holder;
  std::shared_ptr<ViewerRegistry> viewer_registry;
  std::shared_ptr<AgentSlot> slot;
  std::optional<PushedSettings> settings;
  // Starts the agent reader of a new agent (replacing the one before).
  std::function<void(ipc::PipeReader, std::shared_ptr<AgentStateBeforePairing>)> start_agent_reader;
  // Kept for the lock on disconnect and the final commands.
  std::optional<AgentBoundSender> lock_dispatch;
  // Every agent's setting pushers, stopped before the final commands are queued.
  SettingPusherTasks pushers;
  bool torn_down = false;

  explicit ServeState(asio::any_io_executor ex) : executor(ex), tasks(std::move(ex)) {}
  ServeState(const ServeState&) = delete;
  ServeState& operator=(const ServeState&) = delete;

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
    tasks.stop_all_except(kAgentWriterTask);
    empty_audio_sink();
  }

  // The normal teardown: the final commands reach the agent writer and it is given the grace.
  asio::awaitable<void> teardown() {
    torn_down = true;
    stop_all_but_agent_writer();
    // An agent writer that has ended already left the set: nothing more reaches the agent.
    std::optional<runtime::JoinHandle<void>> agent_writer = tasks.release(kAgentWriterTask);
    if (agent_writer && lock_dispatch) {
      co_await deliver_final_commands(final_agent_commands(changes), std::move(*lock_dispatch),
                                      std::move(*agent_writer), std::exchange(pushers, {}), grace);
    }
    for (const runtime::JoinHandle<void>& pusher : pushers) pusher.abort();
    lock_dispatch.reset();
  }

  // Abandoned (the session task stopped the session): every task is stopped, and the final
  // commands still go to the agent writer, in a detached task under the same grace.
  ~ServeState() {
    if (torn_down) return;
    stop_all_but_agent_writer();
    std::optional<runtime::JoinHandle<void>> agent_writer = tasks.release(kAgentWriterTask);
    if (agent_writer && lock_dispatch) {
      (void)runtime::spawn(executor, deliver_final_commands(final_agent_commands(changes), std::move(*lock_dispatch),
                                                            std::move(*agent_writer), std::exchange(pushers, {}), grace));
    } else if (agent_writer) {
      agent_writer->abort();
    }
    for (const runtime::JoinHandle<void>& pusher : pushers) pusher.abort();
  }
};

// ---- what the end of each task means ----

// A relay-side forwarder of the primary viewer ended: the lock on disconnect, then capture-only
// mode while collaborators remain (true: the session goes on), else the session ends.
asio::awaitable<bool> primary_viewer_gone(ServeState& state, const RelaySessionArgs& args, RelaySessionEnv& env,
                                          bool reader) {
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
  if (state.collaborator_count->load() == 0) {
    env.host_status.send(HostStatus{std::nullopt, true, false});
    co_return false;
  }
  BV_LOG_INFO(kSessionLogTarget, reader ? "controller disconnected; collaborators remain — capture-only mode"
                                        : "controller writer ended; collaborators remain — capture-only mode");
  state.tasks.stop(kRelayReaderTask);
  state.tasks.stop(kRelayWriterTask);
  // Its audio writer goes with it: the fan-out no longer copies audio for it.
  state.audio_subscribers->lock()->erase(kPrimaryViewerId);
  state.tasks.stop(kAudioWriterTask);
  state.end_input_block();
  if (state.control_holder->has_receivers()) state.control_holder->send(kNoControlHolder);
  state.viewer_registry->lock()->erase(kPrimaryViewerId);
  env.host_status.send(HostStatus{std::nullopt, true, true});
  state.tasks.start(kCollaboratorsTask, poll_collaborators(state.collaborator_count));
  co_return true;
}

// The agent reader ended: the agent is gone. Waits for another under the same viewer streams
// (true: it serves them now).
asio::awaitable<bool> rotate_agent(ServeState& state, RelaySessionEnv& env, const runtime::TaskEnd& end) {
  BV_LOG_INFO(kSessionLogTarget, "pipe reader ended; agent gone — entering rotation",
              log::display("res", end.error ? describe(end.error) : std::string("ended")));
  {
    const runtime::AsyncMutex::Guard held = co_await state.slot->lock.lock();
    state.slot->writer.reset();
  }
  env.host_status.send(HostStatus{std::nullopt, true, true});
  Rotation rotation = co_await await_rotation(env);
  switch (rotation.outcome) {
    case Rotation::Outcome::Agent: break;
    case Rotation::Outcome::Shutdown:
      BV_LOG_INFO(kSessionLogTarget, "session: shutdown during rotation wait");
      co_return false;
    case Rotation::Outcome::ChannelClosed:
      BV_LOG_INFO(kSessionLogTarget, "agent channel closed; ending relay session");
      co_return false;
    case Rotation::Outcome::TimedOut:
      BV_LOG_INFO(kSessionLogTarget, "no new agent within timeout; ending relay session",
                  log::field("secs", std::chrono::duration_cast<std::chrono::seconds>(env.agent_rotation_timeout).count()));
      co_return false;
  }
  pipe::AgentConnection agent = std::move(*rotation.agent);
  BV_LOG_INFO(kSessionLogTarget, "rotating agent within same relay session", log::field("session_wts", agent.session_id));
  env.host_status.send(HostStatus{agent.session_id, true, true});
  {
    const runtime::AsyncMutex::Guard held = co_await state.slot->lock.lock();
    state.slot->writer.emplace(std::move(agent.writer));
  }
  state.start_agent_reader(std::move(agent.reader), nullptr);
  if (state.lock_dispatch) {
    std::erase_if(state.pushers, [](const runtime::JoinHandle<void>& pusher) { return pusher.is_finished(); });
    for (runtime::JoinHandle<void>& pusher : start_setting_pushers(state.executor, *state.settings, *state.lock_dispatch)) {
      state.pushers.push_back(std::move(pusher));
    }
  }
  co_return true;
}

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

  ServeState state(ex);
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
  state.tasks.start(kRelayReaderTask, service_relay_reader(std::move(reader_inputs)));
  { const auto released = std::move(clip_tx); }

  state.tasks.start(kAgentWriterTask, agent_writer(std::move(agent_bound_rx), slot));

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
  state.tasks.start(kRelayWriterTask, host_engine::relay_writer(std::move(writer_args)));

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
  state.tasks.start_unwatched("audio fan-out", audio_fanout(std::move(session_audio_rx), audio_subscribers));

  // Replaces the agent reader (one per agent): the end of an earlier one is not reported.
  auto start_agent_reader = [&](ipc::PipeReader reader, std::shared_ptr<AgentStateBeforePairing> before_pairing) {
    AgentReaderInputs inputs{std::move(reader), fanout_tx,      fileop_out_tx, std::nullopt, keyframe_cache,
                             std::move(before_pairing)};
    state.tasks.start(kAgentReaderTask, agent_reader(std::move(inputs)));
  };
  start_agent_reader(std::move(paired.agent.reader), std::move(paired.agent_before_pairing));
  auto split_acks = std::make_shared<SplitUploadAcks>();
  state.tasks.start_unwatched(
      "file-op writer", fileop_writer(FileOpWriterInputs{std::move(fileop_stream.send), std::move(paired.keys.fileop_h2v),
                                           std::move(fileop_out_rx), split_acks}));
  state.tasks.start_unwatched(
      kAudioWriterTask, audio_writer(AudioWriterInputs{std::move(audio_stream.send), std::move(paired.keys.audio_h2v),
                                         std::move(paired.keys.audio_direct_h2v), std::move(viewer_audio_rx),
                                         std::move(direct.audio)}));
  state.tasks.start_unwatched(
      "file-op reader", fileop_reader(FileOpReaderInputs{std::move(fileop_stream.recv), std::move(paired.keys.fileop_v2h),
                                           *state.lock_dispatch, fileop_out_tx,
                                           FileOpPolicy{args.policy.allow_file_transfer, args.policy.allow_clipboard},
                                           split_acks}));
  state.tasks.start_unwatched("file-op pressure", pressure_forwarder(fanout_tx, fileop_out_tx));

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
      state.tasks.start_unwatched("clip-bridge supervisor", clip_bridge_supervisor_task(std::move(inputs)));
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

  // What the handlers of the tasks' ends reach.
  state.collaborator_count = collaborator_count;
  state.audio_subscribers = audio_subscribers;
  state.control_holder.emplace(control_holder_tx);
  state.viewer_registry = viewer_registry;
  state.slot = slot;
  state.settings.emplace(settings);
  state.start_agent_reader = start_agent_reader;

  // ---- the wait for the end ----
  std::exception_ptr failure;
  for (;;) {
    const std::optional<runtime::TaskEnd> end = co_await state.tasks.next_end(env.shutdown);
    if (!end) {
      BV_LOG_INFO(kSessionLogTarget, "session: shutdown requested");
      state.end_input_block();
      break;
    }
    if (end->name == kCollaboratorsTask) {
      BV_LOG_INFO(kSessionLogTarget, "capture-only: last collaborating viewer left; ending session");
      state.end_input_block();
      break;
    }
    if (end->name == kAgentWriterTask) {
      state.end_input_block();
      failure = forwarder_exit_failure(*end);
      break;
    }
    if (end->name == kRelayReaderTask || end->name == kRelayWriterTask) {
      if (co_await primary_viewer_gone(state, args, env, end->name == kRelayReaderTask)) continue;
      state.end_input_block();
      failure = forwarder_exit_failure(*end);
      break;
    }
    if (co_await rotate_agent(state, env, *end)) continue;
    state.end_input_block();
    break;
  }

  co_await state.teardown();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brimvale::host_service::win::session
