#pragma once
// The wallpaper of the desktops that keep it in their own settings: GNOME (gsettings), KDE
// Plasma (its shell's scripting through qdbus) and Xfce (xfconf-query). A bare X session's
// root window is the display settings' own (x_display_settings.cpp). What is read is an
// opaque text that applying puts back exactly; applying "" removes the wallpaper.

#include <string>
#include <string_view>

namespace brimvale::platform {

class CommandRunner;

enum class WallpaperDesktop { Gnome, Plasma, Xfce, BareX };

// The desktop of XDG_CURRENT_DESKTOP (a colon-separated list, "ubuntu:GNOME"); none of the
// three: the bare X session.
WallpaperDesktop wallpaper_desktop(std::string_view xdg_current_desktop);

// The desktop's wallpaper settings now, through `commands`. Throws Error when they cannot be read.
std::string read_desktop_wallpaper(WallpaperDesktop desktop, CommandRunner& commands);
// Puts back what read_desktop_wallpaper gave, or removes the wallpaper for "". Throws Error
// when the desktop refuses it or `saved` is not what a read gives.
void apply_desktop_wallpaper(WallpaperDesktop desktop, CommandRunner& commands, const std::string& saved);

}  // namespace brimvale::platform
