#pragma once
// Stand-ins for the settings programs of the desktops whose wallpaper the host changes, for
// tests where the desktop itself cannot run: GNOME's gsettings (org.gnome.desktop.background),
// KDE Plasma's qdbus calling the shell's evaluateScript (the script really runs, under Node.js,
// against a model of the shell's desktops: each one's wallpaper plugin and the Image of its
// org.kde.image group) and Xfce's xfconf-query (the xfce4-desktop channel).
//
// Each keeps its values in files under the object's folder, and acts only for a caller on the
// session's bus (DBUS_SESSION_BUS_ADDRESS as given) running as the session's user (the uid
// given). Any other caller gets what the real program gives it: gsettings reads, and its
// `set` exits 0 having written nothing (GSettings falls back to memory when it cannot reach the
// bus); qdbus and xfconf-query fail. Every call is logged, refused ones marked (calls()).
//
// The folders are readable by every account and the values writable by the session's user
// (root's tests give them to it). Not thread-safe; the programs themselves may run at any time.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"

namespace brimvale::testing {

class DesktopSettingsStandIns {
 public:
  DesktopSettingsStandIns(std::string bus_address, uid_t uid) : bus_(std::move(bus_address)), uid_(uid) {
    namespace fs = std::filesystem;
    fs::permissions(dir_.path(), fs::perms(0755));
    for (const char* folder : {"bin", "state", "state/gnome", "state/xfce"}) fs::create_directories(dir_ / folder);
    put_file(dir_ / "state" / "calls", "");
    put_file(dir_ / "state" / "plasma", "");
    install("gsettings", kGsettings);
    install("xfconf-query", kXfconfQuery);
    install("qdbus", kQdbus);
    put_file(dir_ / "bin" / "plasma-shell.js", kPlasmaShell);
    give_state_to_user();
  }

  // The folder of the programs, and a PATH that finds them before the system's own.
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::string path() const { return bin().string() + ":/usr/bin:/bin"; }

  // GNOME: a key of org.gnome.desktop.background with its GVariant text ("'file:///a.png'").
  // A key never put does not exist in this GNOME (an older one has no picture-uri-dark).
  void put_gnome(const std::string& key, const std::string& value) { put_value(dir_ / "state" / "gnome" / key, value); }
  std::optional<std::string> gnome(const std::string& key) const { return value_at(dir_ / "state" / "gnome" / key); }

  // Plasma: the shell's desktops, each (wallpaper plugin, Image of its org.kde.image group).
  void put_plasma(const std::vector<std::pair<std::string, std::string>>& desktops) {
    std::string text;
    for (const auto& [plugin, image] : desktops) text += plugin + "\t" + image + "\n";
    put_file(dir_ / "state" / "plasma", text);
    give_state_to_user();
  }
  std::vector<std::pair<std::string, std::string>> plasma() const {
    std::vector<std::pair<std::string, std::string>> desktops;
    std::istringstream in(file_text(dir_ / "state" / "plasma"));
    for (std::string line; std::getline(in, line);) {
      const auto tab = line.find('\t');
      desktops.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
    }
    return desktops;
  }

  // Xfce: a property of the xfce4-desktop channel ("/backdrop/screen0/…/image-style") and its value.
  void put_xfce(const std::string& property, const std::string& value) {
    put_value(dir_ / "state" / "xfce" / std::filesystem::path(property).relative_path(), value);
  }
  // Every property with its value.
  std::map<std::string, std::string> xfce() const {
    std::map<std::string, std::string> properties;
    const auto root = dir_ / "state" / "xfce";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      properties["/" + entry.path().lexically_relative(root).string()] = *value_at(entry.path());
    }
    return properties;
  }

  // Each call, "<program> <arguments>", with "refused " before it when the caller was not the
  // session's user on the session's bus.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(file_text(dir_ / "state" / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // The shared head of each program: where its state is, and whether the caller may act.
  std::string head(const std::string& name) const {
    return "#!/bin/sh\n"
           "state='" + (dir_ / "state").string() + "'\n"
           "if [ \"$(id -u)\" = '" + std::to_string(uid_) + "' ] && [ \"$DBUS_SESSION_BUS_ADDRESS\" = '" + bus_ +
           "' ]; then allowed=1; else allowed=0; fi\n"
           "if [ $allowed = 1 ]; then mark=''; else mark='refused '; fi\n"
           "printf '%s%s\\n' \"$mark\" \"" + name + " $*\" | tr -d '\\r' >> \"$state/calls\"\n";
  }

  void install(const std::string& name, const char* body) {
    const auto file = dir_ / "bin" / name;
    put_file(file, head(name) + body);
    std::filesystem::permissions(file, std::filesystem::perms(0755));
  }

  void put_value(const std::filesystem::path& file, const std::string& value) {
    put_file(file, value + "\n");
    give_state_to_user();
  }

  static std::optional<std::string> value_at(const std::filesystem::path& file) {
    if (!std::filesystem::exists(file)) return std::nullopt;
    std::string text = file_text(file);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // The session's user writes the values (root's tests run the programs as that user).
  void give_state_to_user() const {
    if (::geteuid() != 0) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "state")) {
      (void)!::chown(entry.path().c_str(), uid_, static_cast<gid_t>(-1));
    }
    (void)!::chown((dir_ / "state").c_str(), uid_, static_cast<gid_t>(-1));
  }

  static constexpr const char* kGsettings =
      "[ \"$2\" = org.gnome.desktop.background ] || { echo \"No such schema \\\"$2\\\"\" >&2; exit 1; }\n"
      "file=\"$state/gnome/$3\"\n"
      "[ -f \"$file\" ] || { echo \"No such key \\\"$3\\\"\" >&2; exit 1; }\n"
      "case \"$1\" in\n"
      "  get) cat \"$file\" ;;\n"
      "  set) [ $allowed = 1 ] && printf '%s\\n' \"$4\" > \"$file\"; exit 0 ;;\n"
      "  *) exit 1 ;;\n"
      "esac\n";

  static constexpr const char* kXfconfQuery =
      "[ $allowed = 1 ] || { echo 'Failed to init libxfconf: Could not connect: Connection refused.' >&2; exit 1; }\n"
      "[ \"$1 $2\" = '-c xfce4-desktop' ] || exit 1\n"
      "if [ \"$3\" = -l ]; then\n"
      "  cd \"$state/xfce\" && find . -type f | sed 's|^\\.||' | LC_ALL=C sort | while IFS= read -r p; do\n"
      "    if [ \"$4\" = -v ]; then printf '%-60s %s\\n' \"$p\" \"$(cat \"$state/xfce$p\")\"; else printf '%s\\n' \"$p\"; fi\n"
      "  done\n"
      "  exit 0\n"
      "fi\n"
      "[ \"$3\" = -p ] || exit 1\n"
      "file=\"$state/xfce$4\"\n"
      "[ -f \"$file\" ] || { echo \"Property \\\"$4\\\" does not exist on channel \\\"xfce4-desktop\\\".\" >&2; exit 1; }\n"
      "if [ \"$5\" = -s ]; then printf '%s\\n' \"$6\" > \"$file\"; else cat \"$file\"; fi\n";

  static constexpr const char* kQdbus =
      "[ $allowed = 1 ] || { echo 'Could not connect to D-Bus server: Connection refused' >&2; exit 1; }\n"
      "[ \"$1 $2 $3\" = 'org.kde.plasmashell /PlasmaShell org.kde.PlasmaShell.evaluateScript' ] || exit 1\n"
      "exec node \"$(dirname \"$0\")/plasma-shell.js\" \"$state/plasma\" \"$4\"\n";

  // The shell's scripting: desktops() with their wallpaper plugin, config groups and
  // readConfig/writeConfig, and print(); a script that throws is the call's error.
  static constexpr const char* kPlasmaShell = R"js(
const fs = require('fs');
const [file, script] = process.argv.slice(2);
const imageGroup = 'Wallpaper/org.kde.image/General';
const state = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l !== '').map((line) => {
  const tab = line.indexOf('\t');
  return { plugin: line.slice(0, tab), image: line.slice(tab + 1) };
});
let printed = '';
const desktops = () => state.map((d) => ({
  currentConfigGroup: [],
  get wallpaperPlugin() { return d.plugin; },
  set wallpaperPlugin(v) { d.plugin = String(v); },
  readConfig(key) { return this.currentConfigGroup.join('/') === imageGroup && key === 'Image' ? d.image : ''; },
  writeConfig(key, value) {
    if (this.currentConfigGroup.join('/') === imageGroup && key === 'Image') d.image = String(value);
  },
}));
try {
  new Function('desktops', 'print', script)(desktops, (text) => { printed += String(text); });
} catch (e) {
  process.stderr.write('Error: org.freedesktop.DBus.Error.Failed\n' + e + '\n');
  process.exit(2);
}
fs.writeFileSync(file, state.map((d) => d.plugin + '\t' + d.image + '\n').join(''));
process.stdout.write(printed + '\n');
)js";

  std::string bus_;
  uid_t uid_;
  TempDir dir_{"brimvale-desktop-settings"};
};

}  // namespace brimvale::testing
