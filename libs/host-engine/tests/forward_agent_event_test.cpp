#include "brimvale/host_engine/forward_agent_event.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "viewer_frames_test_support.hpp"

namespace brimvale::host_engine {
namespace {

using namespace test;
namespace ae = proto::agent_event;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::size_t count_lines(const log::CaptureLogs& logs, std::string_view level, std::string_view text) {
  const auto lines = logs.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(std::string(level) + " brimvale_host_engine: " + std::string(text)) != std::string::npos;
  }));
}

// One event and the frame it must become; no frame when `flags` is empty.
struct Expected {
  std::optional<std::uint32_t> flags;
  std::uint64_t pts_us = 0;
  std::string payload;
};

const std::vector<proto::ClipboardFileEntry> kFiles{{"a.txt", "C:\\a.txt", 3}, {"b.png", "C:\\b.png", 70000}};


// Every kind of agent event, in declaration order, with the frame it becomes under the gates.
std::vector<std::pair<proto::AgentEvent, Expected>> agent_event_table(bool allow_clipboard, bool allow_files) {
  const proto::MonitorList monitors{{proto::MonitorInfo{"m1", "Main", 1920, 1080, true, true, {}}}};
  const proto::EncoderInfo encoder{"libx264", false};
  const proto::HostInfo host{"Windows", "11", 22631, "Pro", true};
  const proto::CursorImage cursor{{0x89, 0x50}, 3, 4};
  const auto when = [](bool allowed, Expected e) { return allowed ? e : Expected{}; };
  return {
      {ae::Heartbeat{}, {}},
      {ae::Frame{33, true, bytes_of("KEY")}, {kVideoFlagKeyframe, 33, "KEY"}},
      {ae::Frame{34, false, bytes_of("DELTA")}, {0, 34, "DELTA"}},
      {ae::CursorChanged{proto::CursorShape::Hidden}, {kVideoFlagCursorShape, 0, std::string(1, '\x0d')}},
      {ae::CursorChanged{proto::CursorShape::Default}, {kVideoFlagCursorShape, 0, std::string(1, '\0')}},
      // Off the monitor to the left, below its bottom edge: -0.5f is BF000000, 1.25f is 3FA00000.
      {ae::CursorPosition{-0.5f, 1.25f},
       {kVideoFlagCursorPosition, 0, std::string("\xbf\x00\x00\x00\x3f\xa0\x00\x00", 8)}},
      {ae::MonitorsChanged{monitors}, {kVideoFlagMonitors, 0, proto::encode(monitors)}},
      {encoder, {kVideoFlagEncoderInfo, 0, proto::encode(encoder)}},
      {host, {kVideoFlagHostInfo, 0, proto::encode(host)}},
      {proto::HostLockState{true}, {kVideoFlagHostLock, 0, R"({"locked":true})"}},
      {cursor, {kVideoFlagCursorImage, 0, proto::encode(cursor)}},
      {ae::ClipboardChanged{"h\xc3\xa9llo"}, when(allow_clipboard, {kVideoFlagClipboardText, 0, "h\xc3\xa9llo"})},
      {ae::ClipboardChanged{""}, when(allow_clipboard, {kVideoFlagClipboardText, 0, ""})},
      {ae::ClipboardImageChanged{bytes_of("PNGDATA")}, when(allow_clipboard, {kVideoFlagClipboardImage, 0, "PNGDATA"})},
      {ae::ClipboardFileList{kFiles}, when(allow_files, {kVideoFlagClipboardFiles, 0, proto::encode(kFiles)})},
      {ae::Audio{20'000, bytes_of("OPUS")}, {kVideoFlagAudio, 20'000, "OPUS"}},
      {ae::FileOpResponse{{41, proto::file_op_result::Cancelled{}}}, {}},
      {ae::FileTransferAck{42, 100}, {}},
      {ae::FileTransferChunk{43, 0, bytes_of("chunk"), true}, {}},
      {ae::Exiting{}, {}},
  };
}

TEST(ForwardAgentEvent, EachKindBecomesItsFrameUnderTheGates) {
  struct Gates {
    bool clipboard;
    bool files;
  };
  for (const Gates gates : {Gates{true, true}, Gates{false, true}, Gates{true, false}, Gates{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "allow_clipboard=" << gates.clipboard << " allow_file_transfer=" << gates.files);
    log::CaptureLogs logs{log::Filter(log::Level::Debug)};
    run_async([gates]() -> awaitable<void> {
      Link link = co_await connect_link();
      auto [send, channel] = co_await open_channel(link);
      PrimaryKeys keys = make_primary_keys();
      std::vector<Expected> written;
      for (auto& [event, expected] : agent_event_table(gates.clipboard, gates.files)) {
        const std::uint64_t before = keys.host.counter();
        co_await forward_agent_event(std::move(event), send, keys.host, gates.clipboard, gates.files);
        EXPECT_EQ(keys.host.counter(), before + (expected.flags ? 1 : 0));
        if (expected.flags) written.push_back(expected);
      }
      send.finish();
      for (const Expected& e : written) {
        const ViewerFrame got = co_await read_viewer_frame(channel, keys.viewer);
        EXPECT_EQ(got.header.flags, *e.flags);
        EXPECT_EQ(got.header.pts_us, e.pts_us);
        EXPECT_EQ(got.payload, e.payload);
      }
      EXPECT_TRUE(co_await viewer_reads_end(channel));
    });

    EXPECT_EQ(count_lines(logs, "DEBUG", "agent heartbeat / exiting noted"), 2u);
    EXPECT_EQ(count_lines(logs, "DEBUG", "host clipboard change dropped (allow_clipboard=false policy)"),
              gates.clipboard ? 0u : 2u);
    EXPECT_EQ(count_lines(logs, "DEBUG", "host clipboard image dropped (allow_clipboard=false policy)"),
              gates.clipboard ? 0u : 1u);
    EXPECT_EQ(count_lines(logs, "DEBUG", "host clipboard file list dropped (allow_file_transfer=false policy) n=2"),
              gates.files ? 0u : 1u);
    EXPECT_EQ(count_lines(logs, "INFO", "forward_agent_event: sent VIDEO_FLAG_CLIPBOARD_IMAGE frame (host→viewer) bytes=7"),
              gates.clipboard ? 1u : 0u);
    const std::string files_line = "forward_agent_event: sent VIDEO_FLAG_CLIPBOARD_FILES frame (host→viewer) n=2 bytes=" +
                                   std::to_string(proto::encode(kFiles).size());
    EXPECT_EQ(count_lines(logs, "INFO", files_line), gates.files ? 1u : 0u);
    EXPECT_EQ(count_lines(logs, "WARN", "forward_agent_event: FileOpResponse hit primary-stream path; dropping request_id=41"), 1u);
    EXPECT_EQ(count_lines(logs, "WARN", "forward_agent_event: FileTransferAck hit primary-stream path; dropping transfer_id=42"), 1u);
    EXPECT_EQ(count_lines(logs, "WARN", "forward_agent_event: FileTransferChunk hit primary-stream path; dropping transfer_id=43"), 1u);
  }
}

TEST(ForwardAgentEvent, AWriteFailureIsReturnedAndGatedEventsNeverWrite) {
  run_async([]() -> awaitable<void> {
    Link link = co_await connect_link();
    auto [send, channel] = co_await open_channel(link);
    PrimaryKeys keys = make_primary_keys();
    co_await cut_link(link);
    // Nothing to write: no error even on a dead stream, and no counter used.
    co_await forward_agent_event(ae::ClipboardChanged{"secret"}, send, keys.host, false, true);
    co_await forward_agent_event(ae::FileTransferAck{1, 2}, send, keys.host, true, true);
    EXPECT_EQ(keys.host.counter(), 0u);
    bool failed = false;
    try {
      co_await forward_agent_event(ae::Frame{1, true, bytes_of("KEY")}, send, keys.host, true, true);
    } catch (const std::exception&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  });
}

}  // namespace
}  // namespace brimvale::host_engine
