#include "brimvale/transport/candidates.hpp"

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brimvale::transport {
namespace {

namespace ip = boost::asio::ip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::uint16_t kPort = 40'123;

std::vector<std::string> texts(const std::vector<ip::udp::endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) {
    out.push_back((e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string()) +
                  ":" + std::to_string(e.port()));
  }
  return out;
}

std::vector<ip::address> addresses(std::initializer_list<const char*> list) {
  std::vector<ip::address> out;
  for (const char* text : list) out.push_back(ip::make_address(text));
  return out;
}

// The session endpoint as the relay session sees it: bound to the IPv4 wildcard.
ip::udp::endpoint wildcard_endpoint() { return {ip::address_v4::any(), kPort}; }

std::vector<ip::udp::endpoint> gather(std::vector<ip::address> list) {
  return gather_local_candidates(wildcard_endpoint, [list] { return list; });
}

TEST(LocalCandidates, OnlyAddressesAnotherMachineCanUseAreKept) {
  struct Case {
    const char* address;
    bool kept;
  };
  const Case cases[] = {
      {"0.0.0.0", false},       {"127.0.0.1", false},     {"127.255.0.9", false},
      {"169.254.0.1", false},   {"169.254.255.255", false}, {"::", false},
      {"::1", false},           {"fe80::1", false},       {"febf:ffff::1", false},
      {"10.0.0.5", true},       {"100.64.1.1", true},     {"172.16.3.4", true},
      {"192.168.1.20", true},   {"169.253.1.1", true},    {"169.255.1.1", true},
      {"8.8.8.8", true},        {"fec0::1", true},        {"fd12:3456::1", true},
      {"2001:db8::7", true},    {"126.0.0.1", true},      {"128.0.0.1", true},
  };
  for (const auto& c : cases) {
    const auto result = gather(addresses({c.address}));
    EXPECT_EQ(result.size(), c.kept ? 1u : 0u) << c.address;
  }
}

TEST(LocalCandidates, LoopbackAndLinkLocalOnlyGiveNothingAndLogNothing) {
  log::CaptureLogs capture;
  EXPECT_THAT(gather(addresses({"127.0.0.1", "::1", "169.254.3.3", "fe80::abcd"})), IsEmpty());
  EXPECT_THAT(capture.lines(), IsEmpty());
}

TEST(LocalCandidates, TenAddressesAreCappedToTheEightLowest) {
  log::CaptureLogs capture;
  const auto result = gather(addresses({"10.0.0.10", "10.0.0.3", "10.0.0.9", "10.0.0.1", "10.0.0.7",
                                        "10.0.0.2", "10.0.0.8", "10.0.0.4", "10.0.0.6", "10.0.0.5"}));
  EXPECT_THAT(texts(result),
              ElementsAre("10.0.0.1:40123", "10.0.0.2:40123", "10.0.0.3:40123", "10.0.0.4:40123",
                          "10.0.0.5:40123", "10.0.0.6:40123", "10.0.0.7:40123", "10.0.0.8:40123"));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("DEBUG brimvale_transport::p2p_probe: gather_local_candidates: "
                                  "capping local candidate list total=10 cap=8"));
}

TEST(LocalCandidates, SortedNumericallyIpv4FirstWithoutDuplicates) {
  const auto result = gather(addresses({"2001:db8::2", "192.168.1.2", "2001:db8::1", "9.9.9.9",
                                        "192.168.1.2", "2001:db8::1", "10.0.0.1"}));
  // 9.9.9.9 sorts before 10.0.0.1: by number, not by text.
  EXPECT_THAT(texts(result), ElementsAre("9.9.9.9:40123", "10.0.0.1:40123", "192.168.1.2:40123",
                                         "[2001:db8::1]:40123", "[2001:db8::2]:40123"));
}

TEST(LocalCandidates, Ipv6CandidatesCarryNoScope) {
  auto scoped = ip::make_address_v6("2001:db8::5");
  scoped.scope_id(7);
  const auto result = gather({ip::address(scoped), ip::make_address("192.0.2.1")});
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].address(), ip::make_address("192.0.2.1"));
  EXPECT_EQ(result[1].address().to_v6().scope_id(), 0u);
  EXPECT_EQ(result[1].port(), kPort);
}

TEST(LocalCandidates, FailuresGiveAnEmptyListAndAWarning) {
  {
    log::CaptureLogs capture;
    const auto result = gather_local_candidates(
        []() -> ip::udp::endpoint { throw Error("socket closed"); },
        [] { return addresses({"10.0.0.1"}); });
    EXPECT_THAT(result, IsEmpty());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(" WARN brimvale_transport::p2p_probe: gather_local_candidates: "
                                    "endpoint.local_addr failed error=socket closed"));
  }
  {
    log::CaptureLogs capture;
    const auto result = gather_local_candidates(
        wildcard_endpoint,
        []() -> std::vector<ip::address> { throw Error("getifaddrs: Out of memory"); });
    EXPECT_THAT(result, IsEmpty());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(" WARN brimvale_transport::p2p_probe: gather_local_candidates: "
                                    "get_if_addrs failed error=getifaddrs: Out of memory"));
  }
}

TEST(LocalCandidates, ThisMachinesInterfacesCanBeListed) {
  const auto list = system_interface_addresses();
  // Every Linux machine has a loopback interface; it is listed but never offered.
  EXPECT_NE(std::find(list.begin(), list.end(), ip::make_address("127.0.0.1")), list.end());
  for (const auto& candidate : gather_local_candidates(wildcard_endpoint)) {
    EXPECT_FALSE(candidate.address().is_loopback());
    EXPECT_EQ(candidate.port(), kPort);
  }
}

}  // namespace
}  // namespace brimvale::transport

namespace brimvale::transport {
namespace {

proto::SessionCode code_of(std::string_view digits) {
  proto::SessionCode code;
  for (std::size_t i = 0; i < 9; ++i) code.chars[i] = static_cast<std::uint8_t>(digits[i]);
  return code;
}

TEST(SessionCodes, AnyDecorationAroundNineAsciiDigitsParses) {
  for (const char* text : {"123456789", "123 456 789", "123-456-789", "a1b2c3d4e5f6g7h8i9",
                           " 1 2 3 - 4 5 6 - 7 8 9 ", "code: 123.456.789!"}) {
    const auto code = parse_session_code(text);
    ASSERT_TRUE(code.has_value()) << text;
    EXPECT_EQ(*code, code_of("123456789")) << text;
    EXPECT_EQ(display_session_code(*code), "123-456-789") << text;
  }
}

TEST(SessionCodes, AnythingButExactlyNineAsciiDigitsGivesNothing) {
  for (const char* text : {"", "12345678", "1234567890", "123-456-78", "abcdefghi",
                           // full-width and Arabic-Indic digits are not ASCII digits
                           "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96"
                           "\xef\xbc\x97\xef\xbc\x98\xef\xbc\x99",
                           "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9"}) {
    EXPECT_FALSE(parse_session_code(text).has_value()) << text;
  }
  // Other digits mixed in are dropped, not counted.
  EXPECT_EQ(parse_session_code("12\xd9\xa3" "3456789"), code_of("123456789"));
}

TEST(SessionCodes, DisplayOfCodesThatAreNotDigits) {
  EXPECT_EQ(display_session_code(code_of("000000000")), "000-000-000");
  EXPECT_EQ(display_session_code(code_of("abcdefghi")), "abc-def-ghi");
  proto::SessionCode invalid = code_of("123456789");
  invalid.chars[4] = 0xFF;  // not UTF-8
  EXPECT_EQ(display_session_code(invalid), "???" "-???" "-???");
  // Valid UTF-8 whose characters straddle the group boundaries is not cut apart.
  proto::SessionCode straddling = code_of("12\xc3\xa9" "45678");
  EXPECT_EQ(display_session_code(straddling), "???" "-???" "-???");
}

}  // namespace
}  // namespace brimvale::transport
