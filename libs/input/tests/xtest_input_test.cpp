// Input injected into a private X server: the pointer is read back with XQueryPointer and
// keys, buttons and wheel clicks arrive as events at a window of the test's own.

#include "brimvale/input/input_loop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/testing/error_text.hpp"
#include "brimvale/testing/xvfb.hpp"

// Xlib last: its macros clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace brimvale::input {
namespace {

namespace ev = proto::input_event;
using proto::KeyCode;
using proto::PointerButton;

// A window of the test's own, as large as the screen, focused, on its own connection.
class TestWindow {
 public:
  explicit TestWindow(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("test cannot open " + display_name);
    // A test may end the server under this connection: that must not end the test program.
    XSetIOErrorExitHandler(display_, [](Display*, void*) {}, nullptr);
    const int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0,
                                  static_cast<unsigned>(DisplayWidth(display_, screen)),
                                  static_cast<unsigned>(DisplayHeight(display_, screen)), 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | ButtonPressMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    do {
      XWindowEvent(display_, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~TestWindow() { XCloseDisplay(display_); }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  struct Pointer {
    int x = 0;
    int y = 0;
    unsigned buttons = 0;
    bool operator==(const Pointer&) const = default;
  };
  Pointer pointer() {
    Window root = 0;
    Window child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry, mask & (Button1Mask | Button2Mask | Button3Mask)};
  }

  // Everything the window received so far (the injector has synchronised with the server,
  // so its events are all there once this connection has); keyboard map changes are taken.
  std::vector<XEvent> events() {
    XSync(display_, False);
    std::vector<XEvent> out;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      out.push_back(event);
    }
    return out;
  }
  // The unshifted key names of the key presses received so far.
  std::vector<std::string> pressed_keys() {
    std::vector<std::string> names;
    for (XEvent& event : events()) {
      if (event.type != KeyPress) continue;
      const KeySym sym = XLookupKeysym(&event.xkey, 0);
      const char* name = XKeysymToString(sym);
      names.emplace_back(name ? name : "NoSymbol");
    }
    return names;
  }
  std::vector<unsigned> pressed_buttons() {
    std::vector<unsigned> buttons;
    for (const XEvent& event : events()) {
      if (event.type == ButtonPress) buttons.push_back(event.xbutton.button);
    }
    return buttons;
  }
  // Whether a client that connects now finds a key for `sym`.
  bool keyboard_map_has(KeySym sym) {
    Display* fresh = XOpenDisplay(DisplayString(display_));
    if (fresh == nullptr) throw std::runtime_error("test cannot open a second connection");
    const bool found = XKeysymToKeycode(fresh, sym) != 0;
    XCloseDisplay(fresh);
    return found;
  }

 private:
  Display* display_;
  Window window_ = 0;
};

class XTestInput : public ::testing::Test {
 protected:
  XTestInput() : window_(xvfb_.name()) { platform_.display = xvfb_.name(); }

  // Two monitors side by side on the 1600 x 600 screen, the left one primary.
  void publish_two_monitors() {
    layout_->store(DisplayLayout{{{"DP-1", {0, 0, 800, 600}, true}, {"DP-2", {800, 0, 1600, 600}, false}},
                                 {0, 0, 1600, 600}});
    platform_.layout = layout_;
  }
  std::unique_ptr<InputSink> sink() { return new_platform_input(platform_); }

  brimvale::testing::Xvfb xvfb_{1600, 600};
  TestWindow window_;
  std::shared_ptr<DisplayLayoutCell> layout_ = std::make_shared<DisplayLayoutCell>();
  InputPlatform platform_;
};

TEST_F(XTestInput, MovesThePointerToTheMappedPosition) {
  struct Row {
    const char* name;
    bool two_monitors;
    std::optional<std::optional<std::string>> monitor;  // outer: whether one is selected
    float x, y;
    TestWindow::Pointer expected;
  };
  const Row rows[] = {
      {"the whole screen without a layout", false, std::nullopt, 0.5f, 0.5f, {800, 300}},
      {"the primary monitor of the layout", true, std::nullopt, 0.5f, 0.5f, {400, 300}},
      {"the selected primary", true, std::optional<std::string>(), 0.25f, 0.5f, {200, 300}},
      {"the centre of the right-hand monitor", true, "DP-2", 0.5f, 0.5f, {1200, 300}},
      {"its top-left corner", true, "dp-2", 0.0f, 0.0f, {800, 0}},
      {"its far corner, clamped", true, "DP-2", 1.4f, 1.0f, {1599, 599}},
      {"an unknown monitor falls back to the primary", true, "HDMI-9", 0.5f, 0.5f, {400, 300}},
  };
  for (const Row& row : rows) {
    platform_.layout = nullptr;
    if (row.two_monitors) publish_two_monitors();
    auto input = sink();
    if (row.monitor) input->set_active_monitor(*row.monitor);
    input->apply(ev::MouseMove{row.x, row.y});
    EXPECT_EQ(window_.pointer(), row.expected) << row.name;
  }
}

TEST_F(XTestInput, TheInputThreadCarriesQueuedCommandsToTheScreen) {
  publish_two_monitors();
  auto [sender, receiver] = make_input_queue();
  ASSERT_EQ(sender.try_send(input_command::SetActiveMonitor{"DP-2"}), runtime::TrySend::Sent);
  ASSERT_EQ(sender.try_send(input_command::Event{ev::MouseButton{PointerButton::Left, true, 0.25f, 0.5f}}),
            runtime::TrySend::Sent);
  ASSERT_EQ(sender.try_send(input_command::Event{ev::Key{KeyCode::KeyQ, true, {}, false}}), runtime::TrySend::Sent);
  ASSERT_EQ(sender.try_send(input_command::Event{ev::Key{KeyCode::KeyQ, false, {}, false}}), runtime::TrySend::Sent);
  {
    auto gone = std::move(sender);
  }
  std::thread input_thread(run_input_loop, std::move(receiver), platform_);
  input_thread.join();
  EXPECT_EQ(window_.pointer(), (TestWindow::Pointer{1000, 300, Button1Mask}));
  EXPECT_EQ(window_.pressed_keys(), std::vector<std::string>{"q"});
}

TEST_F(XTestInput, ButtonsPressAndReleaseWhereThePointerMoved) {
  auto input = sink();
  struct Row {
    PointerButton button;
    unsigned mask;
  };
  const Row rows[] = {{PointerButton::Left, Button1Mask}, {PointerButton::Middle, Button2Mask},
                      {PointerButton::Right, Button3Mask}};
  for (const Row& row : rows) {
    input->apply(ev::MouseButton{row.button, true, 0.25f, 0.75f});
    EXPECT_EQ(window_.pointer(), (TestWindow::Pointer{400, 450, row.mask})) << row.mask;
    input->apply(ev::MouseButton{row.button, false, 0.5f, 0.5f});
    EXPECT_EQ(window_.pointer(), (TestWindow::Pointer{800, 300, 0})) << row.mask;
  }
  (void)window_.events();
  input->apply(ev::MouseButton{PointerButton::Back, true, 0.5f, 0.5f});
  input->apply(ev::MouseButton{PointerButton::Back, false, 0.5f, 0.5f});
  input->apply(ev::MouseButton{PointerButton::Forward, true, 0.5f, 0.5f});
  input->apply(ev::MouseButton{PointerButton::Forward, false, 0.5f, 0.5f});
  // An unknown button neither clicks nor moves.
  input->apply(ev::MouseButton{PointerButton::Unknown, true, 0.0f, 0.0f});
  EXPECT_EQ(window_.pressed_buttons(), (std::vector<unsigned>{8, 9}));
  EXPECT_EQ(window_.pointer(), (TestWindow::Pointer{800, 300, 0}));
}

TEST_F(XTestInput, WheelNotchesBecomeWheelClicksAndPartsAddUp) {
  auto input = sink();
  const std::pair<float, float> scrolls[] = {
      {0.0f, 100.0f},   // one notch down
      {0.0f, 250.0f},   // two notches down, half a notch left over
      {0.0f, 50.0f},    // which this completes
      {0.0f, -100.0f},  // one notch up
      {100.0f, 0.0f},   // one notch right
      {-100.0f, 0.0f},  // one notch left
      {0.0f, -0.4f},    // nothing at all
  };
  for (const auto& [dx, dy] : scrolls) input->apply(ev::MouseScroll{dx, dy, 0.1f, 0.1f});
  EXPECT_EQ(window_.pressed_buttons(), (std::vector<unsigned>{5, 5, 5, 5, 4, 7, 6}));
  EXPECT_EQ(window_.pointer(), (TestWindow::Pointer{160, 60, 0}));

  // A delta far beyond any wheel makes a bounded number of clicks and leaves nothing over.
  input->apply(ev::MouseScroll{0.0f, -1e30f, 0.1f, 0.1f});
  EXPECT_EQ(window_.pressed_buttons(), std::vector<unsigned>(100, 4));
  input->apply(ev::MouseScroll{0.0f, 100.0f, 0.1f, 0.1f});
  EXPECT_EQ(window_.pressed_buttons(), std::vector<unsigned>{5});
}

TEST_F(XTestInput, EveryKeyOfTheTableTypesItsKey) {
  std::vector<std::string> expected;
  for (char c = 'a'; c <= 'z'; ++c) expected.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) expected.emplace_back(1, c);
  for (const char* name : {"space", "Return", "Tab", "BackSpace", "Escape", "Up", "Down", "Left", "Right", "Home",
                           "End", "Prior", "Next", "Delete", "Insert", "Shift_L", "Shift_R", "Control_L", "Control_R",
                           "Alt_L", "Alt_R", "Super_L", "Super_R", "Caps_Lock"}) {
    expected.emplace_back(name);
  }
  for (int f = 1; f <= 12; ++f) expected.push_back("F" + std::to_string(f));
  for (const char* name : {"minus", "equal", "bracketleft", "bracketright", "semicolon", "apostrophe", "grave",
                           "backslash", "slash", "comma", "period", "Print"}) {
    expected.emplace_back(name);
  }

  auto input = sink();
  for (int i = 0; i <= static_cast<int>(KeyCode::Unknown); ++i) {
    const auto key = static_cast<KeyCode>(i);
    input->apply(ev::Key{key, true, {}, false});
    input->apply(ev::Key{key, false, {}, false});
  }
  EXPECT_EQ(window_.pressed_keys(), expected);
}

TEST_F(XTestInput, TypedTextArrivesWhateverTheKeyboardMapAndTheMapIsRestored) {
  {
    auto input = sink();
    input->apply(ev::TypeChar{"h\xC3\xA9\xF0\x9D\x84\x9E" "A"});
    input->apply(ev::TypeChar{""});
    EXPECT_EQ(window_.pressed_keys(), (std::vector<std::string>{"h", "eacute", "U0001D11E", "A"}));
  }
  EXPECT_FALSE(window_.keyboard_map_has(XK_eacute));
  EXPECT_FALSE(window_.keyboard_map_has(0x0101D11E));
  EXPECT_TRUE(window_.keyboard_map_has(XK_h));
}

TEST_F(XTestInput, ALostDisplayRefusesInputWithoutEndingTheProgram) {
  auto input = sink();
  input->apply(ev::MouseMove{0.5f, 0.5f});
  xvfb_.stop();
  const proto::InputEvent move = ev::MouseMove{0.25f, 0.25f};
  EXPECT_EQ(brimvale::testing::error_text([&] { input->apply(move); }),
            "SendInput partial: sent 0/1 (last_error=WIN32_ERROR(4))");
  EXPECT_EQ(brimvale::testing::error_text([&] { input->apply(ev::TypeChar{"x"}); }),
            "SendInput partial: sent 0/2 (last_error=WIN32_ERROR(4))");
}

}  // namespace
}  // namespace brimvale::input
