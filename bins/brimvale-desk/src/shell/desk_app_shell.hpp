#pragma once
// The desk app's shell: start-up (run_app), the set-up step, the tray and window handlers, the
// second-instance callback and the connected indicator. ShellApp is the application handle
// the service link's tasks and the commands reach the windows through.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/platform/host.hpp"
#include "lib/desk_context.hpp"
#include "service_link/desk_app.hpp"
#include "shell/tray.hpp"
#include "shell/window_host.hpp"

namespace brimvale::runtime {
class Runtime;
}

namespace brimvale::desk {

inline constexpr std::string_view kDeskProgramName = "brimvale-desk";
inline constexpr std::string_view kProductName = "Brimvale Host";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kConnectedTooltip = "Brimvale Host \u2014 viewer connected";
inline constexpr std::string_view kSessionEvent = "session-event";
inline constexpr std::string_view kInstallPolicyKey = "Software\\Brimvale\\Install";
inline constexpr std::string_view kLogFileName = "brimvale-desk.log";
inline constexpr int kMainWidth = 480;
inline constexpr int kMainHeight = 520;
inline constexpr int kMainMinWidth = 360;
inline constexpr int kMainMinHeight = 420;
inline constexpr unsigned kDisplayWatchIntervalMs = 500;
inline constexpr std::size_t kContextThreadStackBytes = 8u << 20;

inline constexpr int kExitUsage = 2;
inline constexpr int kExitStartup = 101;

struct DeskCli {
  std::optional<std::string> conductor;
  bool tray = false;
};

// The command line (program name first). nullopt with the exit code when the program ends
// here: 0 after --help or --version (printed on standard output), 2 after an error (message
// and usage on standard error).
struct DeskCliOutcome {
  std::optional<DeskCli> cli;
  int exit_code = 0;
};
DeskCliOutcome parse_desk_cli(const std::vector<std::string>& args);

// The log file: LOCALAPPDATA of `host`'s environment (when set), else its program-data
// folder, then Brimvale/brimvale-desk.log.
std::filesystem::path desk_log_path(const platform::Host& host);

// The environment the program's Host is built from: the process's `environment` with the
// command line's settings (--conductor stands for GF_CONDUCTOR_URL).
platform::Environment desk_environment(platform::Environment environment, const DeskCli& cli);

// The default window icon decoded from the frontend's /favicon.png. Throws Error.
shell::RgbaImage default_icon_of(const AssetTable& assets);

// The whole program on `host`, which its main built (from desk_environment), for the parsed
// command line `cli` of `args` (program name first): returns its exit code (or ends the
// process itself, as the runtime guard and Quit do). `host` outlives the process's last task.
int run_app(const platform::Host& host, const DeskCli& cli, const std::vector<std::string>& args);

class ShellApp final : public DeskShell, public std::enable_shared_from_this<ShellApp> {
 public:
  struct Parts {
    std::shared_ptr<MainThread> main;
    std::shared_ptr<WindowHost> windows;
    const platform::Host* host = nullptr;         // outlives the app
    runtime::Runtime* runtime = nullptr;          // outlives every call into the app
    std::optional<shell::RgbaImage> default_icon;  // none: no tray
    std::filesystem::path private_dir;            // the tray's icon files
    bool with_tray = true;                        // tests without a session bus leave it off
  };
  explicit ShellApp(Parts parts);
  ~ShellApp() override;

  // Main thread: the main window of the app's window definition.
  void create_main_window();
  // Main thread, once: tray, autostart, --tray hiding, persisted state, the link's tasks and
  // the display watcher, the idle snapshot.
  void setup_app(bool tray);
  void show_main_window();
  void on_second_instance(const std::vector<std::string>& argv, const std::string& cwd);
  // Main thread: the menu's "quit"; the main loop ends and run_app returns 0.
  void request_exit();

  // DeskShell; any thread.
  void emit(std::string_view event, const std::string& payload) override;
  void update_connected_indicator(const SessionSnapshot& snapshot) override;

  WindowHost& windows() { return *parts_.windows; }
  // The commands' context once set-up has run; nullptr before.
  const DeskContext* context() const { return context_.get(); }

 private:
  void update_on_main(const SessionSnapshot& snapshot);
  void toggle_main_window();
  bool on_close_request(std::string_view label);
  void watch_display();

  Parts parts_;
  std::unique_ptr<shell::Tray> tray_;
  std::unique_ptr<DeskContext> context_;
  std::optional<DisplayWatch> watch_;
  unsigned watch_source_ = 0;
};

}  // namespace brimvale::desk
