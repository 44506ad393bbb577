// The connected indicator's address, corner and display-change rule.

#include <gtest/gtest.h>

#include "brimvale/logging/logging.hpp"
#include "shell/indicator_layout.hpp"

namespace brimvale::desk {
namespace {

TEST(IndicatorUrl, EncodesEveryByteOutsideTheUnreservedSet) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  const Case cases[] = {
      {"ABC 12", "ABC%2012"},
      {"Help Desk \xc3\xbc", "Help%20Desk%20%C3%BC"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b?c&d=e#f+g%", "a%2Fb%3Fc%26d%3De%23f%2Bg%25"},
      {"\n\x7f\xff", "%0A%7F%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
}

TEST(IndicatorUrl, KeepsTheCodeKeyAndOnlyPresentNonEmptyViewerKeys) {
  SessionSnapshot paired;
  paired.status = proto::CodeSessionPhase::Paired;
  struct Case {
    std::optional<std::string> code, name, phone, avatar;
    const char* url;
  };
  const Case cases[] = {
      {"ABC 12", "Help Desk \xc3\xbc", std::nullopt, std::nullopt, "/v2/indicator?code=ABC%2012&name=Help%20Desk%20%C3%BC"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/v2/indicator?code="},
      {std::nullopt, "", "", "", "/v2/indicator?code="},
      {"1", "n&x=1", "+420 1", "https://a.example/p.png?s=1",
       "/v2/indicator?code=1&name=n%26x%3D1&phone=%2B420%201&avatar=https%3A%2F%2Fa.example%2Fp.png%3Fs%3D1"},
  };
  for (const auto& c : cases) {
    SessionSnapshot s = paired;
    s.code = c.code;
    s.viewer_name = c.name;
    s.viewer_phone = c.phone;
    s.viewer_avatar = c.avatar;
    EXPECT_EQ(indicator_url(s), c.url);
  }
}

TEST(IndicatorPosition, StandsInTheBottomRightCornerOfThePrimaryMonitor) {
  struct Case {
    MonitorInfo monitor;
    LogicalPoint at;
  };
  const Case cases[] = {
      {{0, 0, 2560, 1440, 1.25}, {1748, 942}},
      {{0, 0, 1920, 1080, 1.0}, {1620, 870}},
      {{1920, 0, 1280, 1024, 1.0}, {2900, 814}},
      {{0, 0, 3840, 2160, 2.0}, {1620, 870}},
  };
  for (const auto& c : cases) {
    const auto at = indicator_position(c.monitor);
    EXPECT_DOUBLE_EQ(at.x, c.at.x);
    EXPECT_DOUBLE_EQ(at.y, c.at.y);
  }
}

TEST(IndicatorPosition, WithoutAMonitorFallsBackTo1080pAndSaysSo) {
  log::CaptureLogs logs;
  EXPECT_EQ(indicator_position(std::nullopt), (LogicalPoint{1620, 870}));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find(" WARN brimvale_desk_lib: connected-indicator: no primary monitor; using 1080p "
                                 "fallback position"),
            std::string::npos)
      << logs.lines()[0];
}

TEST(DisplayWatch, ASizeChangeOrAMonitorComingOrGoingIsAChangeScaleAndPlaceAreNot) {
  const MonitorInfo hd{0, 0, 1920, 1080, 1.0};
  DisplayWatch watch(hd);
  EXPECT_FALSE(watch.changed(hd));
  EXPECT_FALSE(watch.changed(MonitorInfo{0, 0, 1920, 1080, 2.0}));
  EXPECT_FALSE(watch.changed(MonitorInfo{100, 50, 1920, 1080, 1.0}));
  EXPECT_TRUE(watch.changed(MonitorInfo{0, 0, 1280, 1080, 1.0}));
  EXPECT_FALSE(watch.changed(MonitorInfo{0, 0, 1280, 1080, 1.0}));
  EXPECT_TRUE(watch.changed(std::nullopt));
  EXPECT_FALSE(watch.changed(std::nullopt));
  EXPECT_TRUE(watch.changed(hd));
  DisplayWatch none(std::nullopt);
  EXPECT_TRUE(none.changed(hd));
}

}  // namespace
}  // namespace brimvale::desk
