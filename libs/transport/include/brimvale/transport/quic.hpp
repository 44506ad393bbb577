#pragma once
// QUIC endpoints (ngtcp2 with GnuTLS, driven by Boost.Asio).
//
// One `QuicEndpoint` owns one UDP socket and both dials (client connections) and accepts (server
// connections) on it; datagrams are routed to their connection by connection id. Each endpoint has a
// fresh self-signed P-256 identity for the single name "peer", offers only the ALPN "gf/1", and
// checks every server certificate it dials with its `ServerCertVerifier`.
//
// Threads: all handles (endpoint, connection, incoming attempt, stream halves) are thin references to
// state that lives on one strand per endpoint. Every member function may be called from any thread;
// completion handlers run on their own associated executor (for a coroutine, its executor), never
// inside the endpoint's strand. One read and one write may be outstanding per stream half at a time,
// as for any Asio stream; a debug build aborts when a second one is started. Every asynchronous
// operation honours per-operation cancellation (such as awaitable operators' `||`); a cancelled read
// that had already received bytes completes with them.
// As Asio requires, coroutines that select with awaitable operators on a pool of threads should run
// on a strand; the endpoint keeps its own strand over the same threads either way.
//
// Lifetimes: the endpoint runs while a handle to it or any of its connections exists. A connection
// stays open while a `Connection` handle or a stream half of it exists; when the last one goes, it is
// closed with code 0 and an empty reason. A dropped `SendStream` finishes its stream (data already
// written is still delivered); a dropped `RecvStream` that has not reached the end stops the peer's
// sending with code 0. Closing a connection discards data not yet delivered, as QUIC does.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/transport/quic_config.hpp"
#include "brimvale/transport/quic_pinning.hpp"

namespace brimvale::transport {

class ChannelCipher;

namespace quic_detail {
struct SealedWrite;
class EndpointCore;
class ConnCore;
class StreamCore;
struct IncomingCore;
struct ConnHold;
struct EndpointHold;
}  // namespace quic_detail

// Error codes of stream reads and writes (category "quic"). The end of a finished stream is
// boost::asio::error::eof, a cancelled operation boost::asio::error::operation_aborted.
enum class QuicErrc {
  connection_lost = 1,  // the connection closed; Connection::close_info() tells why
  stream_reset,         // the peer reset its sending half (read side)
  stream_stopped,       // the peer asked us to stop sending (write side)
  stream_finished,      // write after finish() or reset()
  stream_stopped_locally,  // read after stop()
};
const boost::system::error_category& quic_category() noexcept;
inline boost::system::error_code make_error_code(QuicErrc e) noexcept {
  return {static_cast<int>(e), quic_category()};
}

// Why a connection ended.
struct CloseInfo {
  enum class Kind {
    LocallyClosed,     // we called close() (or dropped every handle): code and reason are ours
    ApplicationClosed, // the peer closed with an application code and reason
    ConnectionClosed,  // the peer closed with a transport error code
    TransportError,    // we detected a transport or TLS failure and closed with `code`
    TimedOut,          // idle time-out
    Reset,             // stateless reset by the peer
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;
  // One line, e.g. `closed by peer: code 0 ("not chosen")`, `timed out`.
  std::string describe() const;
};

// A connection that ended, carried in error chains: what() is CloseInfo::describe(); the cause, when
// present, is what made the handshake fail (e.g. the verifier's FingerprintMismatch).
class QuicConnectionError : public Error {
 public:
  QuicConnectionError(CloseInfo info, std::exception_ptr cause)
      : Error(info.describe(), std::move(cause)), info_(std::move(info)) {}
  const CloseInfo& info() const noexcept { return info_; }

 private:
  CloseInfo info_;
};

namespace quic_detail {
inline constexpr std::size_t kMaxBuffersPerOp = 16;
template <class Buffer>
struct BufferList {
  std::array<Buffer, kMaxBuffersPerOp> items{};
  std::size_t count = 0;
  std::size_t total = 0;
  template <class Sequence>
  explicit BufferList(const Sequence& seq) {
    auto it = boost::asio::buffer_sequence_begin(seq);
    auto end = boost::asio::buffer_sequence_end(seq);
    for (; it != end && count < kMaxBuffersPerOp; ++it) {
      Buffer b(*it);
      if (b.size() == 0) continue;
      items[count++] = b;
      total += b.size();
    }
  }
};
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
// A stream operation's handler with the executor it completes on, taken while the handler's own
// type is still known: asking the type-erased handler later would allocate on every operation.
struct IoCompletion {
  IoHandler handler;
  boost::asio::any_io_executor executor;
};
template <class Handler>
IoCompletion io_completion(Handler&& handler, const boost::asio::any_io_executor& fallback) {
  boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler, fallback);
  return IoCompletion{IoHandler(std::forward<Handler>(handler)), std::move(executor)};
}
}  // namespace quic_detail

// The sending half of a bidirectional stream: an Asio AsyncWriteStream. Move-only.
class SendStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  SendStream() = default;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;
  ~SendStream();  // finishes the stream unless finished or reset already

  explicit operator bool() const noexcept { return static_cast<bool>(core_); }
  executor_type get_executor() const;
  std::int64_t id() const;

  // Copies as much of `buffers` into the stream's send buffer as the peer's flow control for the
  // stream and the connection's send window (kSendWindowBytes unacknowledged) allow, waiting while
  // there is no room. Completes with (error_code, bytes accepted). Errors: QuicErrc::stream_stopped
  // (the peer's STOP_SENDING is noticed when the stream next has data to send), stream_finished,
  // connection_lost.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& seq) {
          start_write(quic_detail::BufferList<boost::asio::const_buffer>(seq),
                      quic_detail::io_completion(std::move(handler), get_executor()));
        },
        token, buffers);
  }

  // Ends the stream after the data already written; the peer reads the end. Idempotent.
  void finish();
  // Abandons the unsent data and resets the stream with `code`; the peer's reads fail.
  void reset(std::uint64_t code);
  // Streams of higher priority are sent first; equal ones share the connection in turn. Default 0.
  void set_priority(std::int32_t priority);
  // A stream error rendered with its detail (the connection's close reason, the peer's code).
  std::string describe_error(const boost::system::error_code& ec) const;
  // How many bytes from the start of the stream the peer has acknowledged receiving, in one
  // unbroken run. Never decreases; keeps its last value once the stream or its connection is gone
  // (bytes written later were never acknowledged, whatever the stream's end discarded). Any thread.
  std::uint64_t acknowledged_bytes() const;
  // Why the stream's connection closed, or nothing while it is open (as Connection::close_info).
  std::optional<CloseInfo> connection_close_info() const;

 private:
  friend class quic_detail::ConnCore;
  friend class Connection;
  friend boost::asio::awaitable<void> write_sealed_frame(SendStream& stream, ChannelCipher& cipher,
                                                         std::span<const std::uint8_t> plaintext);
  SendStream(std::shared_ptr<quic_detail::StreamCore> core, std::shared_ptr<quic_detail::ConnHold> hold);
  void start_write(const quic_detail::BufferList<boost::asio::const_buffer>& bufs, quic_detail::IoCompletion completion);
  void start_sealed_write(quic_detail::SealedWrite& write, quic_detail::IoCompletion completion);
  void release() noexcept;

  std::shared_ptr<quic_detail::StreamCore> core_;
  std::shared_ptr<quic_detail::ConnHold> hold_;
};

// Seals `plaintext` under `cipher` and writes it as one sealed frame (length prefix, tag,
// ciphertext: the same bytes as the generic form in sealed.hpp) without copying it: a large frame
// is sealed in the caller's thread into a block of the stream's that the send buffer then takes as
// it is, a small one on the endpoint's strand straight into the send buffer. Allocates nothing once
// the stream's reused send blocks are warm. Waits while the stream has no room, then takes the
// whole frame. The stream and the cipher are held exclusively until it completes. Throws "frame too large: {}" or "AEAD seal:
// {}" (nothing written, counter unchanged) or the stream's error as write_frame renders it (the
// frame was not taken and the counter is unchanged).
boost::asio::awaitable<void> write_sealed_frame(SendStream& stream, ChannelCipher& cipher,
                                                std::span<const std::uint8_t> plaintext);

// The receiving half of a bidirectional stream: an Asio AsyncReadStream. Move-only.
class RecvStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;
  ~RecvStream();  // stops the peer's sending with code 0 unless the end was read

  explicit operator bool() const noexcept { return static_cast<bool>(core_); }
  executor_type get_executor() const;
  std::int64_t id() const;

  // Waits for data and copies what is there (bytes already received are delivered even after the
  // connection was lost). Completes with (error_code, bytes read); the end of a finished stream is
  // boost::asio::error::eof. Errors: QuicErrc::stream_reset, stream_stopped_locally, connection_lost.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& seq) {
          start_read(quic_detail::BufferList<boost::asio::mutable_buffer>(seq),
                     quic_detail::io_completion(std::move(handler), get_executor()));
        },
        token, buffers);
  }

  // Discards whatever arrives from now on and asks the peer to stop sending with `code`.
  void stop(std::uint64_t code);
  std::string describe_error(const boost::system::error_code& ec) const;

 private:
  friend class quic_detail::ConnCore;
  friend class Connection;
  RecvStream(std::shared_ptr<quic_detail::StreamCore> core, std::shared_ptr<quic_detail::ConnHold> hold);
  void start_read(const quic_detail::BufferList<boost::asio::mutable_buffer>& bufs, quic_detail::IoCompletion completion);
  void release() noexcept;

  std::shared_ptr<quic_detail::StreamCore> core_;
  std::shared_ptr<quic_detail::ConnHold> hold_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// A QUIC connection (either role). Copyable handle; see the file comment for its lifetime.
class Connection {
 public:
  Connection() = default;
  explicit operator bool() const noexcept { return static_cast<bool>(hold_); }

  // Opens a bidirectional stream, waiting for stream credit from the peer. The peer learns of the
  // stream when the first byte (or the end) is sent on it. Throws QuicConnectionError (in a chain)
  // when the connection is gone.
  boost::asio::awaitable<BiStream> open_bi();
  // The next bidirectional stream the peer opened. Throws when the connection is gone.
  boost::asio::awaitable<BiStream> accept_bi();
  // Closes the connection now with an application `code` and `reason` (the peer reads both);
  // pending and later operations fail with connection_lost. Later calls do nothing.
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has closed, for whatever reason, and tells why.
  boost::asio::awaitable<CloseInfo> closed();
  // Why it closed, or nothing while it is open.
  std::optional<CloseInfo> close_info() const;
  boost::asio::ip::udp::endpoint remote_endpoint() const;
  bool is_server() const;
  boost::asio::any_io_executor get_executor() const;

 private:
  friend class QuicEndpoint;
  friend class Incoming;
  explicit Connection(std::shared_ptr<quic_detail::ConnHold> hold) : hold_(std::move(hold)) {}
  std::shared_ptr<quic_detail::ConnHold> hold_;
};

// An incoming connection attempt that has not been answered yet. Move-only; dropping it unanswered
// refuses it.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&& other) noexcept;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  ~Incoming();

  // The address and port the attempt came from.
  boost::asio::ip::udp::endpoint remote_endpoint() const;
  // Accepts the attempt and waits for its handshake. Throws (QuicConnectionError in the chain) when
  // the handshake fails. Call at most once.
  boost::asio::awaitable<Connection> accept();
  // Answers the attempt with a QUIC CONNECTION_REFUSED close. Call at most once.
  void refuse();

 private:
  friend class QuicEndpoint;
  Incoming(std::shared_ptr<quic_detail::IncomingCore> core, std::shared_ptr<quic_detail::EndpointHold> hold);
  std::shared_ptr<quic_detail::IncomingCore> core_;
  std::shared_ptr<quic_detail::EndpointHold> hold_;
};

// A QUIC endpoint bound to one UDP socket. Copyable handle; build it with make_quic_endpoint or
// make_relay_endpoint.
class QuicEndpoint {
 public:
  QuicEndpoint() = default;
  explicit operator bool() const noexcept { return static_cast<bool>(hold_); }

  // Dials `remote` with TLS server name `server_name` and waits for the handshake. The endpoint's
  // verifier judges the server's certificate. Throws brimvale::Error "connect to <addr>" caused by
  // the connection error (QuicConnectionError, itself caused by e.g. FingerprintMismatch), or
  // "invalid remote address" at once when the socket cannot reach that address family.
  boost::asio::awaitable<Connection> connect(boost::asio::ip::udp::endpoint remote, std::string server_name) const;
  // The next incoming connection attempt, or nothing once the endpoint no longer accepts (its last
  // handle is gone). Attempts wait here until taken; one nobody takes within the idle time-out is
  // forgotten (its client has given up by then). Until an attempt is accepted its client waits.
  boost::asio::awaitable<std::optional<Incoming>> accept_incoming() const;
  // Accepts attempts until one completes its handshake and returns it; attempts whose handshake
  // fails are skipped. Throws when the endpoint no longer accepts.
  boost::asio::awaitable<Connection> accept() const;

  boost::asio::ip::udp::endpoint local_endpoint() const;
  // The endpoint's own certificate (DER), which it presents as a server.
  const std::vector<std::uint8_t>& certificate_der() const;
  boost::asio::any_io_executor get_executor() const;

  // Used by the factories below.
  explicit QuicEndpoint(std::shared_ptr<quic_detail::EndpointHold> hold) : hold_(std::move(hold)) {}

 private:
  std::shared_ptr<quic_detail::EndpointHold> hold_;
};

// Builds an endpoint on `executor`, which must be an io_context's (directly or through strands, which
// are unwrapped to its threads; anything else throws "QUIC endpoint needs an io_context executor"):
// a fresh identity, server and client TLS configurations with ALPN "gf/1", the transport
// settings installed for the process (installed_transport_settings) for each role, and a UDP socket bound to `bind`. Throws
// brimvale::Error whose context names the failed step ("generate self-signed cert", "bind UDP
// socket", …). Logs nothing.
QuicEndpoint make_quic_endpoint(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint bind,
                                std::shared_ptr<const ServerCertVerifier> verifier);

// The relay endpoint: make_quic_endpoint with FingerprintVerifier{"peer", *fingerprint}. Without a
// fingerprint nothing is built and it throws "make_relay_endpoint called with None fingerprint".
QuicEndpoint make_relay_endpoint(boost::asio::any_io_executor executor, boost::asio::ip::udp::endpoint bind,
                                 std::optional<Fingerprint> fingerprint);

// For tests of misbehaving servers: an endpoint presenting `cert_der` with `key_pkcs8_der`, which
// need not belong together.
QuicEndpoint make_quic_endpoint_with_identity(boost::asio::any_io_executor executor,
                                              boost::asio::ip::udp::endpoint bind,
                                              std::shared_ptr<const ServerCertVerifier> verifier,
                                              std::vector<std::uint8_t> cert_der,
                                              std::vector<std::uint8_t> key_pkcs8_der);

// A fresh self-signed identity for "peer": certificate (DER) and private key (PKCS#8 DER).
struct EndpointIdentity {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_pkcs8_der;
};
EndpointIdentity generate_endpoint_identity();

}  // namespace brimvale::transport

template <>
struct boost::system::is_error_code_enum<brimvale::transport::QuicErrc> : std::true_type {};
