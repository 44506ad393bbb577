// The UDP socket of one endpoint: receives datagrams, routes them by connection id, turns new
// Initial packets into incoming attempts, and sends what the connections write.

#include <ngtcp2/ngtcp2_crypto.h>

#include <cstring>

#include <boost/asio/error.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "quic/quic_internal.hpp"

namespace brimvale::transport::quic_detail {
namespace {

constexpr std::size_t kMaxDatagramsPerWake = 64;
constexpr std::size_t kMaxPendingIncoming = 64;
constexpr std::size_t kMaxDatagramsPerIncoming = 8;
constexpr std::size_t kShortHeaderCidBytes = 16;
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

std::exception_ptr errc_ptr(const error_code& ec) { return std::make_exception_ptr(boost::system::system_error(ec)); }

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor io_ex, std::unique_ptr<TlsContext> tls_ctx,
                           TransportSettings server_ts, TransportSettings client_ts,
                           std::shared_ptr<const ServerCertVerifier> v)
    : io(std::move(io_ex)),
      strand(asio::make_strand(io)),
      tls(std::move(tls_ctx)),
      server_settings(server_ts),
      client_settings(client_ts),
      verifier(std::move(v)),
      socket_(strand) {
  rxbuf_.resize(64 * 1024);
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
  if (closed_ || ec == asio::error::operation_aborted) return;
  for (std::size_t i = 0; i < kMaxDatagramsPerWake && !closed_; ++i) {
    udp::endpoint from;
    error_code rec;
    const std::size_t n = socket_.receive_from(asio::buffer(rxbuf_), from, 0, rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) break;
    if (rec) continue;  // e.g. an ICMP error reported for an earlier send: nothing to read here
    on_datagram(rxbuf_.data(), n, from);
  }
  wait_readable();
}

void EndpointCore::on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kShortHeaderCidBytes) != 0) return;
  const std::string key = cid_key(vc.dcid, vc.dcidlen);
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
  if (pending_.size() >= kMaxPendingIncoming) return;
  auto in = std::make_shared<IncomingCore>();
  in->remote = from;
  in->hd = hd;
  in->key = key;
  in->datagrams.emplace_back(data, data + n);
  pending_.emplace(key, in);
  incoming_.push_back(in);
  while (!accept_waiters_.empty() && !incoming_.empty()) {
    auto next = std::move(incoming_.front());
    incoming_.pop_front();
    if (next->state == IncomingCore::State::Pending) accept_waiters_.complete_front(nullptr, std::move(next));
  }
}

void EndpointCore::accept_incoming(Waiters<std::exception_ptr, std::shared_ptr<IncomingCore>>::Handler h) {
  accept_waiters_.add(std::move(h), io, strand, shared_from_this(), &EndpointCore::accept_waiters_,
                      [] { return std::tuple(errc_ptr(asio::error::operation_aborted), std::shared_ptr<IncomingCore>()); });
  if (user_gone_ || closed_) {
    accept_waiters_.complete_all(nullptr, nullptr);
    return;
  }
  while (!accept_waiters_.empty() && !incoming_.empty()) {
    auto next = std::move(incoming_.front());
    incoming_.pop_front();
    if (next->state == IncomingCore::State::Pending) accept_waiters_.complete_front(nullptr, std::move(next));
  }
}

void EndpointCore::accept(const std::shared_ptr<IncomingCore>& in,
                          Waiters<std::exception_ptr, std::shared_ptr<ConnHold>>::Handler h) {
  auto fail_now = [&](std::exception_ptr e) {
    Waiters<std::exception_ptr, std::shared_ptr<ConnHold>> once;
    once.add(std::move(h), io, strand, shared_from_this(), &EndpointCore::dummy_hold_waiters_,
             [] { return std::tuple(errc_ptr(asio::error::operation_aborted), std::shared_ptr<ConnHold>()); });
    once.complete_all(e, nullptr);
  };
  if (in->state != IncomingCore::State::Pending || closed_) {
    return fail_now(std::make_exception_ptr(Error("incoming connection attempt was already answered")));
  }
  in->state = IncomingCore::State::Accepted;
  pending_.erase(in->key);
  auto conn = std::make_shared<ConnCore>(shared_from_this(), true, in->remote, std::string());
  ++live_conns_;
  conn->wait_handshake(std::move(h));
  try {
    conn->start_server(*in);
  } catch (...) {
    const auto err = std::current_exception();
    conn->abandon(err);
  }
}

void EndpointCore::refuse(const std::shared_ptr<IncomingCore>& in) {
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
                           Waiters<std::exception_ptr, std::shared_ptr<ConnHold>>::Handler h) {
  auto fail_now = [&](std::exception_ptr e) {
    Waiters<std::exception_ptr, std::shared_ptr<ConnHold>> once;
    once.add(std::move(h), io, strand, shared_from_this(), &EndpointCore::dummy_hold_waiters_,
             [] { return std::tuple(errc_ptr(asio::error::operation_aborted), std::shared_ptr<ConnHold>()); });
    once.complete_all(e, nullptr);
  };
  if (closed_) return fail_now(std::make_exception_ptr(Error("endpoint is closed")));
  if (remote.protocol() != local.protocol() || remote.port() == 0) {
    return fail_now(std::make_exception_ptr(Error("invalid remote address")));
  }
  auto conn = std::make_shared<ConnCore>(shared_from_this(), false, remote, std::move(server_name));
  ++live_conns_;
  conn->wait_handshake(std::move(h));
  try {
    conn->start_client();
  } catch (...) {
    conn->abandon(std::current_exception());
  }
}

void EndpointCore::user_gone() {
  user_gone_ = true;
  auto pending = std::move(incoming_);
  incoming_.clear();
  for (auto& in : pending) refuse(in);
  accept_waiters_.complete_all(nullptr, nullptr);
  shutdown_if_idle();
}

void EndpointCore::add_cid(const std::string& cid, const std::shared_ptr<ConnCore>& conn) { by_cid_[cid] = conn; }

void EndpointCore::remove_cid(const std::string& cid, const ConnCore* owner) {
  auto it = by_cid_.find(cid);
  if (it != by_cid_.end() && it->second.get() == owner) by_cid_.erase(it);
}

void EndpointCore::conn_gone() {
  if (live_conns_ > 0) --live_conns_;
  shutdown_if_idle();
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
                           const std::shared_ptr<ConnCore>& conn) {
  if (closed_) return true;
  error_code ec;
  socket_.send_to(asio::buffer(data, n), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    if (!conn) return true;  // a close or refusal that does not fit is simply lost
    send_blocked_.push_back(conn);
    wait_writable();
    return false;
  }
  // Other failures (unreachable network, wrong family) lose the datagram; QUIC recovers or times out.
  return true;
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
