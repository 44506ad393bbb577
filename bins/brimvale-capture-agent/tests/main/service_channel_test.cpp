#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/runtime/spawn.hpp"
#include "main/service_channel.hpp"

namespace brimvale::capture_agent {
namespace {

using namespace testing;
using brimvale::testing::frame;
using brimvale::testing::length_word;

constexpr std::string_view kPipe = R"(\\.\pipe\brimvale-host-agent)";

class ServiceChannel : public ::testing::Test {
 protected:
  brimvale::testing::TempDir dir{"bv-agent-chan"};
  platform::NamedPipes pipes{dir.path() / "run"};
  runtime::Runtime rt{2};

  ServiceEndpoint endpoint() const { return ServiceEndpoint{pipes, ::geteuid(), {}}; }

  // Runs the handshake in the runtime; the future gives the pipe or the error.
  std::future<ipc::SharedPipe> start_handshake(ServiceEndpoint ep, std::uint32_t session = 1) {
    return std::async(std::launch::async, [this, ep = std::move(ep), session] {
      return rt.block_on(connect_and_handshake(ep, std::string(kPipe), session));
    });
  }
};

std::string error_text(std::future<ipc::SharedPipe>& result) {
  try {
    result.get();
  } catch (const std::exception& e) {
    return describe(e);
  }
  return "no error";
}

TEST_F(ServiceChannel, HelloFrameBytesAndAnOkReplyConnect) {
  ServiceEnd service(pipes, kPipe);
  auto result = start_handshake(endpoint(), 1);
  auto peer = service.accept();
  ASSERT_TRUE(peer);
  const auto hello = peer->read_exact(56);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, std::string("\x00\x00\x00\x34", 4) + R"({"kind":"agent","protocol_version":5,"session_id":1})");
  peer->send_frame(R"({"kind":"ok"})");
  auto pipe = result.get();
  // The connected pipe carries the agent's frames on.
  rt.block_on(write_json_frame_body(pipe.writer, R"({"kind":"heartbeat"})"));
  EXPECT_EQ(peer->expect_frame(), R"({"kind":"heartbeat"})");
}

TEST_F(ServiceChannel, UnknownSessionTravelsAsAllOnes) {
  ServiceEnd service(pipes, kPipe);
  auto result = start_handshake(endpoint(), kUnknownSessionId);
  auto peer = service.accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->expect_frame(), R"({"kind":"agent","protocol_version":5,"session_id":4294967295})");
  peer->send_frame(R"({"kind":"ok"})");
  result.get();
}

TEST_F(ServiceChannel, RepliesThatEndTheHandshake) {
  struct Case {
    std::string reply;  // raw bytes after the Hello; empty: the service closes
    std::string error;
  };
  const std::vector<Case> cases = {
      {frame(R"({"kind":"version_mismatch","service_version":6})"), "IPC protocol version mismatch (agent=5, service=6)"},
      {frame(R"({"kind":"rejected","reason":"agent pipe accepts Hello::Agent only"})"),
       "service rejected agent: agent pipe accepts Hello::Agent only"},
      {"", "early eof"},
      {length_word(0), "json decode: "},
      {frame(R"({"kind":"maybe"})"), "json decode: "},
      {length_word(67'108'865), "frame too large: 67108865"},
      {length_word(0x8000'0009u), "frame too large: 2147483657"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ServiceEnd service(pipes, kPipe);
    auto result = start_handshake(endpoint());
    auto peer = service.accept();
    ASSERT_TRUE(peer);
    peer->expect_frame();
    if (c.reply.empty()) {
      peer->close();
    } else {
      peer->send_raw(c.reply);
    }
    EXPECT_TRUE(error_text(result).starts_with(c.error)) << error_text(result);
    // The agent closed its end.
    if (!c.reply.empty()) EXPECT_TRUE(peer->ends_without_data());
  }
}

TEST_F(ServiceChannel, AbsentServiceFailsAtOnceWithTheHint) {
  auto result = start_handshake(endpoint());
  EXPECT_EQ(error_text(result), R"(open \\.\pipe\brimvale-host-agent: No such file or directory (os error 2) )"
                                "(is brimvale-host-service running?)");
}

TEST_F(ServiceChannel, PipeOfAnotherAccountIsRefusedUnwritten) {
  ServiceEnd squatter(pipes, kPipe);
  auto ep = endpoint();
  ep.service_uid = ::geteuid() + 4242;
  auto result = start_handshake(ep);
  EXPECT_EQ(error_text(result), fmt::format(R"(open \\.\pipe\brimvale-host-agent: pipe is served by uid {}, not the )"
                                            "host service (is brimvale-host-service running?)",
                                            ::geteuid()));
  auto peer = squatter.accept();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->ends_without_data());
}

TEST_F(ServiceChannel, BusyPipeIsRetriedSilentlyUntilAnInstanceIsFree) {
  ServiceEnd service(pipes, kPipe);
  // Fill the listener's queue until the pipe reports busy.
  std::vector<platform::PipeHandle> fillers;
  for (;;) {
    try {
      fillers.push_back(pipes.connect(kPipe));
    } catch (const platform::PipeError& e) {
      ASSERT_TRUE(e.busy()) << e.what();
      break;
    }
    ASSERT_LT(fillers.size(), 4096u);
  }
  brimvale::log::CaptureLogs logs;
  std::promise<void> busy_seen;
  std::atomic<bool> once{false};
  auto ep = endpoint();
  ep.on_busy_retry = [&] {
    if (!once.exchange(true)) busy_seen.set_value();
  };
  auto result = start_handshake(ep);
  ASSERT_EQ(busy_seen.get_future().wait_for(kWaitLimit), std::future_status::ready);
  // Free the queue: the fillers' ends close, so each accepted filler reads as ended at once.
  fillers.clear();
  std::optional<std::string> hello;
  while (!hello) {
    auto peer = service.accept();
    ASSERT_TRUE(peer);
    hello = peer->read_frame();
    if (hello) {
      EXPECT_EQ(kind_of(*hello), "agent");
      peer->send_frame(R"({"kind":"ok"})");
      result.get();
    }
  }
  EXPECT_TRUE(logs.lines().empty()) << logs.text();
}

// Reads one frame body from the agent's side of a pipe pair.
std::string read_result(runtime::Runtime& rt, ipc::PipeReader& reader) {
  try {
    return std::to_string(rt.block_on(read_agent_frame_body(reader)).size());
  } catch (const std::exception& e) {
    return describe(e);
  }
}

TEST_F(ServiceChannel, ReadLimitIsSixtyFourMebibytesInclusive) {
  auto [agent, service] = pipe_pair(rt.executor());
  std::thread writer([&service = service] {
    service.send_raw(length_word(67'108'864) + std::string(67'108'864, ' '));
    service.send_raw(length_word(67'108'865) + "x");
  });
  EXPECT_EQ(read_result(rt, agent.reader), "67108864");
  EXPECT_EQ(read_result(rt, agent.reader), "frame too large: 67108865");
  writer.join();
  // Nothing of the oversized body was read.
  std::array<std::uint8_t, 1> next{};
  rt.block_on(agent.reader.read_exact(next));
  EXPECT_EQ(next[0], 'x');
}

TEST_F(ServiceChannel, WriteLimitIsSixtyFourMebibytesInclusive) {
  auto [agent, service] = pipe_pair(rt.executor());
  std::optional<std::string> received;
  std::thread reader([&service = service, &received] { received = service.read_frame(); });
  rt.block_on(write_json_frame_body(agent.writer, std::string(67'108'864, ' ')));
  reader.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size(), 67'108'864u);
  try {
    rt.block_on(write_json_frame_body(agent.writer, std::string(67'108'865, ' ')));
    ADD_FAILURE() << "written";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "frame too large: 67108865");
  }
  EXPECT_TRUE(service.stays_quiet(0ms));
}

}  // namespace
}  // namespace brimvale::capture_agent
