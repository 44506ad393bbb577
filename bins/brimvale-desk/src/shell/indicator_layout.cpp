#include "shell/indicator_layout.hpp"

#include <fmt/format.h>

#include "brimvale/logging/logging.hpp"
#include "shell/shell_log.hpp"

namespace brimvale::desk {

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string indicator_url(const SessionSnapshot& snapshot) {
  std::string url = "/v2/indicator?code=" + percent_encode(snapshot.code.value_or(""));
  auto add = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value && !value->empty()) url += fmt::format("&{}={}", key, percent_encode(*value));
  };
  add("name", snapshot.viewer_name);
  add("phone", snapshot.viewer_phone);
  add("avatar", snapshot.viewer_avatar);
  return url;
}

LogicalPoint indicator_position(const std::optional<MonitorInfo>& monitor) {
  if (!monitor || monitor->scale <= 0) {
    BV_LOG_WARN(kShellLogTarget, "connected-indicator: no primary monitor; using 1080p fallback position");
    return {1920.0 - kIndicatorWidth - kIndicatorRightMargin, 1080.0 - kIndicatorHeight - kIndicatorBottomMargin};
  }
  const double s = monitor->scale;
  return {monitor->x / s + monitor->width / s - kIndicatorWidth - kIndicatorRightMargin,
          monitor->y / s + monitor->height / s - kIndicatorHeight - kIndicatorBottomMargin};
}

bool DisplayWatch::changed(const std::optional<MonitorInfo>& now) {
  const auto before = size_;
  remember(now);
  return before != size_;
}

void DisplayWatch::remember(const std::optional<MonitorInfo>& m) {
  size_ = m ? std::optional(std::pair(m->width, m->height)) : std::nullopt;
}

}  // namespace brimvale::desk
