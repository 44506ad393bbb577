#pragma once
// Starting a program in a session with the service's own rights (the stand-in of a SYSTEM
// token moved into that session) on a named desktop of the session: the input dispatcher,
// its desktop detector, and the capture agent in broker mode.
//
// Every launch is an argv vector (arguments are passed as they are, never through a shell),
// the service's environment or that environment with overrides, and only the standard
// streams: /dev/null, or the output file for standard output and error. Each call is a short
// blocking call on the caller's thread that keeps no state; the caller owns the handle.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimvale/platform/environment.hpp"
#include "win/spawn/session_launch.hpp"

namespace brimvale::host_service::win::spawn {

inline constexpr std::string_view kSystemSpawnLogTarget = "brimvale_input_dispatcher_core::spawn";

// The desktop of the session's window station a program is started on.
enum class DesktopTarget { Default, Winlogon };

// "Default", "Winlogon".
std::string_view desktop_name(DesktopTarget desktop);
// "WinSta0\Default", "WinSta0\Winlogon".
std::string desktop_path(DesktopTarget desktop);

// Environment overrides, in order: (name, value).
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// The child's environment with overrides: the service's variables keyed by their upper-case
// name (a later one of the same upper-case name wins), each override replacing or adding the
// entry of its upper-case name with its own spelling, entries in byte order of the
// upper-case names. Throws Error "invalid environment override" for a name that is empty or
// holds '=' or NUL, or a value that holds NUL.
std::vector<std::string> environment_block(const platform::Environment& service, const EnvOverrides& overrides);

// Starts `program` with `args` in `session` on `desktop`. With `output_file`, standard output
// and error go to it (an old file there is replaced). Without overrides the child gets the
// service's environment unchanged. Throws Error "CreateFileW({path}) for detector log" when
// the output file cannot be made, "CreateProcessAsUserW (with args)" (over the reason) when
// the start fails.
// `before_start` runs with the process's id before it runs the program (for a supervisor's
// record).
SpawnedProcess spawn_dispatcher_with_args(const platform::Host& host, const std::filesystem::path& program,
                                          SessionId session, DesktopTarget desktop,
                                          const std::vector<std::string>& args,
                                          const std::optional<std::filesystem::path>& output_file,
                                          const EnvOverrides& overrides, const BeforeStart& before_start = {});

// The input dispatcher daemon on `pipe_name` (a bare name: letters, digits, '-', '_', '.'),
// with the service's environment and `overrides` (as environment_block). Throws Error
// "invalid pipe name" for anything else, "CreateProcessAsUserW (dispatcher)" (over the
// reason) when the start fails.
SpawnedProcess spawn_dispatcher_in_session(const platform::Host& host, const std::filesystem::path& program,
                                           SessionId session, DesktopTarget desktop, std::string_view pipe_name,
                                           const EnvOverrides& overrides = {});

}  // namespace brimvale::host_service::win::spawn
