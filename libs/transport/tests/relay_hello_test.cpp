#include "brimvale/transport/relay_hello.hpp"

#include "brimvale/base/json/error.hpp"
#include "brimvale/transport/candidates.hpp"

#include "test_streams.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brimvale::transport {
namespace {

namespace asio = boost::asio;
namespace rr = proto::relay_request;
namespace rh = proto::relay_hello;
using testing::frame_bytes;
using testing::RecordingWriteStream;
using testing::run;
using testing::ScriptedReadStream;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string zeros_key() {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += i == 0 ? "0" : ",0";
  return out + "]";
}

class RelayHelloExchange : public ::testing::Test {
 protected:
  // The payload of the one frame write_relay_request puts on the stream.
  std::string written(const proto::RelayRequest& request) {
    RecordingWriteStream sink(io.get_executor());
    run(io, write_relay_request(sink, request));
    const Bytes& wire = sink.written();
    EXPECT_GE(wire.size(), 4u);
    const std::string payload(wire.begin() + 4, wire.end());
    EXPECT_EQ(wire, frame_bytes(static_cast<std::uint32_t>(payload.size()), bytes_of(payload)));
    return payload;
  }
  proto::RelayHello read(Bytes wire, std::size_t* consumed = nullptr) {
    ScriptedReadStream source(io.get_executor(), std::move(wire), 1000);
    struct Report {
      ScriptedReadStream& s;
      std::size_t* out;
      ~Report() {
        if (out) *out = s.consumed();
      }
    } report{source, consumed};
    return run(io, read_relay_hello(source));
  }
  asio::io_context io;
};

TEST_F(RelayHelloExchange, MinimalRegistrationCarriesEveryKeyWithNulls) {
  EXPECT_EQ(written(rr::RegisterHost{}),
            R"({"type":"RegisterHost","protocol_version":4,"desired_code":null,"password":null,)"
            R"("owner_device_id":null,"e2e_pubkey":)" +
                zeros_key() +
                R"(,"code_mode_access":null,"display_name":null,"local_addrs":[],"host_fingerprint":null})");
}

TEST_F(RelayHelloExchange, FullRegistrationIsWrittenExactly) {
  rr::RegisterHost request;
  request.desired_code = parse_session_code("123 456 789");
  request.password = "p\"w\\d\n";
  request.owner_device_id = Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  for (std::size_t i = 0; i < 32; ++i) request.e2e_pubkey[i] = static_cast<std::uint8_t>(i * 8);
  request.code_mode_access = "full";
  request.display_name = "DESK-01";
  request.local_addrs = {"192.168.1.20:50000", "[2001:db8::1]:50000"};
  request.host_fingerprint = std::string(64, 'a');
  EXPECT_EQ(written(request),
            R"({"type":"RegisterHost","protocol_version":4,"desired_code":[49,50,51,52,53,54,55,56,57],)"
            R"("password":"p\"w\\d\n","owner_device_id":"00112233-4455-6677-8899-aabbccddeeff",)"
            R"("e2e_pubkey":[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,)"
            R"(176,184,192,200,208,216,224,232,240,248],"code_mode_access":"full","display_name":"DESK-01",)"
            R"("local_addrs":["192.168.1.20:50000","[2001:db8::1]:50000"],"host_fingerprint":")" +
                std::string(64, 'a') + R"("})");
}

TEST_F(RelayHelloExchange, HelloLimitIsInclusiveAndOneMoreIsRefusedUnread) {
  std::string at_limit = R"({"type":"WaitingForViewer"})";
  at_limit.resize(65'536, ' ');
  EXPECT_EQ(read(frame_bytes(65'536, bytes_of(at_limit))), proto::RelayHello(rh::WaitingForViewer{}));

  std::string over = at_limit + " ";
  std::size_t consumed = 0;
  try {
    read(frame_bytes(65'537, bytes_of(over)), &consumed);
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "frame exceeds max_len: 65537 > 65536");
  }
  EXPECT_EQ(consumed, 4u);
}

TEST_F(RelayHelloExchange, BlanksMayFollowTheHelloAnythingElseFails) {
  const std::string hello = R"({"type":"PeerConnected"})";
  for (const char* tail : {"", " ", "\n", " \t\r\n "}) {
    const std::string text = hello + tail;
    EXPECT_EQ(read(frame_bytes(static_cast<std::uint32_t>(text.size()), bytes_of(text))),
              proto::RelayHello(rh::PeerConnected{}))
        << "tail " << ::testing::PrintToString(tail);
  }
  for (const char* tail : {"x", " }", "\f", "{}"}) {
    const std::string text = hello + tail;
    try {
      read(frame_bytes(static_cast<std::uint32_t>(text.size()), bytes_of(text)));
      ADD_FAILURE() << "accepted tail " << ::testing::PrintToString(tail);
    } catch (const json::JsonError& e) {
      // The decoder's own error, with nothing added in front.
      EXPECT_EQ(e.text(), "trailing characters") << ::testing::PrintToString(tail);
    }
  }
}

TEST_F(RelayHelloExchange, ReadsHellosInOrderAndReportsEndOfStream) {
  const std::string registered = R"({"type":"HostRegistered","code":[57,56,55,54,53,52,51,50,49]})";
  const std::string error = R"({"type":"Error","message":"relay full"})";
  Bytes wire = frame_bytes(static_cast<std::uint32_t>(registered.size()), bytes_of(registered));
  const Bytes second = frame_bytes(static_cast<std::uint32_t>(error.size()), bytes_of(error));
  wire.insert(wire.end(), second.begin(), second.end());

  ScriptedReadStream source(io.get_executor(), wire, 5);
  const auto first = run(io, read_relay_hello(source));
  ASSERT_TRUE(std::holds_alternative<rh::HostRegistered>(first));
  EXPECT_EQ(display_session_code(std::get<rh::HostRegistered>(first).code), "987-654-321");
  EXPECT_EQ(run(io, read_relay_hello(source)), proto::RelayHello(rh::Error{"relay full"}));
  try {
    run(io, read_relay_hello(source));
    FAIL() << "read past the end";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), "read length prefix: stream ended early: 0 of 4 bytes received");
  }
}

}  // namespace
}  // namespace brimvale::transport
