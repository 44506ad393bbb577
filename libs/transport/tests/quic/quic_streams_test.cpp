// Streams over a real QUIC connection on loopback: framed and sealed messages, bulk transfers,
// half-close, reset and stop, priority, stream credit.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <limits>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/transport/e2e.hpp"
#include "brimvale/transport/framing.hpp"
#include "brimvale/transport/quic.hpp"
#include "brimvale/transport/sealed.hpp"
#include "quic_test_support.hpp"

namespace brimvale::transport {
namespace {

using namespace quic_test;
using testing::run_async;

// Runs every awaitable of `tasks` at once and waits for all; the first failure is rethrown.
awaitable<void> all_of(std::vector<awaitable<void>> tasks) {
  TaskGroup group(co_await asio::this_coro::executor);
  for (auto& t : tasks) group.spawn(std::move(t));
  co_await group.wait();
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Both ends of one session's keys: what the host seals the viewer opens, and back.
struct SessionKeys {
  E2eKeys host;
  E2eKeys viewer;
};
SessionKeys make_session_keys() {
  KeyPair host_pair = generate_ephemeral_keypair();
  KeyPair viewer_pair = generate_ephemeral_keypair();
  const PublicKey host_public = host_pair.public_key();
  const PublicKey viewer_public = viewer_pair.public_key();
  return SessionKeys{finish_e2e_handshake(std::move(host_pair), viewer_public, host_public),
                     finish_e2e_handshake_as_viewer(std::move(viewer_pair), host_public, viewer_public)};
}

TEST(QuicStreams, FramedSealedMessagesOnSeveralStreamsBothWays) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    SessionKeys keys = make_session_keys();
    constexpr int kMessages = 200;

    // The "host" (client) opens the three session streams; the "viewer" (server) accepts them.
    BiStream host_streams[3];
    BiStream viewer_streams[3];
    for (int i = 0; i < 3; ++i) {
      host_streams[i] = co_await p.client.open_bi();
      co_await write_frame(host_streams[i].send, text_bytes(fmt::format("open {}", i)));
      viewer_streams[i] = co_await p.server.accept_bi();
      EXPECT_EQ(co_await read_frame(viewer_streams[i].recv, 64), text_bytes(fmt::format("open {}", i)));
    }
    ChannelCipher* h2v[3] = {&keys.host.primary_h2v, &keys.host.fileop_h2v, &keys.host.audio_h2v};
    ChannelCipher* v2h[3] = {&keys.host.primary_v2h, &keys.host.fileop_v2h, &keys.host.audio_v2h};
    ChannelCipher* h2v_open[3] = {&keys.viewer.primary_h2v, &keys.viewer.fileop_h2v, &keys.viewer.audio_h2v};
    ChannelCipher* v2h_seal[3] = {&keys.viewer.primary_v2h, &keys.viewer.fileop_v2h, &keys.viewer.audio_v2h};

    auto sender = [](SendStream& s, ChannelCipher& c, int stream, std::string who) -> awaitable<void> {
      for (int m = 0; m < kMessages; ++m) {
        const std::string body = fmt::format("{} stream {} message {} {}", who, stream, m, std::string(m * 37, 'x'));
        co_await write_sealed_frame(s, c, text_bytes(body));
      }
      s.finish();
    };
    auto receiver = [](RecvStream& r, ChannelCipher& c, int stream, std::string who) -> awaitable<void> {
      for (int m = 0; m < kMessages; ++m) {
        const Bytes got = co_await read_sealed_frame(r, c, 1 << 20);
        const std::string body = fmt::format("{} stream {} message {} {}", who, stream, m, std::string(m * 37, 'x'));
        EXPECT_EQ(std::string(got.begin(), got.end()), body);
      }
      // The sender finished its half: the next read finds the end.
      std::uint8_t byte;
      auto [ec, n] = co_await r.async_read_some(asio::buffer(&byte, 1), kTuple);
      EXPECT_EQ(ec, asio::error::eof);
    };
    std::vector<awaitable<void>> tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.push_back(sender(host_streams[i].send, *h2v[i], i, "host"));
      tasks.push_back(receiver(viewer_streams[i].recv, *h2v_open[i], i, "host"));
      tasks.push_back(sender(viewer_streams[i].send, *v2h_seal[i], i, "viewer"));
      tasks.push_back(receiver(host_streams[i].recv, *v2h[i], i, "viewer"));
    }
    co_await all_of(std::move(tasks));
  });
}

// A sealed frame that cannot be taken leaves no byte on the stream and no counter value used: the
// next frame the writer sends is the next one the peer opens.
TEST(QuicStreams, SealedFrameThatIsRefusedLeavesTheStreamAndTheCounterAsTheyWere) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  const std::uint8_t byte = 0;
  const std::span<const std::uint8_t> huge(&byte, sizeof(std::size_t) > 4 ? std::size_t{0xFFFF'FFF0} : 0);
  const struct {
    const char* name;
    std::uint64_t counter;
    std::span<const std::uint8_t> plaintext;
    const char* expected;
  } cases[] = {
      {"counter exhausted", kLast, std::span<const std::uint8_t>(&byte, 1),
       "AEAD seal: nonce counter exhausted (2^64 frames in one session); rekey required"},
      {"frame too large", 5, huge, "frame too large: 4294967296"},
  };
  const std::array<std::uint8_t, 32> key{4, 4, 4};
  run_async([&]() -> awaitable<void> {
    auto p = co_await connect_pair();
    BiStream out = co_await p.client.open_bi();
    co_await write_frame(out.send, text_bytes("open"));
    BiStream in = co_await p.server.accept_bi();
    EXPECT_EQ(co_await read_frame(in.recv, 64), text_bytes("open"));
    for (const auto& c : cases) {
      if (c.plaintext.empty()) continue;  // no 4 GiB span on a 32-bit build
      ChannelCipher sealer(key, c.counter);
      std::string text;
      try {
        co_await write_sealed_frame(out.send, sealer, c.plaintext);
      } catch (const std::exception&) {
        text = describe(std::current_exception());
      }
      EXPECT_EQ(text, c.expected) << c.name;
      EXPECT_EQ(sealer.counter(), c.counter) << c.name;
      // Nothing of the refused frame went out: the peer reads the next frame next.
      co_await write_frame(out.send, text_bytes(c.name));
      EXPECT_EQ(co_await read_frame(in.recv, 64), text_bytes(c.name));
    }
    // A stream that was finished takes no frame, and the frame uses no counter value.
    out.send.finish();
    ChannelCipher sealer(key, 9);
    std::string text;
    try {
      co_await write_sealed_frame(out.send, sealer, text_bytes("late"));
    } catch (const std::exception&) {
      text = describe(std::current_exception());
    }
    EXPECT_NE(text.find("stream already finished"), std::string::npos) << text;
    EXPECT_EQ(sealer.counter(), 9u);
    std::uint8_t end_byte;
    auto [ec, n] = co_await in.recv.async_read_some(asio::buffer(&end_byte, 1), kTuple);
    EXPECT_EQ(ec, asio::error::eof);
  });
}

// Large frames are sealed in the writer's thread ahead of the strand, small ones on it: mixed, on
// two threads, every frame still opens in the order it was written, with the counters in step.
TEST(QuicStreams, SealedFramesOfMixedSizesOpenInTheOrderWritten) {
  const std::size_t sizes[] = {1, 300, 32 * 1024 - 21, 32 * 1024 - 20, 40'000, 64 * 1024, 7, 200 * 1024, 0, 90'001};
  constexpr int kFrames = 60;
  run_async([&]() -> awaitable<void> {
    auto p = co_await connect_pair();
    SessionKeys keys = make_session_keys();
    BiStream out = co_await p.client.open_bi();
    co_await write_frame(out.send, text_bytes("open"));
    BiStream in = co_await p.server.accept_bi();
    EXPECT_EQ(co_await read_frame(in.recv, 64), text_bytes("open"));
    auto send = [&]() -> awaitable<void> {
      std::vector<std::uint8_t> frame;
      for (int i = 0; i < kFrames; ++i) {
        frame.resize(sizes[i % std::size(sizes)]);
        fill_pattern(frame, static_cast<std::uint64_t>(i), 0);
        co_await write_sealed_frame(out.send, keys.host.primary_h2v, frame);
      }
    };
    auto receive = [&]() -> awaitable<void> {
      FrameBuffer buffer;
      std::vector<std::uint8_t> want;
      for (int i = 0; i < kFrames; ++i) {
        const auto got = co_await read_sealed_frame(in.recv, keys.viewer.primary_h2v, 256 * 1024, buffer);
        want.resize(sizes[i % std::size(sizes)]);
        fill_pattern(want, static_cast<std::uint64_t>(i), 0);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << "frame " << i;
      }
    };
    co_await all_of([&] {
      std::vector<awaitable<void>> tasks;
      tasks.push_back(send());
      tasks.push_back(receive());
      return tasks;
    }());
    EXPECT_EQ(keys.host.primary_h2v.counter(), static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(keys.viewer.primary_h2v.counter(), static_cast<std::uint64_t>(kFrames));
  });
}

// A frame large enough to be sealed ahead that the stream then refuses is taken back whole: no
// byte of it goes out and its counter value is given back, as for a small one.
TEST(QuicStreams, LargeSealedFrameThatIsRefusedLeavesTheCounterAsItWas) {
  const std::vector<std::uint8_t> large(100 * 1024, 0x33);
  const std::array<std::uint8_t, 32> key{6, 6, 6};
  const struct {
    const char* name;
    bool close_connection;  // else the stream is finished
    const char* expected;   // part of the error text
  } cases[] = {
      {"finished stream", false, "stream already finished"},
      {"closed connection", true, "connection lost"},
  };
  for (const auto& c : cases) {
    run_async([&]() -> awaitable<void> {
      auto p = co_await connect_pair();
      BiStream out = co_await p.client.open_bi();
      ChannelCipher sealer(key, 3);
      co_await write_sealed_frame(out.send, sealer, large);
      BiStream in = co_await p.server.accept_bi();
      ChannelCipher opener(key, 3);
      FrameBuffer buffer;
      EXPECT_EQ((co_await read_sealed_frame(in.recv, opener, large.size(), buffer)).size(), large.size()) << c.name;
      if (c.close_connection) {
        p.client.close(0, "done");
      } else {
        out.send.finish();
      }
      std::string text;
      try {
        co_await write_sealed_frame(out.send, sealer, large);
      } catch (const std::exception&) {
        text = describe(std::current_exception());
      }
      EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
      EXPECT_EQ(sealer.counter(), 4u) << c.name;
      if (!c.close_connection) {
        std::uint8_t end_byte;
        auto [ec, n] = co_await in.recv.async_read_some(asio::buffer(&end_byte, 1), kTuple);
        EXPECT_EQ(ec, asio::error::eof) << c.name;
      }
    });
  }
}

TEST(QuicStreams, LargeTransferArrivesIntactAndInOrder) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    constexpr std::uint64_t kTotal = 384ull << 20;
    auto out = co_await p.client.open_bi();
    // Odd write sizes, so that writes and packets never line up.
    auto send = [&]() -> awaitable<void> { co_await send_pattern(out.send, 7, kTotal, 100'003); };
    auto receive = [&]() -> awaitable<void> {
      auto in = co_await p.server.accept_bi();
      EXPECT_EQ(co_await receive_pattern(in.recv, 7), kTotal);
    };
    std::vector<awaitable<void>> both;
    both.push_back(send());
    both.push_back(receive());
    co_await all_of(std::move(both));
  });
}

// More streams than the peer's 100 concurrent ones: openers wait for credit as streams end.
constexpr int kStreams = 160;
constexpr std::uint64_t kEach = 1 << 20;

TEST(QuicStreams, ManyStreamsBothWaysArriveIntact) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    std::atomic<int> verified{0};
    auto opener = [&](Connection conn, std::uint64_t seed_base) -> awaitable<void> {
      TaskGroup tasks(co_await asio::this_coro::executor);
      for (int i = 0; i < kStreams; ++i) {
        tasks.spawn([](Connection c, std::uint64_t seed) -> awaitable<void> {
          auto s = co_await c.open_bi();
          co_await send_pattern(s.send, seed, kEach, 32 * 1024);
          // The acceptor echoes the seed back once it has checked everything.
          auto reply = co_await read_frame(s.recv, 8);
          EXPECT_EQ(reply.size(), 8u);
        }(conn, seed_base + i));
      }
      co_await tasks.wait();
    };
    auto acceptor = [&](Connection conn, std::uint64_t seed_base) -> awaitable<void> {
      TaskGroup tasks(co_await asio::this_coro::executor);
      for (int i = 0; i < kStreams; ++i) {
        auto s = co_await conn.accept_bi();
        // Streams arrive in the order they first carried data; the pattern tells them apart.
        tasks.spawn([](BiStream st, std::uint64_t base, std::atomic<int>& ok) -> awaitable<void> {
          std::uint8_t first[8];
          co_await asio::async_read(st.recv, asio::buffer(first), use_awaitable);
          // Find the seed whose pattern starts with these bytes.
          std::uint64_t seed = 0;
          for (std::uint64_t cand = base; cand < base + kStreams; ++cand) {
            std::uint8_t want[8];
            fill_pattern(want, cand, 0);
            if (std::equal(want, want + 8, first)) seed = cand;
          }
          EXPECT_NE(seed, 0u);
          // Check the rest against the same pattern from offset 8.
          std::vector<std::uint8_t> buf(64 * 1024), want(64 * 1024);
          std::uint64_t got = 8;
          for (;;) {
            auto [ec, n] = co_await st.recv.async_read_some(asio::buffer(buf), kTuple);
            fill_pattern(std::span(want.data(), n), seed, got);
            EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, want.begin())) << "seed " << seed << " at " << got;
            got += n;
            if (ec) {
              EXPECT_EQ(ec, asio::error::eof);
              break;
            }
          }
          EXPECT_EQ(got, kEach);
          ++ok;
          co_await write_frame(st.send, Bytes(8, 1));
          st.send.finish();
        }(std::move(s), seed_base, verified));
      }
      co_await tasks.wait();
    };
    std::vector<awaitable<void>> sides;
    sides.push_back(opener(p.client, 1000));
    sides.push_back(acceptor(p.server, 1000));
    sides.push_back(opener(p.server, 5000));
    sides.push_back(acceptor(p.client, 5000));
    co_await all_of(std::move(sides));
    EXPECT_EQ(verified.load(), 2 * kStreams);
  });
}

TEST(QuicStreams, HalfClosedStreamIsFinishedForThePeerAndStillCarriesTheOtherWay) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    auto s = co_await p.client.open_bi();
    co_await write_frame(s.send, text_bytes("request"));
    s.send.finish();
    auto in = co_await p.server.accept_bi();
    EXPECT_EQ(co_await read_frame(in.recv, 64), text_bytes("request"));
    std::uint8_t byte;
    auto [ec, n] = co_await in.recv.async_read_some(asio::buffer(&byte, 1), kTuple);
    EXPECT_EQ(ec, asio::error::eof);
    // Still at the end on a second read.
    auto [ec2, n2] = co_await in.recv.async_read_some(asio::buffer(&byte, 1), kTuple);
    EXPECT_EQ(ec2, asio::error::eof);
    // The other direction is untouched.
    co_await write_frame(in.send, text_bytes("response"));
    in.send.finish();
    EXPECT_EQ(co_await read_frame(s.recv, 64), text_bytes("response"));
    auto [ec3, n3] = co_await s.recv.async_read_some(asio::buffer(&byte, 1), kTuple);
    EXPECT_EQ(ec3, asio::error::eof);
    // Writing after finish is refused.
    auto [ec4, n4] = co_await s.send.async_write_some(asio::buffer("x", 1), kTuple);
    EXPECT_EQ(ec4, make_error_code(QuicErrc::stream_finished));
  });
}

// A writer that must know what reached the peer (to send it again elsewhere if the path dies)
// reads how far the peer acknowledged the stream, and why the connection ended; neither moves
// back once the connection is gone.
TEST(QuicStreams, ASendStreamTellsWhatThePeerAcknowledgedAndWhyItsConnectionEnded) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    auto s = co_await p.client.open_bi();
    EXPECT_EQ(s.send.acknowledged_bytes(), 0u);
    EXPECT_FALSE(s.send.connection_close_info().has_value());
    co_await write_frame(s.send, Bytes(1000, 0x42));
    auto in = co_await p.server.accept_bi();
    EXPECT_EQ((co_await read_frame(in.recv, 2000)).size(), 1000u);
    asio::steady_timer poll(co_await asio::this_coro::executor);
    for (int i = 0; s.send.acknowledged_bytes() < 1004 && i < 2000; ++i) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(s.send.acknowledged_bytes(), 1004u);

    p.server.close(7, "gone");
    (void)co_await p.client.closed();
    const std::optional<CloseInfo> info = s.send.connection_close_info();
    EXPECT_TRUE(info.has_value());
    EXPECT_EQ(info.value_or(CloseInfo{}).kind, CloseInfo::Kind::ApplicationClosed);
    EXPECT_EQ(info.value_or(CloseInfo{}).code, 7u);
    EXPECT_EQ(s.send.acknowledged_bytes(), 1004u);
  });
}

TEST(QuicStreams, ResetAndStopReachThePeerWithTheirCodes) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    // Reset: the peer's read fails with the code.
    auto a = co_await p.client.open_bi();
    co_await write_frame(a.send, text_bytes("partial"));
    auto a_in = co_await p.server.accept_bi();
    EXPECT_EQ(co_await read_frame(a_in.recv, 64), text_bytes("partial"));
    a.send.reset(9);
    std::uint8_t byte;
    auto [ec, n] = co_await a_in.recv.async_read_some(asio::buffer(&byte, 1), kTuple);
    EXPECT_EQ(ec, make_error_code(QuicErrc::stream_reset));
    EXPECT_EQ(a_in.recv.describe_error(ec), "stream reset by peer (code 9)");

    // Stop: the peer's writes fail with the code.
    auto b = co_await p.client.open_bi();
    co_await write_frame(b.send, text_bytes("hello"));
    auto b_in = co_await p.server.accept_bi();
    EXPECT_EQ(co_await read_frame(b_in.recv, 64), text_bytes("hello"));
    b_in.recv.stop(5);
    std::vector<std::uint8_t> chunk(16 * 1024, 0x5a);
    boost::system::error_code wec;
    for (int i = 0; i < 1000 && !wec; ++i) {
      auto [e, written] = co_await asio::async_write(b.send, asio::buffer(chunk), kTuple);
      wec = e;
      co_await sleep_for(1ms);
    }
    EXPECT_EQ(wec, make_error_code(QuicErrc::stream_stopped));
    EXPECT_EQ(b.send.describe_error(wec).rfind("stream stopped by peer", 0), 0u) << b.send.describe_error(wec);
    auto [rec, rn] = co_await b_in.recv.async_read_some(asio::buffer(&byte, 1), kTuple);
    EXPECT_EQ(rec, make_error_code(QuicErrc::stream_stopped_locally));
    // The connection itself is unharmed.
    EXPECT_FALSE(p.client.close_info().has_value());
  });
}

TEST(QuicStreams, HigherPriorityStreamIsServedFirst) {
  run_async([]() -> awaitable<void> {
    auto p = co_await connect_pair();
    // Both within the peer's stream window, so only the sender's scheduling decides the order; on a
    // fresh connection the congestion window is small, so the sender has to choose.
    constexpr std::uint64_t kPerStream = 1'000'000;
    auto bulk = co_await p.client.open_bi();
    auto audio = co_await p.client.open_bi();
    audio.send.set_priority(1'000'000);
    std::vector<std::uint8_t> bulk_data(kPerStream), audio_data(kPerStream);
    fill_pattern(bulk_data, 1, 0);
    fill_pattern(audio_data, 2, 0);
    bulk_data[0] = 'B';
    audio_data[0] = 'A';
    co_await asio::async_write(bulk.send, asio::buffer(bulk_data), use_awaitable);
    co_await asio::async_write(audio.send, asio::buffer(audio_data), use_awaitable);
    bulk.send.finish();
    audio.send.finish();

    std::atomic<std::uint64_t> bulk_received{0};
    std::uint64_t bulk_at_audio_end = 0;
    auto drain = [](RecvStream& r, std::atomic<std::uint64_t>& counter) -> awaitable<void> {
      std::vector<std::uint8_t> buf(16 * 1024);
      for (;;) {
        auto [ec, n] = co_await r.async_read_some(asio::buffer(buf), kTuple);
        counter += n;
        if (ec) break;
      }
    };
    BiStream in[2];
    for (auto& st : in) st = co_await p.server.accept_bi();
    std::uint8_t first[2];
    co_await asio::async_read(in[0].recv, asio::buffer(&first[0], 1), use_awaitable);
    co_await asio::async_read(in[1].recv, asio::buffer(&first[1], 1), use_awaitable);
    RecvStream& bulk_in = first[0] == 'B' ? in[0].recv : in[1].recv;
    RecvStream& audio_in = first[0] == 'B' ? in[1].recv : in[0].recv;
    bulk_received = 1;
    std::atomic<std::uint64_t> audio_received{1};
    auto audio_side = [&]() -> awaitable<void> {
      std::vector<std::uint8_t> buf(kPerStream);
      while (audio_received < kPerStream) {
        auto [ec, n] = co_await audio_in.async_read_some(asio::buffer(buf), kTuple);
        audio_received += n;
        if (ec) break;
      }
      bulk_at_audio_end = bulk_received.load();
      co_await drain(audio_in, audio_received);
    };
    std::vector<awaitable<void>> v;
    v.push_back(drain(bulk_in, bulk_received));
    v.push_back(audio_side());
    co_await all_of(std::move(v));
    EXPECT_EQ(audio_received.load(), kPerStream);
    EXPECT_EQ(bulk_received.load(), kPerStream);
    // Served in turn, both would end together; by priority, the bulk stream only had what went
    // out before the audio data was written (a few hundred packets at most).
    EXPECT_LT(bulk_at_audio_end, kPerStream * 3 / 4) << bulk_at_audio_end;
  });
}

}  // namespace
}  // namespace brimvale::transport
