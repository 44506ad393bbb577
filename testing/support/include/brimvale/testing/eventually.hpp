#pragma once
// Waiting, on the test's own thread, for something another thread or process brings about.

#include <chrono>
#include <thread>

namespace brimvale::testing {

// The bound of eventually(): generous, it only catches a hang; no test relies on its length.
inline constexpr std::chrono::seconds kEventuallyBound{30};
// How often eventually() looks.
inline constexpr std::chrono::milliseconds kEventuallyPoll{1};

// Polls `pred` until it holds: true then; false once `bound` has passed without it holding.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::steady_clock::duration bound = kEventuallyBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kEventuallyPoll);
  }
  return true;
}

}  // namespace brimvale::testing
