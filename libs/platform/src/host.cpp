#include "brimvale/platform/host.hpp"

#include <system_error>

namespace brimvale::platform {
namespace {

constexpr const char* kSystemdRunDir = "/run/systemd/system";

std::shared_ptr<CommandRunner> runner_or_system(std::shared_ptr<CommandRunner> given, const Environment& env) {
  if (given) return given;
  return std::make_shared<SystemCommandRunner>(env);
}

}  // namespace

Host::Host(HostParts parts)
    : environment_(std::move(parts.environment)),
      folders_(std::move(parts.folders)),
      registry_(std::move(parts.registry)),
      machine_id_file_(std::move(parts.machine_id_file)),
      sysfs_root_(std::move(parts.sysfs_root)),
      commands_(runner_or_system(std::move(parts.commands), environment_)),
      clock_(parts.clock ? std::move(parts.clock) : std::make_shared<SystemClock>()),
      sessions_(parts.sessions ? std::move(parts.sessions)
                               : std::shared_ptr<SessionTable>(machine_session_table(environment_, *commands_))),
      launcher_(parts.launcher ? std::move(parts.launcher) : std::make_shared<PosixProcessLauncher>()),
      host_name_(parts.host_name ? std::move(parts.host_name) : HostNameSource(netbios_computer_name)),
      pipes_(folders_.run_dir),
      services_(ServiceControlManager::Settings{folders_.service_dir, parts.use_systemctl, environment_}, *commands_) {}

Environment machine_settings(const Host& host) {
  const Folders& folders = host.folders();
  Environment out{{kRunDirEnvVar, folders.run_dir.string()},
                  {kServiceDirEnvVar, folders.service_dir.string()},
                  {kSystemDirEnvVar, folders.system_dir.string()}};
  if (folders.program_data) out.set(kProgramDataEnvVar, folders.program_data->string());
  for (const char* name : {kRegistryEnvVar, kInstallDirEnvVar}) {
    if (auto value = host.environment().raw(name)) out.set(name, std::move(*value));
  }
  return out;
}

std::unique_ptr<Host> Host::from_environment() { return from_environment(Environment::of_process()); }

std::unique_ptr<Host> Host::from_environment(const Environment& env) {
  HostParts parts;
  parts.environment = env;
  parts.folders = Folders::from_environment(env);
  parts.registry = Registry::from_environment(env);
  parts.commands = std::make_shared<SystemCommandRunner>(env);
  // systemctl only for the machine's own service folder on a machine systemd runs.
  std::error_code ec;
  parts.use_systemctl = parts.folders.service_dir == std::filesystem::path(kDefaultServiceDir) &&
                        std::filesystem::is_directory(kSystemdRunDir, ec) && parts.commands->available("systemctl");
  return std::make_unique<Host>(std::move(parts));
}

}  // namespace brimvale::platform
