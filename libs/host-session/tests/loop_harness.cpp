#include "loop_harness.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace brimvale::host_session::test {

std::vector<std::uint8_t> pattern_frame(std::uint32_t width, std::uint32_t height, std::uint64_t stride,
                                        std::uint32_t index) {
  std::vector<std::uint8_t> pixels(stride * height, 0);
  const std::uint32_t bar = width / 8 == 0 ? 1 : width / 8;
  const std::uint32_t bar_left = (index * 8) % (width == 0 ? 1 : width);
  // A stride below the row (a faulty producer) gets the pixels that fit.
  const std::size_t columns = std::min<std::size_t>(width, stride / 4);
  for (std::size_t row = 0; row < height; ++row) {
    for (std::size_t col = 0; col < columns; ++col) {
      const bool lit = col >= bar_left && col < bar_left + bar;
      std::uint8_t* p = pixels.data() + row * stride + col * 4;
      p[0] = lit ? 230 : 30;
      p[1] = lit ? 230 : 40;
      p[2] = lit ? 230 : 50;
      p[3] = 255;
    }
  }
  return pixels;
}

ScriptedCapture::~ScriptedCapture() { host_.log.push_back("destroyed:" + made_for_); }

void ScriptedCapture::start() {
  if (start_fails_) throw Error("start refused: " + made_for_);
  started_ = true;
}

capture::CapturedFrame ScriptedCapture::next_frame() {
  if (!started_) {
    ++host_.pulls_unstarted;
    throw Error("capture not started — call start() first");
  }
  return host_.answer(made_for_);
}

std::vector<proto::agent_event::Frame> TestPlatform::frames() const {
  std::vector<proto::agent_event::Frame> out;
  for (const auto& e : events) {
    if (const auto* f = std::get_if<proto::agent_event::Frame>(&e)) out.push_back(*f);
  }
  return out;
}

bool TestPlatform::send_event(proto::AgentEvent event) {
  if (outbound_capacity && events.size() >= *outbound_capacity) return false;
  events.push_back(std::move(event));
  return true;
}

bool TestPlatform::send_active_monitor(const std::optional<std::string>& monitor) {
  active_monitor_sent.push_back(monitor);
  return true;
}

std::unique_ptr<capture::Capture> TestPlatform::make_capture(const std::optional<std::string>& monitor) {
  const std::string what = "capture:" + monitor.value_or("primary");
  if (!make_fails.empty()) {
    const bool fail = make_fails.front();
    make_fails.pop_front();
    if (fail) throw Error("no back-end for " + what);
  }
  made.push_back(what);
  bool start_fail = false;
  if (!start_fails.empty()) {
    start_fail = start_fails.front();
    start_fails.pop_front();
  }
  return std::make_unique<ScriptedCapture>(*this, what, start_fail);
}

std::unique_ptr<capture::Capture> TestPlatform::make_secure_desktop_capture() {
  made.push_back("secure");
  const bool fails = secure_capture_failures > 0;
  if (fails) --secure_capture_failures;
  return std::make_unique<ScriptedCapture>(*this, "secure", fails);
}

bool TestPlatform::is_secure_input_desktop() {
  {
    std::lock_guard lock(desktop_reads_mutex_);
    desktop_read_threads_.push_back(std::this_thread::get_id());
  }
  return read_desktop();
}

std::vector<std::thread::id> TestPlatform::desktop_read_threads() const {
  std::lock_guard lock(desktop_reads_mutex_);
  return desktop_read_threads_;
}

std::optional<MonitorRect> TestPlatform::monitor_rect(const std::optional<std::string>& monitor) {
  if (!monitor || *monitor == "\\\\.\\DISPLAY1") return kPrimaryRect;
  if (*monitor == "\\\\.\\DISPLAY2") return kSideRect;
  return std::nullopt;
}

proto::MonitorList TestPlatform::enumerate_monitors() {
  if (enumerate_fails) throw Error("no monitors");
  return monitors;
}

TestPlatform::~TestPlatform() {
  {
    std::lock_guard lock(pulled_mutex_);
    pulled_ = true;
  }
  pulled_changed_.notify_all();
  if (late_scan_.joinable()) late_scan_.join();
}

void TestPlatform::start_blackout_scanner(const std::atomic<bool>&, std::shared_ptr<capture::BlackoutCache> cache) {
  if (scanner_fails) throw Error("thread refused");
  log.push_back("scanner started");
  blackout_cache = std::move(cache);
  if (!first_scan_late) {
    store_first_scan();
    return;
  }
  late_scan_ = std::thread([this] {
    std::unique_lock lock(pulled_mutex_);
    pulled_changed_.wait_for(lock, std::chrono::seconds(10), [this] { return pulled_; });
    lock.unlock();
    // Long after the frame was handed over: a loop that does not wait for the scan has masked
    // and encoded it by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    store_first_scan();
  });
}

void TestPlatform::store_first_scan() {
  if (first_scan_fails) {
    blackout_cache->scan_failed();
    return;
  }
  std::vector<capture::BlackoutRect> rects;
  if (blackout) {
    rects.push_back({blackout->left, blackout->top, blackout->left + blackout->width, blackout->top + blackout->height});
  }
  capture::store_blackout_rects(*blackout_cache, std::move(rects), clock);
}

void TestPlatform::capture_started() {
  const auto rect = context_.active_monitor_rect->get();
  log.push_back(rect ? fmt::format("started with rect {}x{}", rect->width, rect->height) : "started without rect");
}

void TestPlatform::before_first_frame() {
  log.push_back(fmt::format("before first frame, {} frames queued", frames().size()));
}

void TestPlatform::sleep_for(std::chrono::milliseconds pause) {
  sleeps.push_back(pause);
  clock.advance(pause);
}

capture::CapturedFrame TestPlatform::answer(const std::string& made_for) {
  if (script.empty()) {
    context_.shutdown_flag.store(true);
    throw Error("test script ended", std::make_exception_ptr(capture::FrameQueueTimedOut()));
  }
  if (Step& front = script.front(); front.until) {
    const auto now = std::chrono::steady_clock::now();
    if (!front.until_deadline) front.until_deadline = now + kUntilLimit;
    if (!front.until() && now < *front.until_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      throw Error("frame wait", std::make_exception_ptr(capture::FrameQueueTimedOut()));
    }
  }
  Step step = std::move(script.front());
  script.pop_front();
  if (step.before) step.before(context_);
  log.push_back("pull:" + made_for);
  {
    std::lock_guard lock(pulled_mutex_);
    pulled_ = true;
  }
  pulled_changed_.notify_all();
  switch (step.kind) {
    case Step::Kind::Idle:
      throw Error("frame wait", std::make_exception_ptr(capture::FrameQueueTimedOut()));
    case Step::Kind::Dead:
      throw Error("frame wait", std::make_exception_ptr(capture::FrameQueueClosed()));
    case Step::Kind::Frame:
    case Step::Kind::Noise:
      break;
  }
  capture::CapturedFrame frame;
  frame.width = step.width;
  frame.height = step.height;
  frame.stride = step.stride != 0 ? step.stride : std::uint64_t{step.width} * 4;
  if (step.kind == Step::Kind::Noise) {
    frame.data.resize(frame.stride * frame.height);
    for (auto& b : frame.data) b = static_cast<std::uint8_t>(random());
  } else {
    frame.data = pattern_frame(frame.width, frame.height, frame.stride, static_cast<std::uint32_t>(frames_delivered));
  }
  ++frames_delivered;
  return frame;
}

}  // namespace brimvale::host_session::test
