// Sealing a stream's frames must not touch the heap once warmed up: the video path
// seals every frame of every viewer. Counts global allocations around the hot path.

#include "brimvale/transport/sealed.hpp"

#include "test_streams.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace brimvale::transport {
namespace {

namespace asio = boost::asio;

// Accepts everything and keeps nothing.
class DiscardingWriteStream {
 public:
  using executor_type = asio::any_io_executor;
  explicit DiscardingWriteStream(executor_type ex) : ex_(std::move(ex)) {}
  executor_type get_executor() { return ex_; }
  std::size_t total() const { return total_; }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          const std::size_t n = asio::buffer_size(bufs);
          total_ += n;
          asio::post(ex_, [h = std::move(handler), n]() mutable { h({}, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::size_t total_ = 0;
};

TEST(HotPath, SealingFramesOntoAStreamAllocatesNothingOnceWarm) {
  asio::io_context io;
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  ChannelCipher cipher(key);
  DiscardingWriteStream sink(io.get_executor());
  const Bytes frame(64 * 1024, 0x5A);
  std::size_t during = 0;
  testing::run(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) co_await write_sealed_frame(sink, cipher, frame);  // warm-up
    const std::size_t before = g_allocations.load();
    for (int i = 0; i < 100; ++i) co_await write_sealed_frame(sink, cipher, frame);
    during = g_allocations.load() - before;
  }());
  EXPECT_EQ(during, 0u);
  EXPECT_EQ(sink.total(), 104u * (4 + 16 + frame.size()));
  EXPECT_EQ(cipher.counter(), 104u);
}

TEST(HotPath, SealAndOpenIntoCallerBuffersAllocateNothing) {
  const std::array<std::uint8_t, 32> key{9};
  ChannelCipher sealer(key);
  ChannelCipher opener(key);
  Bytes plaintext(1 << 20, 0x11);
  Bytes frame(plaintext.size() + 16);
  const std::size_t before = g_allocations.load();
  for (int i = 0; i < 10; ++i) {
    seal_frame_into(sealer, plaintext, frame);
    open_frame_in_place(opener, std::span<const std::uint8_t, 16>(frame.data(), 16),
                        std::span(frame).subspan(16));
  }
  EXPECT_EQ(g_allocations.load() - before, 0u);
  // The counter is live: the convenience form allocates its result.
  const std::size_t before_owned = g_allocations.load();
  EXPECT_EQ(seal_frame(sealer, plaintext).size(), plaintext.size() + 16);
  EXPECT_GT(g_allocations.load() - before_owned, 0u);
  EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), frame.begin() + 16));
}

}  // namespace
}  // namespace brimvale::transport
