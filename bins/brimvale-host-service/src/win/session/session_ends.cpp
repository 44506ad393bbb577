#include "win/session/session_ends.hpp"

#include <string>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "win/session/session_channels.hpp"

namespace brimvale::host_service::win::session {

std::exception_ptr forwarder_exit_failure(const runtime::TaskEnd& end) {
  if (!end.error) return nullptr;
  if (end.cancelled()) return std::make_exception_ptr(Error(end.name + " task join: " + describe(end.error)));
  BV_LOG_INFO(kSessionLogTarget, "forwarder loop ended", log::display("direction", end.name),
              log::error_field("error", end.error));
  return nullptr;
}

}  // namespace brimvale::host_service::win::session
