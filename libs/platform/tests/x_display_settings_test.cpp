// Display modes through XRandR on a private Xvfb, and the wallpaper of each kind of desktop:
// its settings programs (stand-ins found on PATH) or a bare X session's root window.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/display_settings.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/test_files.hpp"
#include "brimvale/testing/xvfb.hpp"

// X last: its macros clash with names in our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brimvale::platform {
namespace {

using brimvale::testing::XClient;
using brimvale::testing::Xvfb;

TEST(XDisplaySettings, ChangeAndRestoreAModeTheOutputOffers) {
  Xvfb xvfb(800, 600);
  XClient client(xvfb.name());
  // The output offers a 640 x 480 mode besides the server's own 800 x 600; 640 x 480 is in force.
  client.resize(640, 480);  // the screen shrinks with it: the change must grow it again
  RecordingCommandRunner commands;
  auto settings = make_x_display_settings(xvfb.name(), commands);
  EXPECT_EQ(settings->current_mode(std::nullopt), (DisplayResolution{640, 480}));

  settings->change_mode(std::nullopt, 800, 600);
  EXPECT_EQ(settings->current_mode("screen"), (DisplayResolution{800, 600}));
  // A second change keeps the first mode as the one to return to.
  settings->change_mode("screen", 800, 600);
  settings->restore_mode("screen");
  EXPECT_EQ(settings->current_mode(std::nullopt), (DisplayResolution{640, 480}));
  settings->restore_mode(std::nullopt);  // nothing changed any more: stays
  EXPECT_EQ(settings->current_mode(std::nullopt), (DisplayResolution{640, 480}));

  try {
    settings->change_mode(std::nullopt, 1024, 768);
    FAIL();
  } catch (const DisplayModeRefused& e) {
    EXPECT_EQ(e.code(), kDisplayChangeBadMode);
  }
  EXPECT_THROW(settings->current_mode("DISPLAY9"), Error);
}

// Settings programs standing in for a desktop's, each keeping its values as files under
// state/ beside itself, as the real ones keep them in the desktop's settings store.
class DesktopSettings {
 public:
  void install(const std::string& name, const std::string& script) {
    testing::put_file(dir_ / name, "#!/bin/sh\nstate=\"$(dirname \"$0\")/state\"\n" + script);
    std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
  }
  void put(const std::string& key, const std::string& value) { testing::put_file(dir_ / "state" / key, value + "\n"); }
  std::string get(const std::string& key) const {
    std::string text = testing::file_text(dir_ / "state" / key);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  SystemCommandRunner runner() const { return SystemCommandRunner({{"PATH", dir_.path().string() + ":/usr/bin:/bin"}}); }

 private:
  testing::TempDir dir_{"brimvale-desktop"};
};

TEST(XDisplaySettings, GnomesWallpaperIsItsPictureSettingsInBothStyles) {
  for (const bool has_dark_style : {true, false}) {
    DesktopSettings gnome;
    gnome.install("gsettings",
                  "case \"$1\" in\n"
                  "  get) [ -f \"$state/$3\" ] || exit 1; cat \"$state/$3\" ;;\n"
                  "  set) [ -f \"$state/$3\" ] || exit 1; printf '%s\\n' \"$4\" > \"$state/$3\" ;;\n"
                  "esac\n");
    gnome.put("picture-uri", "'file:///pics/lake.png'");
    if (has_dark_style) gnome.put("picture-uri-dark", "'file:///pics/it\\'s dark.png'");
    auto runner = gnome.runner();
    auto settings = make_x_display_settings(":nonexistent", runner, "ubuntu:GNOME");

    const std::string saved = settings->wallpaper();
    EXPECT_EQ(saved, has_dark_style ? "file:///pics/lake.png\nfile:///pics/it's dark.png" : "file:///pics/lake.png");
    settings->set_wallpaper("");
    EXPECT_EQ(gnome.get("picture-uri"), "''");
    if (has_dark_style) EXPECT_EQ(gnome.get("picture-uri-dark"), "''");
    settings->set_wallpaper(saved);
    EXPECT_EQ(gnome.get("picture-uri"), "'file:///pics/lake.png'");
    if (has_dark_style) EXPECT_EQ(gnome.get("picture-uri-dark"), "'file:///pics/it\\'s dark.png'");
  }
}

TEST(XDisplaySettings, XfcesWallpaperIsEachBackdropsImageStyle) {
  DesktopSettings xfce;
  xfce.install("xfconf-query",
               "[ \"$2\" = xfce4-desktop ] || exit 1\n"
               "if [ \"$3\" = -l ]; then cd \"$state\" && find . -type f | sed 's|^\\.||' | sort; exit 0; fi\n"
               "[ -f \"$state$4\" ] || exit 1\n"
               "if [ \"$5\" = -s ]; then printf '%s\\n' \"$6\" > \"$state$4\"; else cat \"$state$4\"; fi\n");
  xfce.put("backdrop/screen0/monitorVirtual1/workspace0/image-style", "5");
  xfce.put("backdrop/screen0/monitorVirtual1/workspace0/last-image", "/pics/lake.png");
  xfce.put("backdrop/screen0/monitorVirtual2/workspace0/image-style", "3");
  auto runner = xfce.runner();
  auto settings = make_x_display_settings(":nonexistent", runner, "XFCE");

  const std::string saved = settings->wallpaper();
  settings->set_wallpaper("");
  EXPECT_EQ(xfce.get("backdrop/screen0/monitorVirtual1/workspace0/image-style"), "0");
  EXPECT_EQ(xfce.get("backdrop/screen0/monitorVirtual2/workspace0/image-style"), "0");
  EXPECT_EQ(xfce.get("backdrop/screen0/monitorVirtual1/workspace0/last-image"), "/pics/lake.png");
  settings->set_wallpaper(saved);
  EXPECT_EQ(xfce.get("backdrop/screen0/monitorVirtual1/workspace0/image-style"), "5");
  EXPECT_EQ(xfce.get("backdrop/screen0/monitorVirtual2/workspace0/image-style"), "3");
  EXPECT_THROW(settings->set_wallpaper("/backdrop/x/image-style=5; rm -rf /"), Error);
}

TEST(XDisplaySettings, PlasmasWallpaperIsEachDesktopsPluginAndImageThroughItsShellScripting) {
  DesktopSettings plasma;
  // The shell answers a read with each desktop's plugin and image, and keeps every script run.
  plasma.install("qdbus",
                 "[ \"$1 $2 $3\" = 'org.kde.plasmashell /PlasmaShell org.kde.PlasmaShell.evaluateScript' ] || exit 1\n"
                 "printf '%s' \"$4\" > \"$state/last-script\"\n"
                 "case \"$4\" in *readConfig*) printf 'org.kde.image\\tfile:///pics/a.png\\n\\norg.kde.image\\t%s\\n' "
                 "'file:///pics/b\"x.png' ;; esac\n");
  plasma.put("last-script", "");
  auto runner = plasma.runner();
  auto settings = make_x_display_settings(":nonexistent", runner, "KDE");

  const std::string saved = settings->wallpaper();
  EXPECT_EQ(saved, "org.kde.image\tfile:///pics/a.png\norg.kde.image\tfile:///pics/b\"x.png\n");
  settings->set_wallpaper("");
  EXPECT_EQ(plasma.get("last-script"), "desktops().forEach(function (d) { d.wallpaperPlugin = 'org.kde.color'; });");
  settings->set_wallpaper(saved);
  // Saved texts go back as string literals, never as script.
  EXPECT_EQ(plasma.get("last-script").rfind(
                R"(var saved = [["org.kde.image","file:///pics/a.png"],["org.kde.image","file:///pics/b\"x.png"]];)", 0),
            0u)
      << plasma.get("last-script");
  EXPECT_THROW(settings->set_wallpaper("no tab here"), Error);
}

TEST(XDisplaySettings, ABareXSessionsWallpaperIsTheRootWindowsPixmap) {
  Xvfb xvfb(64, 48);
  XClient painter(xvfb.name());
  Display* display = painter.get();
  const Window root = DefaultRootWindow(display);
  // What a setter such as feh leaves: a painted pixmap as the root's background, named in
  // _XROOTPMAP_ID for compositors.
  const Pixmap pixmap = XCreatePixmap(display, root, 64, 48, DefaultDepth(display, DefaultScreen(display)));
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XSetForeground(display, gc, 0x3366cc);
  XFillRectangle(display, pixmap, gc, 0, 0, 64, 48);
  XFreeGC(display, gc);
  XSetWindowBackgroundPixmap(display, root, pixmap);
  const unsigned long id = pixmap;
  XChangeProperty(display, root, XInternAtom(display, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&id), 1);
  XClearWindow(display, root);
  XSync(display, False);
  const auto root_pixel = [&] {
    XImage* image = XGetImage(display, root, 10, 10, 1, 1, AllPlanes, ZPixmap);
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return pixel;
  };
  ASSERT_EQ(root_pixel(), 0x3366ccu);

  RecordingCommandRunner commands;
  auto settings = make_x_display_settings(xvfb.name(), commands, "");
  const std::string saved = settings->wallpaper();
  char pixmap_text[32];
  std::snprintf(pixmap_text, sizeof pixmap_text, "root-pixmap %#lx", id);
  EXPECT_EQ(saved, pixmap_text);
  settings->set_wallpaper("");
  EXPECT_EQ(root_pixel(), 0u);
  EXPECT_EQ(settings->wallpaper(), "");
  settings->set_wallpaper(saved);
  EXPECT_EQ(root_pixel(), 0x3366ccu);
  EXPECT_EQ(settings->wallpaper(), saved);
  EXPECT_TRUE(commands.calls().empty());

  EXPECT_THROW(settings->set_wallpaper("root-pixmap 0x7"), Error);  // no such pixmap
  EXPECT_THROW(settings->set_wallpaper("file:///pics/lake.png"), Error);
}

}  // namespace
}  // namespace brimvale::platform
