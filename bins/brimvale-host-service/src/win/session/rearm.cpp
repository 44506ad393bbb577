#include "win/session/rearm.hpp"

#include "brimvale/logging/logging.hpp"
#include "win/session/code_session_hub.hpp"

namespace brimvale::host_service::win::session {

void rearm_code_mode_slot(CodeRequestSlot& slot, const std::optional<CodeSessionRequest>& request,
                          const std::optional<proto::SessionCode>& keep_code) {
  if (!request) return;
  CodeSessionRequest copy = *request;
  if (keep_code) copy.desired_code = keep_code->as_text();
  if (fill_code_request_if_empty(slot, std::move(copy))) {
    BV_LOG_INFO(kSessionLogTarget, "re-arming code-mode slot for retry-on-disconnect",
                log::field("keep_code", keep_code.has_value()));
  } else {
    BV_LOG_INFO(kSessionLogTarget, "code-mode slot already filled (StopSession or fresh request); not retrying");
  }
}

}  // namespace brimvale::host_service::win::session
