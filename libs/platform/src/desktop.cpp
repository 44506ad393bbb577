#include "brimvale/platform/desktop.hpp"

#include <algorithm>
#include <exception>

#include "brimvale/platform/sessions.hpp"

namespace brimvale::platform {

DesktopEnvironment desktop_environment(std::string_view xdg_current_desktop) {
  DesktopEnvironment found = DesktopEnvironment::Other;
  while (!xdg_current_desktop.empty()) {
    const auto colon = xdg_current_desktop.find(':');
    std::string name(xdg_current_desktop.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (name == "GNOME") return DesktopEnvironment::Gnome;
    if (name == "KDE") return DesktopEnvironment::Plasma;
    if (name == "XFCE") found = DesktopEnvironment::Xfce;
    if (colon == std::string_view::npos) break;
    xdg_current_desktop.remove_prefix(colon + 1);
  }
  return found;
}

std::string console_desktop(const SessionTable& sessions) {
  try {
    const SessionId console = sessions.active_console_session();
    if (console == kNoConsoleSession) return {};
    const auto session = sessions.find(console);
    if (!session) return {};
    return session_variables(*session).get("XDG_CURRENT_DESKTOP").value_or("");
  } catch (const std::exception&) {
    return {};  // an unreadable table names no desktop
  }
}

}  // namespace brimvale::platform
