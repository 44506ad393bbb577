#pragma once
// Starting a program in a session, as the session's user or as the service's own account
// (the stand-in of SYSTEM), on a named desktop. Every launch takes an argv vector (never a
// shell command line), an explicit environment, and gives the program only descriptors 0-2:
// standard input /dev/null, standard output and error an output file or /dev/null, or
// standard output a pipe to the caller (a helper run for its answer).
//
// The launch handle is a pidfd: it names the one process that was started even after its id
// is reused, it can signal it, and it becomes readable when the process ends.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "brimvale/base/unique_fd.hpp"
#include "brimvale/platform/sessions.hpp"

namespace brimvale::platform {

// The owner of a started process's pidfd. Move-only; one owner uses it at a time.
//
// Closing it (destruction, close()) reaps the process when it has ended; a process that
// still runs is reaped later by a background waiter, so no zombie is left behind either way
// (until stop_child_reapers ends the waiters).
class ProcessHandle {
 public:
  ProcessHandle() noexcept = default;
  ProcessHandle(UniqueFd pidfd, pid_t pid) noexcept : pidfd_(std::move(pidfd)), pid_(pid) {}
  ProcessHandle(ProcessHandle&& other) noexcept = default;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ~ProcessHandle() { close(); }

  bool valid() const noexcept { return pidfd_.valid(); }
  pid_t pid() const noexcept { return pid_; }
  // The pidfd, still owned; -1 when none.
  int pidfd() const noexcept { return pidfd_.get(); }

  // A second handle on the same process (a dup of the pidfd). Throws std::system_error.
  ProcessHandle duplicate() const;
  // Ends the process at once (SIGKILL through the pidfd). False when that failed (it has
  // already ended and been reaped, or the handle is empty); never throws.
  bool terminate() const noexcept;
  // Asks the process to stop (SIGTERM through the pidfd), so that it may finish its cleanup.
  // False as for terminate(); never throws.
  bool request_stop() const noexcept;
  // The exit code once the process has ended, reaping it: its exit status, none when it was
  // ended by a signal or its status was taken already. Never blocks; none while it runs.
  std::optional<std::uint32_t> try_exit_code() const noexcept;
  // Gives the pidfd up (see the class comment for what happens to the process).
  void close() noexcept;

 private:
  UniqueFd pidfd_;
  pid_t pid_ = -1;
};

// Ends the background waiters of processes whose handles were closed while they still ran
// (those processes stay unreaped) and joins them, all within `bound`, on the calling thread;
// returns how many overran and were let go. For the program's stop; a handle closed during
// the call may lose its waiter, one closed afterwards is waited for again. Never throws.
std::size_t stop_child_reapers(std::chrono::milliseconds bound) noexcept;

// A started process: its handle (the caller owns it), its id and the desktop it was started
// on, as the launch recorded it.
struct SpawnedProcess {
  ProcessHandle process;
  std::uint32_t pid = 0;
  std::string desktop;
  // The read end of the program's standard output (LaunchRequest::pipe_output), else none.
  UniqueFd output;
};

struct LaunchRequest {
  std::filesystem::path program;  // run as is, never looked up on a PATH
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program's path
  // The whole environment, "NAME=value" entries; nothing is inherited.
  std::vector<std::string> environment;
  // The account to run as; none: the service's own account.
  std::optional<SessionUser> user;
  // The session and the desktop the program is started on: recorded, and logged.
  SessionId session = 0;
  std::string desktop;
  // Receives standard output and standard error (replaced when it exists); none: /dev/null.
  std::optional<std::filesystem::path> output_file;
  // Standard output goes to a pipe whose read end the launch returns instead (standard error
  // still to output_file or /dev/null).
  bool pipe_output = false;
  // The "cgroup.procs" files the process joins before it runs the program (a session's scope,
  // session_scope_cgroups): started into a session, it belongs to that session as the
  // session's own programs do. Best effort: a cgroup it cannot join leaves it where it was.
  std::vector<std::filesystem::path> cgroups;
  // Runs on the launching thread once the process exists and before it runs the program (it
  // waits meanwhile), with its id: what the caller records of the process (for a pipe's peer
  // checks) is in place before the program can act. A throw ends the process and the launch
  // rethrows it. A launch that fails after it ran leaves the caller to forget what it recorded.
  std::function<void(pid_t)> before_start;
};

// The step of a launch that failed.
enum class LaunchStep {
  OutputFile,  // opening the output file
  Start,       // the launch's own descriptors, fork, the process handle
  User,        // switching to the user (group list, group, user)
  Exec,        // the standard streams of the child, or the exec itself
};

// A failed launch: the errno of the failed step (code()), and the step. what() is
// "<step text>: <system message>".
class LaunchError : public std::system_error {
 public:
  LaunchError(LaunchStep step, int error_number, const char* step_text)
      : std::system_error(error_number, std::generic_category(), step_text), step_(step) {}
  LaunchStep step() const noexcept { return step_; }

 private:
  LaunchStep step_;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the program and returns once it runs (its exec succeeded). Throws LaunchError;
  // every descriptor opened for the launch is closed then and a child that failed is
  // reaped. Blocks for the few system calls; any thread.
  virtual SpawnedProcess launch(const LaunchRequest& request) = 0;
};

// fork and exec: as root, a launch for another user switches group list, group and user in
// the child first; as anyone else, a launch for another user fails with EPERM.
class PosixProcessLauncher final : public ProcessLauncher {
 public:
  SpawnedProcess launch(const LaunchRequest& request) override;
};

// What a program launched with pipe_output said, and how it ended.
struct ProcessAnswer {
  std::string output;                      // all it wrote to its standard output
  std::optional<std::uint32_t> exit_code;  // none: a signal ended it
  int signal = 0;                          // the signal that ended it; 0 when it exited
};

// Reads the standard output of `spawned` (launched with pipe_output) to its end and waits for
// the process to end, within `limit` in all, keeping at most `max_output` bytes; the pipe is
// closed and the process reaped on return. A process that has not ended by then, or says more,
// is killed and reaped, and Error "no answer within {limit} ms; the program was ended" or
// "more than {max_output} bytes of output; the program was ended" thrown. Blocks the calling
// thread; the caller owns `spawned` throughout.
ProcessAnswer read_answer(SpawnedProcess& spawned, std::size_t max_output, std::chrono::milliseconds limit);

// When process `pid` started, in clock ticks after boot (`starttime` of /proc/<pid>/stat): with
// its id, what names one process across id reuse. None when it has gone (or is a zombie that
// waits to be reaped) or cannot be read.
std::optional<std::uint64_t> process_start_time(pid_t pid);

// The number of descriptors the calling process holds open (tests compare it around a
// failure path).
std::size_t open_descriptor_count();

}  // namespace brimvale::platform
