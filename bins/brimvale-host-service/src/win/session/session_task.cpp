#include "win/session/session_task.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/password.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/channel_end.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/runtime/supervisor.hpp"
#include "brimvale/transport/quic_pinning.hpp"
#include "win/session/rearm.hpp"
#include "win/session/relay_refresh.hpp"

namespace asio = boost::asio;

namespace brimvale::host_service::win::session {
namespace {

using SessionOutcome = runtime::Attempt<std::optional<proto::SessionCode>>;

// ---- waits ----

// Ends once the epoch differs from `start` (or its cell is gone). Values are compared, not
// versions, so a bump that came after `start` was read and before this wait is not lost.
asio::awaitable<void> epoch_moved(runtime::WatchReceiver<std::uint64_t>& epoch, std::uint64_t start) {
  co_await epoch.wait_for([start](const std::uint64_t& value) { return value != start; });
}

// Parks a declined or anonymous attempt until the epoch moves or, when `retry` is set, until it
// is due again. False on shutdown.
asio::awaitable<bool> park_attempt(SessionTaskArgs& args, runtime::WatchReceiver<std::uint64_t>& epoch,
                                   std::uint64_t start, std::optional<asio::awaitable<void>> retry) {
  if (!retry) co_return co_await runtime::until_shutdown(args.shutdown, epoch_moved(epoch, start));
  const std::optional<bool> parked =
      co_await runtime::until_shutdown(args.shutdown, runtime::until(epoch_moved(epoch, start), std::move(*retry)));
  co_return parked.has_value();
}

// ---- small helpers ----

// A tri-state flag as the byte the request carries: 0 false, 1 true, 2 unset.
int raw_flag(const TriState& flag) { return flag ? (*flag ? 1 : 0) : 2; }


// After a normal end with the password rotation policy: a new stored password for the next
// self-init, on a provisioned host only. Under the state file's lock from load to save.
asio::awaitable<void> rotate_stored_password(StateFile& state) {
  auto guard = co_await state.lock().lock();
  ServiceState current;
  try {
    current = state.load();
  } catch (const std::exception& e) {
    BV_LOG_WARN(kSessionLogTarget, "rotate-on-disconnect: state load failed; keeping previous password",
                log::error_field("error", e));
    co_return;
  }
  if (!current.device_credential) co_return;
  current.pairing_password = host_engine::generate_password();
  try {
    state.save(current);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kSessionLogTarget,
                "rotate-on-disconnect: failed to persist new password — next try_self_init will reuse the old one",
                log::error_field("error", e));
    co_return;
  }
  BV_LOG_INFO(kSessionLogTarget, "rotate-on-disconnect: persisted fresh password; next try_self_init will re-register with it");
}

// After a pin failure: the conductor's current relay for the request copy.
asio::awaitable<void> refresh_relay(const ConductorAccess& access, CodeSessionRequest& copy) {
  auto refreshed = co_await runtime::attempt(refresh_relay_assignment(access));
  if (refreshed.error) {
    BV_LOG_WARN(kSessionLogTarget, "TLS fingerprint mismatch — conductor refresh failed; will keep retrying",
                log::error_field("error", refreshed.error));
    co_return;
  }
  if (!*refreshed.value) {
    BV_LOG_WARN(kSessionLogTarget,
                "TLS fingerprint mismatch — refresh returned None; will keep retrying with stale fingerprint");
    co_return;
  }
  RelayAssignment& assignment = **refreshed.value;
  BV_LOG_INFO(kSessionLogTarget, "TLS fingerprint mismatch — refreshed from conductor",
              log::field("new_relay_addr", assignment.relay_addr),
              log::field("new_fingerprint",
                         assignment.tls_fingerprint.value_or("(unchanged, conductor returned None)")),
              log::field("prev_fingerprint", copy.relay_tls_fingerprint.value_or("(was None)")));
  copy.relay_addr = std::move(assignment.relay_addr);
  if (assignment.tls_fingerprint) copy.relay_tls_fingerprint = std::move(assignment.tls_fingerprint);
}

RelaySessionArgs relay_args(const CodeSessionRequest& request, AgentConnection agent) {
  return RelaySessionArgs{
      .relay_addr = request.relay_addr,
      .relay_tls_fingerprint = request.relay_tls_fingerprint,
      .desired_code = request.desired_code,
      .password = request.password,
      .owner_device_id = request.owner_device_id,
      .code_mode_access = request.code_mode_access,
      .blackout_window_classes = request.blackout_window_classes,
      .blackout_title_patterns = request.blackout_title_patterns,
      .policy = SessionPolicy{request.remove_remote_wallpaper, request.show_remote_cursor,
                              request.allow_input_blocking, request.allow_audio, request.allow_blackout,
                              request.allow_clipboard, request.allow_file_transfer,
                              request.restrict_file_transfer_to_home},
      .lock_host_on_disconnect = request.lock_host_on_disconnect == true,
      .multi_viewer = request.multi_viewer == true,
      .agent = std::move(agent),
  };
}

// The request of an attempt with its source: the desk app's, or one self-init built.
struct AttemptRequest {
  std::optional<CodeSessionRequest> request;
  std::string_view source = kSourceDesk;
};

// Takes the desk app's request, or builds one by self-init. None on shutdown.
asio::awaitable<std::optional<AttemptRequest>> take_request(SessionTaskArgs& args, const SessionTaskOptions& options) {
  AttemptRequest taken{take_code_request(*args.hub.code_request), kSourceDesk};
  if (taken.request) {
    // A blank password would let anyone who knows the code pair: use a fresh one instead.
    if (is_blank_password(taken.request->password)) {
      taken.request->password = host_engine::generate_password();
      BV_LOG_INFO(kSessionLogTarget, "code-mode request carried a blank password; using a generated one for this session");
    }
    co_return taken;
  }
  taken.source = kSourceSelfInit;
  // Self-init ends quietly when stopped (it logs its failed request and builds nothing).
  std::optional<std::optional<CodeSessionRequest>> built = co_await runtime::until_shutdown(
      args.shutdown, runtime::throw_when_stopped(try_self_init(options.conductor, args.applied_policy_hash)));
  if (!built) co_return std::nullopt;
  taken.request = std::move(*built);
  co_return taken;
}

// Without a request: parks until the desk app asks (or, on a provisioned host whose self-init was
// declined, until it is due again). False on shutdown.
asio::awaitable<bool> park_without_request(SessionTaskArgs& args, const SessionTaskOptions& options,
                                           runtime::WatchReceiver<std::uint64_t>& epoch, std::uint64_t start) {
  bool provisioned = false;
  try {
    provisioned = options.conductor.state->load().device_credential.has_value();
  } catch (const std::exception&) {
    provisioned = false;
  }
  if (provisioned) {
    BV_LOG_INFO(kSessionLogTarget, "session_task: self-init declined (conductor unreachable); retrying shortly");
    co_return co_await park_attempt(args, epoch, start, options.sleep(kSelfInitRetryDelay));
  }
  BV_LOG_INFO(kSessionLogTarget,
              "session_task: host is anonymous (unprovisioned); parking idle (holding agent) until a code "
              "session is requested");
  co_return co_await park_attempt(args, epoch, start, std::nullopt);
}

// One relay session, run as a task of its own: a StopSession (the epoch moved) stops it and
// still waits for its end. None when it was stopped.
asio::awaitable<std::optional<SessionOutcome>> drive_relay_session(SessionTaskArgs& args, const SessionTaskOptions& options,
                                                                   const CodeSessionRequest& request, AgentConnection agent,
                                                                   runtime::WatchReceiver<std::uint64_t>& epoch,
                                                                   std::uint64_t start) {
  RelaySessionEnv env{
      .agent_channel = &args.agent_channel,
      .shutdown = args.shutdown,
      .host_status = args.host_status,
      .code_events = args.hub.code_events,
      .code_state = args.hub.code_state,
      .computer_name = options.computer_name,
      .host_fingerprint = options.host_fingerprint,
      .blocking_pool = options.blocking_pool,
      .power_actions = options.power_actions,
      .audio_sink = options.audio_sink,
      .clip_bridge_host = options.clip_bridge_host,
      .spawn_input_dispatcher = options.spawn_input_dispatcher,
  };
  runtime::ScopedTask<std::optional<proto::SessionCode>> session(runtime::spawn(
      co_await asio::this_coro::executor, options.run_relay_session(relay_args(request, std::move(agent)), std::move(env))));
  runtime::Attempt<std::optional<std::optional<proto::SessionCode>>> ran =
      co_await runtime::attempt(runtime::until(epoch_moved(epoch, start), session.join()));
  if (ran && !*ran.value) {
    // Stopped (by the desk app, or a policy change): abandoned, neither rotated nor re-armed.
    BV_LOG_INFO(kSessionLogTarget, "StopSession received; aborting in-flight session", log::field("auth_is_code", true));
    session.abort();
    (void)co_await runtime::failure_of(session.join());  // the session's own end
    co_return std::nullopt;
  }
  SessionOutcome outcome;
  if (ran) {
    outcome.value.emplace(std::move(**ran.value));
  } else {
    outcome.error = ran.error;
  }
  co_return outcome;
}

// After a failed session: the relay refreshed on a pin failure, the slot re-armed, the pause.
// False on shutdown.
asio::awaitable<bool> after_failure(SessionTaskArgs& args, const SessionTaskOptions& options, const SessionOutcome& outcome,
                                    std::optional<CodeSessionRequest>& copy) {
  BV_LOG_WARN(kSessionLogTarget, "session failed; will retry on next agent", log::error_field("error", outcome.error));
  if (transport::is_fingerprint_mismatch(outcome.error)) co_await refresh_relay(options.conductor, *copy);
  publish_code_state(args.hub.code_events, *args.hub.code_state, code_event::Error{own_text(outcome.error)});
  publish_code_state(args.hub.code_events, *args.hub.code_state, code_event::Reconnecting{});
  rearm_code_mode_slot(*args.hub.code_request, copy, std::nullopt);
  co_return co_await runtime::until_shutdown(args.shutdown, options.sleep(kSessionRestartDelay));
}

// After a normal end: the post-session policy (password rotation, or the slot re-armed).
asio::awaitable<void> after_end(SessionTaskArgs& args, const SessionTaskOptions& options, const CodeSessionRequest& request,
                                const std::optional<CodeSessionRequest>& copy, const std::optional<proto::SessionCode>& code) {
  BV_LOG_INFO(kSessionLogTarget, "session ended; awaiting next agent");
  const bool rotate_password = request.rotate_password_on_disconnect == true;
  const bool rotate_code = request.rotate_code_on_disconnect == true;
  const bool should_rotate = rotate_password || rotate_code;
  BV_LOG_INFO(kSessionLogTarget, "DIAG post-session decision", log::field("rotate_pw_on_disconnect", rotate_password),
              log::field("rotate_code_on_disconnect", rotate_code), log::field("should_rotate", should_rotate));
  if (!should_rotate) {
    publish_code_state(args.hub.code_events, *args.hub.code_state, code_event::Reconnecting{});
    rearm_code_mode_slot(*args.hub.code_request, copy, code);
    co_return;
  }
  if (rotate_password) co_await rotate_stored_password(*options.conductor.state);
  if (rotate_code && !rotate_password) {
    BV_LOG_WARN(kSessionLogTarget,
                "rotate_code_on_disconnect=true but no password rotation policy set; code rotation alone is not "
                "yet implemented (needs /devices/self/rotate-public-id endpoint)");
  }
  publish_code_state(args.hub.code_events, *args.hub.code_state, code_event::Idle{});
}

// What an attempt leaves the loop to do.
enum class Next { Attempt, End };

// One attempt with an agent: a request taken or built, one relay session, and what follows it.
asio::awaitable<Next> one_attempt(SessionTaskArgs& args, const SessionTaskOptions& options, AgentConnection agent) {
  std::optional<AttemptRequest> taken = co_await take_request(args, options);
  if (!taken) co_return Next::End;
  // Settle the attempt: from here on a bump of the epoch concerns this attempt.
  std::optional<CodeSessionRequest> copy = taken->request;
  runtime::WatchReceiver<std::uint64_t> epoch = args.cancel_epoch;
  const std::uint64_t start = epoch.borrow_and_update();
  if (!taken->request) {
    // The held agent goes; the next attempt starts with a fresh one.
    co_return co_await park_without_request(args, options, epoch, start) ? Next::Attempt : Next::End;
  }
  const CodeSessionRequest& request = *taken->request;
  BV_LOG_INFO(kSessionLogTarget, "DIAG driving code-mode session", log::field("source", taken->source),
              log::field("rotate_pw_raw", raw_flag(request.rotate_password_on_disconnect)),
              log::field("rotate_code_raw", raw_flag(request.rotate_code_on_disconnect)),
              log::field("lock_raw", raw_flag(request.lock_host_on_disconnect)));
  {
    auto guard = args.hub.code_state->lock();
    if (!guard.poisoned()) guard->password = request.password;
  }
  publish_code_state(args.hub.code_events, *args.hub.code_state, code_event::Connecting{});
  const std::optional<SessionOutcome> outcome =
      co_await drive_relay_session(args, options, request, std::move(agent), epoch, start);
  if (!outcome) {
    publish_code_state(args.hub.code_events, *args.hub.code_state, code_event::Idle{});
    co_return Next::Attempt;
  }
  if (outcome->error) co_return co_await after_failure(args, options, *outcome, copy) ? Next::Attempt : Next::End;
  co_await after_end(args, options, request, copy, *outcome->value);
  co_return Next::Attempt;
}

}  // namespace

asio::awaitable<void> session_task(SessionTaskArgs args, SessionTaskOptions options) {
  // The task only reads the epoch; holding a sender would hide the cell's end from its receivers.
  runtime::done_sending(std::move(args.hub.cancel_epoch));
  BV_LOG_INFO(kSessionLogTarget, "session task started");
  for (;;) {
    if (runtime::shutdown_requested(args.shutdown)) co_return;
    // Written whether or not anyone reads it now: a later subscriber sees the latest value.
    args.host_status.send(HostStatus{});
    std::optional<std::optional<AgentConnection>> agent =
        co_await runtime::until_shutdown(args.shutdown, args.agent_channel.recv());
    if (!agent) co_return;
    if (!*agent) {
      BV_LOG_WARN(kSessionLogTarget, "agent channel closed; session task exiting");
      co_return;
    }
    const std::uint32_t session_wts = (*agent)->session_id;
    BV_LOG_INFO(kSessionLogTarget, "agent connected; starting session", log::field("session_wts", session_wts));
    args.host_status.send(HostStatus{session_wts, false, false});
    if (co_await one_attempt(args, options, std::move(**agent)) == Next::End) co_return;
  }
}

}  // namespace brimvale::host_service::win::session
