#pragma once
// The brimvale-desk program itself as its tests run it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/testing/child_process.hpp"
#include "brimvale/testing/pipe_peer.hpp"
#include "brimvale/testing/status_notifier.hpp"
#include "brimvale/testing/temp_dir.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "main_loop_support.hpp"

#if !defined(BRIMVALE_DESK_BIN)
#error "BRIMVALE_DESK_BIN must name the program under test"
#endif

namespace brimvale::desk::testing {

using brimvale::testing::ChildProcess;
using brimvale::testing::PipePeer;

inline constexpr std::string_view kUiHelloFrame = R"({"kind":"ui","protocol_version":5})";

inline std::string slurp_file(const std::filesystem::path& path) {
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

// The program under a private X server (1920 x 1080), a private session bus with a
// StatusNotifierWatcher, and private folders; its log, windows and screenshots.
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
  std::string log_text() const { return slurp_file(log_path()); }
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

  // The pixels of the screen area of `w` as RGB bytes, row by row; empty when it cannot be read.
  std::vector<std::uint8_t> pixels_of(Window w) {
    const auto s = state_of(w);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), s.x, s.y, s.width, s.height);
    if (shot == nullptr) return {};
    std::vector<std::uint8_t> out;
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const auto* px = gdk_pixbuf_read_pixels(shot);
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
      for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
        const auto* p = px + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * channels;
        out.insert(out.end(), p, p + 3);
      }
    }
    g_object_unref(shot);
    return out;
  }
  // Runs the main loop until the window shows something other than `before` and other than
  // one plain colour: a page has painted.
  void wait_for_painted(Window w, const std::vector<std::uint8_t>& before = {}) {
    run_main_until([&] {
      const auto now = pixels_of(w);
      if (now.size() < 3 || now == before) return false;
      for (std::size_t i = 3; i + 2 < now.size(); i += 3) {
        if (now[i] != now[0] || now[i + 1] != now[1] || now[i + 2] != now[2]) return true;
      }
      return false;
    });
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

}  // namespace brimvale::desk::testing
