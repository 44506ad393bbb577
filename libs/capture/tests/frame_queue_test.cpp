// The queue between a capture thread and next_frame: the producer can wait until the consumer
// is done with what it took (it is back for the next frame), which a back-end uses to put work
// of its own after the first frame's encode rather than beside it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "../src/frame_queue.hpp"

namespace brimvale::capture {
namespace {

using namespace std::chrono_literals;

CapturedFrame frame_of(std::uint32_t width) {
  CapturedFrame frame;
  frame.width = width;
  frame.height = 1;
  frame.stride = std::uint64_t{width} * 4;
  frame.data.assign(frame.stride, 0);
  return frame;
}

TEST(FrameQueue, TheProducerWaitsUntilTheConsumerIsBackForTheNextFrame) {
  FrameQueue queue(4);
  ASSERT_TRUE(queue.push(frame_of(1)));
  std::atomic<bool> dealt_with{false};
  std::thread consumer([&] {
    EXPECT_EQ(queue.pop(1s).width, 1u);
    // Encoding the frame: the producer must not go on yet.
    std::this_thread::sleep_for(50ms);
    dealt_with = true;
    EXPECT_THROW(queue.pop(2s), FrameQueueClosed);
  });
  EXPECT_TRUE(queue.wait_consumer_idle(10s));
  EXPECT_TRUE(dealt_with) << "the producer went on while the consumer still had the frame";
  queue.close_producer();
  consumer.join();
}

TEST(FrameQueue, TheWaitForTheConsumerIsBoundedAndEndsWithItsEnd) {
  FrameQueue idle(4);
  ASSERT_TRUE(idle.push(frame_of(1)));
  const auto start = std::chrono::steady_clock::now();
  // Nobody takes the frame: the wait ends at its limit, and the producer goes on.
  EXPECT_TRUE(idle.wait_consumer_idle(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  FrameQueue closing(4);
  ASSERT_TRUE(closing.push(frame_of(1)));
  auto waited = std::async(std::launch::async, [&] { return closing.wait_consumer_idle(10s); });
  closing.close_consumer();
  EXPECT_FALSE(waited.get()) << "a closed consumer end ends the wait, and the capture with it";
}

}  // namespace
}  // namespace brimvale::capture
