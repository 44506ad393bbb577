#pragma once
// The agent's host routines on the session's X display: monitor enumeration, the capture and
// encode loop (libs/host-session over libs/capture and libs/codec) and input injection
// (libs/input). Routines this build has no implementation for stay on AgentHost's seam.
//
// It also has the blackout routines: the window lists, the scanner thread that the capture
// loop starts, and the privacy overlay's worker.
//
// One DisplayLayoutCell joins the two sides: every enumeration stores the monitors'
// placements in it, and the input thread maps the viewer's pointer through it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blackout/overlay.hpp"
#include "brimvale/capture/blackout.hpp"
#include "brimvale/input/display_layout.hpp"
#include "brimvale/platform/clock.hpp"
#include "main/agent_host.hpp"
#include "main/named_thread.hpp"

namespace brimvale::capture_agent {

struct DisplayHostOptions {
  // The session's X display (as DISPLAY names it); none: the session has no display, so
  // capture fails and input goes to a recording sink.
  std::optional<std::string> display;
  // The name of the input desktop ("Default", or "Winlogon" while the session is at its
  // greeter or locked); none: it could not be named. Called on the encode thread.
  std::function<std::optional<std::string>()> input_desktop_name = [] { return std::string("Default"); };
  // The monotonic clock of the loop's desktop checks and of the input thread; null: the
  // system clock.
  std::shared_ptr<const platform::Clock> clock;
  // The blackout scanner's pause between two window scans (called on its thread); null: a
  // real sleep. Lets a test see each scan end.
  std::function<void(std::chrono::milliseconds)> blackout_scan_pause;
};

class DisplayHost : public AgentHost {
 public:
  explicit DisplayHost(DisplayHostOptions options);

  // The RandR monitors of the display; also refreshes the layout the input thread maps onto.
  std::vector<proto::MonitorInfo> enumerate_monitors() override;
  // Injects through XTest on the display (a recording sink when no display is named at all).
  void run_input_loop(InputReceiver items) override;
  void run_capture_loop(CaptureCells cells, EventSender events, InputSender input) override;

  // The monitors as the input thread sees them. Any thread.
  std::shared_ptr<const input::DisplayLayoutCell> layout() const { return layout_; }

  // The blackout window lists the scanner matches against (one set per process).
  void apply_blackout_lists(const std::optional<std::string>& window_classes,
                            const std::optional<std::string>& title_patterns) override;
  // The privacy overlay's worker on the display (blackout/overlay.hpp).
  void blackout_worker(BlackoutReceiver commands, std::promise<std::uint32_t> reply) override;
  void wake_blackout_worker(std::uint32_t thread_id) noexcept override;

  // Joins the blackout scanner threads, which end once the agent's shutdown flag is set.
  ~DisplayHost() override;

 private:
  friend class DisplayCapturePlatform;
  // Reads the monitors' placements into the layout; a failure leaves the layout as it was.
  void refresh_layout() noexcept;

  // Starts "gf-blackout-scanner" for a capture loop run (see CaptureLoopPlatform).
  void start_blackout_scanner(std::shared_ptr<AgentCells> cells, std::shared_ptr<capture::BlackoutCache> cache);

  DisplayHostOptions options_;
  std::shared_ptr<input::DisplayLayoutCell> layout_ = std::make_shared<input::DisplayLayoutCell>();
  std::shared_ptr<capture::BlackoutConfig> blackout_config_ = std::make_shared<capture::BlackoutConfig>();
  std::mutex blackout_mutex_;
  // The running blackout worker's wake signal, by its thread id.
  std::map<std::uint32_t, std::shared_ptr<blackout::WakeSignal>> blackout_wakes_;
  std::vector<NamedThread> scanner_threads_;
};

}  // namespace brimvale::capture_agent
