// The dispatcher program injecting into a private Xvfb, read back by a window that records
// what it receives: typed text, console key strokes, pointer placement across two monitors,
// and the wheel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brimvale/base/utf8.hpp"
#include "brimvale/testing/xvfb.hpp"
#include "dispatcher_rig.hpp"

// Xlib last: its macros clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace brimvale::input_dispatcher {
namespace {

using namespace testing_rig;

// A top-level window over the whole screen, focused, with the given WM_CLASS class, that
// keeps every key and button event it gets.
class RecordingWindow {
 public:
  RecordingWindow(const std::string& display, const std::string& window_class) {
    display_ = XOpenDisplay(display.c_str());
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0,
                                  static_cast<unsigned>(DisplayWidth(display_, screen)),
                                  static_cast<unsigned>(DisplayHeight(display_, screen)), 0, 0, 0);
    std::string name = "recorder";
    XClassHint hint{name.data(), const_cast<char*>(window_class.c_str())};
    XSetClassHint(display_, window_, &hint);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                        StructureNotifyMask);
    XMapWindow(display_, window_);
    for (XEvent e;;) {
      XNextEvent(display_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~RecordingWindow() { XCloseDisplay(display_); }

  // The events received so far: "press <keysym name>", "release ...", "button-press <n>".
  std::vector<std::string> take() {
    XSync(display_, False);
    std::vector<std::string> out;
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == MappingNotify) {
        XRefreshKeyboardMapping(&e.xmapping);
      } else if (e.type == KeyPress || e.type == KeyRelease) {
        const KeySym sym = XLookupKeysym(&e.xkey, 0);
        const char* name = XKeysymToString(sym);
        out.push_back(std::string(e.type == KeyPress ? "press " : "release ") + (name ? name : "?"));
        if (e.type == KeyPress) typed_.push_back(sym);
      } else if (e.type == ButtonPress || e.type == ButtonRelease) {
        out.push_back(std::string(e.type == ButtonPress ? "button-press " : "button-release ") +
                      std::to_string(e.xbutton.button));
      }
    }
    return out;
  }

  // The text the key presses so far type (a key's own symbol, whatever the modifiers).
  std::string typed_text() {
    (void)take();
    std::string out;
    for (const KeySym sym : typed_) {
      if (sym == XK_Tab) {
        out += '\t';
      } else if (sym < 0x100) {
        append_utf8(out, static_cast<char32_t>(sym));
      } else if ((sym & 0xFF000000) == 0x01000000) {
        append_utf8(out, static_cast<char32_t>(sym & 0x00FFFFFF));
      } else {
        out += '?';
      }
    }
    return out;
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  std::vector<KeySym> typed_;
};

class XInjectionTest : public ::testing::Test {
 protected:
  XInjectionTest() {
    // The pointer stays inside the screen's outputs: the one output covers both monitors.
    client_.resize(3840, 1080);
    client_.add_monitor("LEFT", 0, 0, 1920, 1080);
    client_.add_monitor("RIGHT", 1920, 0, 1920, 1080);
  }

  // A daemon on the display; each send waits for its acknowledgement.
  void start_daemon() {
    daemon_ = rig_.start({"daemon", "x1"}, {"DISPLAY=" + xvfb_.name()});
    pipe_ = rig_.connect("x1", daemon_.pid);
  }
  void send(const DaemonCommand& command) { ASSERT_EQ(dispatcher_send(pipe_.get(), command), "ok"); }
  void TearDown() override {
    if (pipe_) {
      send(daemon_command::Exit{});
      EXPECT_EQ(wait_exit(daemon_.process), 0u);
    }
  }

  testing::Xvfb xvfb_{3840, 1080};
  testing::XClient client_{xvfb_.name()};
  DispatcherRig rig_;
  platform::SpawnedProcess daemon_;
  UniqueFd pipe_;
};

TEST_F(XInjectionTest, TypedTextReadsBackExactly) {
  RecordingWindow window(xvfb_.name(), "Notepad");
  start_daemon();
  send(daemon_command::Type{"H\u00e9\t\U0001F600"});
  EXPECT_EQ(window.typed_text(), "H\u00e9\t\U0001F600");
}

TEST_F(XInjectionTest, AConsoleWindowGetsShiftAndTheKeyForACapital) {
  RecordingWindow window(xvfb_.name(), "ConsoleWindowClass");
  start_daemon();
  send(daemon_command::Type{"A"});
  EXPECT_EQ(window.take(), (std::vector<std::string>{"press Shift_L", "press a", "release a", "release Shift_L"}));
}

TEST_F(XInjectionTest, NormalisedMovesFollowTheActiveMonitor) {
  start_daemon();
  send(daemon_command::SetActiveMonitor{"right"});
  send(daemon_command::MouseMoveNorm{0.5f, 0.5f});
  EXPECT_EQ(client_.pointer(), (std::pair{2880, 540}));
  // A monitor that is not there: absolute moves on the primary monitor, to its far corner.
  send(daemon_command::SetActiveMonitor{"NOWHERE"});
  send(daemon_command::MouseMoveNorm{1.0f, 1.0f});
  EXPECT_EQ(client_.pointer(), (std::pair{1919, 1079}));
}

TEST_F(XInjectionTest, AMonitorAddedWhileTheDaemonRunsIsFound) {
  start_daemon();
  send(daemon_command::MouseMoveNorm{0.5f, 0.5f});
  EXPECT_EQ(client_.pointer(), (std::pair{960, 540}));
  client_.add_monitor("LATE", 1920, 0, 960, 540);
  send(daemon_command::SetActiveMonitor{"late"});
  send(daemon_command::MouseMoveNorm{0.5f, 0.5f});
  EXPECT_EQ(client_.pointer(), (std::pair{2400, 270}));
}

TEST_F(XInjectionTest, OneNotchDownIsOneClickOfButtonFive) {
  RecordingWindow window(xvfb_.name(), "Notepad");
  start_daemon();
  send(daemon_command::MouseScroll{0, -120});
  EXPECT_EQ(window.take(), (std::vector<std::string>{"button-press 5", "button-release 5"}));
  // Less than a notch is still one click; two notches left are two clicks of button 6.
  send(daemon_command::MouseScroll{0, 30});
  send(daemon_command::MouseScroll{-240, 0});
  EXPECT_EQ(window.take(), (std::vector<std::string>{"button-press 4", "button-release 4", "button-press 6",
                                                      "button-release 6", "button-press 6", "button-release 6"}));
}

}  // namespace
}  // namespace brimvale::input_dispatcher
