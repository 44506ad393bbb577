#include "brimvale/input/input_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "brimvale/logging/logging.hpp"

namespace brimvale::input {
namespace {

namespace ev = proto::input_event;

std::vector<std::string> lines_with(const log::CaptureLogs& logs, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(InputLoop, ServesEveryQueuedCommandInOrderThenEndsWhenTheSendersAreGone) {
  auto layout = std::make_shared<DisplayLayoutCell>();
  layout->store(DisplayLayout{{{"left", {0, 0, 100, 100}, true}, {"right", {100, 0, 200, 100}, false}}, {0, 0, 200, 100}});
  auto injector = std::make_shared<RecordingInjector>(layout);
  InputPlatform platform;
  platform.injector = injector;

  auto [sender, receiver] = make_input_queue();
  // Everything is queued before the thread starts: it serves all of it before it ends.
  const InputCommand commands[] = {
      input_command::Event{ev::MouseMove{0.0f, 0.0f}},
      input_command::SetActiveMonitor{"right"},
      input_command::Event{ev::MouseMove{0.0f, 0.0f}},
      input_command::Event{ev::Key{proto::KeyCode::Enter, true, {}, false}},
      input_command::SetActiveMonitor{std::nullopt},
      input_command::Event{ev::MouseMove{0.0f, 0.0f}},
  };
  for (const InputCommand& c : commands) ASSERT_EQ(sender.try_send(c), runtime::TrySend::Sent);
  auto second_sender = sender;
  {
    auto gone = std::move(sender);
  }
  ASSERT_EQ(second_sender.try_send(input_command::Event{ev::Key{proto::KeyCode::Enter, false, {}, false}}),
            runtime::TrySend::Sent);

  log::CaptureLogs logs;
  std::thread input_thread(run_input_loop, std::move(receiver), platform);
  {
    auto last = std::move(second_sender);
  }
  input_thread.join();

  const std::vector<std::vector<InputRecord>> expected = {
      {mouse_record(0, 0, 0, 0x8001)},
      {mouse_record(32767, 0, 0, 0xC001)},
      {keyboard_record(0x0D, 0, 0)},
      {mouse_record(0, 0, 0, 0xC001)},
      {keyboard_record(0x0D, 0, 2)},
  };
  EXPECT_EQ(injector->batches(), expected);
  EXPECT_EQ(lines_with(logs, "input thread: channel closed, exiting").size(), 1u);
}

TEST(InputLoop, AFailedCommandIsLoggedAndTheNextOneServed) {
  auto injector = std::make_shared<RecordingInjector>();
  InputPlatform platform;
  platform.injector = injector;
  auto [sender, receiver] = make_input_queue();
  injector->refuse_next_send(0, 1455);
  ASSERT_EQ(sender.try_send(input_command::Event{ev::TypeChar{"x"}}), runtime::TrySend::Sent);
  ASSERT_EQ(sender.try_send(input_command::Event{ev::TypeChar{"y"}}), runtime::TrySend::Sent);
  {
    auto gone = std::move(sender);
  }
  log::CaptureLogs logs;
  run_input_loop(std::move(receiver), platform);
  const auto warnings = lines_with(logs, "InputSink::apply failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN brimvale_host_session::input_loop: InputSink::apply failed "
                             "error=SendInput partial: sent 0/2 (last_error=WIN32_ERROR(1455))"),
            std::string::npos)
      << warnings[0];
  const auto batches = injector->batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1], (std::vector{keyboard_record(0, 'y', 4), keyboard_record(0, 'y', 6)}));
}

TEST(InputLoop, WithoutASinkTheThreadEndsAndLaterSendsFail) {
  InputPlatform platform;
  platform.display = ":65533";
  auto [sender, receiver] = make_input_queue();
  log::CaptureLogs logs;
  std::thread input_thread(run_input_loop, std::move(receiver), platform);
  input_thread.join();
  EXPECT_EQ(sender.try_send(input_command::Event{ev::MouseMove{}}), runtime::TrySend::Closed);
  const auto errors = lines_with(logs, "new_platform_input failed; input thread exiting");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("ERROR brimvale_host_session::input_loop: new_platform_input failed; input thread "
                           "exiting error=cannot open X display \":65533\""),
            std::string::npos)
      << errors[0];
}

}  // namespace
}  // namespace brimvale::input
