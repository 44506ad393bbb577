#pragma once
// Windows that must never reach the viewer (credential prompts, password managers): the two
// lists that name them, the rule that matches a window against them, and the cache through
// which the window scanner hands their rectangles to the capture loop's masking step.
// Log target "brimvale_capture::win_blackout".
//
// Threads: BlackoutConfig is written by the agent's dispatcher and read (copied) by the
// scanner thread; BlackoutCache is written by the scanner thread and read by the capture loop.
// Each holds its lock only to copy or swap a list, never across a window call or a log line.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/base/utf8.hpp"

namespace brimvale::platform {
class Clock;
}

namespace brimvale::capture {

inline constexpr std::string_view kBlackoutLogTarget = "brimvale_capture::win_blackout";

// Always matched, whatever the lists pushed: class names compared exactly, title fragments
// searched for in the lower-cased title.
inline constexpr std::string_view kBuiltinBlackoutWindowClasses[] = {
    "CredentialDialogXamlWindow",
    "$$$Secure UAP Dummy Window Class For Interim Dialog",
    "_1Password.Window",
    "1PasswordWindowClass",
    "WindowsForms10.Window.8.app.0.bf7771_r17_ad1",
};
inline constexpr std::string_view kBuiltinBlackoutTitlePatterns[] = {"bitwarden", "dashlane"};

// How long a scan's rectangles count as current for the masking step.
inline constexpr std::chrono::milliseconds kBlackoutMaxAge{1000};

// A window's area in virtual-desktop pixels; right and bottom are exclusive.
struct BlackoutRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const BlackoutRect&) const = default;
};

// A copy of both lists, as the scanner works on it.
struct BlackoutLists {
  std::vector<std::string> window_classes;  // exact, case-sensitive
  std::vector<std::string> title_patterns;  // lower case
  bool operator==(const BlackoutLists&) const = default;
};

// The built-in entries alone.
BlackoutLists builtin_blackout_lists();

// The two lists of one process, behind a read-write lock. Starts with the built-ins. Any
// thread.
class BlackoutConfig {
 public:
  BlackoutConfig();
  // A copy of both lists (taken under the read lock).
  BlackoutLists lists() const;
  // Replaces both lists (under the write lock).
  void replace(BlackoutLists lists);

 private:
  mutable std::shared_mutex mutex_;
  BlackoutLists lists_;
};

// Rebuilds both lists from the pushed texts (one entry per line; absent: built-ins only):
// lines are trimmed of Unicode white space, empty ones skipped, titles lower-cased (simple
// Unicode case mapping), repeats (built-ins included) dropped; earlier pushes are forgotten.
// Logs INFO "blackout config updated" with class_count and title_count. Never fails.
void apply_blackout_lists(BlackoutConfig& config, const std::optional<std::string>& window_classes,
                          const std::optional<std::string>& title_patterns);

// What the scanner reads of one top-level window.
struct WindowFacts {
  bool visible = false;
  std::string class_name;  // UTF-8, already cut as a 256-unit buffer would cut it
  std::string title;       // UTF-8, likewise cut; not yet lower-cased
  BlackoutRect frame;      // the frame's area on the desktop
};

// Whether the window is to be painted black: visible, and its class is one of the classes or
// its lower-cased title holds one of the patterns (an empty title never matches). Pure.
bool window_matches(const WindowFacts& window, const BlackoutLists& lists);

// The rectangles of the matching windows with a non-empty frame, in the order given. Pure.
std::vector<BlackoutRect> matching_rects(const std::vector<WindowFacts>& windows, const BlackoutLists& lists);

// Simple Unicode lower-case mapping of UTF-8 text, one code point to one (invalid bytes
// become U+FFFD). Pure; any thread.
std::string lower_case(std::string_view text);

// Unicode white space removed from both ends (base's one table). Pure.
using ::brimvale::trim_unicode_space;

// UTF-8 text cut to at most `units` UTF-16 code units, as a fixed buffer of units + 1 (room
// for the terminator) would hold it; a pair cut in half leaves U+FFFD. Invalid bytes become
// U+FFFD first. Pure.
std::string cut_to_utf16_units(std::string_view text, std::size_t units);

// The scanner's latest rectangles and when it stored them, shared by the scanner thread and
// the capture loop. Any thread.
class BlackoutCache {
 public:
  // Replaces the rectangles and stamps them with `clock`'s now (also for an empty list); the
  // next stale read logs again.
  void store(std::vector<BlackoutRect> rects, const platform::Clock& clock);

  // The rectangles to paint now. Empty before the first store. Within `max_age` of the last
  // store (a clock that reads earlier counts as age 0; exactly max_age is still fresh): a
  // copy. Older (the scanner stalled): still a copy of the last rectangles, so masking never
  // fails open; the first stale read after a store logs WARN "blackout scanner stalled;
  // masking with the last rectangles found" with age_ms and rects.
  std::vector<BlackoutRect> cached(std::chrono::milliseconds max_age, const platform::Clock& clock);

  // Whether a scan has been stored yet (once true, it stays true).
  bool stored();

  // Notes a scan that failed: nothing is stored, but whoever waits for a first scan stops
  // waiting.
  void scan_failed();

  // Waits up to `limit` (steady time) until a scan has been stored or one has failed. True
  // when a scan is stored; false after a failure or at the limit (the frame is then masked
  // whole). Any thread.
  bool wait_first_scan(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable scanned_;
  std::vector<BlackoutRect> rects_;
  std::optional<std::chrono::steady_clock::time_point> updated_at_;
  bool stall_reported_ = false;
  bool failed_ = false;
};

// The named forms used by the scanner and the capture loop.
inline void store_blackout_rects(BlackoutCache& cache, std::vector<BlackoutRect> rects, const platform::Clock& clock) {
  cache.store(std::move(rects), clock);
}
inline std::vector<BlackoutRect> cached_blackout_rects(BlackoutCache& cache, std::chrono::milliseconds max_age,
                                                       const platform::Clock& clock) {
  return cache.cached(max_age, clock);
}

}  // namespace brimvale::capture
