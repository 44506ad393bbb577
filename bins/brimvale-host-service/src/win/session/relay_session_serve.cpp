// The relay session once registered. Once a viewer has paired, data flows like this
// ([task], ══ a stream or pipe, ── a channel of session_channels.hpp, named as there):
//
//   viewer ══primary══▶ [relay reader] ─┬─ agent_bound ────────────────▶ [agent writer] ══pipe══▶ agent
//                                       ├─ input_dispatcher ───────────▶ session-0 input dispatcher
//                                       ├─ clip_bridge ────────────────▶ [clip-bridge supervisor]
//                                       ├─ control_broker ─────────────▶ control broker (several viewers)
//                                       └─ video_fanout (host-control results)
//   viewer ══file-op══▶ [file-op reader] ─┬─ agent_bound
//                                         └─ fileop_out (refusals)
//   agent ══pipe══▶ [agent reader] ─┬─ video_fanout ──────────────────▶ [relay writer] ══primary══▶ viewer
//                                   └─ fileop_out ────────────────────▶ [file-op writer] ══file-op══▶ viewer
//   audio pipe ── session_audio ──▶ [audio fan-out] ── viewer_audio ──▶ [audio writer] ══audio══▶ viewer
//   [file-op pressure]: the lag of video_fanout's readers ── fileop_out
//   [file-op reader] ── split_acks (pieces of a split upload) ──▶ [file-op writer] (one ack each)
//   [clip-bridge supervisor]: the host's file lists ── video_fanout
//   [relay writer] (keyframe requests), the setting pushers, the session's end ── agent_bound
//   [direct-path upgrade] ── hand-overs ──▶ relay writer, relay reader, audio writer (their direct
//                            streams), and its swap marker on video_fanout
//
// Several viewers: each further viewer's spectator session runs a relay reader and a relay writer
// of its own on the same channels (admission.hpp); the control broker and the control-state
// pushers write each viewer's own queue.
//
// The order: the agent is asked for the viewer's first picture before anything else, and the
// session sets itself up (keys, streams, channels, tasks) while the agent makes it.

#include "win/session/relay_session_serve.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/relay_writer.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/runtime/channel_end.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/notify.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/supervisor.hpp"
#include "win/clip_bridge/clip_bridge_supervisor.hpp"
#include "win/service_install.hpp"
#include "win/session/admission.hpp"
#include "win/session/agent_reader.hpp"
#include "win/session/agent_writer.hpp"
#include "win/session/audio_stream.hpp"
#include "win/session/direct_path_start.hpp"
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

// ---- the session's tasks ----

enum class ServeTask {
  AgentReader,  // a new one per agent
  RelayReader,
  AgentWriter,
  RelayWriter,
  Collaborators,  // in capture-only mode: ends once no collaborating viewer is left
  // Not watched: stopped with the session.
  AudioWriter,
  AudioFanout,
  FileOpWriter,
  FileOpReader,
  FileOpPressure,
  ClipBridge,
  DirectPath,
};

// The tasks' names, as the log shows them.
std::string_view task_name(ServeTask task) {
  switch (task) {
    case ServeTask::AgentReader: return "agent reader";
    case ServeTask::RelayReader: return "relay reader";
    case ServeTask::AgentWriter: return "agent writer";
    case ServeTask::RelayWriter: return "relay writer";
    case ServeTask::Collaborators: return "collaborator poll";
    case ServeTask::AudioWriter: return "audio writer";
    case ServeTask::AudioFanout: return "audio fan-out";
    case ServeTask::FileOpWriter: return "file-op writer";
    case ServeTask::FileOpReader: return "file-op reader";
    case ServeTask::FileOpPressure: return "file-op pressure";
    case ServeTask::ClipBridge: return "clip-bridge supervisor";
    case ServeTask::DirectPath: return "direct-path upgrade";
  }
  return "unknown";
}

// Ticks every interval, ending at the first tick that finds no collaborating viewer left.
asio::awaitable<void> poll_collaborators(CollaboratorCount count, runtime::Clock clock) {
  do {
    co_await clock.sleep_for(kCollaboratorPollInterval);
  } while (count->load() != 0);
}

asio::awaitable<void> clip_bridge_supervisor_task(clip_bridge::ClipBridgeInputs inputs) {
  try {
    co_await clip_bridge::supervise_clip_bridge(std::move(inputs));
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    BV_LOG_WARN(kSessionLogTarget, "clip-bridge supervisor exited with error", log::error_field("error", e));
  }
}

// ---- commands queued for the agent ----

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
                                          runtime::SteadyTime deadline, const runtime::Clock& clock) {
  const std::optional<bool> sent = co_await runtime::until(clock.sleep_until(deadline), sender.send(std::move(command)));
  if (!sent) co_return QueueOutcome::TimedOut;
  co_return *sent ? QueueOutcome::Sent : QueueOutcome::Closed;
}

// What the session changed on the host, undone at its end whatever the way out.
struct HostChanges {
  SharedFlag input_blocked = make_shared_flag();
  bool input_was_blocked = false;  // noted when the session cleared input_blocked at its end
  SharedFlag blackout_active = make_shared_flag();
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

// Queues `commands` behind whatever waits already, each waiting for room until `deadline`, and
// lets go of `sender`: the agent writer ends once the channel has no sender left and is drained.
asio::awaitable<void> queue_final_commands(std::vector<proto::AgentBound> commands, AgentBoundSender sender,
                                           runtime::SteadyTime deadline, const runtime::Clock& clock) {
  for (proto::AgentBound& command : commands) {
    const std::string_view kind = agent_bound_tag(command);  // a static text
    const QueueOutcome outcome = co_await queue_until(sender, std::move(command), deadline, clock);
    if (outcome == QueueOutcome::Closed) break;  // the writer has ended: nothing more can go
    if (outcome == QueueOutcome::TimedOut) {
      BV_LOG_WARN(kSessionLogTarget, "session end: could not queue the final agent commands in time",
                  log::field("kind", kind));
      break;
    }
  }
  runtime::done_sending(std::move(sender));
}

// ---- everything the session holds ----

// The routes a new agent's reader is given (at the pairing, and at each rotation).
struct AgentReaderRoutes {
  VideoFanoutSender video_fanout;
  FileOpOutSender fileop_out;
  std::shared_ptr<host_engine::KeyframeCache> keyframe_cache;
};

class ServeState {
 public:
  ServeState(asio::any_io_executor ex, const RelaySessionEnv& env)
      : executor(ex),
        clock(env.clock),
        grace(env.final_commands_grace),
        tasks(std::move(ex), env.clock),
        audio_sink(env.audio_sink ? env.audio_sink : std::make_shared<pipe::CurrentAudioSink>()) {}
  ServeState(const ServeState&) = delete;
  ServeState& operator=(const ServeState&) = delete;
  // Only stops what still runs: the session's end is end(), which every way out awaits.
  ~ServeState() {
    for (const runtime::JoinHandle<void>& pusher : pushers) pusher.abort();
  }

  asio::any_io_executor executor;
  runtime::Clock clock;
  runtime::SteadyDuration grace;
  runtime::Supervisor tasks;
  HostChanges changes;
  std::shared_ptr<pipe::CurrentAudioSink> audio_sink;
  bool audio_sink_filled = false;
  // The broker, viewer 0's control-state pusher and the admission loop (several viewers only).
  std::optional<MultiViewerControl> multi;
  std::shared_ptr<AgentSlot> slot;
  // The agent-command sender the session keeps: for the lock on disconnect, a new agent's
  // setting pushers and the final commands. None until the agent writer runs.
  std::optional<AgentBoundSender> agent_commands;
  // Every agent's setting pushers, stopped before the final commands are queued.
  SettingPusherTasks pushers;
  std::optional<PushedSettings> settings;
  std::optional<AgentReaderRoutes> reader_routes;
  // The routes every viewer's reader shares (held for the session: the input dispatcher ends
  // once the last of its senders goes).
  std::optional<ViewerReaderRoutes> viewer_routes;
  // Read by nobody while no clip bridge runs: the viewers' file lists go nowhere until the end.
  std::optional<ClipBridgeReceiver> unread_file_lists;
  // The viewer sends nothing on its audio stream: its receive half stays open, unread, to the end.
  std::optional<transport::RecvStream> unread_audio;
  // What capture-only mode reaches.
  CollaboratorCount collaborator_count = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<AudioSubscribers> audio_subscribers = std::make_shared<AudioSubscribers>();
  std::optional<ControlHolderWriter> control_holder;
  std::shared_ptr<ViewerRegistry> viewer_registry = std::make_shared<ViewerRegistry>();

  // The first thing once the viewer has paired: the agent writer runs and the agent is asked for
  // a keyframe, the viewer's first picture (the agent reader drops pictures until one comes, and
  // the agent would otherwise make the next one only when its interval is up).
  void ask_for_first_picture(ipc::PipeWriter writer) {
    slot = std::make_shared<AgentSlot>(std::move(writer));
    auto [agent_bound_tx, agent_bound_rx] = make_agent_bound_channel();
    tasks.start(ServeTask::AgentWriter, agent_writer(std::move(agent_bound_rx), slot));
    (void)agent_bound_tx.try_send(proto::AgentBound(ab::ForceKeyframe{}));
    agent_commands.emplace(std::move(agent_bound_tx));
  }

  // Replaces the agent reader (one per agent): the end of an earlier one is not reported.
  void start_agent_reader(ipc::PipeReader reader, std::shared_ptr<AgentStateBeforePairing> before_pairing) {
    AgentReaderInputs inputs{std::move(reader), reader_routes->video_fanout, reader_routes->fileop_out, std::nullopt,
                             reader_routes->keyframe_cache, std::move(before_pairing)};
    tasks.start(ServeTask::AgentReader, agent_reader(std::move(inputs)));
  }

  // Starts a family of setting pushers for the current agent.
  void push_settings() {
    std::erase_if(pushers, [](const runtime::JoinHandle<void>& pusher) { return pusher.is_finished(); });
    for (runtime::JoinHandle<void>& pusher : start_setting_pushers(executor, *settings, *agent_commands)) {
      pushers.push_back(std::move(pusher));
    }
  }

  // clear_input_block, remembering for the final commands that input was blocked.
  void end_input_block() {
    changes.input_was_blocked = changes.input_was_blocked || changes.input_blocked->load();
    clear_input_block(changes.input_blocked);
  }

  asio::awaitable<void> end();
};

// The session's one end, whichever way it ends (its own end, shutdown, StopSession). Stops what
// feeds the agent and the viewers, then, before the final commands are queued, the setting
// pushers (one still waiting for room would otherwise queue its setting after the resets, undoing
// them); queues the final commands behind whatever waits already and gives the agent writer until
// `grace` from the start to write them all out; then waits for every task within the same bound.
// A writer that is not done by then is stopped.
asio::awaitable<void> ServeState::end() {
  const runtime::SteadyTime deadline = clock.deadline_after(grace);
  if (multi) multi->stop();  // first: it stops every collaborating viewer
  tasks.stop_all_except(ServeTask::AgentWriter);
  if (audio_sink_filled) audio_sink->lock()->reset();  // audio from the agent goes nowhere now
  // An agent writer that has ended already left the set: nothing more reaches the agent.
  std::optional<runtime::JoinHandle<void>> writer = tasks.release(ServeTask::AgentWriter);
  const bool pushers_stopped = co_await stop_setting_pushers(std::exchange(pushers, {}), deadline, clock);
  if (writer && agent_commands) {
    if (!pushers_stopped) BV_LOG_WARN(kSessionLogTarget, "session end: a setting pusher did not stop in time");
    co_await queue_final_commands(final_agent_commands(changes), *std::exchange(agent_commands, std::nullopt),
                                  deadline, clock);
    if (!co_await runtime::joined_by(*writer, deadline, clock)) {
      BV_LOG_WARN(kSessionLogTarget, "session end: agent writer did not deliver the final commands in time; stopping it");
    }
  }
  agent_commands.reset();
  if (writer) writer->abort();  // no effect once it has ended
  if (multi) (void)co_await multi->stop_by(deadline, clock);
  (void)co_await tasks.stop_all_by(deadline);
}

// ---- what the end of each task means ----

// A relay-side forwarder of the primary viewer ended: the lock on disconnect, then capture-only
// mode while collaborators remain (true: the session goes on), else the session ends.
asio::awaitable<bool> primary_viewer_gone(ServeState& state, const RelaySessionArgs& args, RelaySessionEnv& env,
                                          bool reader) {
  BV_LOG_INFO(kSessionLogTarget,
              reader ? "DIAG relay_reader exit — lock-on-disconnect gate" : "DIAG relay_writer exit — lock-on-disconnect gate",
              log::field("session_lock_on_disconnect", args.lock_host_on_disconnect));
  if (args.lock_host_on_disconnect && state.agent_commands) {
    // Only through the agent, never the input dispatcher: the agent locks the interactive session.
    const QueueOutcome outcome = co_await queue_until(*state.agent_commands, ab::LockWorkstation{},
                                                      state.clock.deadline_after(env.lock_dispatch_timeout), state.clock);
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
  state.tasks.stop(ServeTask::RelayReader);
  state.tasks.stop(ServeTask::RelayWriter);
  // Its audio writer goes with it: the fan-out no longer copies audio for it.
  state.audio_subscribers->lock()->erase(kPrimaryViewerId);
  state.tasks.stop(ServeTask::AudioWriter);
  state.end_input_block();
  if (state.control_holder->has_receivers()) state.control_holder->send(kNoControlHolder);
  state.viewer_registry->lock()->erase(kPrimaryViewerId);
  env.host_status.send(HostStatus{std::nullopt, true, true});
  state.tasks.start(ServeTask::Collaborators, poll_collaborators(state.collaborator_count, state.clock));
  co_return true;
}

// The next agent from `env.agent_channel` within the rotation time-out, unless shutdown comes
// first: the agent, or the line that ends the session.
struct Rotation {
  std::optional<pipe::AgentConnection> agent;
  const char* ending_line = nullptr;
};

asio::awaitable<std::optional<pipe::AgentConnection>> next_agent(runtime::MpscReceiver<pipe::AgentConnection>* channel) {
  if (channel == nullptr) co_return std::nullopt;
  co_return co_await channel->recv();
}

asio::awaitable<Rotation> await_rotation(RelaySessionEnv& env) {
  auto waited = co_await runtime::until_shutdown(
      env.shutdown,
      runtime::until(env.clock.sleep_until(env.clock.deadline_after(env.agent_rotation_timeout)), next_agent(env.agent_channel)));
  if (!waited) co_return Rotation{std::nullopt, "session: shutdown during rotation wait"};
  if (!*waited) {
    BV_LOG_INFO(kSessionLogTarget, "no new agent within timeout; ending relay session",
                log::field("secs", std::chrono::duration_cast<std::chrono::seconds>(env.agent_rotation_timeout).count()));
    co_return Rotation{};
  }
  if (!**waited) co_return Rotation{std::nullopt, "agent channel closed; ending relay session"};
  co_return Rotation{std::move(**waited), nullptr};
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
  if (!rotation.agent) {
    if (rotation.ending_line != nullptr) BV_LOG_INFO(kSessionLogTarget, rotation.ending_line);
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
  if (state.agent_commands) state.push_settings();
  co_return true;
}

// Waits for the end of the served session: the first task end that ends it, or shutdown.
// Returns the session's failure (nullptr for a normal end).
asio::awaitable<std::exception_ptr> wait_for_the_end(ServeState& state, const RelaySessionArgs& args,
                                                     RelaySessionEnv& env) {
  for (;;) {
    const std::optional<runtime::TaskEnd> end = co_await state.tasks.next_end(env.shutdown);
    if (!end) {
      BV_LOG_INFO(kSessionLogTarget, "session: shutdown requested");
      state.end_input_block();
      co_return nullptr;
    }
    if (end->is(ServeTask::Collaborators)) {
      BV_LOG_INFO(kSessionLogTarget, "capture-only: last collaborating viewer left; ending session");
      state.end_input_block();
      co_return nullptr;
    }
    if (end->is(ServeTask::AgentWriter)) {
      state.end_input_block();
      co_return forwarder_exit_failure(*end);
    }
    if (end->is(ServeTask::RelayReader) || end->is(ServeTask::RelayWriter)) {
      if (co_await primary_viewer_gone(state, args, env, end->is(ServeTask::RelayReader))) continue;
      state.end_input_block();
      co_return forwarder_exit_failure(*end);
    }
    if (co_await rotate_agent(state, env, *end)) continue;
    state.end_input_block();
    co_return nullptr;
  }
}

// ---- pairing ----

// What pairing leaves for the set-up after the ask.
struct Paired {
  RelayPairing pairing;
  std::shared_ptr<AgentStateBeforePairing> before_pairing;
  std::shared_ptr<ViewerNames> viewer_names;
};

// The viewer names of the session, by viewer id (0 = the paired viewer).
using RelayViewerNames = PoisonableMutex<std::map<std::uint32_t, OptText>>;

// Waits for the viewer while the agent is read (its pictures dropped: a viewer's first picture is
// one made after it paired, never one the agent made before and the pipe kept). Once it has
// paired, the agent is asked for that picture before anything else; only then is the agent's pipe
// taken back and the code state told of the viewer. None on shutdown.
asio::awaitable<std::optional<Paired>> pair_then_ask(RelayLink& link, RelaySessionArgs& args, RelaySessionEnv& env,
                                                     ServeState& state, std::optional<proto::SessionCode>& code) {
  auto viewer_names = std::make_shared<RelayViewerNames>();
  RelayCodeBinding binding{env.code_events, env.code_state, env.host_status, args.agent.session_id,
                           [viewer_names](const OptText& name) {
                             auto names = viewer_names->lock();
                             if (names.poisoned()) throw Error("viewer_names mutex poisoned");
                             (*names)[0] = name;
                           }};
  BV_LOG_INFO(kSessionLogTarget, "waiting for viewer pair");
  auto before_pairing = std::make_shared<AgentStateBeforePairing>();
  auto paired_now = std::make_shared<runtime::Notify>();
  runtime::ScopedTask<ipc::PipeReader> drain(runtime::spawn(
      co_await asio::this_coro::executor, drain_agent_until_paired(std::move(args.agent.reader), before_pairing, paired_now)));
  auto on_registered = [&binding](const proto::SessionCode& assigned, const OptText& rejected) {
    update_code_state_from_relay(binding, relay_code_update::Registered{assigned.as_text(), rejected});
  };
  RelayPairing pairing = co_await link.await_pairing(env.shutdown, on_registered);
  code = pairing.assigned_code;
  if (pairing.shutdown) co_return std::nullopt;
  if (env.blocking_pool == nullptr) throw Error("relay session: started without its blocking pool");
  paired_now->notify_one();
  state.ask_for_first_picture(std::move(args.agent.writer));
  args.agent.reader = co_await drain.join();
  update_code_state_from_relay(binding, pairing.viewer);
  co_return Paired{std::move(pairing), std::move(before_pairing), std::move(viewer_names)};
}

// What the direct-path upgrade is offered: the viewer's public address first, then its LAN ones;
// without a usable public address the session stays on the relay.
DirectPathOffer direct_path_offer(RelayLink& link, const RelayPairing& pairing) {
  DirectPathOffer offer{link.relay().endpoint, {}};
  if (pairing.peer_candidate) {
    offer.candidates.push_back(*pairing.peer_candidate);
    offer.candidates.insert(offer.candidates.end(), pairing.viewer_lan_candidates.begin(),
                            pairing.viewer_lan_candidates.end());
  }
  return offer;
}

// ---- the wiring ----

// Every channel of the served session, made in one place (the picture above). The session keeps
// the ends it hands out again later (ServeState: agent_commands, reader_routes, viewer_routes,
// control_holder, the audio sink and audio_subscribers); here are the ends that one task each
// takes.
struct ServeWiring {
  ClipBridgeReceiver file_lists;                     // the clip-bridge supervisor's
  VideoFanoutReceiver primary_fanout;                // the primary viewer's relay writer's
  std::optional<ViewerQueueReceiver> primary_queue;  // the same, with several viewers
  ControlHolderReader primary_control;               // the primary viewer's relay reader's
  FileOpOutReceiver fileop_out;                      // the file-op writer's
  runtime::MpscReceiver<pipe::AudioPacket> session_audio;  // the audio fan-out's
  ViewerAudioReceiver primary_audio;                 // the primary viewer's audio writer's
  DirectPathUpgrade direct_path;                     // the upgrade, and its hand-overs' receivers
};

ServeWiring wire_session(ServeState& state, Paired& paired, RelayLink& link, const RelaySessionArgs& args,
                         const RelaySessionEnv& env) {
  auto [clip_tx, clip_rx] = make_clip_bridge_channel();
  // Without a dispatcher the channel is closed from the start, and input goes to the agent.
  InputDispatcherSender dispatcher =
      env.spawn_input_dispatcher ? env.spawn_input_dispatcher(state.executor) : make_input_dispatcher_channel().first;
  auto keyframe_cache = std::make_shared<host_engine::KeyframeCache>();
  BV_LOG_INFO(kSessionLogTarget, "session: multi-viewer entitlement", log::field("multi_viewer", args.multi_viewer));
  // Control among viewers: the primary viewer holds it from the start.
  auto [control_holder_tx, control_holder_rx] = runtime::watch_channel<std::uint32_t>(kPrimaryViewerId);
  std::optional<ViewerQueueReceiver> primary_queue;
  if (args.multi_viewer) {
    auto [queue_tx, queue_rx] = make_viewer_queue();
    state.multi.emplace(state.executor, control_holder_tx, state.viewer_registry, paired.viewer_names,
                        state.collaborator_count, std::move(queue_tx));
    primary_queue.emplace(std::move(queue_rx));
  }
  state.control_holder.emplace(std::move(control_holder_tx));
  auto [fanout_tx, fanout_rx] = make_video_fanout();
  // The upgrade re-homes the writer's and the reader's streams when it finds a path.
  DirectPathUpgrade direct_path = prepare_direct_path_upgrade(direct_path_offer(link, paired.pairing), fanout_tx);
  state.viewer_routes.emplace(ViewerReaderRoutes{
      std::move(dispatcher), std::move(clip_tx), state.changes.input_blocked, state.changes.blackout_active,
      RelayReaderPolicy{args.policy.allow_input_blocking, args.policy.allow_blackout, args.policy.allow_clipboard,
                        args.policy.allow_file_transfer, args.policy.restrict_file_transfer_to_home},
      env.session_user_home ? env.session_user_home(args.agent.session_id) : std::nullopt, env.blocking_pool,
      env.power_actions ? env.power_actions : stand_in_power_actions()});
  // Audio: the agent's packets reach the session's channel through the audio sink, and the
  // fan-out copies them to each viewer's audio writer.
  auto [fileop_out_tx, fileop_out_rx] = make_fileop_channel();
  state.reader_routes.emplace(AgentReaderRoutes{std::move(fanout_tx), std::move(fileop_out_tx), std::move(keyframe_cache)});
  auto [session_audio_tx, session_audio_rx] = runtime::mpsc_channel<pipe::AudioPacket>(pipe::kAudioSinkCapacity);
  state.audio_sink->lock()->emplace(std::move(session_audio_tx));
  state.audio_sink_filled = true;
  auto [viewer_audio_tx, viewer_audio_rx] = make_viewer_audio_channel();
  state.audio_subscribers->lock()->emplace(kPrimaryViewerId, std::move(viewer_audio_tx));
  return ServeWiring{std::move(clip_rx),          std::move(fanout_rx),        std::move(primary_queue),
                     std::move(control_holder_rx), std::move(fileop_out_rx),    std::move(session_audio_rx),
                     std::move(viewer_audio_rx),   std::move(direct_path)};
}

// ---- the tasks ----

// The primary viewer's relay reader and writer, and the settings the agent is given.
void start_primary_viewer(ServeState& state, ServeWiring& w, transport::BiStream primary, transport::E2eKeys& keys,
                          const RelaySessionArgs& args) {
  state.tasks.start(ServeTask::RelayReader,
                    service_relay_reader(ServiceRelayReaderInputs{
                        .viewer_id = kPrimaryViewerId,
                        .relay_stream = std::move(primary.recv),
                        .cipher = std::move(keys.primary_v2h),
                        .direct_recv = std::move(w.direct_path.receivers.direct_recv),
                        .control_holder = std::move(w.primary_control),
                        .control_broker = state.multi ? std::optional(state.multi->broker_sender()) : std::nullopt,
                        .agent_bound = *state.agent_commands,
                        .video_fanout = state.reader_routes->video_fanout,
                        .routes = *state.viewer_routes,
                    }));
  state.settings.emplace(PushedSettings{args.blackout_window_classes, args.blackout_title_patterns,
                                        args.policy.remove_remote_wallpaper, args.policy.show_remote_cursor,
                                        args.policy.restrict_file_transfer_to_home, args.policy.allow_audio});
  state.push_settings();
  state.changes.audio_capture_on = audio_capture_enabled(*state.settings);
  state.tasks.start(ServeTask::RelayWriter,
                    host_engine::relay_writer(host_engine::RelayWriterArgs{
                        .cipher = std::move(keys.primary_h2v),
                        .fanout = std::move(w.primary_fanout),
                        .relay_stream = std::move(primary.send),
                        .direct_streams = std::move(w.direct_path.receivers.direct_streams),
                        .agent_bound = *state.agent_commands,
                        .primed = nullptr,
                        .viewer_queue = std::move(w.primary_queue),
                        .allow_clipboard = policy_allows(args.policy.allow_clipboard),
                        .allow_file_transfer = policy_allows(args.policy.allow_file_transfer),
                        .stream_info = state.reader_routes->keyframe_cache}));
}

// The agent reader, the viewer's file-operation and audio streams, and the direct-path upgrade.
void start_streams(ServeState& state, ServeWiring& w, ViewerStreams streams, transport::E2eKeys& keys,
                   std::shared_ptr<AgentStateBeforePairing> before_pairing, ipc::PipeReader agent, const RelaySessionArgs& args) {
  state.tasks.start_unwatched(ServeTask::AudioFanout, audio_fanout(std::move(w.session_audio), state.audio_subscribers));
  state.start_agent_reader(std::move(agent), std::move(before_pairing));
  const AgentReaderRoutes& routes = *state.reader_routes;
  // The file-operation stream's one record of split uploads, shared by its reader and writer.
  auto split_acks = std::make_shared<SplitUploadAcks>();
  state.tasks.start_unwatched(ServeTask::FileOpWriter,
                              fileop_writer(FileOpWriterInputs{std::move(streams.fileop.send), std::move(keys.fileop_h2v),
                                                               std::move(w.fileop_out), split_acks}));
  state.tasks.start_unwatched(
      ServeTask::AudioWriter,
      audio_writer(AudioWriterInputs{std::move(streams.audio.send), std::move(keys.audio_h2v), std::move(keys.audio_direct_h2v),
                                     std::move(w.primary_audio), std::move(w.direct_path.receivers.audio)}));
  state.tasks.start_unwatched(
      ServeTask::FileOpReader,
      fileop_reader(FileOpReaderInputs{std::move(streams.fileop.recv), std::move(keys.fileop_v2h), *state.agent_commands,
                                       routes.fileop_out,
                                       FileOpPolicy{args.policy.allow_file_transfer, args.policy.allow_clipboard},
                                       std::move(split_acks)}));
  state.tasks.start_unwatched(ServeTask::FileOpPressure, pressure_forwarder(routes.video_fanout, routes.fileop_out));
  if (w.direct_path.task) state.tasks.start_unwatched(ServeTask::DirectPath, std::move(*w.direct_path.task));
  state.unread_audio.emplace(std::move(streams.audio.recv));
}

// The clip bridge, when the session has one: it carries the viewers' file lists to the user's
// clipboard. Without it the lists stay unread until the end.
void start_clip_bridge(ServeState& state, ServeWiring& w, const RelaySessionEnv& env) {
  try {
    const auto own_exe = env.service_exe ? env.service_exe : std::function<std::filesystem::path()>(current_exe);
    std::filesystem::path program = spawn::sibling_exe_path(kClipBridgeProgram, own_exe);
    if (env.clip_bridge_host) {
      clip_bridge::ClipBridgeInputs inputs{env.clip_bridge_host,
                                           env.blocking_pool,
                                           std::move(program),
                                           state.reader_routes->video_fanout,
                                           std::move(w.file_lists),
                                           env.clip_bridge_host->sessions()->active_console_session()};
      state.tasks.start_unwatched(ServeTask::ClipBridge, clip_bridge_supervisor_task(std::move(inputs)));
      return;
    }
  } catch (const std::exception& e) {
    // The commands stay unread until the end: file lists from the viewer go nowhere.
    BV_LOG_WARN(kSessionLogTarget, "could not locate brimvale-clip-bridge.exe; clipboard file-copy disabled this session",
                log::error_field("error", e));
  }
  state.unread_file_lists.emplace(std::move(w.file_lists));
}

// With several viewers: the loop that admits the collaborating ones.
void start_admission(ServeState& state, const Paired& paired, const RelaySessionArgs& args, const RelaySessionEnv& env) {
  if (args.multi_viewer && !paired.pairing.assigned_code) {
    BV_LOG_WARN(kSessionLogTarget, "multi-viewer enabled but no assigned code yet; skipping admission");
    return;
  }
  if (!state.multi) return;
  BV_LOG_INFO(kSessionLogTarget, "multi-viewer enabled: starting admission loop for collaborating viewers",
              log::field("code", paired.pairing.assigned_code->as_text()), log::field("max_extra", kMaxExtraViewers));
  state.multi->start_admission(AdmissionInputs{SpectatorSessionShared{
      .registration = SpectatorRegistration{.relay_addr = args.relay_addr,
                                            .relay_tls_fingerprint = args.relay_tls_fingerprint,
                                            .password = args.password,
                                            .owner_device_id = args.owner_device_id,
                                            .code_mode_access = args.code_mode_access,
                                            .shared_code = *paired.pairing.assigned_code,
                                            .computer_name = env.computer_name,
                                            .host_fingerprint = env.host_fingerprint,
                                            .interfaces = env.interfaces},
      .shutdown = env.shutdown,
      .video_fanout = state.reader_routes->video_fanout,
      .agent_bound = *state.agent_commands,
      .control_holder = *state.control_holder,
      .viewer_names = paired.viewer_names,
      .viewer_registry = state.viewer_registry,
      .control_broker = std::nullopt,  // the admission's own
      .collaborator_count = state.collaborator_count,
      .keyframe_cache = state.reader_routes->keyframe_cache,
      .reader = *state.viewer_routes,
      .audio_subscribers = state.audio_subscribers,
  }});
}

// Pairs, asks the agent first, sets the session up while the agent works, then serves the viewer
// until the session ends; throws the session's failure.
asio::awaitable<void> serve(RelayLink& link, RelaySessionArgs& args, RelaySessionEnv& env,
                                          ServeState& state, std::optional<proto::SessionCode>& code) {
  std::optional<Paired> paired = co_await pair_then_ask(link, args, env, state, code);
  if (!paired) co_return;
  transport::E2eKeys keys = link.finish_handshake(paired->pairing.viewer_public);
  ViewerStreams streams = co_await link.open_viewer_streams();
  ServeWiring wiring = wire_session(state, *paired, link, args, env);
  start_primary_viewer(state, wiring, std::move(link.relay().primary), keys, args);
  start_streams(state, wiring, std::move(streams), keys, std::move(paired->before_pairing), std::move(args.agent.reader),
                args);
  BV_LOG_INFO(kSessionLogTarget,
              "brokering session — agent ↔ relay (4-task v52, with rotation; P2P probe armed; file-op stream up)");
  start_clip_bridge(state, wiring, env);
  start_admission(state, *paired, args, env);
  if (const std::exception_ptr failure = co_await wait_for_the_end(state, args, env)) std::rethrow_exception(failure);
}

}  // namespace

asio::awaitable<std::optional<proto::SessionCode>> pair_and_serve(RelayLink& link, RelaySessionArgs args,
                                                                  RelaySessionEnv env) {
  ServeState state(co_await asio::this_coro::executor, env);
  std::optional<proto::SessionCode> code;
  const std::exception_ptr failure = co_await runtime::failure_of(serve(link, args, env, state, code));
  // However the session left (StopSession's cancellation included), it ends the one way.
  co_await runtime::accept_cancellation();
  co_await state.end();
  if (failure) std::rethrow_exception(failure);
  co_return code;
}

}  // namespace brimvale::host_service::win::session
