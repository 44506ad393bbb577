#include "win/session/control_state_pusher.hpp"

#include <utility>

namespace brimvale::host_service::win::session {

namespace asio = boost::asio;

proto::ControlState control_state_for(std::uint32_t viewer_id, std::uint32_t holder, ViewerNames& names,
                                      const CollaboratorCount& collaborator_count) {
  proto::ControlState state;
  state.has_control = holder == viewer_id;
  if (holder != kNoControlHolder) state.controller_name = viewer_name(names, holder);
  state.multi_viewer = !collaborator_count || collaborator_count->load() != 0;
  return state;
}

asio::awaitable<void> control_state_pusher(ControlStatePusherInputs in) {
  if (!in.send_first_at_once && !co_await in.control_holder.changed()) co_return;
  for (;;) {
    // The cell's lock and the names' lock are taken one after the other, never together.
    const std::uint32_t holder = in.control_holder.borrow_and_update();
    proto::ControlState state = control_state_for(in.viewer_id, holder, *in.viewer_names, in.collaborator_count);
    auto item = std::make_shared<const host_engine::ViewerOutbound>(
        host_engine::viewer_outbound::ControlState{std::move(state)});
    if (!co_await in.viewer_queue.send(std::move(item))) co_return;
    if (!co_await in.control_holder.changed()) co_return;
  }
}

}  // namespace brimvale::host_service::win::session
