#pragma once
// The byte buffers of one stream: what was written and is not yet acknowledged, and what was
// received and is not yet read. Strand only, like the stream that owns them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "brimvale/transport/quic.hpp"
#include "brimvale/transport/quic_config.hpp"

namespace brimvale::transport::quic_detail {

// A piece of memory that stream bytes are written into, then kept until they are acknowledged.
struct SendBlock {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t limit = 0;  // where writing into it stops: its capacity, or less once it was closed
  std::size_t size = 0;
};

// Blocks whose bytes were all acknowledged, kept for reuse, so a steady stream of writes allocates
// nothing. Any thread: a writer may take a block to seal a frame into before the frame reaches the
// strand.
class SendBlockPool {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  // The largest block worth keeping, and how many bytes of blocks are kept: as much as a stream
  // can hold at once, so that acknowledgements arriving in one burst free nothing the next writes
  // must allocate again. That is our window (which our peers mirror) and three large blocks more:
  // the frame taken at the window's edge (a sealed frame goes in whole once there is any room),
  // the block that acknowledgements freed only in part, and the frame sealed ahead meanwhile.
  static constexpr std::size_t kMaxSpareBlockBytes = 256 * 1024;
  static constexpr std::size_t kSpareBytes = kStreamReceiveWindowBytes + 3 * kMaxSpareBlockBytes;

  // An empty block for at least `n` bytes (kBlockBytes at least), reused when one is spare.
  SendBlock take(std::size_t n);
  void give_back(SendBlock b);
  void clear();

 private:
  std::mutex mutex_;
  std::vector<SendBlock> spare_;
  std::size_t spare_bytes_ = 0;
};

// Bytes written to a stream and kept until the peer acknowledges them (ngtcp2 refers to them until
// then, so blocks never move).
class SendBuffer {
 public:
  void append(const std::uint8_t* data, std::size_t n);
  // Room for `n` more bytes in one piece at the end of the stream, to be filled by the caller
  // before anything else touches the buffer; they count as written at once. unreserve(n) right
  // after gives them back (nothing of them was sent yet).
  std::uint8_t* reserve(std::size_t n);
  void unreserve(std::size_t n);
  // Adds a block from pool() whose first `n` bytes were filled elsewhere, as the next `n` bytes of
  // the stream, without copying them; nothing more is written into it.
  void append_block(SendBlock block, std::size_t n);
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
  // The stream's spare blocks (any thread).
  SendBlockPool& pool() { return pool_; }

 private:
  // Room in the queue for every block a stream can hold at once, twice over, and the 16 it keeps
  // before it drops its front: made with the first block, so that the queue never grows after.
  static constexpr std::size_t kQueueRoom = 2 * (SendBlockPool::kSpareBytes / SendBlockPool::kBlockBytes) + 16;

  bool no_blocks() const { return head_ == blocks_.size(); }
  void push_block(SendBlock block);
  void pop_front_block();
  void close_last_block();

  // The blocks in stream order from blocks_[head_]: a vector used as a queue, so that a steady
  // stream reuses its storage instead of allocating the nodes a deque would.
  std::vector<SendBlock> blocks_;
  std::size_t head_ = 0;
  SendBlockPool pool_;
  std::uint64_t base_ = 0;   // stream offset of blocks_[head_].data[0]
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t end_ = 0;
};

// Received bytes not yet read (a growing ring; flow control bounds it to the stream window).
class RecvBuffer {
 public:
  static constexpr std::size_t kRecvRingFirstBytes = 16 * 1024;

  void push(const std::uint8_t* data, std::size_t n);
  std::size_t pop(const BufferList<boost::asio::mutable_buffer>& out);
  std::size_t size() const { return size_; }

 private:
  std::vector<std::uint8_t> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace brimvale::transport::quic_detail
