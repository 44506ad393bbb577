#include "win/session/session_task.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <random>
#include <utility>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/password.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/transport/quic_pinning.hpp"
#include "win/session/rearm.hpp"
#include "win/session/relay_refresh.hpp"

namespace asio = boost::asio;

namespace brimvale::host_service::win::session {
namespace {

using SessionOutcome = runtime::Attempt<std::optional<proto::SessionCode>>;

// ---- races ----

std::size_t session_task_random_below(std::size_t n) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

// Runs the branches at once: the first to end wins, the others are cancelled and awaited
// (so whatever they refer to may live on the caller's frame). The branch started first,
// which wins when several are ready together, is drawn at random each time, so that no
// event starves another. Returns the winner's position; rethrows the winner's exception.
asio::awaitable<std::size_t> session_task_race(std::vector<asio::awaitable<void>> branches) {
  const std::size_t n = branches.size();
  const std::size_t first = session_task_random_below(n);
  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ops.push_back(asio::co_spawn(executor, std::move(branches[(first + i) % n]), asio::deferred));
  }
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  const std::size_t winner = order.front();
  if (errors[winner]) std::rethrow_exception(errors[winner]);
  co_return (first + winner) % n;
}

asio::awaitable<void> session_task_shutdown_branch(runtime::WatchReceiver<bool>* shutdown) {
  co_await runtime::wait_shutdown(*shutdown);
}

asio::awaitable<void> session_task_agent_branch(runtime::MpscReceiver<AgentConnection>* channel,
                                                std::optional<AgentConnection>* out) {
  *out = co_await channel->recv();
}

// Ends once the epoch differs from `start` (or its cell is gone). Values are compared, not
// versions, so a bump that came after `start` was read and before this wait is not lost.
asio::awaitable<void> session_task_epoch_branch(runtime::WatchReceiver<std::uint64_t>* epoch, std::uint64_t start) {
  co_await epoch->wait_for([start](const std::uint64_t& value) { return value != start; });
}

asio::awaitable<void> session_task_sleep_branch(SleepFor sleep, std::chrono::steady_clock::duration delay) {
  co_await sleep(delay);
}

asio::awaitable<void> session_task_relay_branch(asio::awaitable<std::optional<proto::SessionCode>> session,
                                                SessionOutcome* out) {
  *out = co_await runtime::attempt(std::move(session));
}

asio::awaitable<void> session_task_self_init_branch(ConductorAccess access, AppliedPolicyHash applied_policy_hash,
                                                    std::optional<CodeSessionRequest>* out) {
  *out = co_await try_self_init(std::move(access), std::move(applied_policy_hash));
}

// ---- small helpers ----

// A tri-state flag as the byte the request carries: 0 false, 1 true, 2 unset.
int session_task_raw_flag(const TriState& flag) { return flag ? (*flag ? 1 : 0) : 2; }


// After a normal end with the password rotation policy: a new stored password for the next
// self-init, on a provisioned host only. Under the state file's lock from load to save.
asio::awaitable<void> session_task_rotate_password(StateFile& state) {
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
asio::awaitable<void> session_task_refresh_relay(const ConductorAccess& access, CodeSessionRequest& copy) {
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

RelaySessionArgs session_task_relay_args(const CodeSessionRequest& request, AgentConnection agent) {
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

}  // namespace

asio::awaitable<void> steady_sleep(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> session_task(SessionTaskArgs args, SessionTaskOptions options) {
  // The task only reads the epoch; holding a sender would hide the cell's end from its receivers.
  { auto drop_epoch_sender = std::move(args.hub.cancel_epoch); }
  auto& hub = args.hub;
  BV_LOG_INFO(kSessionLogTarget, "session task started");

  for (;;) {
    if (args.shutdown.borrow()) co_return;
    // Written whether or not anyone reads it now: a later subscriber sees the latest value.
    args.host_status.send(HostStatus{});

    // Wait for an agent connection.
    std::optional<AgentConnection> agent;
    {
      std::vector<asio::awaitable<void>> branches;
      branches.push_back(session_task_shutdown_branch(&args.shutdown));
      branches.push_back(session_task_agent_branch(&args.agent_channel, &agent));
      if (co_await session_task_race(std::move(branches)) == 0) co_return;
    }
    if (!agent) {
      BV_LOG_WARN(kSessionLogTarget, "agent channel closed; session task exiting");
      co_return;
    }
    const std::uint32_t session_wts = agent->session_id;
    BV_LOG_INFO(kSessionLogTarget, "agent connected; starting session", log::field("session_wts", session_wts));
    args.host_status.send(HostStatus{session_wts, false, false});

    // Take the request, or build one.
    std::optional<CodeSessionRequest> request = take_code_request(*hub.code_request);
    std::string_view source = kSourceDesk;
    if (request) {
      // A blank password would let anyone who knows the code pair: use a fresh one instead.
      if (is_blank_password(request->password)) {
        request->password = host_engine::generate_password();
        BV_LOG_INFO(kSessionLogTarget, "code-mode request carried a blank password; using a generated one for this session");
      }
    } else {
      source = kSourceSelfInit;
      std::vector<asio::awaitable<void>> branches;
      branches.push_back(session_task_shutdown_branch(&args.shutdown));
      branches.push_back(session_task_self_init_branch(options.conductor, args.applied_policy_hash, &request));
      if (co_await session_task_race(std::move(branches)) == 0) co_return;
    }

    // Settle the attempt: from here on a bump of the epoch concerns this attempt.
    std::optional<CodeSessionRequest> copy = request;
    runtime::WatchReceiver<std::uint64_t> epoch = args.cancel_epoch;
    const std::uint64_t start_epoch = epoch.borrow_and_update();

    if (!request) {
      bool provisioned = false;
      try {
        provisioned = options.conductor.state->load().device_credential.has_value();
      } catch (const std::exception&) {
        provisioned = false;
      }
      std::vector<asio::awaitable<void>> branches;
      branches.push_back(session_task_shutdown_branch(&args.shutdown));
      branches.push_back(session_task_epoch_branch(&epoch, start_epoch));
      if (provisioned) {
        BV_LOG_INFO(kSessionLogTarget, "session_task: self-init declined (conductor unreachable); retrying shortly");
        branches.push_back(session_task_sleep_branch(options.sleep, kSelfInitRetryDelay));
      } else {
        BV_LOG_INFO(kSessionLogTarget,
                    "session_task: host is anonymous (unprovisioned); parking idle (holding agent) until a code "
                    "session is requested");
      }
      if (co_await session_task_race(std::move(branches)) == 0) co_return;
      continue;  // the held agent goes; the next attempt starts with a fresh one
    }

    // Drive one relay session.
    BV_LOG_INFO(kSessionLogTarget, "DIAG driving code-mode session", log::field("source", source),
                log::field("rotate_pw_raw", session_task_raw_flag(request->rotate_password_on_disconnect)),
                log::field("rotate_code_raw", session_task_raw_flag(request->rotate_code_on_disconnect)),
                log::field("lock_raw", session_task_raw_flag(request->lock_host_on_disconnect)));
    const bool rotate_password = request->rotate_password_on_disconnect == true;
    const bool rotate_code = request->rotate_code_on_disconnect == true;
    {
      auto guard = hub.code_state->lock();
      if (!guard.poisoned()) guard->password = request->password;
    }
    publish_code_state(hub.code_events, *hub.code_state, code_event::Connecting{});

    RelaySessionEnv env{
        .agent_channel = &args.agent_channel,
        .shutdown = args.shutdown,
        .host_status = args.host_status,
        .code_events = hub.code_events,
        .code_state = hub.code_state,
        .computer_name = options.computer_name,
        .host_fingerprint = options.host_fingerprint,
        .blocking_pool = options.blocking_pool,
        .power_actions = options.power_actions,
        .audio_sink = options.audio_sink,
        .clip_bridge_host = options.clip_bridge_host,
        .spawn_input_dispatcher = options.spawn_input_dispatcher,
    };
    SessionOutcome outcome;
    std::size_t winner = 0;
    {
      std::vector<asio::awaitable<void>> branches;
      branches.push_back(session_task_relay_branch(
          options.run_relay_session(session_task_relay_args(*request, std::move(*agent)), std::move(env)), &outcome));
      branches.push_back(session_task_epoch_branch(&epoch, start_epoch));
      agent.reset();
      winner = co_await session_task_race(std::move(branches));
    }

    if (winner == 1) {
      // Stopped (by the desk app, or a policy change): abandoned, neither rotated nor re-armed.
      BV_LOG_INFO(kSessionLogTarget, "StopSession received; aborting in-flight session", log::field("auth_is_code", true));
      publish_code_state(hub.code_events, *hub.code_state, code_event::Idle{});
      continue;
    }

    if (outcome.error) {
      BV_LOG_WARN(kSessionLogTarget, "session failed; will retry on next agent", log::error_field("error", outcome.error));
      if (transport::is_fingerprint_mismatch(outcome.error)) {
        co_await session_task_refresh_relay(options.conductor, *copy);
      }
      publish_code_state(hub.code_events, *hub.code_state, code_event::Error{own_text(outcome.error)});
      publish_code_state(hub.code_events, *hub.code_state, code_event::Reconnecting{});
      rearm_code_mode_slot(*hub.code_request, copy, std::nullopt);
      std::vector<asio::awaitable<void>> branches;
      branches.push_back(session_task_shutdown_branch(&args.shutdown));
      branches.push_back(session_task_sleep_branch(options.sleep, kSessionRestartDelay));
      if (co_await session_task_race(std::move(branches)) == 0) co_return;
      continue;
    }

    const std::optional<proto::SessionCode> code = *outcome.value;
    BV_LOG_INFO(kSessionLogTarget, "session ended; awaiting next agent");
    const bool should_rotate = rotate_password || rotate_code;
    BV_LOG_INFO(kSessionLogTarget, "DIAG post-session decision", log::field("rotate_pw_on_disconnect", rotate_password),
                log::field("rotate_code_on_disconnect", rotate_code), log::field("should_rotate", should_rotate));
    if (should_rotate) {
      if (rotate_password) co_await session_task_rotate_password(*options.conductor.state);
      if (rotate_code && !rotate_password) {
        BV_LOG_WARN(kSessionLogTarget,
                    "rotate_code_on_disconnect=true but no password rotation policy set; code rotation alone is not "
                    "yet implemented (needs /devices/self/rotate-public-id endpoint)");
      }
      publish_code_state(hub.code_events, *hub.code_state, code_event::Idle{});
    } else {
      publish_code_state(hub.code_events, *hub.code_state, code_event::Reconnecting{});
      rearm_code_mode_slot(*hub.code_request, copy, code);
    }
  }
}

}  // namespace brimvale::host_service::win::session
