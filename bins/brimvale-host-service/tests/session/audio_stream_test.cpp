// The audio writer over a real QUIC connection on loopback: the host's end writes, the viewer's
// end opens every frame with its own keys and reads the streams to their ends. And the fan-out's
// copies per viewer.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/base/endian.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/host_engine/viewer_frames.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/relay.hpp"
#include "brimvale/transport/framing.hpp"
#include "brimvale/transport/sealed.hpp"
#include "win/session/audio_stream.hpp"

namespace brimvale::host_service::win::session {
namespace audio_stream_test {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

// A host and a viewer connected on loopback (the test relay's endpoint plays the viewer).
struct AudioLink {
  std::unique_ptr<brimvale::testing::TestRelay> viewer_end;
  transport::QuicEndpoint host_endpoint;
  transport::Connection viewer;
  transport::Connection host;
};

awaitable<AudioLink> connect_audio_link() {
  auto ex = co_await asio::this_coro::executor;
  AudioLink link;
  link.viewer_end = std::make_unique<brimvale::testing::TestRelay>(ex);
  link.host_endpoint =
      transport::make_relay_endpoint(ex, {asio::ip::address_v4::loopback(), 0}, link.viewer_end->fingerprint());
  auto [viewer, host] =
      co_await (link.viewer_end->accept_connection() && link.host_endpoint.connect(link.viewer_end->endpoint(), "localhost"));
  link.viewer = std::move(viewer);
  link.host = std::move(host);
  co_return link;
}

struct AudioKeys {
  transport::E2eKeys host;
  transport::E2eKeys viewer;
};
AudioKeys make_audio_keys() {
  transport::KeyPair host_pair = transport::generate_ephemeral_keypair();
  transport::KeyPair viewer_pair = transport::generate_ephemeral_keypair();
  const transport::PublicKey host_public = host_pair.public_key();
  const transport::PublicKey viewer_public = viewer_pair.public_key();
  return AudioKeys{transport::finish_e2e_handshake(std::move(host_pair), viewer_public, host_public),
                   transport::finish_e2e_handshake_as_viewer(std::move(viewer_pair), host_public, viewer_public)};
}

// One frame as the viewer opens it.
struct SeenFrame {
  std::uint64_t pts_us = 0;
  std::uint32_t flags = 0;
  std::string payload;
  bool operator==(const SeenFrame&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SeenFrame& f) {
  return out << "{" << f.pts_us << ", 0x" << std::hex << f.flags << std::dec << ", \"" << f.payload << "\"}";
}

const SeenFrame kWake{0, host_engine::kVideoFlagAudio, ""};

// Reads sealed frames until the stream ends; each must open under `cipher` (so its counter
// follows the one before) and hold one header and exactly its payload.
awaitable<std::vector<SeenFrame>> read_to_end(transport::RecvStream& stream, transport::ChannelCipher& cipher) {
  std::vector<SeenFrame> frames;
  for (;;) {
    Bytes plain;
    try {
      plain = co_await transport::read_sealed_frame(stream, cipher, 1 << 20);
    } catch (const Error& e) {
      // Finished between frames: the length prefix met the end.
      const auto* end = find_cause<transport::StreamError>(e);
      if (end != nullptr && end->code() == asio::error::eof) co_return frames;
      throw;
    }
    EXPECT_GE(plain.size(), host_engine::kVideoFrameHeaderBytes);
    const auto header = host_engine::VideoFrameHeader::read_from(
        std::span<const std::uint8_t, host_engine::kVideoFrameHeaderBytes>(plain.data(), host_engine::kVideoFrameHeaderBytes));
    EXPECT_EQ(header.length, plain.size() - host_engine::kVideoFrameHeaderBytes);
    frames.push_back(SeenFrame{header.pts_us, header.flags,
                               std::string(plain.begin() + host_engine::kVideoFrameHeaderBytes, plain.end())});
  }
}

// The next sealed frame only.
awaitable<SeenFrame> read_one(transport::RecvStream& stream, transport::ChannelCipher& cipher) {
  const Bytes plain = co_await transport::read_sealed_frame(stream, cipher, 1 << 20);
  const auto header = host_engine::VideoFrameHeader::read_from(
      std::span<const std::uint8_t, host_engine::kVideoFrameHeaderBytes>(plain.data(), host_engine::kVideoFrameHeaderBytes));
  co_return SeenFrame{header.pts_us, header.flags,
                      std::string(plain.begin() + host_engine::kVideoFrameHeaderBytes, plain.end())};
}

pipe::AudioPacket packet(std::uint64_t pts, std::string_view data) { return {pts, Bytes(data.begin(), data.end())}; }

SeenFrame frame(std::uint64_t pts, std::string payload) { return {pts, host_engine::kVideoFlagAudio, std::move(payload)}; }

std::size_t count_lines(const log::CaptureLogs& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : logs.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

constexpr std::string_view kRehomed = "INFO brimvale_host_service::win::session: audio writer: re-homed audio onto the direct connection";
constexpr std::string_view kDirectFailed =
    "WARN brimvale_host_service::win::session: audio writer: direct wake-frame failed; staying on relay error=";

enum class Direct { NoSwap, SwapClosed, Arrives, Broken };

TEST(AudioWriter, RoutesWaitingPacketsByWhatTheDirectSourceHolds) {
  struct Case {
    const char* name;
    Direct direct;
    std::vector<SeenFrame> relay;
    std::vector<SeenFrame> on_direct;
    std::size_t rehomed;
    std::size_t direct_failed;
  };
  const std::vector<SeenFrame> all = {kWake, frame(20'000, "OPUS-1"), frame(40'000, ""), frame(60'000, "OPUS-3")};
  const std::vector<Case> cases = {
      {"no direct path", Direct::NoSwap, all, {}, 0, 0},
      {"direct path closed without a stream", Direct::SwapClosed, all, {}, 0, 0},
      // The stream waiting beside the packets is woken first and takes every one of them.
      {"direct stream waiting with the packets", Direct::Arrives, {kWake}, all, 1, 0},
      // Relay and its counter go on: every relay frame still opens in order.
      {"direct wake frame fails", Direct::Broken, all, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureLogs logs;
    brimvale::testing::run_async([&c]() -> awaitable<void> {
      AudioLink link = co_await connect_audio_link();
      AudioKeys keys = make_audio_keys();
      transport::BiStream relay = co_await link.host.open_bi();

      auto [tx, rx] = make_viewer_audio_channel();
      for (auto p : {packet(20'000, "OPUS-1"), packet(40'000, ""), packet(60'000, "OPUS-3")}) {
        EXPECT_EQ(tx.try_send(std::move(p)), runtime::TrySend::Sent);
      }
      { const auto closed = std::move(tx); }

      std::optional<runtime::MpscReceiver<transport::SendStream>> swap;
      std::optional<transport::BiStream> direct;
      if (c.direct != Direct::NoSwap) {
        auto [swap_tx, swap_rx] = runtime::mpsc_channel<transport::SendStream>(1);
        swap.emplace(std::move(swap_rx));
        if (c.direct != Direct::SwapClosed) {
          direct = co_await link.host.open_bi();
          if (c.direct == Direct::Broken) direct->send.reset(1);
          EXPECT_EQ(swap_tx.try_send(std::move(direct->send)), runtime::TrySend::Sent);
        }
      }

      co_await audio_writer(AudioWriterInputs{std::move(relay.send), std::move(keys.host.audio_h2v),
                                              std::move(keys.host.audio_direct_h2v), std::move(rx), std::move(swap)});

      transport::BiStream seen_relay = co_await link.viewer.accept_bi();
      EXPECT_EQ(co_await read_to_end(seen_relay.recv, keys.viewer.audio_h2v), c.relay);
      if (!c.on_direct.empty()) {
        transport::BiStream seen_direct = co_await link.viewer.accept_bi();
        EXPECT_EQ(co_await read_to_end(seen_direct.recv, keys.viewer.audio_direct_h2v), c.on_direct);
      }
    });
    EXPECT_EQ(count_lines(logs, kRehomed), c.rehomed);
    EXPECT_EQ(count_lines(logs, kDirectFailed), c.direct_failed);
  }
}

TEST(AudioWriter, ReHomedAudioLeavesTheRelayStreamUnfinishedUntilTheChannelCloses) {
  log::CaptureLogs logs;
  brimvale::testing::run_async([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    AudioLink link = co_await connect_audio_link();
    AudioKeys keys = make_audio_keys();
    transport::BiStream relay = co_await link.host.open_bi();
    auto [tx, rx] = make_viewer_audio_channel();
    auto [swap_tx, swap_rx] = runtime::mpsc_channel<transport::SendStream>(1);
    auto writer = runtime::spawn(ex, audio_writer(AudioWriterInputs{std::move(relay.send), std::move(keys.host.audio_h2v),
                                                                    std::move(keys.host.audio_direct_h2v), std::move(rx),
                                                                    std::move(swap_rx)}));

    EXPECT_EQ(tx.try_send(packet(0, "P0")), runtime::TrySend::Sent);
    transport::BiStream seen_relay = co_await link.viewer.accept_bi();
    EXPECT_EQ(co_await read_one(seen_relay.recv, keys.viewer.audio_h2v), kWake);
    EXPECT_EQ(co_await read_one(seen_relay.recv, keys.viewer.audio_h2v), frame(0, "P0"));

    // The upgrade hands over a direct stream; the next packet goes there, after its own wake.
    transport::BiStream direct = co_await link.host.open_bi();
    EXPECT_TRUE(co_await swap_tx.send(std::move(direct.send)));
    EXPECT_EQ(tx.try_send(packet(20'000, "P1")), runtime::TrySend::Sent);
    transport::BiStream seen_direct = co_await link.viewer.accept_bi();
    EXPECT_EQ(co_await read_one(seen_direct.recv, keys.viewer.audio_direct_h2v), kWake);
    EXPECT_EQ(co_await read_one(seen_direct.recv, keys.viewer.audio_direct_h2v), frame(20'000, "P1"));

    // Nothing more on the relay stream, and its end comes only after the channel closes.
    auto channel_closed = std::make_shared<std::atomic<bool>>(false);
    auto relay_rest = runtime::spawn(ex, [](transport::RecvStream& in, transport::ChannelCipher& cipher,
                                            std::shared_ptr<std::atomic<bool>> closed) -> awaitable<void> {
      const auto rest = co_await read_to_end(in, cipher);
      EXPECT_TRUE(closed->load()) << "the relay stream ended before the audio channel closed";
      EXPECT_TRUE(rest.empty()) << "frames on the relay stream after re-homing";
    }(seen_relay.recv, keys.viewer.audio_h2v, channel_closed));
    EXPECT_EQ(tx.try_send(packet(40'000, "P2")), runtime::TrySend::Sent);
    EXPECT_EQ(co_await read_one(seen_direct.recv, keys.viewer.audio_direct_h2v), frame(40'000, "P2"));
    channel_closed->store(true);
    { const auto closed = std::move(tx); }
    co_await writer.join();
    co_await relay_rest.join();
    EXPECT_TRUE((co_await read_to_end(seen_direct.recv, keys.viewer.audio_direct_h2v)).empty());
  });
  EXPECT_EQ(count_lines(logs, kRehomed), 1U);
}

TEST(AudioWriter, EndsWithAnErrorWhenTheRelayStreamCannotTakeTheWakeFrame) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    AudioLink link = co_await connect_audio_link();
    AudioKeys keys = make_audio_keys();
    transport::BiStream relay = co_await link.host.open_bi();
    relay.send.reset(1);
    auto [tx, rx] = make_viewer_audio_channel();
    try {
      co_await audio_writer(AudioWriterInputs{std::move(relay.send), std::move(keys.host.audio_h2v),
                                              std::move(keys.host.audio_direct_h2v), std::move(rx), std::nullopt});
      ADD_FAILURE() << "the writer succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "audio stream wake frame");
      EXPECT_TRUE(e.cause()) << "the write error is its cause";
    }
  });
}

TEST(AudioFanout, CopiesEachPacketToEveryViewerAndDropsOnlyForAFullOrClosedOne) {
  brimvale::testing::run_async([]() -> awaitable<void> {
    auto subscribers = std::make_shared<AudioSubscribers>();
    auto [a_tx, a_rx] = make_viewer_audio_channel();
    auto [full_tx, full_rx] = make_viewer_audio_channel();
    auto [gone_tx, gone_rx] = make_viewer_audio_channel();
    gone_rx.close();
    for (std::size_t i = 0; i < kViewerAudioChannelCapacity; ++i) {
      EXPECT_EQ(full_tx.try_send(packet(i, "old")), runtime::TrySend::Sent);
    }
    {
      auto viewers = subscribers->lock();
      viewers->emplace(0, std::move(a_tx));
      viewers->emplace(1, std::move(full_tx));
      viewers->emplace(2, std::move(gone_tx));
    }
    auto [session_tx, session_rx] = runtime::mpsc_channel<pipe::AudioPacket>(pipe::kAudioSinkCapacity);
    EXPECT_EQ(session_tx.try_send(packet(20'000, "new-1")), runtime::TrySend::Sent);
    EXPECT_EQ(session_tx.try_send(packet(40'000, "new-2")), runtime::TrySend::Sent);
    { const auto closed = std::move(session_tx); }
    co_await audio_fanout(std::move(session_rx), subscribers);  // ends with the session channel

    std::vector<std::uint64_t> got;
    for (auto p = a_rx.try_recv(); p.index() == 0; p = a_rx.try_recv()) got.push_back(std::get<0>(p).pts_us);
    EXPECT_EQ(got, (std::vector<std::uint64_t>{20'000, 40'000}));
    EXPECT_EQ(full_rx.size(), kViewerAudioChannelCapacity) << "the full viewer lost the new packets, kept the old";
  });
}

}  // namespace audio_stream_test
}  // namespace brimvale::host_service::win::session
