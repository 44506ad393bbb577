#include "shell/desk_app_shell.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/log_variables.hpp"
#include "brimvale/runtime/runtime.hpp"
#include "brimvale/version.hpp"
#include "brimvale/webview2_guard/guard.hpp"
#include "lib/dispatch.hpp"
#include "lib/identity.hpp"
#include "lib/persisted_file.hpp"
#include "service_code/status_reflector.hpp"
#include "service_link/link_loop.hpp"
#include "shell/asset_server.hpp"
#include "shell/autostart.hpp"
#include "shell/shell_log.hpp"
#include "shell/single_instance.hpp"

namespace brimvale::desk {
namespace {

constexpr std::array<std::string_view, 6> kShellPhaseTexts{"connecting", "waiting", "paired",
                                                           "reconnecting", "idle", "error"};

std::string_view shell_phase_text(proto::CodeSessionPhase phase) {
  return kShellPhaseTexts.at(static_cast<std::size_t>(phase));
}

constexpr const char* kDeskLongAbout =
    "Launch-time overrides. Kept minimal on purpose \u2014 most config lives in the login UI + persisted state. "
    "This exists to let testers point a built binary at a different conductor without touching state.json or "
    "setting `GF_CONDUCTOR_URL` in the shell";
constexpr const char* kConductorHelp =
    "Override the conductor URL for this launch. Takes precedence over `GF_CONDUCTOR_URL`, persisted state, and "
    "the compile-time default. Does NOT get persisted \u2014 the next launch without `--conductor` goes back to "
    "whatever was saved on login.\n\n"
    "Example: brimvale-desk --conductor https://conductor.staging.brimvale.example";
constexpr const char* kTrayHelp =
    "Start hidden in the system tray instead of showing the window. The logon autostart entry written by "
    "`register_autostart` uses it, so the app parks silently in the tray after every logon; a launch without "
    "`--tray` shows the window normally";

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it.
template <class F>
void run_on_context_thread(F&& build) {
  struct Job {
    F* build;
    std::exception_ptr failure;
  } job{&build, nullptr};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw Error("context thread: attributes");
  pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  pthread_t thread{};
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        try {
          (*j->build)();
        } catch (...) {
          j->failure = std::current_exception();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw Error(fmt::format("create the context thread: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
}

std::shared_ptr<rolling_log::RollingLogWriter> open_desk_log(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // Appended to for ever: the desk never truncates or rotates its log.
  constexpr rolling_log::Limits kNeverRotate{std::numeric_limits<std::uint64_t>::max(),
                                             std::numeric_limits<std::size_t>::max(),
                                             std::chrono::nanoseconds::max()};
  try {
    return log::open_rolling_log(path, rolling_log::base_name_of(path), kNeverRotate);
  } catch (const std::exception&) {
    return nullptr;  // standard output alone; the failure itself is not reported
  }
}

}  // namespace

DeskCliOutcome parse_desk_cli(const std::vector<std::string>& args) {
  CLI::App app("Brimvale host (GUI)", std::string(kDeskProgramName));
  app.footer(kDeskLongAbout);
  DeskCli cli;
  std::string conductor;
  auto* conductor_opt = app.add_option("--conductor", conductor, kConductorHelp)->option_text("URL");
  app.add_flag("--tray", cli.tray, kTrayHelp);
  app.set_version_flag("-V,--version", fmt::format("{} {}", kDeskProgramName, kProductVersion));
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();  // the program name
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\n" << app.help();
    return {std::nullopt, kExitUsage};
  }
  if (conductor_opt->count() > 0) cli.conductor = conductor;
  return {std::move(cli), 0};
}

std::filesystem::path desk_log_path(const platform::Host& host) {
  std::filesystem::path base;
  if (auto local = host.environment().get("LOCALAPPDATA"); local && !local->empty()) {
    base = *local;
  } else {
    // The stand-in of "C:\ProgramData".
    base = host.folders().program_data.value_or(platform::kDefaultProgramDataDir);
  }
  return base / platform::kProductFolderName / kLogFileName;
}

platform::Environment desk_environment(platform::Environment environment, const DeskCli& cli) {
  if (cli.conductor) environment.set(kConductorUrlEnvVar, *cli.conductor);
  return environment;
}

shell::RgbaImage default_icon_of(const AssetTable& assets) {
  const auto favicon = serve_asset(assets, "/favicon.png");
  if (!favicon || favicon->path != "/favicon.png") throw Error("default window icon: no /favicon.png");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(favicon->bytes.data()),
                                               favicon->bytes.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  if (!written) {
    const std::string why = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
    throw Error("default window icon: " + why);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  shell::RgbaImage image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.pixels.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.pixels.insert(image.pixels.end(), row, row + static_cast<std::ptrdiff_t>(image.width) * 4);
  }
  g_object_unref(rgba);
  return image;
}

namespace {

GdkPixbuf* pixbuf_of(const shell::RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The commands reach the app through this: the app owns their context, so a strong reference
// back would keep both alive for ever.
class WeakShell final : public DeskShell {
 public:
  explicit WeakShell(std::weak_ptr<ShellApp> app) : app_(std::move(app)) {}
  void emit(std::string_view event, const std::string& payload) override {
    if (auto app = app_.lock()) app->emit(event, payload);
  }
  void update_connected_indicator(const SessionSnapshot& snapshot) override {
    if (auto app = app_.lock()) app->update_connected_indicator(snapshot);
  }

 private:
  std::weak_ptr<ShellApp> app_;
};

}  // namespace

ShellApp::ShellApp(Parts parts) : parts_(std::move(parts)) {
  parts_.windows->set_close_handler([this](std::string_view label) { return on_close_request(label); });
  parts_.windows->set_command_handler([this](std::string_view, std::string_view name, std::string_view args,
                                             std::shared_ptr<CommandResponder> responder) {
    if (!context_) {
      responder->reject(json::to_json(fmt::format("Command {} not found", name)));
      return;
    }
    bridge_invoke(*context_, name, args, std::move(responder));
  });
  parts_.windows->set_url_opener([](const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      const std::string why = error != nullptr ? error->message : "unknown";
      if (error != nullptr) g_error_free(error);
      throw Error("open " + log::url_for_log(url) + ": " + why);
    }
  });
  if (parts_.default_icon) {
    GdkPixbuf* icon = pixbuf_of(*parts_.default_icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
}

ShellApp::~ShellApp() {
  if (watch_source_ != 0) g_source_remove(watch_source_);
}

void ShellApp::create_main_window() {
  WindowSpec spec;
  spec.label = std::string(kMainLabel);
  spec.url = "/";
  spec.title = std::string(kProductName);
  spec.width = kMainWidth;
  spec.height = kMainHeight;
  spec.min_size = std::pair(kMainMinWidth, kMainMinHeight);
  parts_.windows->create_window(spec);
}

void ShellApp::setup_app(bool tray) {
  // Tray.
  try {
    if (!parts_.with_tray) throw Error("no tray in this shell");
    if (!parts_.default_icon) throw Error("default window icon");
    shell::TrayHandlers handlers;
    handlers.show = [this] { show_main_window(); };
    handlers.hide = [this] { parts_.windows->hide(kMainLabel); };
    handlers.quit = [this] { request_exit(); };
    handlers.toggle = [this] { toggle_main_window(); };
    tray_ = shell::Tray::create(shell::kTrayId, *parts_.default_icon, std::string(kProductName), std::move(handlers),
                                parts_.private_dir);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kShellLogTarget, "tray install failed; running without tray", log::error_field("error", e));
  }

  // Autostart.
  if (auto failure = shell::register_autostart(shell::AutostartPaths::from_environment(parts_.host->environment()))) {
    BV_LOG_WARN(kShellLogTarget, "autostart registration failed; continuing", log::field("error", *failure));
  }

  if (tray && parts_.windows->hide(kMainLabel)) {
    BV_LOG_INFO(kShellLogTarget, "--tray launch; main window hidden to system tray");
  }

  // Persisted state and the last session event cell.
  const auto folders = DeskFolders::of(parts_.host->folders());
  Persisted loaded;
  try {
    loaded = load_persisted(folders);
  } catch (const std::exception& e) {
    BV_LOG_WARN(kShellLogTarget, "couldn't load persisted state; starting fresh", log::error_field("error", e));
  }
  auto context = std::make_unique<DeskContext>();
  context->app_state = std::make_shared<AppState>(folders, std::move(loaded));
  context->session_state = std::make_shared<LastSessionEvent>();
  context->executor = parts_.runtime->executor();
  context->pool = &parts_.runtime->blocking_pool();
  context->machine_guid = platform::MachineGuidSource{parts_.host->registry()};
  context->environment = parts_.host->environment();
  context->shell = std::make_shared<WeakShell>(weak_from_this());
  context->ui_pipe = UiPipeAddress::of_process(parts_.host->pipes());
  context_ = std::move(context);

  // The link's tasks and the display watcher: never awaited.
  const DeskApp app{UiPipeAddress::of_process(parts_.host->pipes()), shared_from_this()};
  // Detached: the link runs for the app's life and ends with its runtime.
  boost::asio::co_spawn(parts_.runtime->executor(), service_link_loop(app), boost::asio::detached);
  // Detached: the reflector too.
  boost::asio::co_spawn(parts_.runtime->executor(), status_reflector(app), boost::asio::detached);
  watch_.emplace(parts_.windows->primary_monitor());
  watch_source_ = g_timeout_add(
      kDisplayWatchIntervalMs,
      [](gpointer data) -> gboolean {
        static_cast<ShellApp*>(data)->watch_display();
        return G_SOURCE_CONTINUE;
      },
      this);

  update_connected_indicator(idle_session_snapshot());
}

void ShellApp::show_main_window() {
  parts_.windows->show(kMainLabel);
  parts_.windows->focus(kMainLabel);
  parts_.windows->unminimize(kMainLabel);
}

void ShellApp::toggle_main_window() {
  if (!parts_.windows->exists(kMainLabel)) return;
  if (parts_.windows->is_visible(kMainLabel)) {
    parts_.windows->hide(kMainLabel);
  } else {
    show_main_window();
  }
}

void ShellApp::on_second_instance(const std::vector<std::string>& argv, const std::string&) {
  for (const auto& arg : argv) {
    if (arg == "--tray") {
      BV_LOG_INFO(kShellLogTarget, "second brimvale-desk launch with --tray; ignoring (autostart double-fire)");
      return;
    }
  }
  BV_LOG_INFO(kShellLogTarget, "second brimvale-desk launch detected; surfacing existing window");
  show_main_window();
}

void ShellApp::request_exit() { gtk_main_quit(); }

bool ShellApp::on_close_request(std::string_view) {
  if (!parts_.windows->exists(kMainLabel)) return false;
  parts_.windows->hide(kMainLabel);
  return true;
}

void ShellApp::emit(std::string_view event, const std::string& payload) {
  parts_.main->post([self = weak_from_this(), event = std::string(event), payload] {
    if (auto app = self.lock()) app->parts_.windows->emit_all(event, payload);
  });
}

void ShellApp::update_connected_indicator(const SessionSnapshot& snapshot) {
  // Every caller's update runs whole on the main loop, in the order of the calls: the last
  // snapshot wins everywhere (cell, tray, window, pages).
  parts_.main->run_and_wait([this, &snapshot] { update_on_main(snapshot); });
}

void ShellApp::update_on_main(const SessionSnapshot& snapshot) {
  const bool paired = snapshot.status == proto::CodeSessionPhase::Paired;
  const auto status = shell_phase_text(snapshot.status);
  if (context_) context_->session_state->record(snapshot);

  if (tray_ && parts_.default_icon) {
    if (paired) {
      // From the untouched icon every time, so repeated updates do not darken it.
      tray_->set_icon(shell::tint_connected(*parts_.default_icon));
      tray_->set_tooltip(kConnectedTooltip);
    } else {
      tray_->set_icon(*parts_.default_icon);
      tray_->set_tooltip(kProductName);
    }
  }

  WindowHost& windows = *parts_.windows;
  const bool exists = windows.exists(kIndicatorLabel);
  BV_LOG_INFO(kShellLogTarget, "DIAG update_connected_indicator", log::display("status", status),
              log::field("paired", paired), log::field("window_exists", exists));

  if (paired) {
    if (!exists) {
      try {
        WindowSpec spec;
        spec.label = std::string(kIndicatorLabel);
        spec.url = indicator_url(snapshot);
        spec.title = std::string(kIndicatorTitle);
        spec.width = kIndicatorWidth;
        spec.height = kIndicatorHeight;
        const LogicalPoint at = indicator_position(windows.primary_monitor());
        spec.position = at;
        spec.resizable = false;
        spec.decorations = false;
        spec.always_on_top = true;
        spec.skip_taskbar = true;
        spec.bridge = BridgeAccess::ListenOnly;
        windows.create_window(spec);
        BV_LOG_INFO(kShellLogTarget, "connected-indicator: opened", log::field("x", at.x), log::field("y", at.y));
      } catch (const std::exception& e) {
        BV_LOG_WARN(kShellLogTarget, "connected-indicator: open failed", log::error_field("error", e));
      }
    }
  } else if (!exists) {
    BV_LOG_DEBUG(kShellLogTarget, "connected-indicator: no window to close", log::display("status", status));
  } else if (windows.destroy(kIndicatorLabel)) {
    BV_LOG_INFO(kShellLogTarget, "connected-indicator: destroyed", log::display("status", status));
  } else {
    BV_LOG_WARN(kShellLogTarget, "connected-indicator: destroy failed", log::field("error", "no such window"),
                log::display("status", status));
  }

  BV_LOG_INFO(kShellLogTarget, "DIAG emit session-event", log::display("status", status),
              log::field("has_code", snapshot.code.has_value()), log::field("has_password", snapshot.password.has_value()));
  windows.emit_all(kSessionEvent, serialize_session_snapshot(snapshot));
}

void ShellApp::watch_display() {
  WindowHost& windows = *parts_.windows;
  const auto monitor = windows.primary_monitor();
  if (!watch_ || !watch_->changed(monitor)) return;
  if (!windows.exists(kIndicatorLabel)) return;
  const LogicalPoint at = indicator_position(monitor);
  if (windows.move(kIndicatorLabel, at)) {
    BV_LOG_INFO(kShellLogTarget, "connected-indicator: repositioned after display change", log::field("x", at.x),
                log::field("y", at.y));
  } else {
    BV_LOG_WARN(kShellLogTarget, "connected-indicator: reposition failed", log::field("error", "no such window"));
  }
}

int run_app(const platform::Host& host, const DeskCli& cli, const std::vector<std::string>& args) {
  const platform::Environment& environment = host.environment();

  log::Outputs outputs;
  outputs.console = true;
  outputs.console_colour = log::Colour::Never;
  outputs.file = open_desk_log(desk_log_path(host));
  if (!log::install(log::Filter::from_variables(platform::log_variables(environment), "info"), std::move(outputs))) {
    std::cerr << "brimvale-desk: the log could not be installed\n";
    return kExitStartup;
  }

  webview2_guard::ensure_webview2_runtime(kInstallPolicyKey, host);

  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::cerr << "brimvale-desk: cannot open the display\n";
    return kExitStartup;
  }

  // The application context: the embedded frontend and the icon decoded from it.
  const AssetTable* assets = nullptr;
  std::optional<shell::RgbaImage> icon;
  try {
    run_on_context_thread([&] {
      assets = &embedded_asset_table();
      try {
        icon = default_icon_of(*assets);
      } catch (const std::exception& e) {
        BV_LOG_WARN(kShellLogTarget, "no default window icon", log::error_field("error", e));
      }
    });
  } catch (const std::exception& e) {
    std::cerr << "brimvale-desk: creating the application context failed: " << describe(e) << "\n";
    return kExitStartup;
  }

  auto main = std::make_shared<MainThread>();
  std::shared_ptr<ShellApp> app;

  // Single instance first: a second launch hands over here, before any window or tray icon.
  std::unique_ptr<shell::SingleInstance> instance;
  try {
    std::vector<char> cwd(4096);
    const std::string here = ::getcwd(cwd.data(), cwd.size()) != nullptr ? cwd.data() : "";
    instance = shell::SingleInstance::acquire(
        kAppIdentifier, environment.raw("XDG_RUNTIME_DIR"), args, here, [&app](std::vector<std::string> second_argv, std::string second_cwd) {
          if (app) app->on_second_instance(second_argv, second_cwd);
        });
    if (!instance) return 0;
  } catch (const std::exception& e) {
    BV_LOG_WARN(kShellLogTarget, "single instance unavailable; running on", log::error_field("error", e));
  }

  const auto local = host.folders().local_app_data.value_or(std::filesystem::path(g_get_tmp_dir()) / "brimvale-desk");
  const auto private_dir = local / kAppIdentifier;
  int code = 0;
  {
    runtime::Runtime rt(4);
    try {
      auto windows = std::make_shared<WindowHost>(
          main, WindowHost::Options{assets, private_dir / "webview", std::string(kProductVersion)});
      app = std::make_shared<ShellApp>(ShellApp::Parts{main, windows, &host, &rt, icon, private_dir / "tray"});
      app->create_main_window();
    } catch (const std::exception& e) {
      std::cerr << "brimvale-desk: the shell could not be built: " << describe(e) << "\n";
      return kExitStartup;
    }
    app->setup_app(cli.tray);
    gtk_main();
    main->close();
  }
  app.reset();
  return code;
}

}  // namespace brimvale::desk
