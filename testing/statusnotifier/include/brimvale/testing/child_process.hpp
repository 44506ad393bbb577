#pragma once
// A program a test starts: an explicit argv and environment, its standard output and error
// in one pipe that the test reads, killed (and reaped) when the object goes if it still runs.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace brimvale::testing {

class ChildProcess {
 public:
  // Starts args[0] (a path) with `env` ("NAME=value" entries) as its whole environment.
  // Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;

  // The next line of output, without its line feed; nullopt at the end of the output.
  // Blocks until the child writes one or ends.
  std::optional<std::string> read_line();
  // Reads the remaining output until the child closes it, then reaps the child. Returns the
  // exit code, or -signal when a signal ended it.
  int wait();
  // All output read so far (read_line's lines included).
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::size_t line_start_ = 0;
};

// The environment of the test process as "NAME=value" entries, `overrides` replacing the
// test's own values; an entry without "=" ("NAME") leaves that variable out.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

}  // namespace brimvale::testing
