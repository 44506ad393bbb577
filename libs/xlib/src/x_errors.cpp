#include "brimvale/xlib/x_errors.hpp"

#include <csetjmp>
#include <mutex>

#include <fmt/format.h>

// X last: its macros (None, Bool, Status, Always) clash with names in our headers.
#include <X11/Xlib.h>

namespace brimvale::xlib {
namespace {

thread_local XErrorTrap* tls_x_error_trap = nullptr;
// Set while this thread is inside XOpenDisplay: the connection can break there, before it
// has an exit handler of its own.
thread_local std::jmp_buf* tls_x_open_escape = nullptr;

int record_x_error(Display*, XErrorEvent* event) {
  if (tls_x_error_trap != nullptr) tls_x_error_trap->record(event->error_code);
  return 0;
}

int continue_after_io_error(Display*) {
  // Returning from here inside XOpenDisplay would run the new connection's default exit
  // handler, which ends the process: leave XOpenDisplay instead (the half-made connection
  // is abandoned). Elsewhere the connection's exit handler decides.
  if (tls_x_open_escape != nullptr) std::longjmp(*tls_x_open_escape, 1);
  return 0;
}

}  // namespace

void install_x_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(record_x_error);
    XSetIOErrorHandler(continue_after_io_error);
  });
}

Display* open_display(const std::string& name) {
  install_x_handlers();
  std::jmp_buf escape;
  Display* volatile display = nullptr;
  tls_x_open_escape = &escape;
  if (setjmp(escape) == 0) display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  tls_x_open_escape = nullptr;
  return display;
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

}  // namespace brimvale::xlib
