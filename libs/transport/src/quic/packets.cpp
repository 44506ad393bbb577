// Writing packets: ngtcp2 writes one packet at a time, taking data from the stream whose turn it
// is, and the packets of one round gather in a send batch so that a run of equal-sized packets to
// one address leaves in one segmented send.

#include <algorithm>
#include <array>
#include <cstring>

#include "quic/quic_internal.hpp"

namespace brimvale::transport::quic_detail {
namespace {

// A segmented send is one UDP payload at most.
constexpr std::size_t kMaxSegmentedSendBytes = 65'000;

udp::endpoint to_endpoint(const ngtcp2_addr& addr) {
  udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, std::min<std::size_t>(addr.addrlen, ep.capacity()));
  ep.resize(addr.addrlen);
  return ep;
}

}  // namespace

// Packets written one after another into the connection's transmit buffer and sent together: all
// but the last of a batch have the same size and go to the same address, so the kernel can split
// them again (one segmented send).
class ConnCore::SendBatch {
 public:
  explicit SendBatch(ConnCore& conn) : conn_(conn) {}

  // Where the next packet is to be written.
  std::uint8_t* space() { return conn_.txbuf_.data() + bytes_; }

  // Takes the packet of `size` bytes just written at space(). False when the socket is full: what
  // could not be sent waits in the connection's blocked queue and this round of writing is over.
  bool add(std::size_t size, const udp::endpoint& to) {
    if (bytes_ > 0 && (size > segment_ || to != to_)) {
      // It cannot join the batch: send the batch, then start a new one with this packet.
      const std::size_t before = bytes_;
      if (!flush()) {
        // The socket is full: this packet waits behind the batch.
        (void)conn_.send_packet(conn_.txbuf_.data() + before, size, to, 0);
        return false;
      }
      std::memmove(conn_.txbuf_.data(), conn_.txbuf_.data() + before, size);
    }
    if (bytes_ == 0) {
      segment_ = size;
      to_ = to;
    }
    bytes_ += size;
    ++packets_;
    // A short packet ends a segmented batch, and so does the size limit of one send.
    if (size < segment_ || (packets_ + 1) * segment_ > kMaxSegmentedSendBytes) return flush();
    return true;
  }

  // Sends what the batch holds; false when the socket is full.
  bool flush() {
    if (bytes_ == 0) return true;
    const bool sent = conn_.send_packet(conn_.txbuf_.data(), bytes_, to_, packets_ > 1 ? segment_ : 0);
    bytes_ = 0;
    packets_ = 0;
    return sent;
  }

 private:
  ConnCore& conn_;
  std::size_t bytes_ = 0;    // the batch, at the start of the transmit buffer
  std::size_t segment_ = 0;  // the size of its packets
  std::size_t packets_ = 0;
  udp::endpoint to_;
};

void ConnCore::schedule_write() {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  if (write_scheduled_ || state_ == State::Gone) return;
  write_scheduled_ = true;
  asio::post(ep->strand, [me = shared_from_this()] {
    me->write_scheduled_ = false;
    me->flush_ready_reads();
    me->write();
  });
}

void ConnCore::write() {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  if (state_ != State::Handshaking && state_ != State::Established) return;
  if (!blocked_.empty()) return;  // the endpoint calls resend_blocked when the socket has room
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  const std::size_t max_packets =
      std::max<std::size_t>(1, std::min(kMaxPacketsPerRound, ngtcp2_conn_get_send_quantum(conn) / max_udp));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};  // like `ps`, the same for every call that adds to one packet
  skip_scratch_.clear();
  SendBatch batch(*this);
  bool blocked = false;
  for (std::size_t packets = 0; packets < max_packets && !blocked;) {
    const PacketOutcome out = write_packet(batch.space(), max_udp, ps, pi, ts);
    if (out.kind == PacketOutcome::Kind::StreamSkipped) continue;
    if (out.kind == PacketOutcome::Kind::NothingToSend) break;  // congestion-limited, or nothing left
    if (out.kind == PacketOutcome::Kind::Failed) {
      (void)batch.flush();
      fail_with_liberr(out.liberr);
      return;
    }
    ++packets;
    if (!batch.add(out.size, to_endpoint(ps.path.remote))) blocked = true;
  }
  if (!blocked) (void)batch.flush();
  // Streams with nothing left to send leave the queue.
  std::erase_if(send_queue_, [](StreamCore* s) {
    if (s->wants_to_send()) return false;
    s->queued = false;
    return true;
  });
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

ConnCore::PacketOutcome ConnCore::write_packet(std::uint8_t* dest, std::size_t max_udp, ngtcp2_path_storage& ps,
                                               ngtcp2_pkt_info& pi, ngtcp2_tstamp ts) {
  std::vector<StreamCore*>& skip = skip_scratch_;  // streams that cannot add to this packet
  StreamCore* s = pick_stream(skip);
  std::array<ngtcp2_vec, 16> vecs;
  std::size_t nvec = 0;
  std::uint64_t offered = 0;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  std::int64_t stream_id = -1;
  if (s != nullptr) {
    stream_id = s->id;
    nvec = s->sendbuf.unsent(vecs.data(), vecs.size());
    for (std::size_t i = 0; i < nvec; ++i) offered += vecs[i].len;
    if (s->send_state == StreamCore::SendState::Finishing && s->sendbuf.sent_offset() + offered == s->sendbuf.end()) {
      flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
  }
  ngtcp2_ssize accepted = -1;
  const ngtcp2_ssize nwrite =
      ngtcp2_conn_writev_stream(conn, &ps.path, &pi, dest, max_udp, &accepted, flags, stream_id, vecs.data(), nvec, ts);
  if (s != nullptr && accepted >= 0) {
    s->sendbuf.mark_sent(static_cast<std::size_t>(accepted));
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(accepted) == offered) s->fin_sent = true;
  }
  if (nwrite < 0) {
    switch (nwrite) {
      case NGTCP2_ERR_STREAM_SHUT_WR:
        mark_stopped_by_peer(*s);
        skip.push_back(s);
        return {PacketOutcome::Kind::StreamSkipped};
      case NGTCP2_ERR_WRITE_MORE:  // the packet has room for more: another stream may fill it
      case NGTCP2_ERR_STREAM_DATA_BLOCKED:
      case NGTCP2_ERR_STREAM_NOT_FOUND:
        skip.push_back(s);
        return {PacketOutcome::Kind::StreamSkipped};
      default:
        return {PacketOutcome::Kind::Failed, 0, static_cast<int>(nwrite)};
    }
  }
  if (nwrite == 0) return {PacketOutcome::Kind::NothingToSend};
  if (s != nullptr) {
    // Round robin among streams of equal priority.
    auto it = std::find(send_queue_.begin(), send_queue_.end(), s);
    if (it != send_queue_.end()) {
      send_queue_.erase(it);
      send_queue_.push_back(s);
    }
  }
  skip.clear();
  return {PacketOutcome::Kind::Written, static_cast<std::size_t>(nwrite)};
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

bool ConnCore::send_packet(const std::uint8_t* data, std::size_t n, const udp::endpoint& to, std::size_t segment) {
  if (blocked_.empty() && ep->send_to(data, n, to, shared_from_this(), segment)) return true;
  blocked_.push_back(Blocked{std::vector<std::uint8_t>(data, data + n), segment, to});
  return false;
}

void ConnCore::resend_blocked() {
  BRIMVALE_QUIC_STRAND_ONLY(ep->strand);
  if (state_ != State::Handshaking && state_ != State::Established) return;
  while (!blocked_.empty()) {
    const Blocked& b = blocked_.front();
    if (!ep->send_to(b.bytes.data(), b.bytes.size(), b.to, shared_from_this(), b.segment)) return;
    blocked_.pop_front();
  }
  write();
}

}  // namespace brimvale::transport::quic_detail
