#include "win/spawn/system_launch.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include "brimvale/base/error.hpp"
#include "brimvale/base/os_error.hpp"
#include "brimvale/logging/logging.hpp"
#include "brimvale/platform/host.hpp"

namespace brimvale::host_service::win::spawn {
namespace {

// Letters of the variable names upper-cased; other bytes (UTF-8 above ASCII included) kept.
std::string system_launch_upper(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return out;
}

bool system_launch_bare_pipe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// The launch as the service's own account in `session` on `desktop`, in the session's scope.
SpawnedProcess system_launch(const platform::Host& host, platform::LaunchRequest request) {
  request.cgroups = session_scope(*host.sessions(), request.session);
  return host.process_launcher()->launch(request);
}

// The launch's reason as a cause: "<step>: <system message> (os error N)".
std::exception_ptr system_launch_cause(const std::system_error& e) {
  const std::string what = e.what();
  const auto colon = what.find(": ");
  const std::string step = colon == std::string::npos ? what : what.substr(0, colon);
  return std::make_exception_ptr(Error(step + ": " + os_error_text(e.code().value())));
}

}  // namespace

std::string_view desktop_name(DesktopTarget desktop) {
  return desktop == DesktopTarget::Winlogon ? platform::kWinlogonDesktop : platform::kDefaultDesktop;
}

std::string desktop_path(DesktopTarget desktop) { return "WinSta0\\" + std::string(desktop_name(desktop)); }

std::vector<std::string> environment_block(const platform::Environment& service, const EnvOverrides& overrides) {
  std::map<std::string, std::string> block;
  for (const auto& entry : service.entries()) {
    const auto eq = entry.find('=');
    block[system_launch_upper(std::string_view(entry).substr(0, eq))] = entry;
  }
  for (const auto& [name, value] : overrides) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      throw Error("invalid environment override");
    }
    block[system_launch_upper(name)] = name + "=" + value;
  }
  std::vector<std::string> out;
  out.reserve(block.size());
  for (auto& [key, entry] : block) out.push_back(std::move(entry));
  return out;
}

SpawnedProcess spawn_dispatcher_with_args(const platform::Host& host, const std::filesystem::path& program,
                                          SessionId session, DesktopTarget desktop,
                                          const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& output_file,
                                          const EnvOverrides& overrides, const BeforeStart& before_start) {
  platform::LaunchRequest request;
  request.program = program;
  request.args = args;
  request.before_start = before_start;
  request.environment =
      overrides.empty() ? host.environment().entries() : environment_block(host.environment(), overrides);
  request.session = session;
  request.desktop = desktop_path(desktop);
  request.output_file = output_file;
  try {
    return system_launch(host, std::move(request));
  } catch (const platform::LaunchError& e) {
    if (e.step() == platform::LaunchStep::OutputFile) {
      throw Error("CreateFileW(" + output_file.value_or("").string() + ") for detector log", system_launch_cause(e));
    }
    throw Error("CreateProcessAsUserW (with args)", system_launch_cause(e));
  }
}

SpawnedProcess spawn_dispatcher_in_session(const platform::Host& host, const std::filesystem::path& program,
                                           SessionId session, DesktopTarget desktop, std::string_view pipe_name,
                                           const EnvOverrides& overrides) {
  // The name becomes an argument of a program with the service's rights.
  if (!system_launch_bare_pipe_name(pipe_name)) throw Error("invalid pipe name");
  BV_LOG_INFO(kSystemSpawnLogTarget, "made session-targeted SYSTEM token", log::field("target_session", session),
              log::display("desktop", desktop_name(desktop)), log::field("pipe_name", pipe_name));
  const std::string path = desktop_path(desktop);
  BV_LOG_INFO(kSystemSpawnLogTarget, "CreateProcessAsUserW",
              log::field("cmd_line", "\"" + program.string() + "\" daemon " + std::string(pipe_name)),
              log::field("desktop_path", path));
  platform::LaunchRequest request;
  request.program = program;
  request.args = {"daemon", std::string(pipe_name)};
  request.environment =
      overrides.empty() ? host.environment().entries() : environment_block(host.environment(), overrides);
  request.session = session;
  request.desktop = path;
  try {
    auto spawned = system_launch(host, std::move(request));
    BV_LOG_INFO(kSystemSpawnLogTarget, "dispatcher spawned in target session", log::field("pid", spawned.pid));
    return spawned;
  } catch (const std::system_error& e) {
    throw Error("CreateProcessAsUserW (dispatcher)", system_launch_cause(e));
  }
}

}  // namespace brimvale::host_service::win::spawn
