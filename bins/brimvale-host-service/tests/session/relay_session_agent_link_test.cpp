// The relay session's ends of the agent pipe, against an agent played over a real socket pair.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "brimvale/base/endian.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/proto/agent_command.hpp"
#include "brimvale/proto/agent_event.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "relay_session_test_support.hpp"
#include "win/session/agent_link.hpp"

namespace brimvale::host_service::win::session {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using host_engine::SharedOutbound;
using namespace relay_session_test;
using testing::run_async;

awaitable<void> agent_link_test_send_frame(ipc::PipeWriter& writer, const proto::agent_event::Frame& frame) {
  const Bytes body = proto::encode_agent_frame_body(frame);
  std::uint8_t word[4];
  store_be32(word, static_cast<std::uint32_t>(body.size()) | proto::kAgentBinaryFrameFlag);
  co_await writer.write_all(std::span<const std::uint8_t>(word, 4), std::span<const std::uint8_t>(body));
}

const proto::AgentEvent& agent_event_of(const SharedOutbound& item) {
  return std::get<host_engine::viewer_outbound::Agent>(*item).event;
}

TEST(RelaySessionAgentLink, TheReaderPublishesEachEventOnceAndCachesKeyframesFirst) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pipes = make_agent_pipe_pair(ex);
    auto [fanout_tx, fanout_rx] = runtime::broadcast_channel<SharedOutbound>(8);
    auto cache = std::make_shared<host_engine::KeyframeCache>();
    auto reader = runtime::spawn(ex, agent_link_reader(std::move(pipes.service.reader), std::move(fanout_tx), cache));

    const proto::agent_event::Frame key{10, true, Bytes{1, 2, 3}};
    const proto::agent_event::Frame delta{20, false, Bytes{4}};
    co_await agent_link_test_send_frame(pipes.agent.writer, key);
    co_await ipc::write_pipe_frame(pipes.agent.writer,
                                   proto::encode(proto::AgentEvent(proto::agent_event::FileTransferAck{5, 6})));
    co_await ipc::write_pipe_frame(pipes.agent.writer, proto::encode(proto::AgentEvent(proto::agent_event::Heartbeat{})));
    co_await agent_link_test_send_frame(pipes.agent.writer, delta);

    std::vector<SharedOutbound> items;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await fanout_rx.recv();
      EXPECT_EQ(r.index(), 0u);
      if (r.index() != 0) co_return;
      items.push_back(std::get<0>(std::move(r)));
    }
    // The file-operation acknowledgement went nowhere; the rest came in order.
    EXPECT_EQ(agent_event_of(items[0]), proto::AgentEvent(key));
    EXPECT_EQ(agent_event_of(items[1]), proto::AgentEvent(proto::agent_event::Heartbeat{}));
    EXPECT_EQ(agent_event_of(items[2]), proto::AgentEvent(delta));
    {
      std::lock_guard lock(cache->mutex);
      EXPECT_EQ(cache->item, items[0]);  // the very item the writers got, not a copy
    }

    // The agent goes: the reader ends by itself and the fan-out closes behind it.
    { auto gone = std::move(pipes.agent); }
    co_await reader.join();
    EXPECT_TRUE(std::holds_alternative<runtime::Closed>(co_await fanout_rx.recv()));
  });
  EXPECT_NE(logs.text().find("pipe reader ended; agent gone error=early eof"), std::string::npos) << logs.text();
}

TEST(RelaySessionAgentLink, TheWriterDeliversInOrderAndDropsWhatFollowsAFailedWrite) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pipes = make_agent_pipe_pair(ex);
    auto [commands_tx, commands_rx] = runtime::mpsc_channel<proto::AgentBound>(8);
    auto writer = runtime::spawn(ex, agent_link_writer(std::move(commands_rx), std::move(pipes.service.writer)));

    const proto::AgentBound sent[] = {proto::AgentBound(proto::agent_bound::ForceKeyframe{}),
                                      proto::AgentBound(proto::agent_bound::LockWorkstation{})};
    for (const auto& c : sent) co_await commands_tx.send(c);
    for (const auto& c : sent) {
      const Bytes body = co_await ipc::read_pipe_frame(pipes.agent.reader);
      EXPECT_EQ(ipc::decode_pipe_json<proto::AgentBound>(body), c);
    }

    // The agent goes; writes fail from now on and later commands are dropped, not queued.
    { auto gone = std::move(pipes.agent); }
    for (int i = 0; i < 3; ++i) co_await commands_tx.send(proto::AgentBound(proto::agent_bound::ForceKeyframe{}));
    { auto gone = std::move(commands_tx); }
    co_await writer.join();
  });
  const std::string text = logs.text();
  const auto warn = text.find("agent_writer: pipe write failed (agent gone); clearing slot");
  EXPECT_NE(warn, std::string::npos) << text;
  EXPECT_EQ(text.find("agent_writer: pipe write failed", warn + 1), std::string::npos) << text;
  // The failed command and then two dropped ones.
  std::size_t dropped = 0;
  for (auto at = text.find("agent_writer: no agent in slot, dropping message"); at != std::string::npos;
       at = text.find("agent_writer: no agent in slot, dropping message", at + 1)) {
    ++dropped;
  }
  EXPECT_EQ(dropped, 2u) << text;
}

}  // namespace
}  // namespace brimvale::host_service::win::session
