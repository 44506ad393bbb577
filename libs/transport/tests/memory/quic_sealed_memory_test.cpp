// What sealed frames cost the heap once warm, on both sides, counted through a replaced operator
// new in this test program (on one thread: the counter is not atomic). The video path seals every
// frame of every viewer and the service opens every input event, so neither side may allocate per
// frame, in its own code or, over a real QUIC connection, in the stack beneath it.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../../src/quic/buffers.hpp"
#include "../quic/quic_test_support.hpp"
#include "brimvale/testing/heap_counter.hpp"
#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/quic_config.hpp"
#include "brimvale/transport/sealed.hpp"

namespace brimvale::transport {
namespace {

using namespace quic_test;

constexpr int kWarmFrames = 64;
constexpr int kCountedFrames = 256;

struct FrameCase {
  const char* name;
  std::size_t frame_bytes;
};

std::string case_name(const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; }
// The case as the test's listing shows it: its own words, not its bytes (a pointer among them,
// which would rename the test from build to build).
void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name << ", " << c.frame_bytes << " bytes a frame"; }

// An in-memory pipe between the two sides: writes land in a buffer that reads drain. It stands in
// for the network only; sealing and opening are the real code.
class MemoryPipe {
 public:
  using executor_type = asio::any_io_executor;
  explicit MemoryPipe(executor_type ex) : ex_(std::move(ex)) { bytes_.reserve(1 << 20); }
  executor_type get_executor() { return ex_; }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          const std::size_t n = asio::buffer_size(bufs);
          const std::size_t old = bytes_.size();
          bytes_.resize(old + n);
          asio::buffer_copy(asio::buffer(bytes_.data() + old, n), bufs);
          asio::post(ex_, [h = std::move(handler), n]() mutable { h({}, n); });
        },
        token, buffers);
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          const std::size_t n = asio::buffer_copy(bufs, asio::buffer(bytes_.data() + read_, bytes_.size() - read_));
          read_ += n;
          if (read_ == bytes_.size()) {
            bytes_.clear();  // keeps the capacity
            read_ = 0;
          }
          const boost::system::error_code ec = n == 0 ? asio::error::eof : boost::system::error_code{};
          asio::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::vector<std::uint8_t> bytes_;
  std::size_t read_ = 0;
};

class SealedFrameMemory : public ::testing::TestWithParam<FrameCase> {};

TEST_P(SealedFrameMemory, SealingAndOpeningIntoACallersBufferAllocateNothingOnceWarm) {
  const std::size_t frame_bytes = GetParam().frame_bytes;
  asio::io_context io(1);
  const std::array<std::uint8_t, 32> key{3, 5, 8};
  ChannelCipher sealer(key);
  ChannelCipher opener(key);
  MemoryPipe pipe(io.get_executor());
  std::vector<std::uint8_t> plaintext(frame_bytes);
  std::vector<std::uint8_t> want(frame_bytes);
  FrameBuffer buffer;
  std::size_t counted = 0;
  std::size_t matched = 0;
  auto body = [&]() -> awaitable<void> {
    std::size_t mark = 0;
    for (int i = 0; i < kWarmFrames + kCountedFrames; ++i) {
      if (i == kWarmFrames) mark = brimvale::testing::heap_allocations();
      fill_pattern(plaintext, static_cast<std::uint64_t>(i), 0);
      co_await write_sealed_frame(pipe, sealer, plaintext);
      const std::span<const std::uint8_t> got = co_await read_sealed_frame(pipe, opener, frame_bytes, buffer);
      fill_pattern(want, static_cast<std::uint64_t>(i), 0);
      if (std::equal(got.begin(), got.end(), want.begin(), want.end())) ++matched;
    }
    counted = brimvale::testing::heap_allocations() - mark;
  };
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(matched, static_cast<std::size_t>(kWarmFrames + kCountedFrames));
  EXPECT_EQ(counted, 0u) << "over " << kCountedFrames << " frames";
  EXPECT_EQ(buffer.capacity(), frame_bytes);
}

INSTANTIATE_TEST_SUITE_P(FrameSizes, SealedFrameMemory,
                         ::testing::Values(FrameCase{"input_sized", 300}, FrameCase{"video_sized", 64 * 1024},
                                           FrameCase{"large", 256 * 1024}),
                         case_name);

// Acknowledgements may come in bursts that free a whole window of blocks at once: the next window
// of writes reuses them all instead of allocating again.
TEST(SendBufferMemory, AWholeWindowAcknowledgedAtOnceIsWrittenAgainWithoutAllocating) {
  using quic_detail::SendBlockPool;
  quic_detail::SendBuffer buffer;
  const std::vector<std::uint8_t> block(SendBlockPool::kBlockBytes, 0x5a);
  const std::size_t blocks_per_window = kStreamReceiveWindowBytes / SendBlockPool::kBlockBytes;
  auto send_a_window_acknowledged_at_once = [&] {
    for (std::size_t i = 0; i < blocks_per_window; ++i) buffer.append(block.data(), block.size());
    buffer.mark_sent(static_cast<std::size_t>(buffer.end() - buffer.sent_offset()));
    return buffer.ack_to(buffer.end());
  };
  EXPECT_EQ(send_a_window_acknowledged_at_once(), blocks_per_window * block.size());
  const std::size_t mark = brimvale::testing::heap_allocations();
  EXPECT_EQ(send_a_window_acknowledged_at_once(), blocks_per_window * block.size());
  EXPECT_EQ(brimvale::testing::heap_allocations() - mark, 0u);
}

// A frame above half a block is sealed ahead into a block of its own, outside the stream, while it
// waits for room; the stream then takes it whole once it has any room at all. So besides a window's
// worth, a stream may hold the frame taken at the window's edge and one that acknowledgements freed
// only in part, with one more sealed ahead: when a burst of acknowledgements frees them all at once,
// the next writes find every one of them spare.
TEST(SendBufferMemory, ABurstOfAcknowledgementsOverLargeFramesFreesNothingTheNextWritesNeed) {
  using quic_detail::SendBlock;
  quic_detail::SendBuffer buffer;
  constexpr std::size_t kFrameBytes = 200 * 1024 + 20;  // a 200 KiB picture, sealed
  const std::size_t live = kStreamReceiveWindowBytes / kFrameBytes + 3;
  std::vector<SendBlock> blocks;
  blocks.reserve(live);
  auto hold_all_then_free_at_once = [&] {
    for (std::size_t i = 0; i < live; ++i) blocks.push_back(buffer.pool().take(kFrameBytes));
    for (SendBlock& block : blocks) buffer.pool().give_back(std::move(block));
    blocks.clear();
  };
  hold_all_then_free_at_once();
  const std::size_t mark = brimvale::testing::heap_allocations();
  hold_all_then_free_at_once();
  EXPECT_EQ(brimvale::testing::heap_allocations() - mark, 0u) << "over " << live << " blocks";
}

// A reader that falls behind further than it ever did before makes the receive ring no bigger:
// once a stream has more queued than the ring's first size, the ring takes at once all that flow
// control lets the stream hold.
TEST(RecvBufferMemory, ARingPastItsFirstSizeHoldsAWholeWindowWithoutGrowingAgain) {
  quic_detail::RecvBuffer ring;
  const std::vector<std::uint8_t> piece(48 * 1024, 0x5a);
  ring.push(piece.data(), piece.size());
  const std::size_t mark = brimvale::testing::heap_allocations();
  while (ring.size() + piece.size() <= kStreamReceiveWindowBytes) ring.push(piece.data(), piece.size());
  EXPECT_EQ(brimvale::testing::heap_allocations() - mark, 0u) << "with " << ring.size() << " bytes queued";
}

struct QuicFrameCase {
  const char* name;
  std::size_t frame_bytes;
  int warm_frames;  // enough for the send blocks, the receive ring and Asio's handler caches to settle
  int counted_frames;
};

std::string quic_case_name(const ::testing::TestParamInfo<QuicFrameCase>& info) { return info.param.name; }
void PrintTo(const QuicFrameCase& c, std::ostream* out) {
  *out << c.name << ", " << c.frame_bytes << " bytes a frame, " << c.counted_frames << " counted after "
       << c.warm_frames;
}

class QuicSealedMemory : public ::testing::TestWithParam<QuicFrameCase> {};

// Once warm, a sealed frame costs the heap nothing on either side: the sender seals into reused
// send blocks, the reader opens into its own buffer, and the handlers that carry each operation to
// the endpoint's strand and back reuse Asio's recycled memory. Both sides run on this one thread,
// so the count covers both.
//
// With one exception, which a busy machine shows: spare send blocks are kept up to all a stream
// can hold at once, but made only when first needed, and the receive ring takes a whole window
// the first time the reader falls that far behind. Acknowledgements or reads that lag further
// behind than ever during the warm-up make those once: a few blocks and one ring, never more than
// the stream can hold, and nothing per frame (fewer than the frames counted, by far).
TEST_P(QuicSealedMemory, NoAllocationPerFrameOnEitherSideOnceWarm) {
  const QuicFrameCase c = GetParam();
  asio::io_context io(1);
  const std::array<std::uint8_t, 32> key{7, 1, 9};
  ChannelCipher sealer(key);
  ChannelCipher opener(key);
  std::size_t counted = 0;
  std::size_t matched = 0;
  const int total = c.warm_frames + c.counted_frames;

  auto body = [&]() -> awaitable<void> {
    Pair pair = co_await connect_pair();
    BiStream client = co_await pair.client.open_bi();
    std::uint8_t hello = 1;
    co_await asio::async_write(client.send, asio::buffer(&hello, 1), use_awaitable);
    BiStream server = co_await pair.server.accept_bi();
    co_await asio::async_read(server.recv, asio::buffer(&hello, 1), use_awaitable);

    auto send = [&]() -> awaitable<void> {
      std::vector<std::uint8_t> plaintext(c.frame_bytes);
      for (int i = 0; i < total; ++i) {
        fill_pattern(plaintext, static_cast<std::uint64_t>(i), 0);
        co_await write_sealed_frame(client.send, sealer, plaintext);
      }
    };
    auto receive = [&]() -> awaitable<void> {
      FrameBuffer buffer;
      std::vector<std::uint8_t> want(c.frame_bytes);
      std::size_t mark = 0;
      for (int i = 0; i < total; ++i) {
        if (i == c.warm_frames) mark = brimvale::testing::heap_allocations();
        const std::span<const std::uint8_t> got = co_await read_sealed_frame(server.recv, opener, c.frame_bytes, buffer);
        fill_pattern(want, static_cast<std::uint64_t>(i), 0);
        if (std::equal(got.begin(), got.end(), want.begin(), want.end())) ++matched;
      }
      counted = brimvale::testing::heap_allocations() - mark;
    };
    co_await (send() && receive());
  };
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);

  EXPECT_EQ(matched, static_cast<std::size_t>(total));
  // A frame above half a block is sealed ahead into a block of its own (SealedWrite).
  using quic_detail::SendBlockPool;
  const std::size_t wire = detail::sealed_wire_bytes(c.frame_bytes);
  const std::size_t block =
      wire >= SendBlockPool::kBlockBytes / 2 ? std::max(wire, SendBlockPool::kBlockBytes) : SendBlockPool::kBlockBytes;
  const std::size_t blocks_at_most = SendBlockPool::kSpareBytes / block;
  EXPECT_LE(counted, blocks_at_most + 1) << "allocations over " << c.counted_frames << " frames";
  ASSERT_LT(blocks_at_most + 1, static_cast<std::size_t>(c.counted_frames));
  EXPECT_EQ(sealer.counter(), static_cast<std::uint64_t>(total));
  EXPECT_EQ(opener.counter(), sealer.counter());
}

INSTANTIATE_TEST_SUITE_P(FrameSizes, QuicSealedMemory,
                         ::testing::Values(QuicFrameCase{"input_sized", 300, 4096, 2048},
                                           QuicFrameCase{"video_sized", 64 * 1024, 64, 256},
                                           QuicFrameCase{"over_one_send_block", 200 * 1024, 64, 256}),
                         quic_case_name);

}  // namespace
}  // namespace brimvale::transport
