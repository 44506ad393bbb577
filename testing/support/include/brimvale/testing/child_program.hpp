#pragma once
// One run of a real program for tests: its argument list, an environment made of this
// process's (without the service manager's INVOCATION_ID and NOTIFY_SOCKET) and the test's
// variables, a working folder, optionally another account, and its standard output and
// error captured in files. The destructor kills a program still running.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brimvale/testing/test_files.hpp"

extern char** environ;

namespace brimvale::testing {

// Reaps the child `pid`: its exit status, or -signal when a signal ended it; nullopt when it
// runs on past `limit` (a bound that only a broken run reaches).
inline std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) return WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct ChildOptions {
  std::map<std::string, std::string> env;       // set over this process's variables
  std::optional<std::filesystem::path> cwd;     // none: this process's
  std::optional<std::pair<uid_t, gid_t>> account;  // none: this process's
};

class ChildProgram {
 public:
  // Starts `argv` (the program first); its output goes to files in `output_dir`.
  ChildProgram(const std::vector<std::string>& argv, const ChildOptions& options,
               const std::filesystem::path& output_dir) {
    static int count = 0;
    ++count;
    out_ = output_dir / ("child-" + std::to_string(::getpid()) + "-" + std::to_string(count) + ".out");
    err_ = output_dir / ("child-" + std::to_string(::getpid()) + "-" + std::to_string(count) + ".err");
    std::vector<std::string> argv_store(argv);
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto name = entry.substr(0, entry.find('='));
      if (!options.env.contains(name) && name != "INVOCATION_ID" && name != "NOTIFY_SOCKET") {
        env_store.push_back(entry);
      }
    }
    for (const auto& [name, value] : options.env) env_store.push_back(name + "=" + value);
    std::vector<char*> args;
    for (auto& a : argv_store) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();
    const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      if (options.account) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(options.account->second) != 0 ||
            ::setuid(options.account->first) != 0) {
          ::_exit(126);
        }
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
  }
  ~ChildProgram() {
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (!status_) ::kill(pid_, sig);
  }
  // The exit status, or -signal when a signal ended it; nullopt when it runs on past `limit`
  // (a bound that only a broken run reaches).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (!status_) status_ = wait_for_exit(pid_, limit);
    return status_;
  }
  std::string out() const { return file_text(out_); }
  std::string err() const { return file_text(err_); }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace brimvale::testing
