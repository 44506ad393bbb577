// The byte buffers of one stream.

#include "quic/buffers.hpp"

#include <algorithm>
#include <cstring>

namespace brimvale::transport::quic_detail {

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
