#pragma once
// The desktop environment of a session, which decides whose settings programs and settings
// store the host uses for it.

#include <string>
#include <string_view>

namespace brimvale::platform {

class SessionTable;

enum class DesktopEnvironment { Gnome, Plasma, Xfce, Other };

// The desktop XDG_CURRENT_DESKTOP names (a colon-separated list, "ubuntu:GNOME"): GNOME, KDE
// (Plasma), XFCE, in ASCII case; anything else (a bare X session among them) is Other.
DesktopEnvironment desktop_environment(std::string_view xdg_current_desktop);

// The console session's XDG_CURRENT_DESKTOP as its own programs have it (session_variables);
// empty when nobody is logged on there or the session names none. A few short reads of /proc;
// any thread; never fails.
std::string console_desktop(const SessionTable& sessions);

}  // namespace brimvale::platform
