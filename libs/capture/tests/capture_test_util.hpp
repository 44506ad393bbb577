#pragma once
// Pulling frames from a started back-end the way the capture loop does: idle time-outs are
// retried (a loaded machine may take longer than one window), a bounded number of times so
// that a missing frame fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "brimvale/capture/capture.hpp"

namespace brimvale::capture::test {

// Enough calls for a frame to come through a 250 ms or 5 s window, without a deadline.
inline constexpr int kEnoughCalls = 40;

// The first frame for which `wanted` holds; the failures before it must be idle time-outs.
inline CapturedFrame frame_where(Capture& capture, const std::function<bool(const CapturedFrame&)>& wanted) {
  for (int i = 0; i < kEnoughCalls; ++i) {
    try {
      CapturedFrame frame = capture.next_frame();
      if (wanted(frame)) return frame;
    } catch (const std::exception& e) {
      EXPECT_FALSE(capture_is_dead(e)) << describe(e);
      if (capture_is_dead(e)) break;
    }
  }
  ADD_FAILURE() << "no such frame";
  return {};
}

inline CapturedFrame first_frame(Capture& capture) {
  return frame_where(capture, [](const CapturedFrame&) { return true; });
}

// The text of the failure that says the back-end is dead ("" when none came); frames and
// idle time-outs before it are skipped.
inline std::string dead_text(Capture& capture) {
  for (int i = 0; i < kEnoughCalls; ++i) {
    try {
      capture.next_frame();
    } catch (const std::exception& e) {
      if (capture_is_dead(e)) return describe(e);
    }
  }
  return "";
}

}  // namespace brimvale::capture::test
