// The agent writer against a scripted agent on a real socket pair: queue order across senders,
// commands lost while no agent is in the slot, the frame limit, a failed write and the end.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_reader_writer_support.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/relay.hpp"
#include "win/session/agent_writer.hpp"

namespace brimvale::host_service::win::session {
namespace agent_writer_test {

using namespace pump_testing;
namespace ab = proto::agent_bound;
using asio::awaitable;

struct WriterRig {
  std::shared_ptr<AgentSlot> slot = std::make_shared<AgentSlot>();
  std::optional<AgentBoundSender> commands;
  std::optional<runtime::JoinHandle<void>> task;
};

awaitable<WriterRig> start_writer() {
  WriterRig rig;
  auto [tx, rx] = make_agent_bound_channel();
  rig.commands.emplace(std::move(tx));
  rig.task.emplace(runtime::spawn(co_await asio::this_coro::executor, agent_writer(std::move(rx), rig.slot)));
  co_return rig;
}

awaitable<void> install(AgentSlot& slot, ipc::PipeWriter writer) {
  const auto held = co_await slot.lock.lock();
  slot.writer.emplace(std::move(writer));
}

awaitable<bool> slot_holds_agent(AgentSlot& slot) {
  const auto held = co_await slot.lock.lock();
  co_return slot.writer.has_value();
}

constexpr std::string_view kNoAgentLine = "agent_writer: no agent in slot, dropping message";

TEST(AgentWriter, WritesInQueueOrderAndLosesWhatCameWhileNoAgentWasThere) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    log::CaptureLogs logs;
    WriterRig rig = co_await start_writer();
    AgentLink link = make_agent_link(co_await asio::this_coro::executor);

    // No agent yet: the command is dropped, not kept for the agent that comes next.
    EXPECT_TRUE(co_await rig.commands->send(ab::ForceKeyframe{}));
    co_await until([&] { return session_lines(logs, "DEBUG", kNoAgentLine) == 1; });
    co_await install(*rig.slot, std::move(link.service.writer));

    AgentBoundSender other = *rig.commands;
    const std::vector<proto::AgentBound> sent = {ab::SetQuality{proto::StreamQuality::Low}, ab::SetPaused{true},
                                                 ab::SetMonitor{"\\\\.\\DISPLAY2"}, ab::LockWorkstation{}};
    EXPECT_TRUE(co_await rig.commands->send(sent[0]));
    EXPECT_TRUE(co_await other.send(sent[1]));
    EXPECT_TRUE(co_await rig.commands->send(sent[2]));
    EXPECT_TRUE(co_await other.send(sent[3]));
    for (const proto::AgentBound& expected : sent) {
      EXPECT_EQ(co_await next_command(link.agent.reader), expected);
    }
    EXPECT_EQ(session_lines(logs, "DEBUG", kNoAgentLine), 1u);
  });
}

TEST(AgentWriter, CarriesABodyOfExactlyTheLimitAndDropsOneByteMoreAloneKeepingTheAgent) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    log::CaptureLogs logs;
    WriterRig rig = co_await start_writer();
    AgentLink link = make_agent_link(co_await asio::this_coro::executor);
    co_await install(*rig.slot, std::move(link.service.writer));

    // A blackout list long enough for the body to be `size` bytes.
    const auto command_of_size = [](std::size_t size) {
      const std::size_t empty = proto::encode(proto::AgentBound(ab::SetBlackoutLists{std::string(), std::nullopt})).size();
      return proto::AgentBound(ab::SetBlackoutLists{std::string(size - empty, 'x'), std::nullopt});
    };
    const proto::AgentBound at_limit = command_of_size(ipc::kPipeFrameMaxBytes);
    EXPECT_EQ(proto::encode(at_limit).size(), ipc::kPipeFrameMaxBytes);
    EXPECT_TRUE(co_await rig.commands->send(at_limit));
    EXPECT_TRUE(co_await rig.commands->send(command_of_size(ipc::kPipeFrameMaxBytes + 1)));
    EXPECT_TRUE(co_await rig.commands->send(ab::HeartbeatPing{}));

    EXPECT_EQ(co_await next_command(link.agent.reader), at_limit);
    // The oversize command never reached the pipe; the agent is still attached.
    EXPECT_EQ(co_await next_command(link.agent.reader), proto::AgentBound(ab::HeartbeatPing{}));
    EXPECT_EQ(session_line(logs, "WARN", "agent_writer: dropping"),
              "agent_writer: dropping a command the agent pipe cannot carry; agent stays attached "
              "kind=\"set_blackout_lists\" error=frame too large: 16777217");
    EXPECT_TRUE(co_await slot_holds_agent(*rig.slot));
  });
}

TEST(AgentWriter, AFailedWriteEmptiesTheSlotUntilTheSessionInstallsAnotherAgent) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    log::CaptureLogs logs;
    auto ex = co_await asio::this_coro::executor;
    WriterRig rig = co_await start_writer();
    {
      AgentLink gone = make_agent_link(ex);
      co_await install(*rig.slot, std::move(gone.service.writer));
    }  // the agent's end closes

    EXPECT_TRUE(co_await rig.commands->send(ab::ForceKeyframe{}));
    co_await until([&] { return session_lines(logs, "WARN", "agent_writer: pipe write failed") == 1; });
    EXPECT_EQ(session_line(logs, "WARN", "agent_writer: pipe write failed"),
              "agent_writer: pipe write failed (agent gone); clearing slot error=Broken pipe (os error 32)");
    EXPECT_FALSE(co_await slot_holds_agent(*rig.slot));

    EXPECT_TRUE(co_await rig.commands->send(ab::SetPaused{true}));
    co_await until([&] { return session_lines(logs, "DEBUG", kNoAgentLine) == 1; });

    AgentLink next = make_agent_link(ex);
    co_await install(*rig.slot, std::move(next.service.writer));
    EXPECT_TRUE(co_await rig.commands->send(ab::SetQuality{proto::StreamQuality::High}));
    EXPECT_EQ(co_await next_command(next.agent.reader), proto::AgentBound(ab::SetQuality{proto::StreamQuality::High}));
  });
}

TEST(AgentWriter, EndsWhenEverySenderIsGoneWhileTheSlotStillHoldsAnAgent) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    WriterRig rig = co_await start_writer();
    AgentLink link = make_agent_link(co_await asio::this_coro::executor);
    co_await install(*rig.slot, std::move(link.service.writer));
    EXPECT_TRUE(co_await rig.commands->send(ab::SetAudioCapture{true}));
    rig.commands.reset();
    co_await rig.task->join();
    EXPECT_EQ(co_await next_command(link.agent.reader), proto::AgentBound(ab::SetAudioCapture{true}));
    EXPECT_TRUE(co_await slot_holds_agent(*rig.slot));
  });
}

}  // namespace agent_writer_test
}  // namespace brimvale::host_service::win::session
