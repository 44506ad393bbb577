#pragma once
// The web-view runtime guard: the desk app draws its windows with WebKitGTK, whose web and
// network processes are separate programs in WebKitGTK's helper folder. The guard runs
// before any window exists and makes sure they are there; when they are not, it tells the
// user which package to install (there is nothing to download: the package manager installs
// WebKitGTK) and ends the process with exit code 1.
//
// Runs on the main thread before the shell starts; logs under
// brimvale_webview2_guard::windows_impl.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/platform/registry.hpp"

namespace brimvale::platform {
class Host;
}

namespace brimvale::webview2_guard {

inline constexpr const char* kLogTarget = "brimvale_webview2_guard::windows_impl";
// The Debian package that carries the runtime.
inline constexpr const char* kRuntimePackage = "libwebkit2gtk-4.1-0";
// The helper programs that must be present and executable.
inline constexpr const char* kWebProcessName = "WebKitWebProcess";
inline constexpr const char* kNetworkProcessName = "WebKitNetworkProcess";
// The policy value read under the caller's policy key.
inline constexpr const char* kInstallUiLevelValue = "InstallUiLevel";
// A usable InstallUiLevel below this keeps the guard from asking the user anything.
inline constexpr std::uint32_t kSilentBelowLevel = 5;

enum class RegistryRoot { LocalMachine, CurrentUser };

struct GuardOptions {
  // WebKitGTK's helper folder; default: the one the installed WebKitGTK uses.
  std::optional<std::filesystem::path> helper_dir;
  // The registry the policy is read from; default: the program's (its Host's).
  std::optional<platform::Registry> registry;
};

// The folder where the installed WebKitGTK looks for its helper programs.
std::filesystem::path default_helper_dir();

// True when both helper programs are regular files we may execute in `helper_dir`.
bool detect_webview2_runtime(const std::filesystem::path& helper_dir);
bool detect_webview2_runtime();

// Text as the policy value holds it: white space trimmed, an optional leading "+", then only
// decimal digits, at most 4294967295. nullopt otherwise.
std::optional<std::uint32_t> parse_install_ui_level(std::string_view text);

// InstallUiLevel under "HKLM\<policy_key>" or "HKCU\<policy_key>": a text value (REG_SZ,
// REG_EXPAND_SZ, or REG_MULTI_SZ read with its strings joined by line feeds) that parses.
// nullopt for a missing key or value, another type, text that does not parse, or a store
// that cannot be read.
std::optional<std::uint32_t> read_install_ui_level(const platform::Registry& registry, std::string_view policy_key,
                                                   RegistryRoot root);

// The local machine's usable value, else the current user's; silent when one was found and
// it is below kSilentBelowLevel.
bool install_is_silent(const platform::Registry& registry, std::string_view policy_key);

// The dialog shown when the runtime is missing: its title, its headline and the detail that
// names the package to install.
struct MissingRuntimeText {
  std::string caption;
  std::string headline;
  std::string detail;
};
MissingRuntimeText missing_runtime_text(const std::filesystem::path& helper_dir);

// Returns when the runtime is present. Otherwise logs, shows a dialog naming
// kRuntimePackage when a display can be opened (`host`, the program's, names one: its X
// display, or WAYLAND_DISPLAY of its environment) and the policy is not silent, and ends the
// process with exit code 1.
void ensure_webview2_runtime(std::string_view policy_key, const platform::Host& host,
                             const GuardOptions& options = {});

}  // namespace brimvale::webview2_guard
