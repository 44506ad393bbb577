#include <algorithm>

#include "brimvale/input_dispatcher/desktop.hpp"

namespace brimvale::input_dispatcher {
namespace {

bool recording_same_id(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return (x >= 'A' && x <= 'Z' ? x | 0x20 : x) == (y >= 'A' && y <= 'Z' ? y | 0x20 : y); });
}

}  // namespace

InjectionDesktop::HoverResult InjectionDesktop::place_with_hover(std::int32_t x, std::int32_t y) {
  HoverResult result;
  result.placed = set_cursor_pos(x, y);
  const InputRecord jiggle = input::mouse_record(0, 1, 0, input::kMouseMove);
  result.jiggle_sent = send({&jiggle, 1}).sent;
  (void)set_cursor_pos(x, y);
  return result;
}

SendResult RecordingDesktop::send(std::span<const InputRecord> records) {
  std::lock_guard lock(mutex_);
  steps_.push_back(Step{std::vector<InputRecord>(records.begin(), records.end()), std::nullopt});
  return SendResult{records.size(), 0};
}

bool RecordingDesktop::set_cursor_pos(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  steps_.push_back(Step{{}, std::pair{x, y}});
  return true;
}

std::optional<std::string> RecordingDesktop::foreground_class() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

std::optional<VkScan> RecordingDesktop::vk_key_scan(char32_t ch) {
  std::lock_guard lock(mutex_);
  const auto found = keys_.find(ch);
  if (found == keys_.end()) return std::nullopt;
  return found->second;
}

std::optional<ScreenRect> RecordingDesktop::monitor_rect(const std::optional<std::string>& id) {
  std::lock_guard lock(mutex_);
  for (const auto& monitor : monitors_) {
    if (id ? recording_same_id(monitor.id, *id) : monitor.primary) return monitor.rect;
  }
  return std::nullopt;
}

void RecordingDesktop::set_foreground_class(std::optional<std::string> window_class) {
  std::lock_guard lock(mutex_);
  foreground_ = std::move(window_class);
}

void RecordingDesktop::set_key(char32_t ch, VkScan scan) {
  std::lock_guard lock(mutex_);
  keys_[ch] = scan;
}

void RecordingDesktop::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::vector<RecordingDesktop::Step> RecordingDesktop::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

}  // namespace brimvale::input_dispatcher
