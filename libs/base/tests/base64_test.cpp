#include "brimvale/base/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace brimvale {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string decode_error(std::string_view text) {
  try {
    base64_decode(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Base64Encode, LengthsAndFill) {
  struct Case {
    Bytes in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{0x41}, "QQ=="},
      {{0x41, 0x42}, "QUI="},
      {{0x41, 0x42, 0x43}, "QUJD"},
      {{0x41, 0x42, 0x43, 0x44}, "QUJDRA=="},
      {{0xFB, 0xFF, 0xBF}, "+/+/"},
      {{0x00, 0x00, 0x00}, "AAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out);

  for (std::size_t n = 0; n <= 30; ++n) {
    const std::string text = base64_encode(Bytes(n, 0x5A));
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    const auto fills = std::count(text.begin(), text.end(), '=');
    EXPECT_EQ(fills, n % 3 == 0 ? 0 : 3 - static_cast<long>(n % 3)) << n;
  }
}

TEST(Base64Decode, TolerantAccepts) {
  struct Case {
    std::string in;
    Bytes out;
  };
  const std::vector<Case> cases = {
      {"QQ", {0x41}},
      {"QQ==", {0x41}},
      {"Q Q\r\n=", {0x41}},
      {"QR==", {0x41}},  // low bits of R dropped unchecked
      {"QQ==QQ==", {0x41, 0x04, 0x10}},  // "=" skipped: reads as QQQQ
      {"QQQQ", {0x41, 0x04, 0x10}},
      {"", {}},
      {" \t\n\f\r=", {}},
      {"====", {}},
      {"QUI", {0x41, 0x42}},
      {"QU\tJD\nRA", {0x41, 0x42, 0x43, 0x44}},
      {"=Q=U=J=D=", {0x41, 0x42, 0x43}},
      {"+/+/", {0xFB, 0xFF, 0xBF}},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.in), c.out) << '"' << c.in << '"';
}

TEST(Base64Decode, TolerantRefuses) {
  struct Case {
    std::string in;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Q", "base64: truncated input"},
      {"QUJDR", "base64: truncated input"},
      {"QUJD R ==", "base64: truncated input"},
      {"QQ#=", "base64: invalid byte 0x23"},
      {"QQ-_", "base64: invalid byte 0x2d"},
      {"QQ\v=", "base64: invalid byte 0x0b"},  // vertical tab is not among the skipped blanks
      {std::string("QQ\0=", 4), "base64: invalid byte 0x00"},
      {"QUJD\xc3\xa9", "base64: invalid byte 0xc3"},
      {"QUJDQUJD.", "base64: invalid byte 0x2e"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.in), c.error) << '"' << c.in << '"';
}

struct StrictFault {
  std::string in;
  Base64StrictFailure failure;
  std::string message;
};

TEST(Base64DecodeStrict, AcceptsCanonicalOnly) {
  EXPECT_EQ(base64_decode_strict("QQ=="), Bytes{0x41});
  EXPECT_EQ(base64_decode_strict(""), Bytes{});
  EXPECT_EQ(base64_decode_strict("QUI="), bytes_of("AB"));
  EXPECT_EQ(base64_decode_strict("QUJD"), bytes_of("ABC"));
  EXPECT_EQ(base64_decode_strict("QUJDRA=="), bytes_of("ABCD"));

  using F = Base64StrictFailure;
  const std::vector<StrictFault> cases = {
      {"QQ", F::InvalidPadding, "Invalid padding"},
      {"QUI", F::InvalidPadding, "Invalid padding"},
      {"QQ=", F::InvalidPadding, "Invalid padding"},
      {"QUJDQQ", F::InvalidPadding, "Invalid padding"},
      {"QR==", F::InvalidLastSymbol, "Invalid last symbol 82, offset 1."},
      {"QUJ=", F::InvalidLastSymbol, "Invalid last symbol 74, offset 2."},
      {" QQ==", F::InvalidByte, "Invalid symbol 32, offset 0."},
      {"QQ== ", F::InvalidByte, "Invalid symbol 61, offset 2."},  // fill must end the text
      {"QQ==QQ==", F::InvalidByte, "Invalid symbol 61, offset 2."},
      {"QUJD\nQQ==", F::InvalidByte, "Invalid symbol 10, offset 4."},
      {"QQ-_", F::InvalidByte, "Invalid symbol 45, offset 2."},
      {"Q===", F::InvalidByte, "Invalid symbol 61, offset 1."},
      {"====", F::InvalidByte, "Invalid symbol 61, offset 0."},
      {"QUJ==", F::InvalidByte, "Invalid symbol 61, offset 3."},  // a third fill character
      {"QQ=A", F::InvalidByte, "Invalid symbol 61, offset 2."},
      {"QUJD\xc3\xa9==", F::InvalidByte, "Invalid symbol 195, offset 4."},
      {"Q", F::InvalidLength, "Invalid input length."},
      {"QUJDQ", F::InvalidLength, "Invalid input length."},
  };
  for (const auto& c : cases) {
    try {
      base64_decode_strict(c.in);
      ADD_FAILURE() << "accepted \"" << c.in << '"';
    } catch (const Base64StrictError& e) {
      EXPECT_EQ(e.failure(), c.failure) << '"' << c.in << '"';
      EXPECT_STREQ(e.what(), c.message.c_str()) << '"' << c.in << '"';
    }
  }
}

// The strict reader takes exactly the texts the writer produces: checked over every text of
// up to six characters drawn from symbols with and without unused low bits, fill and a blank.
TEST(Base64DecodeStrict, AcceptsExactlyTheWritersTexts) {
  const std::string pool = "AQR/= ";
  std::vector<std::string> texts = {""};
  for (std::size_t len = 1; len <= 6; ++len) {
    std::vector<std::string> longer;
    for (const auto& t : texts) {
      if (t.size() + 1 != len) continue;
      for (char c : pool) longer.push_back(t + c);
    }
    for (auto& t : longer) {
      bool canonical = false;
      Bytes tolerant;
      try {
        tolerant = base64_decode(t);
        canonical = base64_encode(tolerant) == t;
      } catch (const Error&) {
      }
      try {
        const Bytes strict = base64_decode_strict(t);
        EXPECT_TRUE(canonical) << "strict accepted \"" << t << '"';
        EXPECT_EQ(strict, tolerant) << t;
      } catch (const Base64StrictError&) {
        EXPECT_FALSE(canonical) << "strict refused \"" << t << '"';
      }
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
}

// Every writer's output must read back unchanged through both readers.
TEST(Base64, RoundTripOverAllShortLengths) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t n = 0; n <= 64; ++n) {
    for (int round = 0; round < 8; ++round) {
      Bytes data(n);
      for (auto& b : data) b = static_cast<std::uint8_t>(byte(rng));
      const std::string text = base64_encode(data);
      ASSERT_EQ(base64_decode(text), data) << n;
      ASSERT_EQ(base64_decode_strict(text), data) << n;
    }
  }
}

// The tolerant reader reads the text a line-wrapping writer produces.
TEST(Base64Decode, ReadsWrappedText) {
  Bytes data(200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const std::string text = base64_encode(data);
  std::string wrapped;
  for (std::size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  EXPECT_EQ(base64_decode(wrapped), data);
  EXPECT_THROW(base64_decode_strict(wrapped), Base64StrictError);
}

}  // namespace
}  // namespace brimvale
