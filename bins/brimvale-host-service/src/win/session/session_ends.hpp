#pragma once
// What a session makes of the end of one of its forwarding tasks (the readers and writers
// between the agent, the capture and the relay), shared by the relay and headless sessions.

#include <exception>

#include "brimvale/runtime/supervisor.hpp"

namespace brimvale::host_service::win::session {

// A forwarder that ended with its own error ends the session normally: logged (INFO,
// "forwarder loop ended", direction = the task's name), nullptr. One stopped by something other
// than the session (a cancellation) is the session's error: Error("<name> task join: <error>").
// A forwarder that returned: nullptr, nothing logged.
std::exception_ptr forwarder_exit_failure(const runtime::TaskEnd& end);

}  // namespace brimvale::host_service::win::session
