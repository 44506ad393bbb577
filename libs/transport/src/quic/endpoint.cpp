// The UDP socket of one endpoint: receives datagrams, routes them by connection id, turns new
// Initial packets into incoming attempts, and sends what the connections write.

#include <ngtcp2/ngtcp2_crypto.h>

#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "quic/quic_internal.hpp"

namespace brimvale::transport::quic_detail {
namespace {

// Reads per wake-up: up to 8 calls of kRecvBatch buffers, then other work gets its turn.
constexpr std::size_t kMaxRecvCallsPerWake = 8;
constexpr std::size_t kMaxPendingIncoming = 64;
constexpr std::size_t kMaxDatagramsPerIncoming = 8;
constexpr std::size_t kShortHeaderCidBytes = 16;
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

}  // namespace

EndpointCore::EndpointCore(IoExecutor io_ex, std::unique_ptr<TlsContext> tls_ctx,
                           TransportSettings server_ts, TransportSettings client_ts,
                           std::shared_ptr<const ServerCertVerifier> v)
    : io(io_ex),
      strand(asio::make_strand(io_ex)),
      tls(std::move(tls_ctx)),
      server_settings(server_ts),
      client_settings(client_ts),
      verifier(std::move(v)),
      socket_(strand) {
  rxbuf_.resize(kRecvBatch * kRecvBufferBytes);
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::bind(const udp::endpoint& at) {
  error_code ec;
  socket_.open(at.protocol(), ec);
  if (!ec) socket_.bind(at, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) throw Error(fmt::format("bind UDP socket {}: {}", fmt::streamed(at), ec.message()));
  // Larger socket buffers keep bursts from being dropped; the system may cap them, which is fine.
  error_code ignored;
  socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ignored);
  socket_.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ignored);
  // Let the kernel hand over runs of datagrams in one read where it can.
  const int on = 1;
  (void)::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  local = socket_.local_endpoint(ec);
  if (ec) throw Error(fmt::format("bind UDP socket: local address: {}", ec.message()));
  std::memcpy(&local_sa, local.data(), local.size());
  local_salen = static_cast<socklen_t>(local.size());
}

void EndpointCore::start() {
  asio::post(strand, [me = shared_from_this()] { me->wait_readable(); });
}

void EndpointCore::wait_readable() {
  if (closed_) return;
  socket_.async_wait(udp::socket::wait_read,
                     asio::bind_executor(strand, [me = shared_from_this()](const error_code& ec) { me->on_readable(ec); }));
}

void EndpointCore::on_readable(const error_code& ec) {
  BRIMVALE_QUIC_STRAND_ONLY(strand);
  if (closed_ || ec == asio::error::operation_aborted) return;
  // Each call takes up to kRecvBatch buffers, each of which may hold a run of coalesced datagrams
  // (UDP_GRO). A short batch means the socket is empty: waiting for readiness costs less than
  // asking again.
  std::array<mmsghdr, kRecvBatch> msgs{};
  std::array<iovec, kRecvBatch> iovs{};
  std::array<udp::endpoint, kRecvBatch> from{};
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kRecvBatch> control{};
  for (std::size_t call = 0; call < kMaxRecvCallsPerWake && !closed_; ++call) {
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      iovs[i] = iovec{rxbuf_.data() + i * kRecvBufferBytes, kRecvBufferBytes};
      msghdr& msg = msgs[i].msg_hdr;
      msg.msg_name = from[i].data();
      msg.msg_namelen = static_cast<socklen_t>(from[i].capacity());
      msg.msg_iov = &iovs[i];
      msg.msg_iovlen = 1;
      msg.msg_control = control[i].bytes;
      msg.msg_controllen = sizeof control[i].bytes;
      msg.msg_flags = 0;
      msgs[i].msg_len = 0;
    }
    const int got = ::recvmmsg(socket_.native_handle(), msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      continue;  // e.g. an ICMP error reported for an earlier send: nothing to read here
    }
    for (int i = 0; i < got && !closed_; ++i) {
      const msghdr& msg = msgs[i].msg_hdr;
      const std::size_t n = msgs[i].msg_len;
      from[i].resize(msg.msg_namelen);
      // Coalesced datagrams arrive as one buffer with their segment size.
      std::size_t segment = n;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&msg), cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(cm), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
      const std::uint8_t* base = rxbuf_.data() + static_cast<std::size_t>(i) * kRecvBufferBytes;
      for (std::size_t off = 0; off < n && !closed_; off += segment) {
        on_datagram(base + off, std::min(segment, n - off), from[i]);
      }
    }
    if (static_cast<std::size_t>(got) < kRecvBatch) break;
  }
  wait_readable();
}

void EndpointCore::on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kShortHeaderCidBytes) != 0) return;
  const std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = by_cid_.find(key); it != by_cid_.end()) {
    auto conn = it->second;  // the connection may unregister itself while handling the datagram
    conn->on_datagram(data, n, from);
    return;
  }
  // Only a client's Initial packet may start something new.
  if ((data[0] & 0x80) == 0 || user_gone_ || closed_) return;
  if (auto it = pending_.find(key); it != pending_.end()) {
    if (it->second->datagrams.size() < kMaxDatagramsPerIncoming) it->second->datagrams.emplace_back(data, data + n);
    return;
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  drop_stale_incoming();
  if (pending_.size() >= kMaxPendingIncoming) return;
  auto in = std::make_shared<IncomingCore>();
  in->remote = from;
  in->hd = hd;
  in->key = std::string(key);
  in->arrived = std::chrono::steady_clock::now();
  in->datagrams.emplace_back(data, data + n);
  pending_.emplace(in->key, in);
  incoming_.push_back(in);
  hand_out_incoming();
}

void EndpointCore::hand_out_incoming() {
  while (!accept_waiters_.empty() && !incoming_.empty()) {
    auto next = std::move(incoming_.front());
    incoming_.pop_front();
    if (next->state != IncomingCore::State::Pending) continue;
    next->handed_out = true;
    accept_waiters_.complete_front(nullptr, std::move(next));
  }
}

void EndpointCore::drop_stale_incoming() {
  // An attempt nobody took within the idle time-out has been given up by its client; forgetting it
  // keeps room for new ones. Attempts already handed to a caller stay until answered.
  const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(server_settings.idle_timeout_ms, 3'600'000));
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(incoming_, [&](const std::shared_ptr<IncomingCore>& in) {
    if (in->state != IncomingCore::State::Pending || now - in->arrived <= limit) return false;
    in->state = IncomingCore::State::Refused;
    pending_.erase(in->key);
    return true;
  });
}

void EndpointCore::accept_incoming(Op<std::exception_ptr, std::shared_ptr<IncomingCore>> op) {
  BRIMVALE_QUIC_STRAND_ONLY(strand);
  accept_waiters_.add(std::move(op));
  if (user_gone_ || closed_) {
    accept_waiters_.complete_all(nullptr, nullptr);
    return;
  }
  drop_stale_incoming();
  hand_out_incoming();
}

void EndpointCore::accept(const std::shared_ptr<IncomingCore>& in, Op<std::exception_ptr, std::shared_ptr<ConnHold>> op) {
  BRIMVALE_QUIC_STRAND_ONLY(strand);
  if (in->state != IncomingCore::State::Pending || closed_) {
    return complete_now(std::move(op),
                        std::make_exception_ptr(Error("incoming connection attempt was already answered")),
                        std::shared_ptr<ConnHold>());
  }
  in->state = IncomingCore::State::Accepted;
  pending_.erase(in->key);
  auto conn = std::make_shared<ConnCore>(shared_from_this(), true, in->remote, std::string());
  conn_started(conn);
  conn->wait_handshake(std::move(op));
  try {
    conn->start_server(*in);
  } catch (...) {
    const auto err = std::current_exception();
    conn->abandon(err);
  }
}

void EndpointCore::refuse(const std::shared_ptr<IncomingCore>& in) {
  BRIMVALE_QUIC_STRAND_ONLY(strand);
  if (in->state != IncomingCore::State::Pending) return;
  in->state = IncomingCore::State::Refused;
  pending_.erase(in->key);
  if (closed_) return;
  std::uint8_t buf[kInitialDatagramBytes];
  const auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, in->hd.version, &in->hd.scid, &in->hd.dcid,
                                                      NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) (void)send_to(buf, static_cast<std::size_t>(n), in->remote, nullptr);
}

void EndpointCore::connect(udp::endpoint remote, std::string server_name,
                           Op<std::exception_ptr, std::shared_ptr<ConnHold>> op) {
  BRIMVALE_QUIC_STRAND_ONLY(strand);
  auto fail_now = [&](const char* why) {
    complete_now(std::move(op), std::make_exception_ptr(Error(why)), std::shared_ptr<ConnHold>());
  };
  if (closed_) return fail_now("endpoint is closed");
  if (remote.protocol() != local.protocol() || remote.port() == 0) return fail_now("invalid remote address");
  auto conn = std::make_shared<ConnCore>(shared_from_this(), false, remote, std::move(server_name));
  conn_started(conn);
  conn->wait_handshake(std::move(op));
  try {
    conn->start_client();
  } catch (...) {
    conn->abandon(std::current_exception());
  }
}

void EndpointCore::user_gone() {
  BRIMVALE_QUIC_STRAND_ONLY(strand);
  user_gone_ = true;
  auto pending = std::move(incoming_);
  incoming_.clear();
  for (auto& in : pending) refuse(in);
  accept_waiters_.complete_all(nullptr, nullptr);
  shutdown_if_idle();
}

void EndpointCore::add_cid(const std::string& cid, const std::shared_ptr<ConnCore>& conn) {
  BRIMVALE_QUIC_STRAND_ONLY(strand);
  by_cid_[cid] = conn;
}

void EndpointCore::remove_cid(const std::string& cid, const ConnCore* owner) {
  BRIMVALE_QUIC_STRAND_ONLY(strand);
  auto it = by_cid_.find(cid);
  if (it != by_cid_.end() && it->second.get() == owner) by_cid_.erase(it);
}

void EndpointCore::conn_started(const std::shared_ptr<ConnCore>& conn) {
  BRIMVALE_QUIC_STRAND_ONLY(strand);
  ++live_conns_;
  conns_.emplace(conn.get(), conn);
}

void EndpointCore::conn_gone(ConnCore* conn) {
  BRIMVALE_QUIC_STRAND_ONLY(strand);
  if (conns_.erase(conn) > 0 && live_conns_ > 0) --live_conns_;
  shutdown_if_idle();
}

void EndpointCore::cancel_op(std::uint64_t id) {
  BRIMVALE_QUIC_STRAND_ONLY(strand);
  if (accept_waiters_.cancel(id)) return;
  // A dial or an accept waiting for its handshake.
  for (auto& [raw, weak] : conns_) {
    if (auto conn = weak.lock(); conn && conn->cancel_op(id)) return;
  }
}

void EndpointCore::shutdown_if_idle() {
  if (!user_gone_ || live_conns_ > 0 || closed_) return;
  closed_ = true;
  error_code ignored;
  socket_.close(ignored);
  by_cid_.clear();
  pending_.clear();
  send_blocked_.clear();
}

bool EndpointCore::send_to(const std::uint8_t* data, std::size_t n, const udp::endpoint& to,
                           const std::shared_ptr<ConnCore>& conn, std::size_t segment) {
  BRIMVALE_QUIC_STRAND_ONLY(strand);
  if (closed_) return true;
  if (segment > 0 && segment < n && !gso_) {
    // No segmented sends here: one datagram at a time; what does not fit is lost to QUIC's recovery.
    for (std::size_t off = 0; off < n; off += segment) {
      error_code ignored;
      socket_.send_to(asio::buffer(data + off, std::min(segment, n - off)), to, 0, ignored);
    }
    return true;
  }
  error_code ec;
  if (segment > 0 && segment < n) {
    ec = send_segmented(data, n, to, segment);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      gso_ = false;  // the kernel or the route does not take them: never again on this socket
      return send_to(data, n, to, conn, segment);
    }
  } else {
    socket_.send_to(asio::buffer(data, n), to, 0, ec);
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    if (!conn) return true;  // a close or refusal that does not fit is simply lost
    send_blocked_.push_back(conn);
    wait_writable();
    return false;
  }
  // Other failures (unreachable network, wrong family) lose the datagram; QUIC recovers or times out.
  return true;
}

error_code EndpointCore::send_segmented(const std::uint8_t* data, std::size_t n, const udp::endpoint& to,
                                        std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  for (;;) {
    if (::sendmsg(socket_.native_handle(), &msg, 0) >= 0) return {};
    if (errno != EINTR) return error_code(errno, boost::system::system_category());
  }
}

void EndpointCore::wait_writable() {
  if (waiting_writable_ || closed_) return;
  waiting_writable_ = true;
  socket_.async_wait(udp::socket::wait_write,
                     asio::bind_executor(strand, [me = shared_from_this()](const error_code& ec) {
                       me->waiting_writable_ = false;
                       if (ec == asio::error::operation_aborted) return;
                       auto blocked = std::move(me->send_blocked_);
                       me->send_blocked_.clear();
                       for (auto& weak : blocked) {
                         if (auto conn = weak.lock()) conn->resend_blocked();
                       }
                     }));
}

EndpointHold::~EndpointHold() {
  try {
    asio::post(core->strand, [core = core] { core->user_gone(); });
  } catch (...) {
    // The runtime is gone; the endpoint goes with it.
  }
}

}  // namespace brimvale::transport::quic_detail
