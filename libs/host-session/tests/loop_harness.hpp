#pragma once
// A stand-in host for the capture loop: scripted capture back-ends that deliver known BGRA
// frames, idle time-outs and dead-channel errors; a manual clock that moves only when the
// loop sleeps (or a step moves it); and outputs that keep every event. The loop, the codec
// and the scaler under test are the real ones.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/capture/capture.hpp"
#include "brimvale/host_session/capture_loop.hpp"
#include "brimvale/platform/clock.hpp"

namespace brimvale::host_session::test {

// One answer of next_frame.
struct Step {
  enum class Kind { Frame, Noise, Idle, Dead };
  Kind kind = Kind::Frame;
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  std::uint64_t stride = 0;  // 0: width * 4
  // Runs before the answer is given (changes the slots, the desktop, the clock ...).
  std::function<void(CaptureLoopContext&)> before;
  // Set: the step answers as an idle screen, and stays first, until this holds.
  std::function<bool()> until;
  std::optional<std::chrono::steady_clock::time_point> until_deadline;
};

inline Step frame_step(std::uint32_t w = 320, std::uint32_t h = 240, std::function<void(CaptureLoopContext&)> before = {}) {
  return Step{Step::Kind::Frame, w, h, 0, std::move(before)};
}
// A frame of random pixels, which no encoder can compress.
inline Step noise_step(std::uint32_t w, std::uint32_t h) { return Step{Step::Kind::Noise, w, h, 0, {}}; }
inline Step idle_step(std::function<void(CaptureLoopContext&)> before = {}) {
  return Step{Step::Kind::Idle, 0, 0, 0, std::move(before)};
}
// Idle answers until `done` holds: for what the loop does on its own time, such as acting on
// a desktop reading its watcher thread made. Bounded by kUntilLimit of real time, after which
// the script goes on (and the test's checks fail).
inline constexpr std::chrono::seconds kUntilLimit{10};
inline Step until_step(std::function<bool()> done) {
  Step step{Step::Kind::Idle, 0, 0, 0, {}};
  step.until = std::move(done);
  return step;
}
inline Step dead_step(std::function<void(CaptureLoopContext&)> before = {}) {
  return Step{Step::Kind::Dead, 0, 0, 0, std::move(before)};
}

// A BGRA picture whose content moves with `index`: a light bar on a dark field.
std::vector<std::uint8_t> pattern_frame(std::uint32_t width, std::uint32_t height, std::uint64_t stride,
                                        std::uint32_t index);

class TestPlatform;

class ScriptedCapture final : public capture::Capture {
 public:
  ScriptedCapture(TestPlatform& host, std::string made_for, bool start_fails)
      : host_(host), made_for_(std::move(made_for)), start_fails_(start_fails) {}
  ~ScriptedCapture() override;
  void start() override;
  capture::CapturedFrame next_frame() override;
  void stop() override { started_ = false; }

 private:
  TestPlatform& host_;
  std::string made_for_;
  bool start_fails_;
  bool started_ = false;
};

class TestPlatform final : public CaptureLoopPlatform, public CaptureLoopOutputs {
 public:
  explicit TestPlatform(CaptureLoopContext& context) : context_(context) {}
  ~TestPlatform() override;
  TestPlatform(const TestPlatform&) = delete;
  TestPlatform& operator=(const TestPlatform&) = delete;

  // ---- what the test sets ----
  std::deque<Step> script;
  // Each make_capture call takes the front entry: true makes it throw. Empty: it succeeds.
  std::deque<bool> make_fails;
  // Each back-end's start takes the front entry: true makes it throw. Empty: it starts.
  std::deque<bool> start_fails;
  // What the input-desktop reading answers (by default: secure_desktop). Any thread.
  std::atomic<bool> secure_desktop{false};
  std::function<bool()> read_desktop = [this] { return secure_desktop.load(); };
  // This many secure-desktop back-ends fail to start, then they start.
  std::size_t secure_capture_failures = 0;
  bool enumerate_fails = false;
  bool scanner_fails = false;
  proto::MonitorList monitors{{{"\\\\.\\DISPLAY1", "Main", 1920, 1080, true, false, {}},
                               {"\\\\.\\DISPLAY2", "Side", 1280, 1024, false, false, {}}}};
  // Accept this many events, then report the outbound writer gone.
  std::optional<std::size_t> outbound_capacity;
  // The scanner's first scan finds a private window here (desktop coordinates).
  std::optional<MonitorRect> blackout;
  // The first scan (made when the scanner starts) fails: nothing is stored until the test does.
  bool first_scan_fails = false;
  // The first scan runs on a thread of its own, as a scanner thread does, and lands a while
  // after the loop has pulled its first frame (a first scan slower than the back-end).
  bool first_scan_late = false;

  // ---- what the test reads ----
  std::vector<proto::AgentEvent> events;
  std::vector<std::optional<std::string>> active_monitor_sent;
  std::vector<std::string> made;  // "capture:<monitor or primary>" / "secure", per back-end made
  std::vector<std::string> log;   // "destroyed:<what>", "pull:<what>" ...
  std::vector<std::chrono::milliseconds> sleeps;
  // The thread of each input-desktop reading, in order.
  std::vector<std::thread::id> desktop_read_threads() const;
  std::size_t frames_delivered = 0;
  std::size_t pulls_unstarted = 0;
  platform::ManualClock clock;
  std::mt19937 random{7};
  // The cache the loop handed its scanner; a step's `before` stores into it as a scan would.
  std::shared_ptr<capture::BlackoutCache> blackout_cache;

  std::vector<proto::agent_event::Frame> frames() const;

  // CaptureLoopOutputs
  bool send_event(proto::AgentEvent event) override;
  bool send_active_monitor(const std::optional<std::string>& monitor) override;

  // CaptureLoopPlatform
  std::unique_ptr<capture::Capture> make_capture(const std::optional<std::string>& monitor) override;
  std::unique_ptr<capture::Capture> make_secure_desktop_capture() override;
  bool is_secure_input_desktop() override;
  std::optional<MonitorRect> monitor_rect(const std::optional<std::string>& monitor) override;
  proto::HostInfo detect_host_info() override { return {"Linux", "test", 1, "Test", false}; }
  proto::MonitorList enumerate_monitors() override;
  void refresh_cursor_position() override { log.push_back("cursor refreshed"); }
  void start_blackout_scanner(const std::atomic<bool>& shutdown,
                              std::shared_ptr<capture::BlackoutCache> cache) override;
  void sleep_for(std::chrono::milliseconds pause) override;
  void capture_started() override;
  void before_first_frame() override;

  // Runs the next step for a started back-end; ends the run (shutdown) when the script is out.
  capture::CapturedFrame answer(const std::string& made_for);

 private:
  // The first scan's rectangles, stored by the late scan's thread or at once.
  void store_first_scan();

  CaptureLoopContext& context_;
  mutable std::mutex desktop_reads_mutex_;
  std::vector<std::thread::id> desktop_read_threads_;
  std::thread late_scan_;
  std::mutex pulled_mutex_;
  std::condition_variable pulled_changed_;
  bool pulled_ = false;
};

// The rectangles monitor_rect answers.
inline constexpr MonitorRect kPrimaryRect{0, 0, 1920, 1080};
inline constexpr MonitorRect kSideRect{1920, 0, 1280, 1024};

}  // namespace brimvale::host_session::test
