#pragma once
// Putting a finished code-mode request back into the request slot, so that the next agent
// connection drives it again (the viewer reconnects with the same code and password).

#include <optional>

#include "brimvale/proto/session_code.hpp"
#include "win/session/code_session_hub.hpp"

namespace brimvale::host_service::win::session {

// Without a request, nothing. Otherwise a copy of `request` (its desired_code replaced by
// `keep_code` as text when one is kept) goes into `slot` when the slot is empty; a filled
// slot (a stop or a fresh request came meanwhile) keeps its content and the copy is dropped.
// Logs which of the two happened. Throws Error "code_request mutex poisoned" when the slot
// is poisoned. Any thread; holds the slot's lock only for the check and the store.
void rearm_code_mode_slot(CodeRequestSlot& slot, const std::optional<CodeSessionRequest>& request,
                          const std::optional<proto::SessionCode>& keep_code);

}  // namespace brimvale::host_service::win::session
