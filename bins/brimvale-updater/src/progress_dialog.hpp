#pragma once
// The update progress program in the active user's session: the progress window, started
// with the version while a package installs and ended as soon as msiexec has finished, and
// the consent question, whose exit code 1 means Yes.
//
// The program is started as the session's user, with that user's own environment (the
// session's DISPLAY, never the updater's variables) and only the standard streams, on the
// user's desktop. Only the service's account may start a program as another user: run by
// anyone else (an administrator's install-msi at a console), no user is usable and nothing is
// shown. Everything here is best effort and logs its own failures; nothing throws.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/platform/environment.hpp"
#include "brimvale/platform/sessions.hpp"

namespace brimvale::platform {
class ProcessLauncher;
}

namespace brimvale::updater {

inline constexpr std::string_view kProgressDialogLogTarget = "brimvale_updater::progress_dialog";
// Beside the updater's own program.
inline constexpr std::string_view kProgressProgramName = "brimvale-update-progress";
// The desktop the program is started on.
inline constexpr std::string_view kProgressDesktop = "winsta0\\default";
// How long an ended window may take to close before it is killed.
inline constexpr std::chrono::seconds kProgressEndGrace{2};
// The consent program's exit code for Yes.
inline constexpr int kConsentYesExitCode = 1;

// A started window: its process, owned until end_progress_window.
struct ProgressWindow {
  int pid = -1;
  int pidfd = -1;
};

class ProgressWindows {
 public:
  virtual ~ProgressWindows() = default;
  // Starts the window showing `version`; nullopt when none could be started (nobody logged
  // on, no display): the install goes on without it. Logs its own failures.
  virtual std::optional<ProgressWindow> spawn_progress_window(std::string_view version) = 0;
  // Ends that window's process and releases it.
  virtual void end_progress_window(ProgressWindow window) = 0;
};

// What the dialogs are started with. The pointers must outlive every call.
struct SessionDialogsEnv {
  const platform::SessionTable* sessions = nullptr;
  platform::ProcessLauncher* launcher = nullptr;
  // The updater's own program (the progress program is looked for beside it); empty: this
  // process's executable.
  std::function<std::filesystem::path()> own_exe;
  // Whether this process may start programs as a session's user (the stand-in of the
  // token query that only the local system account may make): the service's account, root.
  bool may_act_as_users = ::geteuid() == 0;
  // The updater's own environment: used only when the user's cannot be had.
  platform::Environment own_environment;
};

// The progress program beside the updater's own program; nullopt when it is not there or the
// own program's path cannot be read. Logs nothing.
std::optional<std::filesystem::path> locate_progress_exe(const SessionDialogsEnv& env);

// The session to show dialogs in: the console session whenever one is attached (whether or
// not anybody is logged on there), else the first active session with a non-zero id in the
// table's order; nullopt when there is neither or the table cannot be read.
std::optional<platform::SessionId> active_session_id(const platform::SessionTable& sessions);

// The progress window in the active user's session. Any thread; each call is independent.
class SessionProgressWindows final : public ProgressWindows {
 public:
  explicit SessionProgressWindows(SessionDialogsEnv env) : env_(std::move(env)) {}

  // Logs INFO "spawned update-progress dialog into user session" (version) when started.
  std::optional<ProgressWindow> spawn_progress_window(std::string_view version) override;
  // SIGTERM, SIGKILL after kProgressEndGrace, then the process is reaped and released. A
  // window that has already ended is only released. Never fails, logs nothing.
  void end_progress_window(ProgressWindow window) override;

 private:
  SessionDialogsEnv env_;
};

enum class ConsentAnswer { Yes, No };

// Asks the active user whether to install `version` now: Yes when the program ends with exit
// code 1, No on any other exit code or a signal, nullopt when the question could not be
// asked (logged). Blocks until the program ends, with no time-out: run it on the blocking
// pool.
std::optional<ConsentAnswer> prompt_consent(const SessionDialogsEnv& env, std::string_view version);

}  // namespace brimvale::updater
