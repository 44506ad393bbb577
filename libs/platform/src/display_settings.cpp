#include "brimvale/platform/display_settings.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brimvale::platform {

void InMemoryDisplaySettings::add_display(std::string name, std::vector<DisplayResolution> modes) {
  std::lock_guard lock(mutex_);
  const DisplayResolution first = modes.empty() ? DisplayResolution{} : modes.front();
  displays_.push_back(Display{std::move(name), std::move(modes), first, first});
}

void InMemoryDisplaySettings::fail_next_wallpaper_read() {
  std::lock_guard lock(mutex_);
  fail_read_ = true;
}

void InMemoryDisplaySettings::fail_next_wallpaper_write() {
  std::lock_guard lock(mutex_);
  fail_write_ = true;
}

void InMemoryDisplaySettings::fail_next_restore() {
  std::lock_guard lock(mutex_);
  fail_restore_ = true;
}

std::vector<std::string> InMemoryDisplaySettings::wallpapers_applied() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

void InMemoryDisplaySettings::set_current_wallpaper(std::string path) {
  std::lock_guard lock(mutex_);
  wallpaper_ = std::move(path);
}

InMemoryDisplaySettings::Display& InMemoryDisplaySettings::find(const std::optional<std::string>& display) {
  if (!display) {
    if (displays_.empty()) throw Error("no primary display");
    return displays_.front();
  }
  const auto it = std::find_if(displays_.begin(), displays_.end(), [&](const Display& d) { return d.name == *display; });
  if (it == displays_.end()) throw Error(fmt::format("no display named {}", *display));
  return *it;
}

DisplayResolution InMemoryDisplaySettings::current_mode(const std::optional<std::string>& display) {
  std::lock_guard lock(mutex_);
  return find(display).current;
}

void InMemoryDisplaySettings::change_mode(const std::optional<std::string>& display, std::uint32_t width,
                                          std::uint32_t height) {
  std::lock_guard lock(mutex_);
  Display& d = find(display);
  const DisplayResolution wanted{width, height};
  if (std::find(d.modes.begin(), d.modes.end(), wanted) == d.modes.end()) {
    throw DisplayModeRefused(kDisplayChangeBadMode, fmt::format("{} offers no {}x{} mode", d.name, width, height));
  }
  d.current = wanted;
}

void InMemoryDisplaySettings::restore_mode(const std::optional<std::string>& display) {
  std::lock_guard lock(mutex_);
  Display& d = find(display);
  if (std::exchange(fail_restore_, false)) {
    throw DisplayModeRefused(kDisplayChangeFailed, fmt::format("{} refused its mode", d.name));
  }
  d.current = d.kept;
}

std::string InMemoryDisplaySettings::wallpaper() {
  std::lock_guard lock(mutex_);
  if (std::exchange(fail_read_, false)) throw Error("wallpaper setting unreadable");
  return wallpaper_;
}

void InMemoryDisplaySettings::set_wallpaper(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (std::exchange(fail_write_, false)) throw Error("wallpaper setting refused");
  wallpaper_ = path;
  applied_.push_back(path);
}

}  // namespace brimvale::platform
