#pragma once
// The test thread's GLib main loop, run until an awaited state holds (bounded).

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace brimvale::desk::testing {

// Bounds a hung wait only; never reached on a working build.
inline constexpr auto kPageWaitLimit = std::chrono::seconds(60);

// Runs the default main context until `done` holds; fails the test when the limit passes.
inline bool run_main_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPageWaitLimit;
  // A periodic wake-up so that the deadline is looked at even when nothing else happens.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  EXPECT_TRUE(ok) << "the main loop never reached the awaited state";
  return ok;
}

}  // namespace brimvale::desk::testing
