#include <gtest/gtest.h>

#include <utility>

#include "brimvale/proto/tables/relay.hpp"
#include "brimvale/proto/tables/session_code.hpp"
#include "brimvale/testing/proto/peer_codecs.hpp"
#include "viewer_test_support.hpp"

namespace brimvale::proto {
namespace {

using viewer_test::error_of;
using viewer_test::ErrorCase;

SessionCode code_of(std::string_view digits) {
  SessionCode code;
  for (std::size_t i = 0; i < code.chars.size(); ++i) code.chars[i] = static_cast<std::uint8_t>(digits.at(i));
  return code;
}

E2ePublicKey ramp_key() {
  E2ePublicKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 8);
  key[31] = 255;
  return key;
}

Uuid sample_uuid() { return Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"); }

constexpr std::string_view kRampKeyJson =
    "[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,192,200,208,216,224,232,240,"
    "255]";
constexpr std::string_view kZeroKeyJson = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";

TEST(RegisterHost, GoldenBytesFullyPopulated) {
  relay_request::RegisterHost reg;
  reg.desired_code = code_of("123456789");
  reg.password = "p\"w 1";
  reg.owner_device_id = sample_uuid();
  reg.e2e_pubkey = ramp_key();
  reg.code_mode_access = "org_only";
  reg.display_name = "DESK-01";
  reg.local_addrs = {"192.168.1.10:50000", "[fe80::1]:50000"};
  reg.host_fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string golden =
      std::string(R"({"type":"RegisterHost","protocol_version":4,"desired_code":[49,50,51,52,53,54,55,56,57],)"
                  R"("password":"p\"w 1","owner_device_id":"00112233-4455-6677-8899-aabbccddeeff","e2e_pubkey":)") +
      std::string(kRampKeyJson) +
      R"(,"code_mode_access":"org_only","display_name":"DESK-01","local_addrs":["192.168.1.10:50000","[fe80::1]:50000"],)"
      R"("host_fingerprint":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})";
  const RelayRequest request{reg};
  EXPECT_EQ(encode(request), golden);
  EXPECT_EQ(peer::decode_relay_request(golden), request) << "the relay reads back what the host wrote";
}

TEST(RegisterHost, GoldenBytesMinimal) {
  const RelayRequest request{relay_request::RegisterHost{}};
  const std::string golden =
      std::string(R"({"type":"RegisterHost","protocol_version":4,"desired_code":null,"password":null,)"
                  R"("owner_device_id":null,"e2e_pubkey":)") +
      std::string(kZeroKeyJson) +
      R"(,"code_mode_access":null,"display_name":null,"local_addrs":[],"host_fingerprint":null})";
  EXPECT_EQ(encode(request), golden);
  EXPECT_EQ(peer::decode_relay_request(golden), request);
}

TEST(RelayRequest, OtherVariantsRoundTrip) {
  relay_request::JoinViewer join;
  join.code = code_of("000000009");
  join.viewer_user_id = sample_uuid();
  join.e2e_pubkey = ramp_key();
  join.local_addrs = {"10.0.0.2:1"};
  const std::pair<RelayRequest, std::string> cases[] = {
      {join, std::string(R"({"type":"JoinViewer","protocol_version":4,"code":[48,48,48,48,48,48,48,48,57],)"
                         R"("password":null,"viewer_user_id":"00112233-4455-6677-8899-aabbccddeeff","viewer_org_id":null,"e2e_pubkey":)") +
                 std::string(kRampKeyJson) + R"(,"local_addrs":["10.0.0.2:1"]})"},
      {relay_request::RegisterHostWithTicket{4, "t-1", {}, {}},
       std::string(R"({"type":"RegisterHostWithTicket","protocol_version":4,"ticket":"t-1","e2e_pubkey":)") +
           std::string(kZeroKeyJson) + R"(,"local_addrs":[]})"},
      {relay_request::JoinViewerWithTicket{5, "", {}, {"a", "b"}},
       std::string(R"({"type":"JoinViewerWithTicket","protocol_version":5,"ticket":"","e2e_pubkey":)") +
           std::string(kZeroKeyJson) + R"(,"local_addrs":["a","b"]})"},
      {relay_request::Unknown{}, R"({"type":"Unknown"})"},
  };
  for (const auto& [request, text] : cases) {
    EXPECT_EQ(encode(request), text);
    EXPECT_EQ(peer::decode_relay_request(text), request) << text;
  }
}

TEST(RelayRequest, FieldWriters) {
  {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    serialize_e2e_pubkey(w, E2ePublicKey{});
    w.end_object();
    EXPECT_EQ(out, std::string(R"({"e2e_pubkey":)") + std::string(kZeroKeyJson) + "}");
  }
  {
    E2ePublicKey key;
    key.fill(1);
    key[0] = 255;
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("protocol_version");
    w.u64(4);
    serialize_e2e_pubkey(w, key);
    w.end_object();
    EXPECT_EQ(out, R"({"protocol_version":4,"e2e_pubkey":[255,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]})");
  }
  {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    serialize_optional_id(w, "owner_device_id", std::nullopt);
    serialize_optional_id(w, "viewer_org_id", sample_uuid());
    w.end_object();
    EXPECT_EQ(out, R"({"owner_device_id":null,"viewer_org_id":"00112233-4455-6677-8899-aabbccddeeff"})");
  }
}

TEST(RelayHello, EveryVariantRoundTripsThroughItsGoldenText) {
  const std::string ramp(kRampKeyJson);
  const std::pair<RelayHello, std::string> cases[] = {
      {relay_hello::HostRegistered{code_of("123456789"), std::nullopt},
       R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56,57],"requested_was":null})"},
      {relay_hello::HostRegistered{code_of("123456789"), code_of("000000000")},
       R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56,57],"requested_was":[48,48,48,48,48,48,48,48,48]})"},
      {relay_hello::WaitingForViewer{}, R"({"type":"WaitingForViewer"})"},
      {relay_hello::ViewerJoined{}, R"({"type":"ViewerJoined"})"},
      {relay_hello::PeerConnected{}, R"({"type":"PeerConnected"})"},
      {relay_hello::ViewerInfo{"Ana \xC3\x89", "+1 555 0100", "https://a.example/x.png"},
       R"({"type":"ViewerInfo","display_name":"Ana É","phone":"+1 555 0100","avatar":"https://a.example/x.png"})"},
      {relay_hello::ViewerInfo{}, R"({"type":"ViewerInfo","display_name":null,"phone":null,"avatar":null})"},
      {relay_hello::PeerCandidate{"203.0.113.5:4433", ramp_key(), {"10.0.0.2:4433", "[fe80::2]:4433"}},
       R"({"type":"PeerCandidate","addr":"203.0.113.5:4433","peer_e2e_pubkey":)" + ramp +
           R"(,"local_addrs":["10.0.0.2:4433","[fe80::2]:4433"]})"},
      {relay_hello::PeerCandidate{"[2001:db8::1]:1", E2ePublicKey{}, {}},
       R"({"type":"PeerCandidate","addr":"[2001:db8::1]:1","peer_e2e_pubkey":)" + std::string(kZeroKeyJson) +
           R"(,"local_addrs":[]})"},
      {relay_hello::Error{"code in use"}, R"({"type":"Error","message":"code in use"})"},
      {relay_hello::Unknown{}, R"({"type":"Unknown"})"},
  };
  for (const auto& [hello, text] : cases) {
    EXPECT_EQ(peer::encode(hello), text);
    EXPECT_EQ(decode_relay_hello(text), hello) << text;
  }
}

TEST(RelayHello, AcceptedForms) {
  for (std::string_view type : {"WaitingForViewer", "ViewerJoined", "PeerConnected", "Unknown"}) {
    const std::string text = std::string(R"({"x":[1,{"y":null}],"type":")") + std::string(type) +
                             R"(","code":"junk","peer_e2e_pubkey":[1]})";
    EXPECT_EQ(peer::encode(decode_relay_hello(text)), std::string(R"({"type":")") + std::string(type) + "\"}")
        << text;
  }
  for (std::string_view text : {R"({"type":"Ping"})", R"({"type":"peerConnected","addr":1})", R"({"type":""})"}) {
    EXPECT_EQ(decode_relay_hello(text), RelayHello(relay_hello::Unknown{})) << text;
  }
  EXPECT_EQ(decode_relay_hello(R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56,57]})"),
            RelayHello(relay_hello::HostRegistered{code_of("123456789"), std::nullopt}));
  EXPECT_EQ(decode_relay_hello(R"({"type":"HostRegistered","code":[0,255,0,255,0,255,0,255,7],"requested_was":null})"),
            RelayHello(relay_hello::HostRegistered{SessionCode{{0, 255, 0, 255, 0, 255, 0, 255, 7}}, std::nullopt}))
      << "any byte value is accepted in a code";
  EXPECT_EQ(decode_relay_hello(R"({"type":"ViewerInfo"})"), RelayHello(relay_hello::ViewerInfo{}));
  const std::string candidate = std::string(R"({"local_addrs":["1.2.3.4:5"],"peer_e2e_pubkey":)") +
                                std::string(kRampKeyJson) + R"(,"type":"PeerCandidate","addr":"9.9.9.9:9"})";
  EXPECT_EQ(decode_relay_hello(candidate),
            RelayHello(relay_hello::PeerCandidate{"9.9.9.9:9", ramp_key(), {"1.2.3.4:5"}}));
  const std::string no_addrs = std::string(R"({"type":"PeerCandidate","addr":"9.9.9.9:9","peer_e2e_pubkey":)") +
                               std::string(kZeroKeyJson) + "}";
  EXPECT_TRUE(std::get<relay_hello::PeerCandidate>(decode_relay_hello(no_addrs)).local_addrs.empty());
  EXPECT_EQ(decode_relay_hello(" {\"type\":\"ViewerJoined\"} \t\r\n"), RelayHello(relay_hello::ViewerJoined{}));
  EXPECT_EQ(decode_relay_hello(R"(["Error","full"])"), RelayHello(relay_hello::Error{"full"}));
}

TEST(RelayHello, DecodeErrors) {
  const std::string key31 = "[" + std::string(kZeroKeyJson.substr(3));
  const std::string key33 = "[0," + std::string(kZeroKeyJson.substr(1));
  const auto candidate_with_key = [](const std::string& key) {
    return R"({"type":"PeerCandidate","addr":"1.2.3.4:5","peer_e2e_pubkey":)" + key + "}";
  };
  const std::string zero_key(kZeroKeyJson);
  const std::pair<std::string, std::string_view> cases[] = {
      // the tag and the frame's text (with a position)
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"message":"x"})", "missing field `type` at line 1 column 15"},
      {R"({"type":"Error","type":"Error","message":"x"})", "duplicate field `type` at line 1 column 22"},
      {R"("WaitingForViewer")",
       "invalid type: string \"WaitingForViewer\", expected internally tagged enum RelayHello at line 1 column 18"},
      {R"({"type":"ViewerJoined"}x)", "trailing characters at line 1 column 24"},
      {"{\"type\":\"ViewerJoined\"}\f", "trailing characters at line 1 column 24"},
      {R"({"type":"ViewerJoined"}{"type":"ViewerJoined"})", "trailing characters at line 1 column 24"},
      // variant bodies (no position)
      {R"({"type":"HostRegistered"})", "missing field `code`"},
      {R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56]})",
       "invalid length 8, expected an array of length 9"},
      {R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56,57,48]})",
       "invalid length 10, expected 9 elements in sequence"},
      {R"({"type":"HostRegistered","code":"123456789"})",
       "invalid type: string \"123456789\", expected an array of length 9"},
      {R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56,256]})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56,-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56,1.0]})",
       "invalid type: floating point `1.0`, expected u8"},
      {R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56,"9"]})", "invalid type: string \"9\", expected u8"},
      {R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56,57],"requested_was":[1]})",
       "invalid length 1, expected an array of length 9"},
      {R"({"type":"HostRegistered","code":[49,50,51,52,53,54,55,56,57],"code":[49,50,51,52,53,54,55,56,57]})",
       "duplicate field `code`"},
      {R"({"type":"PeerCandidate","addr":"1.2.3.4:5"})", "missing field `peer_e2e_pubkey`"},
      {R"({"type":"PeerCandidate","peer_e2e_pubkey":)" + zero_key + "}", "missing field `addr`"},
      {candidate_with_key(key31), "invalid length 31, expected an array of length 32"},
      {candidate_with_key(key33), "invalid length 33, expected 32 elements in sequence"},
      {candidate_with_key("null"), "invalid type: null, expected an array of length 32"},
      {candidate_with_key("\"AAAA\""), "invalid type: string \"AAAA\", expected an array of length 32"},
      {R"({"type":"PeerCandidate","addr":"1.2.3.4:5","local_addrs":null,"peer_e2e_pubkey":)" + zero_key + "}",
       "invalid type: null, expected a sequence"},
      {R"({"type":"PeerCandidate","addr":"1.2.3.4:5","local_addrs":[1],"peer_e2e_pubkey":)" + zero_key + "}",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"PeerCandidate","addr":5,"peer_e2e_pubkey":)" + zero_key + "}",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"Error"})", "missing field `message`"},
      {R"({"type":"Error","message":"a","message":"b"})", "duplicate field `message`"},
      {R"({"type":"ViewerInfo","phone":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"ViewerInfo","avatar":null,"avatar":null})", "duplicate field `avatar`"},
      {R"(["Error"])", "invalid length 0, expected struct variant RelayHello::Error with 1 element"},
      {R"(["PeerCandidate","a"])", "invalid length 1, expected struct variant RelayHello::PeerCandidate with 3 elements"},
      {R"(["HostRegistered"])", "invalid length 0, expected struct variant RelayHello::HostRegistered with 2 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { return decode_relay_hello(c.first); }), c.second) << c.first;
  }
}

TEST(SessionCode, ArrayOfNineCharacterCodes) {
  EXPECT_EQ(json::to_json(code_of("123456789")), "[49,50,51,52,53,54,55,56,57]");
  EXPECT_EQ(json::from_json<SessionCode>("[48,48,48,48,48,48,48,48,48]"), code_of("000000000"));
  EXPECT_EQ(code_of("000000000").as_text(), "000000000");
  EXPECT_EQ(code_of("907214385").as_text(), "907214385");
  EXPECT_EQ((SessionCode{{0xff, 49, 50, 51, 52, 53, 54, 55, 56}}).as_text(), "?????????");
  const ErrorCase cases[] = {
      {"[1,2,3,4,5,6,7,8]", "invalid length 8, expected an array of length 9 at line 1 column 17"},
      {"[1,2,3,4,5,6,7,8,9,10]", "trailing characters at line 1 column 20"},
      {R"("123456789")", "invalid type: string \"123456789\", expected an array of length 9 at line 1 column 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { return json::from_json<SessionCode>(c.input); }), c.expected) << c.input;
  }
  EXPECT_EQ(error_of([] { return json::from_content<SessionCode>(viewer_test::buffered("[1,2,3,4,5,6,7,8,9,10]")); }),
            "invalid length 10, expected 9 elements in sequence");
}

}  // namespace
}  // namespace brimvale::proto
