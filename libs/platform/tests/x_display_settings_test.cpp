// Display modes through XRandR on a private Xvfb, and the wallpaper of each kind of desktop:
// its settings programs (stand-ins found on PATH, which act only for the session's user on the
// session's bus) or a bare X session's root window.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/desktop.hpp"
#include "brimvale/platform/display_settings.hpp"
#include "brimvale/platform/sessions.hpp"
#include "brimvale/testing/child_program.hpp"
#include "brimvale/testing/desktop_settings.hpp"
#include "brimvale/testing/eventually.hpp"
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

constexpr const char* kBus = "unix:path=/run/user/4242/bus";

// The session's user's runner on the session's bus, here the test's own account.
SystemCommandRunner session_runner(const testing::DesktopSettingsStandIns& standins) {
  return SystemCommandRunner({{"PATH", standins.path()}, {"DBUS_SESSION_BUS_ADDRESS", kBus}});
}

// Every value a desktop keeps, as one text to compare.
std::string everything(const testing::DesktopSettingsStandIns& standins) {
  std::string text;
  for (const char* key : {"picture-uri", "picture-uri-dark", "picture-options"}) {
    text += std::string(key) + "=" + standins.gnome(key).value_or("(none)") + "\n";
  }
  for (const auto& [plugin, image] : standins.plasma()) text += plugin + " " + image + "\n";
  for (const auto& [property, value] : standins.xfce()) text += property + "=" + value + "\n";
  return text;
}

struct DesktopCase {
  const char* label;
  const char* desktop;  // XDG_CURRENT_DESKTOP
  std::function<void(testing::DesktopSettingsStandIns&)> put;
  std::function<bool(const testing::DesktopSettingsStandIns&)> removed;
};

// What each desktop shows before, and how its own settings look with the wallpaper removed.
std::vector<DesktopCase> desktop_cases() {
  return {
      {"GNOME with a dark style", "ubuntu:GNOME",
       [](auto& d) {
         d.put_gnome("picture-uri", "'file:///pics/lake.png'");
         d.put_gnome("picture-uri-dark", "'file:///pics/it\\'s dark.png'");
         d.put_gnome("picture-options", "'zoom'");
       },
       [](const auto& d) { return d.gnome("picture-uri") == "''" && d.gnome("picture-uri-dark") == "''"; }},
      {"GNOME before the dark style", "GNOME",
       [](auto& d) { d.put_gnome("picture-uri", "'file:///pics/lake.png'"); },
       [](const auto& d) { return d.gnome("picture-uri") == "''" && !d.gnome("picture-uri-dark"); }},
      {"Plasma with two desktops", "KDE",
       [](auto& d) {
         d.put_plasma({{"org.kde.image", "file:///pics/a.png"}, {"org.kde.slideshow", "file:///pics/b\"x.png"}});
       },
       [](const auto& d) {
         const auto desktops = d.plasma();
         return desktops.size() == 2 && desktops[0].first == "org.kde.color" && desktops[1].first == "org.kde.color";
       }},
      {"Xfce with two monitors and two workspaces", "XFCE",
       [](auto& d) {
         for (const char* monitor : {"monitorVirtual1", "monitorHDMI-1"}) {
           for (const char* workspace : {"workspace0", "workspace1"}) {
             const std::string base = std::string("/backdrop/screen0/") + monitor + "/" + workspace;
             d.put_xfce(base + "/image-style", std::string(monitor) == "monitorVirtual1" ? "5" : "3");
             d.put_xfce(base + "/last-image", "/pics/lake.png");
             d.put_xfce(base + "/color-style", "0");
           }
         }
       },
       [](const auto& d) {
         int styles = 0;
         for (const auto& [property, value] : d.xfce()) {
           if (!property.ends_with("/image-style")) continue;
           if (value != "0") return false;
           ++styles;
         }
         return styles == 4;
       }},
  };
}

// Each desktop's own settings lose the wallpaper at a removal and get back exactly what they
// held at the restore; a second removal keeps what the first saved.
TEST(XDisplaySettings, EachDesktopsWallpaperIsRemovedAndPutBackExactly) {
  for (const auto& c : desktop_cases()) {
    testing::DesktopSettingsStandIns standins(kBus, ::geteuid());
    c.put(standins);
    const std::string before = everything(standins);
    auto runner = session_runner(standins);
    auto settings = make_x_display_settings(":nonexistent", runner, [&] { return std::string(c.desktop); });

    const std::string saved = settings->wallpaper();
    settings->set_wallpaper("");
    EXPECT_TRUE(c.removed(standins)) << c.label << "\n" << everything(standins);
    const std::string while_removed = settings->wallpaper();
    settings->set_wallpaper("");
    EXPECT_NE(while_removed, saved) << c.label;
    settings->set_wallpaper(saved);
    EXPECT_EQ(everything(standins), before) << c.label;
    EXPECT_EQ(settings->wallpaper(), saved) << c.label;
    for (const auto& call : standins.calls()) EXPECT_FALSE(call.starts_with("refused")) << c.label << ": " << call;

    // A text no read gave is refused before anything runs.
    const auto calls = standins.calls().size();
    EXPECT_THROW(settings->set_wallpaper("/backdrop/x/image-style=5; rm -rf /"), Error) << c.label;
    EXPECT_EQ(standins.calls().size(), calls) << c.label;
  }
}

// A change the desktop did not take is a failure, not a success: GNOME's gsettings without the
// session's bus ends well having written nothing; an Xfce without a backdrop has nothing to
// change; Plasma's shell out of reach fails. The settings stay as they were.
TEST(XDisplaySettings, AChangeTheDesktopDidNotTakeIsAFailure) {
  struct Case {
    const char* label;
    const char* desktop;
    std::function<void(testing::DesktopSettingsStandIns&)> put;
    const char* error;
  };
  const std::vector<Case> cases{
      {"gsettings without the session's bus", "GNOME",
       [](auto& d) {
         d.put_gnome("picture-uri", "'file:///pics/lake.png'");
         d.put_gnome("picture-uri-dark", "'file:///pics/night.png'");
       },
       R"(GNOME's settings (gsettings) did not take the change )"
       R"((read back "file:///pics/lake.png\nfile:///pics/night.png"))"},
      {"xfconf without a backdrop", "XFCE", [](auto& d) { d.put_xfce("/desktop-icons/style", "2"); },
       "xfconf's xfce4-desktop channel holds no backdrop image style"},
      {"Plasma's shell out of reach", "KDE", [](auto& d) { d.put_plasma({{"org.kde.image", "file:///pics/a.png"}}); },
       "qdbus org.kde.plasmashell exited with status 1"},
  };
  for (const auto& c : cases) {
    testing::DesktopSettingsStandIns standins(kBus, ::geteuid());
    c.put(standins);
    const std::string before = everything(standins);
    // The bus is what the xfconf case has; the others are called without it.
    SystemCommandRunner runner(std::string(c.desktop) == "XFCE"
                                   ? Environment{{"PATH", standins.path()}, {"DBUS_SESSION_BUS_ADDRESS", kBus}}
                                   : Environment{{"PATH", standins.path()}});
    auto settings = make_x_display_settings(":nonexistent", runner, [&] { return std::string(c.desktop); });
    try {
      settings->set_wallpaper("");
      ADD_FAILURE() << c.label << ": reported success";
    } catch (const Error& e) {
      EXPECT_EQ(describe(e), c.error) << c.label;
    }
    EXPECT_EQ(everything(standins), before) << c.label;
  }

  // A restore that does not take fails the same way, and the desktop stays without its picture.
  testing::DesktopSettingsStandIns gnome(kBus, ::geteuid());
  gnome.put_gnome("picture-uri", "'file:///pics/lake.png'");
  auto good = session_runner(gnome);
  SystemCommandRunner busless({{"PATH", gnome.path()}});
  auto settings = make_x_display_settings(":nonexistent", good, [] { return std::string("GNOME"); });
  auto without_bus = make_x_display_settings(":nonexistent", busless, [] { return std::string("GNOME"); });
  const std::string saved = settings->wallpaper();
  settings->set_wallpaper("");
  try {
    without_bus->set_wallpaper(saved);
    ADD_FAILURE() << "a restore without the bus reported success";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e), R"(GNOME's settings (gsettings) did not take the change (read back ""))");
  }
  EXPECT_EQ(gnome.gnome("picture-uri"), "''");
}

// The way is the session's desktop's when the call is made, not when the settings were made;
// what was saved through one desktop is never applied through another.
TEST(XDisplaySettings, TheWayIsTheSessionsDesktopAtEachCall) {
  testing::DesktopSettingsStandIns standins(kBus, ::geteuid());
  standins.put_gnome("picture-uri", "'file:///pics/lake.png'");
  standins.put_plasma({{"org.kde.image", "file:///pics/a.png"}});
  standins.put_xfce("/backdrop/screen0/monitorscreen/workspace0/image-style", "5");
  auto runner = session_runner(standins);
  std::string desktop;  // nobody's desktop known yet: a bare X session, which :nonexistent is not
  auto settings = make_x_display_settings(":nonexistent", runner, [&] { return desktop; });
  EXPECT_THROW((void)settings->wallpaper(), Error);

  desktop = "XFCE";
  const std::string xfce = settings->wallpaper();
  settings->set_wallpaper("");
  EXPECT_EQ(standins.xfce().at("/backdrop/screen0/monitorscreen/workspace0/image-style"), "0");

  desktop = "KDE";
  const std::string before = everything(standins);
  try {
    settings->set_wallpaper(xfce);
    ADD_FAILURE() << "Xfce's settings applied through Plasma";
  } catch (const Error& e) {
    EXPECT_EQ(describe(e),
              "the session's wallpaper is now kept by Plasma's shell (qdbus), not by Xfce's settings (xfconf) whose "
              "wallpaper was saved");
  }
  EXPECT_EQ(everything(standins), before);
  settings->set_wallpaper("");
  EXPECT_EQ(standins.plasma()[0].first, "org.kde.color");

  desktop = "XFCE";
  settings->set_wallpaper(xfce);
  EXPECT_EQ(standins.xfce().at("/backdrop/screen0/monitorscreen/workspace0/image-style"), "5");
  EXPECT_EQ(standins.gnome("picture-uri"), "'file:///pics/lake.png'");
}

// What the agent uses: the console user's runner, and the console session's desktop read from
// the session's own processes at each call. The settings programs are called as that user on
// that session's bus, never refused.
TEST(XDisplaySettings, TheConsoleUsersDesktopOnItsBusAsItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the session's user";
  constexpr uid_t kNobody = 65534;
  constexpr const char* kNobodysBus = "unix:path=/run/user/65534/bus";
  testing::DesktopSettingsStandIns standins(kNobodysBus, kNobody);
  standins.put_gnome("picture-uri", "'file:///pics/lake.png'");
  standins.put_plasma({{"org.kde.image", "file:///pics/a.png"}});
  testing::TempDir out("bv-wallpaper-session");
  const auto session_program = [&](const char* desktop) {
    return std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/bin/sleep", "300"},
        testing::ChildOptions{.env = {{"XDG_CURRENT_DESKTOP", desktop},
                                      {"DBUS_SESSION_BUS_ADDRESS", kNobodysBus},
                                      {"DISPLAY", ":nonexistent"},
                                      {"XAUTHORITY", ""},
                                      {"XDG_RUNTIME_DIR", "/run/user/65534"}},
                              .account = std::make_pair(kNobody, static_cast<gid_t>(kNobody))},
        out.path());
  };
  const auto gnome_program = session_program("GNOME");
  const auto plasma_program = session_program("KDE");
  InMemorySessionTable table;
  SessionInfo session;
  session.id = 7;
  session.active = true;
  session.leader = gnome_program->pid();
  session.user = session_user_of(kNobody, "");
  session.user->environment.set("PATH", standins.path());
  table.put(session);
  table.set_console(session.id);
  const auto commands = console_user_commands(table);
  auto settings = make_x_display_settings(":nonexistent", *commands, [&] { return console_desktop(table); });
  // The session's processes are read as they run: wait until the program's environment shows.
  ASSERT_TRUE(testing::eventually([&] { return console_desktop(table) == "GNOME"; }));

  const std::string gnome = settings->wallpaper();
  settings->set_wallpaper("");
  EXPECT_EQ(standins.gnome("picture-uri"), "''");
  settings->set_wallpaper(gnome);
  EXPECT_EQ(standins.gnome("picture-uri"), "'file:///pics/lake.png'");

  // The user now works in Plasma (another session's processes): the next call follows.
  session.leader = plasma_program->pid();
  table.put(session);
  ASSERT_TRUE(testing::eventually([&] { return console_desktop(table) == "KDE"; }));
  settings->set_wallpaper("");
  EXPECT_EQ(standins.plasma()[0].first, "org.kde.color");

  ASSERT_FALSE(standins.calls().empty());
  for (const auto& call : standins.calls()) EXPECT_FALSE(call.starts_with("refused")) << call;
}

// Draws a pixmap of `depth` in one colour on the root window's screen.
Pixmap painted_pixmap(Display* display, unsigned depth, unsigned long colour) {
  const Window root = DefaultRootWindow(display);
  const Pixmap pixmap = XCreatePixmap(display, root, 64, 48, depth);
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XSetForeground(display, gc, colour);
  XFillRectangle(display, pixmap, gc, 0, 0, 64, 48);
  XFreeGC(display, gc);
  return pixmap;
}

void name_root_pixmap(Display* display, const char* property, Pixmap pixmap) {
  const unsigned long id = pixmap;
  XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, property, False), XA_PIXMAP, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&id), 1);
}

std::optional<unsigned long> root_property(Display* display, const char* property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, property, False), 0, 1, False,
                     XA_PIXMAP, &type, &format, &count, &after, &data);
  std::optional<unsigned long> value;
  if (data != nullptr && count == 1) value = *reinterpret_cast<const unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return value;
}

TEST(XDisplaySettings, ABareXSessionsWallpaperIsTheRootWindowsPixmap) {
  Xvfb xvfb(64, 48);
  XClient painter(xvfb.name());
  Display* display = painter.get();
  const Window root = DefaultRootWindow(display);
  // What a setter such as feh leaves: a painted pixmap as the root's background, named in
  // _XROOTPMAP_ID for compositors.
  const Pixmap pixmap = painted_pixmap(display, DefaultDepth(display, DefaultScreen(display)), 0x3366cc);
  XSetWindowBackgroundPixmap(display, root, pixmap);
  name_root_pixmap(display, "_XROOTPMAP_ID", pixmap);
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
  auto settings = make_x_display_settings(xvfb.name(), commands, [] { return std::string(); });
  const std::string saved = settings->wallpaper();
  char saved_text[64];
  std::snprintf(saved_text, sizeof saved_text, "x-root\n_XROOTPMAP_ID=%#lx\n", static_cast<unsigned long>(pixmap));
  EXPECT_EQ(saved, saved_text);
  settings->set_wallpaper("");
  EXPECT_EQ(root_pixel(), 0u);
  EXPECT_EQ(settings->wallpaper(), "x-root\n");
  settings->set_wallpaper(saved);
  EXPECT_EQ(root_pixel(), 0x3366ccu);
  EXPECT_EQ(settings->wallpaper(), saved);
  EXPECT_EQ(root_property(display, "ESETROOT_PMAP_ID"), std::nullopt) << "a property that was not there";
  EXPECT_TRUE(commands.calls().empty());

  EXPECT_THROW(settings->set_wallpaper("x-root\n_XROOTPMAP_ID=0x7\n"), Error);  // no such pixmap
  EXPECT_THROW(settings->set_wallpaper("file:///pics/lake.png"), Error);
  EXPECT_EQ(settings->wallpaper(), saved);
}

// A desktop's own window (xfdesktop) names in _XROOTPMAP_ID a picture of another depth than the
// root window's (32 bits over a 24-bit root), which cannot be the root's background: the
// restore names it again, as it was, without an X error (BadMatch).
TEST(XDisplaySettings, ARootPixmapOfAnotherDepthIsNamedAgainWithoutAnXError) {
  Xvfb xvfb(64, 48);
  XClient desktop(xvfb.name());
  Display* display = desktop.get();
  ASSERT_EQ(DefaultDepth(display, DefaultScreen(display)), 24);
  const Pixmap picture = painted_pixmap(display, 32, 0xff3366cc);
  name_root_pixmap(display, "_XROOTPMAP_ID", picture);
  XSync(display, False);

  RecordingCommandRunner commands;
  auto settings = make_x_display_settings(xvfb.name(), commands, [] { return std::string("i3"); });
  const std::string saved = settings->wallpaper();
  settings->set_wallpaper("");
  EXPECT_EQ(root_property(display, "_XROOTPMAP_ID"), std::nullopt);
  EXPECT_NO_THROW(settings->set_wallpaper(saved));
  EXPECT_EQ(root_property(display, "_XROOTPMAP_ID"), picture);
  EXPECT_EQ(root_property(display, "ESETROOT_PMAP_ID"), std::nullopt);
  EXPECT_EQ(settings->wallpaper(), saved);
}

}  // namespace
}  // namespace brimvale::platform
