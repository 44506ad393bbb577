// The brimvale-desk program itself under a private X server (1920 x 1080) and a private
// session bus with a StatusNotifierWatcher: its command line and exit codes, the main window,
// the tray's menu, close-to-tray, --tray starts, second launches, Quit, and the connected
// indicator driven by a scripted host service on the ui pipe.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/testing/child_process.hpp"
#include "brimvale/testing/pipe_peer.hpp"
#include "brimvale/testing/status_notifier.hpp"
#include "shell/desk_app_shell.hpp"
#include "web_view_support.hpp"

namespace brimvale::desk::testing {
namespace {

using brimvale::testing::ChildProcess;
using brimvale::testing::PipePeer;

constexpr std::string_view kUiHelloFrame = R"({"kind":"ui","protocol_version":5})";

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct XWindowState {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  bool operator==(const XWindowState&) const = default;
};

class DeskProgram : public ::testing::Test {
 protected:
  DeskProgram() {
    for (const char* sub : {"xdg-run", "run", "local", "config", "state", "data", "cache", "programdata"}) {
      std::filesystem::create_directories(temp_.path() / sub);
    }
    ::chmod((temp_.path() / "xdg-run").c_str(), 0700);
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (gtk_init_check(nullptr, nullptr) == FALSE) throw std::runtime_error("gtk does not start");
  }

  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    const auto& t = temp_.path();
    std::vector<std::string> env{"DISPLAY=" + xvfb_.name(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
                                 "NO_AT_BRIDGE=1",
                                 "HOME=" + t.string(),
                                 "XDG_RUNTIME_DIR=" + (t / "xdg-run").string(),
                                 "XDG_CONFIG_HOME=" + (t / "config").string(),
                                 "XDG_STATE_HOME=" + (t / "state").string(),
                                 "XDG_DATA_HOME=" + (t / "data").string(),
                                 "XDG_CACHE_HOME=" + (t / "cache").string(),
                                 "LOCALAPPDATA=" + (t / "local").string(),
                                 "BRIMVALE_RUN_DIR=" + (t / "run").string(),
                                 "BRIMVALE_PROGRAM_DATA=" + (t / "programdata").string(),
                                 "BRIMVALE_REGISTRY=" + (t / "registry.json").string(),
                                 "BRIMVALE_LOG=debug",
                                 "GF_CONDUCTOR_URL"};
    env.insert(env.end(), extra.begin(), extra.end());
    return brimvale::testing::environment_with(env);
  }

  std::unique_ptr<ChildProcess> launch(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    args.insert(args.begin(), BRIMVALE_DESK_BIN);
    return std::make_unique<ChildProcess>(args, environment(std::move(extra_env)));
  }

  std::filesystem::path log_path() const { return temp_.path() / "local" / "Brimvale" / "brimvale-desk.log"; }
  std::string log_text() const { return slurp(log_path()); }
  // Runs the test's main loop (which answers the tray's bus calls) until the log holds `line`
  // `times` times.
  void wait_for_log(const std::string& line, std::size_t times = 1) {
    run_main_until([&] {
      const auto text = log_text();
      std::size_t found = 0;
      for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++found;
      return found >= times;
    });
    ASSERT_NE(log_text().find(line), std::string::npos) << log_text();
  }

  // The top-level window titled `title` (mapped or not), 0 when there is none.
  Window find_window(const std::string& title) {
    Display* d = x_.get();
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    XSync(d, False);
    if (XQueryTree(d, x_.root(), &root_return, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count && found == 0; ++i) {
        char* name = nullptr;
        Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
                Success &&
            data != nullptr) {
          if (title == reinterpret_cast<char*>(data)) found = children[i];
          XFree(data);
        } else if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
          if (title == name) found = children[i];
          XFree(name);
        }
      }
      if (children != nullptr) XFree(children);
    }
    return found;
  }
  Window wait_for_window(const std::string& title) {
    Window w = 0;
    run_main_until([&] { return (w = find_window(title)) != 0; });
    return w;
  }
  XWindowState state_of(Window w) {
    XWindowAttributes a{};
    XSync(x_.get(), False);
    if (XGetWindowAttributes(x_.get(), w, &a) == 0) return {};
    return {a.x, a.y, a.width, a.height, a.map_state == IsViewable};
  }
  void wait_for_viewable(Window w, bool viewable) {
    run_main_until([&] { return state_of(w).viewable == viewable; });
  }
  // What a window manager sends for the close button.
  void request_close(Window w) {
    Display* d = x_.get();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
  }
  // A GDK screenshot of the screen area of `w`, saved under the test's folder.
  std::pair<int, int> screenshot(Window w, const std::string& name) {
    const auto s = state_of(w);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), s.x, s.y, s.width, s.height);
    if (shot == nullptr) return {0, 0};
    gdk_pixbuf_save(shot, (temp_.path() / name).c_str(), "png", nullptr, nullptr);
    const std::pair size{gdk_pixbuf_get_width(shot), gdk_pixbuf_get_height(shot)};
    g_object_unref(shot);
    return size;
  }

  // The RGBA bytes of the icon file a tray item shows.
  static std::vector<std::uint8_t> icon_pixels(const brimvale::testing::NotifierItemProperties& props) {
    const auto file = std::filesystem::path(props.icon_theme_path) / (props.icon_name + ".png");
    GdkPixbuf* icon = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (icon == nullptr) return {};
    std::vector<std::uint8_t> out;
    const int stride = gdk_pixbuf_get_rowstride(icon);
    const auto* px = gdk_pixbuf_read_pixels(icon);
    for (int y = 0; y < gdk_pixbuf_get_height(icon); ++y) {
      out.insert(out.end(), px + static_cast<std::ptrdiff_t>(y) * stride,
                 px + static_cast<std::ptrdiff_t>(y) * stride + gdk_pixbuf_get_width(icon) * 4);
    }
    g_object_unref(icon);
    return out;
  }

  // The ui pipe's next client past its handshake, accepted while the main loop runs.
  PipePeer accept_hello(platform::NamedPipeListener& listener) {
    std::optional<PipePeer> peer;
    run_main_until([&] {
      pollfd p{listener.socket_fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return false;
      peer.emplace(platform::accept_pipe_client(listener.socket_fd()));
      return true;
    });
    if (!peer) throw std::runtime_error("no client on the ui pipe; the desk's log:\n" + log_text());
    EXPECT_EQ(peer->expect_frame(), kUiHelloFrame);
    peer->send_frame(R"({"kind":"ok"})");
    return std::move(*peer);
  }

  brimvale::testing::Xvfb xvfb_{1920, 1080};
  brimvale::testing::XClient x_{xvfb_.name()};
  brimvale::testing::TempDir temp_{"brimvale-desk-program"};
  brimvale::testing::SessionBus bus_;
  brimvale::testing::StatusNotifierWatcher watcher_{bus_};
};

TEST_F(DeskProgram, CommandLineAnswersAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* output;
  };
  const Case cases[] = {
      {{"--version"}, 0, "brimvale-desk 0.7.7\n"},
      {{"-V"}, 0, "brimvale-desk 0.7.7\n"},
      {{"--help"}, 0, "Brimvale host (GUI)"},
      {{"--conductor"}, 2, "--conductor"},
      {{"--unknown"}, 2, "--unknown"},
  };
  for (const auto& c : cases) {
    auto desk = launch(c.args);
    EXPECT_EQ(desk->wait(), c.code) << c.args[0];
    EXPECT_NE(desk->output().find(c.output), std::string::npos) << desk->output();
  }
  EXPECT_EQ(launch({"--version"})->wait(), 0);
  // Nothing ran past the command line: no log folder.
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "local" / "Brimvale"));

  // Without a display the shell cannot be built. The log was open by then: appended to, never
  // truncated, under LOCALAPPDATA, else under the program-data folder.
  std::filesystem::create_directories(log_path().parent_path());
  std::ofstream(log_path()) << "an earlier launch\n";
  auto headless = launch({}, {"DISPLAY"});
  EXPECT_EQ(headless->wait(), 101) << headless->output();
  EXPECT_TRUE(log_text().starts_with("an earlier launch\n")) << log_text();
  auto elsewhere = launch({}, {"DISPLAY", "LOCALAPPDATA"});
  EXPECT_EQ(elsewhere->wait(), 101) << elsewhere->output();
  EXPECT_TRUE(std::filesystem::exists(temp_.path() / "programdata" / "Brimvale" / "brimvale-desk.log"));
}

TEST_F(DeskProgram, MainWindowTrayMenuCloseToTraySecondLaunchesAndQuit) {
  auto desk = launch({});
  const Window main = wait_for_window("Brimvale Host");
  wait_for_viewable(main, true);
  const auto shown = state_of(main);
  EXPECT_EQ(std::pair(shown.width, shown.height), std::pair(480, 520));
  wait_for_log("DIAG emit session-event status=idle has_code=false has_password=false");
  EXPECT_EQ(screenshot(main, "main.png"), std::pair(480, 520));

  const std::string item = watcher_.wait_for_item();
  const auto props = watcher_.properties(item);
  EXPECT_EQ(props.id, "brimvale-desk-tray");
  EXPECT_EQ(props.title, "Brimvale Host");
  std::vector<std::string> labels;
  std::map<std::string, std::int32_t> ids;
  for (const auto& entry : watcher_.menu(item)) {
    labels.push_back(entry.label);
    ids[entry.label] = entry.id;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Show", "Hide", "Quit Brimvale Host"}));

  // The close button hides the window; the process stays.
  request_close(main);
  wait_for_viewable(main, false);
  watcher_.click_menu_item(item, ids["Show"]);
  wait_for_viewable(main, true);
  watcher_.click_menu_item(item, ids["Hide"]);
  wait_for_viewable(main, false);
  // The icon's click (a panel's secondary activation) toggles the window.
  watcher_.secondary_activate(item);
  wait_for_viewable(main, true);
  watcher_.secondary_activate(item);
  wait_for_viewable(main, false);

  // A second launch with --tray changes nothing; one without surfaces the window. Both end 0.
  auto quiet = launch({"--tray"});
  wait_for_log("second brimvale-desk launch with --tray; ignoring (autostart double-fire)");
  EXPECT_EQ(quiet->wait(), 0);
  EXPECT_FALSE(state_of(main).viewable);
  auto second = launch({});
  wait_for_log("second brimvale-desk launch detected; surfacing existing window");
  EXPECT_EQ(second->wait(), 0);
  wait_for_viewable(main, true);

  watcher_.click_menu_item(item, ids["Quit Brimvale Host"]);
  EXPECT_EQ(desk->wait(), 0);
}

TEST_F(DeskProgram, ATrayStartKeepsTheWindowUnmappedWithTheTrayRegistered) {
  auto desk = launch({"--tray"});
  wait_for_log("--tray launch; main window hidden to system tray");
  const Window main = wait_for_window("Brimvale Host");
  EXPECT_FALSE(state_of(main).viewable);
  const std::string item = watcher_.wait_for_item();
  EXPECT_EQ(watcher_.properties(item).id, "brimvale-desk-tray");
  wait_for_log("DIAG emit session-event status=idle");
  EXPECT_FALSE(state_of(main).viewable);
  desk->signal(SIGTERM);
  desk->wait();
}

TEST_F(DeskProgram, APairedPushOpensTheIndicatorInTheCornerItFollowsTheScreenAndIdleClosesIt) {
  platform::NamedPipes pipes(temp_.path() / "run");
  auto listener = pipes.listen(R"(\\.\pipe\brimvale-host-ui)");
  auto desk = launch({});
  PipePeer first = accept_hello(listener);
  PipePeer second = accept_hello(listener);
  // The link loop asks for the status at once; the reflector only listens.
  std::optional<std::string> asked;
  run_main_until([&] {
    pollfd both[2] = {{first.fd(), POLLIN, 0}, {second.fd(), POLLIN, 0}};
    return ::poll(both, 2, 0) > 0;
  });
  pollfd p{first.fd(), POLLIN, 0};
  PipePeer& reflector = ::poll(&p, 1, 0) == 1 ? second : first;
  const std::string item = watcher_.wait_for_item();
  wait_for_log("DIAG emit session-event status=idle");

  reflector.send_frame(
      R"({"kind":"code_session_status","status":"paired","code":"ABC 12","viewer_name":"Help Desk \u00fc"})");
  wait_for_log("connected-indicator: opened x=1620.0 y=870.0");
  const Window indicator = wait_for_window("Brimvale");
  wait_for_viewable(indicator, true);
  EXPECT_EQ(state_of(indicator), (XWindowState{1620, 870, 280, 150, true}));
  EXPECT_EQ(screenshot(indicator, "indicator.png"), std::pair(280, 150));
  const auto tinted = watcher_.wait_for_properties(
      item, [](const auto& props) { return props.title == "Brimvale Host \u2014 viewer connected"; });
  // The icon shown while paired is the tinted default icon.
  const auto expected = shell::tint_connected(default_icon_of(embedded_asset_table()));
  EXPECT_EQ(icon_pixels(tinted), expected.pixels);

  // A close request on the indicator hides the main window and leaves the indicator open.
  const Window main = wait_for_window("Brimvale Host");
  wait_for_viewable(main, true);
  request_close(indicator);
  wait_for_viewable(main, false);
  EXPECT_TRUE(state_of(indicator).viewable);

  // A second paired push leaves the open window as it is.
  reflector.send_frame(R"({"kind":"code_session_status","status":"paired","code":"XYZ","viewer_name":"Other"})");
  wait_for_log("DIAG update_connected_indicator status=paired paired=true window_exists=true");
  EXPECT_EQ(find_window("Brimvale"), indicator);

  // The screen shrinks: the window follows its corner.
  x_.resize(1280, 720);
  wait_for_log("connected-indicator: repositioned after display change x=980.0 y=510.0");
  run_main_until([&] { return state_of(indicator).x == 980 && state_of(indicator).y == 510; });

  reflector.send_frame(R"({"kind":"code_session_status","status":"idle"})");
  wait_for_log("connected-indicator: destroyed status=idle");
  run_main_until([&] { return find_window("Brimvale") == 0; });
  const auto plain = watcher_.wait_for_properties(item, [](const auto& props) { return props.title == "Brimvale Host"; });
  EXPECT_EQ(icon_pixels(plain), default_icon_of(embedded_asset_table()).pixels);

  reflector.send_frame(R"({"kind":"code_session_status","status":"error","message":"gone"})");
  wait_for_log("connected-indicator: no window to close status=error");
  wait_for_log("DIAG emit session-event status=error has_code=false has_password=false");
  desk->signal(SIGTERM);
  desk->wait();
}

TEST_F(DeskProgram, ALogFolderThatCannotBeMadeLeavesStandardOutputAlone) {
  // LOCALAPPDATA names a file: no folder can be made below it.
  const auto blocker = temp_.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  auto desk = launch({"--tray"}, {"LOCALAPPDATA=" + blocker.string()});
  bool started = false;
  while (auto line = desk->read_line()) {
    if (line->find("INFO brimvale_desk_lib: DIAG emit session-event status=idle") != std::string::npos) {
      started = true;
      break;
    }
  }
  EXPECT_TRUE(started) << desk->output();
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "programdata" / "Brimvale"));
  desk->signal(SIGTERM);
  desk->wait();
}

}  // namespace
}  // namespace brimvale::desk::testing
