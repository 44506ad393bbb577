#include "brimvale/testing/error_text.hpp"
#include "brimvale/transport/framing.hpp"

#include "test_streams.hpp"

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <functional>
#include <numeric>

namespace brimvale::transport {
namespace {

namespace asio = boost::asio;
using testing::frame_bytes;
using testing::RecordingWriteStream;
using testing::run;
using testing::ScriptedReadStream;

Bytes pattern(std::size_t n) {
  Bytes out(n);
  std::iota(out.begin(), out.end(), std::uint8_t{1});
  return out;
}

using brimvale::testing::error_text;

class Framing : public ::testing::Test {
 protected:
  Bytes read_one(Bytes wire, std::uint64_t max_len, std::size_t chunk = SIZE_MAX) {
    ScriptedReadStream stream(io.get_executor(), std::move(wire), chunk);
    return run(io, read_frame(stream, max_len));
  }
  std::string read_error(Bytes wire, std::uint64_t max_len, std::size_t* consumed = nullptr) {
    ScriptedReadStream stream(io.get_executor(), std::move(wire));
    auto text = error_text([&] { run(io, read_frame(stream, max_len)); });
    if (consumed) *consumed = stream.consumed();
    return text;
  }
  asio::io_context io;
};

TEST_F(Framing, LimitIsInclusiveAndOneMoreIsRefusedBeforeThePayload) {
  const Bytes payload = pattern(65'536);
  EXPECT_EQ(read_one(frame_bytes(65'536, payload), 65'536), payload);

  std::size_t consumed = 0;
  EXPECT_EQ(read_error(frame_bytes(65'537, pattern(65'537)), 65'536, &consumed),
            "frame exceeds max_len: 65537 > 65536");
  EXPECT_EQ(consumed, 4u) << "no payload byte may be read";
}

TEST_F(Framing, DeclaredLengthIsCheckedBeforeAllocating) {
  // A 4 GiB announcement against a small limit must fail without trying to allocate.
  EXPECT_EQ(read_error(frame_bytes(0xFFFF'FFFF, {}), 16), "frame exceeds max_len: 4294967295 > 16");
  EXPECT_EQ(read_error(frame_bytes(1, {7}), 0), "frame exceeds max_len: 1 > 0");
}

TEST_F(Framing, ZeroLengthFrameIsLegalAndTheNextFrameFollows) {
  Bytes wire = frame_bytes(0, {});
  const Bytes second = pattern(5);
  const Bytes tail = frame_bytes(5, second);
  wire.insert(wire.end(), tail.begin(), tail.end());
  ScriptedReadStream stream(io.get_executor(), wire);
  EXPECT_TRUE(run(io, read_frame(stream, 0)).empty());
  EXPECT_EQ(run(io, read_frame(stream, 5)), second);
}

TEST_F(Framing, EarlyEndIsReportedWithWhereItHappened) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string expected;
  };
  const Case cases[] = {
      {"empty stream", {}, "read length prefix: stream ended early: 0 of 4 bytes received"},
      {"two prefix bytes", {0, 0}, "read length prefix: stream ended early: 2 of 4 bytes received"},
      {"end right after the prefix", frame_bytes(100, {}),
       "read payload (100 bytes): stream ended early: 0 of 100 bytes received"},
      {"10 of 100 payload bytes", frame_bytes(100, pattern(10)),
       "read payload (100 bytes): stream ended early: 10 of 100 bytes received"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.wire, 1'000), c.expected) << c.name;
  }
}

TEST_F(Framing, StreamFailureCarriesTheStreamsOwnText) {
  ScriptedReadStream stream(io.get_executor(), frame_bytes(8, pattern(3)), SIZE_MAX,
                            asio::error::connection_reset);
  try {
    run(io, read_frame(stream, 100));
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "read payload (8 bytes)");
    const auto* cause = find_cause<StreamError>(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code(), asio::error::connection_reset);
  }
}

TEST_F(Framing, FramesBackToBackSurviveAnyReadSize) {
  const std::vector<Bytes> payloads{pattern(1), {}, pattern(300), pattern(4), pattern(70'000)};
  Bytes wire;
  for (const auto& p : payloads) {
    const Bytes f = frame_bytes(static_cast<std::uint32_t>(p.size()), p);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, SIZE_MAX}) {
    ScriptedReadStream stream(io.get_executor(), wire, chunk);
    for (const auto& p : payloads) {
      EXPECT_EQ(run(io, read_frame(stream, 100'000)), p) << "chunk " << chunk;
    }
  }
}

TEST_F(Framing, WriteEmitsPrefixThenPayloadWhateverTheWriteSize) {
  RecordingWriteStream empty_sink(io.get_executor());
  run(io, write_frame(empty_sink, Bytes{}));
  EXPECT_EQ(empty_sink.written(), (Bytes{0, 0, 0, 0}));

  const Bytes payload = pattern(1'000);
  RecordingWriteStream trickle(io.get_executor(), 7);
  run(io, write_frame(trickle, payload));
  run(io, write_frame(trickle, Bytes{0xAB}));
  Bytes expected = frame_bytes(1'000, payload);
  const Bytes second = frame_bytes(1, {0xAB});
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(trickle.written(), expected);
}

TEST_F(Framing, RefusedWritePassesTheStreamErrorOnUnchanged) {
  RecordingWriteStream sink(io.get_executor(), SIZE_MAX, 2, asio::error::connection_aborted);
  try {
    run(io, write_frame(sink, pattern(10)));
    FAIL() << "expected an error";
  } catch (const StreamError& e) {
    EXPECT_EQ(e.code(), asio::error::connection_aborted);
    EXPECT_EQ(describe(e), boost::system::error_code(asio::error::connection_aborted).message());
  }
}

TEST_F(Framing, OversizedPayloadIsRefusedBeforeWriting) {
  if constexpr (sizeof(std::size_t) > 4) {
    // The span only claims the length; nothing is touched before the size check.
    const std::uint8_t byte = 0;
    const std::span<const std::uint8_t> huge(&byte, std::size_t{0x1'0000'0000});
    RecordingWriteStream sink(io.get_executor());
    EXPECT_EQ(error_text([&] { run(io, write_frame(sink, huge)); }), "frame too large: 4294967296");
    EXPECT_TRUE(sink.written().empty());
  }
}

TEST_F(Framing, FramesCrossARealSocketPair) {
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  const Bytes big = pattern(3 << 20);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await write_frame(a, big);
    co_await write_frame(a, Bytes{});
  }, asio::detached);
  Bytes got_big, got_empty{1};
  run(io, [&]() -> asio::awaitable<void> {
    got_big = co_await read_frame(b, big.size());
    got_empty = co_await read_frame(b, 0);
  }());
  EXPECT_EQ(got_big, big);
  EXPECT_TRUE(got_empty.empty());
}

}  // namespace
}  // namespace brimvale::transport
