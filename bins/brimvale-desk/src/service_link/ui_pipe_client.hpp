#pragma once
// The desk's client end of the host service's ui pipe `\\.\pipe\brimvale-host-ui`: opening a
// connection, the length-prefixed frames (a 4-byte big-endian body length, then one JSON
// document) and the Hello/HelloAck handshake.
//
// Every user of the pipe opens its own connection; a connection belongs to the one task that
// opened it and is read and written by that task only. Nothing here retries or times out: the
// users decide. Error texts, by step:
//
//   open       PipeError with the system's text and code (busy() for a full listener queue),
//              or Error "pipe server is not the host service (uid N)"
//   read       "early eof", "frame too large: N", "json decode: {}", the system error's text
//   write      the system error's text
//
// After a failed read or write the connection is not used again.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/proto/hello.hpp"
#include "brimvale/proto/ui.hpp"

namespace brimvale::desk {

inline constexpr std::string_view kUiPipeName = R"(\\.\pipe\brimvale-host-ui)";
// The largest frame body the desk reads (that length itself passes).
inline constexpr std::uint32_t kUiFrameReadMaxBytes = 1'048'576;

// Where the ui pipe is and whom the desk trusts to serve it: the service runs as root, or (a
// foreground run) as the desk's own account. Install tokens and passwords cross this pipe, so
// a server under any other account is refused before a byte is sent.
struct UiPipeAddress {
  platform::NamedPipes pipes;
  uid_t own_uid = 0;

  // The run folder's pipes with the process's effective uid.
  static UiPipeAddress of_process(platform::NamedPipes pipes);
};

// One open connection. Move-only; closed when destroyed.
class UiConnection {
 public:
  struct Socket;
  explicit UiConnection(std::unique_ptr<Socket> socket);
  UiConnection(UiConnection&&) noexcept;
  UiConnection& operator=(UiConnection&&) noexcept;
  ~UiConnection();

  Socket& socket() { return *socket_; }

 private:
  std::unique_ptr<Socket> socket_;
};

// Opens a new connection on the awaiting coroutine's executor, at once: a busy or absent pipe
// fails without waiting. Throws as listed above; nothing is written before the server's
// account has been checked.
boost::asio::awaitable<UiConnection> open_ui_pipe(const UiPipeAddress& address);

// Whether a server under `server_uid` may serve a desk running as `own_uid`.
bool trusted_ui_pipe_server(uid_t server_uid, uid_t own_uid);

// One frame each; they suspend until the whole frame is written or read. No limit on writing.
boost::asio::awaitable<void> write_hello_frame(UiConnection& connection, const proto::Hello& hello);
boost::asio::awaitable<void> write_ui_bound_frame(UiConnection& connection, const proto::UiBound& request);
boost::asio::awaitable<proto::HelloAck> read_hello_ack(UiConnection& connection);
boost::asio::awaitable<proto::UiEvent> read_ui_event(UiConnection& connection);

// Writes the desk's Hello and reads the answer, of any kind (the caller judges it).
boost::asio::awaitable<proto::HelloAck> exchange_hello(UiConnection& connection);

}  // namespace brimvale::desk
