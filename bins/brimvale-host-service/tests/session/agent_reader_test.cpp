// The agent reader against a scripted agent on a real socket pair: the frame limits with their
// exact texts, oversize frames skipped, the keyframe cache filled before a keyframe is
// published, file and audio events routed, and the ends that are a consumer's going.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_reader_writer_support.hpp"
#include "brimvale/runtime/notify.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/relay.hpp"
#include "win/session/agent_reader.hpp"

namespace brimvale::host_service::win::session {
namespace agent_reader_test {

using namespace pump_testing;
namespace ae = proto::agent_event;
using asio::awaitable;
using host_engine::SharedOutbound;

const proto::AgentEvent kHeartbeat = ae::Heartbeat{};

struct ReaderRig {
  AgentLink link;
  std::shared_ptr<host_engine::KeyframeCache> cache = std::make_shared<host_engine::KeyframeCache>();
  std::optional<VideoFanoutReceiver> viewer;  // one viewer's writer, as it were
  std::optional<FileOpOutReceiver> fileops;
  std::optional<runtime::MpscReceiver<pipe::AudioPacket>> audio;
  std::optional<runtime::JoinHandle<void>> task;

  // "<no error>" when the reader ended with success, else its error text.
  awaitable<std::string> outcome() {
    try {
      co_await task->join();
    } catch (const std::exception& e) {
      co_return describe(e);
    }
    co_return "<no error>";
  }
};

struct ReaderOptions {
  bool fileop_channel = true;
  bool audio_channel = false;
  std::shared_ptr<AgentStateBeforePairing> before_pairing;
};

awaitable<ReaderRig> start_reader(ReaderOptions options = {}) {
  auto ex = co_await asio::this_coro::executor;
  ReaderRig rig{make_agent_link(ex)};
  auto [fanout, viewer] = make_video_fanout();
  rig.viewer.emplace(std::move(viewer));
  AgentReaderInputs inputs{std::move(rig.link.service.reader), std::move(fanout), std::nullopt, std::nullopt, rig.cache,
                           options.before_pairing};
  if (options.fileop_channel) {
    auto [tx, rx] = make_fileop_channel();
    inputs.fileop_out.emplace(std::move(tx));
    rig.fileops.emplace(std::move(rx));
  }
  if (options.audio_channel) {
    auto [tx, rx] = runtime::mpsc_channel<pipe::AudioPacket>(pipe::kAudioSinkCapacity);
    inputs.audio.emplace(std::move(tx));
    rig.audio.emplace(std::move(rx));
  }
  rig.task.emplace(runtime::spawn(ex, agent_reader(std::move(inputs))));
  co_return rig;
}

// The agent events a viewer's writer received, until the fan-out closed.
std::vector<proto::AgentEvent> published(VideoFanoutReceiver& viewer) {
  std::vector<proto::AgentEvent> events;
  for (;;) {
    auto got = viewer.try_recv();
    auto* item = std::get_if<SharedOutbound>(&got);
    if (item == nullptr) break;
    events.push_back(std::get<host_engine::viewer_outbound::Agent>(**item).event);
  }
  return events;
}

TEST(AgentReader, KeepsItsFrameLimitsAndSkipsFramesWithinTheAgentsOwn) {
  constexpr std::uint32_t kServiceMax = ipc::kPipeFrameMaxBytes;
  struct Case {
    std::string name;
    std::string bytes;  // then the agent closes its end
    std::vector<proto::AgentEvent> published;
    std::size_t skipped;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"binary frame of exactly its header", binary_frame(7, true, ""), {ae::Frame{7, true, {}}}, 0, "early eof"},
      {"binary frame one byte short of its header", be32_word(8 | proto::kAgentBinaryFrameFlag) + std::string(8, '\0'),
       {}, 0, "binary frame too short: 8 < header 9"},
      {"json of exactly the service's limit", padded_event_frame(kHeartbeat, kServiceMax), {kHeartbeat}, 0,
       "early eof"},
      {"json one byte above it, skipped", padded_event_frame(kHeartbeat, kServiceMax + 1) + event_frame(ae::Exiting{}),
       {ae::Exiting{}}, 1, "early eof"},
      {"json of the agent's own limit, skipped",
       padded_event_frame(kHeartbeat, kAgentFrameMaxBytes) + event_frame(ae::Exiting{}), {ae::Exiting{}}, 1,
       "early eof"},
      {"json above what any agent writes", be32_word(kAgentFrameMaxBytes + 1), {}, 0,
       "frame too large: 67108865 (raw len_buf=[04, 00, 00, 01] ascii=\"....\")"},
      {"json without a length word", R"({"kind":"heartbeat"})", {}, 0,
       "frame too large: 2065853289 (raw len_buf=[7b, 22, 6b, 69] ascii=\"{\"ki\")"},
      {"binary of exactly the service's limit", binary_frame(1, true, std::string(kServiceMax - 9, 'v')),
       {ae::Frame{1, true, Bytes(kServiceMax - 9, 'v')}}, 0, "early eof"},
      {"binary one byte above it, skipped",
       binary_frame(1, false, std::string(kServiceMax - 8, 'v')) + event_frame(kHeartbeat), {kHeartbeat}, 1,
       "early eof"},
      {"binary above what any agent writes", be32_word((kAgentFrameMaxBytes + 1) | proto::kAgentBinaryFrameFlag), {},
       0, "binary frame too large: 67108865"},
      {"json of length 0", be32_word(0), {}, 0, "json decode: EOF while parsing a value at line 1 column 0"},
      {"json of a kind that names no event", json_frame(R"({"kind":"snapshot"})") + event_frame(kHeartbeat), {}, 0,
       "json decode: unknown variant `snapshot`, expected one of `heartbeat`, `frame`, `cursor_changed`, "
       "`cursor_position`, `monitors_changed`, `encoder_info`, `host_info`, `host_locked`, `cursor_image`, "
       "`clipboard_changed`, `clipboard_image_changed`, `clipboard_file_list`, `audio`, `file_op_response`, "
       "`file_transfer_ack`, `file_transfer_chunk`, `exiting` at line 1 column 18"},
      {"end inside a frame", be32_word(10) + "{\"ki", {}, 0, "early eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brimvale::testing::run_async([&]() -> awaitable<void> {
      log::CaptureLogs logs;
      ReaderRig rig = co_await start_reader();
      co_await agent_writes(rig.link.agent.writer, c.bytes);
      rig.link.agent = {ipc::PipeReader(nullptr), ipc::PipeWriter(nullptr)};  // the agent goes
      EXPECT_EQ(co_await rig.outcome(), c.outcome);
      EXPECT_EQ(published(*rig.viewer), c.published);
      EXPECT_EQ(session_lines(logs, "WARN", "agent_reader: skipping an agent frame above the service's limit"),
                c.skipped);
    });
  }
}

}  // namespace agent_reader_test
}  // namespace brimvale::host_service::win::session

namespace brimvale::host_service::win::session {
namespace agent_reader_test {

// The next item a viewer's writer gets.
awaitable<SharedOutbound> next_item(VideoFanoutReceiver& viewer) {
  auto got = co_await viewer.recv();
  co_return std::get<SharedOutbound>(std::move(got));
}

SharedOutbound cached(host_engine::KeyframeCache& cache) {
  const std::lock_guard lock(cache.mutex);
  return cache.item;
}

TEST(AgentReader, StoresEachKeyframeInTheCacheBeforeAViewerCanSeeIt) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    ReaderRig rig = co_await start_reader();
    auto& agent = rig.link.agent.writer;
    co_await agent_writes(agent, binary_frame(100, true, "key-1"));
    // The cache holds the very item the viewer receives, already when it receives it.
    const SharedOutbound first_key = co_await next_item(*rig.viewer);
    EXPECT_EQ(cached(*rig.cache), first_key);

    co_await agent_writes(agent, binary_frame(133, false, "delta-1") + binary_frame(166, false, "delta-2"));
    for (std::uint64_t pts : {133u, 166u}) {
      const SharedOutbound delta = co_await next_item(*rig.viewer);
      EXPECT_EQ(std::get<ae::Frame>(std::get<host_engine::viewer_outbound::Agent>(*delta).event).pts_us, pts);
      EXPECT_EQ(cached(*rig.cache), first_key);
    }

    co_await agent_writes(agent, binary_frame(200, true, "key-2"));
    const SharedOutbound second_key = co_await next_item(*rig.viewer);
    EXPECT_EQ(cached(*rig.cache), second_key);
    EXPECT_EQ(std::get<host_engine::viewer_outbound::Agent>(*second_key).event,
              proto::AgentEvent(ae::Frame{200, true, Bytes{'k', 'e', 'y', '-', '2'}}));
  });
}

// A viewer cannot start from a delta: pictures before the first keyframe go nowhere. Host and
// encoder info are kept beside the keyframe for viewers that start or resume later.
TEST(AgentReader, DropsPicturesBeforeTheFirstKeyframeAndKeepsTheHostAndEncoderInfo) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    ReaderRig rig = co_await start_reader();
    const proto::AgentEvent encoder = proto::EncoderInfo{"libx264", false};
    const proto::AgentEvent host = proto::HostInfo{"Linux", "12", 1, "Debian", false};
    co_await agent_writes(rig.link.agent.writer, binary_frame(1, false, "old-delta") + event_frame(encoder) +
                                                     event_frame(host) + binary_frame(2, true, "key") +
                                                     binary_frame(3, false, "delta"));
    rig.link.agent = {ipc::PipeReader(nullptr), ipc::PipeWriter(nullptr)};
    EXPECT_EQ(co_await rig.outcome(), "early eof");
    EXPECT_EQ(published(*rig.viewer),
              (std::vector<proto::AgentEvent>{encoder, host, ae::Frame{2, true, Bytes{'k', 'e', 'y'}},
                                              ae::Frame{3, false, Bytes{'d', 'e', 'l', 't', 'a'}}}));
    std::lock_guard lock(rig.cache->mutex);
    EXPECT_TRUE(rig.cache->host_info && rig.cache->encoder_info);
    if (!rig.cache->host_info || !rig.cache->encoder_info) co_return;
    EXPECT_EQ(std::get<host_engine::viewer_outbound::Agent>(*rig.cache->host_info).event, host);
    EXPECT_EQ(std::get<host_engine::viewer_outbound::Agent>(*rig.cache->encoder_info).event, encoder);
  });
}

// While the session waits for its viewer the agent is read and its pictures dropped; what tells
// the viewer how the host is, the newest of each kind, is published first once it paired, and
// the agent's next keyframe follows.
TEST(AgentReader, BeforePairingOnlyTheNewestHostStateIsKeptForTheViewer) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AgentLink link = make_agent_link(ex);
    auto state = std::make_shared<AgentStateBeforePairing>();
    auto paired = std::make_shared<runtime::Notify>();
    auto drain = runtime::spawn(ex, drain_agent_until_paired(std::move(link.service.reader), state, paired));
    const proto::AgentEvent host = proto::HostInfo{"Linux", "12", 1, "Debian", false};
    const proto::AgentEvent old_encoder = proto::EncoderInfo{"old", false};
    const proto::AgentEvent encoder = proto::EncoderInfo{"libx264", false};
    const proto::AgentEvent clip = ae::ClipboardChanged{"copied"};
    co_await agent_writes(link.agent.writer, binary_frame(1, true, "stale-key") + event_frame(old_encoder) +
                                                 event_frame(clip) + event_frame(host) + event_frame(kHeartbeat) +
                                                 binary_frame(2, false, "stale-delta") + event_frame(encoder) +
                                                 event_frame(ae::Audio{5, Bytes{1}}));
    // Everything written so far is read before the pairing: the newest encoder info is the last
    // kept event written (three kinds are already kept once the old one is read).
    const auto read_all = [&] { return std::ranges::find(state->latest, encoder) != state->latest.end(); };
    for (int i = 0; i < 1000 && !read_all(); ++i) {
      asio::steady_timer pause(ex, std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    paired->notify_one();
    ipc::PipeReader reader = co_await drain.join();
    EXPECT_FALSE(state->error);
    EXPECT_EQ(state->latest, (std::vector<proto::AgentEvent>{encoder, host, clip}));

    auto [fanout, viewer] = make_video_fanout();
    auto cache = std::make_shared<host_engine::KeyframeCache>();
    auto task = runtime::spawn(
        ex, agent_reader(AgentReaderInputs{std::move(reader), std::move(fanout), std::nullopt, std::nullopt, cache, state}));
    co_await agent_writes(link.agent.writer, binary_frame(9, true, "fresh-key"));
    link.agent = {ipc::PipeReader(nullptr), ipc::PipeWriter(nullptr)};
    try {
      co_await task.join();
    } catch (const std::exception&) {
    }
    EXPECT_EQ(published(viewer), (std::vector<proto::AgentEvent>{
                                     encoder, host, clip, ae::Frame{9, true, Bytes{'f', 'r', 'e', 's', 'h', '-', 'k', 'e', 'y'}}}));
  });
}

// A session that pairs while the agent's screen is still stops waiting at once.
TEST(AgentReader, AQuietAgentLetsThePairingTakeItsPipeAtOnce) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AgentLink link = make_agent_link(ex);
    auto state = std::make_shared<AgentStateBeforePairing>();
    auto paired = std::make_shared<runtime::Notify>();
    auto drain = runtime::spawn(ex, drain_agent_until_paired(std::move(link.service.reader), state, paired));
    paired->notify_one();
    const auto taken = co_await drain.join_for(std::chrono::seconds(5));
    EXPECT_TRUE(taken.has_value());
    EXPECT_TRUE(state->latest.empty());
  });
}

TEST(AgentReader, RoutesFileEventsToTheFileStreamAudioToItsChannelAndTheRestToTheViewers) {
  const proto::FileOpResponse response{7, proto::FileOpResult(proto::file_op_result::Error{
                                              proto::FileErrorCode::NotFound, "C:\\x: gone"})};
  for (const bool audio_channel : {false, true}) {
    SCOPED_TRACE(audio_channel);
    brimvale::testing::run_async([&]() -> awaitable<void> {
      log::CaptureLogs logs;
      ReaderRig rig = co_await start_reader({.fileop_channel = true, .audio_channel = audio_channel});
      co_await agent_writes(rig.link.agent.writer,
                            event_frame(kHeartbeat) + event_frame(ae::FileOpResponse{response}) +
                                event_frame(ae::FileTransferAck{3, 4096}) +
                                event_frame(ae::FileTransferChunk{5, 8192, Bytes{1, 2, 3}, true}) +
                                event_frame(ae::Audio{20'000, Bytes{9, 9}}) + event_frame(ae::ClipboardChanged{"abc"}) +
                                event_frame(ae::Exiting{}));
      rig.link.agent = {ipc::PipeReader(nullptr), ipc::PipeWriter(nullptr)};
      EXPECT_EQ(co_await rig.outcome(), "early eof");

      EXPECT_EQ(published(*rig.viewer),
                (std::vector<proto::AgentEvent>{kHeartbeat, ae::ClipboardChanged{"abc"}, ae::Exiting{}}));
      std::vector<proto::FileStreamServer> file_stream;
      while (auto message = co_await rig.fileops->recv()) file_stream.push_back(std::move(*message));
      EXPECT_EQ(file_stream, (std::vector<proto::FileStreamServer>{
                                 proto::file_stream_server::Response{response},
                                 proto::file_stream_server::UploadAck{3, 4096},
                                 proto::file_stream_server::DownloadChunk{5, 8192, Bytes{1, 2, 3}, true}}));
      if (audio_channel) {
        const auto packet = co_await rig.audio->recv();
        EXPECT_TRUE(packet && packet->pts_us == 20'000 && packet->encoded == (Bytes{9, 9}));
      }
      // Audio without a channel goes without a word.
      EXPECT_EQ(session_lines(logs, "WARN", ""), 0u);

      // One read line per event, counted from 1, with the sizes of the bulky ones.
      EXPECT_EQ(session_line(logs, "DEBUG", "agent → service read count=1 "),
                "agent → service read count=1 kind=\"Heartbeat\"");
      EXPECT_EQ(session_line(logs, "DEBUG", "agent → service read count=4 "),
                "agent → service read count=4 kind=\"FileTransferChunk\" body_size=3");
      EXPECT_EQ(session_line(logs, "DEBUG", "agent → service read count=6 "),
                "agent → service read count=6 kind=\"ClipboardChanged\" body_size=3");
      EXPECT_EQ(session_lines(logs, "DEBUG", "agent → service read "), 7u);
    });
  }
}

TEST(AgentReader, EndsWithSuccessWhenAConsumerIsGoneAndDropsFileEventsWithNowhereToGo) {
  enum class Gone { Viewers, FileStream, Audio, NoFileStreamWired };
  struct Case {
    Gone gone;
    std::string then_sent;
    std::string outcome;
  };
  const Case cases[] = {
      {Gone::Viewers, event_frame(ae::Exiting{}), "<no error>"},
      {Gone::FileStream, event_frame(ae::FileTransferAck{1, 2}), "<no error>"},
      {Gone::Audio, event_frame(ae::Audio{1, Bytes{1}}), "<no error>"},
      // Dropped with a warning; reading goes on until the agent goes.
      {Gone::NoFileStreamWired, event_frame(ae::FileTransferAck{1, 2}) + event_frame(kHeartbeat), "early eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.gone));
    brimvale::testing::run_async([&]() -> awaitable<void> {
      log::CaptureLogs logs;
      ReaderRig rig = co_await start_reader(
          {.fileop_channel = c.gone != Gone::NoFileStreamWired, .audio_channel = c.gone == Gone::Audio});
      if (c.gone == Gone::Viewers) rig.viewer.reset();
      if (c.gone == Gone::FileStream) rig.fileops.reset();
      if (c.gone == Gone::Audio) rig.audio.reset();
      co_await agent_writes(rig.link.agent.writer, c.then_sent);
      if (c.gone == Gone::NoFileStreamWired) rig.link.agent = {ipc::PipeReader(nullptr), ipc::PipeWriter(nullptr)};
      EXPECT_EQ(co_await rig.outcome(), c.outcome);
      EXPECT_EQ(session_lines(logs, "WARN", "file-op event with no fileop_out_tx wired; dropping"),
                c.gone == Gone::NoFileStreamWired ? 1u : 0u);
      if (c.gone == Gone::NoFileStreamWired) EXPECT_EQ(published(*rig.viewer), std::vector{kHeartbeat});
    });
  }
}

}  // namespace agent_reader_test
}  // namespace brimvale::host_service::win::session
