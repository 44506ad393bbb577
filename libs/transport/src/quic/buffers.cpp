// The byte buffers of one stream.

#include "quic/buffers.hpp"

#include <algorithm>
#include <cstring>

namespace brimvale::transport::quic_detail {

SendBlock SendBlockPool::take(std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
      if (it->capacity >= n) {
        SendBlock b = std::move(*it);
        spare_.erase(it);
        spare_bytes_ -= b.capacity;
        b.size = 0;
        b.limit = b.capacity;
        return b;
      }
    }
  }
  const std::size_t capacity = std::max(n, kBlockBytes);
  // Not zero-filled: every byte is written before it is sent.
  return SendBlock{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[capacity]), capacity, capacity, 0};
}

void SendBlockPool::give_back(SendBlock b) {
  std::lock_guard lock(mutex_);
  if (b.capacity > kMaxSpareBlockBytes || spare_bytes_ + b.capacity > kSpareBytes) return;
  // Room for as many blocks as can be kept, at the first one, so that keeping more never allocates.
  if (spare_.capacity() == 0) spare_.reserve(kSpareBytes / kBlockBytes);
  spare_bytes_ += b.capacity;
  spare_.push_back(std::move(b));
}

void SendBlockPool::clear() {
  std::lock_guard lock(mutex_);
  spare_.clear();
  spare_bytes_ = 0;
}

void SendBuffer::push_block(SendBlock block) {
  if (blocks_.capacity() == 0) blocks_.reserve(kQueueRoom);
  blocks_.push_back(std::move(block));
}

void SendBuffer::pop_front_block() {
  pool_.give_back(std::move(blocks_[head_]));
  ++head_;
  if (head_ == blocks_.size()) {
    blocks_.clear();
    head_ = 0;
  } else if (head_ >= 16 && head_ * 2 >= blocks_.size()) {
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void SendBuffer::append(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    if (no_blocks() || blocks_.back().size == blocks_.back().limit) {
      push_block(pool_.take(SendBlockPool::kBlockBytes));
    }
    SendBlock& b = blocks_.back();
    const std::size_t take = std::min(n, b.limit - b.size);
    std::memcpy(b.data.get() + b.size, data, take);
    b.size += take;
    data += take;
    n -= take;
    end_ += take;
  }
}

std::uint8_t* SendBuffer::reserve(std::size_t n) {
  if (no_blocks() || blocks_.back().limit - blocks_.back().size < n) {
    // The rest of the last block stays unused: the bytes must lie in one piece.
    close_last_block();
    push_block(pool_.take(n));
  }
  SendBlock& b = blocks_.back();
  std::uint8_t* at = b.data.get() + b.size;
  b.size += n;
  end_ += n;
  return at;
}

void SendBuffer::unreserve(std::size_t n) {
  SendBlock& b = blocks_.back();
  b.size -= n;
  end_ -= n;
  if (b.size == 0 && blocks_.size() - head_ > 1) {
    pool_.give_back(std::move(b));
    blocks_.pop_back();
  }
}

void SendBuffer::close_last_block() {
  if (!no_blocks()) blocks_.back().limit = blocks_.back().size;
}

void SendBuffer::append_block(SendBlock block, std::size_t n) {
  close_last_block();
  block.size = n;
  block.limit = n;
  push_block(std::move(block));
  end_ += n;
}

std::size_t SendBuffer::unsent(ngtcp2_vec* out, std::size_t max) const {
  std::size_t count = 0;
  std::uint64_t block_start = base_;
  for (std::size_t i = head_; i < blocks_.size(); ++i) {
    const SendBlock& b = blocks_[i];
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
  // A block goes once all of it is acknowledged and nothing more will be written into it.
  while (!no_blocks() && blocks_[head_].size == blocks_[head_].limit && base_ + blocks_[head_].size <= acked_) {
    base_ += blocks_[head_].size;
    pop_front_block();
  }
  return freed;
}

std::uint64_t SendBuffer::clear() {
  const std::uint64_t unacked = end_ - acked_;
  blocks_.clear();
  head_ = 0;
  pool_.clear();
  base_ = acked_ = sent_ = end_;
  return unacked;
}

void RecvBuffer::push(const std::uint8_t* data, std::size_t n) {
  if (size_ + n > ring_.size()) {
    // Small at first, as most streams carry short messages; past that, at once all that flow
    // control lets the stream hold, so a reader that later falls further behind makes it grow
    // no more.
    std::size_t cap = ring_.empty() && size_ + n <= kRecvRingFirstBytes
                          ? kRecvRingFirstBytes
                          : std::max<std::size_t>(kStreamReceiveWindowBytes, ring_.size());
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

std::size_t RecvBuffer::pop(const BufferList<boost::asio::mutable_buffer>& out) {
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

}  // namespace brimvale::transport::quic_detail
