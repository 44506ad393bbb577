#pragma once
// The processes of a session, for tests of what is read from them: a program of an account
// with exactly a given environment, in a session's scope when one is given, and a session's
// leader as a login program is one (root, no display) whose child is the user's program. They
// run sleep, and are killed and reaped when their object goes. Acting as another account needs
// root.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "brimvale/testing/eventually.hpp"
#include "brimvale/testing/session_scope.hpp"

namespace brimvale::testing {

// Becomes `uid` (its group of the same number) when that is not this process's account, then
// runs sleep with exactly `env`. For a forked child only.
[[noreturn]] inline void become_and_sleep(uid_t uid, const std::vector<std::string>& env) {
  if (uid != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(127);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char sleep[] = "sleep";
  char forever[] = "300";
  char* argv[] = {sleep, forever, nullptr};
  ::execve("/bin/sleep", argv, envp.data());
  ::_exit(127);
}

// Waits (bounded) until process `pid` runs sleep, and so has its own environment.
inline void wait_for_sleep(pid_t pid) {
  (void)eventually(
      [pid] {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "sleep";
      },
      std::chrono::seconds(5));
}

// A program of `uid` with exactly `env`, moved into `scope` when one is given before the test
// looks at it.
class SleepingProcess {
 public:
  SleepingProcess(uid_t uid, const std::vector<std::string>& env, const SessionScope* scope = nullptr) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) become_and_sleep(uid, env);
    if (scope != nullptr) scope->add(pid_);
    wait_for_sleep(pid_);
  }
  ~SleepingProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SleepingProcess(const SleepingProcess&) = delete;
  SleepingProcess& operator=(const SleepingProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A session's leader as a login program is one: it runs as root and knows no display; its
// child, a program of the session's user `uid`, has `child_env`.
class SessionLeader {
 public:
  SessionLeader(const std::vector<std::string>& child_env, uid_t uid) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    leader_ = ::fork();
    if (leader_ == 0) {
      const pid_t child = ::fork();
      if (child == 0) become_and_sleep(uid, child_env);
      (void)!::write(report[1], &child, sizeof child);
      become_and_sleep(::geteuid(), {"PATH=/usr/bin:/bin"});
    }
    ::close(report[1]);
    while (::read(report[0], &child_, sizeof child_) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    wait_for_sleep(child_);
  }
  ~SessionLeader() {
    if (child_ > 0) ::kill(child_, SIGKILL);
    if (leader_ > 0) {
      ::kill(leader_, SIGKILL);
      ::waitpid(leader_, nullptr, 0);
    }
  }
  SessionLeader(const SessionLeader&) = delete;
  SessionLeader& operator=(const SessionLeader&) = delete;
  pid_t pid() const { return leader_; }
  pid_t child() const { return child_; }

 private:
  pid_t leader_ = -1;
  pid_t child_ = -1;
};

}  // namespace brimvale::testing
