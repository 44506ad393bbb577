// A whole relay session's audio: packets put into the audio sink (as the audio pipe does) reach
// the viewer on its audio stream through the brokering relay, then, once the direct path is up,
// on an audio stream of the direct connection under the audio-direct key.

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/this_coro.hpp>

#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/testing/brokering_relay.hpp"
#include "brimvale/transport/quic_config.hpp"
#include "brimvale/transport/sealed.hpp"
#include "relay_session_test_support.hpp"

namespace brimvale::host_service::win::session {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace relay_session_test;
using testing::BrokeringRelay;
using testing::PairingViewer;
using testing::run_async;
using udp = asio::ip::udp;

constexpr std::string_view kAudioPassword = "audiopw";

udp::endpoint audio_parse_address(const std::string& text) {
  const auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)), static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1)))};
}

void offer_to_sink(pipe::CurrentAudioSink& sink, std::uint64_t pts, std::string_view data) {
  auto cell = sink.lock();
  ASSERT_TRUE(cell->has_value()) << "the session has no audio sink";
  EXPECT_EQ((*cell)->try_send(pipe::AudioPacket{pts, Bytes(data.begin(), data.end())}), runtime::TrySend::Sent);
}

TEST(RelaySessionAudio, PacketsReachTheViewerOverTheRelayThenOverTheDirectPath) {
  log::CaptureLogs logs;
  run_async([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BrokeringRelay relay(ex);
    auto rig = RelaySessionRig::create();
    auto pair = make_agent_pipe_pair(ex);
    rig->agent.emplace(std::move(pair.agent));
    RelaySessionArgs args{.relay_addr = relay.address(),
                          .relay_tls_fingerprint = relay.fingerprint_hex(),
                          .password = std::string(kAudioPassword),
                          .agent = std::move(pair.service)};
    auto session = runtime::spawn(ex, run_relay_session(std::move(args), rig->env()));
    (void)co_await relay.next_registration();
    auto viewer = co_await PairingViewer::join(relay, "123456789", std::string(kAudioPassword));

    // Over the relay: the wake frame, then each packet behind its header.
    co_await viewer.accept_host_streams();
    auto wake = co_await viewer.read_audio_frame();
    EXPECT_EQ(wake.pts_us, 0U);
    EXPECT_EQ(wake.flags, host_engine::kVideoFlagAudio);
    EXPECT_TRUE(wake.payload.empty());
    offer_to_sink(*rig->audio_sink, 20'000, "A1");
    auto first = co_await viewer.read_audio_frame();
    EXPECT_EQ(first.pts_us, 20'000U);
    EXPECT_EQ(first.flags, host_engine::kVideoFlagAudio);
    EXPECT_EQ(std::string(first.payload.begin(), first.payload.end()), "A1");

    // The direct path comes up (the viewer answers the host's dial, then connects in itself).
    auto attempt = co_await viewer.link.endpoint.accept_incoming();
    if (!attempt) throw Error("viewer endpoint stopped accepting");
    transport::Connection host_dialled = co_await attempt->accept();
    transport::Connection direct = co_await viewer.link.endpoint.connect(audio_parse_address(viewer.host.addr),
                                                                         std::string(transport::kPeerServerName));
    (void)co_await host_dialled.closed();
    EXPECT_EQ((co_await viewer.read_frame()).flags, host_engine::kVideoFlagSwapMarker);
    co_await viewer.follow_direct(direct);
    transport::BiStream audio_direct;
    if (!viewer.direct_others.empty()) {
      audio_direct = std::move(viewer.direct_others.front());
    } else {
      audio_direct = co_await viewer.direct.accept_bi();
    }
    // Its first frame is a wake frame of its own key; the next packet follows it there.
    const auto direct_frame = [&]() -> awaitable<std::pair<std::uint64_t, std::string>> {
      const Bytes plain = co_await transport::read_sealed_frame(audio_direct.recv, viewer.keys->audio_direct_h2v, 1 << 16);
      const auto header = host_engine::VideoFrameHeader::read_from(
          std::span<const std::uint8_t, host_engine::kVideoFrameHeaderBytes>(plain.data(), host_engine::kVideoFrameHeaderBytes));
      EXPECT_EQ(header.flags, host_engine::kVideoFlagAudio);
      co_return std::pair{header.pts_us, std::string(plain.begin() + host_engine::kVideoFrameHeaderBytes, plain.end())};
    };
    EXPECT_EQ(co_await direct_frame(), (std::pair<std::uint64_t, std::string>{0, ""}));
    offer_to_sink(*rig->audio_sink, 40'000, "A2");
    EXPECT_EQ(co_await direct_frame(), (std::pair<std::uint64_t, std::string>{40'000, "A2"}));

    viewer.link.conn.close(0, "viewer done");
    (void)co_await session.join();
  });
  EXPECT_NE(logs.text().find("INFO brimvale_host_service::win::session: audio writer: re-homed audio onto the direct "
                             "connection"),
            std::string::npos)
      << logs.text();
}

}  // namespace
}  // namespace brimvale::host_service::win::session
