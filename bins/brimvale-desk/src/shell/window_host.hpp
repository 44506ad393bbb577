#pragma once
// The desk's windows: GTK top-level windows, each holding one WebKit web view of the app
// origin brimvale://localhost/, found by label. The host serves the embedded assets on that
// origin, puts the page bridge (window.brimvaleDesk) into every page and keeps every window on
// the app origin. Every member runs on the GTK main thread only; other threads go through
// MainThread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asset_table.hpp"
#include "lib/dispatch.hpp"
#include "shell/indicator_layout.hpp"
#include "shell/main_thread.hpp"

using GtkWidget = struct _GtkWidget;

namespace brimvale::desk {

// What a window's pages may reach through window.brimvaleDesk.
enum class BridgeAccess {
  Full,        // invoke, listen, currentWindow, appVersion, openUrl and the link opener
  ListenOnly,  // listen, currentWindow (its own hide and destroy), appVersion
};

struct WindowSpec {
  std::string label;
  std::string url;  // app-relative: "/", "/v2/indicator?code=…"
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  std::optional<LogicalPoint> position;  // none: the window manager places it
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  BridgeAccess bridge = BridgeAccess::Full;
};

// Whether the opener may hand `url` to the system: http and https with a host, mailto and tel.
bool openable_url(std::string_view url);

// The page↔shell bridge, as frontend/shell/desk-bridge.js holds it: one function expression
// that takes the window's values and the page's window.
extern const std::string_view kDeskBridgeScript;

// The document-start script that defines window.brimvaleDesk for a window: the bridge applied
// to this window's label, the app version and what the page may do.
std::string bridge_script(std::string_view label, std::string_view app_version, BridgeAccess access);

class WindowHost {
 public:
  struct Options {
    const AssetTable* assets = nullptr;  // outlives the host
    std::filesystem::path data_dir;      // the web view's persistent storage (local storage, cache)
    std::string app_version;
  };
  // A page's invoke: the calling window's label, the command, its JSON argument object.
  using CommandHandler = std::function<void(std::string_view label, std::string_view name,
                                            std::string_view args_json, std::shared_ptr<CommandResponder>)>;
  // A close request of window `label`: true cancels it.
  using CloseHandler = std::function<bool(std::string_view label)>;
  // Opens an openable URL with the system's handler; throws Error when it cannot.
  using UrlOpener = std::function<void(const std::string& url)>;
  // The outcome of call_page_function: the result as JSON text, or the error's text.
  using PageResult = std::function<void(bool ok, std::string text)>;

  // Builds the web context and registers the app scheme (secure, CORS-enabled). Throws Error.
  WindowHost(std::shared_ptr<MainThread> main, Options options);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  void set_command_handler(CommandHandler handler) { on_command_ = std::move(handler); }
  void set_close_handler(CloseHandler handler) { on_close_ = std::move(handler); }
  void set_url_opener(UrlOpener opener) { open_url_ = std::move(opener); }

  // Creates, loads and shows the window. Throws Error when the label is taken.
  void create_window(const WindowSpec& spec);
  bool exists(std::string_view label) const;
  // Each returns false when no window has the label.
  bool show(std::string_view label);
  bool hide(std::string_view label);
  bool focus(std::string_view label);        // present: raise and take the focus
  bool unminimize(std::string_view label);
  bool move(std::string_view label, LogicalPoint to);
  bool destroy(std::string_view label);      // no close request reaches the page
  bool is_visible(std::string_view label) const;  // false also when no window has the label

  std::optional<MonitorInfo> primary_monitor() const;

  // Delivers `event` with the JSON `payload` to the listeners of every page. The payload is
  // an argument of the call, never part of a script's text.
  void emit_all(std::string_view event, const std::string& payload);

  // Runs `body` (an async function body) in the page of `label` and reports its result
  // (JSON.stringify of it) or its error: for diagnostics and tests.
  void call_page_function(std::string_view label, const std::string& body, PageResult done);

  // The GtkWindow of `label`, or nullptr.
  GtkWidget* native_window(std::string_view label) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  CommandHandler on_command_;
  CloseHandler on_close_;
  UrlOpener open_url_;
};

}  // namespace brimvale::desk
