#include "brimvale/conductor_client/conductor_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "brimvale/conductor_client/unicode_space.hpp"

namespace brimvale::conductor_client {
namespace {

TEST(StatusText, ReasonPhrasesAndUnknownCodes) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
  EXPECT_STREQ(ConductorError::transport("boom").what(), "transport: boom");
  EXPECT_STREQ(ConductorError::decode("bad").what(), "decode: bad");
  EXPECT_STREQ(ConductorError::status(403, "").what(), "403 Forbidden: ");
  EXPECT_EQ(ConductorError::status(403, "no").status_code(), 403);
  EXPECT_EQ(ConductorError::decode("bad").status_code(), 0);
}

TEST(UnicodeSpace, TrimsEveryWhiteSpaceCharacterAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\n", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},          // U+00A0, U+3000
      {"\xE2\x80\xA8\xE2\x80\x89", ""},       // U+2028, U+2009
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},     // U+200B is not white space
      {"\xFF \xFF", "\xFF \xFF"},               // bad bytes are kept
      {" \xC2", "\xC2"},
      // Overlong forms of a space (two, three and four bytes) are bad bytes, not spaces.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      {" \xE0\x80\xA0 ", "\xE0\x80\xA0"},
      {"\xF0\x80\x80\xA0", "\xF0\x80\x80\xA0"},
      {"\xED\xA0\x80 ", "\xED\xA0\x80"},  // a surrogate is no character at all
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_space(in), out) << in;
  EXPECT_TRUE(is_blank(" \n\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_FALSE(is_blank("\xC0\xA0"));
}

}  // namespace
}  // namespace brimvale::conductor_client
