#pragma once
// The desktop's top-level windows as the blackout scanner sees them, read from an X display:
// the root window's children, top-most first. Each one's client (the application's own
// window) is its descendant that carries WM_STATE, else itself; so under a reparenting window
// manager the class and title come from the client and the rectangle from the frame.
//
// Threads: a WindowScanner belongs to one thread (the scanner thread) at a time.

#include <memory>
#include <string>
#include <vector>

#include "brimvale/capture/blackout.hpp"

namespace brimvale::capture {

class XConnection;

class WindowScanner {
 public:
  // Opens its own connection to `display` (empty: none, which fails). Throws brimvale::Error "open X
  // display <name>" when it cannot be reached.
  explicit WindowScanner(const std::string& display);
  ~WindowScanner();
  WindowScanner(const WindowScanner&) = delete;
  WindowScanner& operator=(const WindowScanner&) = delete;

  // One entry per child of the root, top-most first: visible = viewable; class = the second
  // text of the client's WM_CLASS; title = the client's _NET_WM_NAME, else WM_NAME; both as
  // UTF-8 cut at 255 UTF-16 units; frame = the root child's area, border included, in root
  // coordinates. A window that vanishes while it is read is left out. Throws brimvale::Error
  // when the connection is lost (nothing can be said about the windows then).
  std::vector<WindowFacts> top_level_windows();

  // The rectangles of the windows that match `lists`, top-most first. Fails as
  // top_level_windows does.
  std::vector<BlackoutRect> scan(const BlackoutLists& lists);

 private:
  std::unique_ptr<XConnection> connection_;
};

// The scan as the scanner thread runs it: the lists copied from `config`, then the windows.
std::vector<BlackoutRect> scan_blackout_windows(WindowScanner& scanner, const BlackoutConfig& config);

}  // namespace brimvale::capture
