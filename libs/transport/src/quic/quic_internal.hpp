#pragma once
// The state behind the QUIC handles: streams, connections and endpoints. Everything here is touched
// only on the endpoint's strand (checked in debug builds, see thread_checks.hpp), except the members
// documented as shared (guarded by their own mutex, atomic, or immutable).

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "brimvale/transport/quic.hpp"
#include "quic/async_ops.hpp"
#include "quic/buffers.hpp"
#include "quic/thread_checks.hpp"
#include "quic/tls.hpp"

namespace brimvale::transport::quic_detail {

using udp = asio::ip::udp;

ngtcp2_tstamp now_ts();

std::string cid_key(const ngtcp2_cid& cid);
std::string cid_key(const std::uint8_t* data, std::size_t len);

// Maps keyed by connection id that a datagram's id (a string_view over the packet) can look up
// without building a string first.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view cid) const noexcept { return std::hash<std::string_view>{}(cid); }
};
template <class T>
using CidMap = std::unordered_map<std::string, T, CidHash, std::equal_to<>>;

// A sealed frame to be written. It lives in the writer's coroutine, which waits for the write to
// complete. A large frame is sealed ahead in the writer's thread into a block of the stream's pool,
// which the strand then adds to the send buffer as it is (so sealing runs beside packet writing);
// a small one is sealed on the strand straight into the send buffer, where it shares a block.
struct SealedWrite {
  // Frames of at least this many wire bytes are sealed ahead into a block of their own.
  static constexpr std::size_t kSealAheadMinBytes = SendBlockPool::kBlockBytes / 2;

  ChannelCipher* cipher;
  std::span<const std::uint8_t> plaintext;
  std::size_t wire_bytes;           // length prefix, tag and ciphertext
  std::exception_ptr seal_failure;  // set when sealing on the strand failed (nothing was taken)
  SendBlock sealed;                 // the frame sealed ahead; empty once the stream took it
};

class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(ConnCore* conn, std::int64_t id) : conn(conn), id(id) {}

  ConnCore* conn;  // the connection outlives every stream handle (handles hold it)
  const std::int64_t id;

  // Sending half.
  enum class SendState { Open, Finishing, Reset, StoppedByPeer };
  SendState send_state = SendState::Open;
  SendBuffer sendbuf;
  // What the peer acknowledged, apart from sendbuf: clearing the buffer at the stream's end must
  // not count discarded bytes as delivered. Written on the strand, read from any thread.
  std::atomic<std::uint64_t> peer_acked{0};
  bool fin_sent = false;
  std::atomic<std::uint64_t> stop_code{0};  // known once the stream has closed (read by describe_error)
  std::atomic<bool> stop_code_known{false};
  std::int32_t priority = 0;
  bool queued = false;  // in ConnCore::send_queue_
  Waiters<error_code, std::size_t> write_op;
  std::optional<BufferList<asio::const_buffer>> write_bufs;
  SealedWrite* sealed_write = nullptr;  // instead of write_bufs, for a sealed frame
  OneAtATime writing;  // begun by the handle in the caller's thread, ended here on completion

  // Receiving half.
  RecvBuffer recvbuf;
  bool fin_received = false;  // every byte up to the end has arrived
  bool reset_received = false;
  std::atomic<std::uint64_t> reset_code{0};
  bool stopped_locally = false;
  Waiters<error_code, std::size_t> read_op;
  std::optional<BufferList<asio::mutable_buffer>> read_bufs;
  std::size_t read_filled = 0;  // bytes copied into read_bufs, not yet reported
  bool read_ready_queued = false;
  OneAtATime reading;  // like `writing`, for the reads

  bool closed_in_quic = false;  // ngtcp2 forgot the stream
  bool budget_released = false;  // its unacknowledged bytes no longer count against the send window
  bool send_handle = true;
  bool recv_handle = true;

  // Completes the outstanding read with `ec` and `n` bytes and lets go of its buffers.
  void complete_read_op(error_code ec, std::size_t n) {
    read_bufs.reset();
    read_filled = 0;
    reading.end();
    read_op.complete_front(ec, n);
  }

  // Completes the outstanding write with `ec` and `n` bytes taken and lets go of its buffers.
  void complete_write_op(error_code ec, std::size_t n) {
    write_bufs.reset();
    sealed_write = nullptr;
    writing.end();
    write_op.complete_front(ec, n);
  }

  // Completes operation `op_id` as aborted if it is one of this stream's.
  void cancel_op(std::uint64_t op_id) {
    BRIMVALE_QUIC_STRAND_ONLY(strand());
    if (read_op.contains(op_id)) {
      if (read_filled > 0) {
        // Data is already in the caller's buffer: the read completes with it instead.
        complete_read_op(error_code{}, read_filled);
      } else {
        read_bufs.reset();
        reading.end();
        read_op.cancel(op_id);
      }
    }
    if (write_op.contains(op_id)) {
      write_bufs.reset();
      sealed_write = nullptr;
      writing.end();
      write_op.cancel(op_id);
    }
  }

  bool wants_to_send() const {
    return send_state == SendState::Open || send_state == SendState::Finishing
               ? (sendbuf.has_unsent() || (send_state == SendState::Finishing && !fin_sent))
               : false;
  }

 private:
  const Strand& strand() const;
};

struct IncomingCore {
  udp::endpoint remote;
  ngtcp2_pkt_hd hd{};
  std::string key;  // the client's first destination connection id
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::chrono::steady_clock::time_point arrived;
  bool handed_out = false;  // accept_incoming gave it to the caller
  enum class State { Pending, Accepted, Refused } state = State::Pending;
};

class EndpointCore;

// One connection, either role. Its work is spread over three files: connection.cpp (start, the
// handshake, closing, the idle timer, connection ids), packets.cpp (writing packets and sending them
// in batches) and streams.cpp (the streams and their operations).
class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  ConnCore(std::shared_ptr<EndpointCore> ep, bool server, udp::endpoint remote, std::string server_name);
  ~ConnCore();

  // Strand only.
  void start_client();
  void start_server(const IncomingCore& incoming);
  void on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from);
  void write();
  void schedule_write();
  void close_local(std::uint64_t code, const std::string& reason);
  void resend_blocked();
  // Gives up on a connection that could not be started.
  void abandon(std::exception_ptr why);

  void open_bi(Op<std::exception_ptr, std::shared_ptr<StreamCore>> op);
  void accept_bi(Op<std::exception_ptr, std::shared_ptr<StreamCore>> op);
  void wait_handshake(Op<std::exception_ptr, std::shared_ptr<ConnHold>> op);
  void wait_closed(Op<std::exception_ptr, CloseInfo> op);
  bool cancel_op(std::uint64_t id);

  void stream_write(const std::shared_ptr<StreamCore>& s, BufferList<asio::const_buffer> bufs, Op<error_code, std::size_t> op);
  void stream_write_sealed(const std::shared_ptr<StreamCore>& s, SealedWrite& write, Op<error_code, std::size_t> op);
  void stream_read(const std::shared_ptr<StreamCore>& s, BufferList<asio::mutable_buffer> bufs, Op<error_code, std::size_t> op);
  void stream_finish(StreamCore& s);
  void stream_reset(StreamCore& s, std::uint64_t code);
  void stream_stop(StreamCore& s, std::uint64_t code);
  void stream_set_priority(StreamCore& s, std::int32_t priority);
  void release_send(StreamCore& s);
  void release_recv(StreamCore& s);

  // Shared (any thread).
  std::optional<CloseInfo> close_info() const;
  std::exception_ptr connection_error() const;
  bool closed_locally() const;

  // Called from the ngtcp2 callbacks, so on the strand as well.
  int on_handshake_completed();
  int on_stream_open(std::int64_t id);
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t n);
  int on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t n);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_extend_max_local_bidi();
  int on_extend_max_stream_data(std::int64_t id);
  int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_connection_id(const ngtcp2_cid* cid);

  const std::shared_ptr<EndpointCore> ep;
  const bool server;
  const udp::endpoint remote;
  const std::string server_name;

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  std::exception_ptr verify_error;  // set by the certificate verifier during the handshake
  bool stateless_reset = false;

 private:
  enum class State { Handshaking, Established, Closing, Draining, Gone };

  // The most packets written in one round, which is also the most datagrams sent in one call.
  static constexpr std::size_t kMaxPacketsPerRound = 64;
  // A deadline this close is met from a posted handler instead of the kernel timer.
  static constexpr ngtcp2_duration kNearlyDueNanos = 50'000;

  // Life cycle (connection.cpp).
  void init_common(ngtcp2_settings& settings, ngtcp2_transport_params& params);
  void arm_timer();
  void on_timer();
  void fail_with_liberr(int liberr);
  void enter_closing(const ngtcp2_connection_close_error& ccerr, CloseInfo info, std::exception_ptr cause);
  void enter_draining(CloseInfo info);
  void linger_then_destroy(ngtcp2_duration linger);
  void finish_close(CloseInfo info, std::exception_ptr cause, State next);
  void destroy();
  void fail_operations();
  bool open() const;
  CloseInfo peer_close_info();

  // Packets (packets.cpp).
  class SendBatch;
  // What writing one packet came to.
  struct PacketOutcome {
    enum class Kind { Written, StreamSkipped, NothingToSend, Failed } kind;
    std::size_t size = 0;  // Written: the packet's bytes
    int liberr = 0;        // Failed: ngtcp2's error
  };
  // Writes one packet at `dest`, with data from the stream of highest priority that is not skipped
  // (skip_scratch_). `ps` and `pi` must stay the same while ngtcp2 adds to one packet.
  PacketOutcome write_packet(std::uint8_t* dest, std::size_t max_udp, ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi,
                             ngtcp2_tstamp ts);
  bool send_packet(const std::uint8_t* data, std::size_t n, const udp::endpoint& to, std::size_t segment);
  StreamCore* pick_stream(const std::vector<StreamCore*>& skip);
  void enqueue_send(StreamCore& s);

  // Streams (streams.cpp).
  void serve_open_waiters();
  void release_budget(StreamCore& s);
  void mark_stopped_by_peer(StreamCore& s);
  void try_complete_write(StreamCore& s);
  void take_sealed_frame(StreamCore& s);
  void serve_blocked_writers();
  void complete_read(StreamCore& s);
  void flush_ready_reads();
  std::shared_ptr<StreamCore> new_stream(std::int64_t id);

  State state_ = State::Handshaking;
  sockaddr_storage local_sa_{};
  socklen_t local_salen_ = 0;
  sockaddr_storage remote_sa_{};
  socklen_t remote_salen_ = 0;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand> timer_;
  ngtcp2_tstamp timer_at_ = UINT64_MAX;
  bool timer_busy_ = false;
  bool expiry_posted_ = false;  // a handler is posted to act on a deadline that is (nearly) due
  std::uint64_t timer_gen_ = 0;  // a wait whose generation is stale was superseded
  bool write_scheduled_ = false;
  std::vector<std::uint8_t> close_packet_;
  // Datagrams ngtcp2 wrote but a full socket refused, sent first when the socket has room.
  struct Blocked {
    std::vector<std::uint8_t> bytes;
    std::size_t segment = 0;
    udp::endpoint to;
  };
  std::deque<Blocked> blocked_;
  std::vector<std::string> cids_;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<std::shared_ptr<StreamCore>> incoming_streams_;
  std::vector<StreamCore*> send_queue_;
  std::deque<std::weak_ptr<StreamCore>> budget_waiters_;
  std::uint64_t unacked_bytes_ = 0;
  std::vector<std::uint8_t> txbuf_;
  std::vector<StreamCore*> skip_scratch_;
  std::vector<std::shared_ptr<StreamCore>> ready_reads_;  // readers with data, completed after the batch
  std::vector<std::shared_ptr<StreamCore>> ready_scratch_;

  Waiters<std::exception_ptr, std::shared_ptr<StreamCore>> accept_waiters_;
  Waiters<std::exception_ptr, std::shared_ptr<StreamCore>> open_waiters_;
  Waiters<std::exception_ptr, std::shared_ptr<ConnHold>> handshake_waiters_;
  Waiters<std::exception_ptr, CloseInfo> closed_waiters_;

  mutable std::mutex info_mutex_;
  std::optional<CloseInfo> info_;
  std::exception_ptr error_;

  friend class EndpointCore;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(IoExecutor io, std::unique_ptr<TlsContext> tls, TransportSettings server_settings,
               TransportSettings client_settings, std::shared_ptr<const ServerCertVerifier> verifier);
  ~EndpointCore();

  void bind(const udp::endpoint& at);
  void start();

  // Strand only.
  void connect(udp::endpoint remote, std::string server_name, Op<std::exception_ptr, std::shared_ptr<ConnHold>> op);
  void accept_incoming(Op<std::exception_ptr, std::shared_ptr<IncomingCore>> op);
  void accept(const std::shared_ptr<IncomingCore>& in, Op<std::exception_ptr, std::shared_ptr<ConnHold>> op);
  void cancel_op(std::uint64_t id);
  void refuse(const std::shared_ptr<IncomingCore>& in);
  void user_gone();

  void add_cid(const std::string& cid, const std::shared_ptr<ConnCore>& conn);
  void conn_started(const std::shared_ptr<ConnCore>& conn);
  void remove_cid(const std::string& cid, const ConnCore* owner);
  void conn_gone(ConnCore* conn);
  // Sends one datagram, or with `segment` < n a batch of datagrams of `segment` bytes each (the last
  // may be shorter) in one call; false when the socket is full (the caller keeps the bytes and is
  // called back through resend_blocked once the socket can take more).
  bool send_to(const std::uint8_t* data, std::size_t n, const udp::endpoint& to, const std::shared_ptr<ConnCore>& conn,
               std::size_t segment = 0);

  const asio::any_io_executor io;  // the io_context's executor, for handlers that bring none
  Strand strand;
  const std::unique_ptr<TlsContext> tls;
  const TransportSettings server_settings;
  const TransportSettings client_settings;
  const std::shared_ptr<const ServerCertVerifier> verifier;
  udp::endpoint local;
  sockaddr_storage local_sa{};
  socklen_t local_salen = 0;
  const sockaddr_storage* local_sa_ptr() const { return &local_sa; }

 private:
  void wait_readable();
  void on_readable(const error_code& ec);
  void on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from);
  void wait_writable();
  void shutdown_if_idle();
  void drop_stale_incoming();
  void hand_out_incoming();
  error_code send_segmented(const std::uint8_t* data, std::size_t n, const udp::endpoint& to, std::size_t segment);

  asio::basic_datagram_socket<udp, Strand> socket_;
  CidMap<std::shared_ptr<ConnCore>> by_cid_;
  CidMap<std::shared_ptr<IncomingCore>> pending_;
  std::deque<std::shared_ptr<IncomingCore>> incoming_;
  Waiters<std::exception_ptr, std::shared_ptr<IncomingCore>> accept_waiters_;
  std::unordered_map<ConnCore*, std::weak_ptr<ConnCore>> conns_;  // live connections, for cancellations
  std::deque<std::weak_ptr<ConnCore>> send_blocked_;
  bool waiting_writable_ = false;
  std::size_t live_conns_ = 0;
  bool user_gone_ = false;
  bool closed_ = false;
  // Receive buffers: kRecvBatch of them, each large enough for a run of coalesced datagrams.
  static constexpr std::size_t kRecvBatch = 8;
  static constexpr std::size_t kRecvBufferBytes = 64 * 1024;
  std::vector<std::uint8_t> rxbuf_;
  bool gso_ = true;  // the kernel takes segmented sends (UDP_SEGMENT)

  friend class ConnCore;
};

// What user handles share: dropping the last one closes the connection / lets the endpoint stop.
struct ConnHold {
  explicit ConnHold(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnHold();
  std::shared_ptr<ConnCore> core;
};
struct EndpointHold {
  explicit EndpointHold(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  ~EndpointHold();
  std::shared_ptr<EndpointCore> core;
};

inline const Strand& StreamCore::strand() const { return conn->ep->strand; }

}  // namespace brimvale::transport::quic_detail
