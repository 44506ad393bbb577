// Frame reading and writing on a connected pipe instance, over a real socket: limits ±1 with
// their texts, the raw-bytes oversize text, empty and trailing bodies, the Hello decoding,
// the agent pipe's two frame kinds, the clip-bridge pipe's limits and texts at both ends, and
// the one-task-per-side check of debug builds.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "brimvale/testing/pipe_peer.hpp"

namespace brimvale::ipc {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The resident memory of this process, in KiB (VmRSS of /proc/self/status).
std::size_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      in >> kib;
      return kib;
    }
  }
  return 0;
}

// A binary frame's length word and part of its header.
std::string binary_frame_prefix() { return length_word(0x8000'0000u | 20) + "\x01\x02"; }

// One connected instance, as a server holds it after accepting a client, on the two-worker
// runtime the service runs its pipes on; `client` is the other end.
class PipeFrames : public ::testing::Test {
 protected:
  void SetUp() override { reconnect(); }
  // A new client and the served side of it.
  void reconnect() {
    pipe.reset();
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    client.emplace(platform::PipeHandle(ends[0]));
    platform::PipeHandle served(ends[1]);
    const auto peer = platform::peer_credentials(served.get());
    pipe.emplace(make_shared_pipe(rt.executor(), std::move(served), peer));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  // The error text of a task, or "" when it succeeded.
  template <class T>
  std::string error_of(boost::asio::awaitable<T> task) {
    try {
      run(std::move(task));
    } catch (const std::exception& e) {
      return describe(e);
    }
    return "";
  }

  runtime::Runtime rt{2, 2};  // first: the served sockets belong to its context, so it goes last
  std::optional<PipePeer> client;
  std::optional<SharedPipe> pipe;
};

TEST_F(PipeFrames, LengthLimitHoldsOnReadingWithTheRawBytesInTheText) {
  // A body of exactly the limit is read whole.
  const std::string big(kPipeFrameMaxBytes, 'x');
  std::thread writer([&] { client->send_frame(big); });
  const Bytes body = run(read_pipe_frame(pipe->reader));
  writer.join();
  EXPECT_EQ(body.size(), kPipeFrameMaxBytes);

  // One byte more is refused before any body byte is read (none is sent: a read would hang).
  struct Case {
    std::string prefix;
    std::string expected;
  };
  const Case cases[] = {
      {length_word(kPipeFrameMaxBytes + 1),
       R"(frame too large: 16777217 (raw len_buf=[01, 00, 00, 01] ascii="...."))"},
      // A client that writes JSON without the length prefix shows its first four characters.
      {R"({"ki)", R"(frame too large: 2065853289 (raw len_buf=[7b, 22, 6b, 69] ascii="{"ki"))"},
      {"\xff\x7e\x20\x1f", R"(frame too large: 4286455839 (raw len_buf=[ff, 7e, 20, 1f] ascii=".~ ."))"},
  };
  for (const auto& c : cases) {
    client->send_raw(c.prefix);
    EXPECT_EQ(error_of(read_pipe_frame(pipe->reader)), c.expected);
  }
}

TEST_F(PipeFrames, AHelloLongerThanItsLimitIsRefusedUnread) {
  // A Hello of the limit, padded with blanks, is decoded.
  const std::string hello = R"({"kind":"ui","protocol_version":5})";
  client->send_frame(hello + std::string(kHelloMaxBytes - hello.size(), ' '));
  EXPECT_EQ(run(read_hello(pipe->reader)), proto::Hello(proto::hello::Ui{5}));
  // One byte more is refused with the oversize text, though the whole body was sent.
  client->send_frame(hello + std::string(kHelloMaxBytes + 1 - hello.size(), ' '));
  EXPECT_EQ(error_of(read_hello(pipe->reader)), R"(frame too large: 4097 (raw len_buf=[00, 00, 10, 01] ascii="...."))");
  reconnect();
  client->send_raw(length_word(kPipeFrameMaxBytes - 1));
  EXPECT_EQ(error_of(read_hello(pipe->reader)), R"(frame too large: 16777215 (raw len_buf=[00, ff, ff, ff] ascii="...."))");
}

TEST_F(PipeFrames, AnAnnouncedLengthCostsOnlyTheBytesThatArrived) {
  // Clients that each announce a body just under the limit and send only its first bytes.
  constexpr int kClients = 8;
  std::vector<PipePeer> clients;
  std::vector<SharedPipe> served;
  std::vector<runtime::JoinHandle<Bytes>> reads;
  clients.reserve(kClients);
  served.reserve(kClients);
  const std::size_t before = resident_kib();
  for (int i = 0; i < kClients; ++i) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    clients.emplace_back(platform::PipeHandle(ends[0]));
    platform::PipeHandle end(ends[1]);
    const auto peer = platform::peer_credentials(end.get());
    served.push_back(make_shared_pipe(rt.executor(), std::move(end), peer));
    reads.push_back(runtime::spawn(rt.executor(), read_pipe_frame(served.back().reader)));
    clients.back().send_raw(length_word(kPipeFrameMaxBytes - 1) + "[1,");
  }
  for (auto& c : clients) c.wait_drained();
  // Whole bodies taken on the announcement would be 128 MiB.
  EXPECT_LT(resident_kib() - before, 4u * 1024);
  for (auto& c : clients) c.close();
  for (auto& r : reads) EXPECT_EQ(error_of(r.join()), "early eof");

  // A body that arrives in pieces across the steps of growth is read whole and in order.
  std::string body;
  for (std::size_t i = 0; body.size() < 5 * kPipeFrameFirstReadBytes + 7; ++i) body += std::to_string(i) + ",";
  std::thread writer([&] {
    const std::string bytes = frame(body);
    for (std::size_t at = 0; at < bytes.size(); at += 10'000) client->send_raw(std::string_view(bytes).substr(at, 10'000));
  });
  const Bytes got = run(read_pipe_frame(pipe->reader));
  writer.join();
  EXPECT_EQ(std::string(got.begin(), got.end()), body);
  EXPECT_EQ(got.capacity(), body.size());
}

// A budget of bytes counted as the body grows: what a frame takes stays taken once it is
// read, a growth the budget refuses ends the read with the oversize text, and what a failed
// read took is given back.
TEST_F(PipeFrames, AFrameBodyGrowsOnlyAsFarAsItsBudgetLets) {
  struct Budget final : FrameBudget {
    std::size_t left;
    explicit Budget(std::size_t bytes) : left(bytes) {}
    bool try_take(std::size_t bytes) override {
      if (bytes > left) return false;
      left -= bytes;
      return true;
    }
    void give_back(std::size_t bytes) noexcept override { left += bytes; }
  };
  const auto budget = std::make_shared<Budget>(3 * kPipeFrameFirstReadBytes);

  FrameBytes first(budget);
  client->send_frame(std::string(kPipeFrameFirstReadBytes + 1, 'a'));
  EXPECT_EQ(run(read_pipe_frame(pipe->reader, first)).size(), kPipeFrameFirstReadBytes + 1);
  EXPECT_EQ(first.held(), kPipeFrameFirstReadBytes + 1);
  EXPECT_EQ(budget->left, 2 * kPipeFrameFirstReadBytes - 1);

  // Its first growth fits, its second would not: refused as the announced length.
  {
    FrameBytes second(budget);
    client->send_raw(length_word(0x0100'0000) + std::string(kPipeFrameFirstReadBytes, 'b'));
    EXPECT_EQ(error_of(read_pipe_frame(pipe->reader, second)),
              R"(frame too large: 16777216 (raw len_buf=[01, 00, 00, 00] ascii="...."))");
    EXPECT_EQ(second.held(), kPipeFrameFirstReadBytes);
  }
  EXPECT_EQ(budget->left, 2 * kPipeFrameFirstReadBytes - 1);
  first.release();
  EXPECT_EQ(budget->left, 3 * kPipeFrameFirstReadBytes);
}

TEST_F(PipeFrames, AnEarlyEndIsEarlyEofWhereverItComes) {
  for (const std::string& sent : {std::string(), std::string("\0\0", 2), length_word(10) + "12345"}) {
    reconnect();
    client->send_raw(sent);
    client->close();
    EXPECT_EQ(error_of(read_pipe_frame(pipe->reader)), "early eof") << sent.size();
  }
  reconnect();
  client->send_raw(binary_frame_prefix());
  client->close();
  EXPECT_EQ(error_of(read_agent_frame(pipe->reader)), "early eof");
}

TEST_F(PipeFrames, BodyMustBeOneWholeHello) {
  struct Case {
    std::string body;
    std::string expected;  // the error, or "" when decoded
  };
  const Case cases[] = {
      {"", "json decode: EOF while parsing a value at line 1 column 0"},
      {R"({"kind":"ui","protocol_version":5} {})", "json decode: trailing characters at line 1 column 36"},
      {R"(  {"protocol_version":5,"kind":"ui","extra":[1]}  )", ""},
      {R"({"kind":"Ui","protocol_version":5})", "json decode: unknown variant `Ui`, expected `agent` or `ui` at line 1 column 12"},
      {R"({"kind":"agent","protocol_version":5})", "json decode: missing field `session_id`"},
  };
  for (const auto& c : cases) {
    client->send_frame(c.body);
    EXPECT_EQ(error_of(read_hello(pipe->reader)), c.expected) << c.body;
  }
}

TEST_F(PipeFrames, WritesRefuseOversizedBodiesWithoutWritingAnything) {
  std::string body = "\"" + std::string(kPipeFrameMaxBytes - 2, 'a') + "\"";
  std::thread reader([&] {
    auto got = client->read_frame();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), kPipeFrameMaxBytes);
  });
  run(write_pipe_frame(pipe->writer, body));
  reader.join();

  body.push_back(' ');
  EXPECT_EQ(error_of(write_pipe_frame(pipe->writer, body)), "frame too large: 16777217");
  // Nothing of the refused frame went out: the next bytes are the next frame's.
  run(write_hello_ack(pipe->writer, proto::HelloAck(proto::hello_ack::VersionMismatch{5})));
  EXPECT_EQ(client->expect_frame(), R"({"kind":"version_mismatch","service_version":5})");
}

TEST_F(PipeFrames, AWriteToAGoneClientFailsWithTheSystemText) {
  client->close();
  std::string error;
  for (int i = 0; i < 8 && error.empty(); ++i) error = error_of(write_ui_event(pipe->writer, proto::UiEvent(proto::ui_event::Pong{})));
  EXPECT_EQ(error, "Broken pipe (os error 32)");
}

std::string binary_frame(std::uint32_t body_len, std::uint64_t pts, std::uint8_t keyframe, std::string_view data) {
  std::uint8_t pts_bytes[8];
  store_be64(pts_bytes, pts);
  std::string out = length_word(0x8000'0000u | body_len);
  out.append(reinterpret_cast<const char*>(pts_bytes), sizeof pts_bytes);
  out.push_back(static_cast<char>(keyframe));
  out += data;
  return out;
}

TEST_F(PipeFrames, AgentFramesOfBothKinds) {
  using proto::agent_event::Frame;
  // Binary frames: header-only, a keyframe byte other than 1, and the JSON form of the same event.
  client->send_raw(binary_frame(9, 77, 0, ""));
  EXPECT_EQ(run(read_agent_frame(pipe->reader)), proto::AgentEvent(Frame{77, false, {}}));
  client->send_raw(binary_frame(12, 0x0102030405060708ull, 2, "abc"));
  const proto::AgentEvent keyframe(Frame{0x0102030405060708ull, true, {'a', 'b', 'c'}});
  EXPECT_EQ(run(read_agent_frame(pipe->reader)), keyframe);
  client->send_frame(R"({"kind":"frame","pts_us":72623859790382856,"keyframe":true,"data":"YWJj"})");
  EXPECT_EQ(run(read_agent_frame(pipe->reader)), keyframe);
  client->send_frame(R"({"kind":"heartbeat"})");
  EXPECT_EQ(run(read_agent_frame(pipe->reader)), proto::AgentEvent(proto::agent_event::Heartbeat{}));

  // Length checks, each before any body byte is read.
  const std::pair<std::string, std::string> refused[] = {
      {length_word(0x8000'0000u | 8), "binary frame too short: 8 < header 9"},
      {length_word(0x8000'0000u), "binary frame too short: 0 < header 9"},
      {length_word(0x8000'0000u | (kPipeFrameMaxBytes + 1)), "binary frame too large: 16777217"},
      {length_word(kPipeFrameMaxBytes + 1), R"(frame too large: 16777217 (raw len_buf=[01, 00, 00, 01] ascii="...."))"},
  };
  for (const auto& [prefix, expected] : refused) {
    client->send_raw(prefix);
    EXPECT_EQ(error_of(read_agent_frame(pipe->reader)), expected);
  }
  client->send_frame(R"({"kind":"Frame"})");
  EXPECT_EQ(error_of(read_agent_frame(pipe->reader)).rfind("json decode: unknown variant `Frame`", 0), 0u);
}

TEST_F(PipeFrames, BinaryFrameOfTheLimitIsRead) {
  const std::string data(kPipeFrameMaxBytes - 9, 'd');
  std::thread writer([&] { client->send_raw(binary_frame(kPipeFrameMaxBytes, 1, 1, data)); });
  const proto::AgentEvent event = run(read_agent_frame(pipe->reader));
  writer.join();
  const auto* frame = std::get_if<proto::agent_event::Frame>(&event);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->data.size(), kPipeFrameMaxBytes - 9);
  EXPECT_TRUE(frame->keyframe);
}

// A clip-bridge message whose body is exactly `bytes` long: a file list from the bridge, or a
// SetClipboardFiles from the service.
template <class Message>
Message clip_bridge_message_of(std::size_t bytes) {
  if constexpr (std::is_same_v<Message, proto::ClipboardBridgeEvent>) {
    using List = proto::clip_bridge_event::ClipboardFileList;
    const std::size_t fixed = proto::encode(Message(List{{{"", "", 0}}})).size();
    return List{{{"", std::string(bytes - fixed, 'p'), 0}}};
  } else {
    using Set = proto::clip_bridge_command::SetClipboardFiles;
    const std::size_t fixed = proto::encode(Message(Set{{""}})).size();
    return Set{{std::string(bytes - fixed, 'p')}};
  }
}

// One end of the clip-bridge pipe: what it reads and writes, and how its errors begin.
struct ClipBridgeEnd {
  const char* name;
  std::string texts;
  // An encoded message of the kind this end reads, `bytes` long.
  std::function<std::string(std::size_t bytes)> incoming;
  // Reads one message and gives it back encoded.
  std::function<boost::asio::awaitable<std::string>(PipeReader&)> read;
  // Writes one message of its kind whose body is `bytes` long.
  std::function<boost::asio::awaitable<void>(PipeWriter&, std::size_t bytes)> write;
};

std::vector<ClipBridgeEnd> clip_bridge_ends() {
  using Event = proto::ClipboardBridgeEvent;
  using Command = proto::ClipboardBridgeCommand;
  return {
      {"service", "clip-bridge ", [](std::size_t n) { return proto::encode(clip_bridge_message_of<Event>(n)); },
       [](PipeReader& r) -> boost::asio::awaitable<std::string> { co_return proto::encode(co_await read_clip_bridge_event(r)); },
       [](PipeWriter& w, std::size_t n) -> boost::asio::awaitable<void> {
         co_await write_clip_bridge_command(w, clip_bridge_message_of<Command>(n));
       }},
      {"bridge", "", [](std::size_t n) { return proto::encode(clip_bridge_message_of<Command>(n)); },
       [](PipeReader& r) -> boost::asio::awaitable<std::string> { co_return proto::encode(co_await read_clip_bridge_command(r)); },
       [](PipeWriter& w, std::size_t n) -> boost::asio::awaitable<void> {
         co_await write_clip_bridge_event(w, clip_bridge_message_of<Event>(n));
       }},
  };
}

TEST_F(PipeFrames, ClipBridgeLimitHoldsBothWaysAtBothEnds) {
  for (const auto& end : clip_bridge_ends()) {
    SCOPED_TRACE(end.name);
    reconnect();
    // A message of the limit is read whole.
    const std::string largest = end.incoming(kClipBridgeFrameMaxBytes);
    std::thread sender([&] { client->send_frame(largest); });
    EXPECT_EQ(run(end.read(pipe->reader)), largest);
    sender.join();
    // One byte more is refused before any body byte is read (none is sent: a read would hang).
    client->send_raw(length_word(kClipBridgeFrameMaxBytes + 1));
    EXPECT_EQ(error_of(end.read(pipe->reader)), end.texts + "frame too large: 8388609");

    // A message of the limit is written whole; one byte more is refused with nothing written.
    std::optional<std::string> written;
    std::thread receiver([&] { written = client->read_frame(); });
    run(end.write(pipe->writer, kClipBridgeFrameMaxBytes));
    receiver.join();
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->size(), kClipBridgeFrameMaxBytes);
    EXPECT_EQ(error_of(end.write(pipe->writer, kClipBridgeFrameMaxBytes + 1)), end.texts + "frame too large: 8388609");
    EXPECT_TRUE(client->stays_quiet(20ms));
  }
}

TEST_F(PipeFrames, ClipBridgeBodyMustBeOneWholeMessageAndEndsAreEarlyEof) {
  struct Case {
    std::string sent;
    std::string expected;  // what the error begins with, after the end's texts but for "early eof"
  };
  for (const auto& end : clip_bridge_ends()) {
    SCOPED_TRACE(end.name);
    const Case cases[] = {
        {frame(""), "json decode: EOF while parsing a value at line 1 column 0"},
        {frame(end.incoming(64) + " }"), "json decode: trailing characters at line 1 column 66"},
        {frame(R"({"Bye":{}})"), "json decode: unknown variant `Bye`, expected `"},
        {length_word(10) + "12345", "early eof"},
        {std::string("\0\0", 2), "early eof"},
    };
    for (const auto& c : cases) {
      reconnect();
      client->send_raw(c.sent);
      client->close();
      const std::string error = error_of(end.read(pipe->reader));
      const std::string want = c.expected == "early eof" ? c.expected : end.texts + c.expected;
      EXPECT_EQ(error.substr(0, want.size()), want) << c.sent << " -> " << error;
    }
  }
}

TEST_F(PipeFrames, ReadingAndWritingSidesWorkAtOnce) {
  // A read waiting for data never holds up a write on the same connection.
  auto pending = runtime::spawn(rt.executor(), read_hello(pipe->reader));
  run(write_ui_event(pipe->writer, proto::UiEvent(proto::ui_event::Pong{})));
  EXPECT_EQ(client->expect_frame(), R"({"kind":"pong"})");
  client->send_frame(R"({"kind":"ui","protocol_version":5})");
  EXPECT_EQ(run(pending.join()), proto::Hello(proto::hello::Ui{5}));
  EXPECT_EQ(pipe->reader.peer().pid, ::getpid());
}

TEST_F(PipeFrames, TheInstanceClosesWhenBothSidesAreGone) {
  SharedPipe sides = std::move(*pipe);
  pipe.reset();
  { PipeReader gone = std::move(sides.reader); }
  EXPECT_TRUE(client->stays_quiet(50ms));  // the writing side still holds the instance
  { PipeWriter gone = std::move(sides.writer); }
  EXPECT_TRUE(client->ends_without_data());
}

// Two tasks reading one side at once would each take part of the other's frames; builds
// that keep their checks stop at the second.
TEST_F(PipeFrames, ASecondTaskOnABusySideStopsTheProgram) {
#ifdef NDEBUG
  GTEST_SKIP() << "the one-task-per-side check is compiled out of this build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Neither read gets any data: both wait inside the side until the check stops the program
  // (or, should it not, until the bound of a hung wait ends the second).
  auto bounded_read = [](PipeReader& reader) -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer bound(co_await boost::asio::this_coro::executor, kPipeWaitLimit);
    co_await (read_agent_frame(reader) || bound.async_wait(boost::asio::use_awaitable));
  };
  EXPECT_DEATH(
      {
        auto first = runtime::spawn(rt.executor(), read_pipe_frame(pipe->reader));
        run(bounded_read(pipe->reader));
      },
      "pipe reading side used by two tasks at once");
  // One side busy leaves the other free, and a finished read frees its side.
  auto pending = runtime::spawn(rt.executor(), read_pipe_frame(pipe->reader));
  run(write_pipe_frame(pipe->writer, "{}"));
  client->send_frame("[1]");
  EXPECT_EQ(run(pending.join()).size(), 3u);
  client->send_frame("[2]");
  EXPECT_EQ(run(read_pipe_frame(pipe->reader)).size(), 3u);
  EXPECT_EQ(client->expect_frame(), "{}");
#endif
}

}  // namespace
}  // namespace brimvale::ipc
