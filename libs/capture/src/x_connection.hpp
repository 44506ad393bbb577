#pragma once
// One Xlib connection owned by one thread at a time, with the process-wide Xlib handlers
// that keep an X error or a lost server from ending the process: protocol errors are
// collected by an XErrorTrap on the thread that made the request, and a lost connection
// only marks the connection dead.

#include <atomic>
#include <memory>
#include <string>

using Display = struct _XDisplay;

namespace brimvale::capture {

class XConnection {
 public:
  // Opens `name` (empty: DISPLAY). Throws brimvale::Error "open X display <name>" when the
  // server cannot be reached.
  explicit XConnection(const std::string& name);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* get() const noexcept { return display_; }
  const std::string& name() const noexcept { return name_; }
  // Whether Xlib saw the connection break; every later request on it fails.
  bool dead() const noexcept { return dead_->load(); }
  // Throws brimvale::Error "X connection to <name> lost" when dead().
  void check_alive() const;

 private:
  Display* display_ = nullptr;
  std::string name_;
  std::unique_ptr<std::atomic<bool>> dead_;
};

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

// "BadAccess (10)" for an X error code.
std::string x_error_text(Display* display, int code);

// The display name as a log line shows it (DISPLAY's value for an empty name).
std::string display_label(const std::string& name);

}  // namespace brimvale::capture
