#pragma once
// A private Xvfb for one test: a free display number chosen by the server (-displayfd),
// its log in a temporary folder, stopped (and its process reaped) when the object goes;
// it also dies with the test process. Drawing helpers for known patterns.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "brimvale/testing/other_account.hpp"
#include "brimvale/testing/temp_dir.hpp"

// X last: its macros clash with names in other headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace brimvale::capture::test {

class Xvfb {
 public:
  // `extra` are further server arguments ("-extension", "MIT-SHM"). `as_other_account`: the
  // server runs as another local account (root's tests only; see other_account.hpp).
  explicit Xvfb(int width = 800, int height = 600, std::vector<std::string> extra = {}, bool as_other_account = false)
      : dir_("brimvale-xvfb") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                     std::to_string(width) + "x" + std::to_string(height) + "x24"};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string log = (dir_ / "xvfb.log").string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], 3);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
      if (as_other_account) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(brimvale::testing::kOtherAccountGid) != 0 ||
            ::setuid(brimvale::testing::kOtherAccountUid) != 0) {
          ::_exit(127);
        }
      }
      ::execvp("Xvfb", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it accepts clients; end of file means it died.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not start (see its log)");
    }
    name_ = ":" + number;
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& name() const { return name_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  brimvale::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string name_;
};

// A test's own client connection to draw with and to change the screen layout.
class XClient {
 public:
  explicit XClient(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("XOpenDisplay " + name);
  }
  ~XClient() { XCloseDisplay(display_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  // Fills a rectangle of the root with 0xRRGGBB and waits until the server has done it.
  void fill(int x, int y, unsigned width, unsigned height, std::uint32_t rgb) {
    GC gc = XCreateGC(display_, root(), 0, nullptr);
    XSetForeground(display_, gc, rgb);
    XSetSubwindowMode(display_, gc, IncludeInferiors);
    XFillRectangle(display_, root(), gc, x, y, width, height);
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  // Sets the screen to width x height through RandR: a mode of that size on the one output,
  // then the screen size.
  void resize(unsigned width, unsigned height) {
    place_output(width, height, 0, 0);
    XRRSetScreenSize(display_, root(), static_cast<int>(width), static_cast<int>(height), 200, 150);
    XSync(display_, False);
  }

  // Shows the one output in a mode of width x height at (x, y) of the screen, which keeps
  // its size.
  void place_output(unsigned width, unsigned height, int x, int y) {
    XRRScreenResources* res = XRRGetScreenResources(display_, root());
    std::string mode_name = std::to_string(width) + "x" + std::to_string(height) + "-test";
    XRRModeInfo info{};
    info.width = width;
    info.height = height;
    info.hTotal = width;
    info.vTotal = height;
    info.dotClock = static_cast<unsigned long>(width) * height * 60;
    info.name = mode_name.data();
    info.nameLength = static_cast<unsigned>(mode_name.size());
    const RRMode mode = XRRCreateMode(display_, root(), &info);
    XRRAddOutputMode(display_, res->outputs[0], mode);
    XRROutputInfo* output = XRRGetOutputInfo(display_, res, res->outputs[0]);
    XRRSetCrtcConfig(display_, res, output->crtc, CurrentTime, x, y, mode, RR_Rotate_0, &res->outputs[0], 1);
    XRRFreeOutputInfo(output);
    XRRFreeScreenResources(res);
    XSync(display_, False);
  }

  // Adds a RandR monitor made of no output: a named part of the screen.
  void add_monitor(const std::string& name, int x, int y, int width, int height) {
    XRRMonitorInfo* m = XRRAllocateMonitor(display_, 0);
    m->name = XInternAtom(display_, name.c_str(), False);
    m->x = x;
    m->y = y;
    m->width = width;
    m->height = height;
    m->mwidth = width / 4;
    m->mheight = height / 4;
    XRRSetMonitor(display_, root(), m);
    XRRFreeMonitors(m);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// The blue, green, red bytes of a frame's pixel as 0xRRGGBB.
template <class Frame>
std::uint32_t rgb_at(const Frame& frame, std::uint32_t x, std::uint32_t y) {
  const auto* px = frame.data.data() + y * frame.stride + std::uint64_t{x} * 4;
  return (std::uint32_t{px[2]} << 16) | (std::uint32_t{px[1]} << 8) | px[0];
}

}  // namespace brimvale::capture::test
