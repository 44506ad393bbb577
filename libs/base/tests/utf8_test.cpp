#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "brimvale/base/utf8.hpp"

namespace brimvale {
namespace {

using namespace std::string_view_literals;

// One sequence each: the code point it decodes to, or nullopt when the decoder must refuse
// it (and leave the position where it was).
struct DecodeCase {
  std::string_view bytes;
  std::optional<char32_t> cp;
  std::size_t length;
};

const DecodeCase kDecodeCases[] = {
    {"A", U'A', 1},
    {"\x7F", 0x7F, 1},
    {"\xC2\x80", 0x80, 2},                // smallest two-byte value
    {"\xDF\xBF", 0x7FF, 2},
    {"\xE0\xA0\x80", 0x800, 3},           // smallest three-byte value
    {"\xED\x9F\xBF", 0xD7FF, 3},          // just below the surrogates
    {"\xEE\x80\x80", 0xE000, 3},          // just above them
    {"\xEF\xBF\xBD", 0xFFFD, 3},
    {"\xF0\x90\x80\x80", 0x10000, 4},     // smallest four-byte value
    {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},    // the largest code point
    {"\x80", std::nullopt, 0},            // continuation byte without a lead
    {"\xBF", std::nullopt, 0},
    {"\xC0\xA0", std::nullopt, 0},        // overlong space
    {"\xC1\xBF", std::nullopt, 0},        // overlong U+007F
    {"\xE0\x80\xA0", std::nullopt, 0},    // overlong space in three bytes
    {"\xE0\x9F\xBF", std::nullopt, 0},    // overlong U+07FF
    {"\xF0\x80\x80\xA0", std::nullopt, 0},  // overlong space in four bytes
    {"\xF0\x8F\xBF\xBF", std::nullopt, 0},  // overlong U+FFFF
    {"\xED\xA0\x80", std::nullopt, 0},    // first surrogate
    {"\xED\xBF\xBF", std::nullopt, 0},    // last surrogate
    {"\xF4\x90\x80\x80", std::nullopt, 0},  // U+110000
    {"\xF5\x80\x80\x80", std::nullopt, 0},
    {"\xF8\x88\x80\x80\x80", std::nullopt, 0},  // five-byte form
    {"\xFF", std::nullopt, 0},
    {"\xC2", std::nullopt, 0},            // cut short
    {"\xE2\x82", std::nullopt, 0},
    {"\xF0\x9F\x98", std::nullopt, 0},
    {"\xC2\x41", std::nullopt, 0},        // second byte not a continuation
    {"\xE2\x28\xA1", std::nullopt, 0},
};

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

TEST(Utf8, DecodeIsStrict) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(hex(c.bytes));
    // Decoded in the middle of a text, so a decoder that reads past its sequence shows it.
    const std::string text = "x" + std::string(c.bytes) + "y";
    std::size_t pos = 1;
    EXPECT_EQ(decode_utf8(text, pos), c.cp);
    EXPECT_EQ(pos, 1 + c.length);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.cp.has_value());
    if (c.cp) {
      std::string encoded;
      append_utf8(encoded, *c.cp);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
}

TEST(Utf8, DecodeAtTheEndGivesNothing) {
  std::size_t pos = 3;
  EXPECT_EQ(decode_utf8("abc", pos), std::nullopt);
  EXPECT_EQ(pos, 3u);
}

TEST(Utf8, EachBadByteBecomesOneReplacementCharacter) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xC0\xA0z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF\xC3\xA9", "\xEF\xBF\xBD\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << hex(c.in);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
    // The lenient decoder walks the same way: one U+FFFD per bad byte.
    std::string walked;
    for (std::size_t pos = 0; pos < c.in.size();) append_utf8(walked, next_code_point(c.in, pos));
    EXPECT_EQ(walked, c.out) << hex(c.in);
  }
}

// Every White_Space character, and the neighbours that look like space but are not (the
// zero-width ones, the old Mongolian vowel separator, the byte-order mark).
TEST(Utf8, UnicodeSpaceIsExactlyTheWhiteSpaceProperty) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                      0x3000}) {
    EXPECT_TRUE(is_unicode_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B,
                      0x200C, 0x200D, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF,
                      0xFFFD, 0x10FFFF}) {
    EXPECT_FALSE(is_unicode_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Utf8, TrimUnicodeSpaceTakesSpaceFromBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00a0", ""},
      {"a", "a"},
      {" a b ", "a b"},
      {"\u2003x\u3000y\u205f", "x\u3000y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {" \xC2 ", "\xC2"},                 // an invalid byte counts as non-space
      {"\xC2\xA0\xC2", "\xC2"},           // a space before a cut-short sequence
      {"x\xE3\x80", "x\xE3\x80"},         // a cut-short U+3000 is not space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(trim_unicode_space(c.text)), hex(c.trimmed)) << hex(c.text);
  }
}

}  // namespace
}  // namespace brimvale
