#include "brimvale/platform/desktop.hpp"

#include <algorithm>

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
  const auto session = console_session(sessions);
  if (!session) return {};  // none, or an unreadable table: no desktop
  return session_variables(*session).get("XDG_CURRENT_DESKTOP").value_or("");
}

}  // namespace brimvale::platform
