#pragma once
// The service-control stand-in: what the Windows service control manager (SCM) gives a
// service program, on Linux.
//
// Control side (install, uninstall, start, stop): the Host's ServiceControlManager, one per
// service folder. A service's record is a systemd unit "<name>.service" in that folder.
// `systemctl` (through the Host's command runner) is called only when the folder is the
// default one and systemd runs the machine; otherwise (a test's temporary folder, a machine
// without systemd) the stand-in starts the recorded command line itself, as a detached
// process with the manager's environment and a fresh INVOCATION_ID, whose id and start time
// it keeps in "<name>.pid" beside the unit, and stops it with SIGTERM. Nothing outside the
// service folder is touched.
//
// Service side (the process the manager started): `run_service_dispatcher` stands in for
// StartServiceCtrlDispatcherW. It refuses a process that no service manager started (no
// INVOCATION_ID in the environment it is given, which systemd and the stand-in's own
// starter set),
// runs the service main on a thread of its own and turns SIGTERM into the stop control and
// SIGINT into the shutdown control, delivered to the registered handler on the calling
// thread. A control that arrives before the service has registered its handler and
// reported that it accepts the control is kept, not lost, and delivered then. Status
// reports go to the log and, when NOTIFY_SOCKET is set, to systemd.
//
// Refused calls throw WinApiError: "IO error in winapi call" with the operating-system
// error as its one cause, "<system message> (os error <code>)". Errors the stand-in
// decides itself carry the Windows code and message ("The specified service does not
// exist as an installed service. (os error 1060)"); a refused file access is the Windows
// access-denied error 5; other file errors carry the errno and its text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimvale/base/error.hpp"
#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/environment.hpp"
#include "brimvale/platform/folders.hpp"
#include "brimvale/base/thread_check.hpp"

namespace brimvale::platform {

// ---- Windows codes the stand-in speaks ----

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;
inline constexpr std::uint32_t kErrorServiceExists = 1073;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;

inline constexpr std::uint32_t kServiceAcceptStop = 1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 4;

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlParamChange = 6;

// Access rights, passed as the Windows calls take them. The stand-in does not check them:
// the file permissions of the service folder decide what a caller may do.
inline constexpr std::uint32_t kScManagerConnect = 0x1;
inline constexpr std::uint32_t kScManagerCreateService = 0x2;
inline constexpr std::uint32_t kServiceChangeConfig = 0x2;
inline constexpr std::uint32_t kServiceQueryStatus = 0x4;
inline constexpr std::uint32_t kServiceStart = 0x10;
inline constexpr std::uint32_t kServiceStop = 0x20;
inline constexpr std::uint32_t kDelete = 0x10000;

// The text of every refused service-control call.
inline constexpr std::string_view kWinApiErrorText = "IO error in winapi call";

// An operating-system error: "<system message> (os error <code>)".
class OsError : public Error {
 public:
  OsError(std::uint32_t code, std::string_view system_message);
  std::uint32_t code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

// A refused service-control call: "IO error in winapi call", caused by an OsError.
class WinApiError : public Error {
 public:
  explicit WinApiError(const OsError& cause);
  // A refusal whose cause is not an operating-system error (a failed systemctl run).
  explicit WinApiError(std::exception_ptr cause);
  // The cause's code; 0 when the cause is not an OsError.
  std::uint32_t os_code() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

// The Windows message of the codes above ("Access is denied."), empty for others.
std::string_view windows_error_message(std::uint32_t code);
// WinApiError for a Windows code of the list above.
WinApiError windows_error(std::uint32_t code);
// WinApiError for an errno (EACCES, EPERM and EROFS become the Windows error 5).
WinApiError errno_error(int error_number);

// ---- records ----

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// "Stopped", "StartPending", "StopPending", "Running", else the number.
std::string service_state_name(std::uint32_t state);

// What CreateServiceW records. The account is always LocalSystem (root), with no
// dependencies, load-order group or tag.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  // The command line the manager starts the service with, in the Windows form: each part
  // quoted as quote_windows_arg does, separated by one space.
  std::string command_line;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceAutoStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::string description;  // empty until set_description
  bool operator==(const ServiceConfig&) const = default;
};

// One argument as Windows programs split their command line expects it: unchanged unless
// empty or holding a space, tab, line feed, vertical tab or double quote; then in double
// quotes, each inner quote preceded by a backslash and each run of backslashes before a
// quote (inner or closing) doubled.
std::string quote_windows_arg(std::string_view arg);
// Splits a command line by those rules (the inverse of joining quoted arguments with spaces).
std::vector<std::string> split_windows_command_line(std::string_view command_line);

// ---- control side ----

// The environment variable a service manager sets in every service process it starts.
inline constexpr const char* kInvocationIdEnvVar = "INVOCATION_ID";
// Where systemd asks its services to report their status.
inline constexpr const char* kNotifySocketEnvVar = "NOTIFY_SOCKET";

class ServiceControl;
class ServiceHandle;
class ServiceManager;

// ServiceMain: the arguments the manager passes, the service name first.
using ServiceMain = std::function<void(ServiceControl& control, std::vector<std::string> args)>;

// The service control manager of one service folder: the Host's part for the service
// commands and for running as a service. Holds no open file; it must outlive the managers
// and handles it opens.
class ServiceControlManager {
 public:
  struct Settings {
    std::filesystem::path folder = kDefaultServiceDir;
    // Whether systemctl is called (the default folder on a machine systemd runs).
    bool use_systemctl = false;
    // The environment of the processes it starts, and of this process when it runs as a
    // service (INVOCATION_ID, NOTIFY_SOCKET).
    Environment environment;
  };

  // `runner` runs systemctl; it must outlive this manager.
  ServiceControlManager(Settings settings, CommandRunner& runner)
      : settings_(std::move(settings)), runner_(&runner) {}

  // OpenSCManagerW: the manager of the folder. Throws WinApiError when the folder exists but
  // is not a folder.
  ServiceManager open(std::uint32_t access) const;

  // run_service_dispatcher with this manager's environment.
  ServiceStatus run_dispatcher(std::string_view service_name, const ServiceMain& service_main) const;

  const Settings& settings() const noexcept { return settings_; }
  CommandRunner& runner() const noexcept { return *runner_; }

 private:
  Settings settings_;
  CommandRunner* runner_;
};

// The local service manager (OpenSCManagerW, no machine name, default database).
// Calls do blocking file and process work; use from one thread at a time.
class ServiceManager {
 public:
  // CreateServiceW: writes the record of `config` (its description is not written; see
  // ServiceHandle::set_description). Throws WinApiError: kErrorServiceExists when a record
  // of that name exists (left untouched), a file error when it cannot be written.
  ServiceHandle create_service(const ServiceConfig& config, std::uint32_t access);
  // OpenServiceW. Throws WinApiError kErrorServiceDoesNotExist when there is no record.
  ServiceHandle open_service(std::string_view name, std::uint32_t access);

  const std::filesystem::path& folder() const noexcept { return scm_->settings().folder; }
  // Whether systemctl is called (default folder on a machine systemd runs).
  bool uses_systemctl() const noexcept { return scm_->settings().use_systemctl; }

 private:
  friend class ServiceControlManager;
  explicit ServiceManager(const ServiceControlManager& scm) : scm_(&scm) {}
  const ServiceControlManager* scm_;
  OneCallAtATime calls_;
};

// An opened service record. Calls do blocking file and process work; use from one thread at
// a time. Every call throws WinApiError when refused; a record deleted meanwhile is
// kErrorServiceDoesNotExist.
class ServiceHandle {
 public:
  const std::string& name() const noexcept { return name_; }

  // ChangeServiceConfig2W with SERVICE_CONFIG_DESCRIPTION.
  void set_description(std::string_view description);
  // QueryServiceConfigW (and the description).
  ServiceConfig query_config() const;
  // QueryServiceStatusEx: Running while the service's process runs, else Stopped.
  ServiceStatus query_status() const;
  // StartServiceW without arguments: starts the recorded command line and returns at
  // once. kErrorServiceAlreadyRunning when it runs.
  void start();
  // ControlService(SERVICE_CONTROL_STOP): asks the process to stop (SIGTERM) and returns
  // at once with the status StopPending. kErrorServiceNotActive when it does not run.
  ServiceStatus control_stop();
  // DeleteService: removes the record (a running process is left running, untracked).
  void delete_service();

 private:
  friend class ServiceManager;
  ServiceHandle(const ServiceControlManager& scm, std::string name) : scm_(&scm), name_(std::move(name)) {}
  std::filesystem::path unit_path() const;
  std::filesystem::path pid_path() const;
  bool uses_systemctl() const noexcept { return scm_->settings().use_systemctl; }

  const ServiceControlManager* scm_;
  std::string name_;
  OneCallAtATime calls_;
};

// ---- service side ----

// HandlerEx: the control code, its event type and event data; returns a Win32 code.
using ControlHandler =
    std::function<std::uint32_t(std::uint32_t control, std::uint32_t event_type, const void* event_data)>;

// What a service main may call of the manager. Thread-safe.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // RegisterServiceCtrlHandlerExW. Throws WinApiError when refused.
  virtual void register_handler(std::string_view service_name, ControlHandler handler) = 0;
  // SetServiceStatus. Throws WinApiError when refused (kErrorInvalidHandle before a
  // handler was registered).
  virtual void set_status(const ServiceStatus& status) = 0;
};

// StartServiceCtrlDispatcherW for a process of one service, `env` being the process's
// environment. Call it from the main thread before any other thread is started (it blocks
// SIGTERM and SIGINT for the threads started after it). Throws WinApiError
// kErrorFailedServiceControllerConnect at once when no service manager started the process
// (no INVOCATION_ID in `env`). Otherwise runs `service_main` on a new thread,
// delivers controls to its handler on this thread, and returns the last status reported
// once the service has reported Stopped and its main has returned (or its main returned
// without that report).
ServiceStatus run_service_dispatcher(std::string_view service_name, const ServiceMain& service_main,
                                     const Environment& env);

// The in-memory manager for tests of a service main: records registrations and reports,
// and delivers controls that the test sends. Thread-safe.
class RecordingServiceControl : public ServiceControl {
 public:
  void register_handler(std::string_view service_name, ControlHandler handler) override;
  void set_status(const ServiceStatus& status) override;

  // Calls the registered handler as the manager would; throws Error when none is registered.
  std::uint32_t send_control(std::uint32_t control, std::uint32_t event_type = 0,
                             const void* event_data = nullptr);
  std::optional<std::string> registered_name() const;
  std::vector<ServiceStatus> reports() const;

  // Refusals to act out (the Windows error each gives).
  void refuse_registration(std::uint32_t code);
  // Refuses the report with this 0-based index.
  void refuse_report(std::size_t index, std::uint32_t code);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> name_;
  ControlHandler handler_;
  std::vector<ServiceStatus> reports_;
  std::optional<std::uint32_t> refuse_registration_;
  std::optional<std::pair<std::size_t, std::uint32_t>> refuse_report_;
  std::size_t report_attempts_ = 0;
};

}  // namespace brimvale::platform
