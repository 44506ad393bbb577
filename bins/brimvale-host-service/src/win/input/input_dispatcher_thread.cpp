#include "win/input/input_dispatcher_thread.hpp"

#include <utility>

#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/spawn.hpp"

namespace brimvale::host_service::win::input {

namespace {

boost::asio::awaitable<void> drain_input_dispatcher(session::InputDispatcherReceiver messages) {
  while (co_await messages.recv()) {
    BV_LOG_DEBUG(session::kSessionLogTarget, "input dispatcher: no dispatcher program yet; dropping");
  }
}

}  // namespace

session::InputDispatcherSender spawn_input_dispatcher_thread(const boost::asio::any_io_executor& executor) {
  auto [sender, receiver] = session::make_input_dispatcher_channel();
  // Detached: it ends with the session, when the last sender goes.
  (void)runtime::spawn(executor, drain_input_dispatcher(std::move(receiver)));
  return std::move(sender);
}

}  // namespace brimvale::host_service::win::input
