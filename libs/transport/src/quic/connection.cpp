// One QUIC connection's life: its start in either role, the handshake, the datagrams it reads, its
// idle and loss timer, closing and draining, and its connection ids. Writing packets is in
// packets.cpp, the streams are in streams.cpp.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <fmt/format.h>

#include "quic/quic_internal.hpp"

namespace brimvale::transport::quic_detail {
namespace {

constexpr std::size_t kCidBytes = 16;
// The largest value a QUIC variable-length integer carries.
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

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// ---------------------------------------------------------------------------------------------
// Starting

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
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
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
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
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

// ---------------------------------------------------------------------------------------------
// Reading datagrams

void ConnCore::on_datagram(const std::uint8_t* data, std::size_t n, const udp::endpoint& from) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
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

// ---------------------------------------------------------------------------------------------
// Closing: a closing connection repeats its close to stragglers, a draining one stays silent; both
// linger a few probe time-outs before the connection is forgotten.

void ConnCore::fail_with_liberr(int liberr) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  enter_closing(ccerr, CloseInfo{CloseInfo::Kind::TransportError, ccerr.error_code, ngtcp2_strerror(liberr)}, nullptr);
}

void ConnCore::close_local(std::uint64_t code, const std::string& reason) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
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
  if (n > 0) close_packet_.assign(txbuf_.data(), txbuf_.data() + n);
  const ngtcp2_duration linger = 3 * ngtcp2_conn_get_pto(conn);
  // Why it closed is recorded before the close leaves: a peer that sees it may ask us at once.
  finish_close(std::move(info), std::move(cause), State::Closing);
  if (!close_packet_.empty()) (void)ep->send_to(close_packet_.data(), close_packet_.size(), remote, nullptr);
  if (close_packet_.empty()) {
    destroy();
    return;
  }
  // Stay for a while to answer stragglers with the close, then forget the connection.
  linger_then_destroy(linger);
}

void ConnCore::enter_draining(CloseInfo info) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  const ngtcp2_duration linger = 3 * ngtcp2_conn_get_pto(conn);
  finish_close(std::move(info), nullptr, State::Draining);
  linger_then_destroy(linger);
}

void ConnCore::linger_then_destroy(ngtcp2_duration linger) {
  // The new generation retires the expiry timer's wait, which the new deadline cancels.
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
    if (!s->write_op.empty()) s->complete_write_op(make_error_code(QuicErrc::connection_lost), 0);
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
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  finish_close(CloseInfo{CloseInfo::Kind::TransportError, 0, "connection could not be started"}, std::move(why),
               State::Draining);
  destroy();
}

std::optional<CloseInfo> ConnCore::close_info() const {
  std::lock_guard lock(info_mutex_);
  return info_;
}

bool ConnCore::closed_locally() const {
  std::lock_guard lock(info_mutex_);
  return info_ && info_->kind == CloseInfo::Kind::LocallyClosed;
}

std::exception_ptr ConnCore::connection_error() const {
  std::lock_guard lock(info_mutex_);
  return error_;
}

// ---------------------------------------------------------------------------------------------
// The expiry timer: ngtcp2's next deadline (loss detection, acknowledgement delay, keep-alive, idle
// time-out).

void ConnCore::arm_timer() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  if (expiry == UINT64_MAX) return;
  // Due or nearly due (mostly pacing between bursts): carry on from a posted handler rather than
  // through the kernel timer, which would cost a re-arm and a wake-up for a pause this short.
  if (expiry <= now_ts() + kNearlyDueNanos) {
    if (expiry_posted_) return;
    expiry_posted_ = true;
    asio::post(ep->strand, [me = shared_from_this()] {
      me->expiry_posted_ = false;
      me->on_timer();
    });
    return;
  }
  // A wake-up that comes too early just re-arms, so a later deadline may wait for it; an earlier
  // one re-arms at once (loss detection, keep-alive and the idle time-out are never late).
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
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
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

// ---------------------------------------------------------------------------------------------
// The handshake and connection ids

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
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  handshake_waiters_.add(std::move(op));
  if (!open()) {
    handshake_waiters_.complete_all(connection_error(), nullptr);
  } else if (state_ == State::Established) {
    handshake_waiters_.complete_all(nullptr, std::make_shared<ConnHold>(shared_from_this()));
  }
}

void ConnCore::wait_closed(Op<std::exception_ptr, CloseInfo> op) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  closed_waiters_.add(std::move(op));
  if (auto info = close_info()) closed_waiters_.complete_all(nullptr, *info);
}

bool ConnCore::cancel_op(std::uint64_t id) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  return accept_waiters_.cancel(id) || open_waiters_.cancel(id) || handshake_waiters_.cancel(id) ||
         closed_waiters_.cancel(id);
}

ConnHold::~ConnHold() {
  try {
    asio::post(core->ep->strand, [core = core] { core->close_local(0, {}); });
  } catch (...) {
    // The runtime is gone; the connection goes with it.
  }
}

}  // namespace brimvale::transport::quic_detail
