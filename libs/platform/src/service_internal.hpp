#pragma once
// The pieces of the service-control stand-in that its source files share: the unit file
// (the service record), the processes it runs and the Windows codes it decides itself.
// Internal to libs/platform.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/platform/command_runner.hpp"
#include "brimvale/platform/environment.hpp"
#include "brimvale/platform/service_manager.hpp"

namespace brimvale::platform::service_detail {

// ERROR_INVALID_NAME: a service name that cannot name a record.
inline constexpr std::uint32_t kErrorInvalidName = 123;

// ---- the unit file ----

// "<name>.service".
std::string unit_file_name(std::string_view name);
// The unit text of a service record (ExecStart in systemd's quoting, the Windows values
// kept verbatim in keys of our own).
std::string unit_text(const ServiceConfig& config);
// The record read back from a unit text.
ServiceConfig parse_unit(std::string_view name, std::string_view text);
// Throws WinApiError kErrorInvalidName for a name that cannot name a record file.
void check_name(std::string_view name);
// The bytes of a record file. Throws WinApiError: kErrorServiceDoesNotExist when it is
// missing, else errno_error.
std::string read_record_file(const std::filesystem::path& path);
// Writes a new file that must not exist yet; EEXIST is thrown as errno_error(EEXIST).
void create_exclusive(const std::filesystem::path& path, std::string_view contents);
// Replaces a file atomically (mode 0644). Throws errno_error, or WinApiError with the
// write's own error as cause.
void replace_file(const std::filesystem::path& path, std::string_view contents);

// ---- processes ----

// systemctl with `args` through `runner`; throws errno_error when it cannot be started.
CommandResult run_systemctl(CommandRunner& runner, std::vector<std::string> args);
// systemctl that must succeed: a non-zero status throws WinApiError "systemctl ... exited
// with status N" as the cause.
void systemctl_checked(CommandRunner& runner, std::vector<std::string> args);

// What "<name>.pid" beside the unit records of the process the stand-in started.
struct PidRecord {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
};
std::optional<PidRecord> read_pid_record(const std::filesystem::path& path);
// Whether the recorded process still runs.
bool record_alive(const PidRecord& r);

// Starts argv detached from the caller (a grandchild in a session of its own, standard
// streams on /dev/null, only fds 0-2 inherited) with `env` and a fresh INVOCATION_ID.
// Returns its process id once it has executed the program. Throws errno_error.
pid_t spawn_detached(const std::vector<std::string>& args, Environment env);

}  // namespace brimvale::platform::service_detail
