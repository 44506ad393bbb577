#pragma once
// One Xlib connection owned by one thread at a time. The process-wide Xlib handlers (see
// brimvale/xlib/x_errors.hpp) keep an X error or a lost server from ending the process:
// protocol errors are collected by an XErrorTrap on the thread that made the request, and a
// lost connection only marks the connection dead.

#include <atomic>
#include <memory>
#include <string>

#include "brimvale/xlib/x_errors.hpp"

namespace brimvale::capture {

class XConnection {
 public:
  // Opens `name` (empty names none, and fails). Throws brimvale::Error "open X display <name>" when the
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

// Protocol errors are collected through the process's one set of Xlib handlers.
using xlib::XErrorTrap;
using xlib::x_error_text;

// The display name as a log line shows it; an empty name (no display: the process's own
// DISPLAY is never opened) shows as "<no display>".
std::string display_label(const std::string& name);

}  // namespace brimvale::capture
