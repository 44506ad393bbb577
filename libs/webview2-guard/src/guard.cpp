#include "brimvale/webview2_guard/guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <cstdlib>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"

#ifndef BRIMVALE_WEBKIT_HELPER_DIR
#define BRIMVALE_WEBKIT_HELPER_DIR "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1"
#endif

namespace brimvale::webview2_guard {

namespace {

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

bool is_executable_file(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

// The text of a value as the policy reads it; nullopt for a type that holds no text.
std::optional<std::string> reg_value_text(const platform::RegValue& value) {
  if (const auto* text = value.text()) return *text;
  if (const auto* lines = value.lines()) {
    std::string joined;
    for (std::size_t i = 0; i < lines->size(); ++i) {
      if (i > 0) joined += '\n';
      joined += (*lines)[i];
    }
    return joined;
  }
  return std::nullopt;
}

// A display we can open: the guard's dialog needs one, and without one the user could not be
// told anything anyway.
bool interactive_display_available(const platform::Host& host) {
  const bool named = host.display().has_value() || host.environment().get("WAYLAND_DISPLAY").has_value();
  return named && gtk_init_check(nullptr, nullptr);
}

void show_missing_runtime_dialog(const std::filesystem::path& helper_dir) {
  const MissingRuntimeText text = missing_runtime_text(helper_dir);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             text.headline.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text.caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

// Every log line is written whole when it is logged, so nothing waits to be flushed.
[[noreturn]] void exit_missing_runtime() { std::exit(1); }

}  // namespace

MissingRuntimeText missing_runtime_text(const std::filesystem::path& helper_dir) {
  return {"Brimvale \u2014 Component Required",
          "Brimvale needs the WebKitGTK web view runtime, which isn't installed on this machine.",
          fmt::format("Install the package {} with your package manager, then relaunch Brimvale.\n\n"
                      "(Missing: {} and {} in {})",
                      kRuntimePackage, kWebProcessName, kNetworkProcessName, helper_dir.string())};
}

std::filesystem::path default_helper_dir() { return BRIMVALE_WEBKIT_HELPER_DIR; }

bool detect_webview2_runtime(const std::filesystem::path& helper_dir) {
  return is_executable_file(helper_dir / kWebProcessName) && is_executable_file(helper_dir / kNetworkProcessName);
}

bool detect_webview2_runtime() { return detect_webview2_runtime(default_helper_dir()); }

std::optional<std::uint32_t> parse_install_ui_level(std::string_view text) {
  text = trim_ascii_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_install_ui_level(const platform::Registry& registry, std::string_view policy_key,
                                                   RegistryRoot root) {
  const std::string key = fmt::format("{}\\{}", root == RegistryRoot::LocalMachine ? "HKLM" : "HKCU", policy_key);
  try {
    const auto value = registry.get_value(key, kInstallUiLevelValue);
    if (!value) return std::nullopt;
    const auto text = reg_value_text(*value);
    if (!text) return std::nullopt;
    return parse_install_ui_level(*text);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable store holds no policy
  }
}

bool install_is_silent(const platform::Registry& registry, std::string_view policy_key) {
  auto level = read_install_ui_level(registry, policy_key, RegistryRoot::LocalMachine);
  if (!level) level = read_install_ui_level(registry, policy_key, RegistryRoot::CurrentUser);
  return level && *level < kSilentBelowLevel;
}

void ensure_webview2_runtime(std::string_view policy_key, const platform::Host& host,
                             const GuardOptions& options) {
  const std::filesystem::path helper_dir = options.helper_dir.value_or(default_helper_dir());
  if (detect_webview2_runtime(helper_dir)) return;

  const platform::Registry registry = options.registry.value_or(host.registry());
  const bool silent = install_is_silent(registry, policy_key);
  BV_LOG_WARN(kLogTarget, "WebView2 runtime not detected", log::field("silent", silent));

  if (!interactive_display_available(host)) {
    BV_LOG_ERROR(kLogTarget, "WebView2 runtime missing and no interactive desktop; exiting");
    exit_missing_runtime();
  }

  // The package manager, not the program, installs the runtime: the automatic install always
  // fails here, and the user is told what to install.
  const std::string failure =
      fmt::format("{} and {} missing in {}; install the package {}", kWebProcessName, kNetworkProcessName,
                  helper_dir.string(), kRuntimePackage);
  BV_LOG_ERROR(kLogTarget, "WebView2 auto-install failed", log::field("error", failure));
  if (!silent) show_missing_runtime_dialog(helper_dir);
  exit_missing_runtime();
}

}  // namespace brimvale::webview2_guard
