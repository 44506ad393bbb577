// brimvale-update-progress: the window a user sees while an update installs, and the Yes/No
// question that asks for consent. Started by the updater in the user's session; it reports
// through its exit code alone and keeps no log.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "brimvale/base/unique_fd.hpp"
#include "cli.hpp"

namespace {

using namespace brimvale::update_progress;

// Holds a logind "shutdown" block inhibitor while the window is up; the kernel drops it with
// the process. Any failure (no system bus, refused by policy) leaves the window without it.
class ShutdownInhibitor {
 public:
  ShutdownInhibitor() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "shutdown",
                           kDefaultTitle, kShutdownBlockReason, "block") >= 0) {
      int fd = -1;
      if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) fd_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
  }
  ShutdownInhibitor(const ShutdownInhibitor&) = delete;
  ShutdownInhibitor& operator=(const ShutdownInhibitor&) = delete;

 private:
  brimvale::UniqueFd fd_;
};

// The user's own session bus (the one logind's user manager runs), never one started on the
// side: without a bus address GLib would autolaunch a fresh bus for every window.
void use_the_users_session_bus() {
  if (::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return;
  const std::string bus = "/run/user/" + std::to_string(::getuid()) + "/bus";
  const std::string address = ::access(bus.c_str(), F_OK) == 0 ? "unix:path=" + bus : std::string("disabled:");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

// How long the window's process may take to go after it was asked to, before it is killed.
constexpr std::chrono::milliseconds kWindowEndGrace{1'000};
constexpr std::chrono::milliseconds kWindowEndPoll{10};
// What the window's process writes to its parent when, and only when, the user chose Yes.
constexpr char kAnswerYes = 'Y';

// The consent dialog while it runs: SIGTERM closes it as closing it by hand would.
GtkWidget* g_consent_dialog = nullptr;

gboolean on_terminate(gpointer) {
  if (g_consent_dialog != nullptr) {
    gtk_dialog_response(GTK_DIALOG(g_consent_dialog), GTK_RESPONSE_DELETE_EVENT);
  } else {
    gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

// The white, undecorated, keep-above window with the body, on the primary monitor.
GtkWidget* make_progress_window(const std::string& title, const std::string& body) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_widget_set_size_request(window, kWindowWidth, kWindowHeight);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);

  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(
      css, "window.brimvale-progress { background-color: #ffffff; border: 1px solid #000000; }"
           "window.brimvale-progress label { color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "brimvale-progress");

  GtkWidget* fixed = gtk_fixed_new();
  GtkWidget* label = gtk_label_new(body.c_str());
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.5F);
  gtk_label_set_yalign(GTK_LABEL(label), 0.0F);
  gtk_widget_set_size_request(label, kLabelWidth, kLabelHeight);
  gtk_fixed_put(GTK_FIXED(fixed), label, kLabelLeft, kLabelTop);
  gtk_container_add(GTK_CONTAINER(window), fixed);

  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const Placement at = window_placement(area.x, area.y, area.width, area.height);
    gtk_window_move(GTK_WINDOW(window), at.left, at.top);
  }
  return window;
}

int run_progress(const Cli& cli) {
  const std::string title = title_of(cli);
  const std::string body = body_of(cli);
  // G_APPLICATION_NON_UNIQUE: several windows may be up (one per session), and none is
  // looked up on the session bus.
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  (void)g_application_register(G_APPLICATION(app), nullptr, &error);  // no bus: no logout inhibit
  if (error != nullptr) g_error_free(error);

  GtkWidget* window = make_progress_window(title, body);
  gtk_window_set_application(GTK_WINDOW(window), app);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  ShutdownInhibitor shutdown_inhibitor;
  // The session's own log-out inhibit, with the same reason; refused or absent: ignored.
  const guint logout_cookie = gtk_application_inhibit(
      app, GTK_WINDOW(window), static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_LOGOUT),
      kShutdownBlockReason);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  if (logout_cookie != 0) gtk_application_uninhibit(app, logout_cookie);
  g_object_unref(app);
  return kExitNo;
}

// Yes/No, Yes the default; any other way out (Escape, closing, failure) is No.
int run_consent(const Cli& cli) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
                                             "%s", body_of(cli).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title_of(cli).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  if (GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES)) {
    gtk_widget_grab_focus(yes);
  }
  g_consent_dialog = dialog;
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  g_consent_dialog = nullptr;
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_YES ? kExitYes : kExitNo;
}

// The window's own process: the toolkit, the window, and the answer on `answer_fd` (kAnswerYes
// for a Yes, nothing otherwise). Never returns.
[[noreturn]] void window_process(const Cli& cli, int answer_fd) {
  g_set_prgname(kProgramName);
  use_the_users_session_bus();
  // Without a display nothing can be shown or asked: the end of the window, and a No.
  if (!gtk_init_check(nullptr, nullptr)) ::_exit(kExitNo);
  // After the toolkit's start, which sets the class from the program's name.
  gdk_set_program_class(kWindowClass);
  // The updater ends the window with SIGTERM: a normal end, a No for the question.
  g_unix_signal_add(SIGTERM, on_terminate, nullptr);
  const int code = cli.prompt_yes_no ? run_consent(cli) : run_progress(cli);
  if (code == kExitYes) (void)!::write(answer_fd, &kAnswerYes, 1);
  ::_exit(code);
}

// Ends the window's process: asked first, killed past the grace; reaped.
void end_window_process(pid_t child) {
  ::kill(child, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kWindowEndGrace;
  while (::waitpid(child, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(kWindowEndPoll);
  }
}

// Runs the window in a child process and gives the program's exit code. Only the Yes the
// child reports makes it kExitYes: whatever else ends the window — the display going away
// (the toolkit then ends its process with 1), a crash, a kill — is a No, and so is SIGTERM,
// SIGINT or SIGHUP to this process, which also ends the window at once.
int run_guarded(const Cli& cli) {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGHUP);
  sigset_t before;
  if (::sigprocmask(SIG_BLOCK, &ending, &before) != 0) return kExitNo;
  const brimvale::UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC));
  int answer_fds[2];
  if (!signals || ::pipe2(answer_fds, O_CLOEXEC) != 0) return kExitNo;
  const brimvale::UniqueFd answer(answer_fds[0]);
  brimvale::UniqueFd answer_write(answer_fds[1]);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return kExitNo;
  if (child == 0) {
    // The window goes with this process, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(kExitNo);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    window_process(cli, answer_write.get());  // the other descriptors close on exec or with the process
  }
  answer_write.reset();  // the child's end alone stays open: its end is the pipe's end
  bool yes = false;
  for (;;) {
    pollfd fds[2] = {{answer.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      end_window_process(child);
      return kExitNo;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      end_window_process(child);
      return kExitNo;
    }
    if (fds[0].revents == 0) continue;
    char c = 0;
    const ssize_t n = ::read(answer.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && c == kAnswerYes) {
      yes = true;
      continue;  // the child ends right after its answer
    }
    break;  // the child has ended: its end of the pipe closed
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return yes ? kExitYes : kExitNo;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const ParseOutcome parsed = parse_cli(args);
  if (!parsed.cli) return parsed.exit_code;
  return run_guarded(*parsed.cli);
}
