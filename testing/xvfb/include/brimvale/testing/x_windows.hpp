#pragma once
// Windows that a test makes on its Xvfb, as an application would (class, title, position),
// and a real reparenting window manager (twm) to run over them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "brimvale/testing/temp_dir.hpp"

using Display = struct _XDisplay;

namespace brimvale::testing {

class XClient;

// Bounds a wait for the server only; never reached on a working machine.
inline constexpr std::chrono::seconds kXWaitLimit{10};

struct WindowSpec {
  int x = 0;
  int y = 0;
  unsigned width = 100;
  unsigned height = 100;
  std::uint32_t rgb = 0x808080;  // the background colour
  std::string res_class;         // WM_CLASS's second text; empty: none set
  std::string title;             // empty: no title
  // true: the title goes in _NET_WM_NAME (UTF-8) and WM_NAME; false: only in WM_NAME.
  bool net_wm_name = true;
  bool mapped = true;
};

// Creates a top-level window with the given place, colour, class and title and waits until the
// server has done it (and, when mapped, until it is viewable, which under a window manager
// means managed). Throws std::runtime_error when the wait runs out.
unsigned long make_window(XClient& client, const WindowSpec& spec);

// Unmaps the window and waits until the server has done it.
void unmap_window(XClient& client, unsigned long window);

// The window's parent, and its area in root coordinates (border included).
unsigned long parent_of(XClient& client, unsigned long window);
struct RootArea {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};
RootArea root_area(XClient& client, unsigned long window);

// The root's children whose WM_CLASS names `res_class` (its second text), bottom-most first.
std::vector<unsigned long> windows_of_class(XClient& client, const std::string& res_class);

// A left click at (x, y) of the root through XTest, as the person at the host would make it;
// returns once the server has handled it.
void click(XClient& client, int x, int y);

// twm on the display, ended (and reaped) when the object goes. Throws std::runtime_error
// when it cannot be started or does not take the screen.
class WindowManager {
 public:
  explicit WindowManager(const std::string& display);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  TempDir dir_;  // its configuration and log
  pid_t pid_ = -1;
};

// How long one xdotool run may take (its wait for the window included) before it is killed.
inline constexpr std::chrono::seconds kXdotoolLimit{30};

// Presses `key` in the visible window of class `res_class` on `display`, as the user at the
// keyboard would; xdotool waits (up to kXdotoolLimit) until such a window is there. Returns
// xdotool's exit status (-1 when it could not be started or ran past the limit).
int press_key_in_window(const std::string& display, const std::string& res_class, const std::string& key);

}  // namespace brimvale::testing
