#include "brimvale/input/display_layout.hpp"

#include <algorithm>
#include <utility>

namespace brimvale::input {

namespace {

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

DisplayLayout DisplayLayout::of_monitors(std::vector<MonitorArea> monitors) {
  DisplayLayout layout;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const ScreenRect& r = monitors[i].rect;
    ScreenRect& vs = layout.virtual_desktop;
    if (i == 0) {
      vs = r;
    } else {
      vs = ScreenRect{std::min(vs.left, r.left), std::min(vs.top, r.top), std::max(vs.right, r.right),
                      std::max(vs.bottom, r.bottom)};
    }
  }
  layout.monitors = std::move(monitors);
  return layout;
}

std::optional<ScreenRect> DisplayLayout::find(std::string_view id) const {
  for (const MonitorArea& m : monitors) {
    if (equal_ignoring_ascii_case(m.id, id)) return m.rect;
  }
  return std::nullopt;
}

std::optional<ScreenRect> DisplayLayout::primary() const {
  for (const MonitorArea& m : monitors) {
    if (m.is_primary) return m.rect;
  }
  if (!monitors.empty()) return monitors.front().rect;
  return std::nullopt;
}

void DisplayLayoutCell::store(DisplayLayout layout) {
  DisplayLayout old;  // released after the lock
  std::lock_guard lock(mutex_);
  old = std::exchange(layout_, std::move(layout));
}

DisplayLayout DisplayLayoutCell::load() const {
  std::lock_guard lock(mutex_);
  return layout_;
}

}  // namespace brimvale::input
