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
