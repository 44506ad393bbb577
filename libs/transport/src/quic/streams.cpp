// The streams of one connection: opening and accepting them, the data and signals ngtcp2 reports
// for them, and the reads, writes, finishes, resets and stops their handles ask for.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "brimvale/transport/sealed.hpp"
#include "quic/quic_internal.hpp"

namespace brimvale::transport::quic_detail {
namespace {

// Whether this end opened stream `id` (the lowest bit of a stream id tells the opener's role).
bool is_local_stream(bool server, std::int64_t id) { return ((id & 0x01) != 0) == server; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// What ngtcp2 reports about the streams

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
  // Swapped, not moved: both vectors keep their storage for the next batch.
  ready_scratch_.swap(ready_reads_);
  for (auto& s : ready_scratch_) {
    s->read_ready_queued = false;
    if (s->read_filled > 0) complete_read(*s);
  }
  ready_scratch_.clear();
}

int ConnCore::on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t n) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamCore& s = *it->second;
  const std::uint64_t freed = s.sendbuf.ack_to(offset + n);
  if (offset + n > s.peer_acked.load(std::memory_order_relaxed)) {
    s.peer_acked.store(offset + n, std::memory_order_release);
  }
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
  if (!s->write_op.empty()) s->complete_write_op(make_error_code(QuicErrc::stream_finished), 0);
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
  if (!s.write_op.empty()) s.complete_write_op(make_error_code(QuicErrc::stream_stopped), 0);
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

// ---------------------------------------------------------------------------------------------
// Opening and accepting streams

void ConnCore::open_bi(Op<std::exception_ptr, std::shared_ptr<StreamCore>> op) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  open_waiters_.add(std::move(op));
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
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  accept_waiters_.add(std::move(op));
  while (!accept_waiters_.empty() && !incoming_streams_.empty()) {
    auto next = std::move(incoming_streams_.front());
    incoming_streams_.pop_front();
    accept_waiters_.complete_front(nullptr, std::move(next));
  }
  if (!open() && !accept_waiters_.empty()) accept_waiters_.complete_all(connection_error(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Writing: bytes are taken into the stream's send buffer as far as the connection's send window and
// the peer's flow control allow; packets.cpp sends them.

void ConnCore::stream_write(const std::shared_ptr<StreamCore>& s, BufferList<asio::const_buffer> bufs,
                            Op<error_code, std::size_t> op) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  s->write_op.add(std::move(op));
  s->write_bufs = bufs;
  try_complete_write(*s);
}

void ConnCore::stream_write_sealed(const std::shared_ptr<StreamCore>& s, SealedWrite& write,
                                   Op<error_code, std::size_t> op) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  s->write_op.add(std::move(op));
  s->sealed_write = &write;
  try_complete_write(*s);
}

void ConnCore::try_complete_write(StreamCore& s) {
  if (s.write_op.empty() || (!s.write_bufs && !s.sealed_write)) return;
  auto fail = [&](QuicErrc e) { s.complete_write_op(make_error_code(e), 0); };
  if (!open()) return fail(QuicErrc::connection_lost);
  switch (s.send_state) {
    case StreamCore::SendState::Open:
      break;
    case StreamCore::SendState::StoppedByPeer:
      return fail(QuicErrc::stream_stopped);
    default:
      return fail(QuicErrc::stream_finished);
  }
  if (s.write_bufs && s.write_bufs->total == 0) return s.complete_write_op(error_code{}, 0);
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
  if (s.sealed_write) return take_sealed_frame(s);
  const std::uint64_t room = std::min(conn_room, stream_room);
  std::size_t left = static_cast<std::size_t>(std::min<std::uint64_t>(room, s.write_bufs->total));
  const std::size_t taken = left;
  for (std::size_t i = 0; i < s.write_bufs->count && left > 0; ++i) {
    const std::size_t take = std::min(left, s.write_bufs->items[i].size());
    s.sendbuf.append(static_cast<const std::uint8_t*>(s.write_bufs->items[i].data()), take);
    left -= take;
  }
  unacked_bytes_ += taken;
  s.complete_write_op(error_code{}, taken);
  enqueue_send(s);
  schedule_write();
}

void ConnCore::take_sealed_frame(StreamCore& s) {
  // The frame goes in whole once there is any room, like a write that the caller repeats until
  // done; sealing in place spares the copy from a sealed buffer into the send buffer.
  SealedWrite& w = *s.sealed_write;
  if (w.sealed.data) {
    s.sendbuf.append_block(std::move(w.sealed), w.wire_bytes);
    w.sealed = SendBlock{};
    unacked_bytes_ += w.wire_bytes;
    s.complete_write_op(error_code{}, w.wire_bytes);
    enqueue_send(s);
    schedule_write();
    return;
  }
  std::uint8_t* at = s.sendbuf.reserve(w.wire_bytes);
  try {
    transport::detail::seal_wire_into(*w.cipher, w.plaintext, std::span(at, w.wire_bytes));
  } catch (...) {
    s.sendbuf.unreserve(w.wire_bytes);
    w.seal_failure = std::current_exception();
    return s.complete_write_op(error_code{}, 0);
  }
  unacked_bytes_ += w.wire_bytes;
  s.complete_write_op(error_code{}, w.wire_bytes);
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

// ---------------------------------------------------------------------------------------------
// Reading

void ConnCore::stream_read(const std::shared_ptr<StreamCore>& s, BufferList<asio::mutable_buffer> bufs,
                           Op<error_code, std::size_t> op) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  s->read_op.add(std::move(op));
  s->read_bufs = bufs;
  if (bufs.total == 0) return s->complete_read_op(error_code{}, 0);
  complete_read(*s);
}

void ConnCore::complete_read(StreamCore& s) {
  if (s.read_op.empty() || !s.read_bufs) return;
  // Bytes already copied to the reader go out first, whatever else happened since.
  if (s.read_filled > 0) return s.complete_read_op(error_code{}, s.read_filled);
  if (s.stopped_locally) return s.complete_read_op(make_error_code(QuicErrc::stream_stopped_locally), 0);
  if (s.reset_received) return s.complete_read_op(make_error_code(QuicErrc::stream_reset), 0);
  // Closing discards what was not delivered yet, the end included; a peer's close does not.
  if (closed_locally()) return s.complete_read_op(make_error_code(QuicErrc::connection_lost), 0);
  if (s.recvbuf.size() > 0) {
    const std::size_t n = s.recvbuf.pop(*s.read_bufs);
    if (conn != nullptr && !s.closed_in_quic) {
      ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
      schedule_write();
    }
    return s.complete_read_op(error_code{}, n);
  }
  if (s.fin_received) return s.complete_read_op(asio::error::eof, 0);
  if (!open()) return s.complete_read_op(make_error_code(QuicErrc::connection_lost), 0);
}

// ---------------------------------------------------------------------------------------------
// Ending either half

void ConnCore::stream_finish(StreamCore& s) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  if (s.send_state != StreamCore::SendState::Open) return;
  s.send_state = StreamCore::SendState::Finishing;
  if (!s.write_op.empty()) s.complete_write_op(make_error_code(QuicErrc::stream_finished), 0);
  if (!open() || s.closed_in_quic) return;
  enqueue_send(s);
  schedule_write();
}

void ConnCore::stream_reset(StreamCore& s, std::uint64_t code) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  if (s.send_state == StreamCore::SendState::Reset || s.send_state == StreamCore::SendState::StoppedByPeer) return;
  if (s.send_state == StreamCore::SendState::Finishing && s.fin_sent && !s.sendbuf.has_unsent() &&
      s.sendbuf.acked() == s.sendbuf.end()) {
    return;  // everything was delivered already
  }
  s.send_state = StreamCore::SendState::Reset;
  release_budget(s);
  if (!s.write_op.empty()) s.complete_write_op(make_error_code(QuicErrc::stream_finished), 0);
  if (open() && !s.closed_in_quic) {
    ngtcp2_conn_shutdown_stream_write(conn, s.id, code);
    schedule_write();
  }
}

void ConnCore::stream_stop(StreamCore& s, std::uint64_t code) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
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

void ConnCore::stream_set_priority(StreamCore& s, std::int32_t priority) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  s.priority = priority;
}

void ConnCore::release_send(StreamCore& s) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  s.send_handle = false;
  if (s.send_state == StreamCore::SendState::Open) stream_finish(s);
}

void ConnCore::release_recv(StreamCore& s) {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  s.recv_handle = false;
  const bool at_end = s.fin_received && s.recvbuf.size() == 0;
  if (!at_end && !s.reset_received) stream_stop(s, 0);
}

}  // namespace brimvale::transport::quic_detail
