#include "win/session/relay_session_input.hpp"

#include <utility>
#include <variant>

#include "brimvale/host_engine/relay_reader.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/debug_form.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "win/session/relay_session.hpp"

namespace brimvale::host_service::win::session {

namespace {

bool relay_input_is_keyboard_or_mouse(const proto::InputEvent& event) {
  return std::holds_alternative<proto::input_event::MouseMove>(event) ||
         std::holds_alternative<proto::input_event::MouseButton>(event) ||
         std::holds_alternative<proto::input_event::MouseScroll>(event) ||
         std::holds_alternative<proto::input_event::Key>(event) ||
         std::holds_alternative<proto::input_event::TypeChar>(event);
}

// Stops the reader however the consumer leaves (a dropped handle would only detach it).
struct RelayReaderStop {
  runtime::JoinHandle<void>& reader;
  ~RelayReaderStop() { reader.abort(); }
};

}  // namespace

boost::asio::awaitable<void> serve_viewer_input(transport::ChannelCipher cipher,
                                                runtime::OneshotReceiver<transport::RecvStream> direct_recv,
                                                transport::RecvStream relay_stream,
                                                runtime::MpscSender<proto::AgentBound> agent_bound) {
  auto [events_tx, events] = runtime::mpsc_channel<proto::InputEvent>(host_engine::kRelayInputQueueCapacity);
  auto reader = runtime::spawn(co_await boost::asio::this_coro::executor,
                               host_engine::relay_reader(std::move(cipher), std::move(direct_recv),
                                                         std::move(events_tx), std::move(relay_stream)));
  const RelayReaderStop stop{reader};
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    if (relay_input_is_keyboard_or_mouse(*event)) {
      proto::AgentBound command(proto::agent_bound::InjectInput{std::move(*event)});
      if (!co_await agent_bound.send(std::move(command))) {
        BV_LOG_DEBUG(kSessionLogTarget, "relay_reader: agent channel closed; dropping input");
      }
      continue;
    }
    // Only keyboard and mouse input is routed so far; the event's form shows no content.
    BV_LOG_DEBUG(kSessionLogTarget, "relay_reader: input event not routed yet; dropping",
                 log::display("event", proto::debug_form(*event)));
  }
  co_await reader.join();
}

}  // namespace brimvale::host_service::win::session
