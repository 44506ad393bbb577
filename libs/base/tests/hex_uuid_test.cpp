#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/base/hex.hpp"
#include "brimvale/base/uuid.hpp"

namespace brimvale {
namespace {

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Hex, EncodesLowerCaseAndReadsEitherCase) {
  const Bytes data = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
  EXPECT_EQ(hex_encode(data), "00017f80abcdefff");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_decode("00017f80abcdefff"), data);
  EXPECT_EQ(hex_decode("00017F80ABCDEFFF"), data);
  EXPECT_EQ(hex_decode("00017f80AbCdEfFf"), data);
  EXPECT_EQ(hex_decode(""), Bytes{});

  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

TEST(Hex, RefusesWithOffendingPlace) {
  struct Case {
    std::string in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"abc", "hex: odd number of digits (3)"},
      {"0g", "hex: invalid character `g` at offset 1"},
      {"0x00", "hex: invalid character `x` at offset 1"},
      {"00 11", "hex: odd number of digits (5)"},
      {"00 1", "hex: invalid character ` ` at offset 2"},
      {"ab\ncd", "hex: odd number of digits (5)"},
      {"ab\n1", "hex: invalid character 0x0a at offset 2"},
      {"-1", "hex: invalid character `-` at offset 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { hex_decode(c.in); }), c.error) << c.in;
}

const Uuid kGolden{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                    0xdd, 0xee, 0xff}};

TEST(Uuid, WritesHyphenatedAndSimpleLowerCase) {
  EXPECT_EQ(kGolden.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(kGolden.to_simple(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, ParsesEveryAcceptedForm) {
  const std::vector<std::string> accepted = {
      "00112233-4455-6677-8899-aabbccddeeff",
      "00112233-4455-6677-8899-AABBCCDDEEFF",
      "00112233-4455-6677-8899-AaBbCcDdEeFf",
      "00112233445566778899aabbccddeeff",
      "00112233445566778899AABBCCDDEEFF",
      "{00112233-4455-6677-8899-aabbccddeeff}",
      "{00112233-4455-6677-8899-AABBCCDDEEFF}",
      "urn:uuid:00112233-4455-6677-8899-aabbccddeeff",
      "urn:uuid:00112233-4455-6677-8899-AABBCCDDEEFF",
  };
  for (const auto& text : accepted) {
    try {
      EXPECT_EQ(Uuid::parse(text), kGolden) << text;
    } catch (const Error& e) {
      ADD_FAILURE() << text << ": " << e.what();
    }
  }
}

TEST(Uuid, RefusesAnythingElseWithItsReason) {
  struct Case {
    std::string in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"00112233445566778899aabbccddeef", "invalid length: expected length 32 for simple format, found 31"},
      {"00112233445566778899aabbccddeeff0", "invalid length: expected length 32 for simple format, found 33"},
      // 35 characters: one digit short in the last group.
      {"00112233-4455-6677-8899-aabbccddeef", "invalid group length in group 5: expected 12, found 11"},
      {"0011223-34455-6677-8899-aabbccddeeff", "invalid group length in group 1: expected 8, found 7"},
      {"00112233-4455-6677-8899aabbccddeeff", "invalid group count: expected 5, found 4"},
      {"00112233-4455-6677-8899-aabb-ccddeeff", "invalid group count: expected 5, found 6"},
      {"00112233-4455-6677-8899-aabbccddeefg", "invalid character: expected [0-9a-fA-F-], found `g` at offset 35"},
      {"00112233 4455-6677-8899-aabbccddeeff", "invalid character: expected [0-9a-fA-F-], found ` ` at offset 8"},
      {" 00112233-4455-6677-8899-aabbccddeeff", "invalid character: expected [0-9a-fA-F-], found ` ` at offset 0"},
      {"00112233-4455-6677-8899-aabbccddeeff\n", "invalid character: expected [0-9a-fA-F-], found byte 0x0a at offset 36"},
      {"{00112233-4455-6677-8899-aabbccddeeff", "invalid format: `{` without a closing `}`"},
      {"00112233-4455-6677-8899-aabbccddeeff}", "invalid character: expected [0-9a-fA-F-], found `}` at offset 36"},
      {"{00112233445566778899aabbccddeeff}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:00112233445566778899aabbccddeeff", "invalid group count: expected 5, found 1"},
      {"URN:UUID:00112233-4455-6677-8899-aabbccddeeff", "invalid character: expected [0-9a-fA-F-], found `U` at offset 0"},
      {"urn:uuid:{00112233-4455-6677-8899-aabbccddeeff}", "invalid character: expected [0-9a-fA-F-], found `{` at offset 9"},
      {"0x00112233445566778899aabbccddeeff", "invalid character: expected [0-9a-fA-F-], found `x` at offset 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { Uuid::parse(c.in); }), c.error) << c.in;
}

TEST(Uuid, NewV4IsRandomWithVersionAndVariant) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::new_v4();
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] & 0xC0, 0x80);
    const std::string text = id.to_string();
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), id);
    EXPECT_EQ(Uuid::parse(id.to_simple()), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, OrdersByBytesAndHashesConsistently) {
  Uuid low{};
  Uuid high{};
  high.bytes[0] = 1;
  Uuid last{};
  last.bytes[15] = 1;
  EXPECT_LT(low, last);
  EXPECT_LT(last, high);
  EXPECT_NE(low, high);
  EXPECT_EQ(Uuid::parse("00112233445566778899aabbccddeeff"), kGolden);

  std::unordered_set<Uuid> set = {kGolden, low, high, last};
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(Uuid::parse(kGolden.to_string())));
  EXPECT_EQ(std::hash<Uuid>{}(kGolden), std::hash<Uuid>{}(Uuid::parse(kGolden.to_simple())));
}

}  // namespace
}  // namespace brimvale
