#include "win/session/code_session_hub.hpp"

#include <utility>

#include "brimvale/base/error.hpp"
#include "brimvale/base/overloaded.hpp"

namespace brimvale::host_service::win::session {
namespace {

void apply_event(CodeSessionSnapshot& s, const CodeSessionEvent& event) {
  std::visit(Overloaded{
                 [&](const code_event::Connecting&) {
                   s.status = CodeSessionPhase::Connecting;
                   s.message.reset();
                 },
                 [&](const code_event::Waiting& e) {
                   // The rejected code is the desk app's to show, not state to keep.
                   s.status = CodeSessionPhase::Waiting;
                   s.code = e.code;
                   s.message.reset();
                   s.viewer_name.reset();
                   s.viewer_phone.reset();
                   s.viewer_avatar.reset();
                 },
                 [&](const code_event::Paired& e) {
                   s.status = CodeSessionPhase::Paired;
                   s.message.reset();
                   s.viewer_name = e.viewer_name;
                   s.viewer_phone = e.viewer_phone;
                   s.viewer_avatar = e.viewer_avatar;
                 },
                 [&](const code_event::Reconnecting&) { s.status = CodeSessionPhase::Reconnecting; },
                 [&](const code_event::Idle&) { s = CodeSessionSnapshot{}; },
                 [&](const code_event::Error& e) {
                   s.status = CodeSessionPhase::Error;
                   s.message = e.message;
                 },
             },
             event);
}

}  // namespace

CodeSessionHub new_code_session_hub() {
  // The hub keeps no receiver: desk-app connections subscribe their own.
  auto events = runtime::broadcast_channel<CodeSessionEvent>(kCodeEventsCapacity).first;
  auto epoch = runtime::watch_channel<std::uint64_t>(0).first;
  return CodeSessionHub{std::make_shared<CodeRequestSlot>(), std::move(events), std::make_shared<CodeStateCell>(),
                        std::move(epoch)};
}

std::optional<CodeSessionRequest> take_code_request(CodeRequestSlot& slot) {
  auto guard = slot.lock();
  if (guard.poisoned()) throw Error("code_request mutex poisoned");
  return std::exchange(*guard, std::nullopt);
}

bool fill_code_request_if_empty(CodeRequestSlot& slot, CodeSessionRequest request) {
  auto guard = slot.lock();
  if (guard.poisoned()) throw Error("code_request mutex poisoned");
  if (guard->has_value()) return false;
  *guard = std::move(request);
  return true;
}

std::optional<CodeSessionSnapshot> read_code_state(CodeStateCell& cell) {
  auto guard = cell.lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

void publish_code_state(runtime::BroadcastSender<CodeSessionEvent>& code_events, CodeStateCell& code_state,
                        CodeSessionEvent event) {
  {
    auto guard = code_state.lock();
    if (guard.poisoned()) throw Error("code state cell poisoned");
    apply_event(*guard, event);
  }
  // Sent after the snapshot is written, so a receiver that reads the cell sees the event in it.
  code_events.send(std::move(event));
}

void bump_cancel_epoch(runtime::WatchSender<std::uint64_t>& cancel_epoch) {
  cancel_epoch.send_modify([](std::uint64_t& epoch) { ++epoch; });
}

void update_code_state_from_relay(RelayCodeBinding& binding, const RelayCodeUpdate& update) {
  if (const auto* registered = std::get_if<relay_code_update::Registered>(&update)) {
    publish_code_state(binding.code_events, *binding.code_state,
                       code_event::Waiting{registered->code, registered->rejected_code});
    return;
  }
  const auto& viewer = std::get<relay_code_update::Viewer>(update);
  // Stored even while nobody reads it: a reader that subscribes later sees the latest status.
  binding.host_status.send(HostStatus{binding.agent_session_id, true, true});
  if (binding.record_primary_viewer_name) binding.record_primary_viewer_name(viewer.name);
  publish_code_state(binding.code_events, *binding.code_state,
                     code_event::Paired{viewer.name, viewer.phone, viewer.avatar});
}

}  // namespace brimvale::host_service::win::session
