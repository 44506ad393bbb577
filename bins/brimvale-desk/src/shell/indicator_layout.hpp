#pragma once
// The connected indicator's pure parts: its page address, its place in the corner of the
// primary monitor, and the display watcher's notion of a change. Any thread.

#include <optional>
#include <string>
#include <string_view>

#include "lib/session_snapshot.hpp"

namespace brimvale::desk {

inline constexpr std::string_view kIndicatorLabel = "indicator";
inline constexpr std::string_view kIndicatorTitle = "Brimvale";
inline constexpr int kIndicatorWidth = 280;
inline constexpr int kIndicatorHeight = 150;
// The window's right edge this far from the monitor's right edge, its bottom edge this far
// above the monitor's bottom edge (logical pixels).
inline constexpr double kIndicatorRightMargin = 20;
inline constexpr double kIndicatorBottomMargin = 60;

// The primary monitor in physical pixels, and its scale factor.
struct MonitorInfo {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
  bool operator==(const MonitorInfo&) const = default;
};

struct LogicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPoint&) const = default;
};

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex), byte by byte.
std::string percent_encode(std::string_view text);

// "/v2/indicator?code=<code>" then "&name=", "&phone=", "&avatar=" for each present, non-empty
// viewer field, every value percent-encoded.
std::string indicator_url(const SessionSnapshot& snapshot);

// The window's logical top-left corner on `monitor`; without one (logged as a warning) the
// same rule on a 1920 x 1080 screen at scale 1: (1620, 870).
LogicalPoint indicator_position(const std::optional<MonitorInfo>& monitor);

// The display watcher's memory: whether a primary monitor was seen and its physical size.
class DisplayWatch {
 public:
  explicit DisplayWatch(const std::optional<MonitorInfo>& first) { remember(first); }
  // Whether `now` differs from what was remembered (a size change, a monitor appearing or
  // going; a change of scale or position alone is none); remembers `now` either way.
  bool changed(const std::optional<MonitorInfo>& now);

 private:
  void remember(const std::optional<MonitorInfo>& m);
  std::optional<std::pair<int, int>> size_;
};

}  // namespace brimvale::desk
