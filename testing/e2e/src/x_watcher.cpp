#include "x_watcher.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>

#include "brimvale/base/error.hpp"

namespace brimvale::testing::e2e {

XWatcher::XWatcher(const std::string& display, bool keys) {
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw Error("cannot open display " + display);
  root_ = DefaultRootWindow(display_);
  if (keys) XSelectInput(display_, root_, KeyPressMask);
  XSync(display_, False);
  if (keys) thread_ = std::thread([this] { read_keys(); });
}

XWatcher::~XWatcher() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  XCloseDisplay(display_);
}

std::pair<int, int> XWatcher::screen_size() {
  std::lock_guard lock(mutex_);
  return {DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_))};
}

std::pair<int, int> XWatcher::pointer() {
  std::lock_guard lock(mutex_);
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(display_, root_, &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

std::optional<std::pair<std::pair<int, int>, XWatcher::Clock::time_point>> XWatcher::wait_pointer(
    std::pair<int, int> target, Clock::time_point deadline) {
  for (;;) {
    const auto at = pointer();
    if (std::abs(at.first - target.first) <= 1 && std::abs(at.second - target.second) <= 1) {
      return std::make_pair(at, Clock::now());
    }
    if (Clock::now() > deadline) return std::nullopt;
    // Each look is a round trip to the server; this only spaces them out, finely enough for
    // the latency figures taken from the moment a look succeeds.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

std::string XWatcher::keys() {
  std::lock_guard lock(mutex_);
  return keys_;
}

std::vector<XWatcher::Clock::time_point> XWatcher::key_press_times() {
  std::lock_guard lock(mutex_);
  return key_press_times_;
}

std::string XWatcher::wait_keys(std::size_t count, Clock::time_point deadline) {
  for (;;) {
    std::string seen = keys();
    if (seen.size() >= count || Clock::now() > deadline) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void XWatcher::read_keys() {
  const int fd = ConnectionNumber(display_);
  while (!stop_) {
    {
      std::lock_guard lock(mutex_);
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type != KeyPress) continue;
        key_press_times_.push_back(Clock::now());
        char text[8] = {};
        KeySym sym = 0;
        const int n = XLookupString(&ev.xkey, text, sizeof text, &sym, nullptr);
        keys_.append(text, static_cast<std::size_t>(std::max(0, n)));
      }
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20);  // wakes for events; the period only bounds how late a stop is seen
  }
}

}  // namespace brimvale::testing::e2e
