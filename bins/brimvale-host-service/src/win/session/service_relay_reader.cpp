#include "win/session/service_relay_reader.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/relay_reader.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/runtime/failure_of.hpp"
#include "brimvale/runtime/spawn.hpp"

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;
namespace ie = proto::input_event;
namespace hc = proto::host_control;

namespace {

bool gate_closed(const std::optional<bool>& gate) { return !policy_allows(gate); }

// The broker's command for one of the four control commands, else nullopt.
std::optional<BrokerCommand> broker_command_for(const proto::HostControlCmd& cmd, std::uint32_t viewer_id) {
  if (std::holds_alternative<hc::RequestControl>(cmd)) return BrokerCommand(broker_command::Request{viewer_id});
  if (const auto* c = std::get_if<hc::GrantControl>(&cmd)) {
    return BrokerCommand(broker_command::Grant{viewer_id, c->viewer_id});
  }
  if (const auto* c = std::get_if<hc::DenyControl>(&cmd)) {
    return BrokerCommand(broker_command::Deny{viewer_id, c->viewer_id});
  }
  if (const auto* c = std::get_if<hc::AdmitViewer>(&cmd)) {
    return BrokerCommand(broker_command::Admit{viewer_id, c->viewer_id, c->allow});
  }
  return std::nullopt;
}

bool is_pointer_or_key(const proto::InputEvent& event) {
  return std::holds_alternative<ie::MouseMove>(event) || std::holds_alternative<ie::MouseButton>(event) ||
         std::holds_alternative<ie::MouseScroll>(event) || std::holds_alternative<ie::Key>(event) ||
         std::holds_alternative<ie::TypeChar>(event);
}

// The components of a path as a viewer wrote it, either slash separating.
bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? path.size() - start : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// The paths of a file list that may go to the clip bridge: all while transfers are
// unrestricted, else those under the safe root (each refusal logged without the path, which is
// clipboard content).
std::vector<std::string> clipboard_paths_to_forward(std::vector<std::string> paths, bool restricted,
                                                    const std::optional<std::filesystem::path>& safe_root) {
  if (!restricted) return paths;
  std::optional<std::filesystem::path> canonical_root;
  if (safe_root) {
    std::error_code ec;
    auto root = std::filesystem::canonical(*safe_root, ec);
    if (!ec) canonical_root = std::move(root);
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (canonical_root && clipboard_path_allowed(*canonical_root, paths[i])) {
      kept.push_back(std::move(paths[i]));
    } else {
      BV_LOG_WARN(kSessionLogTarget,
                  "service relay_reader: refusing clipboard file outside the safe root (file transfer restricted)",
                  log::field("index", i), log::field("safe_root_known", canonical_root.has_value()));
    }
  }
  return kept;
}

// Ends the reader with relay_reader's outcome once its queue has ended.
asio::awaitable<void> finish_with_relay_decode(runtime::ScopedTask<void>& task) {
  const std::exception_ptr outcome = co_await runtime::failure_of(task.join());
  if (!outcome) co_return;
  // Our own wait was cancelled: that is the reader's cancellation, not relay_reader's result.
  if (!task.handle().is_finished()) std::rethrow_exception(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error("relay decode task join: " + std::string(e.what()));
  } catch (...) {
    throw Error("relay decode task join: unknown failure");
  }
}

}  // namespace

bool clipboard_path_allowed(const std::filesystem::path& canonical_root, std::string_view path) {
  if (path.empty() || has_parent_component(path)) return false;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) return false;
  auto r = canonical_root.begin();
  auto p = resolved.begin();
  for (; r != canonical_root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == resolved.end() || *p != *r) return false;
  }
  return true;
}

void clear_input_block(const SharedFlag& input_blocked) {
  if (input_blocked->exchange(false)) {
    BV_LOG_INFO(kSessionLogTarget, "session-end cleanup: unblocking host input");
  }
}

namespace {

// A file list from the viewer, through the file-transfer gate and, while transfers are
// restricted, the safe root, to the clip bridge.
asio::awaitable<void> route_clipboard_files(ServiceRelayReaderInputs& in, ie::SetClipboardFiles files,
                                            bool file_lists_restricted) {
  if (gate_closed(in.routes.policy.allow_file_transfer)) {
    BV_LOG_DEBUG(kSessionLogTarget, "service relay_reader: dropping SetClipboardFiles (allow_file_transfer=false policy)",
                 log::field("n", files.paths.size()));
    co_return;
  }
  const bool asked_for_files = !files.paths.empty();
  std::vector<std::string> paths = std::move(files.paths);
  if (file_lists_restricted && asked_for_files) {
    paths = co_await in.routes.blocking_pool->run([paths = std::move(paths), root = in.routes.clipboard_safe_root]() mutable {
      return clipboard_paths_to_forward(std::move(paths), true, root);
    });
    // Nothing left to paste: an empty list would only clear the user's clipboard.
    if (paths.empty()) co_return;
  }
  BV_LOG_DEBUG(kSessionLogTarget, "service relay_reader: forwarding SetClipboardFiles to brimvale-clip-bridge",
               log::field("n", paths.size()));
  if (!co_await in.routes.clip_bridge.send(proto::clip_bridge_command::SetClipboardFiles{std::move(paths)})) {
    BV_LOG_WARN(kSessionLogTarget,
                "service relay_reader: clip-bridge command channel closed; paste lost (bridge probably dead)");
  }
}

// Where one event of the viewer goes. False: the reader ends (the agent's channel, or the
// fan-out for a host-control result, has closed).
asio::awaitable<bool> route_input_event(ServiceRelayReaderInputs& in, proto::InputEvent event, bool file_lists_restricted) {
  if (const auto* control = std::get_if<ie::HostControl>(&event)) {
    if (std::optional<BrokerCommand> command = broker_command_for(control->cmd, in.viewer_id)) {
      if (in.control_broker) (void)co_await in.control_broker->send(std::move(*command));
      co_return true;
    }
  }
  if (in.control_holder.borrow() != in.viewer_id) {
    BV_LOG_TRACE(kSessionLogTarget, "relay_reader: dropping input from non-controller viewer",
                 log::field("viewer_id", in.viewer_id));
    co_return true;
  }
  if (is_pointer_or_key(event)) {
    BV_LOG_DEBUG(kSessionLogTarget, "service relay_reader: forwarding input to dispatcher",
                 log::Field{"event", proto::debug_form(event)});
    if (in.routes.input_dispatcher.try_send(InputDispatcherMessage(event)) == runtime::TrySend::Sent) co_return true;
    BV_LOG_WARN(kSessionLogTarget,
                "input dispatcher channel closed; falling back to agent for this and subsequent input events "
                "(elevated apps will not receive input)");
    co_return co_await in.agent_bound.send(proto::agent_bound::InjectInput{std::move(event)});
  }
  if (std::holds_alternative<ie::ClipboardText>(event)) {
    if (gate_closed(in.routes.policy.allow_clipboard)) {
      BV_LOG_DEBUG(kSessionLogTarget, "service relay_reader: dropping ClipboardText (allow_clipboard=false policy)");
      co_return true;
    }
    BV_LOG_DEBUG(kSessionLogTarget, "service relay_reader: forwarding ClipboardText to agent");
    co_return co_await in.agent_bound.send(proto::agent_bound::InjectInput{std::move(event)});
  }
  if (auto* files = std::get_if<ie::SetClipboardFiles>(&event)) {
    co_await route_clipboard_files(in, std::move(*files), file_lists_restricted);
    co_return true;
  }
  if (const auto* file_op = std::get_if<ie::FileOp>(&event)) {
    BV_LOG_WARN(kSessionLogTarget,
                "service relay_reader: InputEvent::FileOp on primary stream is deprecated in v3; viewer should use "
                "the file-op stream. Dropping request (viewer will time out).",
                log::field("request_id", file_op->req.request_id));
    co_return true;
  }
  if (std::holds_alternative<ie::ClipboardImage>(event)) {
    BV_LOG_DEBUG(kSessionLogTarget,
                 "service relay_reader: dropping ClipboardImage on input stream (expected on the file-op stream)");
    co_return true;
  }
  if (const auto* control = std::get_if<ie::HostControl>(&event)) {
    HostControlContext ctx{in.agent_bound,   in.routes.input_dispatcher,          in.routes.input_blocked,
                           in.routes.blackout_active, in.routes.policy.allow_input_blocking, in.routes.policy.allow_blackout,
                           in.video_fanout,  *in.routes.blocking_pool,           *in.routes.power};
    co_return co_await dispatch_host_control(control->cmd, ctx);
  }
  BV_LOG_TRACE(kSessionLogTarget, "service relay_reader: dropping no-op event");
  co_return true;
}

}  // namespace

asio::awaitable<void> service_relay_reader(ServiceRelayReaderInputs in) {
  if (in.routes.blocking_pool == nullptr || !in.routes.power) {
    throw Error("service_relay_reader: started without its blocking pool or power actions");
  }
  const auto executor = co_await asio::this_coro::executor;
  auto [events_tx, events] = runtime::mpsc_channel<proto::InputEvent>(host_engine::kRelayInputQueueCapacity);
  // Stopped on every way out of the service reader (a no-op once it has ended).
  runtime::ScopedTask<void> decode(runtime::spawn(
      executor, host_engine::relay_reader(std::move(in.cipher), std::move(in.direct_recv), std::move(events_tx),
                                          std::move(in.relay_stream))));
  const bool file_lists_restricted = in.routes.policy.restrict_file_transfer_to_home != std::optional<bool>(false);
  for (;;) {
    std::optional<proto::InputEvent> next = co_await events.recv();
    if (!next) {
      co_await finish_with_relay_decode(decode);
      co_return;
    }
    if (!co_await route_input_event(in, std::move(*next), file_lists_restricted)) co_return;
  }
}

}  // namespace brimvale::host_service::win::session
