// The setting pushers: the commands a policy yields, as the agent receives them through the
// agent writer; the same commands again after a rotation; a warning each when the writer is gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_reader_writer_support.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/relay.hpp"
#include "win/session/agent_writer.hpp"
#include "win/session/setting_pushers.hpp"

namespace brimvale::host_service::win::session {
namespace setting_pushers_test {

using namespace pump_testing;
namespace ab = proto::agent_bound;
using asio::awaitable;

// The pushers race one another: compare as sets, in a fixed order.
std::vector<std::string> sorted_json(const std::vector<proto::AgentBound>& commands) {
  std::vector<std::string> texts;
  for (const auto& c : commands) texts.push_back(proto::encode(c));
  std::sort(texts.begin(), texts.end());
  return texts;
}

struct PolicyCase {
  std::string name;
  PushedSettings settings;
  std::vector<proto::AgentBound> commands;
  bool audio_on;
};

std::vector<PolicyCase> policy_cases() {
  const auto restricted = ab::SetFileTransferUnrestricted{false};
  return {
      {"nothing set", {}, {restricted, ab::SetAudioCapture{true}}, true},
      {"restriction off",
       {.restrict_file_transfer_to_home = false},
       {ab::SetFileTransferUnrestricted{true}, ab::SetAudioCapture{true}},
       true},
      {"restriction on", {.restrict_file_transfer_to_home = true}, {restricted, ab::SetAudioCapture{true}}, true},
      {"wallpaper kept, cursor shown, audio off",
       {.remove_remote_wallpaper = false, .show_remote_cursor = true, .allow_audio = false},
       {ab::SetWallpaperRemoved{false}, ab::SetShowHostCursor{true}, restricted, ab::SetAudioCapture{false}},
       false},
      {"title patterns only",
       {.blackout_title_patterns = "Bank*\nPassword*"},
       {ab::SetBlackoutLists{std::nullopt, "Bank*\nPassword*"}, restricted, ab::SetAudioCapture{true}},
       true},
      {"empty window classes",
       {.blackout_window_classes = "", .remove_remote_wallpaper = true, .allow_audio = true},
       {ab::SetBlackoutLists{"", std::nullopt}, ab::SetWallpaperRemoved{true}, restricted, ab::SetAudioCapture{true}},
       true},
  };
}

TEST(SettingPushers, CommandsFollowThePolicyInStartOrder) {
  for (const PolicyCase& c : policy_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setting_commands(c.settings), c.commands);
    EXPECT_EQ(audio_capture_enabled(c.settings), c.audio_on);
  }
}

TEST(SettingPushers, EachAgentReceivesThePolicysCommandsAgainAfterARotation) {
  for (const PolicyCase& c : policy_cases()) {
    SCOPED_TRACE(c.name);
    brimvale::testing::run_async([&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto slot = std::make_shared<AgentSlot>();
      auto [tx, rx] = make_agent_bound_channel();
      auto writer = runtime::spawn(ex, agent_writer(std::move(rx), slot));
      for (int agent_number = 0; agent_number < 2; ++agent_number) {
        AgentLink link = make_agent_link(ex);
        {
          const auto held = co_await slot->lock.lock();
          slot->writer.emplace(std::move(link.service.writer));
        }
        (void)start_setting_pushers(ex, c.settings, tx);
        std::vector<proto::AgentBound> received;
        for (std::size_t i = 0; i < c.commands.size(); ++i) received.push_back(co_await next_command(link.agent.reader));
        EXPECT_EQ(sorted_json(received), sorted_json(c.commands)) << "agent " << agent_number;
      }
    });
  }
}

TEST(SettingPushers, EveryPusherWarnsOnceWhenTheWriterHasEnded) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    log::CaptureLogs logs;
    auto [tx, rx] = make_agent_bound_channel();
    { AgentBoundReceiver gone = std::move(rx); }
    const PushedSettings everything{.blackout_window_classes = "Chrome_WidgetWin_1",
                                    .remove_remote_wallpaper = true,
                                    .show_remote_cursor = false,
                                    .restrict_file_transfer_to_home = false,
                                    .allow_audio = true};
    (void)start_setting_pushers(co_await asio::this_coro::executor, everything, tx);
    const std::vector<std::string> warnings = {
        "could not push SetBlackoutLists to agent error=\"channel closed\"",
        "could not push SetWallpaperRemoved to agent error=\"channel closed\"",
        "could not push SetShowHostCursor to agent error=\"channel closed\"",
        "could not push SetFileTransferUnrestricted to agent error=\"channel closed\"",
        "could not push SetAudioCapture to agent error=\"channel closed\"",
    };
    co_await until([&] { return session_lines(logs, "WARN", "could not push") == warnings.size(); });
    for (const std::string& w : warnings) EXPECT_EQ(session_lines(logs, "WARN", w), 1u) << w;
  });
}

// The session's resets at its end must come after every setting: pushers still waiting for room
// (the agent reads slowly) are stopped, and once their stop has returned none of them queues
// anything, so what the owner queues next is last.
TEST(SettingPushers, PushersStoppedWhileWaitingForRoomQueueNothingAfterTheirStop) {
  brimvale::testing::run_async(
      []() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = make_agent_bound_channel();
        for (std::size_t i = 0; i < kAgentBoundChannelCapacity; ++i) {
          EXPECT_EQ(tx.try_send(proto::AgentBound(ab::ForceKeyframe{})), runtime::TrySend::Sent);
        }
        const PushedSettings everything{.blackout_window_classes = "Chrome_WidgetWin_1",
                                        .remove_remote_wallpaper = true,
                                        .show_remote_cursor = false,
                                        .restrict_file_transfer_to_home = false,
                                        .allow_audio = true};
        SettingPusherTasks pushers = start_setting_pushers(ex, everything, tx);
        EXPECT_EQ(pushers.size(), setting_commands(everything).size());
        const runtime::Clock steady = runtime::Clock::steady();
        EXPECT_TRUE(co_await stop_setting_pushers(std::move(pushers), steady.deadline_after(std::chrono::seconds(10)),
                                                  steady));
        // Room for all of them now; the owner's last command goes in.
        for (std::size_t i = 0; i < kAgentBoundChannelCapacity; ++i) {
          EXPECT_EQ(co_await rx.recv(), std::optional<proto::AgentBound>(ab::ForceKeyframe{}));
        }
        EXPECT_EQ(tx.try_send(proto::AgentBound(ab::SetAudioCapture{false})), runtime::TrySend::Sent);
        { const auto released = std::move(tx); }
        std::vector<proto::AgentBound> rest;
        while (auto command = co_await rx.recv()) rest.push_back(std::move(*command));
        EXPECT_EQ(rest, std::vector<proto::AgentBound>{ab::SetAudioCapture{false}});
      },
      2);
}

}  // namespace setting_pushers_test
}  // namespace brimvale::host_service::win::session
