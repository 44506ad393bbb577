#pragma once
// Another local account, for tests of what a hostile user of the same machine can do. Root's
// tests act as "nobody" (65534) in a forked child; other runs skip such tests.

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <utility>
#include <vector>

namespace brimvale::testing {

inline constexpr uid_t kOtherAccountUid = 65534;
inline constexpr gid_t kOtherAccountGid = 65534;

// Whether the test can act as another account (only root can become one).
inline bool can_act_as_other_account() { return ::geteuid() == 0; }

// A child process of the other account holding an exclusive flock on every one of `paths`
// (files and folders alike) that it can open, until the object goes. Construction returns
// once the locks are held.
class LocksOfOtherAccount {
 public:
  explicit LocksOfOtherAccount(const std::vector<std::filesystem::path>& paths) {
    int report[2];
    int hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(hold[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherAccountGid) != 0 || ::setuid(kOtherAccountUid) != 0) {
        ::_exit(1);
      }
      int held = 0;
      for (const auto& p : paths) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);  // kept open until exit
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
      }
      (void)!::write(report[1], &held, sizeof held);
      char c = 0;
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    release_ = hold[1];
    if (pid_ < 0) {
      ::close(report[0]);
      return;
    }
    while (::read(report[0], &held_, sizeof held_) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
  }
  ~LocksOfOtherAccount() { release(); }
  LocksOfOtherAccount(const LocksOfOtherAccount&) = delete;
  LocksOfOtherAccount& operator=(const LocksOfOtherAccount&) = delete;

  // How many of the paths the other account locked.
  int held() const { return held_; }

  // Ends the child and with it its locks.
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int held_ = 0;
};

// Runs `body` (returning 0..255) in a forked child that has become the other account, and
// gives its result; -1 when the child could not become that account or did not end normally.
// `body` must end by itself; the caller waits for it.
template <class Body>
int run_as_other_account(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherAccountGid) != 0 || ::setuid(kOtherAccountUid) != 0) {
      ::_exit(255);
    }
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

// Runs `write` while the other account holds `locks`, and says whether it finished without
// waiting for them. A writer that waits on those locks would wait forever: after a bound
// far above any write's duration the locks are let go so that the test can end.
template <class Write>
bool finishes_despite(LocksOfOtherAccount& locks, Write write) {
  auto done = std::async(std::launch::async, std::move(write));
  const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  locks.release();
  done.get();
  return finished;
}

}  // namespace brimvale::testing
