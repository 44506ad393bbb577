#pragma once
// A relay and a viewer on loopback, for tests. Both are real QUIC peers built on the transport's
// endpoint; tests script them on raw frames (4-byte big-endian length, then the payload), so the
// typed relay messages can be plugged in on top later.
//
// Threads: like the endpoint, every call may come from any thread; the coroutines run on the
// executor the relay or viewer was built with.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brimvale/transport/quic.hpp"

namespace brimvale::testing {

inline constexpr std::size_t kRawFrameMaxBytes = 64 * 1024 * 1024;

// One raw frame from `stream`. Throws brimvale::Error on a frame above `max_len`, or when the stream
// ends or fails first ("stream ended inside a frame", or the stream's error with its detail).
boost::asio::awaitable<std::vector<std::uint8_t>> read_raw_frame(transport::RecvStream& stream,
                                                                 std::size_t max_len = kRawFrameMaxBytes);
boost::asio::awaitable<std::string> read_raw_frame_text(transport::RecvStream& stream,
                                                        std::size_t max_len = kRawFrameMaxBytes);
// Writes the length and the payload. Throws on a write error.
boost::asio::awaitable<void> write_raw_frame(transport::SendStream& stream, std::span<const std::uint8_t> payload);
boost::asio::awaitable<void> write_raw_frame(transport::SendStream& stream, std::string_view payload);

// A connection the relay accepted, with the first bidirectional stream its peer opened.
struct RelayPeer {
  transport::Connection conn;
  transport::BiStream primary;
};

class TestRelay {
 public:
  // Binds a server endpoint to 127.0.0.1 on a free port.
  explicit TestRelay(boost::asio::any_io_executor executor);

  // Where to dial it, and the pin of its certificate (SHA-256 of the DER, 64 lower-case hex digits).
  boost::asio::ip::udp::endpoint endpoint() const;
  transport::Fingerprint fingerprint() const;
  std::string fingerprint_hex() const;
  transport::QuicEndpoint& quic() { return endpoint_; }

  // The next connection whose handshake completes. Throws when the endpoint stops accepting.
  boost::asio::awaitable<transport::Connection> accept_connection();
  // The next connection and the first stream its peer opens (the peer must send on it first).
  boost::asio::awaitable<RelayPeer> accept_peer();
  // Splices two peers: their primary streams are piped both ways, and every stream either side opens
  // later is opened on the other side and piped both ways. An end of stream is passed on as an end,
  // a failed read (a reset) as a reset with code 0. Returns when either connection closes; the other
  // is then closed with code 0 and the first one's close description as the reason.
  boost::asio::awaitable<void> splice(RelayPeer host, RelayPeer viewer);

 private:
  transport::QuicEndpoint endpoint_;
};

// A viewer: dials the relay pinned to its certificate and opens its primary stream.
class TestViewer {
 public:
  static boost::asio::awaitable<TestViewer> connect(boost::asio::any_io_executor executor,
                                                    boost::asio::ip::udp::endpoint relay,
                                                    const transport::Fingerprint& relay_pin);

  transport::QuicEndpoint endpoint;
  transport::Connection conn;
  transport::BiStream primary;
};

// Copies `from` into `to` until the end (then finishes `to`) or an error (then resets `to`).
boost::asio::awaitable<void> pipe_stream(transport::RecvStream from, transport::SendStream to);

// Runs `body` on a strand of an io_context served by `threads` threads and waits until the body and
// everything it left behind (endpoints closing down) are done. Rethrows what the body threw; throws when the whole run
// takes longer than `limit`.
void run_async(std::function<boost::asio::awaitable<void>()> body, int threads = 2,
               std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace brimvale::testing
