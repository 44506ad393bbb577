#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "main/outbound_writer.hpp"

namespace brimvale::capture_agent {
namespace {

using namespace testing;
namespace ae = proto::agent_event;

std::string hex_of(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Encoding a frame of the pipe's limit takes seconds on a busy machine before its first byte.
constexpr auto kLargeFrameWait = std::chrono::seconds(60);

class OutboundWriter : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
};

TEST_F(OutboundWriter, FramesLeaveAsBinaryFramesAndOtherEventsAsJsonInQueueOrder) {
  auto [agent, service] = pipe_pair(rt.executor());
  auto [events, events_rx] = runtime::mpsc_channel<proto::AgentEvent>(kAgentEventQueueCapacity);
  auto writer = runtime::spawn(rt.executor(), outbound_writer(std::move(events_rx), std::move(agent.writer)));
  ASSERT_EQ(events.try_send(ae::Frame{0, false, {}}), runtime::TrySend::Sent);
  ASSERT_EQ(events.try_send(ae::Frame{0x0102030405060708ull, true, {0xAA, 0xBB}}), runtime::TrySend::Sent);
  ASSERT_EQ(events.try_send(ae::Exiting{}), runtime::TrySend::Sent);
  { auto gone = std::move(events); }
  rt.block_on(writer.join());

  EXPECT_EQ(hex_of(*service.read_exact(13)), "80000009" "0000000000000000" "00");
  EXPECT_EQ(hex_of(*service.read_exact(15)), "8000000b" "0102030405060708" "01" "aabb");
  EXPECT_EQ(service.expect_frame(), R"({"kind":"exiting"})");
  // Every sender gone and the queue empty: the writer ended and let its half go.
  { auto reader_half = std::move(agent.reader); }
  EXPECT_TRUE(service.ends_without_data());
}

TEST_F(OutboundWriter, LargestFrameIsWrittenAndOneByteMoreEndsTheWriter) {
  auto [agent, service] = pipe_pair(rt.executor());
  auto [events, events_rx] = runtime::mpsc_channel<proto::AgentEvent>(kAgentEventQueueCapacity);
  brimvale::log::CaptureLogs logs;
  auto writer = runtime::spawn(rt.executor(), outbound_writer(std::move(events_rx), std::move(agent.writer)));
  std::optional<std::string> head;
  // A reader that gives up closes its end, so the writer fails instead of waiting for it.
  std::jthread reader([&service = service, &head] {
    head = service.read_exact(4, kLargeFrameWait);
    if (!head || !service.read_exact(67'108'864, kLargeFrameWait)) service.close();
  });
  ASSERT_TRUE(blocking_send(events, ae::Frame{1, true, Bytes(67'108'855, 0x42)}));
  ASSERT_TRUE(blocking_send(events, ae::Frame{2, false, Bytes(67'108'856, 0x42)}));
  rt.block_on(writer.join());
  reader.join();
  ASSERT_TRUE(head);
  EXPECT_EQ(hex_of(*head), "84000000");
  EXPECT_NE(logs.text().find("WARN brimvale_capture_agent: agent outbound pipe write failed; outbound exiting "
                             "error=frame too large: 67108865"),
            std::string::npos)
      << logs.text();
  // The queue is closed for every producer; nothing of the second frame was written.
  EXPECT_TRUE(events.is_closed());
  EXPECT_TRUE(service.stays_quiet(0ms));
}

TEST_F(OutboundWriter, JsonBodyLimitIsInclusive) {
  auto [agent, service] = pipe_pair(rt.executor());
  // A clipboard text whose frame body is exactly the limit, then one a byte longer.
  const std::string shell = R"({"kind":"clipboard_changed","text":""})";
  const std::string text(kAgentFrameMaxBytes - shell.size(), 'x');
  auto [events, events_rx] = runtime::mpsc_channel<proto::AgentEvent>(kAgentEventQueueCapacity);
  brimvale::log::CaptureLogs logs;
  auto writer = runtime::spawn(rt.executor(), outbound_writer(std::move(events_rx), std::move(agent.writer)));
  std::optional<std::string> body;
  std::jthread reader([&service = service, &body] {
    body = service.read_frame(kLargeFrameWait);
    if (!body) service.close();
  });
  ASSERT_TRUE(blocking_send(events, ae::ClipboardChanged{text}));
  ASSERT_TRUE(blocking_send(events, ae::ClipboardChanged{text + "y"}));
  rt.block_on(writer.join());
  reader.join();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), kAgentFrameMaxBytes);
  EXPECT_NE(logs.text().find("error=frame too large: 67108865"), std::string::npos) << logs.text();
}

TEST_F(OutboundWriter, StalledPipeHoldsTheProducerWithoutLosingEvents) {
  auto [agent, service] = pipe_pair(rt.executor());
  auto [events, events_rx] = runtime::mpsc_channel<proto::AgentEvent>(kAgentEventQueueCapacity);
  // Nothing drains the queue yet: 32 events fill it and the producer's next send waits.
  for (std::size_t i = 0; i < kAgentEventQueueCapacity; ++i) {
    ASSERT_EQ(events.try_send(ae::Frame{i, false, {}}), runtime::TrySend::Sent);
  }
  ASSERT_EQ(events.try_send(ae::Frame{99, false, {}}), runtime::TrySend::Full);
  std::thread producer([tx = events]() mutable { EXPECT_TRUE(blocking_send(tx, ae::Frame{32, false, {}})); });
  auto writer = runtime::spawn(rt.executor(), outbound_writer(std::move(events_rx), std::move(agent.writer)));
  producer.join();
  { auto gone = std::move(events); }
  rt.block_on(writer.join());
  for (std::uint64_t i = 0; i <= kAgentEventQueueCapacity; ++i) {
    const auto bytes = service.read_exact(13);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(hex_of(bytes->substr(4, 8)), fmt::format("{:016x}", i));
  }
}

TEST_F(OutboundWriter, ClosedPipeEndsTheWriterOnceAndClosesTheQueue) {
  auto [agent, service] = pipe_pair(rt.executor());
  service.close();
  auto [events, events_rx] = runtime::mpsc_channel<proto::AgentEvent>(kAgentEventQueueCapacity);
  brimvale::log::CaptureLogs logs;
  auto writer = runtime::spawn(rt.executor(), outbound_writer(std::move(events_rx), std::move(agent.writer)));
  ASSERT_TRUE(blocking_send(events, ae::Heartbeat{}));
  rt.block_on(writer.join());
  EXPECT_FALSE(blocking_send(events, ae::Heartbeat{}));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u) << logs.text();
  EXPECT_NE(lines[0].find("agent outbound pipe write failed; outbound exiting error="), std::string::npos);
}

}  // namespace
}  // namespace brimvale::capture_agent
