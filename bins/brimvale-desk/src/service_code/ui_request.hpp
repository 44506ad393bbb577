#pragma once
// The one-shot exchanges of the desk commands with the host service, each on a connection of
// its own that is closed when the call returns. Neither retries nor sets a time-out; failures
// go back to the calling command. Log target brimvale_desk_lib::service_code.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/proto/ui.hpp"
#include "service_link/ui_pipe_client.hpp"

namespace brimvale::desk {

inline constexpr std::string_view kServiceCodeLogTarget = "brimvale_desk_lib::service_code";
// Frames read for a reply before giving up on it; status pushes do not count as replies.
inline constexpr int kUiReplyReadsMax = 16;

// One request, one reply: the first event that is not a status push (Pong, Config or
// ProvisionResult, unjudged). Throws Error "open ui pipe: {}", "handshake rejected: {}", the
// frame texts of the pipe client, or "no reply to UI request after skipping snapshot pushes"
// after 16 pushes (no 17th frame is read).
boost::asio::awaitable<proto::UiEvent> ui_request(const UiPipeAddress& pipe, const proto::UiBound& request);

// Hands a code-mode session to the service, fire-and-forget: success once the request has
// been written after an accepted handshake, whatever follows (an acknowledgement is waited
// for over at most 16 frames and only logged). Throws Error "open ui pipe ({pipe}): {}",
// "service handshake rejected: {}", or the handshake's or the request's own read or write
// error. The password is never logged, only its length.
boost::asio::awaitable<void> delegate_code_session(const UiPipeAddress& pipe, proto::ui_bound::StartCodeSession request);

}  // namespace brimvale::desk
