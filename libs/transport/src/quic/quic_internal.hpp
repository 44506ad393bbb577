#pragma once
// The state behind the QUIC handles. Everything here is touched only on the endpoint's strand,
// except the members documented as shared (guarded by their own mutex or immutable).

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "brimvale/transport/quic.hpp"

namespace brimvale::transport::quic_detail {

namespace asio = boost::asio;
using boost::system::error_code;
using udp = asio::ip::udp;
using Strand = asio::strand<asio::any_io_executor>;

ngtcp2_tstamp now_ts();

// A unique id for each asynchronous operation, so that a cancellation can name it.
std::uint64_t next_op_id();

// One asynchronous operation on its way to the strand: its id and its completion handler.
template <class... Args>
struct Op {
  std::uint64_t id = 0;
  asio::any_completion_handler<void(Args...)> handler;
};

// What a cancelled operation completes with: operation_aborted, as an error code or an exception.
template <class First, class... Rest>
std::tuple<First, Rest...> aborted_args() {
  if constexpr (std::is_same_v<First, error_code>) {
    return {error_code(asio::error::operation_aborted), Rest{}...};
  } else {
    return {std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), Rest{}...};
  }
}

// Sits in the caller's cancellation slot; a cancellation is passed to the strand by operation id
// (`Owner::cancel_op`), where the operation completes as aborted unless it completed already.
template <class Owner>
struct CancelHook {
  Strand strand;
  std::weak_ptr<Owner> owner;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) const {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    asio::post(strand, [owner = owner, id = id] {
      if (auto o = owner.lock()) o->cancel_op(id);
    });
  }
};

// Wraps an initiation's handler in the initiating thread, the only place where its cancellation
// slot may be touched.
template <class... Args, class Handler, class Owner>
Op<Args...> make_op(Handler&& handler, const Strand& strand, const std::shared_ptr<Owner>& owner) {
  Op<Args...> op{next_op_id(), asio::any_completion_handler<void(Args...)>(std::forward<Handler>(handler))};
  auto slot = asio::get_associated_cancellation_slot(op.handler);
  if (slot.is_connected()) {
    slot.template emplace<CancelHook<Owner>>(CancelHook<Owner>{strand, std::weak_ptr<Owner>(owner), op.id});
  }
  return op;
}

// Pending operations of one signature, completed in FIFO order. Each keeps its handler's executor
// busy while it waits and completes by posting to that executor (never inline on the strand).
template <class... Args>
class Waiters {
 public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  void add(Op<Args...> op, const asio::any_io_executor& io) {
    asio::any_completion_executor work =
        asio::prefer(asio::get_associated_executor(op.handler, io), asio::execution::outstanding_work.tracked);
    entries_.push_back(Entry{op.id, std::move(op.handler), io, std::move(work)});
  }

  // Completes the oldest operation.
  void complete_front(Args... args) {
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    deliver(std::move(e), std::move(args)...);
  }

  // Completes every operation with the same (copyable) arguments.
  void complete_all(const Args&... args) {
    auto entries = std::move(entries_);
    entries_.clear();
    for (auto& e : entries) deliver(std::move(e), args...);
  }

  bool contains(std::uint64_t id) const {
    for (const auto& e : entries_) {
      if (e.id == id) return true;
    }
    return false;
  }

  // Completes operation `id` as aborted; false when it is not here (any more).
  bool cancel(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        Entry e = std::move(*it);
        entries_.erase(it);
        std::apply([&](auto&&... a) { deliver(std::move(e), std::move(a)...); }, aborted_args<Args...>());
        return true;
      }
    }
    return false;
  }

 private:
  struct Entry {
    std::uint64_t id;
    asio::any_completion_handler<void(Args...)> handler;
    asio::any_io_executor io;
    asio::any_completion_executor work;
  };

  static void deliver(Entry e, Args... args) {
    asio::post(e.io, asio::append(std::move(e.handler), std::move(args)...));
  }

  std::deque<Entry> entries_;
};

// Completes one operation at once (posted, like any completion).
template <class... Args>
void complete_now(Op<Args...> op, const asio::any_io_executor& io, const Args&... args) {
  Waiters<Args...> once;
  once.add(std::move(op), io);
  once.complete_all(args...);
}

// Identity and TLS credentials of one endpoint; immutable after construction.
struct TlsContext {
  TlsContext() = default;
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ~TlsContext();

  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;  // wiped on destruction
  gnutls_certificate_credentials_t server_cred = nullptr;
  gnutls_certificate_credentials_t client_cred = nullptr;
  gnutls_priority_t priority = nullptr;
};

// Builds the credentials for `identity`; `skip_key_check` lets a certificate and key that do not
// belong together through (tests of misbehaving servers only).
std::unique_ptr<TlsContext> make_tls_context(EndpointIdentity identity, bool skip_key_check);
// Installs the QUIC and TLS hooks on a new session of `conn`.
gnutls_session_t make_tls_session(ConnCore& conn, const TlsContext& tls, bool server, const std::string& server_name);

// Bytes written to a stream and kept until the peer acknowledges them (ngtcp2 refers to them until
// then, so blocks never move).
class SendBuffer {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  void append(const std::uint8_t* data, std::size_t n);
  // Vectors over the bytes from `sent_offset()` to the end.
  std::size_t unsent(ngtcp2_vec* out, std::size_t max) const;
  void mark_sent(std::size_t n) { sent_ += n; }
  // Frees the blocks below `offset`; returns how many bytes became free.
  std::uint64_t ack_to(std::uint64_t offset);
  // Drops everything (on reset); returns the bytes that were still unacknowledged.
  std::uint64_t clear();

  std::uint64_t end() const { return end_; }
  std::uint64_t sent_offset() const { return sent_; }
  std::uint64_t acked() const { return acked_; }
  bool has_unsent() const { return sent_ < end_; }

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
  };
  std::deque<Block> blocks_;
  std::uint64_t base_ = 0;   // stream offset of blocks_.front().data[0]
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t end_ = 0;
};

// Received bytes not yet read (a growing ring; flow control bounds it to the stream window).
class RecvBuffer {
 public:
  void push(const std::uint8_t* data, std::size_t n);
  std::size_t pop(const BufferList<asio::mutable_buffer>& out);
  std::size_t size() const { return size_; }

 private:
  std::vector<std::uint8_t> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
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
  bool fin_sent = false;
  std::atomic<std::uint64_t> stop_code{0};  // known once the stream has closed (read by describe_error)
  std::atomic<bool> stop_code_known{false};
  std::int32_t priority = 0;
  bool queued = false;  // in ConnCore::send_queue_
  Waiters<error_code, std::size_t> write_op;
  std::optional<BufferList<asio::const_buffer>> write_bufs;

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

  bool closed_in_quic = false;  // ngtcp2 forgot the stream
  bool budget_released = false;  // its unacknowledged bytes no longer count against the send window
  bool send_handle = true;
  bool recv_handle = true;

  // On the strand: completes operation `id` as aborted if it is one of this stream's.
  void cancel_op(std::uint64_t op_id) {
    if (read_op.contains(op_id)) {
      if (read_filled > 0) {
        // Data is already in the caller's buffer: the read completes with it instead.
        const std::size_t n = read_filled;
        read_filled = 0;
        read_bufs.reset();
        read_op.complete_front(error_code{}, n);
      } else if (read_op.cancel(op_id)) {
        read_bufs.reset();
      }
    }
    if (write_op.cancel(op_id)) write_bufs.reset();
  }

  bool wants_to_send() const {
    return send_state == SendState::Open || send_state == SendState::Finishing
               ? (sendbuf.has_unsent() || (send_state == SendState::Finishing && !fin_sent))
               : false;
  }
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

  // Called from the ngtcp2 callbacks.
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

  void init_common(ngtcp2_settings& settings, ngtcp2_transport_params& params);
  void after_io();
  void arm_timer();
  void on_timer();
  void fail_with_liberr(int liberr);
  void enter_closing(const ngtcp2_connection_close_error& ccerr, CloseInfo info, std::exception_ptr cause);
  void enter_draining(CloseInfo info);
  void finish_close(CloseInfo info, std::exception_ptr cause, State next);
  void destroy();
  void fail_operations();
  bool open() const;
  bool send_packet(const std::uint8_t* data, std::size_t n, const udp::endpoint& to, std::size_t segment);
  void serve_open_waiters();
  void release_budget(StreamCore& s);
  void mark_stopped_by_peer(StreamCore& s);
  StreamCore* pick_stream(const std::vector<StreamCore*>& skip);
  void enqueue_send(StreamCore& s);
  void try_complete_write(StreamCore& s);
  void serve_blocked_writers();
  void complete_read(StreamCore& s);
  void flush_ready_reads();
  std::shared_ptr<StreamCore> new_stream(std::int64_t id);
  CloseInfo peer_close_info();
  std::exception_ptr tls_failure();

  State state_ = State::Handshaking;
  sockaddr_storage local_sa_{};
  socklen_t local_salen_ = 0;
  sockaddr_storage remote_sa_{};
  socklen_t remote_salen_ = 0;
  asio::steady_timer timer_;
  ngtcp2_tstamp timer_at_ = UINT64_MAX;
  bool timer_busy_ = false;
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
  EndpointCore(asio::any_io_executor io, std::unique_ptr<TlsContext> tls, TransportSettings server_settings,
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

  const asio::any_io_executor io;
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

  udp::socket socket_;
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid_;
  std::unordered_map<std::string, std::shared_ptr<IncomingCore>> pending_;
  std::deque<std::shared_ptr<IncomingCore>> incoming_;
  Waiters<std::exception_ptr, std::shared_ptr<IncomingCore>> accept_waiters_;
  std::unordered_map<ConnCore*, std::weak_ptr<ConnCore>> conns_;  // live connections, for cancellations
  std::deque<std::weak_ptr<ConnCore>> send_blocked_;
  bool waiting_writable_ = false;
  std::size_t live_conns_ = 0;
  bool user_gone_ = false;
  bool closed_ = false;
  std::vector<std::uint8_t> rxbuf_;
  bool gso_ = true;  // the kernel takes segmented sends (UDP_SEGMENT)
  std::vector<ConnCore*> touched_;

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

std::string cid_key(const ngtcp2_cid& cid);
std::string cid_key(const std::uint8_t* data, std::size_t len);

}  // namespace brimvale::transport::quic_detail
