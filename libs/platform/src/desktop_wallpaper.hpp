#pragma once
// The wallpaper of the desktops that keep it in their own settings: GNOME (gsettings), KDE
// Plasma (its shell's scripting through qdbus) and Xfce (xfconf-query), run through the
// caller's command runner (the console user's, on the session's bus). A bare X session's root
// window is the display settings' own (x_display_settings.cpp).
//
// What a way reads is an opaque text (its "settings") that applying puts back exactly;
// applying "" removes the wallpaper. What the display settings hand out to save is that text
// with the way's name before it (saved_wallpaper), so that a restore goes back through the way
// it was read with.

#include <string>
#include <string_view>
#include <utility>

namespace brimvale::platform {

class CommandRunner;

enum class WallpaperDesktop { Gnome, Plasma, Xfce, BareX };

// The desktop of XDG_CURRENT_DESKTOP (a colon-separated list, "ubuntu:GNOME"); none of the
// three: the bare X session.
WallpaperDesktop wallpaper_desktop(std::string_view xdg_current_desktop);
// What keeps the way's wallpaper, for error texts ("Xfce's settings (xfconf)").
std::string_view wallpaper_settings_name(WallpaperDesktop desktop);

// The desktop's wallpaper settings now, through `commands`. Throws Error when they cannot be
// read. Not for BareX.
std::string read_desktop_wallpaper(WallpaperDesktop desktop, CommandRunner& commands);
// Puts back what read_desktop_wallpaper gave, or removes the wallpaper for "". Throws Error
// when the desktop refuses it, when there is nothing to remove (an Xfce without a backdrop)
// or when `settings` is not what a read gives. Not for BareX. Whether the desktop took it is
// the caller's to read back.
void apply_desktop_wallpaper(WallpaperDesktop desktop, CommandRunner& commands, const std::string& settings);
// Whether settings read from the way show no wallpaper (what a removal leaves); BareX's read
// is empty then.
bool wallpaper_removed(WallpaperDesktop desktop, const std::string& settings);

// The saved form of settings read from a way, and back. parse_saved_wallpaper throws Error
// for a text that no saved_wallpaper made.
std::string saved_wallpaper(WallpaperDesktop desktop, const std::string& settings);
std::pair<WallpaperDesktop, std::string> parse_saved_wallpaper(const std::string& saved);

}  // namespace brimvale::platform
