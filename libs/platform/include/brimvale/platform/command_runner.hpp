#pragma once
// Running a system command (systemctl, loginctl) with an argv vector. The Host's runner is
// the one every OS-facing command goes through, so that tests inject a recorder and
// nothing really stops a service or reboots the machine.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimvale/platform/environment.hpp"

namespace brimvale::platform {

struct CommandResult {
  int status = -1;  // the exit status; -1 when a signal ended the command
  std::string output;  // what it wrote to standard output
  bool operator==(const CommandResult&) const = default;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Whether `program` (a bare name) can be run: found on the runner's PATH.
  virtual bool available(std::string_view program) const = 0;
  // Runs argv (argv[0] a bare name looked up on PATH, or a path) and blocks until it ends.
  // Standard input and error are /dev/null; the command inherits no other descriptor of the
  // caller. Throws std::system_error when it cannot be
  // started (ENOENT when argv[0] is not found). Any thread.
  virtual CommandResult run(const std::vector<std::string>& argv) = 0;
  // As run, with `input` as the command's standard input (read to its end, then end of file)
  // instead of /dev/null: how a secret reaches a command without entering its argument list,
  // which every account may read while it runs.
  virtual CommandResult run_with_input(const std::vector<std::string>& argv, std::string_view input) = 0;
  // Starts argv (looked up as for run) in a session of its own and returns once it runs: a
  // program whose window is the user's to close. Its standard streams are /dev/null; it is
  // reaped by the runner when it ends. With `watch`, waits up to that long for it to end (a
  // program that cannot do its work fails at once): its exit status (-1 for a signal) when it
  // ended within it, none when it runs on. Throws std::system_error when it cannot be started
  // (ENOENT when argv[0] is not found). Blocks for at most `watch`; any thread.
  virtual std::optional<int> start(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds watch = std::chrono::milliseconds(0)) = 0;
};

// Whom a runner's commands run as, and where: the account (switched to in the command's
// process when the runner's process is root; a runner of another account refuses with EPERM
// to run for anybody but itself), the cgroups it joins first (a session's scope), and its
// working folder (none: the caller's).
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<std::filesystem::path> cgroups;
  std::optional<std::filesystem::path> working_dir;
};

// The system's runner: fork and exec with the given environment (PATH from it too), as the
// caller's own account, or as `run_as` says.
class SystemCommandRunner final : public CommandRunner {
 public:
  explicit SystemCommandRunner(Environment env, std::optional<RunAs> run_as = std::nullopt);
  bool available(std::string_view program) const override;
  CommandResult run(const std::vector<std::string>& argv) override;
  CommandResult run_with_input(const std::vector<std::string>& argv, std::string_view input) override;
  std::optional<int> start(const std::vector<std::string>& argv, std::chrono::milliseconds watch) override;

 private:
  // argv with its program found on PATH, and the environment, as execve takes them (the
  // pointers point into `strings`, so an image is filled in place and never moved).
  struct ExecImage {
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
  };
  std::optional<std::filesystem::path> find(std::string_view program) const;
  void exec_image(const std::vector<std::string>& args, ExecImage& image) const;
  // In the command's process, before its exec: the account and place of run_as_. Only
  // async-signal-safe calls; false (errno set) when a step failed.
  bool enter_run_as() const noexcept;
  Environment env_;
  std::optional<RunAs> run_as_;
  std::vector<std::string> cgroup_files_;  // run_as_'s cgroups, as strings for the child
};

class SessionTable;

// Commands run for the user logged on in the console session, in that session, as a program
// of the user's own started there would run: the user's environment block
// (user_environment_block), the session's scope, the user's home as working folder, and the
// user's account (the runner's process switches to it when it is root). The console session
// is looked up at every call: with nobody logged on there, every call throws Error
// "nobody is logged on in the console session" and nothing runs; available() is then false.
// `sessions` must outlive the runner. Any thread.
std::unique_ptr<CommandRunner> console_user_commands(const SessionTable& sessions);

// The test's runner: records every argv (run and start alike) and answers with the result
// set for its program (status 0 and no output unless set). Thread-safe.
class RecordingCommandRunner final : public CommandRunner {
 public:
  bool available(std::string_view) const override { return true; }
  CommandResult run(const std::vector<std::string>& argv) override;
  CommandResult run_with_input(const std::vector<std::string>& argv, std::string_view input) override;
  std::optional<int> start(const std::vector<std::string>& argv, std::chrono::milliseconds watch) override;

  // The answer to every later run whose argv starts with `prefix`.
  void answer(std::vector<std::string> prefix, CommandResult result);
  std::vector<std::vector<std::string>> calls() const;
  // The standard input of each call, in the order of calls() (empty for run).
  std::vector<std::string> inputs() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> inputs_;
  std::vector<std::pair<std::vector<std::string>, CommandResult>> answers_;
};

}  // namespace brimvale::platform
