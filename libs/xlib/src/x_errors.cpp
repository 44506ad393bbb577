#include "brimvale/xlib/x_errors.hpp"

#include <signal.h>

#include <atomic>
#include <csetjmp>
#include <mutex>

#include <fmt/format.h>

// X last: its macros (None, Bool, Status, Always) clash with names in our headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>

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

Display* open_display_guarded(const std::string& name) {
  std::jmp_buf escape;
  Display* volatile display = nullptr;
  tls_x_open_escape = &escape;
  if (setjmp(escape) == 0) display = XOpenDisplay(name.c_str());
  tls_x_open_escape = nullptr;
  return display;
}

void ignore_lost_kept_connection(Display*, void*) {}

// libXext enters every connection that uses any X extension in one process-wide record of its
// generic-event code, and frees that record, without a lock, when the last connection in it
// closes; a thread entering a connection at that moment writes into freed memory. One
// connection entered before open_display hands out any other, and never closed, keeps the
// record alive for the life of the process. Nothing reads it, so a server that goes away only
// leaves it dead.
std::mutex kept_mutex;
std::atomic<bool> kept{false};

void keep_extension_record(const std::string& name) {
  if (kept.load(std::memory_order_acquire)) return;
  std::lock_guard lock(kept_mutex);
  if (kept.load(std::memory_order_relaxed)) return;
  Display* keeper = open_display_guarded(name);
  if (keeper == nullptr) return;  // tried again at the next open
  XSetIOErrorExitHandler(keeper, ignore_lost_kept_connection, nullptr);
  int event_base = 0;
  int error_base = 0;
  XGEQueryExtension(keeper, &event_base, &error_base);
  kept.store(true, std::memory_order_release);
}

void ignore_broken_pipe(int) {}

// The connection library writes requests with plain writes, so a server that goes between the
// connection's check that it can write and the write itself raises SIGPIPE, whose default ends
// the process. With a handler that does nothing the write fails with EPIPE instead, and the
// connection is lost like any other. A handler, unlike an ignored signal, is not passed on to
// the programs the process starts. A disposition the program chose itself is left alone.
void keep_broken_pipes_from_ending_the_process() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction quiet {};
  quiet.sa_handler = ignore_broken_pipe;
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = SA_RESTART;
  (void)::sigaction(SIGPIPE, &quiet, nullptr);
}

}  // namespace

void install_x_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    keep_broken_pipes_from_ending_the_process();
    XInitThreads();
    XSetErrorHandler(record_x_error);
    XSetIOErrorHandler(continue_after_io_error);
  });
}

Display* open_display(const std::string& name) {
  // Xlib would take an empty name as "the process's DISPLAY": the display is always the one
  // the caller was handed (from its program's Host), never one learnt behind its back.
  if (name.empty()) return nullptr;
  install_x_handlers();
  Display* display = open_display_guarded(name);
  if (display != nullptr) keep_extension_record(name);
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
