#include "brimvale/testing/xclip_user.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "brimvale/xlib/x_errors.hpp"

// X last: its macros clash with names in other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

extern char** environ;

namespace brimvale::testing {
namespace {

struct SpawnedXclip {
  pid_t pid = -1;
  int in = -1;   // the child's stdin, when asked for
  int out = -1;  // the child's stdout, when asked for
};

SpawnedXclip spawn_xclip(const std::string& display, std::vector<std::string> args, bool feed, bool capture) {
  std::array<int, 2> in{-1, -1};
  std::array<int, 2> out{-1, -1};
  if (feed && ::pipe2(in.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (capture && ::pipe2(out.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, feed ? in[0] : devnull, 0);
  posix_spawn_file_actions_adddup2(&actions, capture ? out[1] : devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  args.insert(args.begin(), {"xclip", "-display", display, "-selection", "clipboard"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  SpawnedXclip child;
  const int rc = ::posix_spawnp(&child.pid, "xclip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(devnull);
  if (feed) ::close(in[0]);
  if (capture) ::close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start xclip (is it installed? scripts/setup.sh)");
  child.in = in[1];
  child.out = out[0];
  return child;
}

void write_all(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write to xclip failed");
    done += static_cast<std::size_t>(n);
  }
}

void end_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

// A connection that sees every owner change of CLIPBOARD.
struct XclipUser::Watch {
  Display* display = nullptr;
  int event_base = 0;
  explicit Watch(const std::string& name) {
    display = xlib::open_display(name);
    if (display == nullptr) throw std::runtime_error("cannot open display " + name);
    int error_base = 0;
    if (!XFixesQueryExtension(display, &event_base, &error_base)) throw std::runtime_error("no XFIXES");
    int major = 0;
    int minor = 0;
    XFixesQueryVersion(display, &major, &minor);
    XFixesSelectSelectionInput(display, DefaultRootWindow(display), XInternAtom(display, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionClientCloseNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask);
    XSync(display, False);
  }
  ~Watch() { XCloseDisplay(display); }
  void drain() {
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
    }
  }
};

XclipUser::XclipUser(std::string display) : display_(std::move(display)), watch_(std::make_unique<Watch>(display_)) {}

XclipUser::~XclipUser() {
  try {
    drop();
  } catch (const std::exception&) {
    // The server went first; the xclip is ended all the same.
  }
}

void XclipUser::wait_owner_change(bool taken) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    while (XPending(watch_->display) > 0) {
      XEvent e;
      XNextEvent(watch_->display, &e);
      if (e.type != watch_->event_base + XFixesSelectionNotify) continue;
      const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(e);
      // Taken: a new owner set; dropped: the owner's client or window gone.
      if (taken == (notify.subtype == XFixesSetSelectionOwnerNotify && notify.owner != 0)) return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) throw std::runtime_error(taken ? "xclip did not take the clipboard" : "xclip did not let go");
    pollfd pfd{ConnectionNumber(watch_->display), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left));
  }
}

void XclipUser::copy(const std::string& target, const Bytes& bytes) {
  watch_->drain();
  // -quiet keeps xclip in the foreground, so this object owns the process that holds the selection.
  auto child = spawn_xclip(display_, {"-t", target, "-i", "-quiet"}, true, false);
  write_all(child.in, bytes);
  ::close(child.in);
  const pid_t previous = holder_;
  holder_ = child.pid;
  wait_owner_change(true);
  holder_window_ = XGetSelectionOwner(watch_->display, XInternAtom(watch_->display, "CLIPBOARD", False));
  end_child(previous);
}

void XclipUser::drop() {
  if (holder_ <= 0) return;
  watch_->drain();
  // Only an xclip that still owns the selection makes the server report its going.
  const bool owns =
      XGetSelectionOwner(watch_->display, XInternAtom(watch_->display, "CLIPBOARD", False)) == holder_window_;
  end_child(holder_);
  holder_ = -1;
  if (owns) wait_owner_change(false);
}

std::optional<Bytes> XclipUser::paste(const std::string& target) const {
  auto child = spawn_xclip(display_, {"-o", "-t", target}, false, true);
  Bytes out;
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    const auto n = ::read(child.out, buffer.data(), buffer.size());
    if (n <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> XclipUser::paste_text() const {
  auto bytes = paste("UTF8_STRING");
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

struct UnansweringOwner::State {
  Display* display = nullptr;
  Window window = 0;
  std::string text;
  std::array<int, 2> wake{-1, -1};
};

UnansweringOwner::UnansweringOwner(const std::string& display, std::string text) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.text = std::move(text);
  s.display = xlib::open_display(display);
  if (s.display == nullptr) throw std::runtime_error("cannot open display " + display);
  if (::pipe2(s.wake.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  s.window = XCreateSimpleWindow(s.display, DefaultRootWindow(s.display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(s.display, "CLIPBOARD", False);
  XSetSelectionOwner(s.display, clipboard, s.window, CurrentTime);
  if (XGetSelectionOwner(s.display, clipboard) != s.window) throw std::runtime_error("could not own the clipboard");
  thread_ = std::thread([&s, clipboard] {
    const Atom targets = XInternAtom(s.display, "TARGETS", False);
    const Atom utf8 = XInternAtom(s.display, "UTF8_STRING", False);
    const Atom uri_list = XInternAtom(s.display, "text/uri-list", False);
    for (;;) {
      while (XPending(s.display) > 0) {
        XEvent e;
        XNextEvent(s.display, &e);
        if (e.type != SelectionRequest) continue;
        const auto& r = e.xselectionrequest;
        if (r.target == uri_list) continue;  // never answered
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        if (r.selection == clipboard && r.target == utf8) {
          XChangeProperty(s.display, r.requestor, r.property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(s.text.data()), static_cast<int>(s.text.size()));
          reply.property = r.property;
        } else if (r.selection == clipboard && r.target == targets) {
          const std::array<long, 3> list{static_cast<long>(targets), static_cast<long>(utf8),
                                         static_cast<long>(uri_list)};
          XChangeProperty(s.display, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list.data()), 3);
          reply.property = r.property;
        }
        XSendEvent(s.display, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(s.display);
      }
      std::array<pollfd, 2> fds{pollfd{s.wake[0], POLLIN, 0}, pollfd{ConnectionNumber(s.display), POLLIN, 0}};
      ::poll(fds.data(), fds.size(), -1);
      if (fds[0].revents != 0) return;
    }
  });
}

UnansweringOwner::~UnansweringOwner() {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(state_->wake[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  XCloseDisplay(state_->display);
  for (int fd : state_->wake) ::close(fd);
}

}  // namespace brimvale::testing
