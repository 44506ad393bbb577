#pragma once
// The queues and cells the capture agent's threads and tasks share. The daemon run builds one
// set per run, before any worker starts, and hands each worker only what it uses; nothing
// here is a global. Flags are single atomics (no ordering beyond visibility); a locked cell is
// held only to replace or copy its value, never across a wait or a system call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "brimvale/proto/agent_event.hpp"
#include "brimvale/proto/input_event.hpp"
#include "brimvale/runtime/mpsc.hpp"

namespace brimvale::capture_agent {

inline constexpr std::size_t kAgentEventQueueCapacity = 32;
inline constexpr std::size_t kAudioPacketQueueCapacity = 16;

// The agent's StreamQuality index: 0 low, 1 medium, 2 high.
inline constexpr std::uint8_t kQualityHigh = 2;

using EventSender = runtime::MpscSender<proto::AgentEvent>;
using EventReceiver = runtime::MpscReceiver<proto::AgentEvent>;

// A value behind a mutex of its own.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The rectangle of the monitor being captured, for translating cursor positions.
struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MonitorRect&) const = default;
};

// The monitor the capture loop works on, as the input thread needs it.
struct ActiveMonitor {
  std::string id;
  MonitorRect rect;
  bool operator==(const ActiveMonitor&) const = default;
};

// What the input thread receives: viewer input, or the monitor now captured.
using InputItem = std::variant<proto::InputEvent, ActiveMonitor>;
using InputSender = runtime::MpscSender<InputItem>;
using InputReceiver = runtime::MpscReceiver<InputItem>;

struct CaptureScale {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureScale&) const = default;
};

// The flags and locked cells of one daemon run, created in this order.
struct AgentCells {
  std::atomic<bool> force_keyframe_flag{true};
  std::atomic<std::uint8_t> quality_level{kQualityHigh};
  Locked<std::optional<std::string>> selected_monitor;
  std::atomic<bool> shutdown_flag{false};
  std::atomic<bool> paused_flag{false};
  std::atomic<bool> audio_capture_flag{false};
  Locked<std::optional<CaptureScale>> capture_scale;
  // Clipboard echo guards: what the host clipboard was last seen or set to.
  Locked<std::optional<std::string>> last_clip;
  Locked<std::optional<std::uint64_t>> last_clip_image;
  Locked<std::optional<std::vector<std::string>>> last_clip_files;
  std::atomic<bool> resolution_changed_flag{false};
  Locked<std::optional<MonitorRect>> active_monitor_rect;
};

// Flags that live for the whole process and are written only by the dispatcher.
struct ProcessFlags {
  // Whether captured pictures include the host's cursor; set at start.
  std::atomic<bool> show_host_cursor{true};
  // While set, file operations are not confined to the safe root.
  std::atomic<bool> file_transfer_unrestricted{false};
};

// Sends from a thread of the agent's own (not a runtime worker), waiting while the queue is
// full: true when queued, false when the receiver is gone. The wait runs on a private
// context of the calling thread, so no runtime worker is needed to finish it.
bool blocking_send(EventSender& sender, proto::AgentEvent event);
bool blocking_send(InputSender& sender, InputItem item);
// Receives on a thread of the agent's own, waiting for an item; nullopt once every sender
// is gone.
std::optional<InputItem> blocking_recv(InputReceiver& receiver);

}  // namespace brimvale::capture_agent
