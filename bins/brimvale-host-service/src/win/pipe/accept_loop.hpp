#pragma once
// The accept loop the three pipes share: it owns the pipe's name for as long as it runs,
// waits for clients, and hands each connected client on at once, without waiting for its
// work, so a slow or silent client never delays the next one.

#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/platform/named_pipe.hpp"

namespace brimvale::host_service::win::pipe {

// The pause after a failed wait for a client.
inline constexpr std::chrono::seconds kPipeConnectRetryDelay{1};

struct AcceptLoopTexts {
  std::string_view start_line;   // INFO, with field `pipe`
  std::string_view failed_wait;  // WARN, with field `error`; then kPipeConnectRetryDelay
};

// Called on the loop's task for every connected client with the connection and the peer's
// credentials; it must start the connection's own task and return without waiting.
using ClientHandler = std::function<void(platform::PipeHandle connected, platform::PeerCredentials peer)>;

// Logs the start line, takes the pipe name in `pipes`' run folder, then accepts clients
// until it is cancelled. Throws Error "CreateNamedPipe({name}): {system error}" when the name
// cannot be had (another owner holds it: "Permission denied (os error 13)"). A failed wait
// is logged; one that can succeed later (the system was short of resources, or the client
// went away before it was taken) is retried on the same listener after
// kPipeConnectRetryDelay, without limit; any other (the listener itself is broken) ends the
// loop with that error.
boost::asio::awaitable<void> run_accept_loop(platform::NamedPipes pipes, std::string_view pipe_name,
                                             AcceptLoopTexts texts, ClientHandler on_client);

}  // namespace brimvale::host_service::win::pipe
