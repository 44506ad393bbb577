#pragma once
// Logon autostart on the desktop: the machine's entry (what an installer places in
// /etc/xdg/autostart) stands for the local machine's Run value and is only read; the user's
// entry in `$XDG_CONFIG_HOME/autostart` (default ~/.config/autostart) stands for the
// current user's Run value and carries `Exec="<exe>" --tray`, the path quoted and escaped as
// freedesktop.org's desktop entry format asks.
//
// Blocking file I/O; called once at start-up on the main thread.

#include <filesystem>
#include <optional>
#include <string>

#include "brimvale/platform/environment.hpp"

namespace brimvale::desk::shell {

inline constexpr const char* kAutostartEntryName = "brimvale-desk.desktop";

struct AutostartPaths {
  std::filesystem::path machine_entry;  // read only: present when it is a readable file
  std::filesystem::path user_entry;     // written (atomically) when its text differs
  // The running program's full path; empty when it could not be found.
  std::filesystem::path executable;

  // /etc/xdg/autostart/brimvale-desk.desktop, the user's entry from XDG_CONFIG_HOME (else
  // HOME/.config) of `env` (the program's environment) and /proc/self/exe. A path that cannot be found is left empty.
  static AutostartPaths from_environment(const platform::Environment& env);
};

// The value of the Exec key, `"<exe>" --tray`, quoted and escaped as the desktop entry format
// asks: inside the quotes `"`, `` ` ``, `$` and `\` get a backslash and `%` becomes `%%`;
// then the escapes of every text value: `\\` for a backslash, `\n`, `\t`, `\r`. Throws
// brimvale::Error for a path that is not UTF-8 text or holds another control character (a
// desktop file cannot carry them).
std::string autostart_exec_value(const std::filesystem::path& executable);
// The whole text of the user's entry for that program.
std::string autostart_entry_text(const std::filesystem::path& executable);

// Writes the user's entry unless the machine's entry is present or the user's entry already
// holds exactly that text. Logs its info lines (target brimvale_desk_lib). Returns the error
// text ("current_exe: {}", "open Run key: {}", "set Run value: {}") or nullopt on success.
std::optional<std::string> register_autostart(const AutostartPaths& paths);

}  // namespace brimvale::desk::shell
