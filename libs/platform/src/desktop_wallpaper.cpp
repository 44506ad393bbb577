#include "desktop_wallpaper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <system_error>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/base/json/writer.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/desktop.hpp"

namespace brimvale::platform {
namespace {

constexpr std::string_view kGnomeSchema = "org.gnome.desktop.background";
// The light and the dark style's pictures (GNOME 42 and later show the dark one in dark style).
constexpr std::array<std::string_view, 2> kGnomeKeys{"picture-uri", "picture-uri-dark"};
constexpr std::string_view kXfceChannel = "xfce4-desktop";
constexpr std::string_view kXfceStyleSuffix = "/image-style";
constexpr std::string_view kXfceNoImage = "0";

CommandResult run_checked(CommandRunner& commands, const std::vector<std::string>& argv) {
  CommandResult result;
  try {
    result = commands.run(argv);
  } catch (const std::system_error& e) {
    throw Error(fmt::format("{} {}", argv[0], argv[1]), std::make_exception_ptr(Error(e.code().message())));
  }
  if (result.status != 0) throw Error(fmt::format("{} {} exited with status {}", argv[0], argv[1], result.status));
  return result;
}

std::string without_trailing_newlines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// GVariant's text form of a string: single quotes, with \ and ' escaped.
std::string gvariant_string(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string gvariant_string_value(std::string_view text) {
  if (text.size() < 2 || (text.front() != '\'' && text.front() != '"') || text.back() != text.front()) {
    return std::string(text);
  }
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

std::vector<std::string> gsettings(std::string_view verb, std::string_view key) {
  return {"gsettings", std::string(verb), std::string(kGnomeSchema), std::string(key)};
}

// GNOME: the light style's picture, then on a second line the dark style's where this GNOME
// has one.
std::string read_gnome(CommandRunner& commands) {
  std::string saved =
      gvariant_string_value(without_trailing_newlines(run_checked(commands, gsettings("get", kGnomeKeys[0])).output));
  const CommandResult dark = commands.run(gsettings("get", kGnomeKeys[1]));
  if (dark.status == 0) saved += '\n' + gvariant_string_value(without_trailing_newlines(dark.output));
  return saved;
}

void apply_gnome(CommandRunner& commands, const std::string& saved) {
  const auto newline = saved.find('\n');
  auto set = gsettings("set", kGnomeKeys[0]);
  set.push_back(gvariant_string(saved.substr(0, newline)));
  run_checked(commands, set);
  if (newline == std::string::npos && !saved.empty()) return;  // this GNOME has no dark picture
  set = gsettings("set", kGnomeKeys[1]);
  set.push_back(gvariant_string(newline == std::string::npos ? std::string() : saved.substr(newline + 1)));
  // A removal on a GNOME without the dark style's key has nothing more to clear.
  const int status = commands.run(set).status;
  if (status != 0 && !saved.empty()) throw Error(fmt::format("gsettings set exited with status {}", status));
}

// Plasma: its shell's scripting. A read prints "<plugin>\t<image>" per desktop; a removal shows
// the plain-colour plugin; a restore sets each desktop's plugin and image back.
constexpr std::string_view kPlasmaRead =
    "desktops().forEach(function (d) { d.currentConfigGroup = ['Wallpaper', 'org.kde.image', 'General'];"
    " print(d.wallpaperPlugin + '\\t' + d.readConfig('Image') + '\\n'); });";
constexpr std::string_view kPlasmaRemove =
    "desktops().forEach(function (d) { d.wallpaperPlugin = 'org.kde.color'; });";

std::string plasma_program(const CommandRunner& commands) {
  return commands.available("qdbus6") ? "qdbus6" : "qdbus";
}

std::string run_plasma_script(CommandRunner& commands, std::string_view script) {
  return run_checked(commands, {plasma_program(commands), "org.kde.plasmashell", "/PlasmaShell",
                                "org.kde.PlasmaShell.evaluateScript", std::string(script)})
      .output;
}

void apply_plasma(CommandRunner& commands, const std::string& saved) {
  if (saved.empty()) {
    run_plasma_script(commands, kPlasmaRemove);
    return;
  }
  // Every text goes in as a JSON string literal, so no saved value can become script.
  std::string list = "[";
  for (const auto& line : lines_of(saved)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) throw Error("saved Plasma wallpaper is not a list of plugin and image");
    if (list.size() > 1) list += ',';
    list += '[';
    json::append_json_string(list, std::string_view(line).substr(0, tab));
    list += ',';
    json::append_json_string(list, std::string_view(line).substr(tab + 1));
    list += ']';
  }
  list += ']';
  run_plasma_script(commands, fmt::format("var saved = {}; desktops().forEach(function (d, i) {{ if (i >= "
                                          "saved.length) return; d.wallpaperPlugin = saved[i][0]; "
                                          "d.currentConfigGroup = ['Wallpaper', 'org.kde.image', 'General']; "
                                          "d.writeConfig('Image', saved[i][1]); }});",
                                          list));
}

// Xfce: each monitor and workspace has an image style; 0 shows no image. A read gives
// "<property>=<style>" per line.
std::string read_xfce(CommandRunner& commands) {
  std::string saved;
  const std::string listed = run_checked(commands, {"xfconf-query", "-c", std::string(kXfceChannel), "-l"}).output;
  for (const auto& property : lines_of(listed)) {
    if (property.size() < kXfceStyleSuffix.size() ||
        property.compare(property.size() - kXfceStyleSuffix.size(), kXfceStyleSuffix.size(), kXfceStyleSuffix) != 0) {
      continue;
    }
    const std::string style = without_trailing_newlines(
        run_checked(commands, {"xfconf-query", "-c", std::string(kXfceChannel), "-p", property}).output);
    saved += property + '=' + style + '\n';
  }
  return saved;
}

void apply_xfce(CommandRunner& commands, const std::string& saved) {
  std::vector<std::pair<std::string, std::string>> styles;
  if (saved.empty()) {
    for (const auto& line : lines_of(read_xfce(commands))) {
      styles.emplace_back(line.substr(0, line.rfind('=')), std::string(kXfceNoImage));
    }
  } else {
    for (const auto& line : lines_of(saved)) {
      const auto equals = line.rfind('=');
      const std::string style = equals == std::string::npos ? std::string() : line.substr(equals + 1);
      if (style.empty() || !std::all_of(style.begin(), style.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw Error("saved Xfce wallpaper is not a list of image styles");
      }
      styles.emplace_back(line.substr(0, equals), style);
    }
  }
  for (const auto& [property, style] : styles) {
    run_checked(commands, {"xfconf-query", "-c", std::string(kXfceChannel), "-p", property, "-s", style});
  }
}

}  // namespace

WallpaperDesktop wallpaper_desktop(std::string_view xdg_current_desktop) {
  switch (desktop_environment(xdg_current_desktop)) {
    case DesktopEnvironment::Gnome: return WallpaperDesktop::Gnome;
    case DesktopEnvironment::Plasma: return WallpaperDesktop::Plasma;
    case DesktopEnvironment::Xfce: return WallpaperDesktop::Xfce;
    case DesktopEnvironment::Other: break;
  }
  return WallpaperDesktop::BareX;
}

std::string read_desktop_wallpaper(WallpaperDesktop desktop, CommandRunner& commands) {
  switch (desktop) {
    case WallpaperDesktop::Gnome:
      return read_gnome(commands);
    case WallpaperDesktop::Plasma: {
      std::string saved;
      for (const auto& line : lines_of(run_plasma_script(commands, kPlasmaRead))) saved += line + '\n';
      return saved;
    }
    case WallpaperDesktop::Xfce:
      return read_xfce(commands);
    case WallpaperDesktop::BareX:
      break;
  }
  throw Error("a bare X session's wallpaper is the root window's");
}

void apply_desktop_wallpaper(WallpaperDesktop desktop, CommandRunner& commands, const std::string& saved) {
  switch (desktop) {
    case WallpaperDesktop::Gnome:
      return apply_gnome(commands, saved);
    case WallpaperDesktop::Plasma:
      return apply_plasma(commands, saved);
    case WallpaperDesktop::Xfce:
      return apply_xfce(commands, saved);
    case WallpaperDesktop::BareX:
      break;
  }
  throw Error("a bare X session's wallpaper is the root window's");
}

}  // namespace brimvale::platform
