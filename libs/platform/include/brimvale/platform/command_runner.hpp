#pragma once
// Running a system command (systemctl, loginctl) with an argv vector. The Host's runner is
// the one every OS-facing command goes through, so that tests inject a recorder and
// nothing really stops a service or reboots the machine.

#include <filesystem>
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
  // Starts argv (looked up as for run) in a session of its own and returns once it runs,
  // without waiting for it: a program whose window is the user's to close. Its standard
  // streams are /dev/null and it is nobody's child to reap. Throws std::system_error when it
  // cannot be started (ENOENT when argv[0] is not found). Any thread.
  virtual void start(const std::vector<std::string>& argv) = 0;
};

// The system's runner: fork and exec with the given environment (PATH from it too).
class SystemCommandRunner final : public CommandRunner {
 public:
  explicit SystemCommandRunner(Environment env) : env_(std::move(env)) {}
  bool available(std::string_view program) const override;
  CommandResult run(const std::vector<std::string>& argv) override;
  CommandResult run_with_input(const std::vector<std::string>& argv, std::string_view input) override;
  void start(const std::vector<std::string>& argv) override;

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
  Environment env_;
};

// The test's runner: records every argv (run and start alike) and answers with the result
// set for its program (status 0 and no output unless set). Thread-safe.
class RecordingCommandRunner final : public CommandRunner {
 public:
  bool available(std::string_view) const override { return true; }
  CommandResult run(const std::vector<std::string>& argv) override;
  CommandResult run_with_input(const std::vector<std::string>& argv, std::string_view input) override;
  void start(const std::vector<std::string>& argv) override;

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
