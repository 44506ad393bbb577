#include "win/input/input_dispatcher_thread.hpp"

#include <utility>

namespace brimvale::host_service::win::input {

session::InputDispatcherSender spawn_input_dispatcher_thread(const boost::asio::any_io_executor& /*executor*/) {
  // No dispatcher program in this build: the channel is handed back closed, so the relay
  // reader sends keyboard and mouse input to the capture agent instead of losing it.
  auto [sender, receiver] = session::make_input_dispatcher_channel();
  return std::move(sender);
}

}  // namespace brimvale::host_service::win::input
