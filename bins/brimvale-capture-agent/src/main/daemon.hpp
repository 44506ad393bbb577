#pragma once
// The daemon run: the whole life of the agent against one connection to the service. It
// connects and shakes hands, opens the audio pipe (tolerating a busy one for about ten
// seconds), removes stale paste folders, builds the shared state, starts the workers, waits
// for the dispatcher to end, stops everything in order and undoes the wallpaper and display
// changes a session may have left. One run serves one connection; it never reconnects. The
// capture and cursor threads sleep until the service's first command asks for pictures
// (CaptureDemand): a run without a session captures nothing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brimvale/ipc/pipe_io.hpp"
#include "brimvale/platform/environment.hpp"
#include "brimvale/runtime/blocking_pool.hpp"
#include "main/agent_host.hpp"
#include "path_check/path_check.hpp"
#include "main/service_channel.hpp"
#include "main/shared_state.hpp"

namespace brimvale::capture_agent {

// Busy waits on the audio pipe before the agent gives up on audio (about ten seconds).
inline constexpr unsigned kAudioPipeBusyWaitsMax = 200;
// Paste folders older than this are removed at start.
inline constexpr std::chrono::seconds kClipboardPasteDirMaxAge{3600};
// How long the daemon waits for room for its `exiting` event.
inline constexpr std::chrono::milliseconds kExitingSendTimeout{200};

struct DaemonOptions {
  ServiceEndpoint endpoint;
  // The service pipe, full path; the audio pipe beside it.
  std::string pipe_path{ipc::kAgentPipeName};
  std::string audio_pipe_path{ipc::kAudioPipeName};
  std::uint32_t session_id = kUnknownSessionId;
  std::shared_ptr<AgentHost> host = std::make_shared<AgentHost>();
  std::shared_ptr<ProcessFlags> process = std::make_shared<ProcessFlags>();
  // USERPROFILE and the temporary folder (paste folders), the home folder and HOST_FILE_SAFE_ROOT.
  platform::Environment environment;
  // The process's safe root for file operations; none: one is made from `environment`.
  std::shared_ptr<path_check::SafeRoot> safe_root;
  // The runtime's blocking pool; outlives the run and every job it hands over.
  runtime::BlockingPool* pool = nullptr;
  // Where the viewer's file operations (and the paste folders' upkeep) run, and with which
  // environment (home folder, trash, paste folders): a pool of the console user's identity
  // (file_ops/file_account.hpp), which outlives the run and every job it hands over; none:
  // `pool` and `environment`.
  runtime::BlockingPool* file_pool = nullptr;
  std::optional<platform::Environment> file_environment;
};

// Sends `event`, waiting at most `limit` for room: whether it was sent. For the events of an
// agent that is ending, whose service may no longer read them.
boost::asio::awaitable<bool> send_within(EventSender& events, proto::AgentEvent event,
                                         std::chrono::steady_clock::duration limit);

// Returns once the dispatcher has ended, every thread the run started has ended and the exit
// sequence is done. Throws Error
// "connect+handshake" caused by the channel's error, or a thread's start context ("spawn
// input thread", ...) caused by the system error; nothing is restored then.
boost::asio::awaitable<void> run_daemon(DaemonOptions options);

// Opens the audio pipe: its write half, or nothing (WARN "audio pipe connect failed; host audio
// disabled for this agent") after kAudioPipeBusyWaitsMax busy waits or any other failure.
boost::asio::awaitable<std::optional<ipc::PipeWriter>> open_audio_pipe(const ServiceEndpoint& endpoint,
                                                                       const std::string& pipe_path);

// Removes the entries under `root` last written more than kClipboardPasteDirMaxAge ago, with
// everything below them; a plain file there is never removed (DEBUG line). Silent when the
// root cannot be listed. Returns how many were removed.
std::size_t clean_clipboard_temp(const std::filesystem::path& root);

}  // namespace brimvale::capture_agent
