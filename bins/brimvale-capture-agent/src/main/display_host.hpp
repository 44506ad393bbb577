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
#include <filesystem>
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
#include "brimvale/platform/clipboard.hpp"
#include "brimvale/platform/clock.hpp"
#include "brimvale/platform/registry.hpp"
#include "brimvale/platform/sessions.hpp"
#include "main/agent_host.hpp"
#include "main/clipboard_monitor.hpp"
#include "main/named_thread.hpp"
#include "path_check/path_check.hpp"
#include "main/cursor_routines.hpp"
#include "main/host_controls.hpp"

namespace brimvale::audio {
class AudioSource;
}

namespace brimvale::capture_agent {

struct DisplayHostOptions {
  // The session's X display (as DISPLAY names it); none: the session has no display, so
  // capture fails and input goes to a recording sink.
  std::optional<std::string> display;
  // The session's desktop as XDG_CURRENT_DESKTOP names it ("GNOME", "KDE", "XFCE"), which keeps
  // the wallpaper; none: a bare X session, whose root window shows it.
  std::optional<std::string> desktop;
  // The name of the input desktop ("Default", or "Winlogon" while the session is at its
  // greeter or locked); none: it could not be named. Called on the encode thread. The agent's
  // follows the console session in the machine's session table (agent_display_host_options).
  std::function<std::optional<std::string>()> input_desktop_name = [] { return std::string("Default"); };
  // The sessions whose console session the workstation lock locks (through logind, with
  // `system_commands`); null: the lock is not available. Must outlive the host.
  const platform::SessionTable* sessions = nullptr;
  // The agent's own runner of system commands (loginctl); null: the controls' runner.
  std::shared_ptr<platform::CommandRunner> system_commands;
  // How long a lock waits for the session's screen locker to cover it.
  std::chrono::milliseconds lock_confirm_timeout = platform::kSessionLockConfirmTimeout;
  // The monotonic clock of the loop's desktop checks and of the input thread; null: the
  // system clock.
  std::shared_ptr<const platform::Clock> clock;
  // The blackout scanner's pause between two window scans (called on its thread); null: a
  // real sleep. Lets a test see each scan end.
  std::function<void(std::chrono::milliseconds)> blackout_scan_pause;
  // The file-operation safe root and the process's flags (file_transfer_unrestricted), which
  // hold the viewer's clipboard file lists; none: every such path is refused while restricted.
  std::shared_ptr<path_check::SafeRoot> safe_root;
  std::shared_ptr<const ProcessFlags> process;
  // The PulseAudio server whose default sink is captured ("unix:/path"); none: the console
  // user's (audio::session_sound_server of `sessions`' console session), else libpulse's own.
  std::optional<std::string> pulse_server;
  // Where the host information's version values are read; none: no registry (os-release).
  std::optional<platform::Registry> registry;
  // What the host-control actions reach; an empty member: the X stand-in of `display` (the
  // in-memory record when there is no display) and the system's command runner over an empty
  // environment. The agent's runner of the programs it starts for a viewer (panels, wallpaper
  // commands) runs them as the console user in that session (agent_display_host_options).
  HostControlParts controls;
  // The program run as the watch that gives local input back should the agent end while it
  // blocks it (the agent's own, whose main runs the watch); empty: no watch.
  std::filesystem::path input_restore_watch;
  // Whether the shared-section capture path is on (the program's, capture::idd_enabled of its
  // Host; agent_display_host_options). Called on the encode thread. Empty: off.
  std::function<bool()> idd_enabled;
};

class DisplayHost : public AgentHost {
 public:
  explicit DisplayHost(DisplayHostOptions options);

  // The RandR monitors of the display; also refreshes the layout the input thread maps onto.
  std::vector<proto::MonitorInfo> enumerate_monitors() override;
  // Injects through XTest on the display (a recording sink when no display is named at all).
  void run_input_loop(InputReceiver items) override;
  void run_capture_loop(CaptureCells cells, EventSender events, InputSender input) override;
  // Captures the default sink's monitor (audio/audio_worker.hpp).
  void audio_worker(EventSender packets, std::shared_ptr<AgentCells> cells) override;
  // The CLIPBOARD selection of the display (display_host_clipboard.cpp).
  void set_host_clipboard_text(std::string text, AgentCells& cells) override;
  void set_host_clipboard_image(Bytes png, AgentCells& cells) override;
  void set_host_clipboard_files(std::vector<std::string> paths, AgentCells& cells) override;
  void clipboard_monitor(EventSender events, std::shared_ptr<AgentCells> cells) override;
  // The XFixes cursor on the display (the default shape alone when there is none).
  void run_cursor_loop(EventSender events, std::shared_ptr<AgentCells> cells,
                       std::shared_ptr<ProcessFlags> process) override;
  void nudge_cursor() noexcept override;

  // Locks the console session through logind; an Error unless its screen locker covered it.
  void lock_workstation() override;
  // Host control over the display's settings, input devices and the command runner.
  void set_input_disabled(bool disabled) override;
  void set_wallpaper_removed(bool removed) override;
  std::pair<std::uint32_t, std::uint32_t> set_display_resolution(const std::optional<std::string>& monitor_id,
                                                                 std::uint32_t width, std::uint32_t height) override;
  // Every display changed during the run, whatever is selected now.
  void restore_display_modes(const std::optional<std::string>& selected_monitor, bool changed) override;
  void open_system_panel(proto::SystemPanel panel) override;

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
  // The loopback of the sound server the agent captures (see DisplayHostOptions::pulse_server).
  std::unique_ptr<brimvale::audio::AudioSource> open_audio_source() const;

  friend class DisplayCapturePlatform;
  // Reads the monitors' placements into the layout; a failure leaves the layout as it was.
  void refresh_layout() noexcept;

  // Starts "gf-blackout-scanner" for a capture loop run (see CaptureLoopPlatform).
  void start_blackout_scanner(std::shared_ptr<AgentCells> cells, std::shared_ptr<capture::BlackoutCache> cache);

  DisplayHostOptions options_;
  std::unique_ptr<HostControls> controls_;
  std::shared_ptr<platform::CommandRunner> commands_;  // system commands (the lock)
  std::unique_ptr<PointerNudger> nudger_;  // null without a display
  std::shared_ptr<input::DisplayLayoutCell> layout_ = std::make_shared<input::DisplayLayoutCell>();
  std::shared_ptr<capture::BlackoutConfig> blackout_config_ = std::make_shared<capture::BlackoutConfig>();
  std::mutex blackout_mutex_;
  // The running blackout worker's wake signal, by its thread id.
  std::map<std::uint32_t, std::shared_ptr<blackout::WakeSignal>> blackout_wakes_;
  std::vector<NamedThread> scanner_threads_;
  std::shared_ptr<platform::Clipboard> clipboard_ = make_agent_clipboard(options_.display);
};

}  // namespace brimvale::capture_agent
