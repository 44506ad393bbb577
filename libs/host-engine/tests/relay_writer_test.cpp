#include "brimvale/host_engine/relay_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "brimvale/logging/logging.hpp"
#include "viewer_frames_test_support.hpp"

namespace brimvale::host_engine {
namespace {

using namespace test;
namespace ae = proto::agent_event;
namespace vo = viewer_outbound;

std::size_t count_engine_lines(const log::CaptureLogs& logs, std::string_view level, std::string_view text) {
  const std::string wanted = std::string(level) + " brimvale_host_engine: " + std::string(text);
  const auto lines = logs.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(wanted) != std::string::npos; }));
}

SharedOutbound outbound_item(ViewerOutbound value) { return std::make_shared<const ViewerOutbound>(std::move(value)); }

// A video frame whose payload names its time, so that the viewer can tell frames apart.
SharedOutbound video_item(std::uint64_t pts_us, bool keyframe = false) {
  const std::string data = "frame " + std::to_string(pts_us);
  return outbound_item(vo::Agent{ae::Frame{pts_us, keyframe, Bytes(data.begin(), data.end())}});
}

void expect_video(const ViewerFrame& got, std::uint64_t pts_us, bool keyframe = false) {
  EXPECT_EQ(got.header.flags, keyframe ? kVideoFlagKeyframe : 0u) << "frame " << pts_us;
  EXPECT_EQ(got.header.pts_us, pts_us);
  EXPECT_EQ(got.payload, "frame " + std::to_string(pts_us));
}

// A header-only frame: the swap marker (flags 2) or the keepalive (flags 0).
void expect_empty(const ViewerFrame& got, std::uint32_t flags) {
  EXPECT_EQ(got.header, (VideoFrameHeader{0, flags, 0}));
}

struct RigOptions {
  std::size_t fanout_capacity = 16;
  bool with_queue = false;
  SharedOutbound primed;
  std::shared_ptr<KeyframeCache> stream_info;
};

// One viewer's writer and everything around it: the viewer at the end of a real relay
// link, the session's fan-out, the direct-stream hand-over, the agent queue and,
// optionally, the viewer's own queue. The writer runs on the test's strand, so that
// what the test does between two waits happens at once for the writer.
class WriterRig {
 public:
  static awaitable<std::unique_ptr<WriterRig>> make(RigOptions options = {}) {
    auto rig = std::unique_ptr<WriterRig>(new WriterRig(co_await asio::this_coro::executor, options));
    rig->relay_link = co_await connect_link();
    auto [relay_send, relay_channel] = co_await open_channel(rig->relay_link);
    rig->relay = std::move(relay_channel);
    rig->relay_send_ = std::move(relay_send);
    co_return rig;
  }

  // Starts the writer with what the rig holds now.
  void start() {
    RelayWriterArgs args{std::move(keys_.host), std::move(*fanout_rx_), std::move(relay_send_),
                         std::move(*direct_rx_), std::move(*agent_tx_), options_.primed, std::move(queue_rx_),
                         true, true,             options_.stream_info};
    fanout_rx_.reset();
    direct_rx_.reset();
    agent_tx_.reset();
    asio::co_spawn(executor_, relay_writer(std::move(args)),
                   [end = end_](std::exception_ptr e) { end->try_send(boost::system::error_code{}, e); });
  }
  // How the writer ended: null for success.
  awaitable<std::exception_ptr> ended() { co_return co_await end_->async_receive(asio::use_awaitable); }
  // Closes the fan-out (every sender gone) and returns how the writer ended.
  awaitable<std::exception_ptr> close_fanout() {
    fanout.reset();
    co_return co_await ended();
  }

  // Hands a direct stream on a new link to the writer; the link is kept here.
  awaitable<Channel> hand_over_direct(bool cut_first = false) {
    direct_links.push_back(std::make_unique<Link>(co_await connect_link()));
    Link& link = *direct_links.back();
    auto [send, channel] = co_await open_channel(link);
    if (cut_first) co_await cut_link(link);
    EXPECT_TRUE(co_await direct->send(std::move(send)));
    co_return std::move(channel);
  }

  awaitable<ViewerFrame> read(Channel& channel) { co_return co_await read_viewer_frame(channel, keys_.viewer); }

  // The keyframe requests queued for the agent so far.
  std::size_t keyframe_requests() {
    std::size_t n = 0;
    for (;;) {
      auto r = agent_rx_->try_recv();
      auto* command = std::get_if<proto::AgentBound>(&r);
      if (command == nullptr) return n;
      EXPECT_TRUE(std::holds_alternative<proto::agent_bound::ForceKeyframe>(*command));
      ++n;
    }
  }

  Link relay_link;
  Channel relay;
  std::vector<std::unique_ptr<Link>> direct_links;
  std::optional<runtime::BroadcastSender<SharedOutbound>> fanout;
  std::optional<runtime::MpscSender<transport::SendStream>> direct;
  std::optional<runtime::MpscSender<SharedOutbound>> queue;

 private:
  using EndChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr)>;

  WriterRig(asio::any_io_executor ex, RigOptions options)
      : options_(std::move(options)),
        keys_(make_primary_keys()),
        executor_(ex),
        end_(std::make_shared<EndChannel>(ex, 1)) {
    auto [fanout_tx, fanout_rx] = runtime::broadcast_channel<SharedOutbound>(options_.fanout_capacity);
    fanout.emplace(std::move(fanout_tx));
    fanout_rx_.emplace(std::move(fanout_rx));
    auto [direct_tx, direct_rx] = runtime::mpsc_channel<transport::SendStream>(1);
    direct.emplace(std::move(direct_tx));
    direct_rx_.emplace(std::move(direct_rx));
    auto [agent_tx, agent_rx] = runtime::mpsc_channel<proto::AgentBound>(8);
    agent_tx_.emplace(std::move(agent_tx));
    agent_rx_.emplace(std::move(agent_rx));
    if (options_.with_queue) {
      auto [queue_tx, queue_rx] = runtime::mpsc_channel<SharedOutbound>(8);
      queue.emplace(std::move(queue_tx));
      queue_rx_.emplace(std::move(queue_rx));
    }
  }

  RigOptions options_;
  PrimaryKeys keys_;
  asio::any_io_executor executor_;
  std::shared_ptr<EndChannel> end_;
  transport::SendStream relay_send_;
  std::optional<runtime::BroadcastReceiver<SharedOutbound>> fanout_rx_;
  std::optional<runtime::MpscReceiver<transport::SendStream>> direct_rx_;
  std::optional<runtime::MpscSender<proto::AgentBound>> agent_tx_;
  std::optional<runtime::MpscReceiver<proto::AgentBound>> agent_rx_;
  std::optional<runtime::MpscReceiver<SharedOutbound>> queue_rx_;
};

std::string writer_end_text(const std::exception_ptr& e) { return e ? describe(e) : "success"; }

TEST(RelayWriter, PrimesALateJoinerWithTheCachedKeyframeOnly) {
  struct Case {
    const char* name;
    SharedOutbound primed;
    bool primes;
  };
  const Case cases[] = {
      {"cached keyframe", video_item(7, true), true},
      {"cached item that is no frame", outbound_item(vo::Agent{proto::HostInfo{"Windows", "11", 1, "Pro", false}}), false},
      {"cached control state", outbound_item(vo::ControlState{{true, std::nullopt, true}}), false},
      {"empty cache", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs;
    run_async([&c]() -> awaitable<void> {
      auto rig = co_await WriterRig::make({.primed = c.primed});
      rig->direct.reset();  // no direct path
      rig->start();
      rig->fanout->send(video_item(100));
      if (c.primes) expect_video(co_await rig->read(rig->relay), 7, true);
      expect_video(co_await rig->read(rig->relay), 100);
      EXPECT_EQ(writer_end_text(co_await rig->close_fanout()), "success");
      EXPECT_TRUE(co_await viewer_reads_end(rig->relay));
    });
    EXPECT_EQ(count_engine_lines(logs, "INFO", "relay_writer: sent cached keyframe to prime late joiner"),
              c.primes ? 1u : 0u);
  }
}

TEST(RelayWriter, OneKeyframeRequestPerLagReport) {
  log::CaptureLogs logs;
  run_async([]() -> awaitable<void> {
    auto rig = co_await WriterRig::make({.fanout_capacity = 2});
    // Five items into a fan-out of two before the writer reads: three are lost to it.
    for (std::uint64_t pts = 1; pts <= 5; ++pts) rig->fanout->send(video_item(pts));
    rig->start();
    expect_video(co_await rig->read(rig->relay), 4);
    expect_video(co_await rig->read(rig->relay), 5);
    EXPECT_EQ(rig->keyframe_requests(), 1u);
    // Falling behind again is a second report and a second request.
    for (std::uint64_t pts = 6; pts <= 10; ++pts) rig->fanout->send(video_item(pts));
    expect_video(co_await rig->read(rig->relay), 9);
    expect_video(co_await rig->read(rig->relay), 10);
    EXPECT_EQ(rig->keyframe_requests(), 1u);
    EXPECT_EQ(writer_end_text(co_await rig->close_fanout()), "success");
  });
  EXPECT_EQ(count_engine_lines(logs, "WARN", "relay_writer: fan-out lagged; forcing keyframe to resync viewer skipped=3"),
            2u);
}

// A viewer needs the host and encoder info before it decodes: a late joiner gets the newest of
// both before the cached keyframe, and a viewer that fell behind on the fan-out (where they may
// have been among the items it lost) gets them again.
TEST(RelayWriter, HostAndEncoderInfoPrecedeALateJoinersKeyframeAndFollowEveryLag) {
  run_async([]() -> awaitable<void> {
    auto cache = std::make_shared<KeyframeCache>();
    cache->host_info = outbound_item(vo::Agent{proto::HostInfo{"Linux", "12", 1, "Debian", false}});
    cache->encoder_info = outbound_item(vo::Agent{proto::EncoderInfo{"libx264", false}});
    auto rig = co_await WriterRig::make({.fanout_capacity = 2, .primed = video_item(7, true), .stream_info = cache});
    rig->direct.reset();  // no direct path
    // Five items into a fan-out of two before the writer reads: three are lost to it.
    for (std::uint64_t pts = 1; pts <= 5; ++pts) rig->fanout->send(video_item(pts));
    rig->start();
    EXPECT_EQ((co_await rig->read(rig->relay)).header.flags, kVideoFlagHostInfo);
    EXPECT_EQ((co_await rig->read(rig->relay)).header.flags, kVideoFlagEncoderInfo);
    expect_video(co_await rig->read(rig->relay), 7, true);
    EXPECT_EQ((co_await rig->read(rig->relay)).header.flags, kVideoFlagHostInfo);
    EXPECT_EQ((co_await rig->read(rig->relay)).header.flags, kVideoFlagEncoderInfo);
    expect_video(co_await rig->read(rig->relay), 4);
    expect_video(co_await rig->read(rig->relay), 5);
    EXPECT_EQ(rig->keyframe_requests(), 1u);
    EXPECT_EQ(writer_end_text(co_await rig->close_fanout()), "success");
  });
}

TEST(RelayWriter, SwapsToTheDirectStreamWithAKeepaliveFirst) {
  log::CaptureLogs logs;
  run_async([]() -> awaitable<void> {
    auto rig = co_await WriterRig::make();
    rig->start();
    rig->fanout->send(video_item(1, true));
    expect_video(co_await rig->read(rig->relay), 1, true);
    rig->fanout->send(outbound_item(vo::SwapMarker{}));
    expect_empty(co_await rig->read(rig->relay), kVideoFlagSwapMarker);

    Channel direct = co_await rig->hand_over_direct();
    expect_empty(co_await rig->read(direct), 0);  // the keepalive
    rig->fanout->send(video_item(2));
    expect_video(co_await rig->read(direct), 2);
    // A marker arriving while on the direct stream goes where the frames go.
    rig->fanout->send(outbound_item(vo::SwapMarker{}));
    expect_empty(co_await rig->read(direct), kVideoFlagSwapMarker);

    EXPECT_EQ(writer_end_text(co_await rig->close_fanout()), "success");
    EXPECT_TRUE(co_await viewer_reads_end(rig->relay));  // the standby is finished
    EXPECT_TRUE(co_await viewer_reads_end(direct));
    EXPECT_EQ(rig->keyframe_requests(), 0u);
  });
  EXPECT_EQ(count_engine_lines(logs, "INFO", "relay_writer: swapped to direct send stream; relay kept as standby"), 1u);
  EXPECT_EQ(count_engine_lines(logs, "INFO", "relay_writer: wrote encrypted VIDEO_FLAG_SWAP_MARKER on relay (pre-swap)"),
            2u);
  EXPECT_EQ(count_engine_lines(logs, "INFO", "relay_writer: first outbound video frame written for this viewer"), 1u);
}

TEST(RelayWriter, NothingFollowsTheSwapMarkerOnTheRelayStream) {
  run_async([]() -> awaitable<void> {
    auto rig = co_await WriterRig::make();
    rig->start();
    // A frame published between the marker and the stream's hand-over waits for the direct stream:
    // the viewer reads nothing more from the relay after the marker.
    rig->fanout->send(outbound_item(vo::SwapMarker{}));
    rig->fanout->send(video_item(5));
    expect_empty(co_await rig->read(rig->relay), kVideoFlagSwapMarker);
    Channel direct = co_await rig->hand_over_direct();
    expect_empty(co_await rig->read(direct), 0);
    expect_video(co_await rig->read(direct), 5);
    EXPECT_EQ(writer_end_text(co_await rig->close_fanout()), "success");
    EXPECT_TRUE(co_await viewer_reads_end(rig->relay));
  });
}

// A viewer that can never get a direct path (its hand-over has no sender) shares the fan-out
// with one that moves: the other viewer's marker must not reach it.
TEST(RelayWriter, AWriterWithoutADirectPathPassesOverAnotherViewersSwapMarker) {
  log::CaptureLogs logs;
  run_async([]() -> awaitable<void> {
    auto rig = co_await WriterRig::make();
    rig->direct.reset();
    rig->start();
    rig->fanout->send(outbound_item(vo::SwapMarker{}));
    rig->fanout->send(video_item(1, true));
    expect_video(co_await rig->read(rig->relay), 1, true);
    rig->fanout->send(outbound_item(vo::SwapMarker{}));
    rig->fanout->send(video_item(2));
    expect_video(co_await rig->read(rig->relay), 2);
    EXPECT_EQ(writer_end_text(co_await rig->close_fanout()), "success");
    EXPECT_TRUE(co_await viewer_reads_end(rig->relay));
  });
  EXPECT_EQ(count_engine_lines(logs, "INFO", "relay_writer: wrote encrypted VIDEO_FLAG_SWAP_MARKER on relay (pre-swap)"),
            0u);
}

TEST(RelayWriter, FallsBackToTheRelayOnceThenASecondFailureEnds) {
  for (const bool second_on_relay : {false, true}) {
    SCOPED_TRACE(second_on_relay ? "second failure on the relay" : "second failure on a second direct stream");
    log::CaptureLogs logs;
    run_async([second_on_relay]() -> awaitable<void> {
      auto rig = co_await WriterRig::make();
      rig->start();
      rig->fanout->send(outbound_item(vo::SwapMarker{}));
      expect_empty(co_await rig->read(rig->relay), kVideoFlagSwapMarker);
      Channel direct = co_await rig->hand_over_direct();
      expect_empty(co_await rig->read(direct), 0);
      rig->fanout->send(video_item(2));
      expect_video(co_await rig->read(direct), 2);

      // The direct path dies: the frame that failed there reaches the viewer on the relay,
      // sealed as it was, and everything after it follows there in order.
      co_await cut_link(*rig->direct_links.back());
      rig->fanout->send(video_item(3));
      rig->fanout->send(video_item(4));
      expect_video(co_await rig->read(rig->relay), 3);
      expect_video(co_await rig->read(rig->relay), 4);
      EXPECT_EQ(rig->keyframe_requests(), 1u);

      if (second_on_relay) {
        co_await cut_link(rig->relay_link);
      } else {
        Channel second = co_await rig->hand_over_direct();
        expect_empty(co_await rig->read(second), 0);
        co_await cut_link(*rig->direct_links.back());
      }
      rig->fanout->send(video_item(5));
      EXPECT_NE(writer_end_text(co_await rig->ended()), "success");
      EXPECT_EQ(rig->keyframe_requests(), 0u);
    });
    EXPECT_EQ(count_engine_lines(logs, "WARN", "direct send failed; falling back to relay (one-shot)"), 1u);
  }
}

TEST(RelayWriter, AFailedKeepaliveStillReachesTheViewerBeforeLaterFrames) {
  log::CaptureLogs logs;
  run_async([]() -> awaitable<void> {
    auto rig = co_await WriterRig::make();
    rig->start();
    rig->fanout->send(outbound_item(vo::SwapMarker{}));
    expect_empty(co_await rig->read(rig->relay), kVideoFlagSwapMarker);
    // The first direct stream is dead on arrival; a second one follows it.
    co_await rig->hand_over_direct(/*cut_first=*/true);
    Channel second = co_await rig->hand_over_direct();
    expect_empty(co_await rig->read(second), 0);  // the first stream's keepalive, its counter kept
    expect_empty(co_await rig->read(second), 0);  // the second stream's own
    rig->fanout->send(video_item(1));
    expect_video(co_await rig->read(second), 1);
    EXPECT_EQ(writer_end_text(co_await rig->close_fanout()), "success");
    EXPECT_TRUE(co_await viewer_reads_end(rig->relay));  // dropped when the second stream came
  });
  EXPECT_EQ(count_engine_lines(logs, "WARN",
                               "post-swap keepalive write failed; viewer may sit on accept_bi until first real frame"),
            1u);
}

TEST(RelayWriter, AFailedQueueWriteIsLoggedAndTheWriterGoesOn) {
  log::CaptureLogs logs;
  run_async([]() -> awaitable<void> {
    auto rig = co_await WriterRig::make({.with_queue = true});
    // Everything is waiting before the writer starts: the control state comes before the
    // hand-over, and the relay it would go on is already gone.
    EXPECT_EQ(rig->queue->try_send(outbound_item(vo::ControlState{{true, std::nullopt, false}})), runtime::TrySend::Sent);
    co_await cut_link(rig->relay_link);
    Channel direct = co_await rig->hand_over_direct();
    rig->start();
    // The state frame sealed for the relay arrives first, then the keepalive.
    const ViewerFrame state = co_await rig->read(direct);
    EXPECT_EQ(state.header.flags, kVideoFlagControlState);
    EXPECT_EQ(state.payload, R"({"has_control":true,"multi_viewer":false})");
    expect_empty(co_await rig->read(direct), 0);
    EXPECT_EQ(writer_end_text(co_await rig->close_fanout()), "success");
  });
  EXPECT_EQ(count_engine_lines(logs, "WARN", "relay_writer: control-state write failed error="), 1u);
}

TEST(RelayWriter, ClosingFanOutEndsTheWriterWhileTheViewerQueueHoldsItems) {
  run_async([]() -> awaitable<void> {
    auto rig = co_await WriterRig::make({.with_queue = true});
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(rig->queue->try_send(outbound_item(vo::ControlState{{true, std::nullopt, true}})), runtime::TrySend::Sent);
    }
    rig->fanout.reset();
    rig->start();
    EXPECT_EQ(writer_end_text(co_await rig->ended()), "success");
    EXPECT_TRUE(co_await viewer_reads_end(rig->relay));
  });
}

TEST(RelayWriter, ViewerQueueCarriesOnlyStateFrames) {
  run_async([]() -> awaitable<void> {
    auto rig = co_await WriterRig::make({.with_queue = true});
    const SharedOutbound queued[] = {
        outbound_item(vo::HostControlResult{"lock", std::nullopt}),
        outbound_item(vo::SwapMarker{}),
        video_item(9, true),
        outbound_item(vo::ControlState{{false, "Ana", true}}),
        outbound_item(vo::ControlRequest{proto::control_request::Requested{2, std::nullopt}}),
        outbound_item(vo::JoinState{proto::join_state::Admitted{}}),
    };
    for (const auto& q : queued) EXPECT_EQ(rig->queue->try_send(q), runtime::TrySend::Sent);
    rig->start();
    const ViewerFrame state = co_await rig->read(rig->relay);
    EXPECT_EQ(state.header.flags, kVideoFlagControlState);
    EXPECT_EQ(state.payload, R"({"has_control":false,"controller_name":"Ana","multi_viewer":true})");
    const ViewerFrame request = co_await rig->read(rig->relay);
    EXPECT_EQ(request.header.flags, kVideoFlagControlRequest);
    EXPECT_EQ(request.payload, R"({"kind":"requested","requester":2})");
    const ViewerFrame join = co_await rig->read(rig->relay);
    EXPECT_EQ(join.header.flags, kVideoFlagJoinState);
    EXPECT_EQ(join.payload, R"({"kind":"admitted"})");

    // A closed queue is no longer served; the fan-out goes on, refused commands included.
    rig->queue.reset();
    rig->fanout->send(outbound_item(vo::HostControlResult{"reboot", std::nullopt}));
    const ViewerFrame result = co_await rig->read(rig->relay);
    EXPECT_EQ(result.header, (VideoFrameHeader{0, kVideoFlagControlResult, 29}));
    EXPECT_EQ(result.payload, R"({"cmd":"reboot","error":null})");
    rig->fanout->send(video_item(10));
    expect_video(co_await rig->read(rig->relay), 10);
    EXPECT_EQ(writer_end_text(co_await rig->close_fanout()), "success");
    EXPECT_TRUE(co_await viewer_reads_end(rig->relay));
  });
}

}  // namespace
}  // namespace brimvale::host_engine
