// The blackout lists, the window rule and the rectangle cache, without a display: the lists
// as pushed texts rebuild them, windows as the scanner describes them, and a manual clock.

#include "brimvale/capture/blackout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/clock.hpp"

namespace brimvale::capture {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

Strings builtin_classes() { return builtin_blackout_lists().window_classes; }
Strings builtin_titles() { return builtin_blackout_lists().title_patterns; }

Strings plus(Strings list, const Strings& more) {
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

TEST(BlackoutLists, PushedTextsRebuildBothListsAfterTheBuiltIns) {
  struct Case {
    const char* what;
    std::optional<std::string> classes;
    std::optional<std::string> titles;
    Strings expected_classes;
    Strings expected_titles;
  };
  const std::vector<Case> cases = {
      {"nothing pushed", std::nullopt, std::nullopt, builtin_classes(), builtin_titles()},
      {"CRLF lines, repeats, blanks", "Foo\r\n  Foo  \n\nBar", std::nullopt, plus(builtin_classes(), {"Foo", "Bar"}),
       builtin_titles()},
      {"titles are lower-cased and trimmed", std::nullopt, "MyVault\n\t KeePass \r\n",
       builtin_classes(), plus(builtin_titles(), {"myvault", "keepass"})},
      {"a built-in repeated is dropped", "1PasswordWindowClass\nCredentialDialogXamlWindow", "BITWARDEN",
       builtin_classes(), builtin_titles()},
      {"classes keep their case", "foo\nFOO", std::nullopt, plus(builtin_classes(), {"foo", "FOO"}), builtin_titles()},
      {"Unicode white space and case", "\u00a0Vault\u3000", "\u2003\u00c4RGER\u2009",
       plus(builtin_classes(), {"Vault"}), plus(builtin_titles(), {"\u00e4rger"})},
      {"white space only adds nothing", " \r\n\t\n", "\u00a0", builtin_classes(), builtin_titles()},
      {"empty texts", "", "", builtin_classes(), builtin_titles()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BlackoutConfig config;
    apply_blackout_lists(config, c.classes, c.titles);
    EXPECT_EQ(config.lists().window_classes, c.expected_classes);
    EXPECT_EQ(config.lists().title_patterns, c.expected_titles);
  }
}

TEST(BlackoutLists, UpdateLogsTheNewCountsAndASecondPushForgetsTheFirst) {
  log::CaptureLogs logs;
  BlackoutConfig config;
  apply_blackout_lists(config, std::string("Foo\r\n Foo \n\nBar"), std::nullopt);
  EXPECT_NE(logs.text().find("INFO brimvale_capture::win_blackout: blackout config updated class_count=7 title_count=2"),
            std::string::npos)
      << logs.text();
  apply_blackout_lists(config, std::string("Baz"), std::string("x"));
  EXPECT_EQ(config.lists().window_classes, plus(builtin_classes(), {"Baz"}));
  EXPECT_EQ(config.lists().title_patterns, plus(builtin_titles(), {"x"}));
  apply_blackout_lists(config, std::nullopt, std::nullopt);
  EXPECT_EQ(config.lists(), builtin_blackout_lists());
}

TEST(BlackoutLists, WindowRule) {
  BlackoutConfig config;
  apply_blackout_lists(config, std::string("KeePassXC\nchrome_widgetwin_1"), std::string("MyVault\n\u00c4rger"));
  const BlackoutLists lists = config.lists();
  struct Case {
    const char* what;
    WindowFacts window;
    bool masked;
  };
  const BlackoutRect r{10, 10, 50, 50};
  const std::vector<Case> cases = {
      {"built-in class", {true, "1PasswordWindowClass", "", r}, true},
      {"built-in title in any case", {true, "Firefox", "My BITWARDEN vault", r}, true},
      {"pushed title matches upper-case title", {true, "Notes", "Notes - MYVAULT", r}, true},
      {"pushed class", {true, "KeePassXC", "", r}, true},
      {"lower-case class entry misses a capitalised class", {true, "Chrome_WidgetWin_1", "x", r}, false},
      {"class compared whole", {true, "KeePassXC2", "", r}, false},
      {"non-ASCII title folded", {true, "Editor", "\u00c4RGER.txt", r}, true},
      {"hidden window", {false, "1PasswordWindowClass", "Bitwarden", r}, false},
      {"empty title", {true, "Other", "", r}, false},
      {"unrelated", {true, "Other", "Notes", r}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(window_matches(c.window, lists), c.masked) << c.what;
}

TEST(BlackoutLists, OnlyMatchingWindowsWithAnAreaGiveRectanglesInOrder) {
  const BlackoutLists lists = builtin_blackout_lists();
  const std::vector<WindowFacts> windows = {
      {true, "x", "Dashlane", {0, 0, 10, 10}},
      {true, "x", "plain", {5, 5, 6, 6}},
      {true, "x", "bitwarden", {3, 3, 3, 9}},  // no width
      {true, "x", "bitwarden", {3, 9, 8, 9}},  // no height
      {true, "1PasswordWindowClass", "", {-20, -5, 4, 7}},
  };
  EXPECT_EQ(matching_rects(windows, lists), (std::vector<BlackoutRect>{{0, 0, 10, 10}, {-20, -5, 4, 7}}));
}

TEST(BlackoutText, CutsAtUtf16UnitsAndLowerCases) {
  struct Case {
    std::string text;
    std::size_t units;
    std::string expected;
  };
  const std::string a300(300, 'a');
  const std::vector<Case> cases = {
      {a300, 255, std::string(255, 'a')},
      {"ab\U0001F600c", 3, "ab\uFFFD"},  // the pair would straddle the end
      {"ab\U0001F600c", 4, "ab\U0001F600"},
      {"\xff" "a", 5, "\uFFFD" "a"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_to_utf16_units(c.text, c.units), c.expected) << c.text;
  EXPECT_EQ(lower_case("ABC \u00c4\u03a3\u0130\U00010400"), "abc \u00e4\u03c3i\U00010428");
  EXPECT_EQ(trim_unicode_space("\u2028 a b \u205f"), "a b");
}

TEST(BlackoutCache, FreshUpToTheMaxAgeAndAStallKeepsTheLastRectanglesWithOneWarning) {
  log::CaptureLogs logs;
  platform::ManualClock clock(std::chrono::steady_clock::time_point(10s));
  BlackoutCache cache;
  EXPECT_TRUE(cached_blackout_rects(cache, kBlackoutMaxAge, clock).empty()) << "nothing before the first store";

  const std::vector<BlackoutRect> rects{{0, 0, 100, 100}, {200, 0, 300, 50}};
  store_blackout_rects(cache, rects, clock);
  clock.advance(1s);
  EXPECT_EQ(cached_blackout_rects(cache, kBlackoutMaxAge, clock), rects) << "exactly 1 s old is fresh";
  EXPECT_EQ(logs.text().find("stalled"), std::string::npos);

  clock.advance(500ms);
  EXPECT_EQ(cached_blackout_rects(cache, kBlackoutMaxAge, clock), rects) << "stale: the last rectangles still mask";
  clock.advance(2s);
  EXPECT_EQ(cached_blackout_rects(cache, kBlackoutMaxAge, clock), rects);
  const std::string stall =
      "WARN brimvale_capture::win_blackout: blackout scanner stalled; masking with the last rectangles found "
      "age_ms=1500 rects=2";
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find(needle) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count(stall), 1u) << logs.text();

  // A fresh scan replaces them, and a later stall is reported again.
  store_blackout_rects(cache, {}, clock);
  EXPECT_TRUE(cached_blackout_rects(cache, kBlackoutMaxAge, clock).empty());
  store_blackout_rects(cache, {{1, 1, 2, 2}}, clock);
  clock.advance(3s);
  EXPECT_EQ(cached_blackout_rects(cache, kBlackoutMaxAge, clock), (std::vector<BlackoutRect>{{1, 1, 2, 2}}));
  EXPECT_EQ(count("blackout scanner stalled"), 2u);
}

TEST(BlackoutCache, AClockReadingEarlierThanTheStoreCountsAsFresh) {
  log::CaptureLogs logs;
  platform::ManualClock later(std::chrono::steady_clock::time_point(100s));
  platform::ManualClock earlier(std::chrono::steady_clock::time_point(50s));
  BlackoutCache cache;
  store_blackout_rects(cache, {{0, 0, 1, 1}}, later);
  EXPECT_EQ(cached_blackout_rects(cache, kBlackoutMaxAge, earlier).size(), 1u);
  EXPECT_EQ(logs.text().find("stalled"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::capture
