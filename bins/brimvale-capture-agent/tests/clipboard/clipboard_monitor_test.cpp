#include "main/clipboard_monitor.hpp"

#include <signal.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/png_image.hpp"
#include "brimvale/testing/eventually.hpp"
#include "brimvale/testing/png_samples.hpp"
#include "clipboard_fixture.hpp"
#include "main/clipboard_routines.hpp"

namespace brimvale::capture_agent::testing {
namespace {

// Long enough for three passes over a clipboard known already on a loaded machine.
constexpr std::chrono::seconds kStoppedServerWait{3};

class ClipboardMonitorTest : public ClipboardWorld {
 protected:
  ClipboardMonitor monitor_{clipboard_, *events_, cells_};
};

TEST_F(ClipboardMonitorTest, WhatIsThereAtStartIsNotReportedButTheNextChangeIs) {
  user_.copy_text("there before");
  const auto file = make_file("early.txt", "x");
  monitor_.seed();
  ASSERT_TRUE(monitor_.pass());
  EXPECT_TRUE(take_events().empty());
  user_.copy_text("after");
  ASSERT_TRUE(monitor_.pass());
  EXPECT_EQ(take_events(), std::vector<proto::AgentEvent>{text_event("after")});
}

TEST_F(ClipboardMonitorTest, TextIsReportedWhenItDiffersFromTheLastSeen) {
  const auto file = make_file("list.txt", "12345");
  const proto::AgentEvent list_event =
      proto::agent_event::ClipboardFileList{{proto::ClipboardFileEntry{"list.txt", file.string(), 5}}};
  using Step = std::function<void()>;
  const Step copy_a = [&] { user_.copy_text("A"); };
  const Step copy_b = [&] { user_.copy_text("B"); };
  const Step copy_list = [&] { copy_files({file}); };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<proto::AgentEvent> events;
  };
  const Case cases[] = {
      {"A, B, A", {copy_a, copy_b, copy_a}, {text_event("A"), text_event("B"), text_event("A")}},
      {"A twice", {copy_a, copy_a}, {text_event("A")}},
      {"A, a file list, A", {copy_a, copy_list, copy_a}, {text_event("A"), list_event}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    user_.drop();
    cells_->last_clip.set(std::nullopt);
    cells_->last_clip_files.set(std::nullopt);
    monitor_.seed();
    for (const auto& step : c.steps) {
      step();
      ASSERT_TRUE(monitor_.pass());
    }
    EXPECT_EQ(take_events(), c.events);
  }
}

TEST_F(ClipboardMonitorTest, TextUpToTheLimitIsReportedAndLongerIsIgnored) {
  monitor_.seed();
  const std::string at_limit(kClipboardTextMaxBytes, 'a');
  user_.copy_text(at_limit);
  ASSERT_TRUE(monitor_.pass());
  EXPECT_EQ(take_events(), std::vector<proto::AgentEvent>{text_event(at_limit)});
  user_.copy_text(std::string(kClipboardTextMaxBytes + 1, 'b'));
  ASSERT_TRUE(monitor_.pass());
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(cells_->last_clip.get(), at_limit);
}

TEST_F(ClipboardMonitorTest, AnImageTakenOffAndPutBackIsReportedTwice) {
  monitor_.seed();
  const auto png = brimvale::testing::make_png(4, 3, brimvale::testing::PngKind::Rgb,
                                               [](std::uint32_t x, std::uint32_t y) { return (x * 40u) << 24 | (y * 60u) << 16 | 0xFF; });
  const auto pixels = platform::decode_png_rgba(png);
  for (int round = 0; round < 2; ++round) {
    user_.copy("image/png", png);
    ASSERT_TRUE(monitor_.pass());
    ASSERT_TRUE(monitor_.pass());
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u) << "round " << round;
    const auto& image = std::get<proto::agent_event::ClipboardImageChanged>(events[0]);
    EXPECT_EQ(platform::decode_png_rgba(image.png), pixels);
    user_.drop();
    ASSERT_TRUE(monitor_.pass());
    EXPECT_EQ(cells_->last_clip_image.get(), std::nullopt);
  }
}

// A host image whose event would not fit one frame the service reads (16 MiB, its PNG grown by a
// third as base64) is skipped with a warning; the monitor goes on with the next change.
TEST_F(ClipboardMonitorTest, AnImageTooLargeForTheServicesFrameIsSkippedAndTheNextChangeGoes) {
  log::CaptureLogs logs;
  monitor_.seed();
  // Noise does not compress: about 13 MB of PNG, below the monitor's own cap of 16 MiB.
  std::uint32_t state = 12345;
  const auto png = brimvale::testing::make_png(2200, 1750, brimvale::testing::PngKind::Rgba, [&](std::uint32_t, std::uint32_t) {
    state ^= state << 13;  // xorshift: every bit as random as the next
    state ^= state >> 17;
    state ^= state << 5;
    return state | 0xFFu;
  });
  user_.copy("image/png", png);
  ASSERT_TRUE(monitor_.pass());
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(count_lines(logs, "WARN brimvale_capture_agent: clipboard monitor: host image too large for the service; "
                              "skipped"),
            1u)
      << logs.text();
  // Not tried again while it stays; the next change goes.
  ASSERT_TRUE(monitor_.pass());
  EXPECT_TRUE(take_events().empty());
  user_.copy_text("next");
  ASSERT_TRUE(monitor_.pass());
  EXPECT_EQ(take_events(), std::vector<proto::AgentEvent>{text_event("next")});
}

TEST_F(ClipboardMonitorTest, FileListsAreReportedPerChangeOfPathsOrOrder) {
  monitor_.seed();
  const auto one = make_file("one.txt", "1");
  const auto two = make_file("two.txt", "22");
  const proto::ClipboardFileEntry e1{"one.txt", one.string(), 1};
  const proto::ClipboardFileEntry e2{"two.txt", two.string(), 2};
  log::CaptureLogs logs{log::Filter(log::Level::Debug)};

  copy_files({one, two});
  ASSERT_TRUE(monitor_.pass());
  copy_files({two, one});
  ASSERT_TRUE(monitor_.pass());
  EXPECT_EQ(take_events(), (std::vector<proto::AgentEvent>{proto::agent_event::ClipboardFileList{{e1, e2}},
                                                           proto::agent_event::ClipboardFileList{{e2, e1}}}));

  // Folders only: logged once, nothing sent.
  fs::create_directory(dir_.path() / "folder");
  copy_files({dir_.path() / "folder"});
  ASSERT_TRUE(monitor_.pass());
  ASSERT_TRUE(monitor_.pass());
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(count_lines(logs, "clipboard monitor: CF_HDROP held only dirs / unreadable entries; skipping emit"), 1u);

  // A cleared list resets the guard once; the same files copied again are reported again.
  copy_files({one});
  ASSERT_TRUE(monitor_.pass());
  user_.copy_text("no list now");
  ASSERT_TRUE(monitor_.pass());
  ASSERT_TRUE(monitor_.pass());
  EXPECT_EQ(count_lines(logs, "DEBUG brimvale_capture_agent: clipboard monitor: CF_HDROP cleared; resetting guard"), 1u);
  copy_files({one});
  ASSERT_TRUE(monitor_.pass());
  EXPECT_EQ(take_events(), (std::vector<proto::AgentEvent>{proto::agent_event::ClipboardFileList{{e1}},
                                                           text_event("no list now"),
                                                           proto::agent_event::ClipboardFileList{{e1}}}));
  EXPECT_EQ(count_lines(logs, "INFO brimvale_capture_agent: clipboard monitor: CF_HDROP change detected n=1 first=\"" +
                                  one.string() + "\""),
            2u);
}

TEST_F(ClipboardMonitorTest, AnOwnerThatNeverAnswersTheFileListStillHasItsTextReported) {
  monitor_.seed();
  log::CaptureLogs logs{log::Filter(log::Level::Debug)};
  brimvale::testing::UnansweringOwner owner(server_.name(), "text of a slow owner");
  ASSERT_TRUE(monitor_.pass());
  EXPECT_EQ(take_events(), std::vector<proto::AgentEvent>{text_event("text of a slow owner")});
  EXPECT_EQ(count_lines(logs, "DEBUG brimvale_capture_agent: clipboard monitor: read_clipboard_file_paths failed "
                              "(transient OpenClipboard contention?) error=clipboard: convert selection: the owner "
                              "did not answer within 2000 ms"),
            1u);
}

TEST_F(ClipboardMonitorTest, RaisingStopEndsTheMonitorAfterThePauseWithoutAnotherPass) {
  log::CaptureLogs logs;
  std::vector<std::chrono::milliseconds> pauses;
  monitor_.run([&](std::chrono::milliseconds pause) {
    pauses.push_back(pause);
    if (pauses.size() == 2) {
      // Something to report, and stop raised during the pause.
      user_.copy_text("too late");
      cells_->capture.shutdown_flag = true;
    }
  });
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{kClipboardPollInterval, kClipboardPollInterval}));
  EXPECT_TRUE(take_events().empty());
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_NE(logs.lines().back().find("INFO brimvale_capture_agent: clipboard monitor exiting"), std::string::npos);
}

TEST_F(ClipboardMonitorTest, AClosedQueueEndsTheMonitorAtTheNextSend) {
  const auto file = make_file("f.txt", "f");
  struct Case {
    const char* what;
    std::function<void()> change;
    std::size_t warn_lines;
  };
  const Case cases[] = {
      {"file list", [&] { copy_files({file}); }, 1},
      {"text", [&] { user_.copy_text("unsent"); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [tx, rx] = runtime::mpsc_channel<proto::AgentEvent>(kAgentEventQueueCapacity);
    auto cells = std::make_shared<AgentCells>();
    ClipboardMonitor monitor(clipboard_, std::move(tx), cells);
    rx.close();
    log::CaptureLogs logs;
    int pauses = 0;
    monitor.run([&](std::chrono::milliseconds) {
      if (++pauses == 1) c.change();
      if (pauses == 3) cells->capture.shutdown_flag = true;  // bounds a monitor that would not stop
    });
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(count_lines(logs, "WARN brimvale_capture_agent: clipboard monitor: out_tx send failed (service gone); exiting"),
              c.warn_lines);
    EXPECT_NE(logs.lines().back().find("clipboard monitor exiting"), std::string::npos);
  }
}

// The agent's own clipboard at rest: a pass over a clipboard nobody changed answers from what
// it already knows, without a round trip to the X server (each one woke the agent, several
// times a pass). Shown by stopping the server: the passes go on, and a change made once it
// runs again is reported.
TEST_F(ClipboardMonitorTest, PassesOverAnUnchangedClipboardDoNotWaitForTheXServer) {
  const auto clipboard = make_agent_clipboard(server_.name());
  ClipboardMonitor monitor(*clipboard, *events_, cells_);
  monitor.seed();
  user_.copy_text("before the stop");
  ASSERT_TRUE(brimvale::testing::eventually([&] {
    EXPECT_TRUE(monitor.pass());
    return !take_events().empty();
  }));

  ASSERT_EQ(::kill(server_.pid(), SIGSTOP), 0);
  auto passes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) {
      if (!monitor.pass()) return false;
    }
    return true;
  });
  const bool went_on = passes.wait_for(kStoppedServerWait) == std::future_status::ready;
  ::kill(server_.pid(), SIGCONT);
  EXPECT_TRUE(went_on) << "a pass waited for the stopped X server";
  EXPECT_TRUE(passes.get());
  EXPECT_TRUE(take_events().empty());

  user_.copy_text("after the stop");
  ASSERT_TRUE(brimvale::testing::eventually([&] {
    EXPECT_TRUE(monitor.pass());
    return take_events() == std::vector<proto::AgentEvent>{text_event("after the stop")};
  }));
}

}  // namespace
}  // namespace brimvale::capture_agent::testing
