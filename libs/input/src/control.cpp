#include "brimvale/input/control.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/platform/registry.hpp"

namespace brimvale::input {
namespace {

constexpr std::string_view kSasPolicyRefused =
    "SendSAS blocked by Windows policy. Set "
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System\\SoftwareSASGeneration to 3 (DWORD) "
    "(recommended \u2014 works for both service and user-mode paths). Current value: {} (need 1 or 3 for service "
    "path).";
constexpr std::string_view kSasNeedsLocalSystem =
    "SendSAS(service-style) requires the brimvale-host-service to be running as LocalSystem. The current process "
    "is running as a regular user \u2014 most likely you're in `brimvale-host-service debug` mode for IPC "
    "iteration. To test SAS, install the service via SCM: `brimvale-host-service install` then "
    "`brimvale-host-service start`. SCM launches the binary as SYSTEM, satisfying the SendSAS requirement.";

// shutdown.exe's two argument lists stand for these commands; no other list runs anything.
// Like "/t 5", each only schedules the action (a systemd timer 5 s ahead) and returns, so the
// viewer hears the result before the machine goes down.
const std::vector<std::string>* shutdown_command_for(std::span<const std::string> args) {
  static const std::vector<std::string> reboot = {"systemd-run", "--quiet", "--collect", "--on-active=5",
                                                  "--timer-property=AccuracySec=100ms", "systemctl", "reboot"};
  static const std::vector<std::string> power_off = {"systemd-run", "--quiet", "--collect", "--on-active=5",
                                                     "--timer-property=AccuracySec=100ms", "systemctl", "poweroff"};
  const auto same = [&](const std::array<std::string_view, 4>& fixed) {
    return std::equal(args.begin(), args.end(), fixed.begin(), fixed.end());
  };
  if (same(kRebootArgs)) return &reboot;
  if (same(kShutdownArgs)) return &power_off;
  return nullptr;
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += log::quote_debug(items[i]);
  }
  return out + "]";
}

// Runs a fixed command; the exit status, or "spawn {}: {}" when it cannot be started.
int run_fixed(const ControlPlatform& platform, const std::vector<std::string>& argv) {
  try {
    return platform.commands->run(argv).status;
  } catch (const std::system_error& e) {
    throw Error(fmt::format("spawn {}: {}", argv.front(), e.code().message()));
  }
}

std::uint32_t sas_policy_value(const platform::Registry& registry) {
  try {
    if (auto value = registry.get_value(kSasPolicyKey, kSasPolicyValue)) return value->number().value_or(0);
  } catch (const std::exception&) {
  }
  return 0;  // missing or unreadable
}

std::optional<std::uint32_t> parse_session_id(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace

ControlPlatform control_platform_of(const platform::Host& host) {
  ControlPlatform platform;
  platform.commands = &host.commands();
  platform.registry = &host.registry();
  platform.process_user_sid = []() -> std::optional<std::string> {
    const uid_t uid = ::geteuid();
    if (uid == 0) return std::string(kLocalSystemSid);
    return fmt::format("S-1-22-1-{}", uid);
  };
  platform.active_console_session = [commands = &host.commands()]() -> std::uint32_t {
    try {
      const platform::CommandResult result =
          commands->run({"loginctl", "show-seat", "seat0", "--property=ActiveSession", "--value"});
      if (result.status != 0) return kNoConsoleSession;
      return parse_session_id(result.output).value_or(kNoConsoleSession);
    } catch (const std::exception&) {
      return kNoConsoleSession;  // no logind: nothing is attached to a console
    }
  };
  return platform;
}

void run_shutdown_exe(const ControlPlatform& platform, std::span<const std::string> args, std::string_view label) {
  const std::vector<std::string>* command = shutdown_command_for(args);
  if (command == nullptr) throw Error(fmt::format("{} via shutdown.exe refused: unexpected arguments", label));
  BV_LOG_INFO(kControlLogTarget, "invoking shutdown.exe", log::field("label", label),
              log::field("exe", command->front()), log::display("args", debug_list(args)));
  const int status = run_fixed(platform, *command);
  if (status == 0) return;
  const std::string code = status < 0 ? std::string("None") : fmt::format("Some({})", status);
  throw Error(fmt::format("{} via shutdown.exe failed: exit code {}", label, code));
}

void send_ctrl_alt_del_as_system(const ControlPlatform& platform) {
  const std::uint32_t policy = sas_policy_value(*platform.registry);
  if (policy != 1 && policy != 3) throw Error(fmt::format(fmt::runtime(kSasPolicyRefused), policy));
  const std::optional<std::string> sid = platform.process_user_sid();
  if (!sid || *sid != kLocalSystemSid) throw Error(std::string(kSasNeedsLocalSystem));
  // The secure screen: every session goes to its locker, from which the user signs in again.
  const int status = run_fixed(platform, {"loginctl", "lock-sessions"});
  if (status != 0) throw Error(fmt::format("SendSAS: loginctl lock-sessions exited with status {}", status));
}

void logoff_active_console_session(const ControlPlatform& platform) {
  const std::uint32_t session = platform.active_console_session();
  if (session == kNoConsoleSession || session == 0) {
    throw Error(fmt::format(
        "no active console session to log off (got {}); host is at boot screen or services-only state", session));
  }
  const int status = run_fixed(platform, {"loginctl", "terminate-session", std::to_string(session)});
  if (status != 0) {
    throw Error(fmt::format("WTSLogoffSession({}): loginctl terminate-session exited with status {}", session, status));
  }
}

void lock_workstation(const ControlPlatform& platform) {
  // A system service has no session of its own: without a session id logind would look for
  // the caller's, so the console session is always named.
  const std::uint32_t session = platform.active_console_session();
  if (session == kNoConsoleSession || session == 0) {
    throw Error(fmt::format("LockWorkStation: no console session to lock (got {})", session));
  }
  const int status = run_fixed(platform, {"loginctl", "lock-session", std::to_string(session)});
  if (status != 0) {
    throw Error(fmt::format("LockWorkStation: loginctl lock-session {} exited with status {}", session, status));
  }
}

}  // namespace brimvale::input
