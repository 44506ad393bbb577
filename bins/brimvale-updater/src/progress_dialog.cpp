#include "progress_dialog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "brimvale/base/error.hpp"
#include "brimvale/base/unique_fd.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/process_launcher.hpp"

namespace brimvale::updater {
namespace {

// The system call itself: glibc 2.36 declares its wrapper without C linkage.
int dialog_pidfd_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

// Whether the process behind `pidfd` ended within `wait` (-1: no limit).
bool dialog_wait_ended(int pidfd, int wait_ms) {
  pollfd p{pidfd, POLLIN, 0};
  int rc = 0;
  while ((rc = ::poll(&p, 1, wait_ms)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

std::filesystem::path dialog_own_exe(const SessionDialogsEnv& env) {
  if (env.own_exe) return env.own_exe();
  return std::filesystem::read_symlink("/proc/self/exe");
}

// What a start needs: the program, the session, and the session's user with the environment
// the program gets.
struct DialogTarget {
  std::filesystem::path program;
  platform::SessionId session = 0;
  platform::SessionUser user;
  bool own_environment = false;  // the user's could not be had
};

enum class DialogSkip { NoProgram, NoSession, NoToken };

struct DialogLookup {
  std::optional<DialogTarget> target;
  DialogSkip skip = DialogSkip::NoProgram;
  platform::SessionId session = 0;
};

DialogLookup dialog_lookup(const SessionDialogsEnv& env) {
  DialogLookup out;
  const auto program = locate_progress_exe(env);
  if (!program) return out;
  const auto session = env.sessions != nullptr ? active_session_id(*env.sessions) : std::nullopt;
  if (!session) {
    out.skip = DialogSkip::NoSession;
    return out;
  }
  out.session = *session;
  out.skip = DialogSkip::NoToken;
  if (!env.may_act_as_users) return out;
  std::optional<platform::SessionInfo> info;
  try {
    info = env.sessions->find(*session);
  } catch (const std::exception&) {
    return out;
  }
  if (!info || !info->user) return out;
  DialogTarget target{*program, *session, *info->user, false};
  if (target.user.environment.entries().empty()) {
    target.user.environment = env.own_environment;
    target.own_environment = true;
  }
  out.target = std::move(target);
  return out;
}

platform::SpawnedProcess dialog_start(const SessionDialogsEnv& env, const DialogTarget& target,
                                      std::vector<std::string> args) {
  if (env.launcher == nullptr) throw Error("no process launcher");
  platform::LaunchRequest request;
  request.program = target.program;
  request.args = std::move(args);
  request.environment = target.user.environment.entries();
  request.user = target.user;
  request.session = target.session;
  request.desktop = std::string(kProgressDesktop);
  auto spawned = env.launcher->launch(request);
  if (!spawned.process.valid()) throw Error("CreateProcessAsUserW returned an invalid process handle");
  return spawned;
}

}  // namespace

std::optional<std::filesystem::path> locate_progress_exe(const SessionDialogsEnv& env) {
  try {
    const std::filesystem::path own = dialog_own_exe(env);
    if (!own.has_parent_path()) return std::nullopt;
    const std::filesystem::path program = own.parent_path() / kProgressProgramName;
    std::error_code ec;
    if (!std::filesystem::exists(program, ec)) return std::nullopt;
    return program;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<platform::SessionId> active_session_id(const platform::SessionTable& sessions) {
  const platform::SessionId console = sessions.active_console_session();
  if (console != platform::kNoConsoleSession) return console;
  try {
    for (const auto& s : sessions.sessions()) {
      if (s.id != platform::kServicesSession && s.active) return s.id;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<ProgressWindow> SessionProgressWindows::spawn_progress_window(std::string_view version) {
  const DialogLookup lookup = dialog_lookup(env_);
  if (!lookup.target) {
    switch (lookup.skip) {
      case DialogSkip::NoProgram:
        BV_LOG_WARN(kProgressDialogLogTarget,
                    "brimvale-update-progress.exe not found near brimvale-updater; skipping dialog");
        break;
      case DialogSkip::NoSession:
        BV_LOG_INFO(kProgressDialogLogTarget,
                    "no active interactive session (console or RDP); skipping update-progress dialog");
        break;
      case DialogSkip::NoToken:
        BV_LOG_INFO(kProgressDialogLogTarget,
                    "WTSQueryUserToken yielded no usable token; skipping update-progress dialog",
                    log::field("session_id", lookup.session));
        break;
    }
    return std::nullopt;
  }
  if (lookup.target->own_environment) {
    BV_LOG_WARN(kProgressDialogLogTarget, "CreateEnvironmentBlock failed; spawning dialog without inherited env");
  }
  try {
    auto spawned = dialog_start(env_, *lookup.target, {"--version", std::string(version)});
    // The window's own handle: a second pidfd on the process, kept until it is ended (the
    // launcher's handle closes here and leaves the reaping to whoever sees the end first).
    ProgressWindow window{spawned.process.pid(), ::fcntl(spawned.process.pidfd(), F_DUPFD_CLOEXEC, 3)};
    if (window.pidfd < 0) {
      spawned.process.terminate();
      throw std::system_error(errno, std::generic_category(), "duplicate process handle");
    }
    BV_LOG_INFO(kProgressDialogLogTarget, "spawned update-progress dialog into user session",
                log::field("version", version));
    return window;
  } catch (const std::exception& e) {
    BV_LOG_WARN(kProgressDialogLogTarget, "failed to spawn update-progress dialog; install will proceed silently",
                log::error_field("error", e));
    return std::nullopt;
  }
}

void SessionProgressWindows::end_progress_window(ProgressWindow window) {
  if (window.pidfd < 0) return;
  const UniqueFd pidfd(window.pidfd);  // closed once the process is gone
  const int grace_ms = static_cast<int>(std::chrono::milliseconds(kProgressEndGrace).count());
  if (dialog_pidfd_signal(window.pidfd, SIGTERM) == 0 && !dialog_wait_ended(window.pidfd, grace_ms)) {
    (void)dialog_pidfd_signal(window.pidfd, SIGKILL);
    (void)dialog_wait_ended(window.pidfd, -1);
  }
  // Reaped here, or already by the launcher's own waiter (ECHILD): either way it is gone.
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(window.pidfd), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

std::optional<ConsentAnswer> prompt_consent(const SessionDialogsEnv& env, std::string_view version) {
  const DialogLookup lookup = dialog_lookup(env);
  if (!lookup.target) {
    if (lookup.skip == DialogSkip::NoSession) {
      BV_LOG_INFO(kProgressDialogLogTarget, "no active interactive session (console or RDP); can't prompt for install");
    } else if (lookup.skip == DialogSkip::NoToken) {
      BV_LOG_INFO(kProgressDialogLogTarget, "no usable user token; can't prompt for install",
                  log::field("session_id", lookup.session));
    }
    return std::nullopt;
  }
  try {
    const auto spawned = dialog_start(env, *lookup.target, {"--prompt-yes-no", "--version", std::string(version)});
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(spawned.process.pidfd()), &info, WEXITED) < 0) {
      if (errno != EINTR) throw Error("GetExitCodeProcess: " + os_error_text(errno));
    }
    const bool yes = info.si_code == CLD_EXITED && info.si_status == kConsentYesExitCode;
    BV_LOG_INFO(kProgressDialogLogTarget, "consent prompt resolved", log::field("version", version),
                log::field("yes", yes));
    return yes ? ConsentAnswer::Yes : ConsentAnswer::No;
  } catch (const std::exception& e) {
    BV_LOG_WARN(kProgressDialogLogTarget, "failed to spawn consent prompt", log::error_field("error", e));
    return std::nullopt;
  }
}

}  // namespace brimvale::updater
