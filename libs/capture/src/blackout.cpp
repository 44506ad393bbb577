#include "brimvale/capture/blackout.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "brimvale/base/utf8.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/clock.hpp"

namespace brimvale::capture {

namespace {

// The C.UTF-8 locale carries the Unicode simple case mappings; created once, never freed.
locale_t unicode_ctype() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// Appends each line of `text` that is not empty once trimmed (and, for titles, lower-cased)
// and not yet in `list`.
void append_lines(std::vector<std::string>& list, const std::string& text, bool fold_case) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string entry(trim_unicode_space(std::string_view(text).substr(start, end - start)));
    if (fold_case) entry = lower_case(entry);
    if (!entry.empty() && std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
    start = end + 1;
  }
}

}  // namespace

BlackoutLists builtin_blackout_lists() {
  BlackoutLists lists;
  for (auto c : kBuiltinBlackoutWindowClasses) lists.window_classes.emplace_back(c);
  for (auto t : kBuiltinBlackoutTitlePatterns) lists.title_patterns.emplace_back(t);
  return lists;
}

BlackoutConfig::BlackoutConfig() : lists_(builtin_blackout_lists()) {}

BlackoutLists BlackoutConfig::lists() const {
  std::shared_lock lock(mutex_);
  return lists_;
}

void BlackoutConfig::replace(BlackoutLists lists) {
  std::unique_lock lock(mutex_);
  lists_ = std::move(lists);
}

void apply_blackout_lists(BlackoutConfig& config, const std::optional<std::string>& window_classes,
                          const std::optional<std::string>& title_patterns) {
  BlackoutLists lists = builtin_blackout_lists();
  if (window_classes) append_lines(lists.window_classes, *window_classes, false);
  if (title_patterns) append_lines(lists.title_patterns, *title_patterns, true);
  const std::size_t class_count = lists.window_classes.size();
  const std::size_t title_count = lists.title_patterns.size();
  config.replace(std::move(lists));
  BV_LOG_INFO(kBlackoutLogTarget, "blackout config updated", log::field("class_count", class_count),
              log::field("title_count", title_count));
}

bool window_matches(const WindowFacts& window, const BlackoutLists& lists) {
  if (!window.visible) return false;
  for (const auto& c : lists.window_classes) {
    if (c == window.class_name) return true;
  }
  if (window.title.empty()) return false;
  const std::string title = lower_case(window.title);
  for (const auto& pattern : lists.title_patterns) {
    if (title.find(pattern) != std::string::npos) return true;
  }
  return false;
}

std::vector<BlackoutRect> matching_rects(const std::vector<WindowFacts>& windows, const BlackoutLists& lists) {
  std::vector<BlackoutRect> out;
  for (const auto& w : windows) {
    if (!window_matches(w, lists)) continue;
    if (w.frame.left < w.frame.right && w.frame.top < w.frame.bottom) out.push_back(w.frame);
  }
  return out;
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = unicode_ctype();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
      continue;
    }
    char32_t lower = cp;
    if (locale != static_cast<locale_t>(nullptr)) lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    append_utf8(out, lower);
  }
  return out;
}

std::string cut_to_utf16_units(std::string_view text, std::size_t units) {
  std::string out;
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size() && used < units) {
    const char32_t cp = next_code_point(text, pos);
    const std::size_t need = cp > 0xFFFF ? 2 : 1;
    if (used + need > units) {
      // Only the high half of the pair fits: an unpaired surrogate.
      append_utf8(out, U'\uFFFD');
      break;
    }
    append_utf8(out, cp);
    used += need;
  }
  return out;
}

void BlackoutCache::store(std::vector<BlackoutRect> rects, const platform::Clock& clock) {
  const auto now = clock.steady_now();
  {
    std::lock_guard lock(mutex_);
    rects_.swap(rects);
    updated_at_ = now;
    stall_reported_ = false;
  }
  scanned_.notify_all();
}

void BlackoutCache::scan_failed() {
  {
    std::lock_guard lock(mutex_);
    failed_ = true;
  }
  scanned_.notify_all();
}

bool BlackoutCache::wait_first_scan(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  scanned_.wait_for(lock, limit, [this] { return updated_at_.has_value() || failed_; });
  return updated_at_.has_value();
}

bool BlackoutCache::stored() {
  std::lock_guard lock(mutex_);
  return updated_at_.has_value();
}

std::vector<BlackoutRect> BlackoutCache::cached(std::chrono::milliseconds max_age, const platform::Clock& clock) {
  const auto now = clock.steady_now();
  std::vector<BlackoutRect> copy;
  std::chrono::steady_clock::duration age{};
  bool report_stall = false;
  {
    std::lock_guard lock(mutex_);
    if (!updated_at_) return copy;
    copy = rects_;
    age = now > *updated_at_ ? now - *updated_at_ : std::chrono::steady_clock::duration::zero();
    if (age > max_age && !stall_reported_) {
      stall_reported_ = true;
      report_stall = true;
    }
  }
  if (report_stall) {
    BV_LOG_WARN(kBlackoutLogTarget, "blackout scanner stalled; masking with the last rectangles found",
                log::field("age_ms", std::chrono::duration_cast<std::chrono::milliseconds>(age).count()),
                log::field("rects", copy.size()));
  }
  return copy;
}

}  // namespace brimvale::capture
