#pragma once
// The power actions of the host service: reboot and shutdown (run_shutdown_exe with fixed
// arguments), the secure attention sequence, log-off of the active console session and locking
// the workstation. Each is a blocking call that takes nothing from its caller but the fixed
// arguments, runs fixed argv vectors (systemctl, loginctl) through the platform's command
// runner, and reports a failure by throwing brimvale::Error with the text the viewer is shown.
// Nothing is kept between calls; any thread; run them on a blocking pool.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brimvale::platform {
class CommandRunner;
class Host;
class Registry;
}  // namespace brimvale::platform

namespace brimvale::input {

inline constexpr std::string_view kControlLogTarget = "brimvale_input::control";

// Restart / power off after 5 seconds, closing applications without warning.
inline constexpr std::array<std::string_view, 4> kRebootArgs = {"/r", "/t", "5", "/f"};
inline constexpr std::array<std::string_view, 4> kShutdownArgs = {"/s", "/t", "5", "/f"};
inline constexpr std::string_view kRebootLabel = "reboot";
inline constexpr std::string_view kShutdownLabel = "shutdown";

// The policy that lets a service generate the secure attention sequence (1: services, 3:
// services and ease-of-access applications).
inline constexpr std::string_view kSasPolicyKey =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kSasPolicyValue = "SoftwareSASGeneration";
// The account that may generate it: LocalSystem.
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
// No session attached to the console.
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// What the actions reach the machine through. All members are required; the platform's
// objects must outlive every call.
struct ControlPlatform {
  platform::CommandRunner* commands = nullptr;
  const platform::Registry* registry = nullptr;
  // The text form of the process user's SID; nullopt when it cannot be determined.
  std::function<std::optional<std::string>()> process_user_sid;
  // The session attached to the console: kNoConsoleSession when none, 0 for the services
  // session.
  std::function<std::uint32_t()> active_console_session;
};

// The machine's: the host's command runner and registry, the process's account (root is
// LocalSystem, any other uid the "Unix user" SID S-1-22-1-<uid>) and logind's active session
// of seat0 (a session id that is not a number counts as none).
ControlPlatform control_platform_of(const platform::Host& host);

// Reboot (kRebootArgs, "reboot") or shutdown (kShutdownArgs, "shutdown"); any other argument
// list is refused without running anything. Logs INFO "invoking shutdown.exe" (label, exe,
// args) first. Throws "spawn {}: {}" when the command cannot be started, "{} via shutdown.exe
// failed: exit code Some({})" (None when a signal ended it) on a non-zero exit.
void run_shutdown_exe(const ControlPlatform& platform, std::span<const std::string> args, std::string_view label);

// Checks the policy value (missing or unreadable: 0; only 1 and 3 pass), then that the process
// runs as LocalSystem, then brings up the secure screen of every session. Throws the policy or
// the LocalSystem text; nothing runs when a check fails.
void send_ctrl_alt_del_as_system(const ControlPlatform& platform);

// Ends the active console session and waits for it; refuses kNoConsoleSession and 0 with "no
// active console session to log off (got {}); ...".
void logoff_active_console_session(const ControlPlatform& platform);

// Locks the active console session through logind (its screen locker obeys); refuses
// kNoConsoleSession and 0 with "LockWorkStation: no console session to lock (got {})", and
// throws "LockWorkStation: loginctl lock-session {} exited with status {}" when logind refuses.
void lock_workstation(const ControlPlatform& platform);

}  // namespace brimvale::input
