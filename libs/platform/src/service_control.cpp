// The control side of the service-control stand-in: the manager of a service folder and the
// records it holds.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "brimvale/platform/process_launcher.hpp"
#include "service_internal.hpp"

namespace brimvale::platform {

using namespace service_detail;

ServiceManager ServiceControlManager::open(std::uint32_t /*access*/) const {
  struct stat st{};
  if (::stat(settings_.folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) throw errno_error(ENOTDIR);
  return ServiceManager(*this);
}

ServiceStatus ServiceControlManager::run_dispatcher(std::string_view service_name,
                                                    const ServiceMain& service_main) const {
  return run_service_dispatcher(service_name, service_main, settings_.environment);
}

ServiceHandle ServiceManager::create_service(const ServiceConfig& config, std::uint32_t /*access*/) {
  const OneCallAtATime::Call call(calls_);
  check_name(config.name);
  ServiceConfig recorded = config;
  recorded.description.clear();
  ServiceHandle handle(*scm_, config.name);
  try {
    create_exclusive(handle.unit_path(), unit_text(recorded));
  } catch (const WinApiError& e) {
    if (e.os_code() == EEXIST) throw windows_error(kErrorServiceExists);
    throw;
  }
  if (uses_systemctl()) {
    systemctl_checked(scm_->runner(), {"daemon-reload"});
    if (config.start_type == kServiceAutoStart) {
      systemctl_checked(scm_->runner(), {"enable", unit_file_name(config.name)});
    }
  }
  return handle;
}

ServiceHandle ServiceManager::open_service(std::string_view name, std::uint32_t /*access*/) {
  const OneCallAtATime::Call call(calls_);
  check_name(name);
  ServiceHandle handle(*scm_, std::string(name));
  struct stat st{};
  if (::stat(handle.unit_path().c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw windows_error(kErrorServiceDoesNotExist);
    throw errno_error(errno);
  }
  if (!S_ISREG(st.st_mode)) throw windows_error(kErrorServiceDoesNotExist);
  return handle;
}

std::filesystem::path ServiceHandle::unit_path() const { return scm_->settings().folder / unit_file_name(name_); }
std::filesystem::path ServiceHandle::pid_path() const {
  return scm_->settings().folder / fmt::format("{}.pid", name_);
}

ServiceConfig ServiceHandle::query_config() const {
  const OneCallAtATime::Call call(calls_);
  return parse_unit(name_, read_record_file(unit_path()));
}

void ServiceHandle::set_description(std::string_view description) {
  const OneCallAtATime::Call call(calls_);
  auto config = query_config();
  config.description = std::string(description);
  replace_file(unit_path(), unit_text(config));
  if (uses_systemctl()) systemctl_checked(scm_->runner(), {"daemon-reload"});
}

ServiceStatus ServiceHandle::query_status() const {
  const OneCallAtATime::Call call(calls_);
  (void)read_record_file(unit_path());  // a deleted record is "does not exist"
  ServiceStatus status;
  if (uses_systemctl()) {
    auto result = run_systemctl(scm_->runner(), {"is-active", unit_file_name(name_)});
    const auto state = result.output.substr(0, result.output.find('\n'));
    if (state == "active" || state == "reloading") {
      status.current_state = kServiceRunning;
      status.controls_accepted = kServiceAcceptStop | kServiceAcceptShutdown;
    } else if (state == "activating") {
      status.current_state = kServiceStartPending;
    } else if (state == "deactivating") {
      status.current_state = kServiceStopPending;
    }
    return status;
  }
  const auto record = read_pid_record(pid_path());
  if (record && record_alive(*record)) {
    status.current_state = kServiceRunning;
    status.controls_accepted = kServiceAcceptStop | kServiceAcceptShutdown;
  }
  return status;
}

void ServiceHandle::start() {
  const OneCallAtATime::Call call(calls_);
  const auto config = query_config();
  const auto state = query_status().current_state;
  if (state != kServiceStopped) throw windows_error(kErrorServiceAlreadyRunning);
  if (uses_systemctl()) {
    systemctl_checked(scm_->runner(), {"start", "--no-block", unit_file_name(name_)});
    return;
  }
  const pid_t pid = spawn_detached(split_windows_command_line(config.command_line), scm_->settings().environment);
  const auto start_time = process_start_time(pid).value_or(0);
  replace_file(pid_path(), fmt::format("{} {}\n", pid, start_time));
}

ServiceStatus ServiceHandle::control_stop() {
  const OneCallAtATime::Call call(calls_);
  auto status = query_status();
  if (status.current_state == kServiceStopped) throw windows_error(kErrorServiceNotActive);
  if (uses_systemctl()) {
    systemctl_checked(scm_->runner(), {"stop", "--no-block", unit_file_name(name_)});
  } else {
    const auto record = read_pid_record(pid_path());
    if (!record || ::kill(record->pid, SIGTERM) != 0) {
      if (!record || errno == ESRCH) throw windows_error(kErrorServiceNotActive);
      throw errno_error(errno);
    }
  }
  status.current_state = kServiceStopPending;
  return status;
}

void ServiceHandle::delete_service() {
  const OneCallAtATime::Call call(calls_);
  if (uses_systemctl()) (void)run_systemctl(scm_->runner(), {"disable", unit_file_name(name_)});
  if (::unlink(unit_path().c_str()) != 0) {
    if (errno == ENOENT) throw windows_error(kErrorServiceDoesNotExist);
    throw errno_error(errno);
  }
  ::unlink(pid_path().c_str());
  if (uses_systemctl()) (void)run_systemctl(scm_->runner(), {"daemon-reload"});
}

}  // namespace brimvale::platform
