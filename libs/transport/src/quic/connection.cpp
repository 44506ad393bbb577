// One QUIC connection: ngtcp2 state, its timer, its streams and the packets it writes.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "quic/quic_internal.hpp"

namespace brimvale::transport::quic_detail {
namespace {

constexpr std::size_t kCidBytes = 16;
constexpr std::size_t kMaxPacketsPerRound = 64;  // also the most datagrams sent in one call
constexpr std::size_t kMaxSegmentedSendBytes = 65'000;  // a segmented send is one UDP payload at most
constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;
// Durations handed to ngtcp2 stay far from overflowing its nanosecond timestamps.
constexpr ngtcp2_duration kMaxDuration = std::uint64_t{1} << 62;

ngtcp2_duration clamp_duration(std::uint64_t units, std::uint64_t unit_ns) {
  if (units > kMaxDuration / unit_ns) return kMaxDuration;
  return units * unit_ns;
}

ConnCore& self(void* user_data) { return *static_cast<ConnCore*>(user_data); }

int cb_handshake_completed(ngtcp2_conn*, void* ud) { return self(ud).on_handshake_completed(); }
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t n, void* ud, void*) {
  return self(ud).on_recv_stream_data(flags, id, data, n);
}
int cb_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t n, void* ud, void*) {
  return self(ud).on_acked_stream_data(id, offset, n);
}
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self(ud).on_stream_open(id); }
int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  return self(ud).on_stream_close(flags, id, code);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  return self(ud).on_stream_reset(id, code);
}
int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) { return self(ud).on_extend_max_local_bidi(); }
int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return self(ud).on_extend_max_stream_data(id);
}
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}
int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  return self(ud).on_new_connection_id(cid, token, len);
}
int cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return self(ud).on_remove_connection_id(cid); }
int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  self(ud).stateless_reset = true;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  return cb;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidBytes;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen);
  return cid;
}

udp::endpoint to_endpoint(const ngtcp2_addr& addr) {
  udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, std::min<std::size_t>(addr.addrlen, ep.capacity()));
  ep.resize(addr.addrlen);
  return ep;
}

bool is_local_stream(bool server, std::int64_t id) { return ((id & 0x01) != 0) == server; }

}  // namespace

std::uint64_t next_op_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// ---------------------------------------------------------------------------------------------
// Buffers

void SendBuffer::append(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    if (blocks_.empty() || blocks_.back().size == kBlockBytes) {
      blocks_.push_back(Block{std::make_unique<std::uint8_t[]>(kBlockBytes), 0});
    }
    Block& b = blocks_.back();
    const std::size_t take = std::min(n, kBlockBytes - b.size);
    std::memcpy(b.data.get() + b.size, data, take);
    b.size += take;
    data += take;
    n -= take;
    end_ += take;
  }
}

std::size_t SendBuffer::unsent(ngtcp2_vec* out, std::size_t max) const {
  std::size_t count = 0;
  std::uint64_t block_start = base_;
  for (const Block& b : blocks_) {
    if (count == max) break;
    const std::uint64_t block_end = block_start + b.size;
    if (block_end > sent_) {
      const std::size_t skip = sent_ > block_start ? static_cast<std::size_t>(sent_ - block_start) : 0;
      out[count].base = b.data.get() + skip;
      out[count].len = b.size - skip;
      ++count;
    }
    block_start = block_end;
  }
  return count;
}

std::uint64_t SendBuffer::ack_to(std::uint64_t offset) {
  if (offset <= acked_) return 0;
  const std::uint64_t freed = offset - acked_;
  acked_ = offset;
  while (!blocks_.empty() && blocks_.front().size == kBlockBytes && base_ + kBlockBytes <= acked_) {
    blocks_.pop_front();
    base_ += kBlockBytes;
  }
  return freed;
}

std::uint64_t SendBuffer::clear() {
  const std::uint64_t unacked = end_ - acked_;
  blocks_.clear();
  base_ = acked_ = sent_ = end_;
  return unacked;
}

void RecvBuffer::push(const std::uint8_t* data, std::size_t n) {
  if (size_ + n > ring_.size()) {
    std::size_t cap = std::max<std::size_t>(ring_.size() * 2, 16 * 1024);
    while (cap < size_ + n) cap *= 2;
    std::vector<std::uint8_t> grown(cap);
    const std::size_t first = std::min(size_, ring_.size() - head_);
    if (size_ > 0) {
      std::memcpy(grown.data(), ring_.data() + head_, first);
      std::memcpy(grown.data() + first, ring_.data(), size_ - first);
    }
    ring_.swap(grown);
    head_ = 0;
  }
  std::size_t tail = (head_ + size_) % ring_.size();
  const std::size_t first = std::min(n, ring_.size() - tail);
  std::memcpy(ring_.data() + tail, data, first);
  std::memcpy(ring_.data(), data + first, n - first);
  size_ += n;
}

std::size_t RecvBuffer::pop(const BufferList<asio::mutable_buffer>& out) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < out.count && size_ > 0; ++i) {
    auto* dst = static_cast<std::uint8_t*>(out.items[i].data());
    std::size_t want = std::min(out.items[i].size(), size_);
    while (want > 0) {
      const std::size_t chunk = std::min(want, ring_.size() - head_);
      std::memcpy(dst, ring_.data() + head_, chunk);
      dst += chunk;
      head_ = (head_ + chunk) % ring_.size();
      size_ -= chunk;
      want -= chunk;
      total += chunk;
    }
  }
  if (size_ == 0) head_ = 0;
  return total;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

ConnCore::ConnCore(std::shared_ptr<EndpointCore> endpoint, bool is_server, udp::endpoint peer, std::string name)
    : ep(std::move(endpoint)),
      server(is_server),
      remote(std::move(peer)),
      server_name(std::move(name)),
      timer_(ep->strand) {
  std::memcpy(&local_sa_, ep->local_sa_ptr(), ep->local_salen);
  local_salen_ = ep->local_salen;
  std::memcpy(&remote_sa_, remote.data(), remote.size());
  remote_salen_ = static_cast<socklen_t>(remote.size());
  txbuf_.resize(kMaxDatagramBytes * kMaxPacketsPerRound);
}

ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

void ConnCore::init_common(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  const TransportSettings& ts = server ? ep->server_settings : ep->client_settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.initial_rtt = kInitialRttMillis * NGTCP2_MILLISECONDS;
  settings.max_tx_udp_payload_size = kMaxDatagramBytes;
  // The idle time-out bounds the handshake, as it does any silence.
  settings.handshake_timeout = UINT64_MAX;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamReceiveWindowBytes;
  params.initial_max_stream_data_bidi_remote = kStreamReceiveWindowBytes;
  params.initial_max_stream_data_uni = kStreamReceiveWindowBytes;
  params.initial_max_data = kMaxVarint;  // no connection-level receive limit
  params.initial_max_streams_bidi = kMaxConcurrentBidiStreams;
  params.initial_max_streams_uni = kMaxConcurrentUniStreams;
  params.max_idle_timeout = clamp_duration(ts.idle_timeout_ms, NGTCP2_MILLISECONDS);
}

void ConnCore::start_client() {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  init_common(settings, params);
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_), local_salen_},
                         {reinterpret_cast<sockaddr*>(&remote_sa_), remote_salen_},
                         nullptr};
  const ngtcp2_callbacks callbacks = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                  nullptr, this);
  if (rv != 0) throw Error(fmt::format("create QUIC client connection: {}", ngtcp2_strerror(rv)));
  tls = make_tls_session(*this, *ep->tls, false, server_name);
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(conn, clamp_duration(ep->client_settings.keep_alive_secs, NGTCP2_SECONDS));
  const std::string key = cid_key(scid);
  cids_.push_back(key);
  ep->add_cid(key, shared_from_this());
  write();
}

void ConnCore::start_server(const IncomingCore& incoming) {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  init_common(settings, params);
  params.original_dcid = incoming.hd.dcid;
  params.stateless_reset_token_present = 1;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token, sizeof params.stateless_reset_token);
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_), local_salen_},
                         {reinterpret_cast<sockaddr*>(&remote_sa_), remote_salen_},
                         nullptr};
  const ngtcp2_callbacks callbacks = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&conn, &incoming.hd.scid, &scid, &path, incoming.hd.version, &callbacks, &settings,
                                  &params, nullptr, this);
  if (rv != 0) throw Error(fmt::format("create QUIC server connection: {}", ngtcp2_strerror(rv)));
  tls = make_tls_session(*this, *ep->tls, true, {});
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  ngtcp2_conn_set_keep_alive_timeout(conn, clamp_duration(ep->server_settings.keep_alive_secs, NGTCP2_SECONDS));
  auto me = shared_from_this();
  for (const std::string& key : {cid_key(scid), incoming.key}) {
    cids_.push_back(key);
    ep->add_cid(key, me);
  }
  for (const auto& d : incoming.datagrams) {
    on_datagram(d.data(), d.size(), incoming.remote);
    if (state_ == State::Gone) return;
  }
}

void ConnCore::on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
  switch (state_) {
    case State::Gone:
    case State::Draining:
      return;
    case State::Closing:
      // The peer has not seen our close yet: repeat it.
      if (!close_packet_.empty()) (void)ep->send_to(close_packet_.data(), close_packet_.size(), remote, nullptr);
      return;
    default:
      break;
  }
  sockaddr_storage from_sa{};
  std::memcpy(&from_sa, from.data(), from.size());
  const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_), local_salen_},
                         {reinterpret_cast<sockaddr*>(&from_sa), static_cast<socklen_t>(from.size())},
                         nullptr};
  const ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, n, now_ts());
  if (rv == 0) {
    schedule_write();
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    case NGTCP2_ERR_DRAINING:
      enter_draining(peer_close_info());
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      finish_close(CloseInfo{CloseInfo::Kind::TransportError, 0, "connection dropped"}, nullptr, State::Draining);
      destroy();
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
      CloseInfo info{CloseInfo::Kind::TransportError, NGTCP2_CRYPTO_ERROR | alert,
                     fmt::format("TLS handshake failed (alert {}: {})", alert, name ? name : "unknown")};
      enter_closing(ccerr, std::move(info), verify_error);
      return;
    }
    default:
      fail_with_liberr(rv);
      return;
  }
}

CloseInfo ConnCore::peer_close_info() {
  if (stateless_reset) return CloseInfo{CloseInfo::Kind::Reset, 0, {}};
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reason ? ccerr.reasonlen : 0);
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return CloseInfo{CloseInfo::Kind::ApplicationClosed, ccerr.error_code, std::move(reason)};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return CloseInfo{CloseInfo::Kind::TimedOut, 0, {}};
    default:
      return CloseInfo{CloseInfo::Kind::ConnectionClosed, ccerr.error_code, std::move(reason)};
  }
}

void ConnCore::fail_with_liberr(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  enter_closing(ccerr, CloseInfo{CloseInfo::Kind::TransportError, ccerr.error_code, ngtcp2_strerror(liberr)}, nullptr);
}

void ConnCore::close_local(std::uint64_t code, const std::string& reason) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  enter_closing(ccerr, CloseInfo{CloseInfo::Kind::LocallyClosed, code, reason}, nullptr);
}

void ConnCore::enter_closing(const ngtcp2_connection_close_error& ccerr, CloseInfo info, std::exception_ptr cause) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, txbuf_.data(), kMaxDatagramBytes, &ccerr, now_ts());
  if (n > 0) {
    close_packet_.assign(txbuf_.data(), txbuf_.data() + n);
    (void)ep->send_to(close_packet_.data(), close_packet_.size(), remote, nullptr);
  }
  const ngtcp2_duration linger = 3 * ngtcp2_conn_get_pto(conn);
  finish_close(std::move(info), std::move(cause), State::Closing);
  if (close_packet_.empty()) {
    destroy();
    return;
  }
  // Stay for a while to answer stragglers with the close, then forget the connection.
  ++timer_gen_;
  timer_.expires_after(std::chrono::nanoseconds(linger));
  timer_.async_wait(asio::bind_executor(ep->strand, [me = shared_from_this(), gen = timer_gen_](const error_code&) {
    if (gen == me->timer_gen_) me->destroy();
  }));
}

void ConnCore::enter_draining(CloseInfo info) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  const ngtcp2_duration linger = 3 * ngtcp2_conn_get_pto(conn);
  finish_close(std::move(info), nullptr, State::Draining);
  ++timer_gen_;
  timer_.expires_after(std::chrono::nanoseconds(linger));
  timer_.async_wait(asio::bind_executor(ep->strand, [me = shared_from_this(), gen = timer_gen_](const error_code&) {
    if (gen == me->timer_gen_) me->destroy();
  }));
}

void ConnCore::finish_close(CloseInfo info, std::exception_ptr cause, State next) {
  // The state changes first: everything failed below then sees a closed connection.
  state_ = next;
  {
    std::lock_guard lock(info_mutex_);
    if (info_) return;
    info_ = info;
    error_ = std::make_exception_ptr(QuicConnectionError(info, std::move(cause)));
  }
  fail_operations();
}

void ConnCore::fail_operations() {
  const std::exception_ptr err = connection_error();
  const CloseInfo info = *close_info();
  accept_waiters_.complete_all(err, nullptr);
  open_waiters_.complete_all(err, nullptr);
  handshake_waiters_.complete_all(err, nullptr);
  closed_waiters_.complete_all(nullptr, info);
  for (auto& [id, s] : streams_) {
    complete_read(*s);
    if (!s->write_op.empty()) {
      s->write_bufs.reset();
      s->write_op.complete_front(make_error_code(QuicErrc::connection_lost), 0);
    }
  }
  budget_waiters_.clear();
}

void ConnCore::destroy() {
  if (state_ == State::Gone) return;
  if (!close_info()) finish_close(CloseInfo{CloseInfo::Kind::TransportError, 0, "connection dropped"}, nullptr, State::Gone);
  state_ = State::Gone;
  ++timer_gen_;
  timer_.cancel();
  for (const auto& key : cids_) ep->remove_cid(key, this);
  cids_.clear();
  for (auto& [id, s] : streams_) s->closed_in_quic = true;
  streams_.clear();
  incoming_streams_.clear();
  send_queue_.clear();
  if (conn) {
    ngtcp2_conn_del(conn);
    conn = nullptr;
  }
  if (tls) {
    gnutls_deinit(tls);
    tls = nullptr;
  }
  ep->conn_gone(this);
}

void ConnCore::abandon(std::exception_ptr why) {
  finish_close(CloseInfo{CloseInfo::Kind::TransportError, 0, "connection could not be started"}, std::move(why),
               State::Draining);
  destroy();
}

std::optional<CloseInfo> ConnCore::close_info() const {
  std::lock_guard lock(info_mutex_);
  return info_;
}

std::exception_ptr ConnCore::connection_error() const {
  std::lock_guard lock(info_mutex_);
  return error_;
}

// ---------------------------------------------------------------------------------------------
// Timer and writing

void ConnCore::schedule_write() {
  if (write_scheduled_ || state_ == State::Gone) return;
  write_scheduled_ = true;
  asio::post(ep->strand, [me = shared_from_this()] {
    me->write_scheduled_ = false;
    me->flush_ready_reads();
    me->write();
  });
}

void ConnCore::arm_timer() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == UINT64_MAX) return;
  // A wake-up that comes too early just re-arms, so only an earlier deadline needs a new wait.
  if (timer_busy_ && timer_at_ <= expiry) return;
  timer_at_ = expiry;
  timer_busy_ = true;
  const std::uint64_t gen = ++timer_gen_;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait(asio::bind_executor(ep->strand, [me = shared_from_this(), gen](const error_code&) {
    if (gen != me->timer_gen_) return;
    me->timer_busy_ = false;
    me->on_timer();
  }));
}

void ConnCore::on_timer() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish_close(CloseInfo{CloseInfo::Kind::TimedOut, 0, {}}, nullptr, State::Draining);
    destroy();
    return;
  }
  if (rv != 0) {
    fail_with_liberr(rv);
    return;
  }
  write();
}

bool ConnCore::send_packet(const std::uint8_t* data, std::size_t n, const udp::endpoint& to, std::size_t segment) {
  if (blocked_.empty() && ep->send_to(data, n, to, shared_from_this(), segment)) return true;
  blocked_.push_back(Blocked{std::vector<std::uint8_t>(data, data + n), segment, to});
  return false;
}

void ConnCore::resend_blocked() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  while (!blocked_.empty()) {
    const Blocked& b = blocked_.front();
    if (!ep->send_to(b.bytes.data(), b.bytes.size(), b.to, shared_from_this(), b.segment)) return;
    blocked_.pop_front();
  }
  write();
}

StreamCore* ConnCore::pick_stream(const std::vector<StreamCore*>& skip) {
  StreamCore* best = nullptr;
  for (StreamCore* s : send_queue_) {
    if (!s->wants_to_send()) continue;
    if (std::find(skip.begin(), skip.end(), s) != skip.end()) continue;
    if (best == nullptr || s->priority > best->priority) best = s;
  }
  return best;
}

void ConnCore::enqueue_send(StreamCore& s) {
  if (s.queued || !s.wants_to_send()) return;
  s.queued = true;
  send_queue_.push_back(&s);
}

void ConnCore::write() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  if (!blocked_.empty()) return;  // the endpoint calls resend_blocked when the socket has room
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const std::size_t max_packets =
      std::max<std::size_t>(1, std::min(kMaxPacketsPerRound, ngtcp2_conn_get_send_quantum(conn) / max_udp));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<StreamCore*>& skip = skip_scratch_;
  skip.clear();
  std::array<ngtcp2_vec, 16> vecs;

  // Packets of one size to one address go out together in one segmented send.
  std::size_t batch = 0;    // bytes of the pending batch at the start of txbuf_
  std::size_t segment = 0;  // the size of its packets
  std::size_t batch_packets = 0;
  udp::endpoint batch_to;
  auto flush = [&]() -> bool {
    if (batch == 0) return true;
    const bool sent = send_packet(txbuf_.data(), batch, batch_to, batch_packets > 1 ? segment : 0);
    batch = 0;
    batch_packets = 0;
    return sent;
  };
  bool blocked = false;
  for (std::size_t packets = 0; packets < max_packets && !blocked;) {
    StreamCore* s = pick_stream(skip);
    std::size_t nvec = 0;
    std::uint64_t offered = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t stream_id = -1;
    if (s != nullptr) {
      stream_id = s->id;
      nvec = s->sendbuf.unsent(vecs.data(), vecs.size());
      for (std::size_t i = 0; i < nvec; ++i) offered += vecs[i].len;
      if (s->send_state == StreamCore::SendState::Finishing &&
          s->sendbuf.sent_offset() + offered == s->sendbuf.end()) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize accepted = -1;
    std::uint8_t* dest = txbuf_.data() + batch;
    const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, max_udp, &accepted, flags,
                                                          stream_id, vecs.data(), nvec, ts);
    if (s != nullptr && accepted >= 0) {
      s->sendbuf.mark_sent(static_cast<std::size_t>(accepted));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(accepted) == offered) s->fin_sent = true;
    }
    if (nwrite < 0) {
      switch (nwrite) {
        case NGTCP2_ERR_STREAM_SHUT_WR:
          mark_stopped_by_peer(*s);
          skip.push_back(s);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          skip.push_back(s);
          continue;
        default:
          if (!flush()) blocked = true;
          fail_with_liberr(static_cast<int>(nwrite));
          return;
      }
    }
    if (nwrite == 0) break;  // congestion-limited, or nothing left to send
    if (s != nullptr) {
      // Round robin among streams of equal priority.
      auto it = std::find(send_queue_.begin(), send_queue_.end(), s);
      if (it != send_queue_.end()) {
        send_queue_.erase(it);
        send_queue_.push_back(s);
      }
    }
    skip.clear();
    ++packets;
    const auto size = static_cast<std::size_t>(nwrite);
    const udp::endpoint to = to_endpoint(ps.path.remote);
    if (batch > 0 && (size > segment || to != batch_to)) {
      // It cannot join the batch: send the batch, then start a new one with this packet.
      const std::size_t before = batch;
      if (!flush()) {
        // The socket is full: this packet waits behind the batch.
        (void)send_packet(txbuf_.data() + before, size, to, 0);
        blocked = true;
        break;
      }
      std::memmove(txbuf_.data(), txbuf_.data() + before, size);
    }
    if (batch == 0) {
      segment = size;
      batch_to = to;
    }
    batch += size;
    ++batch_packets;
    if (size < segment || (batch_packets + 1) * segment > kMaxSegmentedSendBytes) {
      if (!flush()) blocked = true;  // a short packet ends a segmented batch
    }
  }
  if (!blocked && !flush()) blocked = true;
  // Streams with nothing left to send leave the queue.
  std::erase_if(send_queue_, [](StreamCore* s) {
    if (s->wants_to_send()) return false;
    s->queued = false;
    return true;
  });
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks

int ConnCore::on_handshake_completed() {
  state_ = State::Established;
  if (handshake_waiters_.empty()) {
    // Whoever dialled or accepted stopped waiting: nobody will ever use this connection.
    asio::post(ep->strand, [me = shared_from_this()] { me->close_local(0, {}); });
    return 0;
  }
  handshake_waiters_.complete_all(nullptr, std::make_shared<ConnHold>(shared_from_this()));
  return 0;
}

std::shared_ptr<StreamCore> ConnCore::new_stream(std::int64_t id) {
  auto s = std::make_shared<StreamCore>(this, id);
  streams_.emplace(id, s);
  return s;
}

int ConnCore::on_stream_open(std::int64_t id) {
  auto s = new_stream(id);
  if (!ngtcp2_is_bidi_stream(id)) {
    // Nothing here reads unidirectional streams: their data is dropped as it arrives.
    s->stopped_locally = true;
    s->send_state = StreamCore::SendState::Reset;
    return 0;
  }
  incoming_streams_.push_back(s);
  while (!accept_waiters_.empty() && !incoming_streams_.empty()) {
    auto next = std::move(incoming_streams_.front());
    incoming_streams_.pop_front();
    accept_waiters_.complete_front(nullptr, std::move(next));
  }
  return 0;
}

int ConnCore::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t n) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamCore& s = *it->second;
  if (s.stopped_locally || s.reset_received) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, n);
    return 0;
  }
  if (n > 0) {
    std::size_t direct = 0;
    if (!s.read_op.empty() && s.recvbuf.size() == 0 && s.read_bufs) {
      // A reader is waiting: copy straight into its buffers. It completes once the datagrams that
      // arrived together are all handled, so one wake-up carries many packets' worth.
      std::size_t skip = s.read_filled;
      for (std::size_t i = 0; i < s.read_bufs->count && direct < n; ++i) {
        const std::size_t size = s.read_bufs->items[i].size();
        if (skip >= size) {
          skip -= size;
          continue;
        }
        const std::size_t take = std::min(size - skip, n - direct);
        std::memcpy(static_cast<std::uint8_t*>(s.read_bufs->items[i].data()) + skip, data + direct, take);
        direct += take;
        skip = 0;
      }
      if (direct > 0) {
        ngtcp2_conn_extend_max_stream_offset(conn, id, direct);
        s.read_filled += direct;
        if (!s.read_ready_queued) {
          s.read_ready_queued = true;
          ready_reads_.push_back(it->second);
        }
      }
    }
    if (direct < n) s.recvbuf.push(data + direct, n - direct);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  if (s.read_filled == 0) complete_read(s);
  return 0;
}

void ConnCore::flush_ready_reads() {
  auto ready = std::move(ready_reads_);
  ready_reads_.clear();
  for (auto& s : ready) {
    s->read_ready_queued = false;
    if (s->read_filled > 0) complete_read(*s);
  }
}

int ConnCore::on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t n) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamCore& s = *it->second;
  const std::uint64_t freed = s.sendbuf.ack_to(offset + n);
  if (!s.budget_released) {
    unacked_bytes_ -= std::min(unacked_bytes_, freed);
    serve_blocked_writers();
  }
  return 0;
}

int ConnCore::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  streams_.erase(it);
  // A sending half that neither finished completely nor was reset by us was stopped by the peer.
  const bool sent_everything = s->fin_sent && s->sendbuf.acked() == s->sendbuf.end();
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !sent_everything &&
      s->send_state != StreamCore::SendState::Reset) {
    s->stop_code = code;
    s->stop_code_known = true;
    mark_stopped_by_peer(*s);
  }
  s->closed_in_quic = true;
  release_budget(*s);
  s->sendbuf.clear();
  if (s->queued) {
    std::erase(send_queue_, s.get());
    s->queued = false;
  }
  if (!s->write_op.empty()) {
    s->write_bufs.reset();
    s->write_op.complete_front(make_error_code(QuicErrc::stream_finished), 0);
  }
  complete_read(*s);
  if (!is_local_stream(server, id)) {
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  return 0;
}

int ConnCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamCore& s = *it->second;
  s.reset_received = true;
  s.reset_code = code;
  const std::size_t dropped = s.recvbuf.size();
  if (dropped > 0) {
    s.recvbuf = RecvBuffer{};
    ngtcp2_conn_extend_max_stream_offset(conn, id, dropped);
  }
  complete_read(s);
  return 0;
}

void ConnCore::mark_stopped_by_peer(StreamCore& s) {
  // ngtcp2 answers the peer's STOP_SENDING with RESET_STREAM by itself and tells us only through
  // the stream refusing more data (and, at its close, the code).
  if (s.send_state != StreamCore::SendState::Open && s.send_state != StreamCore::SendState::Finishing) return;
  s.send_state = StreamCore::SendState::StoppedByPeer;
  release_budget(s);
  if (!s.write_op.empty()) {
    s.write_bufs.reset();
    s.write_op.complete_front(make_error_code(QuicErrc::stream_stopped), 0);
  }
}

int ConnCore::on_extend_max_local_bidi() {
  if (!open_waiters_.empty()) {
    asio::post(ep->strand, [me = shared_from_this()] { me->serve_open_waiters(); });
  }
  return 0;
}

int ConnCore::on_extend_max_stream_data(std::int64_t id) {
  if (auto it = streams_.find(id); it != streams_.end()) try_complete_write(*it->second);
  schedule_write();
  return 0;
}

int ConnCore::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  cid->datalen = len;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  const std::string key = cid_key(*cid);
  cids_.push_back(key);
  ep->add_cid(key, shared_from_this());
  return 0;
}

int ConnCore::on_remove_connection_id(const ngtcp2_cid* cid) {
  const std::string key = cid_key(*cid);
  std::erase(cids_, key);
  ep->remove_cid(key, this);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Operations from the handles (posted to the strand)

bool ConnCore::open() const { return state_ == State::Handshaking || state_ == State::Established; }

void ConnCore::wait_handshake(Op<std::exception_ptr, std::shared_ptr<ConnHold>> op) {
  handshake_waiters_.add(std::move(op), ep->io);
  if (!open()) {
    handshake_waiters_.complete_all(connection_error(), nullptr);
  } else if (state_ == State::Established) {
    handshake_waiters_.complete_all(nullptr, std::make_shared<ConnHold>(shared_from_this()));
  }
}

void ConnCore::wait_closed(Op<std::exception_ptr, CloseInfo> op) {
  closed_waiters_.add(std::move(op), ep->io);
  if (auto info = close_info()) closed_waiters_.complete_all(nullptr, *info);
}

bool ConnCore::cancel_op(std::uint64_t id) {
  return accept_waiters_.cancel(id) || open_waiters_.cancel(id) || handshake_waiters_.cancel(id) ||
         closed_waiters_.cancel(id);
}

void ConnCore::open_bi(Op<std::exception_ptr, std::shared_ptr<StreamCore>> op) {
  open_waiters_.add(std::move(op), ep->io);
  serve_open_waiters();
}

void ConnCore::serve_open_waiters() {
  if (!open()) {
    open_waiters_.complete_all(connection_error(), nullptr);
    return;
  }
  while (!open_waiters_.empty()) {
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // more credit arrives through on_extend_max_local_bidi
    if (rv != 0) {
      open_waiters_.complete_front(std::make_exception_ptr(Error(fmt::format("open stream: {}", ngtcp2_strerror(rv)))),
                                   nullptr);
      continue;
    }
    open_waiters_.complete_front(nullptr, new_stream(id));
  }
}

void ConnCore::accept_bi(Op<std::exception_ptr, std::shared_ptr<StreamCore>> op) {
  accept_waiters_.add(std::move(op), ep->io);
  while (!accept_waiters_.empty() && !incoming_streams_.empty()) {
    auto next = std::move(incoming_streams_.front());
    incoming_streams_.pop_front();
    accept_waiters_.complete_front(nullptr, std::move(next));
  }
  if (!open() && !accept_waiters_.empty()) accept_waiters_.complete_all(connection_error(), nullptr);
}

void ConnCore::stream_write(const std::shared_ptr<StreamCore>& s, BufferList<asio::const_buffer> bufs,
                            Op<error_code, std::size_t> op) {
  s->write_op.add(std::move(op), ep->io);
  s->write_bufs = bufs;
  try_complete_write(*s);
}

void ConnCore::try_complete_write(StreamCore& s) {
  if (s.write_op.empty() || !s.write_bufs) return;
  auto fail = [&](QuicErrc e) {
    s.write_bufs.reset();
    s.write_op.complete_front(make_error_code(e), 0);
  };
  if (!open()) return fail(QuicErrc::connection_lost);
  switch (s.send_state) {
    case StreamCore::SendState::Open:
      break;
    case StreamCore::SendState::StoppedByPeer:
      return fail(QuicErrc::stream_stopped);
    default:
      return fail(QuicErrc::stream_finished);
  }
  if (s.write_bufs->total == 0) {
    s.write_bufs.reset();
    s.write_op.complete_front(error_code{}, 0);
    return;
  }
  const std::uint64_t conn_room = unacked_bytes_ < kSendWindowBytes ? kSendWindowBytes - unacked_bytes_ : 0;
  if (conn_room == 0) {
    budget_waiters_.push_back(s.weak_from_this());
    return;
  }
  // Like the peer's flow control, a stream takes no more than the peer lets it send: a stream whose
  // reader lags then waits instead of filling the connection's send window.
  const std::uint64_t peer_limit = s.sendbuf.sent_offset() + ngtcp2_conn_get_max_stream_data_left(conn, s.id);
  const std::uint64_t stream_room = peer_limit > s.sendbuf.end() ? peer_limit - s.sendbuf.end() : 0;
  if (stream_room == 0) return;  // on_extend_max_stream_data tries again
  const std::uint64_t room = std::min(conn_room, stream_room);
  std::size_t left = static_cast<std::size_t>(std::min<std::uint64_t>(room, s.write_bufs->total));
  const std::size_t taken = left;
  for (std::size_t i = 0; i < s.write_bufs->count && left > 0; ++i) {
    const std::size_t take = std::min(left, s.write_bufs->items[i].size());
    s.sendbuf.append(static_cast<const std::uint8_t*>(s.write_bufs->items[i].data()), take);
    left -= take;
  }
  unacked_bytes_ += taken;
  s.write_bufs.reset();
  s.write_op.complete_front(error_code{}, taken);
  enqueue_send(s);
  schedule_write();
}

void ConnCore::serve_blocked_writers() {
  while (!budget_waiters_.empty() && unacked_bytes_ < kSendWindowBytes) {
    auto s = budget_waiters_.front().lock();
    budget_waiters_.pop_front();
    if (s) try_complete_write(*s);
  }
}

void ConnCore::release_budget(StreamCore& s) {
  if (s.budget_released) return;
  s.budget_released = true;
  const std::uint64_t held = s.sendbuf.end() - s.sendbuf.acked();
  unacked_bytes_ -= std::min(unacked_bytes_, held);
  serve_blocked_writers();
}

void ConnCore::stream_read(const std::shared_ptr<StreamCore>& s, BufferList<asio::mutable_buffer> bufs,
                           Op<error_code, std::size_t> op) {
  s->read_op.add(std::move(op), ep->io);
  s->read_bufs = bufs;
  if (bufs.total == 0) {
    s->read_bufs.reset();
    s->read_op.complete_front(error_code{}, 0);
    return;
  }
  complete_read(*s);
}

void ConnCore::complete_read(StreamCore& s) {
  if (s.read_op.empty() || !s.read_bufs) return;
  auto done = [&](error_code ec, std::size_t n) {
    s.read_bufs.reset();
    s.read_filled = 0;
    s.read_op.complete_front(ec, n);
  };
  // Bytes already copied to the reader go out first, whatever else happened since.
  if (s.read_filled > 0) return done(error_code{}, s.read_filled);
  if (s.stopped_locally) return done(make_error_code(QuicErrc::stream_stopped_locally), 0);
  if (s.reset_received) return done(make_error_code(QuicErrc::stream_reset), 0);
  if (s.recvbuf.size() > 0) {
    const std::size_t n = s.recvbuf.pop(*s.read_bufs);
    if (conn != nullptr && !s.closed_in_quic) {
      ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
      schedule_write();
    }
    return done(error_code{}, n);
  }
  if (s.fin_received) return done(asio::error::eof, 0);
  if (!open()) return done(make_error_code(QuicErrc::connection_lost), 0);
}

void ConnCore::stream_finish(StreamCore& s) {
  if (s.send_state != StreamCore::SendState::Open) return;
  s.send_state = StreamCore::SendState::Finishing;
  if (!s.write_op.empty()) {
    s.write_bufs.reset();
    s.write_op.complete_front(make_error_code(QuicErrc::stream_finished), 0);
  }
  if (!open() || s.closed_in_quic) return;
  enqueue_send(s);
  schedule_write();
}

void ConnCore::stream_reset(StreamCore& s, std::uint64_t code) {
  if (s.send_state == StreamCore::SendState::Reset || s.send_state == StreamCore::SendState::StoppedByPeer) return;
  if (s.send_state == StreamCore::SendState::Finishing && s.fin_sent && !s.sendbuf.has_unsent() &&
      s.sendbuf.acked() == s.sendbuf.end()) {
    return;  // everything was delivered already
  }
  s.send_state = StreamCore::SendState::Reset;
  release_budget(s);
  if (!s.write_op.empty()) {
    s.write_bufs.reset();
    s.write_op.complete_front(make_error_code(QuicErrc::stream_finished), 0);
  }
  if (open() && !s.closed_in_quic) {
    ngtcp2_conn_shutdown_stream_write(conn, s.id, code);
    schedule_write();
  }
}

void ConnCore::stream_stop(StreamCore& s, std::uint64_t code) {
  if (s.stopped_locally) return;
  s.stopped_locally = true;
  const std::size_t dropped = s.recvbuf.size();
  s.recvbuf = RecvBuffer{};
  if (open() && !s.closed_in_quic) {
    if (!s.fin_received && !s.reset_received) ngtcp2_conn_shutdown_stream_read(conn, s.id, code);
    if (dropped > 0) ngtcp2_conn_extend_max_stream_offset(conn, s.id, dropped);
    schedule_write();
  }
  complete_read(s);
}

void ConnCore::stream_set_priority(StreamCore& s, std::int32_t priority) { s.priority = priority; }

void ConnCore::release_send(StreamCore& s) {
  s.send_handle = false;
  if (s.send_state == StreamCore::SendState::Open) stream_finish(s);
}

void ConnCore::release_recv(StreamCore& s) {
  s.recv_handle = false;
  const bool at_end = s.fin_received && s.recvbuf.size() == 0;
  if (!at_end && !s.reset_received) stream_stop(s, 0);
}

// ---------------------------------------------------------------------------------------------

ConnHold::~ConnHold() {
  try {
    asio::post(core->ep->strand, [core = core] { core->close_local(0, {}); });
  } catch (...) {
    // The runtime is gone; the connection goes with it.
  }
}

}  // namespace brimvale::transport::quic_detail
