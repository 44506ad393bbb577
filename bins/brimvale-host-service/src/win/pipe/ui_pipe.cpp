#include "win/pipe/ui_pipe.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "brimvale/logging/logging.hpp"
#include "brimvale/base/overloaded.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/tables/ui.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/mpsc.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "win/pipe/accept_loop.hpp"
#include "brimvale/ipc/pipe_io.hpp"
#include "win/pipe/pipe_log.hpp"
#include "win/pipe/ui_config.hpp"

namespace brimvale::host_service::win::pipe {

namespace asio = boost::asio;
using ipc::decode_pipe_json;
using ipc::kUiPipeName;
using ipc::make_shared_pipe;
using ipc::PipeReader;
using ipc::PipeWriter;
using ipc::read_hello;
using ipc::read_pipe_frame;
using ipc::SharedPipe;
using ipc::write_hello_ack;
using ipc::write_ui_event;
using proto::UiEvent;
using session::CodeSessionEvent;

namespace {

// What the serving loop waits for: the reader task's requests (or the end of the incoming
// stream) and the event pump's code-session events, merged in arrival order, one at a time.
namespace incoming {
struct Request {
  proto::UiBound request;
  // The bytes its frame took of the account's budget, held until it has been handled.
  std::shared_ptr<ipc::FrameBytes> bytes;
};
struct ReadEnded {
  std::string error;
};
struct Event {
  CodeSessionEvent event;
};
struct Lagged {
  std::uint64_t missed = 0;
};
struct EventsClosed {};
}  // namespace incoming
using Incoming =
    std::variant<incoming::Request, incoming::ReadEnded, incoming::Event, incoming::Lagged, incoming::EventsClosed>;

// Reads request frames until the stream ends or a frame cannot be read; a frame whose bytes
// have begun to arrive is completed here, whatever the serving loop is doing meanwhile. Each
// frame's bytes are taken from `budget` (none: unbounded) as they arrive.
asio::awaitable<void> read_requests(PipeReader reader, runtime::MpscSender<Incoming> inbox,
                                    std::shared_ptr<ipc::FrameBudget> budget) {
  for (;;) {
    std::optional<Incoming> item;
    try {
      ipc::FrameBytes taken(budget);
      const Bytes body = co_await read_pipe_frame(reader, taken);
      item = incoming::Request{decode_pipe_json<proto::UiBound>(body),
                               std::make_shared<ipc::FrameBytes>(std::move(taken))};
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      item = incoming::ReadEnded{describe(e)};
    } catch (const std::exception& e) {
      item = incoming::ReadEnded{describe(e)};
    }
    const bool ended = std::holds_alternative<incoming::ReadEnded>(*item);
    if (!co_await inbox.send(std::move(*item)) || ended) co_return;
  }
}

asio::awaitable<void> pump_events(runtime::BroadcastReceiver<CodeSessionEvent> events,
                                  runtime::MpscSender<Incoming> inbox) {
  for (;;) {
    auto received = co_await events.recv();
    Incoming item = std::visit(Overloaded{
                                   [](CodeSessionEvent& e) -> Incoming { return incoming::Event{std::move(e)}; },
                                   [](runtime::Lagged& l) -> Incoming { return incoming::Lagged{l.skipped}; },
                                   [](runtime::Closed&) -> Incoming { return incoming::EventsClosed{}; },
                               },
                               received);
    const bool closed = std::holds_alternative<incoming::EventsClosed>(item);
    if (!co_await inbox.send(std::move(item)) || closed) co_return;
  }
}

void log_peer_refused(const platform::PeerCredentials& peer) {
  BV_LOG_WARN(kLogTarget, "pipe peer refused", log::field("pipe", kUiPipeName), log::field("uid", peer.uid),
              log::field("pid", peer.pid));
}

// Whether the policy serves the peer now (the console may have passed to another account
// since the connection was accepted); the refusal is logged.
bool still_served(UiPipeHandles& handles, const platform::PeerCredentials& peer) {
  if (handles.peer_policy->ui_peer_allowed(peer)) return true;
  log_peer_refused(peer);
  return false;
}

// Stops the connection's helper tasks when the serving loop ends, however it ends.
struct AbortOnExit {
  runtime::JoinHandle<void>& reader;
  runtime::JoinHandle<void>& pump;
  ~AbortOnExit() {
    reader.abort();
    pump.abort();
  }
};

proto::ui_event::CodeSessionStatus status_of_snapshot(const session::CodeSessionSnapshot& s) {
  proto::ui_event::CodeSessionStatus status;
  status.status = s.status;
  status.code = s.code;
  status.password = s.password;
  status.message = s.message;
  status.viewer_name = s.viewer_name;
  status.viewer_phone = s.viewer_phone;
  status.viewer_avatar = s.viewer_avatar;
  return status;
}

// The snapshot for a freshly connected desk app: false when the connection must end.
asio::awaitable<bool> push_snapshot(PipeWriter& writer, session::CodeStateCell& code_state) {
  std::optional<session::CodeSessionSnapshot> snapshot;
  {
    auto guard = code_state.lock();
    if (guard.poisoned()) {
      BV_LOG_WARN(kLogTarget, "code_state mutex poisoned; skipping snapshot push");
    } else {
      snapshot = *guard;
      if (snapshot->password) log::add_secret(*snapshot->password);
    }
  }
  // An idle snapshot with neither code nor message has nothing to tell (a password alone does not).
  if (!snapshot || (snapshot->status == proto::CodeSessionPhase::Idle && !snapshot->code && !snapshot->message)) {
    co_return true;
  }
  BV_LOG_DEBUG(kLogTarget, "pushing cached code-session snapshot to fresh ui client",
               log::display("phase", proto::debug_form(snapshot->status)),
               log::display("code", proto::debug_form(snapshot->code)),
               log::field("has_password", snapshot->password.has_value()));
  if (auto failure = co_await runtime::failure_of(write_ui_event(writer, UiEvent(status_of_snapshot(*snapshot))))) {
    BV_LOG_DEBUG(kLogTarget, "snapshot write failed; closing", log::error_field("error", failure));
    co_return false;
  }
  co_return true;
}

// The parsed owner, or absent (with a warning) when the text is not a UUID.
std::optional<Uuid> parse_owner(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  try {
    return Uuid::parse(*raw);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kLogTarget, "StartCodeSession.owner_device_id parse failed; ignoring", log::field("raw", *raw),
                log::error_field("error", e));
    return std::nullopt;
  }
}

session::CodeSessionRequest request_of(const proto::ui_bound::StartCodeSession& r, std::optional<Uuid> owner) {
  return session::CodeSessionRequest{
      r.relay_addr,
      r.password,
      r.desired_code,
      owner,
      r.relay_tls_fingerprint,
      r.code_mode_access,
      r.blackout_window_classes,
      r.blackout_title_patterns,
      r.rotate_password_on_disconnect,
      r.rotate_code_on_disconnect,
      r.lock_host_on_disconnect,
      r.remove_remote_wallpaper,
      r.show_remote_cursor,
      r.allow_input_blocking,
      r.allow_audio,
      r.allow_blackout,
      r.allow_clipboard,
      r.allow_file_transfer,
      r.restrict_file_transfer_to_home,
      r.multi_viewer,
  };
}

UiEvent start_code_session(const proto::ui_bound::StartCodeSession& r, UiPipeHandles& handles) {
  log::add_secret(r.password);
  const std::optional<Uuid> owner = parse_owner(r.owner_device_id);
  BV_LOG_INFO(kLogTarget, "DIAG received StartCodeSession", log::display("desired_code", proto::debug_form(r.desired_code)),
              log::field("pw_len", r.password.size()), log::field("relay_addr", r.relay_addr),
              log::display("owner_device_id", proto::debug_form(owner)),
              log::field("has_tls_fp", r.relay_tls_fingerprint.has_value()),
              log::display("rotate_password_on_disconnect", proto::debug_form(r.rotate_password_on_disconnect)),
              log::display("rotate_code_on_disconnect", proto::debug_form(r.rotate_code_on_disconnect)),
              log::display("remove_remote_wallpaper", proto::debug_form(r.remove_remote_wallpaper)),
              log::display("show_remote_cursor", proto::debug_form(r.show_remote_cursor)));

  // A running code-mode session is adopted by the desk app from the snapshot push.
  const auto snapshot = session::read_code_state(*handles.code_state);
  if (snapshot && (snapshot->status != proto::CodeSessionPhase::Idle || snapshot->code)) {
    BV_LOG_INFO(kLogTarget,
                "active code-mode session present; ignoring StartCodeSession (adopt-existing). brimvale-desk will "
                "adopt code+password from the snapshot push that fired on this connection.");
    return UiEvent(proto::ui_event::Pong{});
  }

  session::CodeSessionRequest request = request_of(r, owner);
  auto slot = handles.code_request->lock();
  if (slot.poisoned()) return error_status_reply("code_request mutex poisoned");
  if (slot->has_value()) BV_LOG_INFO(kLogTarget, "replacing existing pending code request");
  *slot = std::move(request);
  // Bumped while the slot is held, so the session task never sees the bump without the request.
  session::bump_cancel_epoch(handles.cancel_epoch);
  return UiEvent(proto::ui_event::Pong{});
}

UiEvent stop_session(UiPipeHandles& handles) {
  reset_code_session(*handles.code_request, handles.cancel_epoch, *handles.code_state);
  BV_LOG_INFO(kLogTarget, "StopSession: drained slot + bumped cancel epoch + cleared snapshot");
  return UiEvent(proto::ui_event::Pong{});
}

UiEvent query_status(UiPipeHandles& handles) {
  const session::HostStatus status = handles.host_status.borrow();
  proto::ui_event::Status reply;
  reply.connected_to_relay = status.connected_to_relay;
  reply.paired_with_viewer = status.paired_with_viewer;
  reply.active_user_session = status.active_user_session;
  return UiEvent(reply);
}

constexpr std::string_view kNotPrivileged =
    "refused: only an administrator or the desk app started by the service may change the machine's provisioning";

// The requests that change provisioning, the conductor URL or the credential.
std::optional<std::string_view> privileged_request_name(const proto::UiBound& request) {
  if (std::holds_alternative<proto::ui_bound::SetMachineConfig>(request)) return "set_machine_config";
  if (std::holds_alternative<proto::ui_bound::ProvisionWithToken>(request)) return "provision_with_token";
  if (std::holds_alternative<proto::ui_bound::ClearProvisioning>(request)) return "clear_provisioning";
  return std::nullopt;
}

}  // namespace

void reset_code_session(session::CodeRequestSlot& code_request, runtime::WatchSender<std::uint64_t>& cancel_epoch,
                        session::CodeStateCell& code_state) {
  {
    auto slot = code_request.lock();
    if (!slot.poisoned()) slot->reset();
  }
  session::bump_cancel_epoch(cancel_epoch);
  auto snapshot = code_state.lock();
  if (!snapshot.poisoned()) {
    snapshot->status = proto::CodeSessionPhase::Idle;
    snapshot->code.reset();
    snapshot->password.reset();
    snapshot->message.reset();
  }
}

proto::ui_event::CodeSessionStatus code_status_for_event(const CodeSessionEvent& event,
                                                         session::CodeStateCell& code_state) {
  std::optional<std::string> code;
  std::optional<std::string> password;
  {
    auto guard = code_state.lock();
    if (!guard.poisoned()) {
      code = guard->code;
      password = guard->password;
    }
  }
  proto::ui_event::CodeSessionStatus status;
  std::visit(Overloaded{
                 [&](const session::code_event::Connecting&) {
                   status.status = proto::CodeSessionPhase::Connecting;
                   status.code = code;
                   status.password = password;
                 },
                 [&](const session::code_event::Waiting& e) {
                   status.status = proto::CodeSessionPhase::Waiting;
                   status.code = e.code;
                   status.password = password;
                   status.rejected_code = e.rejected_code;
                 },
                 [&](const session::code_event::Paired& e) {
                   status.status = proto::CodeSessionPhase::Paired;
                   status.code = code;
                   status.password = password;
                   status.viewer_name = e.viewer_name;
                   status.viewer_phone = e.viewer_phone;
                   status.viewer_avatar = e.viewer_avatar;
                 },
                 [&](const session::code_event::Reconnecting&) {
                   status.status = proto::CodeSessionPhase::Reconnecting;
                   status.code = code;
                   status.password = password;
                 },
                 [&](const session::code_event::Idle&) { status.status = proto::CodeSessionPhase::Idle; },
                 [&](const session::code_event::Error& e) {
                   status.status = proto::CodeSessionPhase::Error;
                   status.code = code;
                   status.password = password;
                   status.message = e.message;
                 },
             },
             event);
  return status;
}

namespace {

// Reads the Hello and answers it: whether the client was accepted. The connection's place
// among those in their handshake is given up once the Hello is decided, before the answer
// goes out (so a client that has its answer finds the place free).
asio::awaitable<bool> handshake(SharedPipe& pipe, std::shared_ptr<void>& in_handshake) {
  const proto::Hello hello = co_await read_hello(pipe.reader);
  const proto::HelloDecision decision = proto::decide_hello(proto::LocalPipe::Ui, hello);
  in_handshake.reset();
  co_await write_hello_ack(pipe.writer, decision.reply);
  co_return decision.accepted();
}

}  // namespace

asio::awaitable<UiEvent> dispatch_ui_request(const proto::UiBound& request, UiPipeHandles& handles,
                                             const platform::PeerCredentials& peer) {
  if (auto name = privileged_request_name(request); name && !handles.peer_policy->ui_peer_privileged(peer)) {
    BV_LOG_WARN(kLogTarget, "ui request refused for this peer", log::display("request", *name),
                log::field("uid", peer.uid), log::field("pid", peer.pid));
    if (std::holds_alternative<proto::ui_bound::ProvisionWithToken>(request)) {
      proto::ui_event::ProvisionResult result;
      result.error = std::string(kNotPrivileged);
      co_return UiEvent(std::move(result));
    }
    co_return error_status_reply(std::string(kNotPrivileged));
  }
  co_return co_await std::visit(
      Overloaded{
          [&](const proto::ui_bound::Ping&) -> asio::awaitable<UiEvent> { co_return UiEvent(proto::ui_event::Pong{}); },
          [&](const proto::ui_bound::QueryStatus&) -> asio::awaitable<UiEvent> { co_return query_status(handles); },
          [&](const proto::ui_bound::StartCodeSession& r) -> asio::awaitable<UiEvent> {
            co_return start_code_session(r, handles);
          },
          [&](const proto::ui_bound::StopSession&) -> asio::awaitable<UiEvent> { co_return stop_session(handles); },
          [&](const proto::ui_bound::SetMachineConfig& r) { return set_machine_config(r, handles); },
          [&](const proto::ui_bound::QueryConfig&) { return query_config(handles); },
          [&](const proto::ui_bound::RotatePassword& r) { return rotate_password(r, handles); },
          [&](const proto::ui_bound::ProvisionWithToken& r) { return provision_with_token(r, handles); },
          [&](const proto::ui_bound::ClearProvisioning&) { return clear_provisioning(handles); },
      },
      static_cast<const proto::UiBound::variant&>(request));
}

asio::awaitable<void> handle_ui_client(platform::PipeHandle connected, platform::PeerCredentials peer,
                                       UiPipeHandles handles,
                                       runtime::BroadcastReceiver<CodeSessionEvent> events,
                                       std::shared_ptr<void> in_handshake) {
  const auto executor = co_await asio::this_coro::executor;
  SharedPipe pipe = make_shared_pipe(executor, std::move(connected), peer);

  bool accepted = false;
  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(executor, handles.handshake_timeout);
    // The handshake's own failure comes back as a value: the select would wrap it.
    auto outcome =
        co_await (runtime::attempt(handshake(pipe, in_handshake)) || deadline.async_wait(asio::use_awaitable));
    // Its place is free once the handshake is over, however it ended.
    in_handshake.reset();
    if (outcome.index() != 0) throw Error(handshake_timeout_text(handles.handshake_timeout));
    auto& done = std::get<0>(outcome);
    if (!done) std::rethrow_exception(done.error);
    accepted = *done.value;
  }
  if (!accepted) co_return;
  BV_LOG_DEBUG(kLogTarget, "ui client connected");

  // Asked again before anything is sent: the code and password go only to a peer served now.
  if (!still_served(handles, peer)) co_return;
  if (!co_await push_snapshot(pipe.writer, *handles.code_state)) co_return;

  auto budget = handles.frame_bytes ? handles.frame_bytes->budget_of(peer.uid) : nullptr;
  auto [inbox_tx, inbox] = runtime::mpsc_channel<Incoming>(1);
  auto reader = runtime::spawn(executor, read_requests(std::move(pipe.reader), inbox_tx, std::move(budget)));
  auto pump = runtime::spawn(executor, pump_events(std::move(events), std::move(inbox_tx)));
  AbortOnExit stop_helpers{reader, pump};

  for (;;) {
    std::optional<Incoming> item = co_await inbox.recv();
    if (!item) co_return;  // both helpers gone; cannot happen without one of the ends below

    if (auto* request = std::get_if<incoming::Request>(&*item)) {
      // A peer no longer served neither reaches the hub nor hears the answer.
      if (!still_served(handles, peer)) co_return;
      const UiEvent reply = co_await dispatch_ui_request(request->request, handles, peer);
      if (!still_served(handles, peer)) co_return;
      if (auto failure = co_await runtime::failure_of(write_ui_event(pipe.writer, reply))) {
        BV_LOG_DEBUG(kLogTarget, "ui write failed; closing", log::error_field("error", failure));
        co_return;
      }
    } else if (auto* ended = std::get_if<incoming::ReadEnded>(&*item)) {
      BV_LOG_DEBUG(kLogTarget, "ui read ended", log::display("error", ended->error));
      co_return;
    } else if (auto* event = std::get_if<incoming::Event>(&*item)) {
      const UiEvent forwarded(code_status_for_event(event->event, *handles.code_state));
      if (!still_served(handles, peer)) co_return;
      if (auto failure = co_await runtime::failure_of(write_ui_event(pipe.writer, forwarded))) {
        BV_LOG_DEBUG(kLogTarget, "ui event write failed; closing", log::error_field("error", failure));
        co_return;
      }
    } else if (auto* lagged = std::get_if<incoming::Lagged>(&*item)) {
      BV_LOG_WARN(kLogTarget, "ui handler lagged on code_events; some events dropped",
                  log::field("missed", lagged->missed));
    } else {
      BV_LOG_DEBUG(kLogTarget, "code_events broadcast closed; ui handler exiting");
      co_return;
    }
  }
}

asio::awaitable<void> ui_connection_task(platform::PipeHandle connected, platform::PeerCredentials peer,
                                         UiPipeHandles handles,
                                         runtime::BroadcastReceiver<CodeSessionEvent> events) {
  if (!handles.peer_policy->ui_peer_allowed(peer)) {
    log_peer_refused(peer);
    co_return;
  }
  // Counted from here until the connection closes.
  std::shared_ptr<void> open;
  if (handles.open_connections) {
    open = handles.open_connections->try_count(peer.uid);
    if (!open) co_return;
  }
  std::shared_ptr<void> in_handshake;
  if (handles.handshakes) {
    in_handshake = handles.handshakes->try_count(peer.uid);
    if (!in_handshake) co_return;
  }
  if (auto failure = co_await runtime::failure_of(handle_ui_client(std::move(connected), peer, std::move(handles),
                                                                   std::move(events), std::move(in_handshake)))) {
    BV_LOG_DEBUG(kLogTarget, "ui connection handler ended", log::error_field("error", failure));
  }
}

asio::awaitable<void> ui_accept_loop(UiPipeInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  if (!inputs.handles.handshakes) {
    inputs.handles.handshakes = std::make_shared<ConnectionBound>(
        kUiPipeName, kHandshakeBoundLine, ConnectionLimits{kPipeHandshakesPerAccountMax, kPipeHandshakesTotalMax});
  }
  if (!inputs.handles.open_connections) {
    inputs.handles.open_connections = std::make_shared<ConnectionBound>(
        kUiPipeName, kUiOpenBoundLine, ConnectionLimits{kUiConnectionsPerAccountMax, kUiConnectionsTotalMax});
  }
  if (!inputs.handles.frame_bytes) {
    inputs.handles.frame_bytes =
        std::make_shared<FrameByteBound>(ConnectionLimits{kUiFrameBytesPerAccountMax, kUiFrameBytesTotalMax});
  }
  co_await run_accept_loop(
      inputs.pipes, kUiPipeName, AcceptLoopTexts{"ui accept loop started", "ui pipe connect failed; retrying"},
      [&](platform::PipeHandle connected, platform::PeerCredentials peer) {
        // Subscribed before the task starts: events published during its handshake wait for it.
        auto events = inputs.code_events.subscribe();
        runtime::spawn(executor, ui_connection_task(std::move(connected), peer, inputs.handles, std::move(events)));
      });
}

}  // namespace brimvale::host_service::win::pipe
