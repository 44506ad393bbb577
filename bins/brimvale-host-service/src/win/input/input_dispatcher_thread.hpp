#pragma once
// The session-0 input dispatcher of one relay session: the owner of input_dispatcher_channel's
// receiving side. Injecting through the dispatcher program is not part of this build yet; until
// it is, the channel is closed from the start and the relay reader falls back to the agent.

#include <boost/asio/any_io_executor.hpp>

#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::input {

// Starts the dispatcher for one session on `executor` and returns the sending side of its
// channel; with no dispatcher program that channel is already closed. Never throws.
session::InputDispatcherSender spawn_input_dispatcher_thread(const boost::asio::any_io_executor& executor);

}  // namespace brimvale::host_service::win::input
