#include "brimvale/input/injector.hpp"

#include <algorithm>

namespace brimvale::input {

ScreenMetrics InputInjector::metrics() const {
  if (layout_) {
    const DisplayLayout layout = layout_->load();
    if (auto primary = layout.primary()) return ScreenMetrics{*primary, layout.virtual_desktop};
  }
  const ScreenRect screen = own_screen();
  return ScreenMetrics{screen, screen};
}

std::optional<ScreenRect> InputInjector::monitor_area(const std::optional<std::string>& id) const {
  const DisplayLayout layout = layout_ ? layout_->load() : DisplayLayout{};
  if (layout.monitors.empty()) {
    // The platform's own screen is then the one monitor, and it has no id of its own.
    if (id) return std::nullopt;
    const ScreenRect screen = own_screen();
    if (screen.width() <= 0 || screen.height() <= 0) return std::nullopt;
    return screen;
  }
  return id ? layout.find(*id) : layout.primary();
}

SendResult RecordingInjector::send(std::span<const InputRecord> records) {
  std::lock_guard lock(mutex_);
  SendResult result{records.size(), 0};
  if (refusal_) {
    result.sent = std::min(records.size(), refusal_->first);
    if (result.sent < records.size()) result.last_error = refusal_->second;
    refusal_.reset();
  }
  batches_.emplace_back(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(result.sent));
  return result;
}

bool RecordingInjector::attach_input_desktop() {
  std::lock_guard lock(mutex_);
  ++attachments_;
  return true;
}

std::vector<std::vector<InputRecord>> RecordingInjector::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::size_t RecordingInjector::attachments() const {
  std::lock_guard lock(mutex_);
  return attachments_;
}

void RecordingInjector::refuse_next_send(std::size_t accepted, std::uint32_t last_error) {
  std::lock_guard lock(mutex_);
  refusal_.emplace(accepted, last_error);
}

}  // namespace brimvale::input
