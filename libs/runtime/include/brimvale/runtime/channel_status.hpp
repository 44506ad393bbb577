#pragma once
// Outcomes shared by the channels of this library.

#include <cstdint>

namespace brimvale::runtime {

// Every sender is gone (or the receiver closed) and nothing is left to receive.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};
// Nothing to receive right now; senders remain.
struct Empty {
  friend bool operator==(Empty, Empty) = default;
};
// A broadcast receiver fell behind: `skipped` items were overwritten before it read them.
// It goes on with the oldest item still held.
struct Lagged {
  std::uint64_t skipped = 0;
  friend bool operator==(Lagged, Lagged) = default;
};

// The result of a try_send.
enum class TrySend {
  Sent,
  Full,    // no room now; the value was dropped
  Closed,  // the receiver is gone or closed; the value was dropped
};

}  // namespace brimvale::runtime
