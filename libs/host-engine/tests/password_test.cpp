#include "brimvale/host_engine/password.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace brimvale::host_engine {
namespace {

TEST(Password, GeneratedPasswordsAreEightCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 2000; ++i) {
    const std::string pw = generate_password();
    ASSERT_EQ(pw.size(), kPasswordLength);
    for (char c : pw) {
      ASSERT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << pw;
      used.insert(c);
    }
    ASSERT_EQ(pw.find_first_of("ilo01"), std::string::npos) << pw;
    seen.insert(pw);
  }
  // 16,000 draws over 31 characters: every character turns up, no password repeats.
  EXPECT_EQ(used.size(), kPasswordAlphabet.size());
  EXPECT_EQ(seen.size(), 2000u);
}

// Draws handed out in order; running out is a test failure.
struct FixedDraws {
  std::vector<std::uint32_t> values;
  std::size_t used = 0;
  std::uint32_t operator()() {
    if (used >= values.size()) {
      ADD_FAILURE() << "more draws than given";
      return 0;
    }
    return values[used++];
  }
};

TEST(Password, DrawsMapToIndicesByTheUpperHalfOfTheProduct) {
  constexpr std::uint32_t kStep = 0x0842'1085;  // just above 2^32 / 31
  struct Case {
    const char* name;
    std::vector<std::uint32_t> draws;  // one character, possibly with its second draw
    char expected;
  };
  const Case cases[] = {
      {"zero", {0}, 'a'},
      {"largest draw", {0xFFFF'FFFF}, '9'},  // low half exactly 2^32 - 31: no second draw
      {"first draw of index 1", {kStep}, 'b'},
      {"last draw of index 0 without a second draw", {kStep - 2}, 'a'},  // low half 2^32 - 35
      // kStep - 1 leaves a low half of 2^32 - 4: the second draw decides, carrying from
      // an upper half of 4 (draws from 0x2108'4211) on.
      {"second draw carries", {kStep - 1, 0x8000'0000}, 'b'},
      {"second draw just carries", {kStep - 1, 0x2108'4211}, 'b'},
      {"second draw just too small", {kStep - 1, 0x2108'4210}, 'a'},
      {"carry into the last index", {0xF7BD'EF7B, 0xFFFF'FFFF}, '9'},
      {"no carry below the last index", {0xF7BD'EF7B, 0}, '8'},
      {"first draw of the last index", {0xF7BD'EF7C}, '9'},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> draws;
    // Eight characters: the case's draws, then seven zeros ("a").
    draws = c.draws;
    draws.insert(draws.end(), 7, 0u);
    FixedDraws source{draws};
    const std::string pw = detail::password_from_draws(std::ref(source));
    EXPECT_EQ(pw[0], c.expected) << c.name;
    EXPECT_EQ(pw.substr(1), "aaaaaaa") << c.name;
    EXPECT_EQ(source.used, draws.size()) << c.name;
  }
}

}  // namespace
}  // namespace brimvale::host_engine
