#include "brimvale/testing/x_windows.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <stdexcept>
#include <vector>

#include "brimvale/testing/xvfb.hpp"

// X last: its macros clash with names in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace brimvale::testing {
namespace {

// Waits (bounded) until `done` holds, reading events as they come.
template <class Done>
bool wait_until(Display* display, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kXWaitLimit;
  for (;;) {
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    if (done()) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // Another client's change (a window manager starting) sends this one no event: look again
    // after a short pause as well as on every event.
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    ::poll(&p, 1, 10);
  }
}

bool viewable(Display* display, Window window) {
  XWindowAttributes a{};
  return XGetWindowAttributes(display, window, &a) != 0 && a.map_state == IsViewable;
}

// Whether another client holds SubstructureRedirect on the root: a window manager runs.
bool manager_present(Display* display) {
  XWindowAttributes a{};
  XGetWindowAttributes(display, DefaultRootWindow(display), &a);
  return (a.all_event_masks & SubstructureRedirectMask) != 0;
}

}  // namespace

unsigned long make_window(XClient& client, const WindowSpec& spec) {
  Display* display = client.get();
  const Window window = XCreateSimpleWindow(display, client.root(), spec.x, spec.y, spec.width, spec.height, 0, 0,
                                            spec.rgb);
  // Keep the window manager from choosing another place.
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = spec.x;
  hints.y = spec.y;
  XSetWMNormalHints(display, window, &hints);
  if (!spec.res_class.empty()) {
    std::string name = "test";
    std::string res_class = spec.res_class;
    XClassHint class_hint{name.data(), res_class.data()};
    XSetClassHint(display, window, &class_hint);
  }
  if (!spec.title.empty()) {
    XStoreName(display, window, spec.title.c_str());
    if (spec.net_wm_name) {
      XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                      XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(spec.title.data()), static_cast<int>(spec.title.size()));
    }
  }
  XSelectInput(display, window, StructureNotifyMask);
  if (spec.mapped) XMapWindow(display, window);
  XSync(display, False);
  if (spec.mapped && !wait_until(display, [&] { return viewable(display, window); })) {
    throw std::runtime_error("test window not viewable");
  }
  return window;
}

void unmap_window(XClient& client, unsigned long window) {
  XUnmapWindow(client.get(), window);
  XSync(client.get(), False);
}

unsigned long parent_of(XClient& client, unsigned long window) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(client.get(), window, &root, &parent, &children, &count);
  if (children != nullptr) XFree(children);
  return parent;
}

RootArea root_area(XClient& client, unsigned long window) {
  XWindowAttributes a{};
  XGetWindowAttributes(client.get(), window, &a);
  int x = 0;
  int y = 0;
  Window child = 0;
  XTranslateCoordinates(client.get(), window, client.root(), 0, 0, &x, &y, &child);
  // Translation gives the inside corner; the area starts at the border's outer edge.
  x -= a.border_width;
  y -= a.border_width;
  return {x, y, x + a.width + 2 * a.border_width, y + a.height + 2 * a.border_width};
}

std::vector<unsigned long> windows_of_class(XClient& client, const std::string& res_class) {
  Display* display = client.get();
  XSync(display, False);
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<unsigned long> out;
  if (XQueryTree(display, client.root(), &root, &parent, &children, &count) == 0) return out;
  for (unsigned i = 0; i < count; ++i) {
    XClassHint hint{};
    if (XGetClassHint(display, children[i], &hint) == 0) continue;
    if (hint.res_class != nullptr && res_class == hint.res_class) out.push_back(children[i]);
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  if (children != nullptr) XFree(children);
  return out;
}

void click(XClient& client, int x, int y) {
  Display* display = client.get();
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
}

WindowManager::WindowManager(const std::string& display) : dir_("brimvale-twm") {
  // Its default fonts are missing on a bare server (it then manages nothing): the core
  // "fixed" font is always there. Positions the windows ask for are kept.
  const std::string config = (dir_ / "twmrc").string();
  {
    std::ofstream out(config);
    for (const char* font : {"TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"}) {
      out << font << " \"fixed\"\n";
    }
    out << "UsePPosition \"on\"\nRandomPlacement\nNoGrabServer\n";
  }
  const std::string log = (dir_ / "twm.log").string();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    std::vector<std::string> args = {"twm", "-display", display, "-f", config};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("twm", argv.data());
    ::_exit(127);
  }
  XClient watcher(display);
  if (!wait_until(watcher.get(), [&] { return manager_present(watcher.get()); })) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("twm did not take the screen (is it installed?)");
  }
}

WindowManager::~WindowManager() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

namespace {

int run_xdotool_on(const std::string& display, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string display_var = "DISPLAY=" + display;
  char* envp[] = {display_var.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp) != 0) return -1;
  // "search --sync" waits for its window without end: a window that never comes ends the run.
  const auto deadline = std::chrono::steady_clock::now() + kXdotoolLimit;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (reaped < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int press_key_in_window(const std::string& display, const std::string& res_class, const std::string& key) {
  // Two runs: a key sent to the found window itself would be a synthetic event, whose release
  // fails once the press has closed that window; the second run types into the focus.
  const int focused = run_xdotool_on(display, {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--class",
                                               res_class, "windowfocus", "--sync"});
  if (focused != 0) return focused;
  return run_xdotool_on(display, {"/usr/bin/xdotool", "key", key});
}

}  // namespace brimvale::testing
