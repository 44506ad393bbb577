#pragma once
// Xlib reports protocol errors and lost connections to handlers that are process-wide, and
// its defaults end the process. This is their one owner: every library that opens an X
// connection opens it through `open_display`, which installs the handlers once per process.
//
// - A protocol error goes to the innermost XErrorTrap of the thread whose request caused
//   it (Xlib calls the handler on the thread that reads the reply); outside any trap it is
//   ignored, as it belongs to a request whose result nobody checks.
// - A lost connection inside `open_display` makes it fail; on an open connection the
//   process handler returns, so the connection's own exit handler decides (set one with
//   XSetIOErrorExitHandler, or Xlib's default ends the process).
// - A request written just as the server goes meets a closed socket: SIGPIPE, left at its
//   default, gets a handler that does nothing, so the write fails and the connection is lost
//   instead of the process ending. Programs the process starts still get the default; a
//   SIGPIPE disposition the program set itself is kept.

#include <string>

using Display = struct _XDisplay;

namespace brimvale::xlib {

// Installs the handlers (and Xlib's thread support) once per process. Any thread; before
// the first Xlib call of the process where possible.
void install_x_handlers();

// XOpenDisplay of the display `name` with the handlers installed, failing instead of ending
// the process when the server goes away during the connection's set-up. nullptr when the
// display cannot be opened, and for an empty name, which names no display (the process's own
// DISPLAY is never read here: callers take the display from their program's Host). The caller owns the connection (XCloseDisplay). The first
// successful call of the process also opens one connection of its own to the same display and
// never closes it: it keeps the extension library's process-wide record alive, which would
// otherwise be freed under threads still using it when the last connection in it closes.
Display* open_display(const std::string& name);

// Collects the X protocol errors of the requests made by this thread while it lives (traps
// nest; the innermost collects). `sync_error` flushes the connection and answers the first
// error code seen, 0 for none.
class XErrorTrap {
 public:
  XErrorTrap();
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  int sync_error(Display* display);
  int error() const noexcept { return error_; }
  void record(int code) noexcept {
    if (error_ == 0) error_ = code;
  }

 private:
  int error_ = 0;
  XErrorTrap* outer_ = nullptr;
};

// "BadAccess (10)" for an X error code ("X error <code>" when Xlib has no text for it).
std::string x_error_text(Display* display, int code);

}  // namespace brimvale::xlib
