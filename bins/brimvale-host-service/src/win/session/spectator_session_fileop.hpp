#pragma once
// The file-operation stream of a viewer whose session has no agent to perform file I/O as a
// real user (a collaborating viewer, a headless run): every request is refused.

#include <boost/asio/awaitable.hpp>

#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic.hpp"

namespace brimvale::host_service::win::session {

// The refusal every file-operation request gets.
inline constexpr std::string_view kFileOpsRefusedText =
    "file ops not supported in headless mode (no user-session agent to perform file I/O as a real user)";

// Greets the viewer with a sealed FileStreamServer Hello (a failure throws Error "headless
// file-op stream Hello write (encrypted)" with the write's error), then answers each Request
// with a Response holding Error {Other, kFileOpsRefusedText} and drops every other message.
// Returns when the viewer's stream ends or fails, or an answer cannot be written; finishes the
// send half on the way out. Cancellable. Run it as its own task.
boost::asio::awaitable<void> headless_fileop_stub(transport::SendStream send, transport::RecvStream recv,
                                                  transport::ChannelCipher h2v, transport::ChannelCipher v2h);

}  // namespace brimvale::host_service::win::session
