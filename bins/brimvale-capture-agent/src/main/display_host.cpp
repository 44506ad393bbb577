#include "main/display_host.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "audio/audio_worker.hpp"
#include "brimvale/audio/pulse_loopback.hpp"
#include "brimvale/base/error.hpp"
#include "brimvale/capture/desktop.hpp"
#include "brimvale/capture/monitors.hpp"
#include "brimvale/capture/select.hpp"
#include "brimvale/capture/window_scan.hpp"
#include "brimvale/host_session/blackout_mask.hpp"
#include "brimvale/host_session/capture_loop.hpp"
#include "brimvale/host_session/cursor_loop.hpp"
#include "brimvale/host_session/os_info.hpp"
#include "brimvale/input/input_loop.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/display_settings.hpp"
#include "brimvale/platform/input_blocking.hpp"
#include "main/log_target.hpp"

namespace brimvale::capture_agent {

namespace {

// What the capture back-ends are given when the session has no display.
constexpr const char* kNoDisplayName = "<no display>";

input::ScreenRect screen_rect_of(const capture::MonitorPlacement& m) {
  return input::ScreenRect{m.x, m.y, m.x + static_cast<std::int32_t>(m.width),
                           m.y + static_cast<std::int32_t>(m.height)};
}

// The capture loop's outputs: frames and announcements onto the agent's event queue (waiting
// for room), the shown monitor onto the input thread's queue (never waiting).
class QueueOutputs final : public host_session::CaptureLoopOutputs {
 public:
  QueueOutputs(EventSender events, InputSender input) : events_(std::move(events)), input_(std::move(input)) {}

  bool send_event(proto::AgentEvent event) override { return blocking_send(events_, std::move(event)); }
  bool send_active_monitor(const std::optional<std::string>& monitor) override {
    return input_.try_send(InputItem(input::input_command::SetActiveMonitor{monitor})) == runtime::TrySend::Sent;
  }

 private:
  EventSender events_;
  InputSender input_;
};

}  // namespace

// What the capture loop asks of the host, on the display of a DisplayHost.
class DisplayCapturePlatform final : public host_session::CaptureLoopPlatform {
 public:
  DisplayCapturePlatform(DisplayHost& host, std::shared_ptr<AgentCells> cells, const std::atomic<bool>& show_host_cursor,
                         const platform::Clock& clock)
      : host_(host), cells_(std::move(cells)) {
    // An empty name would mean the process's DISPLAY: name one that cannot be opened instead.
    context_.display = host.options_.display.value_or(kNoDisplayName);
    context_.show_host_cursor = &show_host_cursor;
    context_.clock = &clock;
  }

  std::unique_ptr<capture::Capture> make_capture(const std::optional<std::string>& monitor) override {
    if (host_.options_.idd_enabled && host_.options_.idd_enabled()) return capture::make_capture(context_, monitor);
    return capture::make_capture_broker(context_, monitor);
  }
  std::unique_ptr<capture::Capture> make_secure_desktop_capture() override {
    return capture::make_bitblt_capture(context_);
  }
  bool is_secure_input_desktop() override {
    const auto name = host_.options_.input_desktop_name();
    return capture::is_secure_input_desktop(name ? std::optional<std::string_view>(*name) : std::nullopt);
  }
  std::optional<host_session::MonitorRect> monitor_rect(const std::optional<std::string>& monitor) override {
    host_.refresh_layout();
    const auto layout = host_.layout_->load();
    const auto area = monitor ? layout.find(*monitor) : layout.primary();
    if (!area) return std::nullopt;
    return host_session::MonitorRect{area->left, area->top, area->right - area->left, area->bottom - area->top};
  }
  proto::HostInfo detect_host_info() override {
    const auto& registry = host_.options_.registry;
    return host_session::detect_host_info({registry ? &*registry : nullptr});
  }
  proto::MonitorList enumerate_monitors() override { return proto::MonitorList{host_.enumerate_monitors()}; }
  // The pointer stays where it is on X, and the next frame shows it; nothing to refresh.
  void refresh_cursor_position() override {}
  // `shutdown` is the agent's flag in cells_, which the scanner thread keeps alive.
  void start_blackout_scanner(const std::atomic<bool>&, std::shared_ptr<capture::BlackoutCache> cache) override {
    host_.start_blackout_scanner(cells_, std::move(cache));
  }
  void sleep_for(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
  // The cursor loop starts now that the rectangle is known, beside the first pull and encode;
  // its first pass goes out before the first picture.
  void capture_started() override { cells_->capture_demand.capture_started(); }
  void before_first_frame() override { cells_->capture_demand.wait_cursor_pass(kCursorFirstPassWait); }

 private:
  DisplayHost& host_;
  std::shared_ptr<AgentCells> cells_;
  capture::CaptureContext context_;
};

DisplayHost::DisplayHost(DisplayHostOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = std::make_shared<platform::SystemClock>();
  if (!options_.blackout_scan_pause) {
    options_.blackout_scan_pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  }
  HostControlParts parts = options_.controls;
  if (!parts.commands) {
    parts.commands = std::make_shared<platform::SystemCommandRunner>(platform::Environment{});
  }
  if (!parts.display_settings) {
    if (options_.display) {
      // The wallpaper follows the desktop the session runs now, not the agent's environment.
      parts.display_settings =
          platform::make_x_display_settings(*options_.display, *parts.commands, parts.session_desktop);
    } else {
      parts.display_settings = std::make_shared<platform::InMemoryDisplaySettings>();
    }
  }
  if (!parts.input_blocker) {
    parts.input_blocker =
        platform::make_x_input_blocker(options_.display.value_or(kNoDisplayName), options_.input_restore_watch);
  }
  commands_ = options_.system_commands ? options_.system_commands : parts.commands;
  user_commands_ = parts.commands;
  controls_ = std::make_unique<HostControls>(std::move(parts));
  if (options_.display) nudger_ = std::make_unique<PointerNudger>(*options_.display);
}

DisplayHost::~DisplayHost() {
  for (auto& thread : scanner_threads_) thread.join();
}

void DisplayHost::apply_blackout_lists(const std::optional<std::string>& window_classes,
                                       const std::optional<std::string>& title_patterns) {
  capture::apply_blackout_lists(*blackout_config_, window_classes, title_patterns);
}

void DisplayHost::blackout_worker(BlackoutReceiver commands, std::promise<std::uint32_t> reply) {
  auto wake = std::make_shared<blackout::WakeSignal>();
  const auto id = static_cast<std::uint32_t>(::gettid());
  {
    std::lock_guard lock(blackout_mutex_);
    blackout_wakes_[id] = wake;
  }
  blackout::run_blackout_worker(options_.display.value_or(kNoDisplayName), std::move(commands), std::move(reply),
                                *wake);
  std::lock_guard lock(blackout_mutex_);
  blackout_wakes_.erase(id);
}

void DisplayHost::wake_blackout_worker(std::uint32_t thread_id) noexcept {
  std::lock_guard lock(blackout_mutex_);
  const auto it = blackout_wakes_.find(thread_id);
  if (it != blackout_wakes_.end()) it->second->wake();
}

void DisplayHost::start_blackout_scanner(std::shared_ptr<AgentCells> cells,
                                         std::shared_ptr<capture::BlackoutCache> cache) {
  // The first scan runs on the thread, beside the back-end's start: the capture loop's first
  // frame waits for it (or for its failure, which leaves frames masked whole until a scan
  // succeeds).
  auto body = [cells = std::move(cells), cache = std::move(cache), config = blackout_config_,
               display = options_.display.value_or(kNoDisplayName), clock = options_.clock,
               pause = options_.blackout_scan_pause]() mutable {
    // Connected on the first scan, and again after a scan that lost the connection.
    std::shared_ptr<capture::WindowScanner> scanner;
    host_session::BlackoutScannerHooks hooks;
    hooks.scan = [&] {
      if (!scanner) scanner = std::make_shared<capture::WindowScanner>(display);
      try {
        return capture::scan_blackout_windows(*scanner, *config);
      } catch (...) {
        scanner.reset();
        throw;
      }
    };
    hooks.sleep_for = pause;
    host_session::run_blackout_scanner(cells->capture_demand.capture_over(), *cache, hooks, *clock);
  };
  auto thread = NamedThread::spawn("gf-blackout-scanner", std::move(body), "create thread");
  std::lock_guard lock(blackout_mutex_);
  scanner_threads_.push_back(std::move(thread));
}

void DisplayHost::run_cursor_loop(EventSender events, std::shared_ptr<AgentCells> cells,
                                  std::shared_ptr<ProcessFlags> process) {
  // After the capture loop's start: the first pass then knows the captured monitor.
  if (!cells->capture_demand.wait_capture_started()) return;
  const auto platform =
      make_display_cursor_platform(options_.display.value_or(kNoDisplayName), *options_.clock,
                                   [cells] { cells->capture_demand.cursor_pass_done(); });
  const host_session::CursorEventSend send = [&events](proto::AgentEvent event) {
    return blocking_send(events, std::move(event));
  };
  host_session::run_cursor_loop(send,
                                host_session::CursorLoopShared{&cells->capture.shutdown_flag,
                                                               cells->capture.active_monitor_rect.get(),
                                                               &process->show_host_cursor},
                                *platform);
}

void DisplayHost::nudge_cursor() noexcept {
  if (nudger_) nudger_->nudge();
}

PendingLock DisplayHost::lock_workstation() {
  if (options_.sessions == nullptr) return AgentHost::lock_workstation();
  const platform::SessionTable* sessions = options_.sessions;
  const platform::SessionId console = sessions->active_console_session();
  if (console == platform::kNoConsoleSession) throw Error("LockWorkStation: no console session to lock");
  const std::string name = platform::request_session_lock(*sessions, *commands_, console);
  PendingLock pending;
  pending.check = [sessions, user = user_commands_, console]() -> std::optional<std::string> {
    const auto sign = platform::session_lock_sign(*sessions, *user, console);
    if (!sign) return std::nullopt;
    return std::string(platform::session_lock_sign_name(*sign));
  };
  pending.confirm_within = options_.lock_confirm_timeout;
  pending.poll_interval = options_.lock_poll_interval;
  pending.timeout_error = platform::session_lock_timeout_text(name, options_.lock_confirm_timeout);
  return pending;
}

void DisplayHost::set_input_disabled(bool disabled) { controls_->set_input_disabled(disabled); }

void DisplayHost::set_wallpaper_removed(bool removed) { controls_->set_wallpaper_removed(removed); }

std::pair<std::uint32_t, std::uint32_t> DisplayHost::set_display_resolution(const std::optional<std::string>& monitor_id,
                                                                            std::uint32_t width, std::uint32_t height) {
  return controls_->set_display_resolution(monitor_id, width, height);
}

void DisplayHost::restore_display_modes(const std::optional<std::string>&, bool) {
  controls_->restore_display_modes();
}

void DisplayHost::open_system_panel(proto::SystemPanel panel) { controls_->open_system_panel(panel); }

void DisplayHost::refresh_layout() noexcept {
  try {
    std::vector<input::MonitorArea> areas;
    if (!options_.display) return;
    for (const auto& m : capture::monitor_placements(*options_.display)) {
      areas.push_back({m.id, screen_rect_of(m), m.is_primary});
    }
    layout_->store(input::DisplayLayout::of_monitors(std::move(areas)));
  } catch (const std::exception& e) {
    BV_LOG_DEBUG(kAgentLogTarget, "monitor layout not refreshed", log::error_field("error", e));
  }
}

std::vector<proto::MonitorInfo> DisplayHost::enumerate_monitors() {
  if (!options_.display) throw Error("Monitor::enumerate: the session has no X display");
  auto monitors = capture::enumerate_monitors(*options_.display);
  refresh_layout();
  return monitors;
}

void DisplayHost::run_input_loop(InputReceiver items) {
  input::InputPlatform platform;
  platform.display = options_.display;
  platform.layout = layout_;
  platform.clock = options_.clock;
  input::run_input_loop(std::move(items), std::move(platform));
}

void DisplayHost::run_capture_loop(CaptureCells cells, EventSender events, InputSender input) {
  QueueOutputs outputs(std::move(events), std::move(input));
  DisplayCapturePlatform platform(*this, cells.cells, cells.process->show_host_cursor, *options_.clock);
  host_session::run_capture_loop(cells.cells->capture, outputs, platform, *options_.clock);
}

std::unique_ptr<brimvale::audio::AudioSource> DisplayHost::open_audio_source() const {
  // A server named for the agent itself wins; else the console user's, looked up at each
  // open, so that a user who logs on later is heard without a new agent.
  std::optional<brimvale::audio::SoundServer> server;
  if (options_.pulse_server) {
    server = brimvale::audio::SoundServer{*options_.pulse_server};
  } else if (options_.sessions != nullptr) {
    // None, or unreadable now: libpulse's own choice, and the next open looks again.
    if (const auto session = platform::console_session(*options_.sessions)) {
      server = brimvale::audio::session_sound_server(*session);
    }
  }
  return brimvale::audio::open_pulse_loopback(server, options_.clock);
}

void DisplayHost::audio_worker(EventSender packets, std::shared_ptr<AgentCells> cells) {
  audio::audio_worker(std::move(packets), cells->audio_capture_flag, cells->capture.shutdown_flag,
                      audio::AudioWorkerHooks{.open_source = [this] { return open_audio_source(); },
                                              .wait = [&wake = cells->stop_wake](std::chrono::milliseconds pause) {
                                                wake.pause(pause);
                                              },
                                              .wait_switch = [&wake = cells->stop_wake, &on = cells->audio_capture_flag] {
                                                wake.wait_until([&on] { return on.load(); });
                                              }});
}

}  // namespace brimvale::capture_agent
