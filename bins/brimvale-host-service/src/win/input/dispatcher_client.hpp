#pragma once
// The service's side of the input dispatcher: finding the input desktop of the console
// session through a short `detect-desktop` run, starting a daemon there as the service's own
// account and connecting to its pipe, and turning a viewer's input event into the
// dispatcher's commands. Every call blocks on the caller's thread (the session-0 input
// dispatcher's threads) and keeps no state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/base/unique_fd.hpp"
#include "brimvale/input_dispatcher/command.hpp"
#include "brimvale/platform/host.hpp"
#include "brimvale/proto/input_event.hpp"

namespace brimvale::host_service::win::input {

inline constexpr std::string_view kInputLogTarget = "brimvale_host_service::win::input";

// How long the detector is given to write the desktop's name, and how often its file is read.
inline constexpr std::chrono::seconds kDetectTimeout{2};
inline constexpr std::chrono::milliseconds kDetectPollInterval{20};
// After a daemon is started: the longest wait for it to listen (tried at short intervals
// meanwhile), and the longest connection time after that.
inline constexpr std::chrono::milliseconds kDispatcherStartPause{200};
inline constexpr std::chrono::milliseconds kDispatcherConnectLimit{5000};

// The dispatcher program beside the service's own.
inline constexpr std::string_view kDispatcherProgramName = "brimvale-input-dispatcher";

// One running daemon, owned by the dispatcher slot. Dropping it closes the pipe (the daemon
// then ends at the end of its input) and gives up the process handle (it is reaped when it
// ends); the process is not killed.
struct RunningDispatcher {
  std::string desktop;  // as the detector reported it
  platform::SessionId session = 0;
  platform::ProcessHandle process;
  std::uint32_t pid = 0;
  UniqueFd pipe;
};

// "gf-host-input-<session>-<desktop in lower case>".
std::string dispatcher_pipe_name(platform::SessionId session, std::string_view desktop);

// The service's private temporary folder, `<run dir>/tmp` (made 0700 when missing; one that
// is a link, belongs to another account or is open to others is refused). Throws Error.
std::filesystem::path service_temp_dir(const platform::Host& host);

// The input desktop of `session`: runs `program detect-desktop` there with its output in a
// new file of the service's temporary folder, and reads the file's first line every
// kDetectPollInterval for up to kDetectTimeout. Throws Error "detector didn't write desktop
// name within 2s; log at {}" (the file is kept), "detector reported an invalid desktop name;
// log at {}" for a name outside [A-Za-z0-9_-]{1,64} (kept too), or the launch's error.
std::string detect_desktop_via_child(const platform::Host& host, const std::filesystem::path& program,
                                     platform::SessionId session);

// Starts a daemon for the console session on its input desktop and connects to it. Throws
// Error "no active console session", the detection's error under "detect active input
// desktop", the launch's error, or the connection's; a daemon that was started but could not
// be connected to is killed.
RunningDispatcher spawn_dispatcher(const platform::Host& host, const std::filesystem::path& program);

// The commands that carry out `event`, in order; none for events that inject nothing here.
std::vector<input_dispatcher::DaemonCommand> commands_for_event(const proto::InputEvent& event);

}  // namespace brimvale::host_service::win::input
