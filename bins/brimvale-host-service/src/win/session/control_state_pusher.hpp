#pragma once
// The control-state pusher: one small task per viewer of a multi-viewer session that turns the
// shared control_holder cell into ControlState items on that viewer's own queue, from which its
// relay writer frames and sends them. Changing, or re-publishing, control_holder is how every
// viewer is told who holds control.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "win/session/control_broker.hpp"

namespace brimvale::host_service::win::session {

struct ControlStatePusherInputs {
  std::uint32_t viewer_id = kPrimaryViewerId;
  ControlHolderReader control_holder;  // remembers the version it has seen
  ViewerQueueSender viewer_queue;
  std::shared_ptr<ViewerNames> viewer_names;
  // Given for the primary viewer: multi_viewer then says whether collaborators are counted.
  // None (a collaborating viewer): multi_viewer is always true.
  CollaboratorCount collaborator_count;
  // Send the current state at once (a viewer joining a running session), rather than at the
  // first change.
  bool send_first_at_once = false;
};

// The ControlState `viewer_id` sees while `holder` holds control.
proto::ControlState control_state_for(std::uint32_t viewer_id, std::uint32_t holder, ViewerNames& names,
                                      const CollaboratorCount& collaborator_count);

// Runs until the viewer's queue is gone or every writer of control_holder is gone; ends
// without a result or a log line. Changes made while it waits for room on the queue are not
// queued: the next pass sends only the newest holder. Cancellable; run it as its own task.
boost::asio::awaitable<void> control_state_pusher(ControlStatePusherInputs inputs);

}  // namespace brimvale::host_service::win::session
