#pragma once
// The input sink: turns the viewer's input events into injected input on the interactive
// desktop, mapping normalised pointer positions onto the monitor the viewer sees. One sink
// belongs to the input thread; its calls are made on that thread alone and need no lock.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "brimvale/input/display_layout.hpp"
#include "brimvale/input/injector.hpp"
#include "brimvale/input/input_records.hpp"
#include "brimvale/platform/clock.hpp"
#include "brimvale/base/thread_check.hpp"
#include "brimvale/proto/input_event.hpp"

namespace brimvale::platform {
class Host;
}

namespace brimvale::input {

// The shortest time between two attachments of the input thread to the input desktop.
inline constexpr std::chrono::milliseconds kInputReattachInterval{500};

class InputSink {
 public:
  virtual ~InputSink() = default;
  // Injects one event. Throws brimvale::Error when the platform took fewer records than
  // given; an event that injects nothing succeeds.
  virtual void apply(const proto::InputEvent& event) = 0;
  // Maps later pointer positions onto the monitor with this id (absent: the primary
  // monitor). Throws brimvale::Error on failure (this platform's sink never fails).
  virtual void set_active_monitor(const std::optional<std::string>& monitor_id) = 0;
};

// The platform's sink: the records of each event go to the injector in one call; the
// thread follows the input desktop, re-attached by the first event at least
// kInputReattachInterval after the previous attachment.
class WinInput final : public InputSink {
 public:
  // Attaches to the input desktop once (a failure is not an error) and logs the start.
  WinInput(std::shared_ptr<InputInjector> injector, std::shared_ptr<const platform::Clock> clock);

  void apply(const proto::InputEvent& event) override;
  void set_active_monitor(const std::optional<std::string>& monitor_id) override;

  // The current mapping (for the thread's own checks and tests).
  const InputMapping& mapping() const noexcept { return mapping_; }

 private:
  void reattach_if_due();

  std::shared_ptr<InputInjector> injector_;
  std::shared_ptr<const platform::Clock> clock_;
  std::chrono::steady_clock::time_point last_attach_;
  InputMapping mapping_;
  std::int32_t screen_w_ = 0;
  std::int32_t screen_h_ = 0;
  OneCallAtATime calls_;
};

// What the platform sink is made from.
struct InputPlatform {
  // The X display that receives the input (DISPLAY); none: a recording sink.
  std::optional<std::string> display;
  // The capture side's monitors; nullptr: the platform's whole screen is the only monitor.
  std::shared_ptr<const DisplayLayoutCell> layout;
  // nullptr: the system clock.
  std::shared_ptr<const platform::Clock> clock;
  // When set, used instead of the one `display` chooses.
  std::shared_ptr<InputInjector> injector;

  // The program's own: the display and the clock of `host` (no display: a recording sink),
  // with `layout`. `host` must outlive the sink made from it.
  static InputPlatform of_host(const platform::Host& host, std::shared_ptr<const DisplayLayoutCell> layout);
};

// The platform's sink. Throws brimvale::Error when its injector cannot be had (the display
// cannot be opened).
std::unique_ptr<InputSink> new_platform_input(const InputPlatform& platform);

}  // namespace brimvale::input
