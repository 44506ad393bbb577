#pragma once
// The one seam between the host's programs and the operating system. A program builds its
// Host once, in `main` (Host::from_environment: the only reader of the stand-ins'
// environment variables), and passes it by reference to everything that faces the OS;
// tests build one from in-memory parts and temporary folders (HostParts).
//
// The back-ends of the session's devices stay in their own libraries, each behind its own
// factory that takes what it needs of the OS from the Host: screen capture
// (capture::capture_context), input injection (input::InputPlatform::of_host), the clipboard,
// display settings and input blocking (named by display()).
//
// A Host is not copied or moved once built: its parts refer to each other. It must outlive
// everything it was handed to (tasks included). Its accessors are safe from any thread;
// each part states its own thread and blocking contract.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "brimvale/platform/clock.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/display_adapters.hpp"
#include "brimvale/platform/environment.hpp"
#include "brimvale/platform/folders.hpp"
#include "brimvale/platform/machine_identity.hpp"
#include "brimvale/platform/named_pipe.hpp"
#include "brimvale/platform/process_launcher.hpp"
#include "brimvale/platform/registry.hpp"
#include "brimvale/platform/service_manager.hpp"
#include "brimvale/platform/sessions.hpp"

namespace brimvale::platform {

// The variable that names the session's X display.
inline constexpr const char* kDisplayEnvVar = "DISPLAY";

// The installer stand-in's folder of installed versions (read by msiexec).
inline constexpr const char* kInstallDirEnvVar = "BRIMVALE_INSTALL_DIR";

class Host;

// The stand-ins' machine-wide settings of `host`: the run folder of its pipes, its
// program-data, service and system folders, and, where its environment names them, the
// registry file and the install folder. On Windows these places are the same for every process
// of the machine; a program the service starts for a user gets them, so that it reaches the
// service's pipes, program data and registry.
Environment machine_settings(const Host& host);

// What a Host is built from. Every part has a working default except the folders and the
// registry, which a test always gives (Folders::under, Registry::in_memory).
struct HostParts {
  // The variables the program started with (COMPUTERNAME and the like, and the environment
  // of services the stand-in starts).
  Environment environment;
  Folders folders;
  Registry registry = Registry::in_memory();
  // The fallback of the machine GUID.
  std::filesystem::path machine_id_file = kDefaultMachineIdFile;
  // Where the kernel lists devices (the display adapters).
  std::filesystem::path sysfs_root = kDefaultSysfsRoot;
  // Whether the service commands go through systemctl (see ServiceControlManager).
  bool use_systemctl = false;
  // nullptr: the system's (SystemCommandRunner over `environment`, SystemClock).
  std::shared_ptr<CommandRunner> commands;
  std::shared_ptr<Clock> clock;
  // nullptr: the machine's (machine_session_table over `environment` and the command runner).
  std::shared_ptr<SessionTable> sessions;
  // nullptr: PosixProcessLauncher.
  std::shared_ptr<ProcessLauncher> launcher;
  // Empty: the machine's (netbios_computer_name).
  HostNameSource host_name;
};

class Host {
 public:
  explicit Host(HostParts parts);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The machine's Host from the process's environment.
  static std::unique_ptr<Host> from_environment();
  // The machine's Host from `env`: the folders, registry file and service manager the
  // stand-ins' variables name, the system's command runner and clock.
  static std::unique_ptr<Host> from_environment(const Environment& env);

  const Environment& environment() const noexcept { return environment_; }
  const Folders& folders() const noexcept { return folders_; }
  const Registry& registry() const noexcept { return registry_; }
  // The named pipes of the run folder.
  const NamedPipes& pipes() const noexcept { return pipes_; }
  // The service manager of the service folder.
  const ServiceControlManager& services() const noexcept { return services_; }
  CommandRunner& commands() const noexcept { return *commands_; }
  const Clock& clock() const noexcept { return *clock_; }
  // The computer name (see platform::computer_name): COMPUTERNAME, else the host name.
  std::optional<std::string> computer_name() const { return platform::computer_name(environment_, host_name_); }
  // Where the machine GUID is read: this registry, then the machine id file.
  MachineGuidSource machine_guid_source() const { return MachineGuidSource{registry_, machine_id_file_}; }

  // The kernel's device tree (normally /sys).
  const std::filesystem::path& sysfs_root() const noexcept { return sysfs_root_; }

  // The interactive sessions (never nullptr).
  const SessionTable* sessions() const noexcept { return sessions_.get(); }
  // Process creation in a session (never nullptr).
  ProcessLauncher* process_launcher() const noexcept { return launcher_.get(); }

  // The X display of the program's session, as DISPLAY of its environment names it (set and
  // not empty); none: the program has no display, and nothing that takes its display from
  // here opens one (there is no falling back to the process's own DISPLAY).
  std::optional<std::string> display() const { return environment_.get(kDisplayEnvVar); }

 private:
  Environment environment_;
  Folders folders_;
  Registry registry_;
  std::filesystem::path machine_id_file_;
  std::filesystem::path sysfs_root_;
  std::shared_ptr<CommandRunner> commands_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<SessionTable> sessions_;
  std::shared_ptr<ProcessLauncher> launcher_;
  HostNameSource host_name_;
  NamedPipes pipes_;
  ServiceControlManager services_;
};

}  // namespace brimvale::platform
