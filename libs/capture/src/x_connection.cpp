#include "x_connection.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "brimvale/base/error.hpp"

// X last: its macros (None, Bool, Status, Always) clash with names in our headers.
#include <X11/Xlib.h>

namespace brimvale::capture {
namespace {

thread_local XErrorTrap* tls_x_error_trap = nullptr;

int record_x_error(Display*, XErrorEvent* event) {
  // An error outside a trap belongs to a request whose result nobody checks (a free of
  // something the server already dropped): ignore it rather than end the process.
  if (tls_x_error_trap != nullptr) tls_x_error_trap->record(event->error_code);
  return 0;
}

int quiet_io_error(Display*) { return 0; }

void mark_dead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

void install_x_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_x_error);
    XSetIOErrorHandler(quiet_io_error);
  });
}

}  // namespace

XConnection::XConnection(const std::string& name)
    : name_(name), dead_(std::make_unique<std::atomic<bool>>(false)) {
  install_x_handlers();
  display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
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

XErrorTrap::XErrorTrap() : outer_(tls_x_error_trap) { tls_x_error_trap = this; }

XErrorTrap::~XErrorTrap() { tls_x_error_trap = outer_; }

int XErrorTrap::sync_error(Display* display) {
  XSync(display, False);
  return error_;
}

std::string x_error_text(Display* display, int code) {
  char buffer[128] = {};
  if (display != nullptr) XGetErrorText(display, code, buffer, sizeof buffer);
  if (buffer[0] == '\0') return fmt::format("X error {}", code);
  return fmt::format("{} ({})", buffer, code);
}

std::string display_label(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env != nullptr && env[0] != '\0' ? std::string(env) : std::string("<DISPLAY unset>");
}

}  // namespace brimvale::capture
