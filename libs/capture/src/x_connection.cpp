#include "x_connection.hpp"

#include <fmt/format.h>

#include "brimvale/base/error.hpp"

// X last: its macros (None, Bool, Status, Always) clash with names in our headers.
#include <X11/Xlib.h>

namespace brimvale::capture {
namespace {

void mark_dead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

}  // namespace

XConnection::XConnection(const std::string& name)
    : name_(name), dead_(std::make_unique<std::atomic<bool>>(false)) {
  display_ = xlib::open_display(name);
  if (display_ == nullptr) {
    throw Error(fmt::format("open X display {}", display_label(name)));
  }
  // Without this Xlib calls exit() when the server goes away.
  XSetIOErrorExitHandler(display_, mark_dead, dead_.get());
}

XConnection::~XConnection() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

void XConnection::check_alive() const {
  if (dead()) throw Error(fmt::format("X connection to {} lost", display_label(name_)));
}

std::string display_label(const std::string& name) { return name.empty() ? std::string("<no display>") : name; }

}  // namespace brimvale::capture
