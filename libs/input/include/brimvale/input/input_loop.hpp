#pragma once
// The input thread's queue and body. The agent core creates the queue, keeps a sender for
// its dispatcher, hands one to the capture loop (which announces the captured monitor), and
// runs run_input_loop on its own named thread with the receiver.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "brimvale/input/input_sink.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/runtime/mpsc.hpp"

namespace brimvale::input {

namespace input_command {
// One viewer event to inject.
struct Event {
  proto::InputEvent event;
};
// The monitor the viewer now sees (its id in the monitor list; absent: the primary one).
struct SetActiveMonitor {
  std::optional<std::string> monitor_id;
};
}  // namespace input_command

struct InputCommand : std::variant<input_command::Event, input_command::SetActiveMonitor> {
  using variant::variant;
};

// Unbounded: send with try_send from any thread or task; it fails (Closed) only once the
// input thread is gone.
using InputQueueSender = runtime::MpscSender<InputCommand>;
using InputQueueReceiver = runtime::MpscReceiver<InputCommand>;
std::pair<InputQueueSender, InputQueueReceiver> make_input_queue();

// The input thread's body: creates the platform sink, then serves the queue strictly in
// order, one command at a time, until every sender is gone and the queue is empty. A failed
// command is logged and the next one taken. Returns at once, dropping the queue (so later
// sends fail), when the sink cannot be created. Blocks the calling thread throughout.
void run_input_loop(InputQueueReceiver queue, InputPlatform platform);

}  // namespace brimvale::input
